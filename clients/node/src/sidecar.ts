// Drives one sidecar process: spawns it, frames request lines, matches answer lines to calls
// and turns error answers into SidecarError. The process answers strictly in order; the client
// still matches by request_id so that a stray line cannot answer the wrong call.

import { execFile, spawn } from "node:child_process";
import type { ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";

import { readAnswerLine } from "./answer_line.js";
import type { ReadAnswer } from "./answer_line.js";
import { ClientCode, SidecarError } from "./errors.js";
import { LineSplitter, LineTooLongError } from "./line_splitter.js";
import {
  bindingToWire,
  headersToWire,
  kProtocolVersion,
  toBase64,
} from "./protocol.js";
import type {
  AnswerLine,
  Binding,
  ConnectedSession,
  FallbackReason,
  HttpRequest,
  HttpResponse,
  SelectedPath,
  TransportPolicy,
} from "./protocol.js";
import { parseWarningLine } from "./warnings.js";

export interface SidecarStartOptions {
  // The sidecar executable.
  path: string;
  // The one gateway (signaling) host and the one ICE host the process trusts.
  gatewayHost: string;
  iceHost: string;
  // Budget of a DIRECT_ONLY attempt, 2000..8000 (the process's default is 8000).
  directConnectTimeoutMs?: number;
  // Laid over this process's environment (proxy variables, SSL_CERT_FILE); a variable set to
  // undefined is removed.
  env?: Record<string, string | undefined>;
  // Longest answer line accepted; a 16 MiB body in Base64 is about 22.4 MB.
  maxAnswerBytes?: number;
}

export interface ExitStatus {
  code: number | null;
  signal: string | null;
}

export interface DirectFailure {
  failedSessionId: string;
  fallbackReason: FallbackReason;
}

export type FallbackBinding = Omit<
  Binding,
  "profile" | "transportPolicy" | "fallbackFromSessionId" | "fallbackReason"
>;

export interface FallbackOptions {
  binding: FallbackBinding;
  // A DIRECT_ONLY ticket.
  ticket: string;
  // Asked for a TURN_ONLY ticket bound to the failed direct session, only after a direct
  // attempt failed for want of a direct path.
  turnTicket: (failure: DirectFailure) => Promise<string>;
}

export interface FallbackResult extends ConnectedSession {
  // Set when the session is the TURN fallback of this failed direct attempt.
  directFailure?: DirectFailure;
}

interface Pending {
  operation: string;
  resolve: (read: ReadAnswer) => void;
  reject: (err: SidecarError) => void;
}

const kVersionLine = /^quillop-connectivity-sidecar (\S+) protocol=(\d+)\r?\n?$/;
const kDefaultMaxAnswerBytes = 32 * 1024 * 1024;
const kStderrLineLimit = 64 * 1024;

// Events: "warning" (WarningLine), "stderr" (a standard-error line that is not a log record),
// "brokenPipe" (SidecarError), "protocolError" (SidecarError), "exit" (ExitStatus).
export class Sidecar extends EventEmitter {
  private readonly pending = new Map<string, Pending>();
  private nextId = 1;
  private exitStatus: ExitStatus | undefined;
  private stopping = false;
  private pipeBroken = false;
  private readonly closed: Promise<ExitStatus>;

  private constructor(
    private readonly child: ChildProcess,
    readonly version: string,
    maxAnswerBytes: number,
  ) {
    super();
    this.closed = new Promise((resolve) => {
      let settled = false;
      const finish = (code: number | null, signal: string | null) => {
        if (settled) return;
        settled = true;
        this.exitStatus = { code, signal };
        const why = this.stopping ? "stopped" : describeExit(code, signal);
        this.failAll(ClientCode.kProcessExited, why);
        this.emit("exit", this.exitStatus);
        resolve(this.exitStatus);
      };
      // "close" comes after the output pipes are drained, so no answer already written is lost.
      child.on("close", finish);
      child.on("error", () => finish(child.exitCode, child.signalCode));
    });

    const answers = new LineSplitter(maxAnswerBytes);
    child.stdout.on("data", (chunk: Buffer) => {
      let lines: Buffer[];
      try {
        lines = answers.push(chunk);
      } catch (err) {
        if (!(err instanceof LineTooLongError)) throw err;
        this.protocolError("answer line over the limit");
        this.child.kill("SIGKILL");
        return;
      }
      for (const line of lines) this.onAnswer(line);
    });

    const errLines = new LineSplitter(kStderrLineLimit);
    child.stderr.on("data", (chunk: Buffer) => {
      let lines: Buffer[];
      try {
        lines = errLines.push(chunk);
      } catch {
        return;  // a runaway diagnostic is dropped; it answers nothing
      }
      for (const raw of lines) {
        const line = raw.toString("utf8");
        const warning = parseWarningLine(line);
        if (warning !== undefined) this.emit("warning", warning);
        else this.emit("stderr", line);
      }
    });

    child.stdin.on("error", (err) => this.onBrokenPipe(err));
  }

  // Checks the executable's --version, then starts it serving.
  static async start(options: SidecarStartOptions): Promise<Sidecar> {
    if (options.gatewayHost === "" || options.iceHost === "") {
      throw new SidecarError("start", ClientCode.kInvalidArgument, {
        reason: "gatewayHost and iceHost are required",
      });
    }
    const budget = options.directConnectTimeoutMs;
    if (budget !== undefined && !(Number.isInteger(budget) && budget >= 2000 && budget <= 8000)) {
      // The process would refuse it at start and exit with status 2.
      throw new SidecarError("start", ClientCode.kInvalidArgument, {
        reason: "directConnectTimeoutMs must be an integer from 2000 to 8000",
      });
    }
    const env = mergedEnv(options.env);
    const version = await readVersion(options.path, env);
    const args = ["--gateway-host", options.gatewayHost, "--ice-host", options.iceHost];
    if (options.directConnectTimeoutMs !== undefined) {
      args.push("--direct-connect-timeout-ms", String(options.directConnectTimeoutMs));
    }
    const child = spawn(options.path, args, { env, stdio: ["pipe", "pipe", "pipe"], windowsHide: true });
    await new Promise<void>((resolve, reject) => {
      child.on("spawn", resolve);
      child.on("error", (err) =>
        reject(new SidecarError("start", ClientCode.kStartFailed, { reason: err.code ?? "spawn failed" })),
      );
    });
    return new Sidecar(child, version, options.maxAnswerBytes ?? kDefaultMaxAnswerBytes);
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  // Undefined while the process runs.
  get exited(): ExitStatus | undefined {
    return this.exitStatus;
  }

  async connect(binding: Binding, ticket: string): Promise<ConnectedSession> {
    const { answer } = await this.call("connect", "request", {
      binding: bindingToWire(binding),
      ticket,
    });
    return {
      sessionId: text(answer.session_id),
      selectedPath: text(answer.selected_path) as SelectedPath,
      policy: text(answer.policy) as TransportPolicy,
    };
  }

  async request(sessionId: string, request: HttpRequest): Promise<HttpResponse> {
    const { answer, body } = await this.call("request", "request", {
      session_id: sessionId,
      request: {
        method: request.method ?? "GET",
        relative_path: request.path,
        headers: headersToWire(request.headers),
        body_base64: toBase64(request.body),
      },
    });
    const headers: Record<string, string> = {};
    if (answer.headers !== null && typeof answer.headers === "object") {
      for (const [k, v] of Object.entries(answer.headers as Record<string, unknown>)) {
        if (typeof v === "string") headers[k] = v;
      }
    }
    return {
      status: typeof answer.status === "number" ? answer.status : 0,
      headers,
      body: body ?? Buffer.from(text(answer.body_base64), "base64"),
    };
  }

  // Closing an unknown or already closed session succeeds as well.
  async close(sessionId: string): Promise<void> {
    await this.call("close", "close", { session_id: sessionId });
  }

  // A DIRECT_ONLY attempt; when it fails for want of a direct path, one TURN_ONLY attempt with
  // the ticket `turnTicket` returns, bound to the failed session. Other failures are thrown.
  async connectWithFallback(options: FallbackOptions): Promise<FallbackResult> {
    const base = identityOf(options.binding);
    try {
      return await this.connect(
        { ...base, profile: "SOVEREIGN_DIRECT_ONLY", transportPolicy: "DIRECT_ONLY" },
        options.ticket,
      );
    } catch (err) {
      if (!(err instanceof SidecarError) || !err.canFallBack) throw err;
      const failure: DirectFailure = {
        failedSessionId: err.failedSessionId as string,
        fallbackReason: err.detailCode as FallbackReason,
      };
      const ticket = await options.turnTicket(failure);
      const session = await this.connect(
        {
          ...base,
          profile: "REMOTEOPS_COMPATIBILITY",
          transportPolicy: "TURN_ONLY",
          fallbackFromSessionId: failure.failedSessionId,
          fallbackReason: failure.fallbackReason,
        },
        ticket,
      );
      return { ...session, directFailure: failure };
    }
  }

  // Ends input, which makes the process close every session and exit; kills it when it has not
  // exited within `graceMs`.
  async stop(graceMs = 5000): Promise<ExitStatus> {
    if (this.exitStatus !== undefined) return this.exitStatus;
    this.stopping = true;
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), graceMs);
    try {
      return await this.closed;
    } finally {
      clearTimeout(timer);
    }
  }

  private call(operation: string, type: string, members: Record<string, unknown>): Promise<ReadAnswer> {
    if (this.exitStatus !== undefined || this.stopping) {
      return Promise.reject(
        new SidecarError(operation, ClientCode.kProcessExited, {
          reason: this.stopping ? "stopped" : describeExit(this.exitStatus?.code ?? null, this.exitStatus?.signal ?? null),
        }),
      );
    }
    if (this.pipeBroken) {
      return Promise.reject(new SidecarError(operation, ClientCode.kBrokenPipe, { reason: "input closed" }));
    }
    const requestId = `n${this.nextId++}`;
    const line =
      JSON.stringify({ protocol_version: kProtocolVersion, type, operation, request_id: requestId, ...members }) +
      "\n";
    return new Promise<ReadAnswer>((resolve, reject) => {
      this.pending.set(requestId, { operation, resolve, reject });
      this.child.stdin.write(line, (err) => {
        if (err) this.onBrokenPipe(err);
      });
    });
  }

  private onAnswer(raw: Buffer): void {
    let read: ReadAnswer;
    try {
      read = readAnswerLine(raw);
    } catch {
      this.protocolError("answer line is not JSON");
      return;
    }
    const answer = read.answer as AnswerLine | null;
    if (answer === null || typeof answer !== "object") {
      this.protocolError("answer line is not an object");
      return;
    }
    const requestId = typeof answer.request_id === "string" ? answer.request_id : "";
    const call = this.pending.get(requestId);
    if (call === undefined) {
      this.protocolError("answer for no pending call");
      return;
    }
    this.pending.delete(requestId);
    if (answer.type === "response") {
      call.resolve(read);
      return;
    }
    const extra: { detailCode?: FallbackReason; failedSessionId?: string } = {};
    if (answer.detail_code === "DIRECT_TIMEOUT" || answer.detail_code === "ICE_FAILED") {
      extra.detailCode = answer.detail_code;
    }
    if (typeof answer.failed_session_id === "string") extra.failedSessionId = answer.failed_session_id;
    const code = typeof answer.code === "string" && answer.code !== "" ? answer.code : ClientCode.kBadAnswer;
    call.reject(new SidecarError(call.operation, code, extra));
  }

  private onBrokenPipe(err: Error & { code?: string }): void {
    // The write callback and the stream both report it; once is enough.
    if (this.pipeBroken) return;
    this.pipeBroken = true;
    const error = new SidecarError("write", ClientCode.kBrokenPipe, { reason: err.code ?? "write failed" });
    // Calls whose lines never arrived cannot be answered.
    this.failAll(ClientCode.kBrokenPipe, err.code ?? "write failed");
    if (this.listenerCount("brokenPipe") > 0) this.emit("brokenPipe", error);
  }

  private protocolError(reason: string): void {
    const error = new SidecarError("read", ClientCode.kBadAnswer, { reason });
    if (this.listenerCount("protocolError") > 0) this.emit("protocolError", error);
  }

  private failAll(code: string, reason: string): void {
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(new SidecarError(call.operation, code, { reason }));
  }
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function identityOf(b: FallbackBinding): FallbackBinding {
  const out: FallbackBinding = {
    deviceId: b.deviceId,
    applicationId: b.applicationId,
    requestedScopes: b.requestedScopes,
    purpose: b.purpose,
  };
  if (b.clientPlatform !== undefined) out.clientPlatform = b.clientPlatform;
  return out;
}

function describeExit(code: number | null, signal: string | null): string {
  if (signal !== null) return `process ended by ${signal}`;
  return `process exited with status ${code ?? "unknown"}`;
}

function mergedEnv(extra: Record<string, string | undefined> | undefined): Record<string, string | undefined> {
  const env: Record<string, string | undefined> = { ...process.env };
  for (const [k, v] of Object.entries(extra ?? {})) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

function readVersion(path: string, env: Record<string, string | undefined>): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(path, ["--version"], { env, timeout: 10_000, windowsHide: true }, (err, stdout) => {
      if (err !== null) {
        reject(new SidecarError("start", ClientCode.kStartFailed, { reason: String(err.code ?? "--version failed") }));
        return;
      }
      const m = kVersionLine.exec(stdout);
      if (m === null) {
        reject(new SidecarError("start", ClientCode.kStartFailed, { reason: "unexpected --version output" }));
      } else if (Number(m[2]) !== kProtocolVersion) {
        reject(new SidecarError("start", ClientCode.kProtocolMismatch, { reason: `protocol=${m[2]}` }));
      } else {
        resolve(m[1] as string);
      }
    });
  });
}
