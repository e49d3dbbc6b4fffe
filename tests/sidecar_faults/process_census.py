"""What a live process holds, read from /proc: open descriptors, threads and sockets."""

import os


def census(pid):
    """dict(fds=, threads=, sockets=) of process `pid`."""
    fd_dir = f"/proc/{pid}/fd"
    links = []
    for name in os.listdir(fd_dir):
        try:
            links.append(os.readlink(os.path.join(fd_dir, name)))
        except OSError:
            pass  # closed while we looked
    return dict(fds=len(links), threads=len(os.listdir(f"/proc/{pid}/task")),
                sockets=sum(link.startswith("socket:") for link in links))
