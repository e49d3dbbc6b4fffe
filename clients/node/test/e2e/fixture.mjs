// The test network's real parts: coturn, the device simulator (gateway and device) and the
// sidecar started through the client. Run under scripts/netns/run.
import { execFileSync, spawn } from "node:child_process";

for (const name of ["QC_NODE_CLIENT", "QC_SIDECAR_BINARY", "QC_DEVICE_SIM_BINARY", "QC_SOURCE_DIR"]) {
  if (!process.env[name]) throw new Error(`${name} is not set; run these tests through ctest`);
}

export const client = await import(process.env.QC_NODE_CLIENT);

const kTurnSecret = "node-client-test-secret";
const source = process.env.QC_SOURCE_DIR;

export function startCoturn() {
  execFileSync(`${source}/scripts/netns/coturn`, ["start"], {
    env: { ...process.env, QC_COTURN_AUTH_SECRET: kTurnSecret },
    stdio: ["ignore", "ignore", "inherit"],
  });
}

export function stopCoturn() {
  execFileSync(`${source}/scripts/netns/coturn`, ["stop"], { stdio: "ignore" });
}

// Reads one line at a time from a stream, for the simulator's control answers.
class Lines {
  #buffered = "";
  #waiting = [];
  #lines = [];
  constructor(stream) {
    stream.setEncoding("utf8");
    stream.on("data", (text) => {
      this.#buffered += text;
      for (let i = this.#buffered.indexOf("\n"); i >= 0; i = this.#buffered.indexOf("\n")) {
        const line = this.#buffered.slice(0, i);
        this.#buffered = this.#buffered.slice(i + 1);
        const w = this.#waiting.shift();
        if (w) w.resolve(line);
        else this.#lines.push(line);
      }
    });
    stream.on("end", () => {
      for (const w of this.#waiting.splice(0)) w.reject(new Error("simulator output ended"));
    });
  }
  next() {
    if (this.#lines.length > 0) return Promise.resolve(this.#lines.shift());
    return new Promise((resolve, reject) => this.#waiting.push({ resolve, reject }));
  }
}

export class Simulator {
  static async start() {
    const sim = new Simulator();
    const ready = JSON.parse(await sim.#lines.next());
    if (ready.ready !== true) throw new Error("simulator did not start");
    return sim;
  }

  constructor() {
    this.child = spawn(
      process.env.QC_DEVICE_SIM_BINARY,
      [
        "--listen=203.0.113.10:443",
        `--cert=${process.env.QC_TEST_CERT}`,
        `--key=${process.env.QC_TEST_KEY}`,
        "--gateway-host=gateway.quillop.test",
        "--ice-servers=stun:turn.quillop.test:3478,turn:turn.quillop.test:3478?transport=udp",
        `--turn-secret=${kTurnSecret}`,
        "--device-addresses=198.51.100.20",
        `--log=${process.env.QC_NETNS_DIR}/node-client-sim.log`,
        "--control",
      ],
      { stdio: ["pipe", "pipe", "inherit"] },
    );
    this.#lines = new Lines(this.child.stdout);
  }

  #lines;

  // Mints a ticket; `order` takes the simulator's order members (policy, fault, ...).
  // Returns the binding (also as written on the wire) and the ticket of its connect line.
  async mint(order = {}) {
    this.child.stdin.write(JSON.stringify({ op: "mint", ...order }) + "\n");
    const answer = JSON.parse(await this.#lines.next());
    if (answer.ok !== true) throw new Error(`mint refused: ${answer.error}`);
    const line = JSON.parse(answer.connectLine);
    return {
      binding: client.bindingFromWire(line.binding),
      wireBinding: line.binding,
      ticket: line.ticket,
      sessionId: answer.sessionId,
    };
  }

  async stop() {
    this.child.stdin.write('{"op":"quit"}\n');
    this.child.stdin.end();
    await new Promise((resolve) => {
      if (this.child.exitCode !== null) resolve();
      else this.child.on("exit", resolve);
    });
  }
}

export function startSidecar(extra = {}) {
  return client.Sidecar.start({
    path: process.env.QC_SIDECAR_BINARY,
    gatewayHost: "gateway.quillop.test",
    iceHost: "turn.quillop.test",
    ...extra,
  });
}
