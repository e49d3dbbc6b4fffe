"""A user-space UDP relay that impairs the path to a TURN server (the test kernel has no netem).

Tickets name the relay's port as their TURN server; it forwards each client's datagrams from
a socket of its own to the real server and the answers back, with configurable loss, delay,
reordering, duplication and a rate limit, and it can cut the path (a blackhole) on order or
once a given number of bytes has gone towards the clients. It can also play the TURN server
refusing one user's Refresh: it answers with a 403 signed with that user's key (the shared
secret comes from QC_IMPAIR_TURN_SECRET, never the command line), so the client believes it.

As a process, under scripts/netns/run:

    python3 udp_impair.py LISTEN_IP:PORT UPSTREAM_IP:PORT

It prints {"ready":true} and then answers each order on standard input with one line:

    {"op":"set","drop":0.03,"duplicate":0.03,"reorder":0.05,"delay_ms":5,"reorder_ms":30,
     "rate":4000000}                          (every member optional; rate in bytes/s, 0: none)
    {"op":"blackhole","on":true}
    {"op":"cut_after","bytes":4194304}        (towards the clients, counted from now)
    {"op":"refuse_refresh","user_suffix":":sim-1234"}
    {"op":"stats"}   -> {"ok":true,"up":N,"down":N,"dropped":N,"duplicated":N,"reordered":N,
                         "refused":N,"blackhole":false}     (up, down: bytes forwarded)
    {"op":"quit"}

`ImpairRelay` below starts one and speaks that protocol.
"""

import base64
import hashlib
import heapq
import hmac
import json
import os
import random
import selectors
import socket
import struct
import subprocess
import sys
import time
import zlib

MAGIC_COOKIE = 0x2112A442
REFRESH_REQUEST = 0x0004
REFRESH_ERROR = 0x0114
ATTR_USERNAME = 0x0006
ATTR_MESSAGE_INTEGRITY = 0x0008
ATTR_ERROR_CODE = 0x0009
ATTR_LIFETIME = 0x000D
ATTR_REALM = 0x0014
ATTR_FINGERPRINT = 0x8028
# Datagrams queued behind the rate limit beyond this much delay are dropped (a tail drop).
MAX_QUEUE_DELAY = 0.2


def parse_stun(data):
    """(type, transaction id, {attribute type: value}) of a STUN message, or None."""
    if len(data) < 20 or data[0] & 0xC0:
        return None
    kind, length, cookie = struct.unpack_from("!HHI", data)
    if cookie != MAGIC_COOKIE or 20 + length > len(data):
        return None
    attrs, at = {}, 20
    while at + 4 <= 20 + length:
        atype, alen = struct.unpack_from("!HH", data, at)
        attrs.setdefault(atype, bytes(data[at + 4:at + 4 + alen]))
        at += 4 + (alen + 3) // 4 * 4
    return kind, bytes(data[8:20]), attrs


def attribute(atype, value):
    return struct.pack("!HH", atype, len(value)) + value + b"\0" * (-len(value) % 4)


def signed_error(kind, txid, code, reason, key):
    """An error response with MESSAGE-INTEGRITY under `key` and a FINGERPRINT."""
    body = attribute(ATTR_ERROR_CODE, struct.pack("!HBB", 0, code // 100, code % 100) +
                     reason.encode())
    header = struct.pack("!HHI", kind, len(body) + 24, MAGIC_COOKIE) + txid
    mac = hmac.new(key, header + body, hashlib.sha1).digest()
    body += attribute(ATTR_MESSAGE_INTEGRITY, mac)
    header = struct.pack("!HHI", kind, len(body) + 8, MAGIC_COOKIE) + txid
    crc = (zlib.crc32(header + body) ^ 0x5354554E) & 0xFFFFFFFF
    return header + body + attribute(ATTR_FINGERPRINT, struct.pack("!I", crc))


def long_term_key(secret, username, realm):
    """The key of coturn's shared-secret credentials: MD5(user:realm:Base64(HMAC(user)))."""
    password = base64.b64encode(hmac.new(secret.encode(), username.encode(),
                                         hashlib.sha1).digest()).decode()
    return hashlib.md5(f"{username}:{realm}:{password}".encode()).digest()


class Relay:
    def __init__(self, listen, upstream, secret):
        self.upstream = upstream
        self.secret = secret
        self.sel = selectors.DefaultSelector()
        self.front = self._socket(listen)
        self.sel.register(self.front, selectors.EVENT_READ, None)
        self.clients = {}  # client address -> its socket towards the server
        self.queue = []  # (due, sequence, socket, data, address)
        self.sequence = 0
        self.link_free = {"up": 0.0, "down": 0.0}
        self.settings = dict(drop=0.0, duplicate=0.0, reorder=0.0, delay_ms=0.0,
                             reorder_ms=30.0, rate=0)
        self.blackhole = False
        self.cut_at = None
        self.refuse_suffix = None
        self.stats = dict(up=0, down=0, dropped=0, duplicated=0, reordered=0, refused=0)
        self.random = random.Random(0x5EED)

    @staticmethod
    def _socket(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind(address)
        s.setblocking(False)
        return s

    def order(self, o):
        op = o.get("op")
        if op == "set":
            for k in self.settings:
                if k in o:
                    self.settings[k] = float(o[k])
        elif op == "blackhole":
            self.blackhole = bool(o.get("on", True))
        elif op == "cut_after":
            self.cut_at = self.stats["down"] + int(o["bytes"])
        elif op == "refuse_refresh":
            if not self.secret:
                return {"ok": False, "error": "QC_IMPAIR_TURN_SECRET is not set"}
            self.refuse_suffix = o["user_suffix"]
        elif op == "stats":
            return dict(ok=True, blackhole=self.blackhole, **self.stats)
        elif op != "quit":
            return {"ok": False, "error": "unknown op"}
        return {"ok": True}

    def _refused(self, data, client):
        """Answers a Refresh of the refused user in the server's place; True when it did."""
        if self.refuse_suffix is None:
            return False
        msg = parse_stun(data)
        if msg is None or msg[0] != REFRESH_REQUEST:
            return False
        _, txid, attrs = msg
        user = attrs.get(ATTR_USERNAME, b"").decode(errors="replace")
        lifetime = attrs.get(ATTR_LIFETIME)
        # A release (LIFETIME 0) goes through: only keeping the allocation is refused.
        if not user.endswith(self.refuse_suffix) or lifetime == b"\0\0\0\0":
            return False
        realm = attrs.get(ATTR_REALM, b"").decode(errors="replace")
        key = long_term_key(self.secret, user, realm)
        self._send(self.front, signed_error(REFRESH_ERROR, txid, 403, "Forbidden", key), client)
        self.stats["refused"] += 1
        return True

    def _impair(self, direction, sock, data, address):
        now = time.monotonic()
        if self.cut_at is not None and self.stats["down"] >= self.cut_at:
            self.blackhole = True
        s = self.settings
        if self.blackhole or self.random.random() < s["drop"]:
            self.stats["dropped"] += 1
            return
        delay = s["delay_ms"] / 1000.0
        if s["rate"] > 0:
            start = max(now, self.link_free[direction])
            if start - now > MAX_QUEUE_DELAY:
                self.stats["dropped"] += 1
                return
            self.link_free[direction] = start + len(data) / s["rate"]
            delay += self.link_free[direction] - now
        self.stats[direction] += len(data)
        copies = 2 if self.random.random() < s["duplicate"] else 1
        self.stats["duplicated"] += copies - 1
        for _ in range(copies):
            extra = 0.0
            if self.random.random() < s["reorder"]:
                extra = s["reorder_ms"] / 1000.0
                self.stats["reordered"] += 1
            if delay + extra <= 0:
                self._send(sock, data, address)
            else:
                self.sequence += 1
                heapq.heappush(self.queue, (now + delay + extra, self.sequence, sock, data,
                                            address))

    @staticmethod
    def _send(sock, data, address):
        try:
            sock.sendto(data, address)
        except OSError:
            pass  # a full buffer or an ICMP error: the datagram is lost, as on a wire

    def _from_client(self):
        while True:
            try:
                data, client = self.front.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue
            if self._refused(data, client):
                continue
            back = self.clients.get(client)
            if back is None:
                back = self._socket((self.front.getsockname()[0], 0))
                self.clients[client] = back
                self.sel.register(back, selectors.EVENT_READ, client)
            self._impair("up", back, data, self.upstream)

    def _from_server(self, back, client):
        while True:
            try:
                data, _ = back.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue
            self._impair("down", self.front, data, client)

    def run(self, control):
        """Serves until `control` (a file descriptor of order lines) says quit or ends."""
        os.set_blocking(control, False)
        self.sel.register(control, selectors.EVENT_READ, "control")
        pending = b""
        print(json.dumps({"ready": True}), flush=True)
        while True:
            timeout = None
            if self.queue:
                timeout = max(0.0, self.queue[0][0] - time.monotonic())
            for key, _ in self.sel.select(timeout):
                if key.data == "control":
                    chunk = os.read(control, 65536)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        order = json.loads(line)
                        print(json.dumps(self.order(order)), flush=True)
                        if order.get("op") == "quit":
                            return
                elif key.data is None:
                    self._from_client()
                else:
                    self._from_server(key.fileobj, key.data)
            now = time.monotonic()
            while self.queue and self.queue[0][0] <= now:
                _, _, sock, data, address = heapq.heappop(self.queue)
                self._send(sock, data, address)


class ImpairRelay:
    """One relay process in front of `upstream`, listening on `listen` (both (ip, port))."""

    def __init__(self, listen, upstream, turn_secret=None):
        self.listen = listen
        env = dict(os.environ)
        if turn_secret:
            env["QC_IMPAIR_TURN_SECRET"] = turn_secret
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "%s:%d" % listen, "%s:%d" % upstream],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        if not json.loads(self.proc.stdout.readline() or b"{}").get("ready"):
            raise RuntimeError("the UDP relay did not start")

    def order(self, op, **members):
        self.proc.stdin.write((json.dumps(dict(members, op=op)) + "\n").encode())
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok"):
            raise RuntimeError("relay refused %s: %s" % (op, answer.get("error")))
        return answer

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.order("quit")
                self.proc.wait(timeout=5)
            except (OSError, ValueError, RuntimeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: udp_impair.py LISTEN_IP:PORT UPSTREAM_IP:PORT")
    Relay(_address(sys.argv[1]), _address(sys.argv[2]),
          os.environ.get("QC_IMPAIR_TURN_SECRET")).run(sys.stdin.fileno())
