"""How sessions end through the real sidecar, and what each end leaves in its table: closed by
the gateway, by expiry, by the host's close, by the end of input and by a signal."""

import json
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import Sidecar, error_answer

net = None


setUpModule, tearDownModule = harness.module_network(globals())


def turn_order(**extra):
    return dict(policy="TURN_ONLY", fallbackFromSessionId="direct-attempt", **extra)


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.sidecar = Sidecar()
        # Serving before a short-lived ticket is minted: a loaded machine (or a sanitizer
        # build) can take seconds to start the process.
        self.assertEqual(self.sidecar.close("warm-up")["type"], "response")

    def tearDown(self):
        self.assertEqual(self.sidecar.finish(), 0)
        self.assertEqual(bytes(self.sidecar.err), b"")

    def open(self, **order):
        minted = net.mint(**order)
        answer = self.sidecar.connect(minted)
        self.assertEqual(answer["type"], "response", answer)
        return minted

    def ping(self, session_id, request_id="p"):
        return self.sidecar.request(session_id, "/sim/info", request_id=request_id)

    def wait_until_refused(self, session_id, limit=15.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            answer = self.ping(session_id)
            if answer["type"] == "error":
                # A ping in flight as the session ends may get the shutdown's own error; the
                # refusal of one sent afterwards is what the session says once it has ended.
                return self.ping(session_id)
            time.sleep(0.2)
        self.fail("the session did not end")

    def assert_still_registered(self, minted):
        # A session that ended by itself stays in the table: its ID is taken for a new
        # connect, and the host's close is what frees it.
        again = net.mint(sessionId=minted["sessionId"])
        self.assertEqual(self.sidecar.connect(again, "dup"),
                         json.loads(error_answer("SDK_INVALID_SESSION", "connect", "dup")))
        # The refused duplicate reached the gateway and was closed there.
        self.assertIsNotNone(net.wait_event("signal", again["streamId"],
                                            lambda e: e.get("type") == "close"))
        self.assertEqual(self.sidecar.close(minted["sessionId"])["type"], "response")
        reuse = net.mint(sessionId=minted["sessionId"])
        self.assertEqual(self.sidecar.connect(reuse)["type"], "response")
        self.assertEqual(self.ping(minted["sessionId"])["status"], 200)

    def test_closed_by_the_gateway(self):
        # (fault, what the gateway does after the DataChannel opens)
        cases = [("drop", "cuts the WebSocket"), ("oversize-frame", "sends 64 KiB + 1")]
        for fault, what in cases:
            with self.subTest(fault=fault, gateway=what):
                # Late enough that the connect has been answered.
                minted = self.open(fault=fault, faultDelayMs=1000)
                self.assertEqual(
                    self.wait_until_refused(minted["sessionId"]),
                    json.loads(error_answer("SDK_CONNECTION_CLOSED", "request", "p")))
                self.assert_still_registered(minted)
                self.sidecar.close(minted["sessionId"])

    def test_closed_by_expiry(self):
        # (case, order): the session's own expiry, and TURN credentials expiring first. The
        # sim counts from the whole second, so a connect TTL of 3 leaves at least two seconds.
        cases = [
            ("session", dict(connectTtlSeconds=3, sessionTtlSeconds=5)),
            ("turn credentials", turn_order(connectTtlSeconds=3, turnTtlSeconds=5,
                                            sessionTtlSeconds=3600)),
        ]
        for name, order in cases:
            with self.subTest(expiry=name):
                minted = self.open(**order)
                sid = minted["sessionId"]
                self.assertEqual(self.ping(sid)["status"], 200)
                told = net.wait_event("signal", minted["streamId"],
                                      lambda e: e.get("type") == "close", limit=10)
                self.assertIsNotNone(told, "the gateway was not told of the expiry")
                self.assertEqual(self.ping(sid),
                                 json.loads(error_answer("SDK_CONNECTION_CLOSED", "request", "p")))
                self.assert_still_registered(minted)
                self.sidecar.close(sid)

    def test_closed_by_the_host(self):
        minted = self.open()
        sid = minted["sessionId"]
        closed = '{"operation":"close","protocol_version":1,"request_id":"x1","type":"response"}'
        line = harness.compact({"protocol_version": 1, "type": "close", "operation": "close",
                                "request_id": "x1", "session_id": sid})
        self.assertEqual(self.sidecar.send_raw(line), closed)
        self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                            lambda e: e.get("type") == "close"))
        self.assertIsNotNone(net.wait_event("websocket.closed", minted["streamId"]))
        # Gone from the table: requests find nothing, a second close is still a success, and
        # the ID is free again.
        self.assertEqual(self.ping(sid),
                         json.loads(error_answer("SDK_CONNECTION_CLOSED", "request", "p")))
        self.assertEqual(self.sidecar.send_raw(line), closed)
        self.assertEqual(self.sidecar.connect(net.mint(sessionId=sid))["type"], "response")
        self.assertEqual(self.ping(sid)["status"], 200)

    def test_sessions_side_by_side(self):
        orders = [{}, {}, turn_order(), turn_order(iceUrls=[harness.TURNS_TLS])]
        opened = [self.open(**order) for order in orders]
        for _ in range(2):
            for minted in opened:
                answer = self.sidecar.request(minted["sessionId"], "/sim/info")
                self.assertEqual(json.loads(harness.body_of(answer))["streamId"],
                                 minted["streamId"])
        # Closing one leaves the others as they were.
        self.sidecar.close(opened[0]["sessionId"])
        self.assertEqual(self.ping(opened[0]["sessionId"])["code"], "SDK_CONNECTION_CLOSED")
        for minted in opened[1:]:
            self.assertEqual(self.ping(minted["sessionId"])["status"], 200)

    def test_a_second_session_under_a_registered_id_is_refused(self):
        first = self.open()
        sid = first["sessionId"]
        second = net.mint(sessionId=sid)
        self.assertEqual(self.sidecar.connect(second, "dup"),
                         json.loads(error_answer("SDK_INVALID_SESSION", "connect", "dup")))
        # The newcomer was established, then closed; the first one carries on.
        self.assertIsNotNone(net.wait_event("signal", second["streamId"],
                                            lambda e: e.get("type") == "close"))
        self.assertEqual(self.ping(sid)["status"], 200)
        self.assertEqual([e for e in net.events("signal", first["streamId"])
                          if e.get("type") == "close"], [])
        self.sidecar.close(sid)

    def test_a_signal_ends_the_operation_under_way_with_an_answer(self):
        # (what is under way, the answer it still gets)
        cases = [
            ("connect", "SDK_CONNECT_TIMEOUT"),
            ("request", "SDK_CONNECTION_CLOSED"),
        ]
        for operation, code in cases:
            with self.subTest(operation=operation):
                sidecar = Sidecar()
                if operation == "connect":
                    # Past the handshake: the signal meets the wait for the answer.
                    minted = net.mint(fault="no-answer")
                    sidecar.write(minted["connectLine"])
                    net.wait_event("signal", minted["streamId"],
                                   lambda e: e.get("type") == "offer")
                else:
                    minted = net.mint()
                    sid = sidecar.connect(minted)["session_id"]
                    sidecar.write(harness.compact({
                        "protocol_version": 1, "type": "request", "operation": "request",
                        "request_id": "slow", "session_id": sid,
                        "request": {"relative_path": "/sim/slow/20000"}}))
                    net.wait_event("http.request", minted["streamId"])
                sidecar.signal(signal.SIGTERM)
                answer = json.loads(sidecar.read_raw(limit=15))
                self.assertEqual((answer["operation"], answer["code"]), (operation, code))
                self.assertIsNone(sidecar.read_raw(limit=5))
                self.assertEqual(sidecar.finish(), 0)
                self.assertEqual(bytes(sidecar.err), b"")

    def test_every_session_closes_when_the_process_ends(self):
        # (how the process is ended)
        for how in ["end of input", "SIGTERM", "SIGINT"]:
            with self.subTest(ending=how):
                sidecar = Sidecar()
                streams = []
                for _ in range(2):
                    minted = net.mint()
                    self.assertEqual(sidecar.connect(minted)["type"], "response")
                    streams.append(minted["streamId"])
                written = len(sidecar.out)
                if how != "end of input":
                    sidecar.signal(getattr(signal, how))
                self.assertEqual(sidecar.finish(), 0)
                self.assertEqual(bytes(sidecar.err), b"")
                self.assertEqual(len(sidecar.out), written)
                for stream in streams:
                    self.assertIsNotNone(net.wait_event("signal", stream,
                                                        lambda e: e.get("type") == "close"))

    def test_a_signal_ends_the_process_soon_when_gateways_ignore_the_close(self):
        # Eight sessions whose gateway never answers the WebSocket close. Closed one after the
        # other, each waiting out its grace period, they held the process well past the bound.
        sidecar = Sidecar()
        streams = []
        for _ in range(8):
            minted = net.mint(fault="ignore-close")
            self.assertEqual(sidecar.connect(minted)["type"], "response")
            streams.append(minted["streamId"])
        written = len(sidecar.out)
        started = time.monotonic()
        sidecar.signal(signal.SIGTERM)
        try:
            # Input stays open: the signal alone ends the process.
            status = sidecar.proc.wait(timeout=6)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - started
        print(f"\nSIGTERM -> exit with 8 sessions whose gateway ignores the close: {took:.2f} s",
              file=sys.stderr)
        self.assertEqual(sidecar.finish(), 0)
        self.assertEqual(status, 0, "the process was still running 6 s after the signal")
        self.assertEqual(bytes(sidecar.err), b"")
        self.assertEqual(len(sidecar.out), written)
        for stream in streams:
            # Each was told over signaling, and let go of its connection.
            self.assertIsNotNone(net.wait_event("fault", stream,
                                                lambda e: e.get("action") == "close ignored"))
            self.assertIsNotNone(net.wait_event("websocket.closed", stream))


if __name__ == "__main__":
    unittest.main(verbosity=2)
