// Splits a byte stream into lines. An answer line can carry a 16 MiB body in Base64, so the
// pieces of a partial line are kept as a list and joined once, when the line feed arrives;
// each byte is scanned once.

export class LineTooLongError extends Error {
  constructor(readonly limit: number) {
    super(`line longer than ${limit} bytes`);
    this.name = "LineTooLongError";
  }
}

export class LineSplitter {
  private pieces: Buffer[] = [];
  private pendingBytes = 0;

  constructor(private readonly maxLineBytes: number) {}

  // Returns the complete lines in `chunk` (without their line feeds). Throws LineTooLongError
  // once a line outgrows the limit; the splitter is then unusable.
  push(chunk: Buffer): Buffer[] {
    const lines: Buffer[] = [];
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(0x0a, start);
      if (end < 0) break;
      this.checkLength(end - start);
      if (this.pieces.length === 0) {
        lines.push(chunk.subarray(start, end));
      } else {
        this.pieces.push(chunk.subarray(start, end));
        lines.push(Buffer.concat(this.pieces, this.pendingBytes + end - start));
        this.pieces = [];
        this.pendingBytes = 0;
      }
      start = end + 1;
    }
    if (start < chunk.length) {
      this.checkLength(chunk.length - start);
      this.pieces.push(chunk.subarray(start));
      this.pendingBytes += chunk.length - start;
    }
    return lines;
  }

  // Bytes of a line still waiting for its line feed.
  get pending(): number {
    return this.pendingBytes;
  }

  private checkLength(more: number): void {
    if (this.pendingBytes + more > this.maxLineBytes) {
      this.pieces = [];
      this.pendingBytes = 0;
      throw new LineTooLongError(this.maxLineBytes);
    }
  }
}
