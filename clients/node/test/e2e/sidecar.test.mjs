// The client against the real sidecar, device simulator and coturn in the test network.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";

import { client, Simulator, startCoturn, startSidecar, stopCoturn } from "./fixture.mjs";

const { SidecarError } = client;

let sim;
before(async () => {
  startCoturn();
  sim = await Simulator.start();
});
after(async () => {
  await sim?.stop();
  stopCoturn();
});

// The pattern /sim/bytes/N sends: byte i is (i * 131 + 7) mod 256.
function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + 7) & 0xff;
  return b;
}

async function rejectsWith(promise, code) {
  const err = await promise.then(
    () => assert.fail(`expected ${code}`),
    (e) => e,
  );
  assert.ok(err instanceof SidecarError, `not a SidecarError: ${err}`);
  assert.equal(err.code, code, err.message);
  return err;
}

describe("a direct session", () => {
  let sidecar;
  let session;
  const warnings = [];
  before(async () => {
    sidecar = await startSidecar();
    sidecar.on("warning", (w) => warnings.push(w));
    const { binding, ticket, sessionId } = await sim.mint();
    session = await sidecar.connect(binding, ticket);
    assert.deepEqual(session, { sessionId, selectedPath: "DIRECT", policy: "DIRECT_ONLY" });
  });
  after(async () => {
    assert.deepEqual(await sidecar.stop(), { code: 0, signal: null });
  });

  test("version and protocol are read at start", () => {
    assert.match(sidecar.version, /^\d+\.\d+\.\d+/);
  });

  test("bodies travel both ways unchanged", async () => {
    const upload = randomBytes(2 * 1024 * 1024);  // the largest body the process takes
    const echo = await sidecar.request(session.sessionId, {
      method: "POST",
      path: "/sim/echo?x=1",
      headers: { "content-type": ["application/octet-stream"], "X-Two": ["a", "b"] },
      body: new Uint8Array(upload.buffer, upload.byteOffset, upload.byteLength),
    });
    assert.equal(echo.status, 200);
    assert.equal(echo.headers["X-Sim-Method"], "POST");
    assert.equal(echo.headers["X-Sim-Path"], "/sim/echo?x=1");
    assert.ok(echo.body.equals(upload));

    const digest = await sidecar.request(session.sessionId, { method: "PUT", path: "/sim/digest", body: upload });
    assert.deepEqual(JSON.parse(digest.body.toString()), {
      bytes: upload.length,
      sha256: createHash("sha256").update(upload).digest("hex"),
    });

    const n = 16 * 1024 * 1024;  // the largest response the process returns
    const download = await sidecar.request(session.sessionId, { path: `/sim/bytes/${n}` });
    assert.equal(download.status, 200);
    assert.ok(download.body.equals(pattern(n)));

    const status = await sidecar.request(session.sessionId, { path: "/sim/status/503" });
    assert.equal(status.status, 503);
  });

  test("calls issued together are answered each to its own", async () => {
    const sizes = [0, 1, 1000, 40000, 3];
    const answers = await Promise.all(
      sizes.map((n) => sidecar.request(session.sessionId, { path: `/sim/bytes/${n}` })),
    );
    assert.deepEqual(answers.map((a) => a.body.length), sizes);
  });

  test("refused requests leave the session usable", async () => {
    const cases = [
      { name: "two leading slashes", req: { path: "//evil/x" }, code: "SDK_REQUEST_INVALID" },
      { name: "absolute URL", req: { path: "https://x.test/" }, code: "SDK_REQUEST_INVALID" },
      { name: "method with a blank", req: { method: "GE T", path: "/" }, code: "SDK_REQUEST_INVALID" },
      { name: "Host header", req: { path: "/sim/echo", headers: { Host: "x" } }, code: "SDK_REQUEST_INVALID" },
      {
        name: "body one byte over 2 MiB",
        req: { method: "POST", path: "/sim/echo", body: Buffer.alloc(2 * 1024 * 1024 + 1) },
        code: "SDK_REQUEST_TOO_LARGE",
      },
      { name: "response one byte over 16 MiB", req: { path: `/sim/bytes/${16 * 1024 * 1024 + 1}` }, code: "SDK_RESPONSE_TOO_LARGE" },
      { name: "device's own code", req: { path: "/sim/error/DEVICE_BUSY" }, code: "DEVICE_BUSY" },
    ];
    for (const c of cases) {
      const err = await rejectsWith(sidecar.request(session.sessionId, c.req), c.code);
      assert.equal(err.operation, "request", c.name);
    }
    const ok = await sidecar.request(session.sessionId, { path: "/sim/info" });
    assert.equal(ok.status, 200);
  });

  test("refused connects and malformed calls", async () => {
    const { binding, ticket } = await sim.mint();
    const cases = [
      { name: "empty ticket", call: () => sidecar.connect(binding, ""), code: "IPC_INVALID_MESSAGE" },
      { name: "purpose with a capital", call: () => sidecar.connect({ ...binding, purpose: "Support" }, ticket), code: "SDK_INVALID_SESSION" },
      { name: "ticket for another policy", call: () => sidecar.connect({ ...binding, transportPolicy: "TURN_ONLY", profile: "REMOTEOPS_COMPATIBILITY", fallbackFromSessionId: "x", fallbackReason: "ICE_FAILED" }, ticket), code: "SDK_INVALID_SESSION" },
      { name: "request without a session ID", call: () => sidecar.request("", { path: "/" }), code: "IPC_INVALID_MESSAGE" },
      { name: "request on an unknown session", call: () => sidecar.request("nope", { path: "/" }), code: "SDK_CONNECTION_CLOSED" },
    ];
    for (const c of cases) {
      const err = await rejectsWith(c.call(), c.code);
      assert.ok(!err.message.includes(ticket), c.name);
    }
    // None of those spent the ticket.
    const s = await sidecar.connect(binding, ticket);
    await sidecar.close(s.sessionId);
  });

  test("a used ticket is refused and the error carries no secret", async () => {
    const { binding, ticket } = await sim.mint();
    const second = await sidecar.connect(binding, ticket);
    await sidecar.close(second.sessionId);
    const err = await rejectsWith(sidecar.connect(binding, ticket), "SDK_INVALID_SESSION");
    assert.equal(err.advice, "refresh-ticket");
    const token = JSON.parse(ticket).connect_token;
    assert.ok(token.length > 0);
    for (const text of [err.message, String(err.stack), JSON.stringify(err)]) {
      assert.ok(!text.includes(token));
    }
  });

  test("a closed session answers SDK_CONNECTION_CLOSED; closing again succeeds", async () => {
    const { binding, ticket } = await sim.mint();
    const s = await sidecar.connect(binding, ticket);
    await sidecar.close(s.sessionId);
    await sidecar.close(s.sessionId);
    await sidecar.close("never-opened");
    await rejectsWith(sidecar.request(s.sessionId, { path: "/sim/info" }), "SDK_CONNECTION_CLOSED");
  });

  test("a signaling failure reaches the host as a code and a parsed warning line", async () => {
    const { binding, ticket } = await sim.mint({ fault: "redirect" });
    await rejectsWith(sidecar.connect(binding, ticket), "SDK_SIGNALING_FAILED");
    const w = warnings.find((x) => x.message === "P2P signaling stage failed");
    assert.ok(w, JSON.stringify(warnings));
    assert.equal(w.level, "WARN");
    assert.ok(w.attributes.stage);
    assert.match(w.time, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/);
  });
});

describe("fallback", () => {
  let sidecar;
  before(async () => {
    sidecar = await startSidecar({ directConnectTimeoutMs: 2000 });
  });
  after(async () => {
    await sidecar.stop();
  });

  test("a direct attempt without a direct path falls back to a bound TURN ticket", async () => {
    const { binding, ticket, sessionId } = await sim.mint({ fault: "no-ice" });
    const asked = [];
    const session = await sidecar.connectWithFallback({
      binding,
      ticket,
      turnTicket: async (failure) => {
        asked.push(failure);
        const turn = await sim.mint({
          policy: "TURN_ONLY",
          fallbackFromSessionId: failure.failedSessionId,
          fallbackReason: failure.fallbackReason,
        });
        return turn.ticket;
      },
    });
    assert.deepEqual(asked, [{ failedSessionId: sessionId, fallbackReason: "DIRECT_TIMEOUT" }]);
    assert.equal(session.selectedPath, "RELAY");
    assert.equal(session.policy, "TURN_ONLY");
    assert.deepEqual(session.directFailure, asked[0]);
    const r = await sidecar.request(session.sessionId, { method: "POST", path: "/sim/echo", body: Buffer.from("via relay") });
    assert.equal(r.body.toString(), "via relay");
    await sidecar.close(session.sessionId);
  });

  test("other failures are thrown without asking for a TURN ticket", async () => {
    const { binding, ticket } = await sim.mint({ fault: "error", faultCode: "DEVICE_OFFLINE" });
    let asked = false;
    const err = await rejectsWith(
      sidecar.connectWithFallback({ binding, ticket, turnTicket: async () => ((asked = true), "") }),
      "DEVICE_OFFLINE",
    );
    assert.equal(asked, false);
    assert.equal(err.detailCode, undefined);
    assert.equal(err.failedSessionId, undefined);
  });
});

describe("the process dying", () => {
  test("pending calls reject with CLIENT_PROCESS_EXITED and later calls at once", async () => {
    const sidecar = await startSidecar();
    const { binding, ticket } = await sim.mint();
    const session = await sidecar.connect(binding, ticket);
    const exits = [];
    sidecar.on("exit", (s) => exits.push(s));

    const slow = sidecar.request(session.sessionId, { path: "/sim/never" });
    const queued = sidecar.close(session.sessionId);
    setTimeout(() => process.kill(sidecar.pid, "SIGKILL"), 300);
    const err = await rejectsWith(slow, "CLIENT_PROCESS_EXITED");
    assert.match(err.message, /SIGKILL/);
    assert.equal(err.advice, "restart");
    await rejectsWith(queued, "CLIENT_PROCESS_EXITED");
    assert.deepEqual(exits, [{ code: null, signal: "SIGKILL" }]);
    assert.deepEqual(sidecar.exited, { code: null, signal: "SIGKILL" });
    await rejectsWith(sidecar.request(session.sessionId, { path: "/" }), "CLIENT_PROCESS_EXITED");
    assert.deepEqual(await sidecar.stop(), { code: null, signal: "SIGKILL" });
  });

  test("stop() while a call is running ends the process and rejects the call", async () => {
    const sidecar = await startSidecar();
    const { binding, ticket } = await sim.mint();
    const session = await sidecar.connect(binding, ticket);
    const slow = sidecar.request(session.sessionId, { path: "/sim/never" });
    await new Promise((r) => setTimeout(r, 200));
    const status = await sidecar.stop(1000);
    assert.deepEqual(status, { code: null, signal: "SIGKILL" });
    const err = await rejectsWith(slow, "CLIENT_PROCESS_EXITED");
    assert.match(err.message, /stopped/);
  });
});
