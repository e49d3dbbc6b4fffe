"""The real sidecar process against the device simulator and coturn, inside the test network.

Run a test file under scripts/netns/run with QC_SIDECAR_BINARY and QC_DEVICE_SIM_BINARY set.
One coturn and one simulator (`Network`) serve every test of a process; each test starts the
sidecars it needs. Every byte a sidecar writes is kept, so that `assert_no_secrets` can look
for the connect tokens and TURN credentials of every minted ticket in it and in the sim's log.
"""

import atexit
import base64
import hashlib
import hmac
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GATEWAY_HOST = "gateway.quillop.test"
ICE_HOST = "turn.quillop.test"
TURN_SECRET = "e2e-shared-secret-0f3c9a"
STUN_URL = "stun:turn.quillop.test:3478"
TURN_UDP = "turn:turn.quillop.test:3478?transport=udp"
TURN_TCP = "turn:turn.quillop.test:3478?transport=tcp"
TURNS_TLS = "turns:turn.quillop.test:5349?transport=tcp"
# Sanitizer builds (ASan and TSan) run a representative subset.
QUICK = os.environ.get("QC_E2E_QUICK") == "1"


def env(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set; run under scripts/netns/run via ctest")
    return value


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Network:
    """coturn with the shared secret, and one simulator driven through --control."""

    def __init__(self, extra_args=()):
        self.dir = env("QC_NETNS_DIR")
        self.log_path = os.path.join(self.dir, f"device-sim-{os.getpid()}.log")
        self.secrets = {TURN_SECRET}
        self.sim = None
        self.extra_args = tuple(extra_args)
        # Whatever ends this process, coturn and the simulator end with it.
        atexit.register(self.stop)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
        self._coturn(["start"], {"QC_COTURN_AUTH_SECRET": TURN_SECRET})
        self.start_sim()

    def start_sim(self):
        """Starts a simulator on the gateway's address; its event log goes on in the same file.
        It knows nothing of the streams an earlier one minted."""
        self.sim = subprocess.Popen(
            [
                env("QC_DEVICE_SIM_BINARY"),
                "--listen=203.0.113.10:443",
                "--cert=" + env("QC_TEST_CERT"),
                "--key=" + env("QC_TEST_KEY"),
                "--gateway-host=" + GATEWAY_HOST,
                "--ice-servers=" + ",".join([STUN_URL, TURN_UDP, TURN_TCP, TURNS_TLS]),
                "--device-addresses=198.51.100.20",
                "--log=" + self.log_path,
                "--control",
                *self.extra_args,
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=dict(os.environ, QUILLOP_SIM_TURN_SECRET=TURN_SECRET),
        )
        ready = json.loads(self.sim.stdout.readline() or b"{}")
        if not ready.get("ready"):
            raise RuntimeError("the device simulator did not start")

    def _coturn(self, args, extra_env=None):
        subprocess.run(
            [os.path.join(ROOT, "scripts/netns/coturn")] + args,
            check=True,
            env=dict(os.environ, **(extra_env or {})),
        )

    def mint(self, **order):
        """Mints a ticket; returns the control answer (connectLine, sessionId, streamId)."""
        self.sim.stdin.write((compact(dict(order, op="mint")) + "\n").encode())
        self.sim.stdin.flush()
        answer = json.loads(self.sim.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError("mint refused: " + answer.get("error", "?"))
        self._remember_secrets(answer)
        return answer

    def _remember_secrets(self, minted):
        ticket = json.loads(json.loads(minted["connectLine"])["ticket"])
        self.secrets.add(ticket["connect_token"])
        for server in ticket["ice_servers"]:
            for key in ("username", "credential"):
                if server.get(key):
                    self.secrets.add(server[key])
            if server.get("expiresAt"):
                # The device's own credentials, minted the same way for its stream.
                expiry = datetime.fromisoformat(server["expiresAt"].replace("Z", "+00:00"))
                user = f"{int(expiry.timestamp())}:device-{minted['streamId']}"
                digest = hmac.new(TURN_SECRET.encode(), user.encode(), hashlib.sha1).digest()
                self.secrets.update({user, base64.b64encode(digest).decode()})

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self, name=None, stream=None):
        out = []
        for line in self.log_text().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if name is not None and event.get("event") != name:
                continue
            if stream is not None and event.get("stream") != stream:
                continue
            out.append(event)
        return out

    def wait_event(self, name, stream, match=lambda e: True, limit=10.0):
        deadline = time.monotonic() + limit
        while True:
            found = [e for e in self.events(name, stream) if match(e)]
            if found or time.monotonic() > deadline:
                return found[0] if found else None
            time.sleep(0.05)

    def wait_events(self, name, stream, count, limit=10.0):
        """The events of this name for `stream` once there are `count` of them (or at `limit`)."""
        deadline = time.monotonic() + limit
        while len(found := self.events(name, stream)) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return found

    def stop(self):
        """Ends the simulator and coturn; safe to call more than once."""
        self.stop_sim()
        self._coturn(["stop"])

    def stop_sim(self):
        """Ends the simulator as a crash would for its peers: no close frames, no goodbyes."""
        if self.sim is not None and self.sim.poll() is None:
            try:
                self.sim.stdin.write(b'{"op":"quit"}\n')
                self.sim.stdin.flush()
                self.sim.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.sim.kill()
                self.sim.wait()
            self.sim.stdin.close()
            self.sim.stdout.close()


class Sidecar:
    """One sidecar process; `send` writes a line and returns its answer."""

    outputs = []  # the bytes of every sidecar's stdout and stderr, for the secret check

    def __init__(self, direct_timeout_ms=None, gateway_host=GATEWAY_HOST, ice_host=ICE_HOST,
                 extra_env=None):
        args = [env("QC_SIDECAR_BINARY"), "--gateway-host", gateway_host, "--ice-host", ice_host]
        if direct_timeout_ms is not None:
            args += ["--direct-connect-timeout-ms", str(direct_timeout_ms)]
        self.proc = subprocess.Popen(
            args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(os.environ, **(extra_env or {})),
        )
        self.out = bytearray()
        self.err = bytearray()
        Sidecar.outputs.append((self.out, self.err))
        self._lines = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read_out, daemon=True),
            threading.Thread(target=self._read_err, daemon=True),
        ]
        for t in self._readers:
            t.start()
        self.status = None

    def _read_out(self):
        for line in self.proc.stdout:
            self.out += line
            self._lines.put(line)
        self._lines.put(None)

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            self.err += chunk

    def write(self, line):
        self.proc.stdin.write(line.encode() if isinstance(line, str) else line)
        self.proc.stdin.write(b"\n")
        self.proc.stdin.flush()

    def read_raw(self, limit=30.0):
        """The next answer line without its line feed, or None at end of output or time-out."""
        try:
            line = self._lines.get(timeout=limit)
        except queue.Empty:
            return None
        return None if line is None else line.rstrip(b"\n").decode()

    def send_raw(self, line, limit=30.0):
        self.write(line)
        return self.read_raw(limit)

    def send(self, message, limit=30.0):
        raw = self.send_raw(message if isinstance(message, str) else compact(message), limit)
        if raw is None:
            raise AssertionError("the sidecar gave no answer")
        return json.loads(raw)

    def connect(self, minted, request_id=None):
        line = json.loads(minted["connectLine"])
        if request_id is not None:
            line["request_id"] = request_id
        return self.send(line)

    def request(self, session_id, path, method="GET", body=b"", headers=None, request_id="rq"):
        req = {"method": method, "relative_path": path}
        if body:
            req["body_base64"] = base64.b64encode(body).decode()
        if headers:
            req["headers"] = headers
        return self.send(
            {
                "protocol_version": 1,
                "type": "request",
                "operation": "request",
                "request_id": request_id,
                "session_id": session_id,
                "request": req,
            },
            limit=90.0,
        )

    def close(self, session_id, request_id="cl"):
        return self.send(
            {
                "protocol_version": 1,
                "type": "close",
                "operation": "close",
                "request_id": request_id,
                "session_id": session_id,
            }
        )

    def tcp_peers(self):
        """The remote ADDR:PORT of every established TCP connection of this process."""
        listed = subprocess.run(["ss", "-Htnp", "state", "established"], capture_output=True,
                                text=True, check=True).stdout
        mine = f"pid={self.proc.pid},"
        return {line.split()[3] for line in listed.splitlines() if mine in line}

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def finish(self, limit=20.0):
        """Ends input, waits for the exit and returns the status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.status = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.status = self.proc.wait()
        for t in self._readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.status is None:
            self.finish()


def body_of(answer):
    return base64.b64decode(answer.get("body_base64", ""))


def pattern_bytes(n):
    """What /sim/bytes/N sends: byte i is (i * 131 + 7) mod 256."""
    one_period = bytes((i * 131 + 7) & 0xFF for i in range(256))
    return (one_period * (n // 256 + 1))[:n]


def error_answer(code, operation, request_id, **details):
    """An error answer as the sidecar writes it, keys in order."""
    answer = dict(code=code, **details)
    answer.update(operation=operation, protocol_version=1, request_id=request_id, type="error")
    return compact(dict(sorted(answer.items())))


def assert_no_secrets(net):
    """No connect token, TURN credential, ICE password or the shared secret in anything the
    sidecars wrote or in the simulator's log."""
    haystacks = [("sim log", net.log_text().encode())]
    for i, (out, err) in enumerate(Sidecar.outputs):
        haystacks += [(f"sidecar {i} stdout", bytes(out)), (f"sidecar {i} stderr", bytes(err))]
    leaks = []
    for secret in net.secrets:
        needle = secret.encode()
        # Answers escape some characters; look for the JSON-escaped form too.
        escaped = json.dumps(secret)[1:-1].encode()
        for name, data in haystacks:
            if needle in data or escaped in data:
                leaks.append(name)
    # ICE passwords are not known out here; they travel only inside SDP, which none of these
    # outputs may carry.
    leaks += [name for name, data in haystacks if b"ice-pwd" in data]
    if leaks:
        raise AssertionError("a secret appears in: " + ", ".join(sorted(set(leaks))))
    return len(net.secrets), sum(len(d) for _, d in haystacks)


def module_network(scope):
    """setUpModule and tearDownModule for a test file sharing one Network as its global `net`:
    the network starts with the module and ends with it, after the secret check."""

    def set_up():
        scope["net"] = Network()

    def tear_down():
        try:
            assert_no_secrets(scope["net"])
        finally:
            scope["net"].stop()

    return set_up, tear_down
