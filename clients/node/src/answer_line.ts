// Reads one answer line. A request's answer is mostly its Base64 body, and its keys are
// sorted, so the body comes first: it is cut out of the bytes and decoded directly rather than
// passed through JSON.parse as a 22 MB string, which costs more than the rest of the call.

import { isAscii } from "node:buffer";

import type { AnswerLine } from "./protocol.js";

export interface ReadAnswer {
  answer: AnswerLine;
  // The decoded body when it was cut out of the line; answer.body_base64 is then "".
  body?: Buffer;
}

const kBodyPrefix = Buffer.from('{"body_base64":"', "latin1");
const kQuote = 0x22;
const kBackslash = 0x5c;
// Below this, JSON.parse is as quick and the plain path is simpler to follow.
const kCutAbove = 64 * 1024;

// Throws SyntaxError for a line that is not JSON.
export function readAnswerLine(line: Buffer): ReadAnswer {
  if (line.length > kCutAbove && startsWith(line, kBodyPrefix)) {
    const start = kBodyPrefix.length;
    const end = line.indexOf(kQuote, start);
    if (end > 0) {
      const encoded = line.subarray(start, end);
      // Escapes or non-ASCII bytes would need the JSON reading; the process writes neither in
      // Base64, so this is the path a well-formed answer takes.
      if (encoded.indexOf(kBackslash) < 0 && isAscii(encoded)) {
        const rest = line.subarray(end + 1).toString("utf8");
        const answer = JSON.parse('{"body_base64":""' + rest) as AnswerLine;
        return { answer, body: Buffer.from(encoded.toString("latin1"), "base64") };
      }
    }
  }
  return { answer: JSON.parse(line.toString("utf8")) as AnswerLine };
}

function startsWith(b: Buffer, prefix: Buffer): boolean {
  if (b.length < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) if (b[i] !== prefix[i]) return false;
  return true;
}
