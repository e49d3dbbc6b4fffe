"""Network faults under the real sidecar process: the path to the TURN server cut or impaired,
the TURN server gone or refusing a refresh, TURN credentials expired before the session,
signals in the middle of an operation, and a host that closes one of its pipes mid-answer.

Relayed paths run through udp_impair.py: a ticket names the relay's port on the TURN host as
its TURN server, so the sidecar's and the device's TURN traffic both pass it. Each row checks
the answer, the session's later state (a request, a close), that the same process then serves
a fresh session, and what the process holds afterwards (descriptors, threads, sockets). The
rows and what they saw are printed as a table at the end.
"""

import hashlib
import json
import os
import random
import signal
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sidecar_e2e"))
# Allocations live 12 s, so clients refresh every 6 s and a refused refresh shows at once.
os.environ.setdefault("QC_COTURN_MAX_LIFETIME", "12")

import harness  # noqa: E402
from harness import Sidecar, error_answer  # noqa: E402
from process_census import census  # noqa: E402
from udp_impair import ImpairRelay  # noqa: E402

MIB = 1 << 20
TURN_IP = "203.0.113.20"
COTURN = (TURN_IP, 3478)
BIG = 16 * MIB
FRESH_DOWN = 3 * MIB // 2
# Consent freshness gives a dead path 30 s; past this a row is taken as hung.
LOST_PATH_LIMIT = 45.0
# From a signal or the end of input to the exit.
EXIT_LIMIT = 5.0

net = None
matrix = []  # one dict per row: row, expected, seen, leaks
relay_ports = iter(range(3590, 3700))


def setUpModule():
    global net
    net = harness.Network()


def tearDownModule():
    try:
        harness.assert_no_secrets(net)
    finally:
        net.stop()
        print("\nrow | expected | seen | leaks (census delta)")
        for r in matrix:
            print(" | ".join(str(r.get(k, "?")) for k in ("row", "expected", "seen", "leaks")))


def relay(**settings):
    r = ImpairRelay((TURN_IP, next(relay_ports)), COTURN, harness.TURN_SECRET)
    if settings:
        r.order("set", **settings)
    return r


def relay_url(r):
    return "turn:turn.quillop.test:%d?transport=udp" % r.listen[1]


def turn_order(url=harness.TURN_UDP, **extra):
    return dict(policy="TURN_ONLY", fallbackFromSessionId="direct-attempt", iceUrls=[url],
                **extra)


def request_line(session_id, path, request_id):
    return harness.compact({"protocol_version": 1, "type": "request", "operation": "request",
                            "request_id": request_id, "session_id": session_id,
                            "request": {"relative_path": path}})


def closed(request_id, operation="request"):
    return json.loads(error_answer("SDK_CONNECTION_CLOSED", operation, request_id))


def timed(fn, *args, **kwargs):
    start = time.monotonic()
    result = fn(*args, **kwargs)
    return result, time.monotonic() - start


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def steady_census(pid, limit=10.0):
    """The census once it has held still for a second."""
    deadline = time.monotonic() + limit
    last, same = census(pid), 0
    while same < 4 and time.monotonic() < deadline:
        time.sleep(0.25)
        now = census(pid)
        same = same + 1 if now == last else 0
        last = now
    return last


def census_after(pid, baseline, limit=10.0):
    """The census once it is back at `baseline` (teardown takes a moment), else at `limit`."""
    deadline = time.monotonic() + limit
    while (now := census(pid)) != baseline and time.monotonic() < deadline:
        time.sleep(0.2)
    return now


def delta_text(after, before):
    moved = ["%s %+d" % (k, after[k] - before[k]) for k in before if after[k] != before[k]]
    return ", ".join(moved) or "0"


def seen_text(answer, seconds):
    what = answer.get("code") or "status %s" % answer.get("status")
    return "%s after %.1f s" % (what, seconds)


class HangingUpSidecar(Sidecar):
    """A sidecar whose host stops reading and closes its end of standard output once
    `hang_up_after` more bytes have come (set it before the line whose answer it cuts)."""

    def __init__(self, **kwargs):
        self.hang_up_at = None
        super().__init__(**kwargs)

    def hang_up_after(self, n):
        self.hang_up_at = len(self.out) + n

    def _read_out(self):
        line = b""
        while self.hang_up_at is None or len(self.out) < self.hang_up_at:
            chunk = self.proc.stdout.readline(65536)
            if not chunk:
                break
            self.out += chunk
            line += chunk
            if line.endswith(b"\n"):
                self._lines.put(line)
                line = b""
        self.proc.stdout.close()
        self._lines.put(None)


class NetworkFaultsTest(unittest.TestCase):
    def sidecar(self, kind=Sidecar):
        return self.enterContext(kind())

    def relay(self, **settings):
        return self.enterContext(relay(**settings))

    def row(self, name, expected):
        entry = dict(row=name, expected=expected)
        matrix.append(entry)
        return entry

    def open(self, sidecar, order):
        minted = net.mint(**order)
        answer = sidecar.connect(minted)
        self.assertEqual(answer["type"], "response", answer)
        return minted

    def healthy(self, sidecar):
        """A fresh relayed session through coturn itself that carries bodies both ways intact,
        then closes."""
        sid = self.open(sidecar, turn_order())["sessionId"]
        body = random.Random(sid).randbytes(100_000)
        answer = sidecar.request(sid, "/sim/digest", "POST", body, request_id="fresh-up")
        self.assertEqual(json.loads(harness.body_of(answer)),
                         {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()})
        # Over 1 MiB, so that the first answer this large starts what it starts for good.
        answer = sidecar.request(sid, "/sim/bytes/%d" % FRESH_DOWN, request_id="fresh-down")
        self.assertEqual(harness.body_of(answer), harness.pattern_bytes(FRESH_DOWN))
        self.assertEqual(sidecar.close(sid)["type"], "response")

    def start(self):
        """A sidecar that has served one session, and its census once that one has closed: what
        the first session and the first large answer build for the process's life (core
        client, resolver and SCTP threads, the memory releaser) is counted."""
        sidecar = self.sidecar()
        self.healthy(sidecar)
        return sidecar, steady_census(sidecar.proc.pid)

    def assert_ended(self, sidecar, minted, entry, baseline):
        """The session ended by itself: the gateway saw its WebSocket close, it refuses
        requests and keeps its ID taken until the host closes it, and the process then serves
        a fresh session and holds what it held before the row."""
        sid = minted["sessionId"]
        self.assertIsNotNone(net.wait_event("websocket.closed", minted["streamId"]))
        self.assertEqual(sidecar.request(sid, "/sim/info", request_id="later"), closed("later"))
        self.assertEqual(sidecar.connect(net.mint(**turn_order(sessionId=sid)), "dup"),
                         json.loads(error_answer("SDK_INVALID_SESSION", "connect", "dup")))
        self.assertEqual(sidecar.close(sid)["type"], "response")
        self.healthy(sidecar)
        self.assert_holds(sidecar, entry, baseline)

    def assert_holds(self, sidecar, entry, baseline):
        after = census_after(sidecar.proc.pid, baseline)
        entry["leaks"] = delta_text(after, baseline)
        self.assertEqual(after, baseline)
        self.assertEqual(sidecar.finish(), 0)
        self.assertEqual(bytes(sidecar.err), b"")

    def test_the_path_lost_under_a_live_session(self):
        # Both rows wait out consent freshness, so they run side by side, one process each:
        # the path through the relay goes dark 4 MiB into a 16 MiB download, and the TURN
        # server stops under an idle session that then sends a request. The cut comes first,
        # so the stopped server changes nothing for it. Either session fails; its request
        # gets the session's end, well before the 60 s request time-out.
        cut_row = self.row("path cut 4 MiB into a 16 MiB download", "SDK_CONNECTION_CLOSED")
        kill_row = self.row("TURN server stopped, then a request", "SDK_CONNECTION_CLOSED")
        cut_sidecar, cut_base = self.start()
        kill_sidecar, kill_base = self.start()
        path = self.relay()
        cut = self.open(cut_sidecar, turn_order(relay_url(path)))
        kill = self.open(kill_sidecar, turn_order())
        path.order("cut_after", bytes=4 * MIB)
        answers = {}
        download = threading.Thread(target=lambda: answers.update(cut=timed(
            cut_sidecar.request, cut["sessionId"], "/sim/bytes/%d" % BIG, request_id="big")))
        download.start()
        self.assertTrue(wait_until(lambda: path.order("stats")["blackhole"], 30),
                        "the download never reached the cut")
        try:
            net._coturn(["stop"])
            answers["kill"] = timed(kill_sidecar.request, kill["sessionId"], "/sim/info",
                                    request_id="ping")
            download.join(timeout=90)
        finally:
            net._coturn(["start"], {"QC_COTURN_AUTH_SECRET": harness.TURN_SECRET})
        for entry, key, request_id in [(cut_row, "cut", "big"), (kill_row, "kill", "ping")]:
            answer, seconds = answers[key]
            entry["seen"] = seen_text(answer, seconds)
            self.assertEqual(answer, closed(request_id))
            self.assertLess(seconds, LOST_PATH_LIMIT)
        for sidecar, minted, entry, base in [(cut_sidecar, cut, cut_row, cut_base),
                                             (kill_sidecar, kill, kill_row, kill_base)]:
            self.assert_ended(sidecar, minted, entry, base)

    def test_a_lossy_reordering_duplicating_path_keeps_bodies_intact(self):
        # Both ends relay through the impaired path, so each way crosses it twice.
        entry = self.row("2% loss, 2% duplicates, 3% reordered +20 ms, 2 ms delay, per leg: "
                         "2 MiB up and down", "status 200, digests equal")
        sidecar, base = self.start()
        path = self.relay(drop=0.02, duplicate=0.02, reorder=0.03, delay_ms=2, reorder_ms=20)
        minted = self.open(sidecar, turn_order(relay_url(path)))
        sid = minted["sessionId"]
        body = random.Random(14).randbytes(2 * MIB)
        up, up_s = timed(sidecar.request, sid, "/sim/digest", "POST", body, request_id="up")
        down, down_s = timed(sidecar.request, sid, "/sim/bytes/%d" % (2 * MIB),
                             request_id="down")
        stats = path.order("stats")
        entry["seen"] = "%s / %s (%d dropped, %d duplicated, %d reordered)" % (
            seen_text(up, up_s), seen_text(down, down_s), stats["dropped"], stats["duplicated"],
            stats["reordered"])
        self.assertEqual(up["status"], 200, up)
        self.assertEqual(json.loads(harness.body_of(up)),
                         {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()})
        self.assertEqual(down["status"], 200, down)
        self.assertEqual(harness.body_of(down), harness.pattern_bytes(2 * MIB))
        # The path really was that bad, both ways.
        self.assertGreater(min(stats["dropped"], stats["duplicated"], stats["reordered"]), 10)
        # The session lives on and closes as usual.
        self.assertEqual(sidecar.request(sid, "/sim/info")["status"], 200)
        self.assertEqual(sidecar.close(sid)["type"], "response")
        self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                            lambda e: e.get("type") == "close"))
        self.healthy(sidecar)
        self.assert_holds(sidecar, entry, base)

    def test_a_refused_turn_refresh_ends_the_session(self):
        # coturn cannot be told to refuse, so the relay answers the sidecar's Refresh in its
        # place with a 403 signed under the user's key, as coturn would; the allocation at
        # coturn then lapses for want of a refresh. The device's refreshes go through.
        entry = self.row("TURN refresh refused (403) under a pending request",
                         "SDK_CONNECTION_CLOSED")
        sidecar, base = self.start()
        path = self.relay()
        minted = self.open(sidecar, turn_order(relay_url(path)))
        sid = minted["sessionId"]
        path.order("refuse_refresh", user_suffix=":" + sid)
        answer, seconds = timed(sidecar.request, sid, "/sim/slow/30000", request_id="slow")
        entry["seen"] = seen_text(answer, seconds)
        self.assertEqual(answer, closed("slow"))
        self.assertGreaterEqual(path.order("stats")["refused"], 1)
        # A refresh is due every 6 s; the refusal itself ends the session.
        self.assertLess(seconds, 15)
        self.assert_ended(sidecar, minted, entry, base)

    def test_turn_credentials_expired_before_the_session(self):
        # (case, order, code, whether the gateway is reached)
        cases = [
            ("the ticket lists them expired", dict(turnTtlSeconds=-60), "SDK_INVALID_SESSION",
             False),
            # A gateway whose credentials are stale although its ticket calls them valid:
            # coturn refuses them, no relay candidate comes up, and the TURN budget runs out.
            ("the ticket calls stale ones valid", dict(turnCredentialTtlSeconds=-60),
             "SDK_CONNECT_TIMEOUT", True),
        ]
        sidecar, base = self.start()
        for name, order, code, reached in cases:
            with self.subTest(case=name):
                entry = self.row("TURN credentials expired: " + name, code)
                minted = net.mint(**turn_order(**order))
                answer, seconds = timed(sidecar.connect, minted, "exp")
                entry["seen"] = seen_text(answer, seconds)
                self.assertEqual(answer, json.loads(error_answer(code, "connect", "exp")))
                self.assertEqual(bool(net.events("upgrade", minted["streamId"])), reached)
                if reached:
                    self.assertIsNotNone(net.wait_event("websocket.closed", minted["streamId"]))
                # Nothing registered under its ID.
                self.assertEqual(sidecar.request(minted["sessionId"], "/sim/info",
                                                 request_id="later"), closed("later"))
                self.assertEqual(sidecar.close(minted["sessionId"])["type"], "response")
                self.healthy(sidecar)
                entry["leaks"] = delta_text(census_after(sidecar.proc.pid, base), base)
        self.assert_holds(sidecar, matrix[-1], base)

    def test_a_signal_mid_operation_is_answered_and_the_process_exits(self):
        # (row, signals, what is under way, the answer it gets). A connect meets the signal
        # while ICE waits on a dark TURN path; a download while it streams through a relay
        # held to 4 MB/s.
        cases = [
            ("SIGINT during connect (ICE under way)", [signal.SIGINT], "connect",
             "SDK_CONNECT_TIMEOUT"),
            ("SIGTERM during a 16 MiB download", [signal.SIGTERM], "download",
             "SDK_CONNECTION_CLOSED"),
            ("SIGINT, then SIGTERM, during a 16 MiB download", [signal.SIGINT, signal.SIGTERM],
             "download", "SDK_CONNECTION_CLOSED"),
        ]
        for name, signals, under_way, code in cases:
            with self.subTest(row=name):
                entry = self.row(name, code + ", exit 0")
                sidecar = self.sidecar()
                with relay(rate=4_000_000) as path:
                    if under_way == "connect":
                        path.order("blackhole", on=True)
                        minted = net.mint(**turn_order(relay_url(path)))
                        sidecar.write(minted["connectLine"])
                        net.wait_event("signal", minted["streamId"],
                                       lambda e: e.get("type") == "offer")
                    else:
                        minted = self.open(sidecar, turn_order(relay_url(path)))
                        sidecar.write(request_line(minted["sessionId"], "/sim/bytes/%d" % BIG,
                                                   "big"))
                        self.assertTrue(wait_until(
                            lambda: path.order("stats")["down"] > 4 * MIB, 30))
                    start = time.monotonic()
                    for sig in signals:
                        sidecar.signal(sig)
                        time.sleep(0.1)
                    answer = json.loads(sidecar.read_raw(limit=15) or "{}")
                    status = sidecar.finish(limit=EXIT_LIMIT + 5)
                    exit_s = time.monotonic() - start
                entry["seen"] = "%s, exit %s after %.1f s" % (answer.get("code"), status, exit_s)
                entry["leaks"] = "n/a (process ended)"
                self.assertEqual((answer.get("operation"), answer.get("code")),
                                 ("connect" if under_way == "connect" else "request", code))
                self.assertEqual(status, 0)
                self.assertLess(exit_s, EXIT_LIMIT)
                self.assertEqual(bytes(sidecar.err), b"")
                # The session was closed, and the gateway told.
                self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                                    lambda e: e.get("type") == "close"))

    def test_a_signal_while_idle_over_dark_paths(self):
        # Idle sessions whose relayed path has just gone dark: TURN releases and consent can
        # no longer be answered, and must not hold the exit.
        entry = self.row("SIGTERM while idle, 2 sessions on a dark path", "no output, exit 0")
        sidecar = self.sidecar()
        with relay() as path:
            streams = [self.open(sidecar, turn_order(relay_url(path)))["streamId"]
                       for _ in range(2)]
            path.order("blackhole", on=True)
            written = len(sidecar.out)
            start = time.monotonic()
            sidecar.signal(signal.SIGTERM)
            status = sidecar.finish(limit=EXIT_LIMIT + 5)
            exit_s = time.monotonic() - start
        entry["seen"] = "%d bytes, exit %s after %.1f s" % (len(sidecar.out) - written, status,
                                                            exit_s)
        entry["leaks"] = "n/a (process ended)"
        self.assertEqual((status, len(sidecar.out)), (0, written))
        self.assertLess(exit_s, EXIT_LIMIT)
        self.assertEqual(bytes(sidecar.err), b"")
        for stream in streams:
            self.assertIsNotNone(net.wait_event("signal", stream,
                                                lambda e: e.get("type") == "close"))

    def test_the_host_closes_standard_output_mid_answer(self):
        # The answers go into the void, the sidecar keeps serving until its input ends.
        entry = self.row("host closes stdout 64 KiB into a 16 MiB answer",
                         "later lines still served, exit 0 at end of input")
        sidecar = self.sidecar(HangingUpSidecar)
        minted = self.open(sidecar, turn_order())
        sid = minted["sessionId"]
        sidecar.hang_up_after(64 * 1024)
        sidecar.write(request_line(sid, "/sim/bytes/%d" % BIG, "big"))
        self.assertIsNone(sidecar.read_raw(limit=30))  # our end is closed
        sidecar.write(request_line(sid, "/sim/info", "void"))
        sidecar.write(harness.compact({"protocol_version": 1, "type": "close",
                                       "operation": "close", "request_id": "bye",
                                       "session_id": sid}))
        served = net.wait_event("http.request", minted["streamId"],
                                lambda e: e.get("path") == "/sim/info", limit=30)
        told = net.wait_event("signal", minted["streamId"], lambda e: e.get("type") == "close")
        start = time.monotonic()
        status = sidecar.finish(limit=EXIT_LIMIT + 5)
        exit_s = time.monotonic() - start
        entry["seen"] = "info %s, close %s, exit %s %.1f s after end of input" % (
            "served" if served else "lost", "sent" if told else "lost", status, exit_s)
        entry["leaks"] = "n/a (process ended)"
        self.assertIsNotNone(served, "the line after the hang-up was not served")
        self.assertIsNotNone(told, "the close after the hang-up was not carried out")
        self.assertEqual(status, 0)
        self.assertLess(exit_s, EXIT_LIMIT)
        self.assertEqual(bytes(sidecar.err), b"")

    def test_the_host_closes_standard_input_mid_answer(self):
        # The answer under way is still written whole; then the end of input ends the process.
        entry = self.row("host closes stdin while a 16 MiB answer is under way",
                         "status 200 whole, then exit 0")
        sidecar = self.sidecar()
        minted = self.open(sidecar, turn_order())
        sidecar.write(request_line(minted["sessionId"], "/sim/bytes/%d" % BIG, "big"))
        start = time.monotonic()
        sidecar.proc.stdin.close()
        answer = json.loads(sidecar.read_raw(limit=60) or "{}")
        status = sidecar.finish(limit=EXIT_LIMIT + 5)
        exit_s = time.monotonic() - start
        entry["seen"] = "status %s, %d body bytes, exit %s after %.1f s" % (
            answer.get("status"), len(harness.body_of(answer)), status, exit_s)
        entry["leaks"] = "n/a (process ended)"
        self.assertEqual(answer.get("status"), 200, answer.get("code"))
        self.assertEqual(harness.body_of(answer), harness.pattern_bytes(BIG))
        self.assertIsNone(sidecar.read_raw(limit=1))
        self.assertEqual(status, 0)
        self.assertEqual(bytes(sidecar.err), b"")
        self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                            lambda e: e.get("type") == "close"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
