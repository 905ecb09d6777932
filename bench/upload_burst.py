#!/usr/bin/env python3
"""A burst of small uploads at once from one address: COUNT clients each
send a WRQ for a file of its own and one short DATA block, resending their
last packet after a second of silence (five times at most). Prints how many
were stored and what the others were told, by ERROR code and text. Run the
server under a low descriptor limit (prlimit --nofile=4096:4096) to see how
descriptor exhaustion is reported.

  bench/upload_burst.py --port P [--count 6000] [--host 127.0.0.1]
"""
import argparse
import collections
import select
import socket
import struct
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, default=6000)
    ap.add_argument("--host", default="127.0.0.1")
    a = ap.parse_args()
    payload = b"x" * 100
    clients = {}
    poller = select.poll()
    for i in range(a.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setblocking(False)
        wrq = struct.pack("!H", 2) + f"burst-{i}.bin".encode() + b"\0octet\0"
        s.sendto(wrq, (a.host, a.port))
        clients[s.fileno()] = {"sock": s, "last": wrq, "to": (a.host, a.port), "sent": time.monotonic(),
                               "tries": 0, "state": "wrq", "outcome": None}
        poller.register(s.fileno(), select.POLLIN)
    start = time.monotonic()
    while any(c["outcome"] is None for c in clients.values()) and time.monotonic() - start < 120:
        now = time.monotonic()
        for fd, _ in poller.poll(100):
            c = clients[fd]
            try:
                data, peer = c["sock"].recvfrom(2048)
            except BlockingIOError:
                continue
            op, arg = struct.unpack("!HH", data[:4])
            if c["outcome"] is not None:
                continue
            if op == 5:
                c["outcome"] = f"ERROR {arg} {data[4:-1].decode(errors='replace')}"
            elif op == 4 and arg == 0 and c["state"] == "wrq":
                c["to"] = peer
                c["last"] = struct.pack("!HH", 3, 1) + payload
                c["state"] = "data"
                c["sock"].sendto(c["last"], peer)
                c["sent"], c["tries"] = now, 0
            elif op == 4 and arg == 1 and c["state"] == "data":
                c["outcome"] = "stored"
        for c in clients.values():
            if c["outcome"] is None and now - c["sent"] > 1.0:
                if c["tries"] >= 5:
                    c["outcome"] = "no answer"
                    continue
                c["tries"] += 1
                c["sent"] = now
                c["sock"].sendto(c["last"], c["to"])
    tally = collections.Counter(c["outcome"] or "unfinished" for c in clients.values())
    print(f"upload burst: {a.count} uploads in {time.monotonic() - start:.1f} s: " +
          "; ".join(f"{n} {what}" for what, n in tally.most_common()))


if __name__ == "__main__":
    main()
