#!/usr/bin/python3
"""An aioice peer for interop tests and benchmarks, driven over stdin/stdout.

  aioice_peer.py controlling|controlled [--host IP] [--turn HOST:PORT --turn-user U
                 --turn-password P [--turn-transport udp|tcp] [--relay]]

Out: "cred <ufrag> <password>", "cand <candidate line>" for each local candidate, "end";
then "connected <ms>" (milliseconds from the end of candidate exchange to the nominated
pair) or "failed". Afterwards every datagram received is echoed back.
In: "cred <ufrag> <password>", "cand <candidate line>", "end", then "quit" or end of input.

  aioice_peer.py pair [--host IP]

connects two aioice agents to each other in this process and prints "connected <ms>".
"""
import argparse
import asyncio
import sys
import time

import aioice
import aioice.ice


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def read_line(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return line.rstrip("\n") if line else None


def make_connection(args, controlling):
    kwargs = {"ice_controlling": controlling, "components": 1, "use_ipv6": False}
    if args.turn:
        host, port = args.turn.rsplit(":", 1)
        kwargs.update(
            turn_server=(host, int(port)),
            turn_username=args.turn_user,
            turn_password=args.turn_password,
            turn_transport=args.turn_transport,
        )
        if args.relay:
            kwargs["transport_policy"] = aioice.TransportPolicy.RELAY
    return aioice.Connection(**kwargs)


async def echo(conn):
    try:
        while True:
            data = await conn.recv()
            await conn.send(data)
    except Exception:
        pass


async def peer(args):
    loop = asyncio.get_event_loop()
    conn = make_connection(args, args.mode == "controlling")
    await conn.gather_candidates()
    out("cred %s %s" % (conn.local_username, conn.local_password))
    for c in conn.local_candidates:
        out("cand candidate:" + c.to_sdp())
    out("end")
    while True:
        line = await read_line(loop)
        if line is None:
            return
        kind, _, rest = line.partition(" ")
        if kind == "cred":
            conn.remote_username, conn.remote_password = rest.split(" ")
        elif kind == "cand":
            if rest.startswith("candidate:"):
                rest = rest[len("candidate:"):]
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(rest))
        elif kind == "end":
            await conn.add_remote_candidate(None)
            break
    start = time.monotonic()
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception:
        out("failed")
        return
    out("connected %.3f" % ((time.monotonic() - start) * 1000))
    task = asyncio.ensure_future(echo(conn))
    while True:
        line = await read_line(loop)
        if line is None or line == "quit":
            break
    task.cancel()
    await conn.close()


async def pair(args):
    a = make_connection(args, True)
    b = make_connection(args, False)
    await asyncio.gather(a.gather_candidates(), b.gather_candidates())
    for x, y in ((a, b), (b, a)):
        x.remote_username, x.remote_password = y.local_username, y.local_password
        for c in y.local_candidates:
            await x.add_remote_candidate(c)
        await x.add_remote_candidate(None)
    start = time.monotonic()
    await asyncio.wait_for(asyncio.gather(a.connect(), b.connect()), 20)
    out("connected %.3f" % ((time.monotonic() - start) * 1000))
    await asyncio.gather(a.close(), b.close())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["controlling", "controlled", "pair"])
    p.add_argument("--host")
    p.add_argument("--turn")
    p.add_argument("--turn-user")
    p.add_argument("--turn-password")
    p.add_argument("--turn-transport", default="udp")
    p.add_argument("--relay", action="store_true")
    args = p.parse_args()
    if args.host:
        # Host candidates from this one address only.
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [args.host]
    asyncio.run(pair(args) if args.mode == "pair" else peer(args))


if __name__ == "__main__":
    main()
