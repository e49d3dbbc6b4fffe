#!/usr/bin/python3
"""The sidecar process against aiortc as the device, behind the small gateway of
aiortc_gateway.py, in the test network (scripts/netns/run). Usage:
  sidecar_aiortc_test.py SIDECAR_BINARY [unittest options]"""
import base64
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"
SIDECAR = None


class LineChild:
    """A child speaking lines on standard input and output; standard error is kept."""

    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = b""
        threading.Thread(target=self._pump, daemon=True).start()
        self._err_thread = threading.Thread(target=self._pump_err, daemon=True)
        self._err_thread.start()

    def _pump(self):
        for line in self.p.stdout:
            self.lines.put(line.decode())
        self.lines.put(None)

    def _pump_err(self):
        self.err = self.p.stderr.read()

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def read(self, timeout=30):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        return json.loads(line) if line is not None else None

    def ask(self, obj, timeout=30):
        self.send(json.dumps(obj))
        return self.read(timeout)

    def finish(self, timeout=20):
        """Ends standard input and returns the exit status; kills after `timeout`."""
        if self.p.returncode is not None:
            return self.p.returncode
        self.p.stdin.close()
        try:
            status = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait()
        self._err_thread.join(5)
        self.p.stdout.close()
        self.p.stderr.close()
        return status


def pattern(n):
    period = bytes((i * 131 + 7) & 0xFF for i in range(256))
    return (period * (n // 256 + 1))[:n]


def request(session_id, rid, method, path, body=b"", headers=None):
    return {"protocol_version": 1, "type": "request", "operation": "request",
            "request_id": rid, "session_id": session_id,
            "request": {"method": method, "relative_path": path, "headers": headers or {},
                        "body_base64": base64.b64encode(body).decode()}}


def close(session_id, rid="bye"):
    return {"protocol_version": 1, "type": "close", "operation": "close", "request_id": rid,
            "session_id": session_id}


class AgainstAiortc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([ROOT + "/scripts/netns/coturn", "start"], check=True)
        cls.gateway = LineChild([PYTHON, HERE + "/aiortc_gateway.py"])
        ready = cls.gateway.read(60)
        if not (ready and ready.get("ok")):
            # tearDownClass does not run when this fails, and coturn would outlive the test.
            cls.tearDownClass()
            raise AssertionError("gateway did not start: %r; %s" % (ready, cls.gateway.err[-2000:]))

    @classmethod
    def tearDownClass(cls):
        if cls.gateway.p.poll() is None:
            cls.gateway.send(json.dumps({"op": "quit"}))
        cls.gateway.finish()
        subprocess.run([ROOT + "/scripts/netns/coturn", "stop"])

    def sidecar(self):
        child = LineChild([SIDECAR, "--gateway-host", "gateway.quillop.test",
                           "--ice-host", "turn.quillop.test"])
        self.addCleanup(child.finish, 5)
        return child

    def mint(self, **order):
        minted = self.gateway.ask(dict(op="mint", **order))
        self.assertTrue(minted and minted["ok"], minted)
        secrets = json.loads(json.loads(minted["connectLine"])["ticket"])
        return minted, [secrets["connect_token"]] + [
            s.get("credential", "") for s in secrets["ice_servers"] if s.get("credential")]

    def events(self, stream_id, until=None):
        """What the gateway saw of one stream; with `until`, waits up to 5 s for an event of
        that name, since the gateway records a close only once its socket has ended."""
        deadline = time.monotonic() + 5
        while True:
            seen = self.gateway.ask({"op": "events", "streamId": stream_id})["events"]
            if until is None or any(e["event"] == until for e in seen) or \
                    time.monotonic() > deadline:
                return seen
            time.sleep(0.05)

    def connect(self, sidecar, minted, policy, path):
        answer = sidecar.ask(json.loads(minted["connectLine"]), timeout=30)
        self.assertEqual(answer, {
            "operation": "connect", "policy": policy, "protocol_version": 1,
            "request_id": "connect-" + minted["sessionId"], "selected_path": path,
            "session_id": minted["sessionId"], "type": "response"})
        return minted["sessionId"]

    def assert_ok(self, answer, status=200):
        self.assertEqual(answer and answer.get("type"), "response", answer)
        self.assertEqual(answer["status"], status)
        return base64.b64decode(answer["body_base64"])

    def close_and_check(self, sidecar, minted, secrets):
        sid = minted["sessionId"]
        self.assertEqual(sidecar.ask(close(sid)), {"operation": "close", "protocol_version": 1,
                                                   "request_id": "bye", "type": "response"})
        after = sidecar.ask(request(sid, "late", "GET", "/echo"))
        self.assertEqual(after["code"], "SDK_CONNECTION_CLOSED")
        self.assertEqual(sidecar.finish(), 0)
        for secret in secrets:
            self.assertNotIn(secret.encode(), sidecar.err)
        seen = self.events(minted["streamId"], until="websocket.closed")
        signals = [e["type"] for e in seen if e["event"] == "signal"]
        self.assertEqual(signals[0], "offer")
        self.assertEqual(signals[-1], "close")
        self.assertIn("candidate", signals)
        closed = [e for e in seen if e["event"] == "websocket.closed"]
        self.assertEqual(closed, [{"event": "websocket.closed", "code": 1000,
                                   "reason": "P2P session closed"}])

    def test_direct_session_requests_both_ways_and_close(self):
        sidecar = self.sidecar()
        minted, secrets = self.mint(policy="DIRECT_ONLY")
        sid = self.connect(sidecar, minted, "DIRECT_ONLY", "DIRECT")

        small = sidecar.ask(request(sid, "r1", "POST", "/echo?x=1", b'{"hello":"device"}',
                                    {"x-trace": ["a", "b"]}))
        self.assertEqual(self.assert_ok(small), b'{"hello":"device"}')
        self.assertEqual(small["headers"]["X-Echo-Method"], "POST")

        down = sidecar.ask(request(sid, "r2", "GET", "/bytes/1048576"), timeout=60)
        body = self.assert_ok(down)
        self.assertEqual(len(body), 1 << 20)
        self.assertTrue(body == pattern(1 << 20), "1 MiB response corrupted")

        upload = os.urandom(1 << 20)
        up = sidecar.ask(request(sid, "r3", "PUT", "/digest", upload), timeout=60)
        self.assertEqual(json.loads(self.assert_ok(up)),
                         {"bytes": 1 << 20, "sha256": hashlib.sha256(upload).hexdigest()})

        missing = sidecar.ask(request(sid, "r4", "GET", "/nowhere"))
        self.assertEqual(self.assert_ok(missing, 404), b"not found")

        seen = self.events(minted["streamId"])
        path = [e for e in seen if e["event"] == "path.sent"]
        self.assertNotIn("relay", (path[0]["local"], path[0]["remote"]))
        self.close_and_check(sidecar, minted, secrets)

    def test_turn_only_session_through_coturn(self):
        sidecar = self.sidecar()
        minted, secrets = self.mint(policy="TURN_ONLY", fallbackFromSessionId="aio-failed-direct")
        sid = self.connect(sidecar, minted, "TURN_ONLY", "RELAY")
        self.assertEqual(self.assert_ok(sidecar.ask(request(sid, "r1", "POST", "/echo",
                                                            b"over the relay"))),
                         b"over the relay")
        upload = os.urandom(100000)
        up = sidecar.ask(request(sid, "r2", "POST", "/digest", upload), timeout=60)
        self.assertEqual(json.loads(self.assert_ok(up))["sha256"],
                         hashlib.sha256(upload).hexdigest())
        path = [e for e in self.events(minted["streamId"]) if e["event"] == "path.sent"]
        self.assertEqual((path[0]["local"], path[0]["remote"]), ("relay", "relay"))
        self.close_and_check(sidecar, minted, secrets)

    def test_the_device_ending_the_channel_or_connection_ends_the_session(self):
        # aiortc's own SCTP and DTLS end the session, not our simulator's.
        sidecar = self.sidecar()
        secrets = []
        for fault in ("close-channel", "close-peer"):
            with self.subTest(fault=fault):
                minted, more = self.mint(policy="DIRECT_ONLY")
                secrets += more
                sid = self.connect(sidecar, minted, "DIRECT_ONLY", "DIRECT")
                pending = sidecar.ask(request(sid, "f", "GET", "/fault/" + fault), timeout=40)
                self.assertEqual(pending["code"], "SDK_CONNECTION_CLOSED", pending)
                after = sidecar.ask(request(sid, "late", "GET", "/echo"))
                self.assertEqual(after["code"], "SDK_CONNECTION_CLOSED", after)
                self.assertEqual(sidecar.ask(close(sid))["type"], "response")
                # The same process goes on serving.
                minted, more = self.mint(policy="DIRECT_ONLY")
                secrets += more
                healthy = self.connect(sidecar, minted, "DIRECT_ONLY", "DIRECT")
                self.assertEqual(self.assert_ok(sidecar.ask(request(healthy, "ok", "POST",
                                                                    "/echo", b"still"))),
                                 b"still")
                sidecar.ask(close(healthy))
        self.assertEqual(sidecar.finish(), 0)
        for secret in secrets:
            self.assertNotIn(secret.encode(), sidecar.err)

    def test_a_replayed_ticket_is_refused_without_a_second_upgrade(self):
        sidecar = self.sidecar()
        minted, _ = self.mint(policy="DIRECT_ONLY")
        sid = self.connect(sidecar, minted, "DIRECT_ONLY", "DIRECT")
        sidecar.ask(close(sid))
        again = sidecar.ask(json.loads(minted["connectLine"]))
        self.assertEqual((again["type"], again["code"]), ("error", "SDK_INVALID_SESSION"))
        upgrades = [e for e in self.events(minted["streamId"]) if e["event"] == "upgrade"]
        self.assertEqual(upgrades, [{"event": "upgrade", "verdict": "ok"}])
        self.assertEqual(sidecar.finish(), 0)


if __name__ == "__main__":
    if os.environ.get("QC_NETNS_DIR") is None:
        sys.exit("run under scripts/netns/run")
    SIDECAR = sys.argv.pop(1)
    unittest.main(verbosity=2)
