export { Sidecar } from "./sidecar.js";
export type {
  DirectFailure,
  ExitStatus,
  FallbackBinding,
  FallbackOptions,
  FallbackResult,
  SidecarStartOptions,
} from "./sidecar.js";
export { ClientCode, SidecarError, adviceFor } from "./errors.js";
export type { Advice } from "./errors.js";
export { bindingFromWire, kProtocolVersion } from "./protocol.js";
export type {
  Binding,
  ConnectedSession,
  ConnectionProfile,
  FallbackReason,
  HeaderValues,
  HttpRequest,
  HttpResponse,
  SelectedPath,
  TransportPolicy,
} from "./protocol.js";
export { readAnswerLine } from "./answer_line.js";
export { LineSplitter, LineTooLongError } from "./line_splitter.js";
export { parseWarningLine } from "./warnings.js";
export type { WarningLine } from "./warnings.js";
