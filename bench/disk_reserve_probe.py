#!/usr/bin/env python3
"""What a client learns and holds of a server's disk through announced uploads.

  bench/disk_reserve_probe.py PORT SHARE_DIR

Bisects the largest tsize the server at 127.0.0.1:PORT accepts in a WRQ (each
probe a fresh request, ended with ERROR once answered), prints it beside the
free space of SHARE_DIR's volume, then announces that size, sends one DATA
block and prints how much the volume's free space dropped. Run it against a
server sharing a small tmpfs of its own, e.g.

  mount -t tmpfs -o size=512m tmpfs /mnt/probe
  build/bench/tftp_host --dir /mnt/probe --port 6969 --bind 127.0.0.1 &
  bench/disk_reserve_probe.py 6969 /mnt/probe
"""
import os
import socket
import sys


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def announce(port, size, path=None):
    """True when the server grants a WRQ of size; with path, one DATA block
    is sent first and the free space it took is returned as well."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(3)
    s.sendto(b"\0\2probe.bin\0octet\0tsize\0%d\0" % size, ("127.0.0.1", port))
    answer, tid = s.recvfrom(2048)
    granted = answer[:2] == b"\0\6"
    held = None
    if granted and path is not None:
        before = free_bytes(path)
        s.sendto(b"\0\3\0\1" + b"x" * 512, tid)
        s.recvfrom(2048)
        held = before - free_bytes(path)
    if granted:
        s.sendto(b"\0\5\0\0probe done\0", tid)
    s.close()
    return granted, held


def main():
    port, path = int(sys.argv[1]), sys.argv[2]
    fits, refused, probes = 0, 1 << 40, 0
    while refused - fits > 1:
        mid = (fits + refused) // 2
        probes += 1
        if announce(port, mid)[0]:
            fits = mid
        else:
            refused = mid
    free = free_bytes(path)
    print(f"free={free} line={fits} free-line={free - fits} probes={probes}")
    _, held = announce(port, fits, path)
    print(f"one WRQ of {fits} bytes and one DATA took {held} bytes ({held / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
