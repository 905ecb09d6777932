#!/usr/bin/env python3
"""bench/boot_transfers.py against small captures written here: a BIOS
machine's two lock-step reads (one block resent by the timer, the client's
answer to both copies) and a UEFI machine's size probe and windowed read,
with DHCP and a stranger's datagrams around them. The figures the boot
storm's report prints (served, rest, DATA resent) come from this reader.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "bench", "boot_transfers.py")
SERVER = "10.77.0.1"


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def frame(src, sport, dst, dport, payload):
    """An Ethernet frame holding one UDP/IPv4 datagram (checksums left zero:
    the reader never checks them)."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, ip4(src), ip4(dst)) + udp
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip


def rrq(name, *options):
    return struct.pack(">H", 1) + b"\0".join([name.encode(), b"octet", *[o.encode() for o in options]]) + b"\0"


def data(block, size=512):
    return struct.pack(">HH", 3, block) + b"x" * size


def ack(block):
    return struct.pack(">HH", 4, block)


OACK = struct.pack(">H", 6) + b"blksize\0" + b"1432\0"
ERROR = struct.pack(">HH", 5, 0) + b"size probe\0"

BIOS, UEFI, STRANGER = "10.77.0.101", "10.77.0.102", "10.77.0.250"

# (seconds, source, source port, destination, destination port, payload)
CAPTURE = [
    (0.000, "0.0.0.0", 68, "255.255.255.255", 67, b"\x01" * 40),          # DHCP: no TFTP
    # The BIOS machine: boot.ipxe in one block, answered in 10 ms ...
    (0.010, BIOS, 1000, SERVER, 69, rrq("boot.ipxe")),
    (0.011, SERVER, 2000, BIOS, 1000, data(1, 100)),
    (0.021, BIOS, 1000, SERVER, 2000, ack(1)),
    # ... then stage2.ipxe: its request twice, the OACK, block 1 resent by
    # the timer after 6 ms and answered for both copies; block 2 resent as
    # its ACK came (the timer fired first), the last block right behind
    # that copy: still lock-step.
    (0.100, BIOS, 1001, SERVER, 69, rrq("stage2.ipxe", "blksize", "1432")),
    (0.1005, BIOS, 1001, SERVER, 69, rrq("stage2.ipxe", "blksize", "1432")),
    (0.101, SERVER, 2001, BIOS, 1001, OACK),
    (0.102, BIOS, 1001, SERVER, 2001, ack(0)),
    (0.1021, SERVER, 2001, BIOS, 1001, data(1, 1432)),
    (0.1081, SERVER, 2001, BIOS, 1001, data(1, 1432)),
    (0.1082, BIOS, 1001, SERVER, 2001, ack(1)),
    (0.1083, SERVER, 2001, BIOS, 1001, data(2, 1432)),
    (0.1085, BIOS, 1001, SERVER, 2001, ack(1)),
    (0.1090, BIOS, 1001, SERVER, 2001, ack(2)),
    (0.1091, SERVER, 2001, BIOS, 1001, data(2, 1432)),
    (0.1092, SERVER, 2001, BIOS, 1001, data(3, 10)),
    (0.1093, BIOS, 1001, SERVER, 2001, ack(2)),
    (0.1095, BIOS, 1001, SERVER, 2001, ack(3)),
    (0.150, STRANGER, 5000, "10.77.0.9", 69, rrq("other")),              # not to the server
    # The UEFI machine: the size probe (OACK, then the client's ERROR) ...
    (0.200, UEFI, 3000, SERVER, 69, rrq("snponly.efi", "tsize", "0")),
    (0.201, SERVER, 4000, UEFI, 3000, OACK),
    (0.202, UEFI, 3000, SERVER, 4000, ERROR),
    # ... then the read in windows of 4: one window, its ACK, the last block.
    (0.210, UEFI, 3001, SERVER, 69, rrq("snponly.efi", "windowsize", "4")),
    (0.211, SERVER, 4001, UEFI, 3001, OACK),
    (0.212, UEFI, 3001, SERVER, 4001, ack(0)),
    (0.2121, SERVER, 4001, UEFI, 3001, data(1, 1432)),
    (0.2122, SERVER, 4001, UEFI, 3001, data(2, 1432)),
    (0.2123, SERVER, 4001, UEFI, 3001, data(3, 1432)),
    (0.2124, SERVER, 4001, UEFI, 3001, data(4, 1432)),
    (0.2224, UEFI, 3001, SERVER, 4001, ack(4)),
    (0.2225, SERVER, 4001, UEFI, 3001, data(5, 10)),
    (0.2300, UEFI, 3001, SERVER, 4001, ack(5)),
    # iPXE on the UEFI machine a while later: its script, in one block.
    (0.900, UEFI, 3002, SERVER, 69, rrq("boot.ipxe")),
    (0.901, SERVER, 4002, UEFI, 3002, data(1, 100)),
    (0.902, UEFI, 3002, SERVER, 4002, ack(1)),
]


def write_pcap(path, records, snaplen=96):
    """libpcap's format, microsecond stamps, Ethernet, each frame cut at
    snaplen as the storm's tcpdump -s 96 cuts it."""
    base = 1798787600
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, 1))
        for t, src, sport, dst, dport, payload in records:
            fr = frame(src, sport, dst, dport, payload)
            usec = round(t * 1e6)
            cut = fr[:snaplen]
            f.write(struct.pack("<IIII", base + usec // 1000000, usec % 1000000, len(cut), len(fr)))
            f.write(cut)


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], check=True, capture_output=True, text=True).stdout


class BootTransfersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cap = os.path.join(cls.dir.name, "wire.pcap")
        write_pcap(cls.cap, CAPTURE)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_machines_split_into_served_and_rest(self):
        rows = {line.split("\t")[0]: line.split("\t")[1:] for line in run(self.cap, "--machines").splitlines()}
        # address -> firmware, time in TFTP, served, rest
        want = {
            # served: 0.011 (boot.ipxe) + 0.0095 (stage2.ipxe, from its first request)
            BIOS: ("bios", 0.0995, 0.0205, 0.079),
            # served: 0.002 (probe) + 0.020 (windowed read) + 0.002 (boot.ipxe)
            UEFI: ("uefi", 0.702, 0.024, 0.678),
        }
        self.assertEqual(set(rows), set(want))
        for machine, (fw, tftp, served, rest) in want.items():
            with self.subTest(machine=machine):
                self.assertEqual(rows[machine][0], fw)
                for got, expected in zip(rows[machine][1:], (tftp, served, rest)):
                    self.assertAlmostEqual(float(got), expected, delta=0.0011)

    def test_transfers_cut_into_each_sides_turn(self):
        lines = run(self.cap, "--transfers").split("\n\n")[0].splitlines()
        head = lines[0].split("\t")
        rows = [dict(zip(head, line.split("\t"))) for line in lines[1:]]
        by = {(r["machine"], r["file"]): r for r in rows}
        # (machine, file) -> requests, DATA, resent, windowed, and seconds:
        # handshake, client, server, window, timer
        want = {
            (BIOS, "boot.ipxe"): (1, 1, 0, 0, 0.001, 0.010, 0, 0, 0),
            (BIOS, "stage2.ipxe"): (2, 5, 2, 0, 0.001, 0.0021, 0.0003, 0.0001, 0.006),
            (UEFI, "snponly.efi (size probe)"): (1, 0, 0, 0, 0.001, 0.001, 0, 0, 0),
            (UEFI, "snponly.efi"): (1, 5, 0, 1, 0.001, 0.0185, 0.0002, 0.0003, 0),
            (UEFI, "boot.ipxe"): (1, 1, 0, 0, 0.001, 0.001, 0, 0, 0),
        }
        self.assertEqual(set(by), set(want))
        for key, expected in want.items():
            with self.subTest(transfer=key):
                r = by[key]
                self.assertEqual([int(r[k]) for k in ("requests", "data", "resent", "windowed")], list(expected[:4]))
                for k, v in zip(("handshake_s", "client_s", "server_s", "window_s", "timer_s"), expected[4:]):
                    self.assertAlmostEqual(float(r[k]), v, places=4, msg=k)
                parts = sum(float(r[k]) for k in ("handshake_s", "client_s", "server_s", "window_s", "timer_s"))
                self.assertAlmostEqual(parts, float(r["span_s"]), places=4)

    def test_resent_counts_repeats_per_transfer(self):
        # 12 DATA; blocks 1 and 2 of stage2.ipxe went twice, in a lock-step
        # transfer.
        self.assertEqual(run(self.cap, "--resent").split(), ["12", "2", "0"])


if __name__ == "__main__":
    unittest.main()
