"""Faults of the gateway and the device against one real sidecar process, row by row. Each row
checks the answer the fault gets, then that the session is refused and closes, that the same
process serves a healthy session next, and that the row left no descriptor, thread or socket
behind. The rows and what they left are printed as a table at the end."""

import json
import os
import re
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sidecar_e2e"))

import harness  # noqa: E402
import process_census  # noqa: E402
from harness import Sidecar, error_answer  # noqa: E402

net = None
matrix = []  # (row, expected, seen, census delta)
# The shortest direct budget keeps the ICE time-out short.
DIRECT_MS = 2000
# After the DataChannel opens: late enough that the connect has been answered.
STRIKE_MS = 1000
# A gateway that goes away as the offer is written may fail that write before its end is read:
# the offer stage is then the one that failed.
WARNING = (r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN P2P signaling stage failed "
           r"stage=(websocket_handshake|offer_signaling)$")


def setUpModule():
    global net
    net = harness.Network()


def tearDownModule():
    try:
        width = max(len(row[0]) for row in matrix) if matrix else 0
        lines = [f"{'row':<{width}} | expected | seen | census delta"]
        for row, expected, seen, leaks in matrix:
            lines.append(f"{row:<{width}} | {expected} | {seen} | {leaks}")
        print("\n" + "\n".join(lines), file=sys.stderr)
        harness.assert_no_secrets(net)
    finally:
        net.stop()


def code_of(answer):
    if answer["type"] == "response":
        return "response " + answer["selected_path"]
    return answer["code"]


class PeerFaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sidecar = Sidecar(direct_timeout_ms=DIRECT_MS)
        pid = cls.sidecar.proc.pid
        idle = process_census.census(pid)
        # A first session builds what lives as long as the process (the core client, the
        # SCTP stack's threads), so that each row starts from the same census; and it shows
        # that the census sees what a session holds.
        opened = []
        cls.healthy(cls.sidecar, lambda: opened.append(process_census.census(pid)))
        grown = process_census.delta(idle, opened[0])
        assert all(v > 0 for v in grown.values()), (idle, opened[0])
        matrix.append(("(one open session, for scale)", "", "", grown))

    @classmethod
    def tearDownClass(cls):
        assert cls.sidecar.finish() == 0
        # Standard error holds the stage warnings of failed handshakes, nothing else.
        for line in cls.sidecar.err.decode().splitlines():
            assert re.match(WARNING, line), line

    @staticmethod
    def healthy(sidecar, while_open=lambda: None):
        minted = net.mint()
        answer = sidecar.connect(minted)
        assert answer["type"] == "response", answer
        ok = sidecar.request(minted["sessionId"], "/sim/info")
        assert ok["type"] == "response" and ok["status"] == 200, ok
        assert json.loads(harness.body_of(ok))["streamId"] == minted["streamId"]
        while_open()
        assert sidecar.close(minted["sessionId"])["type"] == "response"

    def ping(self, session_id):
        return self.sidecar.request(session_id, "/sim/info", request_id="p")

    def wait_until_refused(self, session_id, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            answer = self.ping(session_id)
            if answer["type"] == "error":
                return answer
            time.sleep(0.2)
        self.fail("the session did not end")

    def assert_released(self, idle):
        """A session that ended by itself has given up its sockets and threads before the host
        closes it (the descriptors of its event loops go with the close). Returns what it
        still holds, for the table."""
        pid = self.sidecar.proc.pid
        # The signaling loop's name-resolver thread lives as long as that loop: until the close.
        held = {"sockets": idle["sockets"], "threads": idle["threads"] + 1}
        left = process_census.settle(pid, held)
        for key in held:
            self.assertLessEqual(left[key], held[key], "the ended session kept its " + key)
        return process_census.delta(idle, left)

    def row(self, name, expected, act, ended=False):
        """Runs one fault: `act` returns (answer, session ID) once the fault has shown;
        `ended` says the session has ended by itself and is still registered."""
        pid = self.sidecar.proc.pid
        before = process_census.census(pid)
        started = time.monotonic()
        answer, sid = act()
        seen = code_of(answer)
        leaks = "not measured"
        try:
            self.assertEqual(seen, expected, answer)
            if ended:
                held = self.assert_released(before)
                matrix.append((f"{name}: held before the close", "", "", held))
            # Whatever happened, the session is refused, and closing it is a success.
            self.assertEqual(self.ping(sid), json.loads(
                error_answer("SDK_CONNECTION_CLOSED", "request", "p")))
            self.assertEqual(self.sidecar.close(sid)["type"], "response")
            self.assertEqual(self.ping(sid)["code"], "SDK_CONNECTION_CLOSED")
            # The same process goes on serving.
            self.healthy(self.sidecar)
            after = process_census.settle(pid, before)
            leaks = process_census.delta(before, after)
            self.assertTrue(all(v <= 0 for v in leaks.values()),
                            f"{name}: left behind {leaks} (before {before}, after {after})")
        finally:
            matrix.append((f"{name} ({time.monotonic() - started:.2f} s)", expected, seen, leaks))
            self.sidecar.close(sid)  # after a failed check too, so the next row starts clean

    def connect_row(self, name, expected, order):
        def act():
            minted = net.mint(**order)
            return self.sidecar.connect(minted, "c"), minted["sessionId"]
        self.row(name, expected, act)

    def test_signaling_faults_during_connect(self):
        # (row, mint order, expected answer)
        cases = [
            ("gateway drops the WebSocket at the offer", dict(fault="drop", faultAt="offer"),
             "SDK_SIGNALING_FAILED"),
            ("oversize frame at the offer", dict(fault="oversize-frame", faultAt="offer"),
             "SDK_SIGNALING_FAILED"),
            ("non-JSON text frame at the offer", dict(fault="garbage-text", faultAt="offer"),
             "SDK_PROTOCOL_VIOLATION"),
            ("non-JSON binary frame at the offer", dict(fault="garbage-binary", faultAt="offer"),
             "SDK_PROTOCOL_VIOLATION"),
            ("answer twice", dict(fault="answer-twice"), "SDK_PROTOCOL_VIOLATION"),
        ]
        for name, order, code in cases:
            with self.subTest(row=name):
                self.connect_row(name, code, order)
                fired = net.events("fault")
                self.assertEqual(fired[-1]["fault"], order["fault"])

    def test_signaling_in_another_order_or_form_still_connects(self):
        # (row, fault, the sim's last action for it)
        cases = [
            ("every frame a binary message", "binary-frames", "frames sent as binary messages"),
            ("candidate before the answer", "candidates-first", "answer sent after a candidate"),
            ("path evidence before the answer", "path-first", "path sent before the answer"),
        ]
        for name, fault, action in cases:
            with self.subTest(row=name):
                streams = []

                def act():
                    minted = net.mint(fault=fault)
                    streams.append(minted["streamId"])
                    answer = self.sidecar.connect(minted, "c")
                    if answer["type"] == "response":
                        self.assertEqual(self.ping(minted["sessionId"])["status"], 200)
                        self.assertEqual(self.sidecar.close(minted["sessionId"])["type"],
                                         "response")
                    return answer, minted["sessionId"]

                self.row(name, "response DIRECT", act)
                self.assertIsNotNone(net.wait_event("fault", streams[0],
                                                    lambda e: e.get("action") == action))
                if fault == "path-first":
                    # The early frame was the only evidence the device gave.
                    self.assertEqual(net.events("path.sent", streams[0]), [])

    def test_ice_never_connects(self):
        answers = []

        def act():
            minted = net.mint(fault="no-ice")
            answers.append((self.sidecar.connect(minted, "c"), minted["sessionId"]))
            return answers[-1]

        self.row("ICE never connects", "SDK_DIRECT_UNAVAILABLE", act)
        answer, sid = answers[0]
        self.assertEqual(harness.compact(answer),
                         error_answer("SDK_DIRECT_UNAVAILABLE", "connect", "c",
                                      detail_code="DIRECT_TIMEOUT", failed_session_id=sid))

    def test_faults_after_connect(self):
        # (row, fault); each strikes a second after the DataChannel opens.
        cases = [
            ("gateway drops the WebSocket", "drop"),
            ("oversize frame", "oversize-frame"),
            ("non-JSON text frame", "garbage-text"),
            ("device closes the DataChannel", "close-channel"),
            ("device aborts SCTP, then closes DTLS", "sctp-abort"),
            ("device aborts SCTP, DTLS stays up", "abort-association"),
            ("device stops answering consent checks", "stop-consent"),
        ]
        for name, fault in cases:
            with self.subTest(row=name):
                def act():
                    minted = net.mint(fault=fault, faultDelayMs=STRIKE_MS)
                    sid = minted["sessionId"]
                    self.assertEqual(self.sidecar.connect(minted, "c")["type"], "response")
                    self.assertIsNotNone(net.wait_event("fault", minted["streamId"], limit=10))
                    return self.wait_until_refused(sid), sid
                # Lost consent only disconnects: that session has not ended yet.
                self.row(name + " after connect", "SDK_CONNECTION_CLOSED", act,
                         ended=fault != "stop-consent")

    def test_gateway_restarts(self):
        def during_connect():
            # The connect waits for an answer when the gateway goes away.
            minted = net.mint(fault="no-answer")
            self.sidecar.write(minted["connectLine"])
            self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                                lambda e: e.get("type") == "offer"))
            net.stop_sim()
            answer = json.loads(self.sidecar.read_raw(limit=15))
            net.start_sim()
            return answer, minted["sessionId"]

        def mid_session():
            minted = net.mint()
            sid = minted["sessionId"]
            self.assertEqual(self.sidecar.connect(minted, "c")["type"], "response")
            net.stop_sim()
            net.start_sim()
            return self.wait_until_refused(sid), sid

        def while_down():
            # A ticket from the old gateway, presented while no gateway listens.
            minted = net.mint()
            net.stop_sim()
            answer = self.sidecar.connect(minted, "c")
            net.start_sim()
            return answer, minted["sessionId"]

        rows = [
            ("gateway restarts during connect", "SDK_SIGNALING_FAILED", during_connect, False),
            ("gateway restarts mid-session", "SDK_CONNECTION_CLOSED", mid_session, True),
            ("gateway down between sessions", "SDK_SIGNALING_FAILED", while_down, False),
        ]
        for name, code, act, ended in rows:
            with self.subTest(row=name):
                self.row(name, code, act, ended)

    def test_ticket_past_its_connect_expiry(self):
        def act():
            minted = net.mint(connectTtlSeconds=1)
            ticket = json.loads(json.loads(minted["connectLine"])["ticket"])
            expiry = datetime.fromisoformat(ticket["connect_expires_at"].replace("Z", "+00:00"))
            # The expiry instant itself is already too late.
            time.sleep(max(0.0, expiry.timestamp() - time.time()))
            answer = self.sidecar.connect(minted, "c")
            self.assertEqual(net.events("upgrade", minted["streamId"]), [])
            return answer, minted["sessionId"]
        self.row("ticket at its connect expiry", "SDK_INVALID_SESSION", act)


if __name__ == "__main__":
    unittest.main(verbosity=2)
