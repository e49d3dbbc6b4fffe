#!/usr/bin/python3
"""The rtc-probe interface on aiortc, an independent WebRTC implementation, so the
stack can be tested and measured against it: same options, frames and report."""
import argparse
import asyncio
import json
import os
import sys
import time

START = time.monotonic()

import aioice  # noqa: E402
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection,  # noqa: E402
                    RTCSessionDescription)
from aiortc import rtcicetransport  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

LABEL = "quillop.p2p-http.v1"
WINDOW = 8 << 20
QUEUE_LIMIT = 1 << 20
PERIOD = 65521


class RelayOnlyConnection(aioice.Connection):
    """aioice's relay policy only hides host candidates from the peer; this also keeps
    them out of the connectivity checks, so every pair really is relayed."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, transport_policy=aioice.TransportPolicy.RELAY, **kwargs)

    async def gather_candidates(self):
        await super().gather_candidates()
        self._protocols = [p for p in self._protocols if p.local_candidate.type == "relay"]


def endpoint(candidate):
    """"ip:port", an IPv6 address in brackets."""
    host = f"[{candidate.host}]" if ":" in candidate.host else candidate.host
    return f"{host}:{candidate.port}"


def ms(a, b):
    return round(max(0.0, (b - a) * 1000), 3)


class Probe:
    def __init__(self, opts):
        self.o = opts
        self.done = asyncio.get_running_loop().create_future()
        self.offer_at = self.open_at = self.first_send = self.last_echo = None
        self.sent = self.echoed = 0
        self.remote_set = False
        self.pending = []
        pattern = bytes(((i % PERIOD) * 131 + 7) & 0xFF for i in range(PERIOD))
        # Long enough for a message of any size to start at any offset of the period.
        self.pattern = (pattern * (opts.message_size // PERIOD + 2))[: PERIOD + opts.message_size]
        servers = []
        for url in opts.ice_server:
            if url.startswith("turn"):
                servers.append(RTCIceServer(url, opts.username, opts.credential))
            else:
                servers.append(RTCIceServer(url))
        if opts.relay_only:
            rtcicetransport.Connection = RelayOnlyConnection
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers or None))
        self.pc.on("connectionstatechange", self.state_changed)
        self.channel = None

    def finish(self, error=None):
        if not self.done.done():
            self.done.set_result(error)

    def state_changed(self):
        if self.pc.connectionState == "failed":
            self.finish("connection failed")
        elif self.pc.connectionState == "closed" and not self.o.offer and self.open_at:
            self.finish()

    def write(self, frame):
        sys.stdout.write(json.dumps(frame) + "\n")
        sys.stdout.flush()

    async def add_candidate(self, c):
        line = c.get("candidate", "")
        if not line:
            return
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        cand = candidate_from_sdp(line)
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        if cand.sdpMid is None and cand.sdpMLineIndex is None:
            cand.sdpMLineIndex = 0
        await self.pc.addIceCandidate(cand)

    async def on_frame(self, f):
        kind = f.get("type")
        if kind == "offer" and not self.o.offer and not self.remote_set:
            self.offer_at = time.monotonic()
            await self.pc.setRemoteDescription(RTCSessionDescription(f["sdp"], "offer"))
            await self.remote_applied()
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            self.write({"type": "answer", "sdp": self.pc.localDescription.sdp})
        elif kind == "answer" and self.o.offer and not self.remote_set:
            await self.pc.setRemoteDescription(RTCSessionDescription(f["sdp"], "answer"))
            await self.remote_applied()
        elif kind == "candidate" and isinstance(f.get("candidate"), dict):
            if self.remote_set:
                await self.add_candidate(f["candidate"])
            else:
                self.pending.append(f["candidate"])

    async def remote_applied(self):
        self.remote_set = True
        for c in self.pending:
            await self.add_candidate(c)
        self.pending = []

    async def read_input(self):
        loop = asyncio.get_running_loop()
        while not self.done.done():
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                if not self.remote_set:
                    self.finish("signaling input closed before the negotiation")
                return
            if line.strip():
                try:
                    await self.on_frame(json.loads(line))
                except Exception as e:  # a bad frame ends the run, as it does in rtc-probe
                    self.finish("invalid signaling frame: %s" % e)
                    return

    # ---- offerer ----
    def pump(self):
        ch = self.channel
        while (self.sent < self.o.bytes and self.sent - self.echoed < WINDOW
               and ch.bufferedAmount < QUEUE_LIMIT):
            n = min(self.o.message_size, self.o.bytes - self.sent)
            off = self.sent % PERIOD
            ch.send(self.pattern[off:off + n])
            self.sent += n

    def on_echo(self, data):
        if isinstance(data, str):
            data = data.encode()
        off = self.echoed % PERIOD
        if self.echoed + len(data) > self.sent or data != self.pattern[off:off + len(data)]:
            return self.finish("echo corrupted")
        self.echoed += len(data)
        if self.echoed == self.o.bytes:
            self.last_echo = time.monotonic()
            return self.finish()
        self.pump()

    async def offered_open(self):
        self.open_at = time.monotonic()
        if self.o.hold_ms:
            await asyncio.sleep(self.o.hold_ms / 1000)
        if self.o.bytes == 0:
            return self.finish()
        self.first_send = time.monotonic()
        self.pump()

    async def run(self):
        reader = asyncio.ensure_future(self.read_input())
        if self.o.offer:
            ch = self.channel = self.pc.createDataChannel(LABEL)
            ch.bufferedAmountLowThreshold = QUEUE_LIMIT // 4
            ch.on("open", lambda: asyncio.ensure_future(self.offered_open()))
            ch.on("message", self.on_echo)
            ch.on("bufferedamountlow", self.pump)
            ch.on("close", lambda: self.finish("channel closed before the transfer completed"))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            self.write({"type": "offer", "sdp": self.pc.localDescription.sdp})
            self.offer_at = time.monotonic()
        else:
            self.echo_bytes = 0

            @self.pc.on("datachannel")
            def on_channel(ch):
                def opened():
                    if not self.open_at:
                        self.open_at = time.monotonic()

                def echo(data):
                    ch.send(data)
                    self.echo_bytes += len(data)

                ch.on("message", echo)
                ch.on("close", lambda: self.finish() if self.open_at else None)
                if ch.readyState == "open":
                    opened()
                else:
                    ch.on("open", opened)

        remaining = self.o.timeout_ms / 1000 - (time.monotonic() - START)
        try:
            error = await asyncio.wait_for(self.done, max(0.0, remaining))
        except asyncio.TimeoutError:
            error = "timed out"
        pair = self.selected_pair()
        reader.cancel()
        await self.pc.close()
        if error:
            return {"error": error}
        report = {"connected_ms": ms(START, self.open_at),
                  "offer_to_open_ms": ms(self.offer_at, self.open_at)}
        if self.o.offer:
            report["transfer_ms"] = ms(self.first_send, self.last_echo) if self.o.bytes else 0
            report["bytes"] = self.o.bytes
        else:
            report["bytes"] = self.echo_bytes
        report.update(pair)
        return {"report": report}

    def selected_pair(self):
        try:
            conn = self.pc.sctp.transport.transport._connection
            pair = conn._nominated[1]
            return {"local_candidate_type": pair.local_candidate.type,
                    "remote_candidate_type": pair.remote_candidate.type,
                    "protocol": pair.local_candidate.transport.lower(),
                    "local_address": endpoint(pair.local_candidate),
                    "remote_address": endpoint(pair.remote_candidate)}
        except Exception:
            return {"local_candidate_type": "", "remote_candidate_type": "", "protocol": "",
                    "local_address": "", "remote_address": ""}


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["offer", "answer"], required=True)
    p.add_argument("--ice-server", action="append", default=[])
    p.add_argument("--username", default="")
    p.add_argument("--credential", default="")
    p.add_argument("--relay-only", action="store_true")
    p.add_argument("--bytes", type=int, default=0)
    p.add_argument("--message-size", type=int, default=65536)
    p.add_argument("--timeout-ms", type=int, default=30000)
    p.add_argument("--hold-ms", type=int, default=0)
    o = p.parse_args()
    o.offer = o.role == "offer"
    result = await Probe(o).run()
    sys.stdout.flush()
    sys.stderr.write(json.dumps(result) + "\n")
    sys.stderr.flush()
    # The input reader thread may still be blocked on a read: leave at once.
    os._exit(0 if "report" in result else 1)


if __name__ == "__main__":
    asyncio.run(main())
