// Compiled, never run: the package's declarations as a host's TypeScript code uses them.
import { Sidecar, SidecarError } from "../../src/index.js";
import type { Advice, FallbackResult, HttpResponse, WarningLine } from "../../src/index.js";

export async function host(gatewayTicket: (s: string, r: "DIRECT_TIMEOUT" | "ICE_FAILED") => Promise<string>) {
  const sidecar = await Sidecar.start({
    path: "/usr/bin/quillop-connectivity-sidecar",
    gatewayHost: "gateway.example.com",
    iceHost: "turn.example.com",
    directConnectTimeoutMs: 4000,
    env: { HTTPS_PROXY: "http://proxy.example.com:3128", NO_PROXY: undefined },
  });
  sidecar.on("warning", (w: WarningLine) => w.attributes["stage"]);
  const session: FallbackResult = await sidecar.connectWithFallback({
    binding: { deviceId: "d", applicationId: "a", requestedScopes: ["device.read"], purpose: "support" },
    ticket: "{}",
    turnTicket: ({ failedSessionId, fallbackReason }) => gatewayTicket(failedSessionId, fallbackReason),
  });
  try {
    const res: HttpResponse = await sidecar.request(session.sessionId, {
      method: "PUT",
      path: "/api/x",
      headers: { "Content-Type": "application/json", Accept: ["a", "b"] },
      body: new Uint8Array([1, 2, 3]),
    });
    return res.body.length + res.status;
  } catch (err) {
    if (err instanceof SidecarError) {
      const advice: Advice = err.advice;
      return `${err.code} ${err.detailCode ?? ""} ${err.failedSessionId ?? ""} ${advice}`;
    }
    throw err;
  } finally {
    await sidecar.close(session.sessionId);
    await sidecar.stop();
  }
}
