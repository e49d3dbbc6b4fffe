"""connect through the real sidecar: direct, relayed over each TURN transport, the direct
time-out and its fallback, a replayed ticket, every simulator fault, the trusted hosts of the
command line and the proxy of the environment."""

import json
import unittest

import harness
from connect_proxy import ConnectProxy
from harness import Sidecar, error_answer

net = None
# The shortest direct budget keeps the time-outs below short.
DIRECT_MS = 2000
WARNING = (r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d WARN P2P signaling stage failed "
           r"stage=(peer_connection_init|websocket_handshake|datachannel_create|offer_signaling)$")


setUpModule, tearDownModule = harness.module_network(globals())


def success_answer(request_id, policy, selected, session_id):
    return harness.compact(
        {
            "operation": "connect",
            "policy": policy,
            "protocol_version": 1,
            "request_id": request_id,
            "selected_path": selected,
            "session_id": session_id,
            "type": "response",
        }
    )


class ConnectTest(unittest.TestCase):
    def setUp(self):
        self.sidecar = Sidecar(direct_timeout_ms=DIRECT_MS)

    def tearDown(self):
        self.assertEqual(self.sidecar.finish(), 0)
        # Standard error carries the stage warnings and nothing else.
        for line in self.sidecar.err.decode().splitlines():
            self.assertRegex(line, WARNING)

    def connect_raw(self, minted, request_id):
        line = json.loads(minted["connectLine"])
        line["request_id"] = request_id
        return self.sidecar.send_raw(harness.compact(line))

    def echo(self, session_id, body=b'{"hello":"device"}', sidecar=None):
        answer = (sidecar or self.sidecar).request(
            session_id, "/sim/echo?x=1", "POST", body, {"content-type": ["application/json"]})
        self.assertEqual(answer["type"], "response", answer)
        self.assertEqual(answer["status"], 200)
        self.assertEqual(harness.body_of(answer), body)
        self.assertEqual(answer["headers"]["X-Sim-Path"], "/sim/echo?x=1")
        return answer

    def test_direct_through_host_candidates(self):
        minted = net.mint()
        sid = minted["sessionId"]
        self.assertEqual(self.connect_raw(minted, "c1"),
                         success_answer("c1", "DIRECT_ONLY", "DIRECT", sid))
        self.echo(sid)
        path = net.wait_event("path.sent", minted["streamId"])
        # Our checks may reach the device before our trickled host candidate does: it then
        # knows our host address as peer-reflexive.
        self.assertEqual((path["path"], path["localCandidateType"]), ("direct", "host"))
        self.assertIn(path["remoteCandidateType"], ("host", "prflx"))
        # The offer is the first frame the gateway hears.
        self.assertEqual(net.events("signal", minted["streamId"])[0]["type"], "offer")
        # One upgrade with the two subprotocols in order, the right token, and no other
        # application header (no Origin, no Authorization, no extensions).
        upgrade = net.events("upgrade", minted["streamId"])
        self.assertEqual(len(upgrade), 1)
        self.assertEqual((upgrade[0]["subprotocols"], upgrade[0]["token"], upgrade[0]["status"]),
                         (["quillop.p2p.v1", "quillop.jwt.[redacted]"], "matched", 101))
        self.assertEqual(sorted(h.lower() for h in upgrade[0]["headers"]),
                         ["connection", "host", "sec-websocket-key", "sec-websocket-protocol",
                          "sec-websocket-version", "upgrade"])

    def test_turn_only_over_each_transport(self):
        # (transport, the ticket's only TURN URL, the sidecar's TCP connections to coturn)
        cases = [
            ("udp", [harness.TURN_UDP], set()),
            ("tcp", [harness.TURN_TCP], {"203.0.113.20:3478"}),
            ("tls", [harness.TURNS_TLS], {"203.0.113.20:5349"}),
        ]
        for name, urls, streams in cases:
            with self.subTest(transport=name):
                minted = net.mint(policy="TURN_ONLY", fallbackFromSessionId="direct-" + name,
                                  fallbackReason="ICE_FAILED", iceUrls=urls)
                sid = minted["sessionId"]
                self.assertEqual(self.connect_raw(minted, "t-" + name),
                                 success_answer("t-" + name, "TURN_ONLY", "RELAY", sid))
                self.echo(sid)
                # A body that spans many frames on the way to and from the relay.
                n = 1 << 20
                big = self.sidecar.request(sid, f"/sim/bytes/{n}")
                self.assertEqual(harness.body_of(big), harness.pattern_bytes(n))
                path = net.wait_event("path.sent", minted["streamId"])
                self.assertEqual((path["path"], path["localCandidateType"],
                                  path["remoteCandidateType"]), ("relay", "relay", "relay"))
                # The device's pair is relayed UDP whatever carries it to the relay.
                self.assertEqual(path["protocol"], "udp")
                peers = self.sidecar.tcp_peers() - {"203.0.113.10:443"}
                self.assertEqual(peers, streams)
                self.assertEqual(self.sidecar.close(sid)["type"], "response")

    def test_direct_timeout_then_turn_fallback(self):
        failed = net.mint(fault="no-ice")
        fsid = failed["sessionId"]
        self.assertEqual(
            self.connect_raw(failed, "d1"),
            error_answer("SDK_DIRECT_UNAVAILABLE", "connect", "d1",
                         detail_code="DIRECT_TIMEOUT", failed_session_id=fsid))
        # The failed attempt told the gateway before leaving.
        self.assertIsNotNone(net.wait_event("signal", failed["streamId"],
                                            lambda e: e.get("type") == "close"))
        fallback = net.mint(policy="TURN_ONLY", fallbackFromSessionId=fsid,
                            fallbackReason="DIRECT_TIMEOUT")
        line = json.loads(fallback["connectLine"])
        self.assertEqual((line["binding"]["fallback_from_session_id"],
                          line["binding"]["fallback_reason"]), (fsid, "DIRECT_TIMEOUT"))
        self.assertEqual(self.connect_raw(fallback, "f1"),
                         success_answer("f1", "TURN_ONLY", "RELAY", fallback["sessionId"]))
        self.echo(fallback["sessionId"])

    def test_replayed_ticket_is_refused_before_the_gateway(self):
        # The first use succeeds, or fails after the token was spent.
        for first_fault, first_type in [("", "response"), ("error", "error")]:
            with self.subTest(first=first_fault or "success"):
                minted = net.mint(fault=first_fault) if first_fault else net.mint()
                first = self.sidecar.connect(minted, "first")
                self.assertEqual(first["type"], first_type, first)
                self.assertEqual(self.connect_raw(minted, "again"),
                                 error_answer("SDK_INVALID_SESSION", "connect", "again"))
                self.assertEqual(len(net.events("upgrade", minted["streamId"])), 1)
                self.sidecar.close(minted["sessionId"])

    def test_each_fault_maps_to_its_code(self):
        # (fault, order members, code, what the gateway must have seen)
        policy_close = ("websocket.closed",
                        lambda e: (e.get("by"), e.get("code"), e.get("reason")) ==
                        ("client", 1008, "signaling protocol not selected"))
        told_close = ("signal", lambda e: e.get("type") == "close")
        cases = [
            ("no-answer", {}, "SDK_CONNECT_TIMEOUT", told_close),
            ("error", {"faultCode": "DEVICE_BUSY"}, "DEVICE_BUSY", None),
            ("error", {"faultCode": "SDK_DEVICE_BUSY"}, "SDK_PROTOCOL_VIOLATION", None),
            ("error", {"faultCode": "device_busy"}, "SDK_PROTOCOL_VIOLATION", None),
            ("close", {}, "SDK_CONNECTION_CLOSED", None),
            ("relay-candidate", {}, "SDK_PROTOCOL_VIOLATION", None),
            ("no-subprotocol", {}, "SDK_PROTOCOL_VIOLATION", policy_close),
            ("wrong-subprotocol", {}, "SDK_PROTOCOL_VIOLATION", policy_close),
            ("foreign-subprotocol", {}, "SDK_SIGNALING_FAILED", None),
            ("redirect", {}, "SDK_SIGNALING_FAILED", None),
            ("no-path", {}, "SDK_PATH_POLICY_FAILED", told_close),
            ("relay-path", {}, "SDK_PATH_POLICY_FAILED", told_close),
            ("no-ice", {"policy": "TURN_ONLY", "fallbackFromSessionId": "d-1"},
             "SDK_CONNECT_TIMEOUT", told_close),
        ]
        if harness.QUICK:
            cases = [c for c in cases if c[0] in ("error", "no-subprotocol", "relay-path")]
        for fault, order, code, seen in cases:
            with self.subTest(fault=fault, **order):
                minted = net.mint(fault=fault, **order)
                rid = "f-" + fault
                upgrades = len(net.events("upgrade"))
                self.assertEqual(self.connect_raw(minted, rid),
                                 error_answer(code, "connect", rid))
                if seen is not None:
                    self.assertIsNotNone(net.wait_event(seen[0], minted["streamId"], seen[1]))
                # One upgrade: never retried, never redirected.
                self.assertEqual(len(net.events("upgrade")), upgrades + 1)
        # Only a failed handshake is a stage failure; a gateway's refusal never is.
        self.assertEqual(self.sidecar.finish(), 0)
        stages = [line.rsplit("=", 1)[1] for line in self.sidecar.err.decode().splitlines()]
        self.assertEqual(stages, ["websocket_handshake" for c in cases
                                  if c[0] in ("foreign-subprotocol", "redirect")])

    def test_trusted_hosts_of_the_command_line(self):
        # (--gateway-host, --ice-host, answer code or None for success); hosts compare
        # without case and trailing dot, and a malformed one fails only at the first connect.
        cases = [
            ("GATEWAY.Quillop.Test.", "turn.quillop.test.", None),
            ("other.quillop.test", harness.ICE_HOST, "SDK_INVALID_SESSION"),
            (harness.GATEWAY_HOST, "stun.quillop.test", "SDK_INVALID_SESSION"),
            ("gateway.quillop.test/v1", harness.ICE_HOST, "SDK_INVALID_CONFIG"),
        ]
        for gateway, ice, code in cases:
            with self.subTest(gateway=gateway, ice=ice):
                sidecar = Sidecar(gateway_host=gateway, ice_host=ice)
                for attempt in ["a1", "a2"]:
                    minted = net.mint()
                    line = json.loads(minted["connectLine"])
                    line["request_id"] = attempt
                    answer = sidecar.send_raw(harness.compact(line))
                    if code is None:
                        self.assertEqual(answer, success_answer(attempt, "DIRECT_ONLY", "DIRECT",
                                                                minted["sessionId"]))
                    else:
                        self.assertEqual(answer, error_answer(code, "connect", attempt))
                        self.assertEqual(net.events("upgrade", minted["streamId"]), [])
                self.assertEqual(sidecar.finish(), 0)

    def test_signaling_through_the_proxy_of_the_environment(self):
        proxy = ConnectProxy(("203.0.113.30", 3128))
        try:
            # (environment, proxy refuses, what the proxy sees, answer code or None)
            cases = [
                ({"HTTPS_PROXY": proxy.url}, False, ["CONNECT gateway.quillop.test:443"], None),
                ({"https_proxy": proxy.url}, False, ["CONNECT gateway.quillop.test:443"], None),
                ({"HTTPS_PROXY": proxy.url, "NO_PROXY": ".quillop.test"}, False, [], None),
                ({"HTTPS_PROXY": proxy.url}, True, ["CONNECT gateway.quillop.test:443"],
                 "SDK_SIGNALING_FAILED"),
                # A plain-HTTP proxy is not for wss.
                ({"HTTP_PROXY": proxy.url}, False, [], None),
            ]
            for environment, refuse, seen, code in cases:
                with self.subTest(env=environment, refuse=refuse):
                    proxy.seen.clear()
                    proxy.refuse = refuse
                    sidecar = Sidecar(extra_env=environment)
                    minted = net.mint()
                    answer = sidecar.send_raw(
                        harness.compact(dict(json.loads(minted["connectLine"]), request_id="p")))
                    if code is None:
                        self.assertEqual(answer, success_answer("p", "DIRECT_ONLY", "DIRECT",
                                                                minted["sessionId"]))
                        self.echo(minted["sessionId"], sidecar=sidecar)
                    else:
                        self.assertEqual(answer, error_answer(code, "connect", "p"))
                    self.assertEqual(sidecar.finish(), 0)
                    self.assertEqual([line.rsplit(" ", 1)[0] for line in proxy.seen], seen)
        finally:
            proxy.shutdown()
            proxy.server_close()

    def test_handshake_failures_are_logged_by_stage_only(self):
        for fault in ["redirect", "foreign-subprotocol"]:
            with self.subTest(fault=fault):
                sidecar = Sidecar()
                sidecar.connect(net.mint(fault=fault), "h-" + fault)
                self.assertEqual(sidecar.finish(), 0)
                lines = sidecar.err.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], WARNING)
                self.assertTrue(lines[0].endswith(" stage=websocket_handshake"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
