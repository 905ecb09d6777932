#!/usr/bin/env python3
"""The many-address hold: SOURCES loopback addresses x PER downloads each,
every one asking for a LAN-sized window (blksize 1468, windowsize 64) and
ACKing what it has once every INTERVAL seconds, which keeps each transfer
alive (the server's retries outlast the gap) while it holds its ring. Prints
the server's resident memory before and while held.

  bench/hold.py --port P --pid PID --name FILE [--sources 16] [--per 64]
                [--interval 8] [--seconds 40]

The server must serve FILE (large: it must not end within --seconds) on
127.0.0.1:P and every 127.0.1.x address (bind to 0.0.0.0 or ::).
"""
import argparse
import select
import socket
import struct
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--sources", type=int, default=16)
    ap.add_argument("--per", type=int, default=64)
    ap.add_argument("--interval", type=float, default=8.0)
    ap.add_argument("--seconds", type=float, default=40.0)
    a = ap.parse_args()

    before = rss_kib(a.pid)
    rrq = (struct.pack("!H", 1) + a.name.encode() + b"\0octet\0blksize\x001468\0windowsize\x0064\0")
    clients = []
    for s in range(a.sources):
        address = f"127.0.1.{s + 1}"
        for _ in range(a.per):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, 0))
            sock.setblocking(False)
            sock.sendto(rrq, (address, a.port))
            clients.append({"sock": sock, "tid": None, "have": 0, "acked_at": 0.0, "errors": 0})
    by_fd = {c["sock"].fileno(): c for c in clients}
    poller = select.poll()
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    start = time.monotonic()
    peak = before
    while time.monotonic() - start < a.seconds:
        ready = [fd for fd, _ in poller.poll(200)]
        now = time.monotonic()
        for fd in ready:
            c = by_fd[fd]
            while True:
                try:
                    data, peer = c["sock"].recvfrom(65536)
                except BlockingIOError:
                    break
                op = struct.unpack("!H", data[:2])[0]
                if op == 5:
                    c["errors"] += 1
                    continue
                c["tid"] = peer
                if op == 6 and c["have"] == 0:
                    c["sock"].sendto(struct.pack("!HH", 4, 0), peer)  # the OACK's ACK 0
                    c["acked_at"] = now
                elif op == 3:
                    block = struct.unpack("!H", data[2:4])[0]
                    if block == (c["have"] + 1) & 0xFFFF:
                        c["have"] += 1
        for c in clients:
            if c["tid"] and c["have"] and now - c["acked_at"] >= a.interval:
                c["sock"].sendto(struct.pack("!HH", 4, c["have"] & 0xFFFF), c["tid"])
                c["acked_at"] = now
        peak = max(peak, rss_kib(a.pid))
    held = rss_kib(a.pid)
    served = sum(1 for c in clients if c["have"] > 0)
    refused = sum(1 for c in clients if c["errors"] and not c["have"])
    print(f"hold: {a.sources} addresses x {a.per} downloads: {served} receiving, {refused} refused; "
          f"server VmRSS {before} KiB before, {held} KiB held (+{(held - before) / 1024:.0f} MiB), "
          f"peak {peak} KiB (+{(peak - before) / 1024:.0f} MiB)")


if __name__ == "__main__":
    main()
