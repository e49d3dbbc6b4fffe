"""The host side of scripts/demo: plays one readable session against the real sidecar process,
with the device simulator as gateway and device and coturn as relay, in the test network.

Run by scripts/demo under scripts/netns/run. Lines that carry secrets or bulk (tickets, bodies)
are shortened in the transcript; at the end the transcript and everything the sidecar wrote are
checked for the connect tokens and TURN credentials of every ticket.
"""

import base64
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "sidecar_e2e"))
import harness  # noqa: E402

DIRECT_MS = 2000
MiB = 1 << 20
transcript = []


def say(text=""):
    transcript.append(text)
    print(text, flush=True)


def shorten(message):
    """A line as the transcript shows it: no ticket, no long Base64."""
    shown = json.loads(message) if isinstance(message, str) else json.loads(json.dumps(message))
    if "ticket" in shown:
        shown["ticket"] = f"<signed ticket, {len(shown['ticket'])} bytes>"
    for holder in (shown, shown.get("request", {})):
        b64 = holder.get("body_base64", "")
        if len(b64) > 48:
            holder["body_base64"] = f"<{len(base64.b64decode(b64))} bytes>"
    return harness.compact(shown)


class Host:
    def __init__(self, sidecar):
        self.sidecar = sidecar
        self.count = 0

    def send(self, message):
        self.count += 1
        head = ("protocol_version", "type", "operation")
        rest = {k: v for k, v in message.items() if k not in head and k != "request_id"}
        message = {k: message[k] for k in head if k in message}
        message.update(request_id=f"demo-{self.count}", **rest)
        say("host    > " + shorten(message))
        started = time.monotonic()
        answer = self.sidecar.send(message, limit=90)
        took = (time.monotonic() - started) * 1000
        say(f"sidecar < {shorten(answer)}   [{took:.0f} ms]")
        return answer, took

    def connect(self, minted):
        return self.send(json.loads(minted["connectLine"]))

    def request(self, session_id, path, method="GET", body=b"", headers=None):
        req = {"method": method, "relative_path": path}
        if body:
            req["body_base64"] = base64.b64encode(body).decode()
        if headers:
            req["headers"] = headers
        return self.send({"protocol_version": 1, "type": "request", "operation": "request",
                          "session_id": session_id, "request": req})


def check(ok, text):
    say(f"          {'ok' if ok else 'FAILED'}: {text}")
    if not ok:
        raise SystemExit(1)


def rate(n, ms):
    return f"{n / MiB:.0f} MiB in {ms:.0f} ms, {n / (ms / 1000) / 1e6:.0f} MB/s"


def show_gateway_view(net, minted):
    upgrade = net.events("upgrade", minted["streamId"])[0]
    path = net.wait_event("path.sent", minted["streamId"])
    say(f"          gateway: upgrade {upgrade['status']}, subprotocols "
        f"{', '.join(upgrade['subprotocols'])}; device's pair: {path['path']} "
        f"{path['localCandidateType']}/{path['remoteCandidateType']} over {path['protocol']}")


def requests(host, sid):
    answer, _ = host.request(sid, "/sim/info", headers={"accept": ["application/json"]})
    info = json.loads(harness.body_of(answer))
    check(answer.get("status") == 200 and info.get("ok") is True, "small JSON from the device")

    n = 16 * MiB
    answer, ms = host.request(sid, f"/sim/bytes/{n}")
    check(harness.body_of(answer) == harness.pattern_bytes(n), "16 MiB download, " + rate(n, ms))

    upload = os.urandom(2 * MiB)
    answer, ms = host.request(sid, "/sim/digest", "PUT", upload,
                              {"content-type": ["application/octet-stream"]})
    digest = json.loads(harness.body_of(answer)).get("sha256")
    check(digest == hashlib.sha256(upload).hexdigest(),
          "2 MiB upload, device's SHA-256 matches, " + rate(len(upload), ms))


def main():
    say("== test network: gateway.quillop.test 203.0.113.10, turn.quillop.test 203.0.113.20")
    net = harness.Network()
    sidecar = None
    try:
        say("== coturn (UDP/TCP 3478, TLS 5349) and quillop-device-sim (wss :443) are up")
        args = f"--gateway-host {harness.GATEWAY_HOST} --ice-host {harness.ICE_HOST} " \
               f"--direct-connect-timeout-ms {DIRECT_MS}"
        say(f"$ quillop-connectivity-sidecar {args}")
        sidecar = harness.Sidecar(direct_timeout_ms=DIRECT_MS)
        host = Host(sidecar)

        say()
        say("-- 1. a direct session")
        direct = net.mint()
        answer, _ = host.connect(direct)
        check(answer.get("selected_path") == "DIRECT", "direct path")
        show_gateway_view(net, direct)
        requests(host, direct["sessionId"])

        say()
        say("-- 2. a direct attempt where no direct path exists (device withholds candidates)")
        blocked = net.mint(fault="no-ice")
        failed, _ = host.connect(blocked)
        check(failed.get("detail_code") == "DIRECT_TIMEOUT", "direct attempt timed out")

        say()
        say("-- 3. the TURN_ONLY fallback, bound to the failed attempt")
        relayed = net.mint(policy="TURN_ONLY", fallbackFromSessionId=failed["failed_session_id"],
                           fallbackReason=failed["detail_code"])
        answer, _ = host.connect(relayed)
        check(answer.get("selected_path") == "RELAY", "relayed path through coturn")
        show_gateway_view(net, relayed)
        requests(host, relayed["sessionId"])

        say()
        say("-- 4. close, end of input")
        host.send({"protocol_version": 1, "type": "close", "operation": "close",
                   "session_id": relayed["sessionId"]})
        say("host    > (end of input)")
        status = sidecar.finish()
        say(f"sidecar exited with status {status}")
        closed = net.wait_event("signal", direct["streamId"], lambda e: e.get("type") == "close")
        check(closed is not None, "the direct session was closed at the gateway on exit")
        stderr = bytes(sidecar.err).decode(errors="replace").splitlines()
        say("sidecar stderr: " + ("(nothing)" if not stderr else ""))
        for line in stderr:
            say("          " + line)

        harness.Sidecar.outputs.append((bytearray("\n".join(transcript).encode()), bytearray()))
        secrets, scanned = harness.assert_no_secrets(net)
        check(True, f"no connect token or TURN credential in {scanned} bytes of sidecar output, "
                    f"transcript and simulator log ({secrets} secrets looked for)")
        return 0 if status == 0 else 1
    finally:
        if sidecar is not None and sidecar.status is None:
            sidecar.finish()
        net.stop()


if __name__ == "__main__":
    sys.exit(main())
