// The error every failed call rejects with. `code` is the process's code ("SDK_..." or
// "IPC_..."), a code the device relayed, or one of the client's own below. Messages name the
// operation and the codes only: never a ticket, a token or a body.

import type { FallbackReason } from "./protocol.js";

// The client's own codes, for failures that never reached an answer line.
export const ClientCode = {
  // The process could not be started, or its --version did not name protocol 1.
  kStartFailed: "CLIENT_START_FAILED",
  kProtocolMismatch: "CLIENT_PROTOCOL_MISMATCH",
  // The process ended (or was stopped) before answering.
  kProcessExited: "CLIENT_PROCESS_EXITED",
  // Writing to the process failed: it no longer reads its input.
  kBrokenPipe: "CLIENT_BROKEN_PIPE",
  // The process wrote something that is not an answer to a pending call.
  kBadAnswer: "CLIENT_BAD_ANSWER",
  // A call the client refuses before sending it.
  kInvalidArgument: "CLIENT_INVALID_ARGUMENT",
} as const;

// What a host can do about an error.
export type Advice = "retry" | "fallback" | "refresh-ticket" | "restart" | "give-up";

export class SidecarError extends Error {
  readonly code: string;
  readonly operation: string;
  readonly detailCode: FallbackReason | undefined;
  readonly failedSessionId: string | undefined;

  constructor(
    operation: string,
    code: string,
    extra: { detailCode?: FallbackReason; failedSessionId?: string; reason?: string } = {},
  ) {
    const detail = extra.detailCode !== undefined ? ` (${extra.detailCode})` : "";
    const reason = extra.reason !== undefined ? `: ${extra.reason}` : "";
    super(`sidecar ${operation || "call"} failed with ${code}${detail}${reason}`);
    this.name = "SidecarError";
    this.code = code;
    this.operation = operation;
    this.detailCode = extra.detailCode;
    this.failedSessionId = extra.failedSessionId;
  }

  // True when a TURN_ONLY ticket may be bound to the failed direct attempt.
  get canFallBack(): boolean {
    return (
      this.code === "SDK_DIRECT_UNAVAILABLE" &&
      this.detailCode !== undefined &&
      this.failedSessionId !== undefined
    );
  }

  get advice(): Advice {
    return adviceFor(this.code, this.operation, this.canFallBack);
  }
}

// Connect tokens are single use, so every new connect attempt needs a new ticket.
export function adviceFor(code: string, operation: string, canFallBack = false): Advice {
  switch (code) {
    case "SDK_DIRECT_UNAVAILABLE":
      return canFallBack ? "fallback" : "refresh-ticket";
    case "SDK_INVALID_SESSION":
    case "SDK_SIGNALING_FAILED":
    case "SDK_CONNECT_TIMEOUT":
    case "SDK_REQUEST_LIMIT_REACHED":
      return "refresh-ticket";
    case "SDK_PATH_POLICY_FAILED":
    case "SDK_CONNECTION_CLOSED":
      // The session is gone (or never came up on the right path): connect anew.
      return "refresh-ticket";
    case "SDK_REQUEST_TIMEOUT":
    case "SDK_TOO_MANY_REQUESTS":
    case "SDK_RESPONSE_BUFFER_FULL":
      return operation === "request" ? "retry" : "give-up";
    case ClientCode.kProcessExited:
    case ClientCode.kBrokenPipe:
    case ClientCode.kBadAnswer:
      return "restart";
    default:
      // Malformed calls, a refused configuration, protocol violations, over-large bodies and
      // codes the device relays are not cured by trying again.
      return "give-up";
  }
}
