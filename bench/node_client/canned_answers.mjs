#!/usr/bin/env node
// Answers like the sidecar without any network: connect succeeds, a request for
// /sim/bytes/N gets N bytes, close succeeds. With it the benchmark shows the host side alone.
const answers = new Map();

function bodyOf(path) {
  const m = /^\/sim\/bytes\/(\d+)$/.exec(path ?? "");
  const n = m ? Number(m[1]) : 0;
  if (!answers.has(n)) {
    const b = Buffer.alloc(n);
    for (let i = 0; i < n; i++) b[i] = (i * 131 + 7) & 0xff;
    answers.set(n, b.toString("base64"));
  }
  return answers.get(n);
}

if (process.argv.includes("--version")) {
  process.stdout.write("quillop-connectivity-sidecar 0.0.0-canned protocol=1\n");
  process.exit(0);
}

let pieces = [];
process.stdin.on("data", (chunk) => {
  let start = 0;
  for (let end = chunk.indexOf(10); end >= 0; end = chunk.indexOf(10, start)) {
    pieces.push(chunk.subarray(start, end));
    const msg = JSON.parse(Buffer.concat(pieces).toString("utf8"));
    pieces = [];
    start = end + 1;
    const base = { operation: msg.operation, protocol_version: 1, request_id: msg.request_id, type: "response" };
    let answer;
    if (msg.operation === "connect") {
      answer = { ...base, policy: "DIRECT_ONLY", selected_path: "DIRECT", session_id: "s1" };
    } else if (msg.operation === "request") {
      answer = { body_base64: bodyOf(msg.request?.relative_path), headers: {}, ...base, status: 200 };
    } else {
      answer = base;
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
  if (start < chunk.length) pieces.push(chunk.subarray(start));
});
