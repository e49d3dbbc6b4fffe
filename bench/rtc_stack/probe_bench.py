#!/usr/bin/python3
"""Connect time, 16 MiB echo throughput and memory of rtc-probe against aiortc and pion,
measured in the same run inside the test network, directly and relay-only through coturn.

  probe_bench.py --probe PATH --pion-dir DIR [--baseline PATH]   (run under scripts/netns/run)

The pion peer (tests/rtc_stack/pion_peer) is built into DIR first. With --baseline, an
earlier rtc-probe build runs against itself in the same run ("base<->base"), so a change
is judged on one machine under one load.

Beside each wall figure: CPU seconds per GiB echoed, both processes together (their CPU
in an echo run less the median of their connect-only runs, so start-up and handshake do
not count), and the load average when the row finished. Wall figures move with the
machine's load; the CPU figure and the ratios within one run much less.

Beside the echo: UDP datagrams the test network dropped for a full socket receive buffer
(any socket: a peer's or coturn's), and on relayed rows coturn's CPU per GiB echoed, as the
relay's share of the two cores bounds those rows.

QC_BENCH_RUNS (default 5), QC_BENCH_BYTES (default 16 MiB) and QC_BENCH_PEERS (names,
comma-separated; default all) shorten a run.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PAIR = os.path.join(ROOT, "tools", "rtc-probe", "pair.py")
AIORTC = ["/usr/bin/python3", os.path.join(ROOT, "tools", "rtc-probe", "aiortc_peer.py")]
PION_BUILD = os.path.join(ROOT, "tests", "rtc_stack", "pion_peer", "build.sh")
RELAY = ["--relay-only", "--ice-server", "turn:turn.quillop.test:3478",
         "--username", "quillop", "--credential", "quillop-turn-test"]
HOLD_MS = 1000


def pair(offer, answer, timeout):
    argv = ["/usr/bin/python3", PAIR, "--timeout", str(timeout), "--head-start", "3", "--",
            json.dumps(offer), json.dumps(answer)]
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    return json.loads(out)


def spread(values, unit, fmt="%.1f"):
    if not values:
        return "n/a"
    return (fmt + " %s (min " + fmt + ", max " + fmt + ", n=%d)") % (
        statistics.median(values), unit, min(values), max(values), len(values))


def cpu(result):
    return (result["offer"].get("cpu_s") or 0) + (result["answer"].get("cpu_s") or 0)


def per_gib(f, total):
    if not f["cpu"]:
        return []
    start = statistics.median(f["cpu0"]) if f["cpu0"] else 0
    return [max(0.0, c - start) / (total / (1 << 30)) for c in f["cpu"]]


def udp_drops():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def coturn_cpu():
    try:
        with open(os.path.join(os.environ["QC_NETNS_DIR"], "coturn.pid")) as f:
            pid = f.read().strip()
        with open("/proc/%s/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, KeyError, ValueError, IndexError):
        return None


def rss_at(result, t_ms):
    before = [kb for t, kb in result["rss"] if t <= t_ms]
    return before[-1] if before else None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--probe", required=True)
    p.add_argument("--pion-dir", required=True)
    p.add_argument("--baseline")
    o = p.parse_args()
    if subprocess.run([PION_BUILD, o.pion_dir]).returncode:
        sys.exit("the pion peer did not build")
    pion = [os.path.join(o.pion_dir, "pion_peer")]
    runs = int(os.environ.get("QC_BENCH_RUNS", "5"))
    total = int(os.environ.get("QC_BENCH_BYTES", str(16 << 20)))
    ours = [o.probe]
    peers = {"ours<->ours": (ours, ours), "ours->aiortc": (ours, AIORTC),
             "aiortc->ours": (AIORTC, ours), "aiortc<->aiortc": (AIORTC, AIORTC),
             "ours->pion": (ours, pion), "pion->ours": (pion, ours), "pion<->pion": (pion, pion)}
    if o.baseline:
        peers["base<->base"] = ([o.baseline], [o.baseline])
    only = os.environ.get("QC_BENCH_PEERS")
    if only:
        peers = {k: v for k, v in peers.items() if k in only.split(",")}
    if subprocess.run([os.path.join(ROOT, "scripts", "netns", "coturn"), "start"]).returncode:
        sys.exit("coturn did not start")
    figures = {}
    print("rtc-probe against aiortc and pion: median of %d runs; echo of %d MiB in 64 KiB "
          "messages" % (runs, total >> 20))
    for mode, extra in (("direct", []), ("relay-only (TURN/UDP)", RELAY)):
        for name, (offerer, answerer) in peers.items():
            f = figures.setdefault((mode, name), {"o2o": [], "conn": [], "tput": [], "idle": [],
                                                   "peak": [], "cpu0": [], "cpu": [], "drops": [],
                                                   "turn": [], "fail": 0})
            timeout = 30 if "aiortc" not in name else 240
            for _ in range(runs):
                r = pair(offerer + ["--role", "offer"] + extra,
                         answerer + ["--role", "answer"] + extra, 30)
                rep = r["offer"]["outcome"].get("report")
                if not rep or r["offer"]["status"] != 0:
                    f["fail"] += 1
                    continue
                f["o2o"].append(rep["offer_to_open_ms"])
                f["conn"].append(rep["connected_ms"])
                f["cpu0"].append(cpu(r))
            for _ in range(runs):
                drops, turn = udp_drops(), coturn_cpu()
                r = pair(offerer + ["--role", "offer", "--bytes", str(total),
                                    "--hold-ms", str(HOLD_MS), "--timeout-ms", str(timeout * 1000)]
                         + extra,
                         answerer + ["--role", "answer", "--timeout-ms", str(timeout * 1000)]
                         + extra, timeout + 10)
                rep = r["offer"]["outcome"].get("report")
                if not rep or r["offer"]["status"] != 0:
                    f["fail"] += 1
                    continue
                f["tput"].append(total / (1 << 20) / (rep["transfer_ms"] / 1000))
                f["cpu"].append(cpu(r))
                f["drops"].append(udp_drops() - drops)
                after = coturn_cpu()
                if extra and turn is not None and after is not None:
                    f["turn"].append((after - turn) / (total / (1 << 30)))
                if name in ("ours<->ours", "base<->base"):
                    # Idle: half-way through the hold after the channel opened.
                    idle = rss_at(r["offer"], rep["connected_ms"] + HOLD_MS / 2)
                    if idle:
                        f["idle"].append(idle / 1024)
                    f["peak"].append(max(r["offer"]["peak_kb"], r["answer"]["peak_kb"]) / 1024)
            f["gib"] = per_gib(f, total)
            print("%-22s %-16s offer-to-open %s; process start to open %s; echo %s; "
                  "CPU %s; UDP drops %s%s; load %.1f%s" % (
                      mode, name, spread(f["o2o"], "ms"), spread(f["conn"], "ms"),
                      spread(f["tput"], "MiB/s", "%.2f"), spread(f["gib"], "s/GiB", "%.2f"),
                      spread(f["drops"], "per echo", "%d"),
                      "; coturn CPU " + spread(f["turn"], "s/GiB", "%.2f") if f["turn"] else "",
                      os.getloadavg()[0], "; %d failed" % f["fail"] if f["fail"] else ""))
            sys.stdout.flush()
        for mine in ("ours<->ours", "base<->base"):
            o = figures.get((mode, mine))
            if not o:
                continue
            for other in ("aiortc<->aiortc", "pion<->pion", "base<->base"):
                a = figures.get((mode, other))
                if other == mine or not a or not (o["tput"] and a["tput"] and o["o2o"] and a["o2o"]):
                    continue
                print("%-22s %s / %s: echo throughput x%.2f, offer-to-open x%.2f, CPU per GiB "
                      "x%s" % (mode, mine.split("<")[0], other.split("<")[0],
                               statistics.median(o["tput"]) / statistics.median(a["tput"]),
                               statistics.median(o["o2o"]) / statistics.median(a["o2o"]),
                               "%.2f" % (statistics.median(o["gib"]) / statistics.median(a["gib"]))
                               if o["gib"] and a["gib"] else "n/a"))
            if o["idle"]:
                print("%-22s %s resident set: idle after connect %s; peak during transfer %s" % (
                    mode, mine, spread(o["idle"], "MiB"), spread(o["peak"], "MiB")))
    subprocess.run([os.path.join(ROOT, "scripts", "netns", "coturn"), "stop"])


if __name__ == "__main__":
    main()
