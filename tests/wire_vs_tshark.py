#!/usr/bin/env python3
"""Holds the wire-true tables of a database to tshark's statistics of the same capture.

    wire_vs_tshark.py CAPTURE DATABASE WIDTH_SECONDS

Compares each TCP and UDP flow's packets and bytes per direction with -z conv,tcp and
-z conv,udp, every host's packets and bytes (sent and received) with -z endpoints,ip and
endpoints,ipv6, and every time bin's packets and bytes with -z io,stat,WIDTH. Meant for
captures without port reuse and without gaps longer than the flow idle timeout, where each
conversation of tshark is one flow; the first record should lie on a multiple of the width,
since tshark's intervals start at the first record and the bins at multiples of the width.
tshark writes large byte counts of a conversation in kB or MB, cut down to the unit: those
are compared in the unit it shows. Prints every difference and one summary line; exit 0 when there is none, 1
when there are, 77 when tshark is missing.
"""
import re
import shutil
import sqlite3
import subprocess
import sys

UNITS = {"bytes": 1, "kB": 1000, "MB": 1000 ** 2, "GB": 1000 ** 3}


def tshark(capture, width):
    out = subprocess.run(
        ["tshark", "-r", capture, "-q", "-z", "conv,tcp", "-z", "conv,udp", "-z",
         "endpoints,ip", "-z", "endpoints,ipv6", "-z", "io,stat,%s" % width],
        check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def split_endpoint(text):
    address, port = text.rsplit(":", 1)
    return address, int(port)


def same_bytes(mine, shown, unit):
    if unit == "bytes":
        return mine == shown
    # tshark cuts the count down to the unit it shows.
    return mine // UNITS[unit] == shown


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    capture, database, width = sys.argv[1], sys.argv[2], sys.argv[3]
    if shutil.which("tshark") is None:
        print("tshark is not installed", file=sys.stderr)
        return 77
    lines = tshark(capture, width)
    db = sqlite3.connect(database)
    differences = []

    # Flows: one per conversation; "->" is what the left end sent.
    flows = {}
    for row in db.execute("SELECT protocol, srcAddress, srcPort, dstAddress, dstPort, "
                          "pktsForward, bytesForward, pktsBackward, bytesBackward FROM flows "
                          "WHERE protocol IN (6, 17)"):
        proto, sa, sp, da, dp, pf, bf, pb, bb = row
        flows.setdefault((proto, sa, sp, da, dp), []).append((pf, bf, pb, bb))
    conv = re.compile(r"^(\S+)\s+<->\s+(\S+)\s+(\d+) (\d+) (\w+)\s+(\d+) (\d+) (\w+)\s+(\d+) (\d+) (\w+)")
    section = None
    compared_flows = 0
    for line in lines:
        if line.startswith("TCP Conversations"):
            section = 6
        elif line.startswith("UDP Conversations"):
            section = 17
        elif line.startswith("IPv4 Endpoints") or line.startswith("IPv6 Endpoints"):
            section = "hosts"
        elif "IO Statistics" in line:
            section = "io"
        m = conv.match(line) if section in (6, 17) else None
        if not m:
            continue
        left, right = split_endpoint(m.group(1)), split_endpoint(m.group(2))
        to_left = (int(m.group(3)), int(m.group(4)), m.group(5))
        from_left = (int(m.group(6)), int(m.group(7)), m.group(8))
        compared_flows += 1
        mine = flows.get((section, left[0], left[1], right[0], right[1]))
        if mine is not None and len(mine) == 1:
            sent, received = (mine[0][0], mine[0][1]), (mine[0][2], mine[0][3])
        else:
            mine = flows.get((section, right[0], right[1], left[0], left[1]))
            if mine is None or len(mine) != 1:
                differences.append("conversation %s <-> %s: %s flows" %
                                   (m.group(1), m.group(2), 0 if mine is None else len(mine)))
                continue
            sent, received = (mine[0][2], mine[0][3]), (mine[0][0], mine[0][1])
        for what, ours, theirs in (("->", sent, from_left), ("<-", received, to_left)):
            if ours[0] != theirs[0] or not same_bytes(ours[1], theirs[1], theirs[2]):
                differences.append("conversation %s <-> %s %s: flows %d/%d, tshark %d/%d %s" %
                                   (m.group(1), m.group(2), what, ours[0], ours[1], theirs[0],
                                    theirs[1], theirs[2]))
    tshark_flows = compared_flows
    table_flows = sum(len(v) for v in flows.values())
    if tshark_flows != table_flows:
        differences.append("tshark has %d TCP and UDP conversations, flows has %d TCP and UDP "
                           "flows" % (tshark_flows, table_flows))

    # Hosts.
    hosts = {row[0]: row[1:] for row in db.execute(
        "SELECT ipAddress, pktsSent, bytesSent, pktsReceived, bytesReceived FROM hosts")}
    endpoint = re.compile(r"^(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*$")
    seen = set()
    section = None
    for line in lines:
        if line.startswith("IPv4 Endpoints") or line.startswith("IPv6 Endpoints"):
            section = "hosts"
        elif line.startswith("=") or "Conversations" in line or "IO Statistics" in line:
            section = None if not line.startswith("=") else section
        m = endpoint.match(line) if section == "hosts" else None
        if not m:
            continue
        address = m.group(1)
        _, _, tx_p, tx_b, rx_p, rx_b = (int(g) for g in m.groups()[1:])
        seen.add(address)
        ours = hosts.get(address)
        if ours is None:
            differences.append("endpoint %s: no row in hosts" % address)
        elif tuple(ours) != (tx_p, tx_b, rx_p, rx_b):
            differences.append("endpoint %s: hosts %s, tshark %s" %
                               (address, tuple(ours), (tx_p, tx_b, rx_p, rx_b)))
    for address in sorted(set(hosts) - seen):
        differences.append("host %s: no endpoint in tshark" % address)

    # Time bins, in order from the first record's.
    bins = list(db.execute("SELECT packets, bytes FROM time_bins ORDER BY binStart"))
    interval = re.compile(r"^\|\s*[\d.]+\s*<>\s*[\w.]+\s*\|\s*(\d+)\s*\|\s*(\d+)\s*\|")
    intervals = [(int(m.group(1)), int(m.group(2)))
                 for m in (interval.match(line) for line in lines) if m]
    if len(intervals) != len(bins):
        differences.append("tshark has %d intervals, time_bins %d bins" % (len(intervals), len(bins)))
    for k, (ours, theirs) in enumerate(zip(bins, intervals)):
        if tuple(ours) != theirs:
            differences.append("bin %d: time_bins %s, tshark %s" % (k, tuple(ours), theirs))

    for d in differences:
        print(d)
    print("%d conversations, %d endpoints, %d intervals compared: %d differences" %
          (tshark_flows, len(seen), len(intervals), len(differences)))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
