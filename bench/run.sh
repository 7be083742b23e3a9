#!/usr/bin/env bash
# Benchmark: pcapstats against a bare libtins parse of the same captures, and against
# tshark and mergecap when they are installed.
#
#   bench/run.sh BUILD_DIR
#
# Generates its captures once (regenerated when make_capture is rebuilt), runs every
# command several times, alternating the commands so that drifts of the machine hit them
# alike, and prints a table of median wall times and peak memory, then each goal's ratio.
#
# Environment:
#   BENCH_ONLY         comma-separated workloads to run (default: all of them):
#                      large   the 2M capture, in order and 10% out of order, and 200k
#                      closes  the share of the pass spent closing intervals (2M captures)
#                      tshark  tshark on the 2M capture
#                      merge   the merge of 200k into 2M, against mergecap
#                      flood   SYN floods of 1M and 200k new sources, tshark on the 1M one,
#                              and the phases of one run on the 1M one
#                      long    the 2M capture five times over (10M) against the 2M one
#                      wire    the 2M capture with the four wire-true tables against the
#                              eleven alone (--no-wire-tables), with and without --tests, and
#                              against openssl dgst -sha256 of the file; the
#                              10M long capture with a flow idle timeout (60 s) shorter than
#                              its copies' shift, against the 2M one
#                      labels  the 200k capture merged into the 2M one, with the record
#                              file of the merge (--labels) against without
#                      batch   bench/batch.sh: several captures in one command
#                      pcapng  the 2M capture as pcapng (editcap) against it as pcap
#                      damaged the 2M capture's records behind a damaged radiotap header
#                              (its length past every record), and 2M records of 13-byte
#                              Ethernet frames (make_capture damaged), against the 2M capture
#                      select  the 2M capture with a --filter that keeps every record, and
#                              with --tunnels (it holds no tunnel), against neither
#                      features the 2M capture and the 1M flood with --features against
#                              the same without, and the build BENCH_BASELINE names (when
#                              set) without, alternating; the most flows alive at once
#                      gaps    the 2M capture five times over, the copies 1,000 s apart
#                              (flows idle in between), against the 2M one, at the default
#                              idle timeout
#   BENCH_REPS         runs of each command (default 5)
#   BENCH_TSHARK_REPS  runs of tshark (default 3)
#   BENCH_FLOOD_REPS   runs of each command on the 1M flood (default 3)
#   BENCH_LONG_REPS    runs of each command of the long workload (default 3)
#   BENCH_CAPTURES     directory of the captures (default bench/out)
#   BENCH_KEEP_CAPTURES=1  reuse existing captures even when make_capture is newer
#   PCAPSTATS          the binary to time (default BUILD_DIR/pcapstats)
#   BENCH_BASELINE     an earlier build's pcapstats, timed beside it by the features
#                      workload (its runs without --features)
# Needs GNU time (/usr/bin/time, Debian package "time") and sqlite3 (to count the hosts); the
# wire workload needs openssl.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
out=$PWD/bench/out
caps=${BENCH_CAPTURES:-$out}
reps=${BENCH_REPS:-5}
tshark_reps=${BENCH_TSHARK_REPS:-3}
flood_reps=${BENCH_FLOOD_REPS:-3}
long_reps=${BENCH_LONG_REPS:-3}
only=${BENCH_ONLY:-large,closes,tshark,merge,flood,long,wire,labels,batch,pcapng,damaged,select,features,gaps}
baseline=${BENCH_BASELINE:-}
pcapstats=${PCAPSTATS:-$build/pcapstats}
make_capture=$build/make_capture
bare_parse=$build/bare_parse
interval_share=$build/interval_share
phase_times=$build/phase_times
live_flows=$build/live_flows

. bench/common.sh
command -v sqlite3 >/dev/null || die "needs sqlite3 (Debian package: sqlite3)"
for tool in "$pcapstats" "$make_capture" "$bare_parse" "$interval_share" "$phase_times" \
    "$live_flows"; do
    [ -x "$tool" ] || die "missing $tool (build first: make build)"
done
for n in "$reps" "$flood_reps" "$long_reps"; do
    case $n in '' | *[!0-9]* | 0) die "BENCH_REPS, BENCH_FLOOD_REPS and BENCH_LONG_REPS must be positive numbers" ;; esac
done
case $tshark_reps in '' | *[!0-9]*) die "BENCH_TSHARK_REPS must be a number" ;; esac
for w in ${only//,/ }; do
    case $w in large | closes | tshark | merge | flood | long | wire | labels | batch | pcapng | damaged | select | features | gaps) ;; *) die "unknown workload in BENCH_ONLY: $w" ;; esac
done
have_tshark=$(command -v tshark || true)
have_mergecap=$(command -v mergecap || true)

# wanted WORKLOAD: whether BENCH_ONLY names it.
wanted() {
    case ",$only," in *",$1,"*) return 0 ;; esac
    return 1
}

mkdir -p "$out" "$caps"
results=$out/results.raw
: >"$results"
meta=$out/captures.raw
: >"$meta"
shares=$out/interval-share.raw
: >"$shares"
phases=$out/phases.raw
: >"$phases"
lives=$out/live-flows.raw
: >"$lives"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# capture NAME MODE ARGS...: generates NAME in the captures directory unless it exists and
# is newer than the generator. Written under a temporary name and renamed, so that a
# capture that is there is whole.
capture() {
    local name=$1 mode=$2 file=$caps/$1
    shift 2
    if [ ! -s "$file" ] || { [ "${BENCH_KEEP_CAPTURES:-}" != 1 ] && [ "$make_capture" -nt "$file" ]; }; then
        echo "bench: generating $name" >&2
        "$make_capture" "$mode" "$file.tmp.$$" "$@"
        mv "$file.tmp.$$" "$file"
    fi
}

# measure KEY COMMAND...: runs the command under GNU time and records "KEY wall maxrss_kib
# user_s system_s";
# its output is kept in $scratch/stdout and $scratch/stderr. A failing command ends the
# benchmark: a time of a failed run means nothing.
measure() {
    local key=$1
    shift
    if ! /usr/bin/time -f '%e %M %U %S' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr"; then
        echo "bench: failed: $*" >&2
        tail -n 20 "$scratch/stderr" >&2
        exit 1
    fi
    echo "$key $(tail -n 1 "$scratch/time")" >>"$results"
}

# Packets (as the baseline reads them) and hosts (rows of ip_statistics, counted in the
# first database pcapstats writes) of each capture, recorded in $meta as
# "packets NAME LABEL COUNT" and "hosts NAME COUNT".
declare -A packets hosts
db=$out/run.sqlite3

# warm NAME LABEL: reads the capture once (into the page cache) and counts its packets.
warm() {
    local name=$1 label=$2 file=$caps/$1
    [ -z "${packets[$name]:-}" ] || return 0
    echo "bench: $name (warming the page cache)" >&2
    measure warmup "$bare_parse" "$file"
    packets[$name]=$(tail -n 1 "$scratch/stderr")
    case ${packets[$name]} in
        '' | *[!0-9]*) die "bare_parse gave no packet count for $name" ;;
    esac
    echo "packets $name $label ${packets[$name]}" >>"$meta"
}

# round NAME: one run of pcapstats, pcapstats --tests and the baseline on the capture.
round() {
    local file=$caps/$1
    rm -f "$db"
    measure "$1|pcapstats" "$pcapstats" -o "$db" --no-progress "$file"
    if [ -z "${hosts[$1]:-}" ]; then
        hosts[$1]=$(sqlite3 "$db" 'SELECT COUNT(*) FROM ip_statistics')
        echo "hosts $1 ${hosts[$1]}" >>"$meta"
    fi
    rm -f "$db"
    measure "$1|pcapstats --tests" "$pcapstats" -o "$db" --tests --no-progress "$file"
    rm -f "$db"
    measure "$1|bare_parse" "$bare_parse" "$file"
}

tshark_run() {
    measure "$1|tshark conv+endpoints" tshark -q -n -r "$caps/$1" -z conv,tcp -z endpoints,ip
}

if wanted large || wanted closes || wanted tshark || wanted merge || wanted long || wanted pcapng ||
    wanted damaged || wanted wire || wanted labels || wanted select || wanted features || wanted gaps; then
    capture large-2m.pcap large --packets 2000000 --seed 1
fi
if wanted pcapng; then
    command -v editcap >/dev/null || die "the pcapng workload needs editcap (wireshark-common)"
    if [ ! -s "$caps/large-2m.pcapng" ] || [ "$caps/large-2m.pcap" -nt "$caps/large-2m.pcapng" ]; then
        echo "bench: generating large-2m.pcapng" >&2
        editcap -F pcapng "$caps/large-2m.pcap" "$caps/large-2m.pcapng.tmp.$$"
        mv "$caps/large-2m.pcapng.tmp.$$" "$caps/large-2m.pcapng"
    fi
fi
# The 2M capture as radiotap (link type 127) whose header length, the record's bytes 2 and
# 3, is 65535: past every record, so that no record's outermost header can be parsed.
if wanted damaged; then
    if [ ! -s "$caps/damaged-2m.pcap" ] || [ "$caps/large-2m.pcap" -nt "$caps/damaged-2m.pcap" ]; then
        echo "bench: generating damaged-2m.pcap" >&2
        python3 - "$caps/large-2m.pcap" "$caps/damaged-2m.pcap.tmp.$$" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
order = "<" if data[2:4] == b"\xb2\xa1" else ">"
struct.pack_into(order + "I", data, 20, 127)
at = 24
while at + 16 <= len(data):
    caplen = struct.unpack_from(order + "I", data, at + 8)[0]
    if caplen >= 4:
        data[at + 18:at + 20] = b"\xff\xff"
    at += 16 + caplen
open(sys.argv[2], "wb").write(data)
PY
        mv "$caps/damaged-2m.pcap.tmp.$$" "$caps/damaged-2m.pcap"
    fi
fi
# The 2M capture's records cut to 13 bytes: one byte short of an Ethernet header each.
if wanted damaged; then
    capture damaged-eth-2m.pcap damaged --packets 2000000 --seed 1
fi
if wanted large || wanted closes; then
    capture large-2m-disorder10.pcap large --packets 2000000 --seed 1 --disorder 10
fi
if wanted large || wanted merge || wanted labels; then
    capture large-200k.pcap large --packets 200000 --seed 2
fi
# The 200k capture merged into the 2M one, and the record file of the merge: the two
# captures span the same time, so their records alternate in some 400k runs.
if wanted labels; then
    if [ ! -s "$caps/labelled-2m.pcap" ] || [ ! -s "$caps/labelled-2m.labels.csv" ] ||
        { [ "${BENCH_KEEP_CAPTURES:-}" != 1 ] && { [ "$caps/large-2m.pcap" -nt "$caps/labelled-2m.pcap" ] ||
            [ "$caps/large-200k.pcap" -nt "$caps/labelled-2m.pcap" ] ||
            [ "$pcapstats" -nt "$caps/labelled-2m.pcap" ]; }; }; then
        echo "bench: generating labelled-2m.pcap" >&2
        rm -f "$caps/labelled-2m.pcap" "$caps/labelled-2m.labels.csv"
        "$pcapstats" --merge "$caps/large-200k.pcap" -o "$caps/labelled-2m.pcap" "$caps/large-2m.pcap" >/dev/null
    fi
fi
if wanted gaps; then
    capture long-gap-10m.pcap long --copies 5 --packets 2000000 --seed 1 --gap 1000
fi
if wanted flood || wanted features; then
    capture flood-1m.pcap flood --packets 1000000 --seed 1
fi
if wanted flood; then
    capture flood-200k.pcap flood --packets 200000 --seed 1
fi
if wanted long || wanted wire; then
    capture long-10m.pcap long --copies 5 --packets 2000000 --seed 1
fi

if wanted large; then
    for workload in "large-2m.pcap 2M_in_order" "large-2m-disorder10.pcap 2M_10%_out_of_order" \
        "large-200k.pcap 200k"; do
        set -- $workload
        warm "$1" "$2"
        for ((r = 1; r <= reps; r++)); do
            echo "bench: $1 round $r/$reps" >&2
            round "$1"
        done
    done
fi

# Share of the pass (tests on) spent closing intervals, timed inside the pass itself.
if wanted closes; then
    for name in large-2m.pcap large-2m-disorder10.pcap; do
        for ((r = 1; r <= reps; r++)); do
            echo "bench: $name interval closes $r/$reps" >&2
            measure warmup "$interval_share" "$caps/$name"
            echo "$name $(tail -n 1 "$scratch/stderr")" >>"$shares"
        done
    done
fi

if wanted tshark && [ -n "$have_tshark" ]; then
    warm large-2m.pcap 2M_in_order
    for ((r = 1; r <= tshark_reps; r++)); do
        echo "bench: tshark round $r/$tshark_reps" >&2
        tshark_run large-2m.pcap
    done
fi

# Merge of the 200k capture (attack) into the 2M one (base); pcapstats writes next to the
# base and prints the path, which is checked before it is removed.
if wanted merge; then
    warm large-2m.pcap 2M_in_order
    warm large-200k.pcap 200k
    base=$caps/large-2m.pcap
    attack=$caps/large-200k.pcap
    echo "packets merge merge_2M_+_200k $((packets[large-2m.pcap] + packets[large-200k.pcap]))" >>"$meta"
    for ((r = 1; r <= reps; r++)); do
        echo "bench: merge round $r/$reps" >&2
        measure "merge|pcapstats --merge" "$pcapstats" --merge "$attack" "$base"
        # The merged capture, then its record file.
        merged=$(grep -v '^$' "$scratch/stdout" | head -n 1 || true)
        case $merged in
            "$caps"/large-2m_*.pcap) ;;
            *) die "pcapstats --merge printed '$merged', not a file next to the base capture" ;;
        esac
        [ -f "$merged" ] || die "pcapstats --merge printed $merged, which does not exist"
        rm -f "$merged" "${merged%.pcap}.labels.csv"
        if [ -n "$have_mergecap" ]; then
            measure "merge|mergecap" mergecap -F pcap -w "$out/mergecap.pcap" "$base" "$attack"
            rm -f "$out/mergecap.pcap"
        fi
    done
fi

# SYN floods: one new host per packet. tshark runs in the same rounds as pcapstats.
if wanted flood; then
    warm flood-1m.pcap flood_1M
    warm flood-200k.pcap flood_200k
    for ((r = 1; r <= flood_reps; r++)); do
        echo "bench: flood-1m.pcap round $r/$flood_reps" >&2
        round flood-1m.pcap
        if [ -n "$have_tshark" ] && [ "$r" -le "$tshark_reps" ]; then
            tshark_run flood-1m.pcap
        fi
    done
    for ((r = 1; r <= reps; r++)); do
        echo "bench: flood-200k.pcap round $r/$reps" >&2
        round flood-200k.pcap
    done
    # Where the time of one run goes, timed inside it.
    echo "bench: flood-1m.pcap phases" >&2
    rm -f "$db"
    measure warmup "$phase_times" "$caps/flood-1m.pcap" "$db"
    rm -f "$db"
    echo "flood-1m.pcap $(tail -n 1 "$scratch/stderr")" >>"$phases"
fi

# The long capture against the capture it repeats, alternating in the same rounds.
if wanted long; then
    warm long-10m.pcap long_10M
    warm large-2m.pcap 2M_in_order
    for ((r = 1; r <= long_reps; r++)); do
        echo "bench: long-10m.pcap round $r/$long_reps" >&2
        round long-10m.pcap
        round large-2m.pcap
    done
fi

# The four wire-true tables against the eleven alone, alternating in the same rounds; the
# long capture's flows end 60 s after their last packet, well before the next copy starts.
if wanted wire; then
    command -v openssl >/dev/null || die "the wire workload needs openssl (Debian package: openssl)"
    warm large-2m.pcap 2M_in_order
    warm long-10m.pcap long_10M
    for ((r = 1; r <= reps; r++)); do
        echo "bench: wire-true tables round $r/$reps" >&2
        # The SHA-256 of the file, which capture_info holds: no run of every table is shorter.
        measure "large-2m.pcap|openssl dgst -sha256" openssl dgst -sha256 "$caps/large-2m.pcap"
        for tests in "" "--tests"; do
            rm -f "$db"
            measure "large-2m.pcap|four tables $tests" "$pcapstats" -o "$db" --no-progress $tests \
                "$caps/large-2m.pcap"
            rm -f "$db"
            measure "large-2m.pcap|eleven alone $tests" "$pcapstats" -o "$db" --no-progress $tests \
                --no-wire-tables "$caps/large-2m.pcap"
        done
    done
    for ((r = 1; r <= long_reps; r++)); do
        echo "bench: long-10m.pcap, flow idle 60 s, round $r/$long_reps" >&2
        rm -f "$db"
        measure "long-10m.pcap|four tables, idle 60s" "$pcapstats" -o "$db" --no-progress \
            --tests --flow-idle 60 "$caps/long-10m.pcap"
        rm -f "$db"
        measure "large-2m.pcap|four tables, idle 60s" "$pcapstats" -o "$db" --no-progress \
            --tests --flow-idle 60 "$caps/large-2m.pcap"
    done
fi

# A labelled run against the same run without labels, alternating in the same rounds.
if wanted labels; then
    warm labelled-2m.pcap 2M_+_200k_merged
    for ((r = 1; r <= reps; r++)); do
        echo "bench: labels round $r/$reps" >&2
        rm -f "$db"
        measure "labelled-2m.pcap|with --labels" "$pcapstats" -o "$db" --no-progress \
            --labels "$caps/labelled-2m.labels.csv" "$caps/labelled-2m.pcap"
        rm -f "$db"
        measure "labelled-2m.pcap|without labels" "$pcapstats" -o "$db" --no-progress \
            "$caps/labelled-2m.pcap"
    done
fi

# The pcapng block reader against the classic pcap reader, on the same packets.
if wanted pcapng; then
    warm large-2m.pcapng 2M_as_pcapng
    warm large-2m.pcap 2M_in_order
    for ((r = 1; r <= reps; r++)); do
        echo "bench: large-2m.pcapng round $r/$reps" >&2
        round large-2m.pcapng
        round large-2m.pcap
    done
fi

# Records that stay undecoded against records that are decoded, alternating in the same
# rounds.
if wanted damaged; then
    warm large-2m.pcap 2M_in_order
    echo "packets damaged-2m.pcap 2M_damaged_header ${packets[large-2m.pcap]}" >>"$meta"
    echo "packets damaged-eth-2m.pcap 2M_13-byte_Ethernet ${packets[large-2m.pcap]}" >>"$meta"
    for ((r = 1; r <= reps; r++)); do
        echo "bench: damaged-2m.pcap round $r/$reps" >&2
        rm -f "$db"
        measure "damaged-2m.pcap|pcapstats" "$pcapstats" -o "$db" --no-progress "$caps/damaged-2m.pcap"
        rm -f "$db"
        measure "damaged-eth-2m.pcap|pcapstats" "$pcapstats" -o "$db" --no-progress \
            "$caps/damaged-eth-2m.pcap"
        rm -f "$db"
        measure "large-2m.pcap|pcapstats" "$pcapstats" -o "$db" --no-progress "$caps/large-2m.pcap"
    done
fi

# The flow features against the same run without them (and the baseline build without),
# alternating in the same rounds; then the most flows alive at once in each capture.
if wanted features; then
    warm large-2m.pcap 2M_in_order
    warm flood-1m.pcap flood_1M
    for ((r = 1; r <= reps; r++)); do
        echo "bench: --features round $r/$reps" >&2
        for name in large-2m.pcap flood-1m.pcap; do
            [ "$name" = flood-1m.pcap ] && [ "$r" -gt "$flood_reps" ] && continue
            for tests in "" "--tests"; do
                rm -f "$db"
                measure "$name|features $tests" "$pcapstats" -o "$db" --no-progress $tests \
                    --features "$caps/$name"
                rm -f "$db"
                measure "$name|no features $tests" "$pcapstats" -o "$db" --no-progress $tests \
                    "$caps/$name"
                if [ -n "$baseline" ]; then
                    rm -f "$db"
                    measure "$name|baseline $tests" "$baseline" -o "$db" --no-progress $tests \
                        "$caps/$name"
                fi
            done
        done
    done
    if [ -z "${hosts[flood-1m.pcap]:-}" ]; then
        rm -f "$db"
        measure warmup "$pcapstats" -o "$db" --no-progress "$caps/flood-1m.pcap"
        hosts[flood-1m.pcap]=$(sqlite3 "$db" 'SELECT COUNT(*) FROM ip_statistics')
        echo "hosts flood-1m.pcap ${hosts[flood-1m.pcap]}" >>"$meta"
    fi
    for name in large-2m.pcap flood-1m.pcap; do
        measure warmup "$live_flows" "$caps/$name"
        echo "$name $(tail -n 1 "$scratch/stderr")" >>"$lives"
    done
fi

# Copies 1,000 s apart against the capture they repeat, alternating in the same rounds.
if wanted gaps; then
    warm long-gap-10m.pcap long_10M_1000s_apart
    warm large-2m.pcap 2M_in_order
    for ((r = 1; r <= long_reps; r++)); do
        echo "bench: long-gap-10m.pcap round $r/$long_reps" >&2
        for tests in "" "--tests"; do
            rm -f "$db"
            measure "long-gap-10m.pcap|gaps $tests" "$pcapstats" -o "$db" --no-progress $tests \
                "$caps/long-gap-10m.pcap"
            rm -f "$db"
            measure "large-2m.pcap|gaps $tests" "$pcapstats" -o "$db" --no-progress $tests \
                "$caps/large-2m.pcap"
        done
    done
fi

# What reading through a filter and looking into tunnels cost where neither leaves anything
# out or finds anything, alternating in the same rounds. The filter is one libpcap must
# run for each record (its optimiser folds one that always holds, such as "ip or not ip").
if wanted select; then
    warm large-2m.pcap 2M_in_order
    for ((r = 1; r <= reps; r++)); do
        echo "bench: select round $r/$reps" >&2
        for option in "" "--filter" "--tunnels"; do
            args=()
            case $option in
                --filter) args=(--filter "len >= 1") ;;
                --tunnels) args=(--tunnels) ;;
            esac
            rm -f "$db"
            measure "large-2m.pcap|select ${option:-none}" "$pcapstats" -o "$db" --no-progress \
                "${args[@]}" "$caps/large-2m.pcap"
        done
    done
fi

# The table: median wall time, its ratio to the reference (the baseline for the captures,
# mergecap for the merge), largest peak RSS, that peak per packet and per host; then the
# goals as ratios of medians of this run.
report() {
    awk '
    function median(list,    a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) {
            t = a[i]
            for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
            a[j + 1] = t
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function have(k) { return (k in med) && med[k] > 0 }
    function peak(name,    a, b) {
        a = rss[name "|pcapstats"] + 0; b = rss[name "|pcapstats --tests"] + 0
        return a > b ? a : b
    }
    FILENAME == ARGV[1] && $1 == "packets" {
        label[$2] = $3; gsub(/_/, " ", label[$2]); count_of[$2] = $4
        next
    }
    FILENAME == ARGV[1] && $1 == "hosts" { hosts_of[$2] = $3; next }
    FILENAME == ARGV[1] { next }
    FILENAME == ARGV[2] { live[$1] = $2; next }
    $1 != "warmup" {
        key = $0
        sub(/ [^ ]+ [^ ]+ [^ ]+ [^ ]+$/, "", key)
        if (!(key in runs)) order[++count] = key
        runs[key]++
        walls[key] = walls[key] " " $(NF - 3)
        if ($NF + $(NF - 1) > 0) sys_shares[key] = sys_shares[key] " " $NF / ($NF + $(NF - 1))
        if ($(NF - 2) + 0 > rss[key] + 0) rss[key] = $(NF - 2)
    }
    END {
        for (i = 1; i <= count; i++) {
            med[order[i]] = median(walls[order[i]])
            sys_share[order[i]] = order[i] in sys_shares ? median(sys_shares[order[i]]) : 0
        }
        printf "%-22s %-24s %4s %9s %8s %9s %8s %8s %6s\n", "capture", "command", "runs", \
            "median s", "ratio", "peak MiB", "B/packet", "B/host", "sys %"
        for (i = 1; i <= count; i++) {
            k = order[i]
            split(k, part, "|")
            ref = part[1] == "merge" ? "merge|mergecap" : part[1] "|bare_parse"
            ratio = have(ref) ? sprintf("%.2fx", med[k] / med[ref]) : "-"
            per_host = hosts_of[part[1]] > 0 ? sprintf("%.0f", rss[k] * 1024 / hosts_of[part[1]]) : "-"
            printf "%-22s %-24s %4d %9.2f %8s %9.1f %8.1f %8s %6.1f\n", label[part[1]], part[2], \
                runs[k], med[k], ratio, rss[k] / 1024, rss[k] * 1024 / count_of[part[1]], per_host, \
                sys_share[k] * 100
        }
        for (c = 1; c <= 2; c++) {
            cmd = c == 1 ? "pcapstats" : "bare_parse"
            big = "large-2m.pcap|" cmd
            small = "large-200k.pcap|" cmd
            if (have(big) && have(small)) {
                printf "growth 200k -> 2M (x%.1f packets): %s x%.2f time\n", \
                    count_of["large-2m.pcap"] / count_of["large-200k.pcap"], cmd, med[big] / med[small]
            }
        }
        print ""
        print "goals (ratios of medians of this run):"
        f = "flood-1m.pcap"
        if (have(f "|pcapstats --tests") && have(f "|tshark conv+endpoints"))
            printf "  flood 1M, --tests against tshark: %.2fx (goal <= 0.5)\n", \
                med[f "|pcapstats --tests"] / med[f "|tshark conv+endpoints"]
        if (have(f "|pcapstats --tests"))
            printf "  flood 1M, --tests system time: %.1f%% of its CPU time (goal < 15%%)\n", \
                sys_share[f "|pcapstats --tests"] * 100
        if (have(f "|pcapstats") && have(f "|tshark conv+endpoints"))
            printf "  flood 1M, tests off against tshark: %.2fx\n", \
                med[f "|pcapstats"] / med[f "|tshark conv+endpoints"]
        if (have(f "|pcapstats --tests") && hosts_of[f] > 0)
            printf "  flood 1M, --tests peak per host: %.0f B over %d hosts (goal <= 500)\n", \
                rss[f "|pcapstats --tests"] * 1024 / hosts_of[f], hosts_of[f]
        b = "large-2m.pcap"
        if (have(b "|pcapstats") && have(b "|bare_parse"))
            printf "  2M, tests off against the bare parse: %.2fx (goal <= 2.0)\n", \
                med[b "|pcapstats"] / med[b "|bare_parse"]
        if (have(b "|pcapstats --tests") && have(b "|bare_parse"))
            printf "  2M, --tests against the bare parse: %.2fx (goal <= 2.5)\n", \
                med[b "|pcapstats --tests"] / med[b "|bare_parse"]
        if (have(b "|pcapstats") && have(b "|pcapstats --tests"))
            printf "  2M, peak %.1f MiB = 16 MiB + %.1f B/packet (goal <= 8)\n", \
                peak(b) / 1024, (peak(b) * 1024 - 16 * 1048576) / count_of[b]
        l = "long-10m.pcap"
        for (c = 1; c <= 2; c++) {
            cmd = c == 1 ? "pcapstats" : "pcapstats --tests"
            if (have(l "|" cmd) && have(b "|" cmd))
                printf "  10M long against 2M, %s: peak %.2fx (goal <= 1.25), time %.2fx (goal <= 5.5)\n", \
                    cmd, rss[l "|" cmd] / rss[b "|" cmd], med[l "|" cmd] / med[b "|" cmd]
        }
        d = "large-2m-disorder10.pcap"
        for (c = 1; c <= 2; c++) {
            cmd = c == 1 ? "pcapstats" : "pcapstats --tests"
            if (have(d "|" cmd) && have(b "|" cmd))
                printf "  2M 10%% out of order against in order, %s: %.2fx (goal <= 1.15)\n", \
                    cmd, med[d "|" cmd] / med[b "|" cmd]
        }
        # A run of every table hashes the whole file, which no thread layout makes shorter
        # than one processor hashing it: the goal is the larger of the two bounds.
        dgst = b "|openssl dgst -sha256"
        for (c = 1; c <= 2; c++) {
            t = c == 1 ? " " : " --tests"
            if (have(b "|four tables" t) && have(b "|eleven alone" t)) {
                bound = 1.25 * med[b "|eleven alone" t]
                if (have(dgst) && 1.1 * med[dgst] > bound) bound = 1.1 * med[dgst]
                printf "  2M, every table%s: %.2fx the eleven alone, %s the SHA-256 alone; %.2fx the bound (goal <= 1: the larger of 1.25x the eleven and 1.1x the hash)\n", \
                    c == 1 ? "" : " --tests", med[b "|four tables" t] / med[b "|eleven alone" t], \
                    have(dgst) ? sprintf("%.2fx", med[b "|four tables" t] / med[dgst]) : "-", \
                    med[b "|four tables" t] / bound
            }
        }
        if (have(l "|four tables, idle 60s") && have(b "|four tables, idle 60s"))
            printf "  10M long against 2M with the four tables, --flow-idle 60: peak %.2fx (goal <= 1.25)\n", \
                rss[l "|four tables, idle 60s"] / rss[b "|four tables, idle 60s"]
        for (c = 1; c <= 2; c++) {
            t = c == 1 ? " " : " --tests"
            if (have(b "|features" t) && have(b "|no features" t))
                printf "  2M, --features against without%s: %.2fx (goal <= 1.3)\n", t, \
                    med[b "|features" t] / med[b "|no features" t]
            if (have(b "|no features" t) && have(b "|baseline" t))
                printf "  2M without --features against the baseline build%s: %.3fx (goal <= 1.03), peak %.1f against %.1f MiB\n", \
                    t, med[b "|no features" t] / med[b "|baseline" t], rss[b "|no features" t] / 1024, \
                    rss[b "|baseline" t] / 1024
            if ((b "|features" t) in rss && live[b] > 0)
                printf "  2M, --features: %.0f B more peak per live flow over %d live at most%s (goal <= 200)\n", \
                    (rss[b "|features" t] - rss[b "|no features" t]) * 1024 / live[b], live[b], t
            if (have(f "|features" t) && hosts_of[f] > 0)
                printf "  flood 1M, --features%s: peak %.0f B per host (goal <= 500), %.0f B without\n", t, \
                    rss[f "|features" t] * 1024 / hosts_of[f], rss[f "|no features" t] * 1024 / hosts_of[f]
            if (have(f "|no features" t) && have(f "|baseline" t))
                printf "  flood 1M without --features against the baseline build%s: %.3fx, peak %.1f against %.1f MiB\n", \
                    t, med[f "|no features" t] / med[f "|baseline" t], rss[f "|no features" t] / 1024, \
                    rss[f "|baseline" t] / 1024
        }
        g = "long-gap-10m.pcap"
        for (c = 1; c <= 2; c++) {
            t = c == 1 ? " " : " --tests"
            if (have(g "|gaps" t) && have(b "|gaps" t))
                printf "  10M, copies 1,000 s apart, against 2M%s: peak %.3fx (goal <= 1.15), %.1f against %.1f MiB\n", \
                    t, rss[g "|gaps" t] / rss[b "|gaps" t], rss[g "|gaps" t] / 1024, rss[b "|gaps" t] / 1024
        }
        for (c = 1; c <= 2; c++) {
            o = c == 1 ? "--filter" : "--tunnels"
            if (have(b "|select " o) && have(b "|select none"))
                printf "  2M, %s that leaves nothing out against neither: %.2fx (goal <= 1.1)\n", \
                    o == "--filter" ? "a --filter" : "--tunnels", med[b "|select " o] / med[b "|select none"]
        }
        u = "damaged-2m.pcap|pcapstats"
        if (have(u) && have(b "|pcapstats"))
            printf "  2M with a damaged outermost header against 2M decoded: %.2fx (goal <= 1.5)\n", \
                med[u] / med[b "|pcapstats"]
        u = "damaged-eth-2m.pcap|pcapstats"
        if (have(u) && have(b "|pcapstats"))
            printf "  2M 13-byte Ethernet frames against 2M decoded: %.2fx (goal <= 1.0)\n", \
                med[u] / med[b "|pcapstats"]
        m = "labelled-2m.pcap"
        if (have(m "|with --labels") && have(m "|without labels"))
            printf "  2M + 200k merged, with its record file (--labels) against without: %.2fx (goal <= 1.1)\n", \
                med[m "|with --labels"] / med[m "|without labels"]
        if (have("merge|pcapstats --merge") && have("merge|mergecap"))
            printf "  merge against mergecap -F pcap: %.2fx (goal <= 1.3)\n", \
                med["merge|pcapstats --merge"] / med["merge|mergecap"]
    }' "$meta" "$lives" "$results"
}

echo
echo "pcapstats benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs," \
    "$(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //'), workloads: $only"
echo "ratio: against bare_parse on the same capture; for the merge, against mergecap"
{
    report
    # Median share of the closes per capture.
    awk '{ share[$1] = share[$1] " " ($2 / $3 * 100) }
    END {
        for (name in share) {
            n = split(share[name], a, " ")
            for (i = 2; i <= n; i++) {
                t = a[i]
                for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
                a[j + 1] = t
            }
            m = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            printf "interval closes with --tests, %s: %.2f%% of the pass (median of %d)\n", name, m, n
        }
    }' "$shares" | sort
    awk '{ printf "phases with --tests, %s (one run): pass %.1f s (interval closes %.1f s), export %.1f s, teardown %.1f s\n", $1, $2, $3, $4, $5 }' "$phases"
} | tee "$out/results.txt"
if wanted batch; then bench/batch.sh "$build"; fi
