"""Eight sessions in one sidecar process, their requests interleaved: every answer comes back in
order, from the device of its own session, with its own body; closing some sessions leaves the
others working."""

import base64
import hashlib
import json
import time
import unittest

import harness
from harness import Sidecar, body_of, error_answer

net = None
KiB = 1 << 10
SESSIONS = 8
ROUNDS = 4 if harness.QUICK else 16


setUpModule, tearDownModule = harness.module_network(globals())


def upload(size, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def body_json(answer):
    """The answer's body as JSON, or None when it is not (an error answer, for one)."""
    try:
        return json.loads(body_of(answer))
    except ValueError:
        return None


def exchange(s, r):
    """The request of session s in round r, and a check of its answer (None when it holds)."""
    kind = (s + r) % 5
    if kind == 0:  # which device answered
        def check(answer, stream):
            doc = body_json(answer) or {}
            return None if doc.get("streamId") == stream else f"answered by {str(answer)[:300]}"
        return {"relative_path": "/sim/info"}, check
    if kind == 1:  # a small echo
        body = f"s{s}r{r}".encode()
        return ({"method": "POST", "relative_path": f"/sim/echo?s={s}&r={r}",
                 "body_base64": base64.b64encode(body).decode()},
                lambda a, _: None if body_of(a) == body else "echo differs")
    if kind == 2:  # an upload, one frame or chunked
        body = upload(1 + (s * 37 + r * 101) * 997 % (1024 * KiB), s * 31 + r)
        digest = {"bytes": len(body), "sha256": hashlib.sha256(body).hexdigest()}
        return ({"method": "PUT", "relative_path": "/sim/digest",
                 "body_base64": base64.b64encode(body).decode()},
                lambda a, _: None if body_json(a) == digest else f"digest differs: {str(a)[:300]}")
    if kind == 3:  # a response of up to 1 MiB
        n = (s * 53 + r * 211) * 4099 % (1024 * KiB)
        want = hashlib.sha256(harness.pattern_bytes(n)).hexdigest()
        return ({"relative_path": f"/sim/bytes/{n}"},
                lambda a, _: None if hashlib.sha256(body_of(a)).hexdigest() == want
                else f"body of {n} differs")
    code = f"DEVICE_S{s}_R{r}"  # the device's own error code, passed on exactly
    return ({"relative_path": f"/sim/error/{code}"},
            lambda a, _: None if a.get("type") == "error" and a.get("code") == code else str(a))


def request_line(sid, req, request_id):
    return harness.compact({"protocol_version": 1, "type": "request", "operation": "request",
                            "request_id": request_id, "session_id": sid, "request": req})


class LoadTest(unittest.TestCase):
    def test_eight_sessions_with_interleaved_requests(self):
        with Sidecar() as sidecar:
            minted = [net.mint() for _ in range(SESSIONS)]
            sids = []
            for m in minted:
                answer = sidecar.connect(m)
                self.assertEqual(answer["type"], "response", answer)
                sids.append(answer["session_id"])
            self.assertEqual(len(set(sids)), SESSIONS)

            # Each round writes one request per session without waiting, then reads the
            # answers, which come back in the order written.
            started = time.monotonic()
            faults = []
            for r in range(ROUNDS):
                checks = []
                for s in range(SESSIONS):
                    req, check = exchange(s, r)
                    rid = f"s{s}-r{r}"
                    sidecar.write(request_line(sids[s], req, rid))
                    checks.append((rid, s, check))
                for rid, s, check in checks:
                    raw = sidecar.read_raw(90)
                    self.assertIsNotNone(raw, f"no answer to {rid}")
                    answer = json.loads(raw)
                    if answer.get("request_id") != rid:
                        faults.append(f"{rid}: answered as {answer.get('request_id')}")
                    elif (why := check(answer, minted[s]["streamId"])) is not None:
                        faults.append(f"{rid}: {why}")
            took = time.monotonic() - started
            self.assertEqual(faults, [])
            # Every request reached the device of its own session.
            for s, m in enumerate(minted):
                seen = net.wait_events("http.request", m["streamId"], ROUNDS)
                self.assertEqual(len(seen), ROUNDS, f"session {s}")

            # Closing every other session leaves the rest answering.
            for s in range(0, SESSIONS, 2):
                self.assertEqual(sidecar.close(sids[s], f"close-{s}")["type"], "response")
            for s in range(SESSIONS):
                rid = f"after-{s}"
                answer = sidecar.send(request_line(sids[s], {"relative_path": "/sim/info"}, rid))
                if s % 2 == 0:
                    self.assertEqual(answer, json.loads(
                        error_answer("SDK_CONNECTION_CLOSED", "request", rid)))
                else:
                    self.assertEqual(answer.get("status"), 200, answer)
            for s in range(1, SESSIONS, 2):
                self.assertEqual(sidecar.close(sids[s])["type"], "response")

            self.assertEqual(sidecar.finish(), 0)
            self.assertEqual(bytes(sidecar.err), b"")
            print(f"\n{SESSIONS * ROUNDS} interleaved requests on {SESSIONS} sessions "
                  f"in {took:.1f} s", flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
