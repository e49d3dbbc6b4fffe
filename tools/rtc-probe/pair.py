#!/usr/bin/python3
"""Runs two probe peers joined by a signaling channel of two pipes (each peer's output is
the other's input, line for line, as the gateway relays frames) and prints one JSON line
with both outcomes. A pipe adds nothing a peer would wait for: a relaying thread here
did, a read per byte under the interpreter's lock, on the way to every frame.

  pair.py [--timeout S] [--head-start S] -- OFFER_ARGV_JSON ANSWER_ARGV_JSON

The answerer starts first; with a head start the offerer follows that much later, so the
offerer's offer-to-open time does not include the answerer's own start-up.

Each peer's resident set is sampled while it runs, so idle and peak memory can be read
from the result: "rss" holds [milliseconds since spawn, VmRSS kB] samples and "peak_kb"
the highest VmHWM seen. "cpu_s" is the CPU time (user + system) the peer used in all.
"""
import json
import os
import subprocess
import sys
import threading
import time


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])
    except (OSError, KeyError, ValueError):
        return None


class Peer:
    def __init__(self, argv, stdin, stdout):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                     bufsize=0)
        self.samples = []
        self.peak = 0
        self.cpu = None
        self.exited = threading.Event()
        self.stderr = b""
        threading.Thread(target=self._sample, daemon=True).start()
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()

    def _sample(self):
        while not self.exited.is_set():
            r = rss(self.proc.pid)
            if r:
                t = (time.monotonic() - self.started) * 1000
                self.samples.append([round(t, 1), r[0]])
                self.peak = max(self.peak, r[1])
            time.sleep(0.01)

    def wait(self, deadline):
        # Reaped here rather than by Popen, so the peer's resource usage comes with it.
        pid, status, usage = 0, 0, None
        while not pid:
            pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            if not pid and time.monotonic() > deadline:
                self.proc.kill()
                pid, status, usage = os.wait4(self.proc.pid, 0)
            elif not pid:
                time.sleep(0.002)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = usage.ru_utime + usage.ru_stime
        self.exited.set()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def result(self):
        self._err.join(timeout=5)
        lines = [l for l in self.stderr.decode(errors="replace").splitlines() if l.strip()]
        last = lines[-1] if lines else ""
        try:
            outcome = json.loads(last)
        except ValueError:
            outcome = {"error": "no report", "stderr": lines[-5:]}
        return {"status": self.proc.returncode, "outcome": outcome, "peak_kb": self.peak,
                "cpu_s": self.cpu, "rss": self.samples, "log": lines[:-1]}


def main():
    args = sys.argv[1:]
    timeout, head_start = 60.0, 0.0
    while args and args[0] in ("--timeout", "--head-start"):
        if args[0] == "--timeout":
            timeout = float(args[1])
        else:
            head_start = float(args[1])
        args = args[2:]
    if args and args[0] == "--":
        args = args[1:]
    offer_argv, answer_argv = json.loads(args[0]), json.loads(args[1])
    to_answerer, to_offerer = os.pipe(), os.pipe()
    answerer = Peer(answer_argv, to_answerer[0], to_offerer[1])
    time.sleep(head_start)
    offerer = Peer(offer_argv, to_offerer[0], to_answerer[1])
    # A peer sees the end of its input once the other has exited. The read ends stay open
    # here, so writing to a peer that has gone is no signal that kills the writer.
    os.close(to_answerer[1])
    os.close(to_offerer[1])
    deadline = time.monotonic() + timeout
    for p in (offerer, answerer):
        p.wait(max(deadline, time.monotonic() + 0.1))
    print(json.dumps({"offer": offerer.result(), "answer": answerer.result()}))


if __name__ == "__main__":
    main()
