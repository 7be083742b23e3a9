#!/usr/bin/env bash
# Benchmark of the HTML report on a database of many hosts.
#
#   bench/report.sh BUILD_DIR [HOSTS]
#
# Builds once, under bench/out/, a synthetic database of HOSTS addresses (default
# 1,000,000) with the schema pcapstats writes (taken from a database of the sample
# capture): per host one MAC, two protocols, two ports, a TTL, a ToS value, and one
# conversation each; a tenth of them with an MSS and a SYN window; 100 intervals; and the
# wire-true tables the page's first screen reads: a row of hosts and one flow per host,
# 600 time bins of a second and the capture's record. Then it
# times, alternating, BENCH_REPS times each (default 5):
#   - pcapstats --html bench/out/report.html DB   (the report)
#   - sqlite3 DB with one full scan of every table, the baseline: reading what the
#     report's queries must read at least once
# and prints the median wall times, their ratio, the peak memory and the page's size.
# Needs GNU time (/usr/bin/time) and the sqlite3 shell.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [HOSTS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
hosts=${2:-1000000}
cd "$(dirname "$0")/.."
out=$PWD/bench/out
reps=${BENCH_REPS:-5}
pcapstats=${PCAPSTATS:-$build/pcapstats}

. bench/common.sh
command -v sqlite3 >/dev/null || die "needs the sqlite3 shell (Debian package: sqlite3)"
[ -x "$pcapstats" ] || die "missing $pcapstats (build first: make build)"
case $hosts in '' | *[!0-9]* | 0) die "HOSTS must be a positive number" ;; esac
case $reps in '' | *[!0-9]* | 0) die "BENCH_REPS must be a positive number" ;; esac

mkdir -p "$out"
db=$out/hosts-$hosts-wire.sqlite3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ ! -s "$db" ]; then
    echo "Building $db ..." >&2
    "$pcapstats" --no-progress -o "$scratch/schema.sqlite3" data/sample.pcap >/dev/null
    rm -f "$db.tmp"
    sqlite3 "$scratch/schema.sqlite3" .schema | sqlite3 "$db.tmp"
    # Host i: 10.a.b.c for i below 2^24; rates and sizes vary with i so that the top-N
    # queries have real work to do.
    sqlite3 "$db.tmp" >/dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
BEGIN;
CREATE TEMP TABLE h AS
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $hosts)
  SELECT i, '10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || '.' || (i & 255) AS ip,
         (i * 2654435761) % 100000 AS w FROM n;
INSERT INTO ip_statistics SELECT ip, w % 5000, (w * 7) % 5000, (w % 5000) * 0.7,
  ((w * 7) % 5000) * 0.7, 10.0, 1.0, 'A-private', 0, 0 FROM h;
INSERT INTO ip_mac SELECT ip, printf('02:00:%02x:%02x:%02x:%02x', (i >> 24) & 255,
  (i >> 16) & 255, (i >> 8) & 255, i & 255) FROM h;
INSERT INTO ip_protocols SELECT ip, 'IPv4', (w * 7) % 5000 FROM h;
INSERT INTO ip_protocols SELECT ip, CASE WHEN i % 3 THEN 'TCP' ELSE 'UDP' END,
  (w * 7) % 5000 FROM h;
INSERT INTO ip_ports SELECT ip, 'out', 1024 + w % 60000, (w * 7) % 5000 FROM h;
INSERT INTO ip_ports SELECT ip, 'in', CASE WHEN i % 4 THEN 443 ELSE 1 + w % 1024 END,
  w % 5000 FROM h;
INSERT INTO ip_ttl SELECT ip, CASE i % 3 WHEN 0 THEN 64 WHEN 1 THEN 128 ELSE 32 + w % 224 END,
  (w * 7) % 5000 FROM h;
INSERT INTO ip_tos SELECT ip, (w % 8) * 8, (w * 7) % 5000 FROM h;
INSERT INTO tcp_mss_dist SELECT ip, 1200 + w % 300, 1 + w % 3 FROM h WHERE i % 10 = 0;
INSERT INTO tcp_syn_win SELECT ip, 8192 + w % 57000, 1 + w % 3 FROM h WHERE i % 10 = 0;
INSERT INTO conv_statistics SELECT ip, 1024 + w % 60000, '192.0.2.' || (i % 200), 443,
  2 + w % 3000, 1000 + w % 5000, w * 10, 1, 10000 + w FROM h;
INSERT INTO file_statistics VALUES ($hosts * 10, '600.0', '2026-01-01 00:00:00.000000',
  '2026-01-01 00:10:00.000000', $hosts / 60.0, 0, 10, 1.5, 1.5);
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 100)
INSERT INTO interval_statistics SELECT CAST(1767225600000000 + k * 6000000 AS TEXT),
  $hosts / 10 + k * 17 % 1000, $hosts / 12.0, 9.5, 9.4, 12.1, 12.0, k * 100, k, $hosts / 10,
  $hosts / 100, k % 3, k % 5, 0, k % 2 FROM n;
INSERT INTO hosts (ipAddress, pktsSent, pktsReceived, bytesSent, bytesReceived, firstSeen,
  lastSeen, peers, dstPorts, flowsInitiated, flowsAccepted)
  SELECT ip, (w * 7) % 5000, w % 5000, ((w * 7) % 5000) * 700, (w % 5000) * 700,
  1767225600000000 + i, 1767226200000000 - i, 1 + w % 50, 1 + w % 20, 1, 0 FROM h;
INSERT INTO flows (flowId, protocol, srcAddress, srcPort, dstAddress, dstPort, firstSeen,
  lastSeen, duration, pktsForward, bytesForward, pktsBackward, bytesBackward, synCount,
  finCount, rstCount, flagsForward, flagsBackward, endReason)
  SELECT i, CASE WHEN i % 3 THEN 6 ELSE 17 END, ip, 1024 + w % 60000, '192.0.2.' || (i % 200),
  443, 1767225600000000 + i, 1767225600000000 + i + w * 10, w * 10, 1 + w % 3000,
  (1 + w % 3000) * 600, w % 2000, (w % 2000) * 900, 1, 1, 0, 27, 27, 'fin' FROM h;
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 599)
INSERT INTO time_bins (binStart, binEnd, packets, bytes, ipv4Packets, ipv6Packets, tcpPackets,
  udpPackets, icmpPackets, synPackets, sources, destinations, newSources, newDestinations,
  srcEntropy, dstEntropy, flowsStarted, outOfOrder, cutRecords, undecodedRecords,
  checksumCorrect, checksumIncorrect)
  SELECT 1767225600000000 + k * 1000000, 1767225601000000 + k * 1000000, $hosts / 60,
  $hosts * 12, $hosts / 60, 0, $hosts / 90, $hosts / 180, 0, $hosts / 600, $hosts / 600,
  200, $hosts / 600, 0, 12.5, 7.6, $hosts / 600, 0, 0, 0, NULL, NULL FROM n;
INSERT INTO capture_info (fileName, fileBytes, sha256, format, linkTypes, snapLengths, records,
  cutRecords, outOfOrderRecords, undecodedRecords, noIpRecords, vlanTaggedRecords,
  firstTimestamp, lastTimestamp, firstTime, lastTime, binWidth, flowIdle, flowActive, options,
  timeZone, version, runStarted, runSeconds, warnings)
  VALUES ('hosts.pcap', $hosts * 8000, printf('%064d', 0), 'pcap', 'EN10MB', '65535',
  $hosts * 10, 0, 0, 0, 0, 0, 1767225600000000, 1767226200000000, '2026-01-01T00:00:00.000000Z',
  '2026-01-01T00:10:00.000000Z', 1000000, 120000000, 1800000000, '', 'UTC', 'bench', '', 0,
  NULL);
COMMIT;
SQL
    mv "$db.tmp" "$db"
fi

page=$out/report.html
scan="SELECT count(*), total(length(ipAddress)) FROM ip_statistics;
SELECT count(*), total(length(macAddress)) FROM ip_mac;
SELECT count(*), total(protocolCount) FROM ip_protocols;
SELECT count(*), total(portCount) FROM ip_ports;
SELECT count(*), total(ttlCount) FROM ip_ttl;
SELECT count(*), total(tosCount) FROM ip_tos;
SELECT count(*), total(mssCount) FROM tcp_mss_dist;
SELECT count(*), total(winCount) FROM tcp_syn_win;
SELECT count(*), total(pktsCount) FROM conv_statistics;
SELECT count(*) FROM interval_statistics;"

: >"$scratch/report" && : >"$scratch/scan"
for ((r = 1; r <= reps; ++r)); do
    /usr/bin/time -f "%e %M" -a -o "$scratch/report" "$pcapstats" --html "$page" "$db"
    /usr/bin/time -f "%e %M" -a -o "$scratch/scan" sqlite3 "$db" "$scan" >/dev/null
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
report_s=$(cut -d' ' -f1 "$scratch/report" | median)
scan_s=$(cut -d' ' -f1 "$scratch/scan" | median)
report_kib=$(cut -d' ' -f2 "$scratch/report" | sort -n | tail -1)
scan_kib=$(cut -d' ' -f2 "$scratch/scan" | sort -n | tail -1)
bytes=$(stat -c %s "$page")

awk -v hosts="$hosts" -v reps="$reps" -v rs="$report_s" -v ss="$scan_s" -v rk="$report_kib" \
    -v sk="$scan_kib" -v bytes="$bytes" -v dbbytes="$(stat -c %s "$db")" 'BEGIN {
    printf "%-44s %10s %8s %10s\n", "command (" hosts " hosts, " reps " runs)", "median s", "ratio", "peak MiB"
    printf "%-44s %10.2f %8.2f %10.1f\n", "sqlite3: one scan of every table", ss, 1, sk / 1024
    printf "%-44s %10.2f %8.2f %10.1f\n", "pcapstats --html", rs, rs / ss, rk / 1024
    printf "page: %d bytes (%.2f MB); database: %d bytes\n", bytes, bytes / 1e6, dbbytes
}'
rm -f "$page"
