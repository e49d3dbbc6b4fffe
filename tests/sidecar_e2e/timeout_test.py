"""A response that never ends, through the real sidecar: the core's request time-out answers it
and the session carries on. Its own file, since it holds its sidecar for a minute."""

import time
import unittest

import harness
from harness import Sidecar, error_answer

net = None


def setUpModule():
    global net
    if harness.QUICK:
        raise unittest.SkipTest("a minute of waiting")
    net = harness.Network()


def tearDownModule():
    try:
        harness.assert_no_secrets(net)
    finally:
        net.stop()


class RequestTimeoutTest(unittest.TestCase):
    def test_a_response_that_never_ends_times_out_and_the_session_lives_on(self):
        with Sidecar() as sidecar:
            minted = net.mint()
            sid = sidecar.connect(minted)["session_id"]
            started = time.monotonic()
            line = harness.compact({"protocol_version": 1, "type": "request",
                                    "operation": "request", "request_id": "never",
                                    "session_id": sid,
                                    "request": {"relative_path": "/sim/never"}})
            self.assertEqual(sidecar.send_raw(line, limit=90),
                             error_answer("SDK_REQUEST_TIMEOUT", "request", "never"))
            waited = time.monotonic() - started
            self.assertIsNotNone(net.wait_event("http.response", minted["streamId"],
                                                lambda e: e.get("endless")))
            self.assertEqual(sidecar.request(sid, "/sim/info")["status"], 200)
            self.assertEqual(sidecar.finish(), 0)
            self.assertEqual(bytes(sidecar.err), b"")
            print(f"\ntimed out after {waited:.1f} s", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
