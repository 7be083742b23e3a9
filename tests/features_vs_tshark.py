#!/usr/bin/env python3
"""Holds the flow_features table of a database to a computation of its own from tshark's
per-packet fields of the same capture.

    features_vs_tshark.py CAPTURE DATABASE [ACTIVITY_GAP_SECONDS]

Every packet tshark reads with an IP layer is given to the flow of the flows table with its
key (protocol, addresses and ports; an ICMP query by requester, replier and identifier)
whose time span holds it, so that the flows table's own grouping and splitting decide
which packets form a flow. Each feature of each flow is then computed from tshark's fields
(frame.time_epoch, frame.len, ip.hdr_len, tcp.flags, tcp.len, tcp.hdr_len, udp.length,
ip.ttl, tcp.window_size_value, the SYN's options, ...) as docs/tables.md defines it, in
exact integers, and compared: integers exactly, means and deviations to 1e-9 relative.
Meant for captures whose IPv6 packets carry no extension headers but fragment headers.

Prints every difference (the first 50) and one summary line; exit 0 when there is none, 1
when there are, 77 when tshark is missing.
"""
import math
import shutil
import sqlite3
import subprocess
import sys
from fractions import Fraction

FIELDS = [
    "frame.number", "frame.time_epoch", "frame.len",
    "ip.src", "ip.dst", "ip.proto", "ip.hdr_len", "ip.len", "ip.ttl",
    "ip.flags.mf", "ip.frag_offset",
    "ipv6.src", "ipv6.dst", "ipv6.nxt", "ipv6.plen", "ipv6.hlim", "ipv6.fraghdr.offset",
    "ipv6.fraghdr.nxt",
    "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.len", "tcp.hdr_len",
    "tcp.window_size_value", "tcp.options.mss_val", "tcp.options.wscale.shift",
    "udp.srcport", "udp.dstport", "udp.length",
    "icmp.type", "icmp.code", "icmp.ident", "icmpv6.type", "icmpv6.code",
    "icmpv6.echo.identifier",
]
QUERY_V4 = {8: 8, 0: 8, 13: 13, 14: 13, 15: 15, 16: 15, 17: 17, 18: 17}
QUERY_V6 = {128: 128, 129: 128}


def micros(epoch):
    seconds, _, fraction = epoch.partition(".")
    fraction = (fraction + "000000")[:6]
    sign = -1 if seconds.startswith("-") else 1
    return int(seconds) * 1000000 + sign * int(fraction)


def number(text, base=10):
    if text == "":
        return None
    return int(text.split(",")[0], 0 if base == 0 else base)


def packets(capture):
    out = subprocess.run(
        ["tshark", "-n", "-r", capture, "-o", "ip.defragment:FALSE",
         "-o", "ipv6.defragment:FALSE", "-T", "fields", "-E", "separator=\t",
         "-E", "occurrence=f"] + sum((["-e", f] for f in FIELDS), []),
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        values = line.split("\t")
        values += [""] * (len(FIELDS) - len(values))
        yield dict(zip(FIELDS, values))


def view(p):
    """The packet as the features read it, or None without an IP layer."""
    if p["ip.src"]:
        src, dst, proto = p["ip.src"], p["ip.dst"], number(p["ip.proto"])
        ip_header = number(p["ip.hdr_len"])
        ttl = number(p["ip.ttl"])
        later_fragment = (number(p["ip.frag_offset"]) or 0) > 0
        fragment = later_fragment or p["ip.flags.mf"] in ("1", "True")
    elif p["ipv6.src"]:
        src, dst, proto = p["ipv6.src"], p["ipv6.dst"], number(p["ipv6.nxt"])
        ip_header = 40
        ttl = number(p["ipv6.hlim"])
        later_fragment = (number(p["ipv6.fraghdr.offset"]) or 0) > 0
        fragment = p["ipv6.fraghdr.offset"] != ""
        if fragment:
            ip_header += 8
            proto = number(p["ipv6.fraghdr.nxt"])
    else:
        return None
    v = {"ts": micros(p["frame.time_epoch"]), "size": number(p["frame.len"]), "src": src,
         "dst": dst, "ttl": ttl, "ip_header": ip_header, "later_fragment": later_fragment,
         "fragment": fragment, "tcp": False, "decoded": False, "flags": 0, "payload": 0,
         "transport_header": 0, "sport": 0, "dport": 0, "query": None, "proto": proto}
    # By the outer protocol: an ICMP error's quoted headers come after it.
    if proto == 6 and p["tcp.srcport"] and not later_fragment:
        v["tcp"] = True
        v["sport"], v["dport"] = number(p["tcp.srcport"]), number(p["tcp.dstport"])
        if p["tcp.flags"]:
            v["flags"] = number(p["tcp.flags"], 0) & 0xFF
        if p["tcp.hdr_len"]:
            v["transport_header"] = number(p["tcp.hdr_len"])
            v["payload"] = number(p["tcp.len"]) or 0
        if p["tcp.window_size_value"]:
            v["decoded"] = True
            v["window"] = number(p["tcp.window_size_value"])
            v["mss"] = number(p["tcp.options.mss_val"])
            v["wscale"] = number(p["tcp.options.wscale.shift"])
    elif proto == 17 and p["udp.srcport"] and not later_fragment:
        v["sport"], v["dport"] = number(p["udp.srcport"]), number(p["udp.dstport"])
        if p["udp.length"]:
            v["transport_header"] = 8
            v["payload"] = max(0, number(p["udp.length"]) - 8)
    elif proto in (1, 58) and (p["icmp.type"] or p["icmpv6.type"]) and not later_fragment:
        v6 = proto == 58
        icmp_type = number(p["icmpv6.type"] if v6 else p["icmp.type"])
        code = number(p["icmpv6.code"] if v6 else p["icmp.code"])
        v["sport"], v["dport"] = icmp_type, code
        v["transport_header"] = 8
        ident = number(p["icmpv6.echo.identifier"] if v6 else p["icmp.ident"], 0)
        request = (QUERY_V6 if v6 else QUERY_V4).get(icmp_type)
        if request is not None and ident is not None:
            v["query"] = (request, ident, request == icmp_type)
    return v


def stats(values):
    """min, max, mean, population deviation of integers; None for none."""
    if not values:
        return None
    n = len(values)
    s = sum(values)
    q = sum(x * x for x in values)
    variance = Fraction(n * q - s * s, n * n)
    return (min(values), max(values), Fraction(s, n),
            math.sqrt(variance.numerator) / math.sqrt(variance.denominator))


def gaps(times):
    """The gaps of a sequence in record order: how far each moved the latest time on."""
    out = []
    latest = None
    for t in times:
        if latest is not None:
            out.append(max(0, t - latest))
            latest = max(latest, t)
        else:
            latest = t
    return out


def features(flow, members, activity_gap):
    protocol = flow["protocol"]
    tcp, ports = protocol == 6, protocol in (6, 17)
    d = {0: [v for v, forward in members if forward], 1: [v for v, forward in members if not forward]}
    row = {}
    for name, group in (("fwdPktSize", d[0]), ("bwdPktSize", d[1]), ("pktSize", [v for v, _ in members])):
        row.update(zip([name + s for s in ("Min", "Max", "Mean", "Std")],
                       stats([v["size"] for v in group]) or (None,) * 4))
    for name, group in (("fwdIat", d[0]), ("bwdIat", d[1]), ("iat", [v for v, _ in members])):
        row.update(zip([name + s + "Us" for s in ("Min", "Max", "Mean", "Std")],
                       stats(gaps([v["ts"] for v in group])) or (None,) * 4))
    for k, prefix in ((0, "fwd"), (1, "bwd")):
        group = d[k]
        row[prefix + "PayloadBytes"] = sum(v["payload"] for v in group) if ports else None
        row[prefix + "HeaderBytes"] = sum(v["ip_header"] + v["transport_header"] for v in group)
        row[prefix + "PayloadPkts"] = (sum(1 for v in group if v["tcp"] and v["payload"] > 0)
                                       if tcp else None)
        for bit, flag in enumerate(("Fin", "Syn", "Rst", "Psh", "Ack", "Urg", "Ece", "Cwr")):
            row[prefix + flag + "Count"] = (sum(1 for v in group if v["tcp"] and v["flags"] >> bit & 1)
                                            if tcp else None)
        decoded = [v for v in group if v["decoded"]]
        row[prefix + "InitWindow"] = decoded[0]["window"] if decoded else None
        syns = [v for v in decoded if v["flags"] & 0x02]
        row[prefix + "SynMss"] = syns[0]["mss"] if syns else None
        row[prefix + "SynWindowScale"] = syns[0]["wscale"] if syns else None
        row[prefix + "FirstTtl"] = group[0]["ttl"] if group else None
    # Activity and idle periods over the flow's gaps.
    times = [v["ts"] for v, _ in members]
    idle, active = [], []
    latest = start = times[0]
    for t in times[1:]:
        gap = max(0, t - latest)
        if gap > activity_gap:
            idle.append(gap)
            active.append(latest - start)
            start = t
        latest = max(latest, t)
    active.append(latest - start)
    row["activeCount"] = len(active)
    row["activeMeanUs"] = Fraction(sum(active), len(active))
    row["activeMaxUs"] = max(active)
    row["idleCount"] = len(idle)
    row["idleMeanUs"] = Fraction(sum(idle), len(idle)) if idle else None
    row["idleMaxUs"] = max(idle) if idle else None
    return row


def same(mine, theirs):
    if mine is None or theirs is None:
        return mine is None and theirs is None
    if isinstance(theirs, int) and not isinstance(theirs, bool):
        return mine == theirs
    theirs = float(theirs)
    return abs(mine - theirs) <= 1e-9 * max(abs(mine), abs(theirs)) or abs(mine - theirs) < 1e-12


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    capture, database = sys.argv[1], sys.argv[2]
    activity_gap = round(float(sys.argv[3]) * 1e6) if len(sys.argv) == 4 else 5000000
    if shutil.which("tshark") is None:
        print("tshark is not installed", file=sys.stderr)
        return 77
    db = sqlite3.connect(database)
    db.row_factory = sqlite3.Row
    flows = [dict(r) for r in db.execute("SELECT * FROM flows ORDER BY flowId")]
    stored = {r["flowId"]: dict(r) for r in db.execute("SELECT * FROM flow_features")}
    # The flows by key: ports are the ends' for TCP and UDP, ICMP's type and code otherwise.
    by_key = {}
    for f in flows:
        if f["icmpId"] is not None:
            key = ("q", f["protocol"], f["srcAddress"], f["dstAddress"], f["icmpId"],
                   (QUERY_V6 if f["protocol"] == 58 else QUERY_V4)[f["srcPort"]])
        elif f["protocol"] in (6, 17):
            key = (f["protocol"],) + tuple(sorted([(f["srcAddress"], f["srcPort"]),
                                                   (f["dstAddress"], f["dstPort"])]))
        else:
            key = (f["protocol"], frozenset([f["srcAddress"], f["dstAddress"]]), f["srcPort"],
                   f["dstPort"])
        by_key.setdefault(key, []).append(f)
        f["members"] = []
    unplaced = 0
    fragments = {}
    for p in packets(capture):
        v = view(p)
        if v is None:
            continue
        candidates = []
        if v["later_fragment"]:
            candidates = fragments.get((v["src"], v["dst"]), [])
        else:
            protocol = v["proto"]
            if v["query"] is not None:
                request, ident, is_request = v["query"]
                a, b = (v["src"], v["dst"]) if is_request else (v["dst"], v["src"])
                candidates = by_key.get(("q", protocol, a, b, ident, request), [])
            elif protocol in (6, 17):
                candidates = by_key.get((protocol,) + tuple(sorted(
                    [(v["src"], v["sport"]), (v["dst"], v["dport"])])), [])
            else:
                candidates = by_key.get((protocol, frozenset([v["src"], v["dst"]]),
                                         v["sport"], v["dport"]), [])
        placed = None
        for f in candidates:
            if f["firstSeen"] <= v["ts"] <= f["lastSeen"] and \
                    len(f["members"]) < f["pktsForward"] + f["pktsBackward"]:
                placed = f
                break
        if placed is None:
            unplaced += 1
            continue
        if v["fragment"] and not v["later_fragment"]:
            fragments.setdefault((v["src"], v["dst"]), []).insert(0, placed)
        if v["query"] is not None:
            forward = v["query"][2]
        elif v["later_fragment"]:
            forward = v["src"] == placed["srcAddress"]
        elif placed["protocol"] in (6, 17):
            forward = v["src"] == placed["srcAddress"] and v["sport"] == placed["srcPort"]
        else:
            forward = v["src"] == placed["srcAddress"]
        placed["members"].append((v, forward))

    differences = []
    compared = values = 0
    worst = 0.0  # the largest relative difference of a mean or deviation
    for f in flows:
        members = f["members"]
        if len(members) != f["pktsForward"] + f["pktsBackward"] or \
                sum(1 for _, fw in members if fw) != f["pktsForward"]:
            differences.append("flow %d: %d packets placed, the table has %d/%d" %
                               (f["flowId"], len(members), f["pktsForward"], f["pktsBackward"]))
            continue
        mine = stored.get(f["flowId"])
        if mine is None:
            differences.append("flow %d: no row in flow_features" % f["flowId"])
            continue
        compared += 1
        for name, theirs in features(f, members, activity_gap).items():
            values += 1
            if isinstance(theirs, Fraction) and mine[name] is not None and theirs != 0:
                worst = max(worst, float(abs(Fraction(mine[name]) - theirs) / abs(theirs)))
            elif not isinstance(theirs, (Fraction, int)) and theirs and mine[name] is not None:
                worst = max(worst, abs(mine[name] - theirs) / abs(theirs))
            if not same(mine[name], theirs):
                differences.append("flow %d %s: flow_features %r, computed %r" %
                                   (f["flowId"], name, mine[name],
                                    float(theirs) if isinstance(theirs, Fraction) else theirs))
    for line in differences[:50]:
        print(line)
    print("%d flows, %d values compared, %d packets placed in no flow: %d differences; "
          "largest relative difference of a mean or deviation %.3g" %
          (compared, values, unplaced, len(differences), worst))
    return 1 if differences or unplaced else 0


if __name__ == "__main__":
    sys.exit(main())
