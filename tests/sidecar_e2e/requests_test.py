"""request through the real sidecar over a real session: paths, bodies, headers and methods at
their limits, big bodies both ways, device errors, and the request budget of a session."""

import base64
import hashlib
import http.server
import json
import threading
import unittest

import harness
from harness import Sidecar, body_of, error_answer

net = None
MiB = 1 << 20


class AppServer(http.server.BaseHTTPRequestHandler):
    """The host developer's own HTTP server behind the device (--forward-to): answers with
    exactly the header fields a test asks for."""

    def do_GET(self):
        # /app/fields/NAMES/VALUES: NAMES fields, VALUES values in all; /app/none: no field.
        parts = self.path.split("/")
        if parts[1:2] != ["app"]:
            self.send_response_only(404)
            self.end_headers()
            return
        self.send_response_only(200)
        if parts[2] == "fields":
            names, values = int(parts[3]), int(parts[4])
            for i in range(values):
                self.send_header(f"X-F{i % names:03d}", f"v{i}")
        self.end_headers()

    def log_message(self, *args):
        pass


def setUpModule():
    global net, app
    app = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AppServer)
    threading.Thread(target=app.serve_forever, daemon=True).start()
    net = harness.Network(["--forward-to", f"http://127.0.0.1:{app.server_address[1]}"])


def tearDownModule():
    try:
        harness.assert_no_secrets(net)
    finally:
        net.stop()
        app.shutdown()


def request_line(session_id, req, request_id="r"):
    return harness.compact({"protocol_version": 1, "type": "request", "operation": "request",
                            "request_id": request_id, "session_id": session_id, "request": req})


class RequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sidecar = Sidecar()
        cls.minted = net.mint()
        answer = cls.sidecar.connect(cls.minted)
        assert answer["type"] == "response", answer
        cls.sid = cls.minted["sessionId"]

    @classmethod
    def tearDownClass(cls):
        assert cls.sidecar.finish() == 0
        assert cls.sidecar.err == b"", cls.sidecar.err

    def send(self, req, request_id="r", session_id=None):
        return self.sidecar.send(request_line(session_id or self.sid, req, request_id), limit=90)

    def assert_code(self, answer, code):
        self.assertEqual(answer, json.loads(error_answer(code, "request", answer["request_id"])))

    def test_relative_paths(self):
        long_query = "/sim/echo?" + "q" * (2048 - len("/sim/echo?"))
        # (path, the device's status or the refusal's code)
        cases = [
            ("/", 404),
            ("/sim/echo?a=1&b=%20", 200),
            ("/sim/echo?", 200),
            (long_query, 200),
            (long_query + "q", "SDK_REQUEST_INVALID"),
            ("", "SDK_REQUEST_INVALID"),
            ("sim/echo", "SDK_REQUEST_INVALID"),
            ("//sim/echo", "SDK_REQUEST_INVALID"),
            ("/%2Fsim/echo", "SDK_REQUEST_INVALID"),
            ("/sim\\echo", "SDK_REQUEST_INVALID"),
            ("/sim/echo#frag", "SDK_REQUEST_INVALID"),
            ("https://gateway.quillop.test/sim/echo", "SDK_REQUEST_INVALID"),
            ("/sim/%zz", "SDK_REQUEST_INVALID"),
        ]
        for path, expected in cases:
            with self.subTest(path=path[:40], length=len(path)):
                answer = self.send({"relative_path": path})
                if isinstance(expected, int):
                    self.assertEqual(answer.get("status"), expected, answer)
                    if expected == 200:
                        self.assertEqual(answer["headers"]["X-Sim-Path"], path)
                else:
                    self.assert_code(answer, expected)

    def test_methods(self):
        # (method, what the device saw or the refusal's code)
        cases = [("", "GET"), ("DELETE", "DELETE"), ("get", "SDK_REQUEST_INVALID"),
                 ("GE T", "SDK_REQUEST_INVALID"), ("BREW", "SDK_REQUEST_INVALID")]
        for method, expected in cases:
            with self.subTest(method=method):
                answer = self.send({"method": method, "relative_path": "/sim/echo"})
                if expected.startswith("SDK_"):
                    self.assert_code(answer, expected)
                else:
                    self.assertEqual(answer["headers"]["X-Sim-Method"], expected)

    def test_request_bodies_at_their_limits(self):
        def digest_of(body):
            return {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}

        cases = [0, 1, 32 * 1024, 32 * 1024 + 1, 2 * MiB]
        if harness.QUICK:
            cases = [32 * 1024 + 1]
        for size in cases:
            with self.subTest(bytes=size):
                body = bytes((i * 7 + size) & 0xFF for i in range(size))
                answer = self.sidecar.request(self.sid, "/sim/digest", "PUT", body)
                self.assertEqual(json.loads(body_of(answer)), digest_of(body))
        # One frame up to 32 KiB, chunks of 32 KiB above.
        framing = {e["bodyBytes"]: (e["chunked"], e.get("chunks"))
                   for e in net.events("http.request", self.minted["streamId"])}
        if not harness.QUICK:
            self.assertEqual([framing[n] for n in (32 * 1024, 32 * 1024 + 1, 2 * MiB)],
                             [(False, None), (True, 2), (True, 64)])

    def test_request_body_refusals(self):
        two_mib_b64 = base64.b64encode(bytes(2 * MiB)).decode()
        self.assertEqual(len(two_mib_b64), 2796204)
        wrapped = "\r\n".join(two_mib_b64[i:i + 76] for i in range(0, 76 * 3, 76))
        # (body_base64, outcome): 200 when the device got it
        cases = [
            ("aGVsbG8=", 200),
            ("aGVs\r\nbG8=", 200),
            (wrapped, 200),
            ("aGVsbG8", "SDK_REQUEST_INVALID"),
            ("-_8=", "SDK_REQUEST_INVALID"),
            (base64.b64encode(bytes(2 * MiB + 1)).decode(), "SDK_REQUEST_TOO_LARGE"),
            # Too long as text even though the line breaks leave a small body.
            ("aGVsbG8=" + "\n" * (2796205 - 8), "SDK_REQUEST_TOO_LARGE"),
        ]
        for text, expected in cases:
            with self.subTest(body=text[:12], length=len(text)):
                answer = self.send({"method": "POST", "relative_path": "/sim/digest",
                                    "body_base64": text})
                if expected == 200:
                    self.assertEqual(answer.get("status"), 200, answer)
                else:
                    self.assert_code(answer, expected)

    def test_headers_at_their_limits(self):
        def names(n, values=1, size=1):
            return {f"X-H{i:03d}": ["v" * size] * values for i in range(n)}

        # 127 names + "X-Big" filling the byte budget exactly; names count in it too.
        used = sum(len(k) + 1 for k in names(127))
        exact = dict(names(127), **{"X-Big": ["b" * (65536 - used - len("X-Big"))]})
        over = dict(names(127), **{"X-Big": ["b" * (65537 - used - len("X-Big"))]})
        cases = [
            ("128 names", names(128), 200),
            ("129 names", names(129), "SDK_REQUEST_INVALID"),
            ("256 values", names(64, values=4), 200),
            ("257 values", dict(names(64, values=4), **{"X-Z": ["1"]}), "SDK_REQUEST_INVALID"),
            ("65536 bytes", exact, 200),
            ("65537 bytes", over, "SDK_REQUEST_INVALID"),
            ("line feed in a value", {"X-A": ["a\nb"]}, "SDK_REQUEST_INVALID"),
            ("Host", {"host": ["device.local"]}, "SDK_REQUEST_INVALID"),
        ]
        for name, headers, expected in cases:
            with self.subTest(headers=name):
                answer = self.send({"relative_path": "/sim/info", "headers": headers})
                if expected == 200:
                    self.assertEqual(answer.get("status"), 200, answer)
                else:
                    self.assert_code(answer, expected)

    def test_header_names_merge_and_values_join(self):
        answer = self.send({"method": "POST", "relative_path": "/sim/echo",
                            "headers": {"content-type": ["text/a"], "Content-Type": ["text/b"]},
                            "body_base64": "eA=="})
        self.assertEqual(sorted(answer["headers"]["Content-Type"].split(", ")),
                         ["text/a", "text/b"])
        # A value that is not an array makes the whole line unreadable.
        self.assert_code(self.send({"relative_path": "/sim/echo", "headers": {"A": "b"}}),
                         "IPC_INVALID_MESSAGE")

    def test_responses(self):
        sixteen = 16 * MiB
        # (path, status or code, body check)
        cases = [
            ("/sim/status/204", 204, b"status 204\n"),
            ("/sim/status/599", 599, None),
            ("/sim/error/DEVICE_BUSY", "DEVICE_BUSY", None),
            ("/sim/error/SDK_DEVICE_BUSY", "SDK_PROTOCOL_VIOLATION", None),
            ("/sim/bytes/0", 200, b""),
            (f"/sim/bytes/{sixteen}", 200, harness.pattern_bytes(sixteen)),
            (f"/sim/bytes/{sixteen + 1}", "SDK_RESPONSE_TOO_LARGE", None),
            ("/sim/info", 200, None),  # the session survives all of the above
        ]
        if harness.QUICK:
            cases = [c for c in cases if str(sixteen) not in c[0]]
        for path, expected, body in cases:
            with self.subTest(path=path):
                answer = self.send({"relative_path": path})
                if isinstance(expected, int):
                    self.assertEqual(answer.get("status"), expected, answer)
                    if body is not None:
                        self.assertEqual(body_of(answer), body)
                else:
                    self.assert_code(answer, expected)

    def test_response_fields(self):
        # (path, answer headers or code); the device joins repeated fields with ", ".
        cases = [
            ("/app/none", {}),
            ("/app/fields/1/2", {"X-F000": "v0, v1"}),
            ("/app/fields/128/128", 128),
            ("/app/fields/129/129", "SDK_PROTOCOL_VIOLATION"),
            ("/app/fields/2/256", 2),
            ("/app/fields/2/257", "SDK_PROTOCOL_VIOLATION"),
        ]
        for path, expected in cases:
            with self.subTest(path=path):
                answer = self.send({"relative_path": path})
                if isinstance(expected, str):
                    self.assert_code(answer, expected)
                elif isinstance(expected, int):
                    self.assertEqual(len(answer["headers"]), expected)
                else:
                    self.assertEqual(answer["headers"], expected)
                    self.assertEqual(answer["body_base64"], "")

    def test_frames_after_the_end_are_ignored(self):
        # The device keeps talking after each response (a chunk, an end, a start for an
        # unknown ID); every exchange still gets its own answer and the session lives on.
        minted = net.mint(fault="late-responses")
        sid = self.sidecar.connect(minted)["session_id"]
        for size in [10, 40000, 5]:
            answer = self.sidecar.request(sid, f"/sim/bytes/{size}")
            self.assertEqual(body_of(answer), harness.pattern_bytes(size))
        # The device logs each exchange after its late frames, so maybe after our answer.
        sent = net.wait_events("http.response", minted["streamId"], 3)
        self.assertEqual([e.get("fault") for e in sent], ["late-responses"] * 3)
        self.sidecar.close(sid)

    def test_checks_come_before_the_session_lookup(self):
        cases = [({"relative_path": "/x#f"}, "SDK_REQUEST_INVALID"),
                 ({"relative_path": "/x", "body_base64": "x"}, "SDK_REQUEST_INVALID"),
                 ({"relative_path": "/sim/info"}, "SDK_CONNECTION_CLOSED")]
        for req, code in cases:
            with self.subTest(req=req):
                self.assert_code(self.send(req, session_id="no-such-session"), code)

    @unittest.skipIf(harness.QUICK, "1,025 round trips")
    def test_the_1025th_request_of_a_session_is_refused(self):
        minted = net.mint()
        sid = self.sidecar.connect(minted)["session_id"]
        line = request_line(sid, {"relative_path": "/sim/info"}, "n")
        statuses = {}
        for batch in range(0, 1024, 128):
            for _ in range(128):
                self.sidecar.write(line)
            for _ in range(128):
                status = json.loads(self.sidecar.read_raw()).get("status")
                statuses[status] = statuses.get(status, 0) + 1
        self.assertEqual(statuses, {200: 1024})
        self.assert_code(self.sidecar.send(line), "SDK_REQUEST_LIMIT_REACHED")
        # Refused, not closed: the session is still registered and closes normally.
        self.assertEqual(self.sidecar.close(sid)["type"], "response")
        self.assertIsNotNone(net.wait_event("signal", minted["streamId"],
                                            lambda e: e.get("type") == "close"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
