// The line protocol's shapes as the client sees them. Wire keys stay snake_case on the wire;
// the client's own records use camelCase.

export const kProtocolVersion = 1;

export type ConnectionProfile = "SOVEREIGN_DIRECT_ONLY" | "REMOTEOPS_COMPATIBILITY";
export type TransportPolicy = "DIRECT_ONLY" | "TURN_ONLY";
export type FallbackReason = "DIRECT_TIMEOUT" | "ICE_FAILED";
export type SelectedPath = "DIRECT" | "RELAY";

// What the host expects the ticket to be bound to.
export interface Binding {
  deviceId: string;
  applicationId: string;
  // The only platform the process accepts; defaults to "electron".
  clientPlatform?: "electron";
  requestedScopes: readonly string[];
  purpose: string;
  profile: ConnectionProfile;
  transportPolicy: TransportPolicy;
  fallbackFromSessionId?: string;
  fallbackReason?: FallbackReason;
}

export interface ConnectedSession {
  sessionId: string;
  selectedPath: SelectedPath;
  policy: TransportPolicy;
}

export type HeaderValues = string | readonly string[];

export interface HttpRequest {
  method?: string;
  // Relative path with optional query, beginning with one "/".
  path: string;
  headers?: Readonly<Record<string, HeaderValues>>;
  body?: Uint8Array;
}

export interface HttpResponse {
  status: number;
  // Each field's values joined with ", ".
  headers: Record<string, string>;
  body: Buffer;
}

// One answer line, as far as the client reads it.
export interface AnswerLine {
  type?: unknown;
  operation?: unknown;
  request_id?: unknown;
  code?: unknown;
  detail_code?: unknown;
  failed_session_id?: unknown;
  session_id?: unknown;
  selected_path?: unknown;
  policy?: unknown;
  status?: unknown;
  headers?: unknown;
  body_base64?: unknown;
}

export function bindingToWire(b: Binding): Record<string, unknown> {
  const wire: Record<string, unknown> = {
    device_id: b.deviceId,
    application_id: b.applicationId,
    client_platform: b.clientPlatform ?? "electron",
    requested_scopes: [...b.requestedScopes],
    purpose: b.purpose,
    profile: b.profile,
    transport_policy: b.transportPolicy,
  };
  if (b.fallbackFromSessionId !== undefined) wire["fallback_from_session_id"] = b.fallbackFromSessionId;
  if (b.fallbackReason !== undefined) wire["fallback_reason"] = b.fallbackReason;
  return wire;
}

// The binding of a connect line as a gateway or the device simulator writes it.
export function bindingFromWire(wire: Record<string, unknown>): Binding {
  const text = (key: string): string => {
    const v = wire[key];
    return typeof v === "string" ? v : "";
  };
  const scopes = Array.isArray(wire["requested_scopes"]) ? wire["requested_scopes"] : [];
  const b: Binding = {
    deviceId: text("device_id"),
    applicationId: text("application_id"),
    requestedScopes: scopes.filter((s): s is string => typeof s === "string"),
    purpose: text("purpose"),
    profile: text("profile") as ConnectionProfile,
    transportPolicy: text("transport_policy") as TransportPolicy,
  };
  if (text("fallback_from_session_id") !== "") b.fallbackFromSessionId = text("fallback_from_session_id");
  if (text("fallback_reason") !== "") b.fallbackReason = text("fallback_reason") as FallbackReason;
  return b;
}

export function headersToWire(headers: Readonly<Record<string, HeaderValues>> | undefined): Record<string, string[]> {
  const wire: Record<string, string[]> = {};
  if (headers === undefined) return wire;
  for (const [name, values] of Object.entries(headers)) {
    wire[name] = typeof values === "string" ? [values] : [...values];
  }
  return wire;
}

export function toBase64(body: Uint8Array | undefined): string {
  if (body === undefined || body.byteLength === 0) return "";
  const view = Buffer.isBuffer(body) ? (body as Buffer) : Buffer.from(body.buffer, body.byteOffset, body.byteLength);
  return view.toString("base64");
}
