#!/usr/bin/env python3
"""Reads a boot storm's capture on the lab's bridge (bench/boot_storm.sh
--captures) and splits each machine's time in TFTP into the part a server
serves and the rest.

    bench/boot_transfers.py CAPTURE [--server IP] [--transfers]
                            [--summary-tsv] [--label TEXT]

A transfer runs from the machine's first request for it (its RRQ to port
69) to its last datagram on the transfer (the last ACK, or the ERROR with
which OVMF ends its size probe). Its time is cut at each datagram into the
side whose move it was:

  handshake  the request to the server's first answer (OACK or DATA 1);
  client     a server datagram to the client's next one (the receiver's
             turn: iPXE's 55 ms timer tick under emulation, OVMF's 10 ms);
  server     a client datagram to the server's next one;
  window     a new DATA right behind another (a window going out);
  timer      a DATA sent again with nothing from the client in between
             (the retransmission timer fired).

A machine is UEFI when it asked for an .efi file (OVMF's read), BIOS
otherwise. "Served" is the sum of a machine's transfers; "rest" is its time
in TFTP (first TFTP datagram to last, as boot_storm.sh counts it) less the
served part: DHCP, iPXE starting, its script between files, none of which a
server touches.

Prints per firmware and file the median over machines of each part, and
the client's answers to DATA by latency (the ticks show there). With
--transfers, one line a transfer as well. With --machines, only one line a
machine (address, firmware, time in TFTP, served, rest; seconds, tab
separated) for boot_storm.sh's rows. With --resent, only "SENT RESENT
WINDOWED": the DATA the server sent, how many of them repeated a block
already sent on the same transfer, and how many of those were in windowed
transfers. Standard library only: the capture is
libpcap's format, read directly.
"""
import argparse
import socket
import statistics
import struct
import sys

OP_RRQ, OP_DATA, OP_ACK, OP_ERROR, OP_OACK = 1, 3, 4, 5, 6
# Upper bounds (seconds) of the latency bins of a client's answer to DATA.
BINS = (0.001, 0.010, 0.020, 0.060)
BIN_NAMES = ("<1 ms", "1-10 ms", "10-20 ms", "20-60 ms", ">60 ms")


def datagrams(path):
    """(time, src ip, src port, dst ip, dst port, udp payload) of each UDP/IPv4
    datagram in the capture (Ethernet or Linux cooked framing)."""
    with open(path, 'rb') as f:
        head = f.read(24)
        magic = head[:4]
        if magic in (b'\xd4\xc3\xb2\xa1', b'\x4d\x3c\xb2\xa1'):
            endian = '<'
        elif magic in (b'\xa1\xb2\xc3\xd4', b'\xa1\xb2\x3c\x4d'):
            endian = '>'
        else:
            raise SystemExit(f"{path}: not a libpcap capture")
        # Nanosecond captures carry a different magic number.
        scale = 1e-9 if magic in (b'\x4d\x3c\xb2\xa1', b'\xa1\xb2\x3c\x4d') else 1e-6
        link = struct.unpack(endian + 'I', head[20:24])[0]
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, caplen = struct.unpack(endian + 'III', rec[:12])
            frame = f.read(caplen)
            ip = frame[14:] if link == 1 else frame[16:] if link == 113 else frame
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            udp = ip[(ip[0] & 15) * 4:]
            if len(udp) < 8:
                continue
            yield (sec + frac * scale, ip[12:16], struct.unpack('>H', udp[0:2])[0],
                   ip[16:20], struct.unpack('>H', udp[2:4])[0], udp[8:])


class Transfer:
    def __init__(self, machine, cport, sport, name, t_rrq, requests):
        self.machine, self.cport, self.sport, self.name = machine, cport, sport, name
        self.t_rrq, self.requests = t_rrq, requests
        self.events = []          # (time, 's' or 'c', opcode, block)
        self.data = self.resent = 0
        self.blocks = set()       # blocks the server has sent
        # Windowed: a new block ever went out right behind another new one,
        # with nothing from the client between (a resend in between, as when
        # the timer fires as the ACK arrives, proves nothing).
        self.windowed = False
        self.new_last = False     # the last datagram was a new block of the server's

    def add(self, t, side, op, block):
        self.events.append((t, side, op, block))

    def split(self):
        """Seconds in each part, the client's answer latencies to DATA, the
        transfer's span."""
        parts = dict.fromkeys(("handshake", "client", "server", "window", "timer"), 0.0)
        answers = []
        seen = set()
        prev_t, prev_side, last_data_t = self.t_rrq, 'c', None
        first = True
        for t, side, op, block in self.events:
            d = t - prev_t
            if first:
                parts["handshake"] += d
                first = False
            elif side == 'c':
                parts["client"] += d
                if op == OP_ACK and prev_side == 's' and last_data_t is not None:
                    answers.append(t - last_data_t)
            elif prev_side == 'c':
                parts["server"] += d
            elif op == OP_DATA and block in seen:
                parts["timer"] += d
            else:
                parts["window"] += d
            if side == 's' and op == OP_DATA:
                seen.add(block)
                last_data_t = t
            prev_t, prev_side = t, side
        end = self.events[-1][0] if self.events else self.t_rrq
        return parts, answers, end - self.t_rrq


def read_capture(path, server):
    transfers = {}   # (machine ip, client port, server port) -> Transfer
    pending = {}     # (machine ip, client port) -> [first RRQ time, name, requests]
    first_last = {}  # machine ip -> [first, last] TFTP datagram time
    for t, src, sport, dst, dport, payload in datagrams(path):
        if 67 in (sport, dport) or 68 in (sport, dport) or len(payload) < 2:
            continue
        if src == server:
            machine, cport, tid, side = dst, dport, sport, 's'
        elif dst == server:
            machine, cport, tid, side = src, sport, dport, 'c'
        else:
            continue
        span = first_last.setdefault(machine, [t, t])
        span[1] = t
        op = struct.unpack('>H', payload[:2])[0]
        if side == 'c' and tid == 69:
            if op == OP_RRQ:
                name = payload[2:].split(b'\0', 1)[0].decode('latin-1')
                p = pending.get((machine, cport))
                if p is None or p[1] != name:
                    pending[(machine, cport)] = [t, name, 1]
                else:
                    p[2] += 1  # the request again, before or after an answer
            continue
        key = (machine, cport, tid)
        tr = transfers.get(key)
        if tr is None:
            p = pending.pop((machine, cport), None)
            if p is None:
                continue  # a transfer whose request the capture missed
            tr = transfers[key] = Transfer(machine, cport, tid, p[1], p[0], p[2])
        block = struct.unpack('>H', payload[2:4])[0] if len(payload) >= 4 else None
        if side == 's' and op == OP_DATA:
            tr.data += 1
            if block in tr.blocks:
                tr.resent += 1
            else:
                tr.windowed = tr.windowed or tr.new_last
                tr.new_last = True
            tr.blocks.add(block)
        elif side == 'c':
            tr.new_last = False
        tr.add(t, side, op, block)
    return transfers, first_last


def firmware_of(machine_transfers):
    return "uefi" if any(tr.name.endswith(".efi") for tr in machine_transfers) else "bios"


def med(xs):
    return statistics.median(xs) if xs else float('nan')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument("capture")
    ap.add_argument("--server", default="10.77.0.1")
    ap.add_argument("--transfers", action="store_true", help="one line a transfer too")
    ap.add_argument("--machines", action="store_true", help="only one line a machine, tab separated")
    ap.add_argument("--resent", action="store_true", help="only the DATA sent, resent, resent in windows")
    args = ap.parse_args()
    transfers, first_last = read_capture(args.capture, socket.inet_aton(args.server))
    if args.resent:
        trs = transfers.values()
        print(sum(t.data for t in trs), sum(t.resent for t in trs), sum(t.resent for t in trs if t.windowed))
        return

    by_machine = {}
    for tr in sorted(transfers.values(), key=lambda x: x.t_rrq):
        by_machine.setdefault(tr.machine, []).append(tr)
    rows = {}  # firmware -> list of per-machine dicts
    per_file = {}  # (firmware, file) -> list of (span, parts, answers, data, resent)
    if args.transfers and not args.machines:
        print("machine\tfirmware\tfile\tcport\tsport\trequests\tdata\tresent\twindowed\tspan_s\t"
              "handshake_s\tclient_s\tserver_s\twindow_s\ttimer_s")
    for machine, trs in by_machine.items():
        fw = firmware_of(trs)
        served = 0.0
        for tr in trs:
            parts, answers, span = tr.split()
            served += span
            # A request answered by a size probe only (OVMF asks for the size,
            # then ends the transfer with an ERROR) is its own row.
            fname = tr.name + (" (size probe)" if tr.data == 0 else "")
            per_file.setdefault((fw, fname), []).append((span, parts, answers, tr.data, tr.resent))
            if args.transfers and not args.machines:
                print(f"{socket.inet_ntoa(machine)}\t{fw}\t{fname}\t{tr.cport}\t{tr.sport}\t{tr.requests}\t"
                      f"{tr.data}\t{tr.resent}\t{int(tr.windowed)}\t{span:.4f}\t" +
                      "\t".join(f"{parts[k]:.4f}" for k in ("handshake", "client", "server", "window", "timer")))
        first, last = first_last[machine]
        rows.setdefault(fw, []).append({"tftp": last - first, "served": served, "rest": last - first - served})
        if args.machines:
            print(f"{socket.inet_ntoa(machine)}\t{fw}\t{last - first:.3f}\t{served:.3f}\t{last - first - served:.3f}")

    if args.machines:
        return
    if args.transfers:
        print()
    print("| firmware | machines | time in TFTP | served | rest |")
    print("|---|---|---|---|---|")
    for fw in sorted(rows):
        r = rows[fw]
        print(f"| {fw} | {len(r)} | {med([x['tftp'] for x in r]):.3f} s | "
              f"{med([x['served'] for x in r]):.3f} s | {med([x['rest'] for x in r]):.3f} s |")
    print()
    print("Medians over the machines' transfers of each file (seconds); DATA and resent summed; "
          "the client's answers to DATA by latency, summed.")
    print()
    print("| firmware | file | transfers | span | handshake | client | server | window | timer | DATA / resent | "
          + " | ".join(BIN_NAMES) + " |")
    print("|---|---|---|---|---|---|---|---|---|---|" + "---|" * len(BIN_NAMES))
    for (fw, fname), xs in sorted(per_file.items()):
        bins = [0] * len(BIN_NAMES)
        for x in xs:
            for a in x[2]:
                i = 0
                while i < len(BINS) and a >= BINS[i]:
                    i += 1
                bins[i] += 1
        cols = [med([x[0] for x in xs])] + [med([x[1][k] for x in xs])
                                             for k in ("handshake", "client", "server", "window", "timer")]
        print(f"| {fw} | {fname} | {len(xs)} | " + " | ".join(f"{c:.3f}" for c in cols) +
              f" | {sum(x[3] for x in xs)} / {sum(x[4] for x in xs)} | " + " | ".join(map(str, bins)) + " |")


if __name__ == "__main__":
    sys.exit(main())
