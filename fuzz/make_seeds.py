#!/usr/bin/env python3
"""Writes the seed corpus, fuzz/corpus/<target>/<name>: small valid inputs of each kind.

Run it after changing a seed; the files are committed so that scripts/fuzz needs no Python
step. Binary seeds (STUN, DTLS, SCTP, DataChannel control) are built here byte by byte.
"""
import hashlib
import hmac
import json
import os
import shutil
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SEEDS = {}


def seed(target, name, data):
    SEEDS.setdefault(target, {})[name] = data.encode() if isinstance(data, str) else data


def line(obj):
    return json.dumps(obj, separators=(",", ":"))


# --- STUN (RFC 8489) -------------------------------------------------------------------------
MAGIC = 0x2112A442
TXID = bytes(range(1, 13))


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def xor_address(ip4, port):
    x_port = port ^ (MAGIC >> 16)
    x_ip = struct.unpack("!I", bytes(ip4))[0] ^ MAGIC
    return struct.pack("!BBHI", 0, 1, x_port, x_ip)


def stun(msg_type, attrs, key=None, fingerprint=True):
    body = b"".join(attrs)
    if key is not None:
        head = struct.pack("!HHI", msg_type, len(body) + 24, MAGIC) + TXID
        body += attr(0x0008, hmac.new(key, head + body, hashlib.sha1).digest())
    if fingerprint:
        head = struct.pack("!HHI", msg_type, len(body) + 8, MAGIC) + TXID
        crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
        body += attr(0x8028, struct.pack("!I", crc))
    return struct.pack("!HHI", msg_type, len(body), MAGIC) + TXID + body


def binding_request(username, key):
    return stun(0x0001, [
        attr(0x0006, username.encode()),
        attr(0x0024, struct.pack("!I", 1853824767)),   # PRIORITY
        attr(0x802A, struct.pack("!Q", 42)),           # ICE-CONTROLLING
    ], key)


PEER = [198, 51, 100, 20]
seed("stun", "binding_request", binding_request("ufrag:peer", b"fuzz-password-0123456789"))
seed("stun", "binding_success", stun(0x0101, [attr(0x0020, xor_address([203, 0, 113, 5], 61234))],
                                     b"fuzz-password-0123456789"))
seed("stun", "error_401", stun(0x0113, [attr(0x0009, b"\0\0\x04\x01Unauthorized"),
                                        attr(0x0014, b"realm"), attr(0x0015, b"nonce")]))
seed("stun", "channel_data", struct.pack("!HH", 0x4000, 5) + b"hello\0\0\0")
# Two framed messages as they arrive on a TCP or TLS TURN connection.
seed("stun", "stream", stun(0x0001, [], fingerprint=False) + struct.pack("!HH", 0x4001, 3) + b"abc\0")

seed("turn", "data_indication", stun(0x0017, [attr(0x0012, xor_address(PEER, 6000)),
                                              attr(0x0013, b"relayed payload")], fingerprint=False))
seed("turn", "channel_data", struct.pack("!HH", 0x4000, 7) + b"payload\0")
seed("turn", "refresh_success", stun(0x0104, [attr(0x000D, struct.pack("!I", 600))],
                                     b"\0" * 16))
seed("turn", "peer_binding_request", binding_request("ufrag:peer", b"password-password-1234"))

# --- DataChannel control (RFC 8832) ---------------------------------------------------------
def dcep_open(channel_type, reliability, label, protocol):
    return (struct.pack("!BBHIHH", 0x03, channel_type, 256, reliability, len(label), len(protocol))
            + label + protocol)


seed("dcep", "open_reliable", dcep_open(0x00, 0, b"tunnel", b""))
seed("dcep", "open_rexmit", dcep_open(0x81, 3, b"lossy", b"proto"))
seed("dcep", "open_timed", dcep_open(0x02, 1500, b"", b""))
seed("dcep", "ack", b"\x02")

# --- DTLS and SCTP datagrams, each behind a two-byte length ---------------------------------
def datagram(data):
    return struct.pack("!H", len(data)) + data


def ext(kind, value):
    return struct.pack("!HH", kind, len(value)) + value


hello = (b"\xfe\xfd" + bytes(range(32)) + b"\x00" + b"\x00"      # version, random, session, cookie
         + struct.pack("!H", 4) + b"\xc0\x2b\xc0\x2f" + b"\x01\x00"
         + struct.pack("!H", 0))
exts = (ext(0x000A, struct.pack("!HHH", 4, 0x001D, 0x0017))     # supported groups
        + ext(0x000B, b"\x01\x00")                              # point formats
        + ext(0x000D, struct.pack("!HHH", 4, 0x0403, 0x0804))   # signature algorithms
        + ext(0xFF01, b"\x00")                                  # renegotiation info
        + ext(0x0017, b""))                                     # extended master secret
hello = hello[:-2] + struct.pack("!H", len(exts)) + exts
n = len(hello)
handshake = bytes([1]) + n.to_bytes(3, "big") + b"\x00\x00" + b"\x00\x00\x00" + n.to_bytes(3, "big") + hello
client_hello = b"\x16\xfe\xfd" + b"\x00\x00" + b"\x00" * 6 + struct.pack("!H", len(handshake)) + handshake
sctp_init = (struct.pack("!HHII", 5000, 5000, 0, 0)
             + struct.pack("!BBHIIHHI", 1, 0, 20, 0x01020304, 131072, 1024, 1024, 1))
seed("dtls_sctp", "client_hello", datagram(client_hello))
seed("dtls_sctp", "sctp_init", datagram(sctp_init))
seed("dtls_sctp", "both", datagram(client_hello) + datagram(sctp_init))

# --- SDP and candidate lines ----------------------------------------------------------------
FP = ":".join("%02X" % b for b in hashlib.sha256(b"fuzz").digest())


def sdp(setup, extra=()):
    lines = ["v=0", "o=- 4006296241 4006296241 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0",
             "a=msid-semantic:WMS *", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
             "c=IN IP4 0.0.0.0", "a=mid:0", "a=ice-ufrag:0Pwb", "a=ice-pwd:Y8O8a6BVMu4uyRWhH4S3q0",
             "a=fingerprint:sha-256 " + FP, "a=setup:" + setup, "a=sctp-port:5000",
             "a=max-message-size:262144", *extra]
    return "\r\n".join(lines) + "\r\n"


HOST = "candidate:1467250027 1 udp 2122260223 192.0.2.2 46243 typ host generation 0"
SRFLX = "candidate:842163049 1 udp 1677729535 203.0.113.5 61234 typ srflx raddr 192.0.2.2 rport 46243"
RELAY = "candidate:3 1 udp 41885439 203.0.113.20 50000 typ relay raddr 203.0.113.5 rport 61234"
TCP = "candidate:4 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active"
seed("sdp", "offer", sdp("actpass", ["a=candidate:" + HOST[10:], "a=end-of-candidates"]))
seed("sdp", "answer", sdp("active"))
seed("sdp", "legacy_offer", "\r\n".join([
    "v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "m=application 36001 DTLS/SCTP 5000",
    "c=IN IP4 192.0.2.2", "a=mid:0", "a=sctpmap:5000 webrtc-datachannel 65535",
    "a=ice-ufrag:abcd", "a=ice-pwd:0123456789012345678901", "a=fingerprint:sha-256 " + FP,
    "a=setup:actpass"]) + "\r\n")

for name, text in [("host", HOST), ("srflx", SRFLX), ("relay", RELAY), ("tcp", TCP),
                   ("ipv6", "candidate:5 1 udp 2122262783 2001:db8::2 40000 typ host"),
                   ("mdns", "candidate:6 1 udp 2122262783 3c2a4e11-1111-4222-8333-944455556666.local 40000 typ host"),
                   ("stun_url", "stun:stun.quillop.test:3478"),
                   ("turns_url", "turns:turn.quillop.test:5349?transport=tcp")]:
    seed("candidate", name, text)

# --- Signaling frames -----------------------------------------------------------------------
def cand_frame(c):
    return line({"type": "candidate", "candidate": {"candidate": c, "sdpMid": "0", "sdpMLineIndex": 0}})


FRAMES = {
    "answer": line({"type": "answer", "sdp": sdp("active", ["a=candidate:" + HOST[10:]])}),
    "candidate": cand_frame(HOST),
    "path": line({"type": "path", "path": "direct", "localCandidateType": "host",
                  "remoteCandidateType": "srflx", "protocol": "udp"}),
    "error": line({"type": "error", "code": "DEVICE_BUSY"}),
    "close": line({"type": "close"}),
    "offer": line({"type": "offer", "sdp": sdp("actpass"), "transportPolicy": "DIRECT_ONLY",
                   "profile": "SOVEREIGN_DIRECT_ONLY", "dataPathPolicy": "DIRECT_ONLY",
                   "protocolVersion": "quillop.connectivity.v1"}),
}
for name, text in FRAMES.items():
    seed("signal_frame", name, text)
seed("signaling_reader", "direct", "\n".join([cand_frame(SRFLX), FRAMES["answer"], cand_frame(HOST),
                                              FRAMES["path"], FRAMES["close"]]))
seed("signaling_reader", "relay", "\n".join([FRAMES["answer"].replace("typ host", "typ relay"),
                                             cand_frame(RELAY), line({"type": "path", "path": "relay",
                                                                      "localCandidateType": "relay",
                                                                      "remoteCandidateType": "relay",
                                                                      "protocol": "udp"}),
                                             FRAMES["error"]]))
seed("signaling_reader", "early_candidates", "\n".join([cand_frame(HOST)] * 3 + [FRAMES["answer"]]))

# --- Tunnel response frames -----------------------------------------------------------------
START = line({"type": "http.response.start", "id": "$ID", "status": 200,
              "headers": {"Content-Type": ["text/plain"], "Set-Cookie": ["a=1", "b=2"]}})
CHUNK = line({"type": "http.response.chunk", "id": "$ID", "bodyBase64": "aGVsbG8gd29ybGQ="})
END = line({"type": "http.response.end", "id": "$ID"})
ERROR = line({"type": "http.response.error", "id": "$ID", "code": "DEVICE_HTTP_FAILED"})
seed("http_response", "chunked", "\n".join([START, CHUNK, CHUNK, END]))
seed("http_response", "one_frame", "\n".join([START.replace('"headers"', '"bodyBase64":"b2s=","headers"'), END]))
seed("http_response", "error", ERROR)
seed("http_response", "mixed_case_keys", "\n".join([START.replace('"status"', '"Status"'), END]))
for name, text in [("start", START), ("chunk", CHUNK), ("end", END), ("error", ERROR),
                   ("line_broken_body", CHUNK.replace("gd29y", "g\\r\\nd29y"))]:
    seed("tunnel_frame", name, text.replace("$ID", "7"))

# --- Tickets and IPC lines ------------------------------------------------------------------
def ticket(policy):
    t = {"session_id": "session-1", "stream_id": "stream-1",
         "signaling_url": "wss://gw.quillop.test/v1/operator/p2p/stream-1",
         "connect_token": "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJkIn0.c2ln",
         "connect_expires_at": "2025-01-01T12:00:30Z", "session_expires_at": "2025-01-01T15:00:00.250+01:00",
         "transport_policy": policy, "data_path_policy": policy,
         "protocol_version": "quillop.connectivity.v1",
         "ice_servers": [{"urls": ["stun:stun.quillop.test:3478"]}]}
    if policy == "TURN_ONLY":
        t.update({"fallback_from_session_id": "session-0", "fallback_reason": "DIRECT_TIMEOUT",
                  "ice_servers": [{"urls": ["turn:turn.quillop.test:3478?transport=udp"],
                                   "username": "user-1", "credential": "secret-1",
                                   "expiresAt": "2025-01-01T13:00:00Z"}]})
    return t


seed("ticket", "direct", line(ticket("DIRECT_ONLY")))
seed("ticket", "turn", line(ticket("TURN_ONLY")))
seed("ticket", "camel_case", line({"sessionId": "s", "gatewayUrl": "wss://gw.quillop.test/x", "token": "t",
                                   "expiresAt": "2025-01-01T13:00:00Z",
                                   "iceServers": [{"URLs": ["stun:stun.quillop.test"]}]}))


def envelope(op, **rest):
    return {"protocol_version": 1, "type": op, "operation": op, "request_id": "r-1", **rest}


BINDING = {"device_id": "device-1", "application_id": "app-1", "client_platform": "electron",
           "requested_scopes": ["device:read"], "purpose": "remote-support",
           "profile": "SOVEREIGN_DIRECT_ONLY", "transport_policy": "DIRECT_ONLY"}
IPC = {
    "connect": line(envelope("connect", binding=BINDING, ticket=line(ticket("DIRECT_ONLY")))),
    "request": line(envelope("request", session_id="s1",
                             request={"method": "POST", "relative_path": "/status?x=1",
                                      "headers": {"Accept": ["*/*"]}, "body_base64": "e30="})),
    "close": line(envelope("close", session_id="s1")),
    "close_absent": line(envelope("close", session_id="absent")),
    "wrong_version": line({**envelope("close", session_id="s1"), "protocol_version": 2}),
}
for name, text in IPC.items():
    seed("handle", name, text)
seed("ipc_loop", "three_lines", b"\x07" + "\n".join([IPC["close"], IPC["request"], IPC["close_absent"]]).encode() + b"\n")
seed("ipc_loop", "crlf_lines", b"\x00" + (IPC["close_absent"] + "\r\n" + IPC["wrong_version"]).encode())
seed("ipc_loop", "connect", b"\xff" + IPC["connect"].encode() + b"\n")

# --- JSON, URLs, proxy settings -------------------------------------------------------------
seed("json", "record", line({"type": "t", "k": 3, "leaf": {"s": "a", "i": -5, "b": True, "u": 7},
                             "opt": {"s": "o"}, "list": [{"s": "b"}], "headers": {"A": ["1", "2"]},
                             "named": {"n": {"s": "c"}}, "nums": [1, 2, 3],
                             "any": [None, 1.5e3, "\u00e9\ud83d\ude00", {"x": {}}]}))
seed("json", "escapes", '{"type":"\\u0041\\n\\"\\\\\\/\\ud83d\\ude00","k":-0}')
seed("json", "numbers", "[0,-1,1e308,-2.5E-3,9007199254740993,123456789012345678901234567890]")

for name, text in [("absolute", "https://user:pw@example.com:8443/a/b%20c?d=e#f"),
                   ("reference", "/status?x=1&y=%2F"), ("ipv4", "192.0.2.1"), ("ipv6", "2001:db8::1"),
                   ("zoned", "fe80::1%eth0"), ("bracketed", "wss://[2001:db8::1]:443/x")]:
    seed("url", name, text)
for name, text in [("wss", "wss://gateway.quillop.test:8443/v1/operator/p2p/stream-1?x=1"),
                   ("ipv6", "wss://[2001:db8::1]/signal"), ("proxy", "http://user:pa%40ss@proxy.example:3128"),
                   ("https_proxy", "https://proxy.example")]:
    seed("signaling_url", name, text)
seed("proxy_settings", "http_proxy", "http://user:pass@proxy.example:3128\nlocalhost,.quillop.test,10.0.0.0/8")
seed("proxy_settings", "https_proxy", "https://[2001:db8::3]:8443\n203.0.113.0/24,[2001:db8::1]:443")
seed("proxy_settings", "wss", "wss://gateway.quillop.test/v1/signal?x=1")
seed("signaling_no_proxy", "suffix", b"\x01\xbb" + b"localhost,.quillop.test,203.0.113.0/24\ngateway.quillop.test")
seed("signaling_no_proxy", "cidr_v6", b"\x20\xfb" + b"2001:db8::/32, example.com:8443\n2001:db8::1")


def main():
    if os.path.isdir(ROOT):
        shutil.rmtree(ROOT)
    for target, files in SEEDS.items():
        os.makedirs(os.path.join(ROOT, target))
        for name, data in files.items():
            with open(os.path.join(ROOT, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
