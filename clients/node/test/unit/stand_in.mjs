#!/usr/bin/env node
// A stand-in for the process, for the client's reactions to what the real one never does.
// QC_STAND_IN picks the behaviour:
//   protocol2  --version names protocol 2
//   garbled    --version prints something else
//   stray      answers each line twice: first under a request_id nobody sent
const mode = process.env.QC_STAND_IN ?? "";
if (process.argv.includes("--version")) {
  if (mode === "protocol2") process.stdout.write("quillop-connectivity-sidecar 9.0.0 protocol=2\n");
  else if (mode === "garbled") process.stdout.write("something else\n");
  else process.stdout.write("quillop-connectivity-sidecar 9.0.0 protocol=1\n");
  process.exit(0);
}
{
  let buffered = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (text) => {
    buffered += text;
    for (let i = buffered.indexOf("\n"); i >= 0; i = buffered.indexOf("\n")) {
      const msg = JSON.parse(buffered.slice(0, i));
      buffered = buffered.slice(i + 1);
      const answer = { operation: msg.operation, protocol_version: 1, request_id: msg.request_id, type: "response" };
      process.stdout.write(JSON.stringify({ ...answer, request_id: "nobody" }) + "\n");
      process.stdout.write(JSON.stringify(answer) + "\n");
    }
  });
}
