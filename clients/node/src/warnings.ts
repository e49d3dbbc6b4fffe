// Reads the process's standard-error lines: "YYYY/MM/DD HH:MM:SS LEVEL message key=value ...",
// where a value holding blanks, quotes or "=" is quoted with backslash escapes.

export interface WarningLine {
  // Local date and time as the process wrote them ("2026/12/15 15:39:20").
  time: string;
  level: string;
  message: string;
  attributes: Record<string, string>;
}

const kHead = /^(\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}) ([A-Z]+) (.*)$/s;
const kKey = /(?:^| )([A-Za-z_][A-Za-z0-9_.-]*)=/g;

// Returns undefined for a line that is not in the log format (start-up diagnostics, say).
export function parseWarningLine(line: string): WarningLine | undefined {
  const head = kHead.exec(line);
  if (head === null) return undefined;
  const [, time, level, rest] = head as unknown as [string, string, string, string];
  // The message ends where the attributes begin: the first " key=" from which the rest of
  // the line reads as attributes.
  kKey.lastIndex = 0;
  for (let m = kKey.exec(rest); m !== null; m = kKey.exec(rest)) {
    const attributes = parseAttributes(rest, m.index + (m[0].startsWith(" ") ? 1 : 0));
    if (attributes !== undefined) {
      return { time, level, message: rest.slice(0, m.index), attributes };
    }
  }
  return { time, level, message: rest, attributes: {} };
}

function parseAttributes(text: string, from: number): Record<string, string> | undefined {
  const attributes: Record<string, string> = {};
  let i = from;
  while (i < text.length) {
    const eq = text.indexOf("=", i);
    if (eq < 0) return undefined;
    const key = text.slice(i, eq);
    if (!/^[A-Za-z_][A-Za-z0-9_.-]*$/.test(key)) return undefined;
    i = eq + 1;
    let value = "";
    if (text[i] === '"') {
      const quoted = readQuoted(text, i);
      if (quoted === undefined) return undefined;
      value = quoted.value;
      i = quoted.end;
    } else {
      const space = text.indexOf(" ", i);
      const end = space < 0 ? text.length : space;
      value = text.slice(i, end);
      i = end;
    }
    attributes[key] = value;
    if (i === text.length) break;
    if (text[i] !== " ") return undefined;
    i += 1;
  }
  return attributes;
}

function readQuoted(text: string, open: number): { value: string; end: number } | undefined {
  let value = "";
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i];
    if (c === '"') return { value, end: i + 1 };
    if (c !== "\\") {
      value += c;
      continue;
    }
    const e = text[++i];
    if (e === "n") value += "\n";
    else if (e === "r") value += "\r";
    else if (e === "t") value += "\t";
    else if (e === "x" && /^[0-9a-f]{2}$/.test(text.slice(i + 1, i + 3))) {
      value += String.fromCharCode(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (e === '"' || e === "\\") value += e;
    else return undefined;
  }
  return undefined;
}
