// The few Node 20 built-ins the client uses, declared here because the build compiles offline
// with only the compiler installed. Hosts compile against their own Node typings; this file is
// not shipped.

interface Buffer extends Uint8Array {
  toString(encoding?: "utf8" | "base64" | "latin1"): string;
  subarray(start?: number, end?: number): Buffer;
  indexOf(value: number, byteOffset?: number): number;
}

interface BufferConstructor {
  from(data: string, encoding?: "utf8" | "base64" | "latin1"): Buffer;
  from(data: ArrayBufferLike, byteOffset?: number, length?: number): Buffer;
  concat(list: readonly Uint8Array[], totalLength?: number): Buffer;
  isBuffer(value: unknown): boolean;
  byteLength(text: string, encoding?: "utf8" | "base64"): number;
}

declare var Buffer: BufferConstructor;

declare var process: {
  env: Record<string, string | undefined>;
};

declare function setTimeout(callback: () => void, ms: number): unknown;
declare function clearTimeout(handle: unknown): void;

declare module "node:events" {
  export class EventEmitter {
    on(event: string, listener: (...args: any[]) => void): this;
    once(event: string, listener: (...args: any[]) => void): this;
    off(event: string, listener: (...args: any[]) => void): this;
    emit(event: string, ...args: unknown[]): boolean;
    listenerCount(event: string): number;
  }
}

declare module "node:child_process" {
  import { EventEmitter } from "node:events";

  interface ReadableStream extends EventEmitter {
    on(event: "data", listener: (chunk: Buffer) => void): this;
    on(event: "end" | "close", listener: () => void): this;
    on(event: "error", listener: (err: Error & { code?: string }) => void): this;
    setEncoding?(encoding: never): this;
  }

  interface WritableStream extends EventEmitter {
    write(chunk: string | Uint8Array, callback?: (err?: Error | null) => void): boolean;
    end(callback?: () => void): this;
    on(event: "drain" | "close" | "finish", listener: () => void): this;
    on(event: "error", listener: (err: Error & { code?: string }) => void): this;
    readonly writable: boolean;
  }

  export interface ChildProcess extends EventEmitter {
    readonly pid?: number;
    readonly stdin: WritableStream;
    readonly stdout: ReadableStream;
    readonly stderr: ReadableStream;
    readonly exitCode: number | null;
    readonly signalCode: string | null;
    kill(signal?: string): boolean;
    on(event: "exit" | "close", listener: (code: number | null, signal: string | null) => void): this;
    on(event: "error", listener: (err: Error & { code?: string }) => void): this;
    on(event: "spawn", listener: () => void): this;
  }

  export interface SpawnOptions {
    env?: Record<string, string | undefined>;
    stdio?: ["pipe", "pipe", "pipe"];
    windowsHide?: boolean;
  }

  export function spawn(command: string, args: readonly string[], options: SpawnOptions): ChildProcess;

  export function execFile(
    file: string,
    args: readonly string[],
    options: { env?: Record<string, string | undefined>; timeout?: number; windowsHide?: boolean },
    callback: (err: (Error & { code?: string | number }) | null, stdout: string, stderr: string) => void,
  ): ChildProcess;
}

declare module "node:buffer" {
  export function isAscii(input: Uint8Array): boolean;
}
