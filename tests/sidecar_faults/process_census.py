"""What a process holds: open descriptors, threads, and UDP/TCP sockets, read from /proc.

Take `census(pid)` before a fault and `settle(pid, before)` after it: a session's teardown
finishes on threads of its own, so the count is given time to come back down.
"""

import os
import time

# /proc/net tables of the caller's network namespace, which the tests share with the process.
_TABLES = ("tcp", "tcp6", "udp", "udp6")


def _ip_socket_inodes():
    inodes = set()
    for table in _TABLES:
        try:
            with open(f"/proc/net/{table}", encoding="ascii") as f:
                next(f, None)  # the header
                for line in f:
                    fields = line.split()
                    if len(fields) > 9:
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


def census(pid):
    """dict(fds=, threads=, sockets=): open descriptors, threads, and descriptors that are
    UDP or TCP sockets (the pipes and eventfds of the process are counted in fds only)."""
    fd_dir = f"/proc/{pid}/fd"
    targets = []
    for name in os.listdir(fd_dir):
        try:
            targets.append(os.readlink(os.path.join(fd_dir, name)))
        except FileNotFoundError:
            pass  # closed while we looked
    ip = _ip_socket_inodes()
    sockets = sum(1 for t in targets if t.startswith("socket:[") and t[8:-1] in ip)
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return dict(fds=len(targets), threads=threads, sockets=sockets)


def delta(before, after):
    """after - before, key by key."""
    return {key: after[key] - before[key] for key in before}


def settle(pid, before, limit=10.0):
    """The census once no count exceeds `before`'s, or the last one taken at `limit`."""
    deadline = time.monotonic() + limit
    while True:
        now = census(pid)
        if all(now[key] <= before[key] for key in before) or time.monotonic() > deadline:
            return now
        time.sleep(0.1)
