// A Node host doing 1,000 small requests and 16 MiB downloads through the client, beside the
// same work done by a bare script that writes request lines and reads answer lines itself
// (JSON.parse and Base64 decoding included, as any host must). The difference is the
// client's own overhead. Runs in the test network against the real sidecar and simulator, and
// once more against a process that answers at once from memory, which shows the host side
// without the network's noise.
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

import { client, Simulator, startCoturn, startSidecar, stopCoturn } from "../../clients/node/test/e2e/fixture.mjs";

const kCanned = fileURLToPath(new URL("./canned_answers.mjs", import.meta.url));

const kSmall = 1000;
const kLarge = 16 * 1024 * 1024;
const kLargeRounds = 5;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// The bare host: a line writer and a line reader, nothing else.
class BareHost {
  constructor(path = process.env.QC_SIDECAR_BINARY) {
    this.child = spawn(
      path,
      ["--gateway-host", "gateway.quillop.test", "--ice-host", "turn.quillop.test"],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    this.pieces = [];
    this.waiting = [];
    this.child.stdout.on("data", (chunk) => {
      let start = 0;
      for (let end = chunk.indexOf(10); end >= 0; end = chunk.indexOf(10, start)) {
        this.pieces.push(chunk.subarray(start, end));
        const line = Buffer.concat(this.pieces);
        this.pieces = [];
        this.waiting.shift()(line);
        start = end + 1;
      }
      if (start < chunk.length) this.pieces.push(chunk.subarray(start));
    });
    this.nextId = 1;
  }
  send(message) {
    const answer = new Promise((resolve) => this.waiting.push(resolve));
    this.child.stdin.write(JSON.stringify({ protocol_version: 1, request_id: `b${this.nextId++}`, ...message }) + "\n");
    return answer.then((line) => JSON.parse(line.toString("utf8")));
  }
  async connect(minted) {
    const a = await this.send({
      type: "request",
      operation: "connect",
      binding: minted.wireBinding,
      ticket: minted.ticket,
    });
    if (a.type !== "response") throw new Error(`bare connect failed: ${a.code}`);
    return a.session_id;
  }
  async get(sessionId, path) {
    const a = await this.send({
      type: "request",
      operation: "request",
      session_id: sessionId,
      request: { method: "GET", relative_path: path, headers: {}, body_base64: "" },
    });
    if (a.type !== "response") throw new Error(`bare request failed: ${a.code}`);
    return Buffer.from(a.body_base64, "base64");
  }
  stop() {
    this.child.stdin.end();
    return new Promise((r) => this.child.on("close", r));
  }
}

async function measure(label, get) {
  // A session takes 1,024 requests in its life: a short warm-up, then the measured ones.
  for (let i = 0; i < 10; i++) await get("/sim/bytes/16");
  let t0 = performance.now();
  for (let i = 0; i < kSmall; i++) {
    const body = await get("/sim/bytes/16");
    if (body.length !== 16) throw new Error("short body");
  }
  const smallSeconds = (performance.now() - t0) / 1000;

  const rates = [];
  for (let r = 0; r < kLargeRounds; r++) {
    t0 = performance.now();
    const body = await get(`/sim/bytes/${kLarge}`);
    const seconds = (performance.now() - t0) / 1000;
    if (body.length !== kLarge) throw new Error("short download");
    rates.push(kLarge / 1e6 / seconds);
  }
  const rss = process.memoryUsage().rss / 1e6;
  console.log(
    `${label.padEnd(14)} small: ${(kSmall / smallSeconds).toFixed(0).padStart(6)} req/s ` +
      `(${((smallSeconds * 1e6) / kSmall).toFixed(0)} us each)   16 MiB: median ${median(rates).toFixed(1)} MB/s ` +
      `(min ${Math.min(...rates).toFixed(1)}, max ${Math.max(...rates).toFixed(1)}, ${kLargeRounds} rounds)   ` +
      `bench rss ${rss.toFixed(0)} MB`,
  );
  return { rps: kSmall / smallSeconds, mbps: median(rates) };
}

// Each run has its own process and session; the order alternates so that neither side always
// runs on a cold or a warm machine.
async function runBare(sim, path) {
  const bare = new BareHost(path);
  const session = await bare.connect(await sim.mint());
  const figures = await measure(path ? "bare, canned" : "bare script", (p) => bare.get(session, p));
  await bare.stop();
  return figures;
}

async function runClient(sim, path) {
  const sidecar = path
    ? await client.Sidecar.start({ path, gatewayHost: "g", iceHost: "i" })
    : await startSidecar();
  const minted = await sim.mint();
  const session = await sidecar.connect(minted.binding, minted.ticket);
  const figures = await measure(path ? "client, canned" : "client", async (p) => (await sidecar.request(session.sessionId, { path: p })).body);
  await sidecar.stop();
  return figures;
}

function summary(label, bare, viaClient) {
  const best = (runs, key) => Math.max(...runs.map((r) => r[key]));
  console.log(
    `${label}, best of ${bare.length}: bare ${best(bare, "rps").toFixed(0)} req/s, ${best(bare, "mbps").toFixed(1)} MB/s; ` +
      `client ${best(viaClient, "rps").toFixed(0)} req/s, ${best(viaClient, "mbps").toFixed(1)} MB/s ` +
      `(client / bare: small ${((best(viaClient, "rps") / best(bare, "rps")) * 100).toFixed(0)}%, ` +
      `16 MiB ${((best(viaClient, "mbps") / best(bare, "mbps")) * 100).toFixed(0)}%)`,
  );
}

async function alternate(sim, label, path) {
  const bare = [];
  const viaClient = [];
  for (const order of [["bare", "client"], ["client", "bare"]]) {
    for (const who of order) {
      if (who === "bare") bare.push(await runBare(sim, path));
      else viaClient.push(await runClient(sim, path));
    }
  }
  summary(label, bare, viaClient);
}

// The reading of one 16 MiB answer line alone: the client's cut-out beside JSON.parse and a
// Base64 decode of the parsed string.
function answerReading() {
  const body = Buffer.alloc(kLarge, 7).toString("base64");
  const line = Buffer.from(
    JSON.stringify({ body_base64: body, headers: {}, operation: "request", protocol_version: 1, request_id: "n1", status: 200, type: "response" }),
  );
  const cut = [];
  const plain = [];
  for (let r = 0; r < kLargeRounds; r++) {
    let t0 = performance.now();
    client.readAnswerLine(line);
    cut.push(performance.now() - t0);
    t0 = performance.now();
    Buffer.from(JSON.parse(line.toString("utf8")).body_base64, "base64");
    plain.push(performance.now() - t0);
  }
  console.log(
    `reading one 16 MiB answer line, median of ${kLargeRounds}: client ${median(cut).toFixed(0)} ms, ` +
      `JSON.parse + decode ${median(plain).toFixed(0)} ms`,
  );
}

answerReading();
startCoturn();
const sim = await Simulator.start();
try {
  console.log(`node ${process.version}; ${kSmall} sequential GETs of 16 bytes; ${kLargeRounds} GETs of 16 MiB`);
  await alternate(sim, "through the sidecar and the simulator");
  await alternate(sim, "canned answers, no network", kCanned);
} finally {
  await sim.stop();
  stopCoturn();
}
