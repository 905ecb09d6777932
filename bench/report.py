#!/usr/bin/env python3
"""Turns bench/run.sh's raw rows into bench/results/results.md and chart.png.

results.md keeps its history: the report of the run it held before, when
that was a complete run, joins the earlier runs below the new report.

Medians are taken over the counted runs (run 0 is the warm-up) that
completed and matched byte for byte; failed runs are counted and shown, never
dropped silently. Ratios compare our engine with the best peer of the same
row, from the same run of the harness.
"""
import argparse
import csv
import datetime
import os
import platform
import re
import statistics
import subprocess
from collections import defaultdict

PEERS = ["tftpd-hpa", "atftpd", "dnsmasq", "busybox"]
OURS = "ours"
OURS_BASE = "ours-base"  # an earlier build of our engine, measured in the same rounds (never a peer)


def sh(cmd):
    try:
        return subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception as e:  # a missing tool only blanks one line of the header
        return f"({e})"


def median(xs):
    return statistics.median(xs) if xs else None


def fmt(x, nd=1):
    if x is None:
        return "–"
    if x >= 100:
        return f"{x:.0f}"
    return f"{x:.{nd}f}"


# results.md: this run's report, then the earlier complete runs, oldest
# first, each as its header and its throughput table.
HISTORY = "## Earlier runs"
HISTORY_NOTE = ("The complete runs before the one above, oldest first: each run's header and its "
                "throughput table (MB/s, median). The raw rows of a run are in the `results.tsv` "
                "of the commit that recorded it; a quick run is not kept here.")


def split_history(lines):
    """A results.md's lines as (the report on top, the entries of its history)."""
    if HISTORY not in lines:
        return lines, []
    i = lines.index(HISTORY)
    entries = lines[i + 1:]
    if HISTORY_NOTE in entries:
        entries = entries[entries.index(HISTORY_NOTE) + 1:]
    while entries and entries[0] == "":
        entries.pop(0)
    while entries and entries[-1] == "":
        entries.pop()
    return lines[:i], entries


def history_entry(report):
    """One run's lines in the history (None for a quick run): a heading with
    its date and engine, the list of its header, its throughput table."""
    header = []
    for line in report[1:]:
        if line.startswith("## "):
            break
        if line.startswith("- "):
            header.append(line)
    date = next((l[len("- date: "):] for l in header if l.startswith("- date: ")), "")
    if not date or "QUICK" in date:
        return None
    engine = next((re.search(r"commit (\w+)", l) for l in header if l.startswith("- engine: ")), None)
    table, inside = [], False
    for line in report:
        if line.startswith("## "):
            inside = line.startswith("## Throughput")
            continue
        if inside and line.startswith("|"):
            table.append(line)
    return [f"### {date}, engine {engine.group(1) if engine else '?'}", ""] + header + [""] + table


def with_history(path, report):
    """report, then the history of the results.md at path with that file's
    own report added to it when it was a complete run."""
    entries = []
    if os.path.exists(path):
        top, entries = split_history(open(path).read().split("\n"))
        entry = history_entry(top)
        if entry and entry[0] not in entries and entry[0] != (history_entry(report) or [None])[0]:
            entries += ([""] if entries else []) + entry
    if not entries:
        return report
    while report and report[-1] == "":
        report = report[:-1]
    return report + ["", HISTORY, "", HISTORY_NOTE, ""] + entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tsv", required=True)
    ap.add_argument("--ping", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, required=True)
    ap.add_argument("--quick", type=int, default=0)
    ap.add_argument("--busy", type=int, default=0)
    ap.add_argument("--notes", default="")
    ap.add_argument("--readme", default="")
    a = ap.parse_args()

    rows = list(csv.DictReader(open(a.tsv), delimiter="\t"))
    # A swarm run's times stand when at most 1% of its clients failed (every
    # server sees a few curl failures in 1,000; failures.log has each): the
    # failed clients are counted in the table, not hidden.
    for r in rows:
        if r["scenario"] == "swarm":
            m = re.match(r"(\d+) x", r["params"])
            n = int(m.group(1)) if m else 0
            r["ok"] = "1" if n and float(r["secs"]) > 0 and int(r["failed"] or 0) * 100 <= n else "0"
    counted = [r for r in rows if int(r["run"]) > 0]
    servers = [s for s in [OURS, OURS_BASE] + PEERS if any(r["server"] == s for r in rows)]
    peers = [s for s in servers if s not in (OURS, OURS_BASE)]

    # (scenario, client, params) in the order first seen -> server -> rows
    keys, groups = [], defaultdict(lambda: defaultdict(list))
    for r in counted:
        k = (r["scenario"], r["client"], r["params"])
        if k not in groups:
            keys.append(k)
        groups[k][r["server"]].append(r)

    def stat(k, server, field):
        rs = [r for r in groups[k].get(server, []) if r["ok"] == "1"]
        return median([float(r[field]) for r in rs])

    def fails(k, server):
        rs = groups[k].get(server, [])
        return sum(1 for r in rs if r["ok"] != "1"), len(rs)

    def detail(k, server):
        ds = [r["detail"] for r in groups[k].get(server, []) if r["detail"]]
        if not ds:
            return ""
        m = re.search(r"blksize=(\d+) windowsize=(\d+)", ds[0])
        return f"{m.group(1)}/{m.group(2)}" if m else ""

    def requested(k):
        m = re.search(r"blksize (\d+)", k[2])
        wm = re.search(r"windowsize (\d+)", k[2])
        return f"{m.group(1) if m else 512}/{wm.group(1) if wm else 1}"

    def best_peer(k, field="MBps", low=False):
        vals = []
        for s in peers:
            f, n = fails(k, s)
            v = stat(k, s, field)
            if v is not None and f == 0 and n > 0:
                vals.append((v, s))
        if not vals:
            return None, None
        return (min if low else max)(vals)

    # Physical limit: median of the per-run medians.
    pings = []
    for line in open(a.ping):
        d = dict(kv.split("=", 1) for kv in line.split())
        pings.append(d)
    rtt = median([float(p["rtt_median_us"]) for p in pings])
    p99 = median([float(p["rtt_p99_us"]) for p in pings])
    ceiling = {b: b / rtt for b in (512, 1468, 65464)} if rtt else {}

    out = []
    w = out.append
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpu = sh("lscpu | sed -n 's/^Model name: *//p'")
    w("# TFTP server benchmark")
    w("")
    w(f"- date: {now}{'  (QUICK mode: smaller files, fewer runs; not for publishing)' if a.quick else ''}")
    ram = sh("free -g | awk '/Mem:/{print $2}'")
    w(f"- machine: {os.cpu_count()} CPUs ({sh('nproc')} usable), {cpu}, kernel {platform.release()}, {ram} GiB RAM")
    w(f"- engine: commit {sh('git -C ' + os.path.dirname(os.path.abspath(__file__)) + ' rev-parse --short HEAD') or '?'}"
      " (working tree as built), Release, bench/tftp_host")
    vers = []
    for pkg in ["tftpd-hpa", "atftpd", "dnsmasq-base", "busybox", "curl", "atftp"]:
        v = sh(f"dpkg-query -W -f='${{Version}}' {pkg} 2>/dev/null")
        if not v and pkg == "atftpd":
            v = "0.8.0-3 (unpacked)" if os.path.exists(os.path.join(os.path.dirname(__file__), "work")) else ""
        vers.append(f"{pkg} {v or '?'}")
    w(f"- peers and clients: {', '.join(vers)}")
    w(f"- runs: {a.runs} counted after 1 warm-up, interleaved server by server; medians over runs that completed byte-exact")
    w("- MB/s are 10^6 bytes per second; memory is the peak of the server's processes summed (RSS; PSS in brackets), CPU the seconds charged to the server's cgroup during the run")
    loads = [float(r["load1"]) for r in rows if r.get("load1")]
    if loads:
        w(f"- machine load (1-minute load average at the start of each run; the machine is shared): "
          f"median {statistics.median(loads):.1f}, max {max(loads):.1f}")
    if a.notes.strip():
        for n in a.notes.strip().splitlines():
            w(f"- note: {n}")
    w("")
    w("## Physical limit")
    w("")
    if rtt:
        w(f"Loopback UDP round trip of a 4-byte datagram (udp_pingpong, 100,000 round trips, median of {len(pings)} runs between the rounds of scenario 1): "
          f"median **{rtt:.1f} µs**, p99 {p99:.1f} µs. Lock-step ceiling = block size ÷ round trip: "
          + ", ".join(f"{b}: {ceiling[b]:.1f} MB/s" for b in ceiling) + ".")
    w("")
    w("## Throughput (MB/s, median)")
    w("")
    w("| scenario | client | transfer | " + " | ".join(servers) + " | ours ÷ best peer |")
    w("|---|---|---|" + "---|" * len(servers) + "---|")
    chart = []
    for k in keys:
        if k[0] == "swarm":
            continue
        if k[0] == "5":
            chart.append((f"{k[0]} {k[1]} {k[2]} (aggregate)", [stat(k, s, "MBps") for s in servers]))
            continue
        cells = []
        for s in servers:
            v = stat(k, s, "MBps")
            f, n = fails(k, s)
            c = fmt(v)
            d = detail(k, s) if k[1] == "fast_client" else ""
            if d and d != requested(k):
                c += f" <sub>({d})</sub>"
            if f:
                c += f" **{f}/{n} failed**"
            cells.append(c)
        bv, bs = best_peer(k)
        ov = stat(k, OURS, "MBps")
        ratio = f"{ov / bv:.2f}× ({bs})" if ov and bv else "–"
        w(f"| {k[0]} | {k[1]} | {k[2]} | " + " | ".join(cells) + f" | {ratio} |")
        chart.append((f"{k[0]} {k[1]} {k[2]}", [stat(k, s, "MBps") for s in servers]))
    w("")
    w("<sub>(blksize/windowsize) is what the server negotiated with fast_client where that differs from the request.</sub>")
    w("")

    k5 = [k for k in keys if k[0] == "5"]
    if k5:
        k = k5[0]
        w(f"## Concurrent downloads: {k[2]}")
        w("")
        w("| server | wall s | failed runs | peak memory MB | CPU s | aggregate MB/s |")
        w("|---|---|---|---|---|---|")
        for s in servers:
            f, n = fails(k, s)
            rss, pss = stat(k, s, "peak_rss_kb"), stat(k, s, "peak_pss_kb")
            mem = f"{rss / 1024:.1f} [{pss / 1024:.1f}]" if rss is not None else "–"
            w(f"| {s} | {fmt(stat(k, s, 'secs'), 2)} | {f}/{n} | {mem} | {fmt(stat(k, s, 'cpu_s'), 2)} | {fmt(stat(k, s, 'MBps'))} |")
        w("")

    kswarm = [k for k in keys if k[0] == "swarm"]

    def dstat(k, server, field):
        # A median of one key=value field of the detail column.
        vals = []
        for r in groups[k].get(server, []):
            if r["ok"] != "1":
                continue
            m = re.search(rf"\b{field}=([0-9.]+)", r["detail"])
            if m:
                vals.append(float(m.group(1)))
        return median(vals)

    def per_block_us(k, server):
        vals = []
        for r in groups[k].get(server, []):
            m = re.search(r"\bblocks=(\d+)", r["detail"])
            if r["ok"] == "1" and m and int(m.group(1)) > 0:
                vals.append(float(r["cpu_s"]) / int(m.group(1)) * 1e6)
        return median(vals)

    def best_peer_by(k, fn):
        vals = [(fn(k, s), s) for s in peers if fails(k, s)[0] == 0 and fails(k, s)[1] > 0]
        vals = [(v, s) for v, s in vals if v is not None]
        return min(vals) if vals else (None, None)

    if kswarm:
        w("## Real-client swarm")
        w("")
        w("Separate client processes downloading at once (bench/swarm.sh), each timed from its own start to its "
          "own exit and checked byte for byte; *shared*: server and clients on all cores, *pinned*: server on "
          "cores 0-3, clients on the others. Wall is the first start to the last exit; failed is runs with more "
          "than 1% of clients failed (clients failed over all runs, each in failures.log); CPU/block is the "
          "server's CPU over the blocks sent; clients' CPU tells whether the clients were the limit.")
        w("")
        sl = [float(r["load1"]) for r in rows if r["scenario"] == "swarm" and r.get("load1")]
        if sl:
            w(f"Machine load (1-minute load average) at the start of the swarm's runs: median {statistics.median(sl):.0f}, "
              f"max {max(sl):.0f}; the machine is shared, so compare servers within a round, not across runs.")
            w("")
        w("| swarm | server | wall s | client p50 s | p99 s | max s | failed | server CPU s | CPU/block µs | peak memory MB | clients' CPU s |")
        w("|---|---|---|---|---|---|---|---|---|---|---|")
        for k in kswarm:
            for s_ in servers:
                if s_ not in groups[k]:
                    continue
                f, n = fails(k, s_)
                nc = sum(int(r["failed"] or 0) for r in groups[k][s_])
                rss, pss = stat(k, s_, "peak_rss_kb"), stat(k, s_, "peak_pss_kb")
                mem = f"{rss / 1024:.1f} [{pss / 1024:.1f}]" if rss is not None else "–"
                w(f"| {k[1]} {k[2]} | {s_} | {fmt(stat(k, s_, 'secs'), 2)} | {fmt(dstat(k, s_, 'p50_s'), 2)} | "
                  f"{fmt(dstat(k, s_, 'p99_s'), 2)} | {fmt(dstat(k, s_, 'max_s'), 2)} | {f}/{n} ({nc}) | "
                  f"{fmt(stat(k, s_, 'cpu_s'), 2)} | {fmt(per_block_us(k, s_), 2)} | {mem} | {fmt(dstat(k, s_, 'client_cpu_s'), 1)} |")
        w("")

    k6 = [k for k in keys if k[0] == "6"]
    k64 = [k for k in keys if k[0] == "3" and k[1] == "fast_client" and k[2].endswith("blksize 1468 windowsize 64")]
    if k6 and k64:
        w("## 2 GiB against 64 MiB (fast_client, blksize 1468, windowsize 64)")
        w("")
        w("| server | MB/s 64 MiB | MB/s 2 GiB | peak memory 64 MiB MB | peak memory 2 GiB MB | memory ratio |")
        w("|---|---|---|---|---|---|")
        for s in servers:
            m1, m2 = stat(k64[0], s, "peak_rss_kb"), stat(k6[0], s, "peak_rss_kb")
            w(f"| {s} | {fmt(stat(k64[0], s, 'MBps'))} | {fmt(stat(k6[0], s, 'MBps'))} | "
              f"{fmt(m1 / 1024 if m1 else None)} | {fmt(m2 / 1024 if m2 else None)} | {f'{m2 / m1:.2f}' if m1 and m2 else '–'} |")
        w("")

    # ------------------------------------------------------------ targets
    T = []

    def target(name, ok, figure):
        T.append((name, "met" if ok else ("**missed**" if ok is not None else "not measured"), figure))

    def find(scen, client, suffix):
        for k in keys:
            if k[0] == scen and k[1] == client and k[2].endswith(suffix):
                return k
        return None

    # On a machine whose cores are all busy the lock-step lead must still be
    # half as much again as the best peer's figure.
    lead = 1.5 if a.busy else 1.0
    lead_txt = f"≥ {lead}× best peer (busy)" if a.busy else "≥ best peer"
    for scen, blk in (("1", 512), ("lock", 512), ("2", 1468), ("lock", 1468), ("2", 65464)):
        k = find(scen, "curl", f"blksize {blk} lock-step")
        if k:
            ov, (bv, bs) = stat(k, OURS, "MBps"), best_peer(k)
            target(f"lock-step {blk} (curl) {lead_txt}", (ov >= lead * bv) if ov and bv else None,
                   f"ours {fmt(ov)} vs {bs} {fmt(bv)} MB/s ({ov / bv:.2f}×)" if ov and bv else "–")
            # A round far slower than the others is a mode the transfer fell
            # into (polling given up, a worker on a busy core), not noise.
            vals = [float(r["MBps"]) for r in groups[k].get(OURS, []) if r["ok"] == "1"]
            if len(vals) >= 2:
                target(f"lock-step {blk} (curl, {scen}): slowest round within 1.3× the fastest",
                       max(vals) <= 1.3 * min(vals),
                       "ours per round " + ", ".join(fmt(v) for v in vals) + f" MB/s ({max(vals) / min(vals):.2f}×)")
        if scen == "lock":
            continue
        k = find("2", "fast_client", f"blksize {blk} lock-step")
        if k:
            ov, (bv, bs) = stat(k, OURS, "MBps"), best_peer(k)
            target(f"lock-step {blk} (fast_client) ≥ best peer", (ov >= bv) if ov and bv else None,
                   f"ours {fmt(ov)} vs {bs} {fmt(bv)} MB/s")
    k = find("1", "curl", "blksize 512 lock-step")
    if k and rtt:
        ov = stat(k, OURS, "MBps")
        target("lock-step 512 ≥ 85% of the ceiling", (ov >= 0.85 * ceiling[512]) if ov else None,
               f"ours {fmt(ov)} = {100 * ov / ceiling[512]:.0f}% of {ceiling[512]:.1f} MB/s" if ov else "–")
    for client in ("atftp", "fast_client"):
        k = find("3", client, "blksize 1468 windowsize 64")
        if k:
            ov, (bv, bs) = stat(k, OURS, "MBps"), best_peer(k)
            fig = f"ours {fmt(ov)} = {ov / bv:.2f}× {bs} {fmt(bv)} MB/s" if ov and bv else "–"
            # A client slower than 3× the best peer cannot show the ratio
            # against any server: say so with its own best figure.
            if client != "fast_client" and ov and bv and ov < 3 * bv \
                    and ov >= max((stat(k, s, "MBps") or 0) for s in PEERS):
                fig += f"; {client} itself reaches no more than {fmt(ov)} against any server (its own limit)"
            target(f"windowed 1468/64 ({client}) ≥ 3× best peer", (ov >= 3 * bv) if ov and bv else None, fig)
    ks = [find("3", "fast_client", f"blksize 65464 windowsize {w_}") for w_ in (8, 32, 64)]
    vals = [stat(k, OURS, "MBps") for k in ks if k]
    if vals and all(v is not None for v in vals):
        target("windowed 65464 (fast_client) ≥ 1.5 GB/s", max(vals) >= 1500,
               "ours " + ", ".join(f"w{w_} {fmt(v)}" for w_, v in zip((8, 32, 64), vals)) + " MB/s")
    for blk in (1468, 65464):
        for client in ("atftp", "fast_client"):
            ks = [find("3", client, f"blksize {blk} windowsize {w_}") for w_ in (8, 32, 64)]
            if not all(ks):
                continue
            vals = [stat(k, OURS, "MBps") for k in ks]
            failed = [w_ for w_, k in zip((8, 32, 64), ks) if fails(k, OURS)[0]]
            good = [v for v in vals if v is not None]
            figs = ", ".join(f"w{w_} {fmt(v)}" for w_, v in zip((8, 32, 64), vals)) + " MB/s"
            if failed:
                figs += "; runs failed (timed out) at " + ", ".join(f"w{w_}" for w_ in failed)
            ok = bool(good) and not failed and min(good) >= 0.5 * max(good)
            target(f"no collapse at {blk} ({client}): every window ≥ 50% of the best", ok, figs)
    if k5:
        k = k5[0]
        f, n = fails(k, OURS)
        ok_rows = [r for r in groups[k].get(OURS, [])]
        failed_transfers = sum(int(r["failed"] or 0) for r in ok_rows)
        target("concurrent: zero failures", (f == 0 and n > 0) if n else None,
               f"{f}/{n} runs failed, {failed_transfers} transfers failed")
        ov, (bv, bs) = stat(k, OURS, "secs"), best_peer(k, "secs", low=True)
        target("concurrent: wall ≤ ½ best peer", (ov <= 0.5 * bv) if ov and bv else None,
               f"ours {fmt(ov, 2)} s vs {bs} {fmt(bv, 2)} s" if ov and bv else "–")
        rss = stat(k, OURS, "peak_rss_kb")
        target("concurrent: server memory < 64 MB", (rss / 1024 < 64) if rss else None,
               f"ours {rss / 1024:.1f} MB" if rss else "–")
        ov, (bv, bs) = stat(k, OURS, "cpu_s"), best_peer(k, "cpu_s", low=True)
        target("concurrent: CPU ≤ ½ best peer", (ov <= 0.5 * bv) if ov is not None and bv else None,
               f"ours {fmt(ov, 2)} s vs {bs} {fmt(bv, 2)} s" if ov is not None and bv else "–")
    if k6 and k64:
        m1, m2 = stat(k64[0], OURS, "peak_rss_kb"), stat(k6[0], OURS, "peak_rss_kb")
        target("2 GiB: memory within 10% of the 64 MiB figure", (m2 <= 1.1 * m1) if m1 and m2 else None,
               f"{m1 / 1024:.1f} → {m2 / 1024:.1f} MB" if m1 and m2 else "–")
        s1, s2 = stat(k64[0], OURS, "MBps"), stat(k6[0], OURS, "MBps")
        if s1 and s2:
            target("2 GiB: time linear in size (rate within 20% of 64 MiB)", s2 >= 0.8 * s1,
                   f"{fmt(s1)} → {fmt(s2)} MB/s")
    for k in kswarm:
        name = f"swarm {k[1]} {k[2]}"
        f, n = fails(k, OURS)
        nc = sum(int(r["failed"] or 0) for r in groups[k].get(OURS, []))
        target(f"{name}: no run with more than 1% of clients failed", (f == 0) if n else None,
               f"{f}/{n} runs; {nc} clients failed in all")
        ov = stat(k, OURS, "secs")
        bv, bs = best_peer_by(k, lambda k_, s_: stat(k_, s_, "secs"))
        target(f"{name}: wall ≤ ½ best peer", (ov <= 0.5 * bv) if ov and bv else None,
               f"ours {fmt(ov, 2)} s vs {bs} {fmt(bv, 2)} s ({ov / bv:.2f}×)" if ov and bv else "–")
        ov = dstat(k, OURS, "p50_s")
        bv, bs = best_peer_by(k, lambda k_, s_: dstat(k_, s_, "p50_s"))
        target(f"{name}: client median ≤ best peer", (ov <= bv) if ov and bv else None,
               f"ours {fmt(ov, 2)} s vs {bs} {fmt(bv, 2)} s ({ov / bv:.2f}×)" if ov and bv else "–")
        ov = per_block_us(k, OURS)
        bv, bs = best_peer_by(k, per_block_us)
        target(f"{name}: CPU per block ≤ 0.7× best peer", (ov <= 0.7 * bv) if ov and bv else None,
               f"ours {fmt(ov, 2)} µs vs {bs} {fmt(bv, 2)} µs ({ov / bv:.2f}×)" if ov and bv else "–")
    w("## Targets")
    w("")
    w("| target | result | figures |")
    w("|---|---|---|")
    for t in T:
        w(f"| {t[0]} | {t[1]} | {t[2]} |")
    w("")

    nfail = sum(1 for r in rows if r["ok"] != "1")
    w("## Failures")
    w("")
    w(f"{nfail} of {len(rows)} runs failed (warm-up included). Each failed run is listed in failures.log:")
    w("")
    flog = os.path.join(a.out, "failures.log")
    lines = open(flog).read().splitlines() if os.path.exists(flog) else []
    if lines:
        w("```")
        for line in lines[:40]:
            w(line[:300])
        if len(lines) > 40:
            w(f"... {len(lines) - 40} more")
        w("```")
    else:
        w("(none)")
    w("")
    results_md = os.path.join(a.out, "results.md")
    text = "\n".join(with_history(results_md, out)) + "\n"  # read before the file is opened for writing
    open(results_md, "w").write(text)
    if a.readme and not a.quick:
        # The README's table is this run's, between its markers.
        text = open(a.readme).read()
        begin, end = "<!-- results:begin -->", "<!-- results:end -->"
        if begin in text and end in text:
            body = "\n".join(l.replace("## ", "### ", 1) if l.startswith("## ") else l for l in out[1:])
            head, rest = text.split(begin, 1)
            tail = rest.split(end, 1)[1]
            open(a.readme, "w").write(head + begin + "\n" + body + "\n" + end + tail)

    # ------------------------------------------------------------ chart
    # A server with no figure in the chart (ours-base measured in the swarm
    # only) gets no column: gnuplot refuses a column without a point.
    keep = [i for i, _ in enumerate(servers) if any(vals[i] for _, vals in chart)]
    chart = [(label, [vals[i] for i in keep]) for label, vals in chart]
    chart_servers = [servers[i] for i in keep]
    dat = os.path.join(a.out, "chart.dat")
    with open(dat, "w") as f:
        for label, vals in chart:
            lab = label.replace('"', "")
            lab = re.sub(r"^\d+ ", "", lab).replace(" lock-step", " ls").replace("windowsize", "w").replace("blksize ", "b")
            f.write(f'"{lab}" ' + " ".join(f"{v:.2f}" if v else "NaN" for v in vals) + "\n")
    gp = os.path.join(a.out, "chart.gp")
    # Names relative to the results folder, where gnuplot runs: chart.gp is
    # kept beside the chart and reads the same on any machine.
    cols = " , ".join(f"'chart.dat' using {i + 2}:xtic(1) title '{s}'" for i, s in enumerate(chart_servers))
    with open(gp, "w") as f:
        f.write(f"""set terminal pngcairo size 1800,800 font ',10'
set output 'chart.png'
set title 'TFTP servers on loopback: throughput, median MB/s (log scale) — {now}'
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set logscale y
set yrange [0.1:*]
set termoption noenhanced
set ylabel 'MB/s'
set grid ytics
set key top left
set xtics rotate by -35 font ',8'
set bmargin 10
set rmargin 14
plot {cols}
""")
    if chart:
        subprocess.run(["gnuplot", "chart.gp"], check=True, cwd=a.out)


if __name__ == "__main__":
    main()
