// The client's own parts, and its reactions to a process that misbehaves (a stand-in).
import assert from "node:assert/strict";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const client = await import(process.env.QC_NODE_CLIENT);
const { LineSplitter, LineTooLongError, Sidecar, SidecarError, adviceFor, parseWarningLine, readAnswerLine } = client;
const standIn = fileURLToPath(new URL("./stand_in.mjs", import.meta.url));
const deaf = fileURLToPath(new URL("./deaf.sh", import.meta.url));

test("lines are cut at line feeds however the chunks fall", () => {
  const cases = [
    { chunks: ["a\nb\n"], lines: ["a", "b"], pending: 0 },
    { chunks: ["ab", "c\n"], lines: ["abc"], pending: 0 },
    { chunks: ["a", "b", "", "c\nd"], lines: ["abc"], pending: 1 },
    { chunks: ["\n\n"], lines: ["", ""], pending: 0 },
    { chunks: ["x", "\ny\n", "z"], lines: ["x", "y"], pending: 1 },
  ];
  for (const c of cases) {
    const s = new LineSplitter(1024);
    const got = c.chunks.flatMap((t) => s.push(Buffer.from(t)).map((b) => b.toString()));
    assert.deepEqual(got, c.lines, JSON.stringify(c.chunks));
    assert.equal(s.pending, c.pending);
  }
});

test("a line at the limit passes; one byte more fails even when it arrives in pieces", () => {
  const ok = new LineSplitter(8);
  assert.deepEqual(ok.push(Buffer.from("1234")).length, 0);
  assert.deepEqual(ok.push(Buffer.from("5678\n")).map(String), ["12345678"]);
  const over = new LineSplitter(8);
  over.push(Buffer.from("12345"));
  assert.throws(() => over.push(Buffer.from("6789")), LineTooLongError);
});

test("a 24 MiB line in 64 KiB chunks is joined once", () => {
  const s = new LineSplitter(32 * 1024 * 1024);
  const chunk = Buffer.alloc(64 * 1024, 0x41);
  let lines = [];
  for (let i = 0; i < 384; i++) lines = lines.concat(s.push(chunk));
  assert.equal(lines.length, 0);
  lines = s.push(Buffer.from("\n"));
  assert.equal(lines.length, 1);
  assert.equal(lines[0].length, 24 * 1024 * 1024);
});

test("an answer reads the same whether its body is cut out of the line or parsed", () => {
  const big = Buffer.alloc(100 * 1024, 0xa7).toString("base64");  // over the cut-out size
  const tail = ',"headers":{"A":"x \\u003c y"},"operation":"request","protocol_version":1,"request_id":"n1","status":200,"type":"response"}';
  const cases = [
    { name: "large body", line: `{"body_base64":"${big}"${tail}`, cut: true },
    { name: "small body", line: `{"body_base64":"aGk="${tail}`, cut: false },
    { name: "escaped slash in the body", line: `{"body_base64":"${big.slice(0, 90000)}\\/${big.slice(90000)}"${tail}`, cut: false },
    { name: "non-ASCII in the body", line: `{"body_base64":"${big}é"${tail}`, cut: false },
    { name: "body not first", line: `{"status":200,"body_base64":"${big}"${tail}`, cut: false },
    { name: "error answer", line: '{"code":"SDK_CONNECTION_CLOSED","operation":"request","protocol_version":1,"request_id":"n1","type":"error"}', cut: false },
  ];
  for (const c of cases) {
    const read = readAnswerLine(Buffer.from(c.line));
    const plain = JSON.parse(c.line);
    assert.equal(read.body !== undefined, c.cut, c.name);
    const body = read.body ?? Buffer.from(read.answer.body_base64 ?? "", "base64");
    assert.ok(body.equals(Buffer.from(plain.body_base64 ?? "", "base64")), c.name);
    assert.deepEqual({ ...read.answer, body_base64: undefined }, { ...plain, body_base64: undefined }, c.name);
  }
  assert.throws(() => readAnswerLine(Buffer.from(`{"body_base64":"${big}"`)), SyntaxError);
});

test("warning lines become objects; other lines do not", () => {
  const cases = [
    {
      line: "2026/12/15 15:39:20 WARN P2P signaling stage failed stage=websocket",
      want: { time: "2026/12/15 15:39:20", level: "WARN", message: "P2P signaling stage failed", attributes: { stage: "websocket" } },
    },
    {
      line: '2026/01/02 03:04:05 WARN odd one a="x y" b="q\\"\\x01" c=',
      want: { time: "2026/01/02 03:04:05", level: "WARN", message: "odd one", attributes: { a: "x y", b: 'q"\x01', c: "" } },
    },
    {
      line: "2026/01/02 03:04:05 WARN no attributes at all",
      want: { time: "2026/01/02 03:04:05", level: "WARN", message: "no attributes at all", attributes: {} },
    },
    { line: "--gateway-host and --ice-host are required", want: undefined },
    { line: "", want: undefined },
  ];
  for (const c of cases) assert.deepEqual(parseWarningLine(c.line), c.want, c.line);
});

test("each code comes with what a host should do", () => {
  const cases = [
    ["SDK_DIRECT_UNAVAILABLE", "connect", true, "fallback"],
    ["SDK_DIRECT_UNAVAILABLE", "connect", false, "refresh-ticket"],
    ["SDK_INVALID_SESSION", "connect", false, "refresh-ticket"],
    ["SDK_CONNECT_TIMEOUT", "connect", false, "refresh-ticket"],
    ["SDK_CONNECTION_CLOSED", "request", false, "refresh-ticket"],
    ["SDK_REQUEST_TIMEOUT", "request", false, "retry"],
    ["SDK_REQUEST_TOO_LARGE", "request", false, "give-up"],
    ["IPC_INVALID_MESSAGE", "close", false, "give-up"],
    ["DEVICE_BUSY", "request", false, "give-up"],
    ["CLIENT_PROCESS_EXITED", "request", false, "restart"],
  ];
  for (const [code, op, canFallBack, advice] of cases) {
    assert.equal(adviceFor(code, op, canFallBack), advice, code);
  }
  const e = new SidecarError("connect", "SDK_DIRECT_UNAVAILABLE", { detailCode: "ICE_FAILED", failedSessionId: "s1" });
  assert.equal(e.advice, "fallback");
  assert.equal(e.message, "sidecar connect failed with SDK_DIRECT_UNAVAILABLE (ICE_FAILED)");
});

function startStandIn(mode, extra = {}) {
  return Sidecar.start({ path: standIn, gatewayHost: "g.test", iceHost: "i.test", env: { QC_STAND_IN: mode }, ...extra });
}

async function codeOf(promise) {
  const err = await promise.then(() => assert.fail("resolved"), (e) => e);
  assert.ok(err instanceof SidecarError, String(err));
  return err.code;
}

test("start refuses another protocol, an unreadable --version, a missing file and bad options", async () => {
  assert.equal(await codeOf(startStandIn("protocol2")), "CLIENT_PROTOCOL_MISMATCH");
  assert.equal(await codeOf(startStandIn("garbled")), "CLIENT_START_FAILED");
  assert.equal(await codeOf(startStandIn("", { path: "/nonexistent/sidecar" })), "CLIENT_START_FAILED");
  for (const bad of [{ gatewayHost: "" }, { iceHost: "" }, { directConnectTimeoutMs: 1999 }, { directConnectTimeoutMs: 8001 }, { directConnectTimeoutMs: 2500.5 }]) {
    assert.equal(await codeOf(startStandIn("", bad)), "CLIENT_INVALID_ARGUMENT", JSON.stringify(bad));
  }
  const edge = await startStandIn("stray", { directConnectTimeoutMs: 2000 });
  await edge.stop();
});

test("a process that stops reading makes the write a broken pipe", async () => {
  const sidecar = await startStandIn("", { path: deaf });
  const broken = [];
  sidecar.on("brokenPipe", (e) => broken.push(e.code));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await codeOf(sidecar.close("s1")), "CLIENT_BROKEN_PIPE");
  assert.deepEqual(broken, ["CLIENT_BROKEN_PIPE"]);
  assert.equal(await codeOf(sidecar.close("s2")), "CLIENT_BROKEN_PIPE");
  await sidecar.stop(100);
});

test("an answer for no pending call is reported and does not answer another", async () => {
  const sidecar = await startStandIn("stray");
  const stray = [];
  sidecar.on("protocolError", (e) => stray.push(e.code));
  await sidecar.close("s1");
  await sidecar.close("s2");
  assert.deepEqual(stray, ["CLIENT_BAD_ANSWER", "CLIENT_BAD_ANSWER"]);
  assert.deepEqual(await sidecar.stop(), { code: 0, signal: null });
});
