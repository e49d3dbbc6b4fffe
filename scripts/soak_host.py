"""The host side of scripts/soak, run inside the test network: drives one sidecar process with a
steady mix of connects, requests (small, and 1-4 MiB either way) and closes, and samples its
resident memory, open descriptors and threads.

    soak_host.py MINUTES INTERVAL_SECONDS

Verdict "flat" when, between the first and the second half of the run, the median resident
memory grows by less than 10 % + 4 MiB, descriptors and threads never pass what the first half
saw with as many sessions open, and the idle process at the end (every session closed) has as
many descriptors and threads as after the warm-up round.
"""

import base64
import hashlib
import json
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sidecar_e2e"))
import harness  # noqa: E402

MiB = 1 << 20
MAX_SESSIONS = 4
SESSION_BUDGET = 1000  # close before the 1,024 requests a session admits
PATTERN = harness.pattern_bytes(4 * MiB)


class Process:
    """The sidecar; answers are read line by line and nothing is kept but the last stderr."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [harness.env("QC_SIDECAR_BINARY"), "--gateway-host", harness.GATEWAY_HOST,
             "--ice-host", harness.ICE_HOST],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = bytearray()
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=self._err, daemon=True).start()

    def _out(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.err = (self.err + chunk)[-65536:]

    def send(self, message):
        self.proc.stdin.write(harness.compact(message).encode() + b"\n")
        self.proc.stdin.flush()
        try:
            line = self.lines.get(timeout=120)
        except queue.Empty:
            line = None
        if line is None:
            raise RuntimeError("the sidecar gave no answer; stderr: " + self.err.decode("replace"))
        return json.loads(line)

    def sample(self):
        status = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        fds = len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        return int(status["VmRSS"][0]) / 1024, fds, int(status["Threads"][0])

    def finish(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


class Driver:
    def __init__(self, net, sidecar, seed=1):
        self.net = net
        self.sidecar = sidecar
        self.rng = random.Random(seed)
        self.sessions = {}  # session id -> requests used
        self.counts = dict(connects=0, closes=0, requests=0, moved=0, faults=0)
        self.seq = 0

    def fault(self, what):
        self.counts["faults"] += 1
        if self.counts["faults"] <= 10:
            print("FAULT: " + what[:300], flush=True)

    def connect(self):
        answer = self.sidecar.send(json.loads(self.net.mint()["connectLine"]))
        self.counts["connects"] += 1
        if answer.get("type") != "response":
            return self.fault(f"connect: {answer}")
        self.sessions[answer["session_id"]] = 0

    def close(self, sid):
        del self.sessions[sid]
        answer = self.sidecar.send({"protocol_version": 1, "type": "close", "operation": "close",
                                    "request_id": "close", "session_id": sid})
        self.counts["closes"] += 1
        if answer.get("type") != "response":
            self.fault(f"close: {answer}")

    def request(self, sid):
        self.sessions[sid] += 1
        self.seq += 1
        roll = self.rng.random()
        req, want = {"relative_path": "/sim/info"}, None
        if roll < 0.3:
            body = os.urandom(self.rng.randint(1, 4096))
            req = {"method": "POST", "relative_path": "/sim/echo",
                   "body_base64": base64.b64encode(body).decode()}
            want = body
        elif roll < 0.4:
            req = {"relative_path": f"/sim/error/DEVICE_E{self.seq}"}
        elif roll < 0.48:
            n = self.rng.randint(MiB, 4 * MiB)
            req, want = {"relative_path": f"/sim/bytes/{n}"}, PATTERN[:n]
        elif roll < 0.55:
            body = PATTERN[:self.rng.randint(MiB, 2 * MiB)]
            req = {"method": "PUT", "relative_path": "/sim/digest",
                   "body_base64": base64.b64encode(body).decode()}
            want = harness.compact({"bytes": len(body),
                                    "sha256": hashlib.sha256(body).hexdigest()}).encode()
        answer = self.sidecar.send({"protocol_version": 1, "type": "request",
                                    "operation": "request", "request_id": f"r{self.seq}",
                                    "session_id": sid, "request": req})
        self.counts["requests"] += 1
        if req["relative_path"].startswith("/sim/error/"):
            if answer.get("code") != req["relative_path"][len("/sim/error/"):]:
                self.fault(f"{req['relative_path']}: {answer}")
            return
        body = harness.body_of(answer)
        self.counts["moved"] += len(body) + len(req.get("body_base64", "")) * 3 // 4
        if answer.get("status") != 200 or (want is not None and body != want):
            self.fault(f"{req['relative_path']}: status {answer.get('status')}, "
                       f"{len(body)} bytes, code {answer.get('code')}")

    def step(self):
        used_up = [sid for sid, n in self.sessions.items() if n >= SESSION_BUDGET]
        roll = self.rng.random()
        if used_up:
            self.close(used_up[0])
        elif not self.sessions or (len(self.sessions) < MAX_SESSIONS and roll < 0.04):
            self.connect()
        elif len(self.sessions) > 1 and roll > 0.97:
            self.close(self.rng.choice(list(self.sessions)))
        else:
            self.request(self.rng.choice(list(self.sessions)))

    def close_all(self):
        for sid in list(self.sessions):
            self.close(sid)


def flat_within(first, second):
    """Per number of open sessions: the second half never passes the first half's maximum."""
    by_open = {}
    for s in first:
        by_open[s["open"]] = max(by_open.get(s["open"], 0), s["value"])
    compared = [s for s in second if s["open"] in by_open]
    return all(s["value"] <= by_open[s["open"]] for s in compared), len(compared)


def main():
    minutes, interval = float(sys.argv[1]), float(sys.argv[2])
    net = harness.Network()
    sidecar = Process()
    driver = Driver(net, sidecar)
    # Warm-up: one session through every kind of exchange, then closed, so that pools and
    # caches that grow once are in place before the idle baseline.
    driver.connect()
    for _ in range(40):
        driver.request(next(iter(driver.sessions)))
    driver.close_all()
    time.sleep(2)
    idle_start = sidecar.sample()

    header = (f"{'min':>6} {'rss MiB':>8} {'fds':>5} {'thr':>4} {'open':>4} {'connects':>8} "
              f"{'closes':>7} {'requests':>8} {'MiB moved':>9} {'faults':>6}")
    print(f"soak: {minutes:g} min, a sample every {interval:g} s; idle after warm-up: "
          f"rss {idle_start[0]:.1f} MiB, {idle_start[1]} fds, {idle_start[2]} threads")
    print(header, flush=True)
    rows = []
    started = time.monotonic()
    next_sample = started + interval
    end = started + minutes * 60
    while True:
        now = time.monotonic()
        if now >= next_sample or now >= end:
            rss, fds, threads = sidecar.sample()
            c = driver.counts
            rows.append(dict(t=(now - started) / 60, rss=rss, fds=fds, threads=threads,
                             open=len(driver.sessions)))
            print(f"{rows[-1]['t']:6.1f} {rss:8.1f} {fds:5d} {threads:4d} "
                  f"{len(driver.sessions):4d} {c['connects']:8d} {c['closes']:7d} "
                  f"{c['requests']:8d} {c['moved'] / MiB:9.0f} {c['faults']:6d}", flush=True)
            next_sample += interval
            if now >= end:
                break
        driver.step()
        time.sleep(0.01)

    driver.close_all()
    time.sleep(2)
    idle_end = sidecar.sample()
    status = sidecar.finish()
    net.stop()

    for key, unit in (("rss", " MiB"), ("fds", ""), ("threads", "")):
        values = [r[key] for r in rows]
        fmt = "{:.1f}" if key == "rss" else "{}"
        print(f"{key:>8}: first {fmt.format(values[0])}{unit}, last {fmt.format(values[-1])}{unit}"
              f", max {fmt.format(max(values))}{unit}")
    print(f"idle: after warm-up {idle_start[1]} fds / {idle_start[2]} threads / "
          f"{idle_start[0]:.1f} MiB; at the end {idle_end[1]} fds / {idle_end[2]} threads / "
          f"{idle_end[0]:.1f} MiB; exit status {status}")

    reasons = []
    half = len(rows) // 2
    first, second = rows[:half], rows[half:]
    if len(first) < 2:
        reasons.append("too few samples for a verdict")
    else:
        m1 = statistics.median(r["rss"] for r in first)
        m2 = statistics.median(r["rss"] for r in second)
        if m2 > m1 * 1.10 + 4:
            reasons.append(f"resident memory median {m1:.1f} -> {m2:.1f} MiB")
        for key in ("fds", "threads"):
            ok, _ = flat_within([dict(open=r["open"], value=r[key]) for r in first],
                                [dict(open=r["open"], value=r[key]) for r in second])
            if not ok:
                reasons.append(f"{key} passed the first half's maximum")
    if idle_end[1] != idle_start[1] or idle_end[2] != idle_start[2]:
        reasons.append("idle descriptors or threads differ from the warm-up")
    if driver.counts["faults"]:
        reasons.append(f"{driver.counts['faults']} faulty answers")
    if status != 0:
        reasons.append(f"exit status {status}")
    print("verdict: flat" if not reasons else "verdict: NOT flat: " + "; ".join(reasons),
          flush=True)
    return 0 if not reasons else 1


if __name__ == "__main__":
    sys.exit(main())
