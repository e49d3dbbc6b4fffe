#!/usr/bin/python3
"""A gateway and a device for end-to-end runs of the sidecar against an independent WebRTC
implementation: a minimal TLS WebSocket server (standard library only) relays signaling to an
aiortc peer that answers the offer, trickles its candidates, reports its selected pair in a
"path" frame and serves the HTTP tunnel on the DataChannel.

Control lines on standard input, one answer line each on standard output:
  {"op":"mint","policy":"DIRECT_ONLY"}
  {"op":"mint","policy":"TURN_ONLY","fallbackFromSessionId":"s1"}
      -> {"ok":true,"connectLine":"...","sessionId":"...","streamId":"..."}
  {"op":"events","streamId":"..."} -> {"ok":true,"events":[...]}  (what the gateway saw)
  {"op":"quit"}
The connect line carries the connect token and the TURN credentials; nothing else does.
TURN credentials are coturn's fixed test user, or with --turn-secret (or QC_COTURN_AUTH_SECRET)
time-limited ones made with that shared secret.

Tunnel paths: /echo (the body back, the method in X-Echo-Method), /bytes/N (N bytes where
byte i is (i*131+7) mod 256), /digest ({"bytes":N,"sha256":HEX} of the body),
/fault/close-channel and /fault/close-peer (no answer: the device closes its DataChannel or its
peer connection); others 404.
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import hmac
import json
import os
import ssl
import struct
import sys

import aioice
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription)
from aiortc import rtcicetransport
from aiortc.sdp import candidate_from_sdp

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PATH_PREFIX = "/v1/operator/p2p/"
SIGNALING = "quillop.p2p.v1"
TOKEN_PREFIX = "quillop.jwt."
CHUNK = 32768
SEND_BUFFER = 1 << 20
MAX_MESSAGE = 1 << 16


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def pattern(n):
    period = bytes((i * 131 + 7) & 0xFF for i in range(256))
    return (period * (n // 256 + 1))[:n]


class RelayOnlyConnection(aioice.Connection):
    """aioice's relay policy only hides host candidates from the peer; this also keeps them
    out of the checks, so every pair really is relayed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, transport_policy=aioice.TransportPolicy.RELAY, **kwargs)

    async def gather_candidates(self):
        await super().gather_candidates()
        self._protocols = [p for p in self._protocols if p.local_candidate.type == "relay"]


class Grant:
    def __init__(self, stream_id, session_id, token, policy):
        self.stream_id, self.session_id, self.token, self.policy = (
            stream_id, session_id, token, policy)
        self.used = False
        self.events = []


class WebSocket:
    """The server side of RFC 6455, as much as signaling needs: unfragmented or fragmented
    data messages in, text messages out, ping answered, close echoed."""

    def __init__(self, reader, writer):
        self.r, self.w = reader, writer
        self.close_code = None
        self.close_reason = ""

    async def read(self):
        """The next data message as bytes, or None once the socket ends."""
        message = b""
        while True:
            try:
                head = await self.r.readexactly(2)
                n = head[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.r.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.r.readexactly(8))[0]
                if n > 1 << 20:
                    return None
                mask = await self.r.readexactly(4) if head[1] & 0x80 else b"\0\0\0\0"
                raw = await self.r.readexactly(n)
            except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
                return None
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(raw))
            opcode = head[0] & 0x0F
            if opcode == 8:
                if len(payload) >= 2:
                    self.close_code = struct.unpack("!H", payload[:2])[0]
                    self.close_reason = payload[2:].decode(errors="replace")
                await self.send_frame(8, payload[:2])
                return None
            if opcode == 9:
                await self.send_frame(10, payload)
                continue
            if opcode == 10:
                continue
            message += payload
            if head[0] & 0x80:
                return message

    async def send_frame(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        try:
            self.w.write(head + payload)
            await self.w.drain()
        except (ConnectionError, ssl.SSLError):
            pass

    async def send(self, frame):
        await self.send_frame(1, json.dumps(frame).encode())


class Device:
    """aiortc answering one session's offer and serving its tunnel."""

    def __init__(self, gw, grant, ws):
        self.gw, self.grant, self.ws = gw, grant, ws
        relay = grant.policy == "TURN_ONLY"
        rtcicetransport.Connection = RelayOnlyConnection if relay else aioice.Connection
        if relay:
            user, password = gw.turn_credential("device-" + grant.stream_id)
            servers = [RTCIceServer(gw.o.turn_url, user, password)]
        else:
            servers = [RTCIceServer(u) for u in gw.o.device_stun]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers or None))
        self.remote_set = False
        self.queued = []
        self.path_sent = False
        self.uploads = {}
        self.pc.on("datachannel", self.on_channel)
        self.pc.on("connectionstatechange", self.on_state)

    def on_state(self):
        if self.pc.connectionState == "connected" and not self.path_sent:
            self.path_sent = True
            asyncio.ensure_future(self.send_path())

    async def send_path(self):
        for _ in range(500):
            try:
                pair = self.pc.sctp.transport.transport._connection._nominated[1]
                break
            except (AttributeError, KeyError):
                await asyncio.sleep(0.01)
        else:
            return
        local, remote = pair.local_candidate.type, pair.remote_candidate.type
        relayed = local == "relay" or remote == "relay"
        await self.ws.send({"type": "path", "path": "relay" if relayed else "direct",
                            "localCandidateType": local, "remoteCandidateType": remote,
                            "protocol": pair.local_candidate.transport.lower()})
        self.grant.events.append({"event": "path.sent", "local": local, "remote": remote})

    async def add_candidate(self, c):
        line = c.get("candidate", "")
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        if not line:
            return
        cand = candidate_from_sdp(line)
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def on_signal(self, f):
        kind = f.get("type")
        self.grant.events.append({"event": "signal", "type": kind})
        if kind == "offer" and not self.remote_set:
            await self.pc.setRemoteDescription(RTCSessionDescription(f["sdp"], "offer"))
            self.remote_set = True
            for c in self.queued:
                await self.add_candidate(c)
            self.queued = []
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.answer_then_trickle(self.pc.localDescription.sdp)
        elif kind == "candidate" and isinstance(f.get("candidate"), dict):
            if self.remote_set:
                await self.add_candidate(f["candidate"])
            else:
                self.queued.append(f["candidate"])

    async def answer_then_trickle(self, sdp):
        # aiortc gathers before it answers; its candidates go out as separate frames after the
        # answer, as a trickling device sends them.
        lines, candidates, mid, index = [], [], None, -1
        for line in sdp.splitlines():
            if line.startswith("m="):
                index += 1
            if line.startswith("a=mid:"):
                mid = line[len("a=mid:"):]
            if line.startswith("a=candidate:"):
                candidates.append((line[2:], index))
            elif line != "a=end-of-candidates":
                lines.append(line)
        await self.ws.send({"type": "answer", "sdp": "\r\n".join(lines) + "\r\n"})
        for text, at in candidates:
            await self.ws.send({"type": "candidate",
                                "candidate": {"candidate": text, "sdpMid": mid,
                                              "sdpMLineIndex": max(at, 0)}})
        self.grant.events.append({"event": "candidates.sent", "count": len(candidates)})

    def on_channel(self, ch):
        self.grant.events.append({"event": "datachannel", "label": ch.label})
        ch.on("message", lambda m: self.on_tunnel(ch, m))

    def on_tunnel(self, ch, message):
        f = json.loads(message)
        kind, rid = f.get("type"), f.get("id")
        if kind == "http.request":
            body = base64.b64decode(f.get("bodyBase64", ""))
            asyncio.ensure_future(self.respond(ch, rid, f, body))
        elif kind == "http.request.start":
            self.uploads[rid] = (f, [])
        elif kind == "http.request.chunk" and rid in self.uploads:
            self.uploads[rid][1].append(base64.b64decode(f.get("bodyBase64", "")))
        elif kind == "http.request.end" and rid in self.uploads:
            start, parts = self.uploads.pop(rid)
            asyncio.ensure_future(self.respond(ch, rid, start, b"".join(parts)))

    async def respond(self, ch, rid, req, body):
        target, method = req.get("path", ""), req.get("method", "")
        path = target.split("?", 1)[0]
        self.grant.events.append({"event": "http.request", "method": method, "path": target,
                                  "bytes": len(body)})
        headers = {"Content-Type": ["application/octet-stream"]}
        status = 200
        # Faults from aiortc's own stack, the request left unanswered: the device closes its
        # DataChannel, or its whole peer connection (SCTP ABORT, then DTLS close_notify).
        if path == "/fault/close-channel":
            ch.close()
            return
        if path == "/fault/close-peer":
            await self.pc.close()
            return
        if path == "/echo":
            headers["X-Echo-Method"] = [method]
            out = body
        elif path.startswith("/bytes/") and path[len("/bytes/"):].isdigit():
            out = pattern(int(path[len("/bytes/"):]))
        elif path == "/digest":
            headers["Content-Type"] = ["application/json"]
            out = json.dumps({"bytes": len(body),
                              "sha256": hashlib.sha256(body).hexdigest()}).encode()
        else:
            status, out = 404, b"not found"
        await self.send_tunnel(ch, {"type": "http.response.start", "id": rid, "status": status,
                                    "headers": headers})
        for at in range(0, len(out), CHUNK):
            await self.send_tunnel(ch, {"type": "http.response.chunk", "id": rid,
                                        "bodyBase64": base64.b64encode(
                                            out[at:at + CHUNK]).decode()})
        await self.send_tunnel(ch, {"type": "http.response.end", "id": rid})

    async def send_tunnel(self, ch, frame):
        while ch.readyState == "open" and ch.bufferedAmount > SEND_BUFFER:
            await asyncio.sleep(0.002)
        if ch.readyState == "open":
            ch.send(json.dumps(frame))

    async def close(self):
        await self.pc.close()


class Gateway:
    def __init__(self, opts):
        self.o = opts
        self.grants = {}
        self.key = os.urandom(32)

    def turn_credential(self, name):
        """The fixed user, or with --turn-secret coturn's time-limited one (use-auth-secret):
        user "<expiry>:<name>", password Base64(HMAC-SHA1(secret, user))."""
        if not self.o.turn_secret:
            return self.o.turn_user, self.o.turn_password
        user = "%d:%s" % (int(datetime.datetime.now().timestamp()) + 3600, name)
        digest = hmac.new(self.o.turn_secret.encode(), user.encode(), "sha1").digest()
        return user, base64.b64encode(digest).decode()

    def mint(self, order):
        policy = order.get("policy") or "DIRECT_ONLY"
        turn = policy == "TURN_ONLY"
        now = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
        stream_id = "st-" + os.urandom(12).hex()
        session_id = order.get("sessionId") or "aio-" + os.urandom(8).hex()
        payload = {"aud": "quillop.p2p", "exp": now + 30, "sid": session_id, "stream": stream_id}
        signing = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(
            json.dumps(payload).encode())
        token = signing + "." + b64url(hmac.new(self.key, signing.encode(), "sha256").digest())
        self.grants[stream_id] = Grant(stream_id, session_id, token, policy)
        if turn:
            user, password = self.turn_credential(session_id)
            ice = [{"urls": [self.o.turn_url], "username": user, "credential": password}]
        else:
            ice = [{"urls": [self.o.stun_url]}]
        ticket = {
            "device_id": "aiortc-device", "application_id": "quillop.aiortc-gateway",
            "client_platform": "electron", "session_id": session_id, "stream_id": stream_id,
            "signaling_url": "wss://%s%s%s" % (self.o.gateway_host, PATH_PREFIX, stream_id),
            "connect_token": token, "connect_expires_at": rfc3339(now + 30),
            "session_expires_at": rfc3339(now + 3600), "ice_servers": ice,
            "transport_policy": policy, "data_path_policy": policy,
            "protocol_version": "quillop.connectivity.v1",
        }
        binding = {
            "device_id": "aiortc-device", "application_id": "quillop.aiortc-gateway",
            "client_platform": "electron", "requested_scopes": ["device.http"],
            "purpose": "aiortc-e2e",
            "profile": "REMOTEOPS_COMPATIBILITY" if turn else "SOVEREIGN_DIRECT_ONLY",
            "transport_policy": policy,
        }
        if turn:
            for d in (ticket, binding):
                d["fallback_from_session_id"] = order.get("fallbackFromSessionId", "")
                d["fallback_reason"] = order.get("fallbackReason") or "DIRECT_TIMEOUT"
        line = {"protocol_version": 1, "type": "request", "operation": "connect",
                "request_id": "connect-" + session_id, "binding": binding,
                "ticket": json.dumps(ticket)}
        return {"ok": True, "connectLine": json.dumps(line), "sessionId": session_id,
                "streamId": stream_id}

    async def serve(self, reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError, ssl.SSLError):
            writer.close()
            return
        lines = head.decode(errors="replace").split("\r\n")
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) == 3 else ""
        fields = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                fields[k.strip().lower()] = v.strip()
        grant = self.grants.get(target[len(PATH_PREFIX):]) if target.startswith(
            PATH_PREFIX) else None
        offered = [p.strip() for p in fields.get("sec-websocket-protocol", "").split(",")]
        verdict = "ok"
        if grant is None:
            verdict = "unknown stream"
        elif grant.used:
            verdict = "replayed"
        elif offered != [SIGNALING, TOKEN_PREFIX + grant.token]:
            verdict = "subprotocols"
        elif fields.get("upgrade", "").lower() != "websocket" or "sec-websocket-key" not in fields:
            verdict = "not an upgrade"
        if grant is not None:
            grant.events.append({"event": "upgrade", "verdict": verdict})
        if verdict != "ok":
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        grant.used = True
        accept = base64.b64encode(hashlib.sha1(
            (fields["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
                      "Sec-WebSocket-Protocol: %s\r\n\r\n" % (accept, SIGNALING)).encode())
        await writer.drain()
        ws = WebSocket(reader, writer)
        device = Device(self, grant, ws)
        try:
            while True:
                message = await ws.read()
                if message is None:
                    break
                await device.on_signal(json.loads(message))
        except Exception as e:  # a broken session ends here; the test sees it in the events
            grant.events.append({"event": "gateway.error", "error": type(e).__name__})
        grant.events.append({"event": "websocket.closed", "code": ws.close_code,
                             "reason": ws.close_reason})
        await device.close()
        writer.close()

    def events(self, order):
        grant = self.grants.get(order.get("streamId", ""))
        return {"ok": grant is not None, "events": grant.events if grant else []}


async def control(gw):
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or not line.strip():
            if not line:
                return
            continue
        try:
            order = json.loads(line)
            op = order.get("op")
            if op == "quit":
                return
            answer = gw.mint(order) if op == "mint" else gw.events(order) if op == "events" \
                else {"ok": False, "error": "unknown op"}
        except (ValueError, AttributeError) as e:
            answer = {"ok": False, "error": type(e).__name__}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="203.0.113.10:443")
    p.add_argument("--cert", default=os.environ.get("QC_TEST_CERT"))
    p.add_argument("--key", default=os.environ.get("QC_TEST_KEY"))
    p.add_argument("--gateway-host", default="gateway.quillop.test")
    p.add_argument("--stun-url", default="stun:turn.quillop.test:3478")
    p.add_argument("--turn-url", default="turn:turn.quillop.test:3478")
    p.add_argument("--turn-user", default="quillop")
    p.add_argument("--turn-password", default="quillop-turn-test")
    p.add_argument("--turn-secret", default=os.environ.get("QC_COTURN_AUTH_SECRET", ""))
    p.add_argument("--device-stun", action="append", default=[])
    o = p.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(o.cert, o.key)
    host, port = o.listen.rsplit(":", 1)
    gw = Gateway(o)
    server = await asyncio.start_server(gw.serve, host, int(port), ssl=tls)
    sys.stdout.write(json.dumps({"ok": True, "listening": o.listen}) + "\n")
    sys.stdout.flush()
    await control(gw)
    server.close()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
