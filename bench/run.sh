#!/usr/bin/env bash
# Benchmark: pcapstats against a bare libtins parse of the same captures, and against
# tshark and mergecap when they are installed.
#
#   bench/run.sh BUILD_DIR
#
# Generates its captures once under bench/out/ (regenerated when make_capture is rebuilt),
# runs every command BENCH_REPS times (default 5), alternating the commands so that drifts
# of the machine hit them alike, and prints a table of median wall times and peak memory.
# Environment: BENCH_REPS, BENCH_TSHARK_REPS (default 3), PCAPSTATS (the binary to time,
# default BUILD_DIR/pcapstats). Needs GNU time (/usr/bin/time, Debian package "time").
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
out=$PWD/bench/out
reps=${BENCH_REPS:-5}
tshark_reps=${BENCH_TSHARK_REPS:-3}
pcapstats=${PCAPSTATS:-$build/pcapstats}
make_capture=$build/make_capture
bare_parse=$build/bare_parse
interval_share=$build/interval_share

die() {
    echo "bench: $*" >&2
    exit 1
}

[ -x /usr/bin/time ] || die "needs GNU time as /usr/bin/time (Debian package: time)"
for tool in "$pcapstats" "$make_capture" "$bare_parse" "$interval_share"; do
    [ -x "$tool" ] || die "missing $tool (build first: make build)"
done
case $reps in '' | *[!0-9]* | 0) die "BENCH_REPS must be a positive number" ;; esac
case $tshark_reps in '' | *[!0-9]*) die "BENCH_TSHARK_REPS must be a number" ;; esac
have_tshark=$(command -v tshark || true)
have_mergecap=$(command -v mergecap || true)

mkdir -p "$out"
results=$out/results.raw
: >"$results"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# capture NAME ARGS...: generates bench/out/NAME unless it exists and is newer than the
# generator.
capture() {
    local name=$1 file=$out/$1
    shift
    if [ ! -s "$file" ] || [ "$make_capture" -nt "$file" ]; then
        echo "bench: generating $name" >&2
        "$make_capture" large "$file.tmp" "$@"
        mv "$file.tmp" "$file"
    fi
}

capture large-2m.pcap --packets 2000000 --seed 1
capture large-2m-disorder10.pcap --packets 2000000 --seed 1 --disorder 10
capture large-200k.pcap --packets 200000 --seed 2

# measure KEY COMMAND...: runs the command under GNU time and records "KEY wall maxrss_kib";
# its output is kept in $scratch/stdout and $scratch/stderr. A failing command ends the
# benchmark: a time of a failed run means nothing.
measure() {
    local key=$1
    shift
    if ! /usr/bin/time -f '%e %M' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr"; then
        echo "bench: failed: $*" >&2
        tail -n 20 "$scratch/stderr" >&2
        exit 1
    fi
    echo "$key $(tail -n 1 "$scratch/time")" >>"$results"
}

# Packet count of each capture, as the baseline reads it.
declare -A packets
db=$out/run.sqlite3
for name in large-2m.pcap large-2m-disorder10.pcap large-200k.pcap; do
    file=$out/$name
    echo "bench: $name (warming the page cache)" >&2
    measure warmup "$bare_parse" "$file"
    packets[$name]=$(tail -n 1 "$scratch/stderr")
    case ${packets[$name]} in
        '' | *[!0-9]*) die "bare_parse gave no packet count for $name" ;;
    esac
    rm -f "$db"
    for ((r = 1; r <= reps; r++)); do
        echo "bench: $name round $r/$reps" >&2
        measure "$name|pcapstats" "$pcapstats" -o "$db" --no-progress "$file"
        rm -f "$db"
        measure "$name|pcapstats --tests" "$pcapstats" -o "$db" --tests --no-progress "$file"
        rm -f "$db"
        measure "$name|bare_parse" "$bare_parse" "$file"
    done
done

# Share of the pass (tests on) spent closing intervals, timed inside the pass itself.
shares=$out/interval-share.raw
: >"$shares"
for name in large-2m.pcap large-2m-disorder10.pcap; do
    for ((r = 1; r <= reps; r++)); do
        echo "bench: $name interval closes $r/$reps" >&2
        measure warmup "$interval_share" "$out/$name"
        echo "$name $(tail -n 1 "$scratch/stderr")" >>"$shares"
    done
done

if [ -n "$have_tshark" ]; then
    for ((r = 1; r <= tshark_reps; r++)); do
        echo "bench: tshark round $r/$tshark_reps" >&2
        measure "large-2m.pcap|tshark conv+endpoints" \
            tshark -q -n -r "$out/large-2m.pcap" -z conv,tcp -z endpoints,ip
    done
fi

# Merge of the 200k capture (attack) into the 2M one (base); pcapstats writes next to the
# base and prints the path, which is checked before it is removed.
base=$out/large-2m.pcap
attack=$out/large-200k.pcap
merge_packets=$((packets[large-2m.pcap] + packets[large-200k.pcap]))
for ((r = 1; r <= reps; r++)); do
    echo "bench: merge round $r/$reps" >&2
    measure "merge|pcapstats --merge" "$pcapstats" --merge "$attack" "$base"
    merged=$(grep -v '^$' "$scratch/stdout" | tail -n 1 || true)
    case $merged in
        "$out"/large-2m_*.pcap) ;;
        *) die "pcapstats --merge printed '$merged', not a file next to the base capture" ;;
    esac
    [ -f "$merged" ] || die "pcapstats --merge printed $merged, which does not exist"
    rm -f "$merged"
    if [ -n "$have_mergecap" ]; then
        measure "merge|mergecap" mergecap -F pcap -w "$out/mergecap.pcap" "$base" "$attack"
        rm -f "$out/mergecap.pcap"
    fi
done

# The table: median wall time, its ratio to the reference (the baseline for the captures,
# mergecap for the merge), largest peak RSS and that peak per packet.
report() {
    awk -v n2m="${packets[large-2m.pcap]}" -v n200k="${packets[large-200k.pcap]}" \
        -v nmerge="$merge_packets" '
    function median(list,    a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) {
            t = a[i]
            for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
            a[j + 1] = t
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    $1 != "warmup" {
        key = $0
        sub(/ [^ ]+ [^ ]+$/, "", key)
        if (!(key in runs)) order[++count] = key
        runs[key]++
        walls[key] = walls[key] " " $(NF - 1)
        if ($NF + 0 > rss[key] + 0) rss[key] = $NF
    }
    END {
        label["large-2m.pcap"] = "2M in order"
        label["large-2m-disorder10.pcap"] = "2M 10% out of order"
        label["large-200k.pcap"] = "200k"
        label["merge"] = "merge 2M + 200k"
        count_of["large-2m.pcap"] = n2m
        count_of["large-2m-disorder10.pcap"] = n2m
        count_of["large-200k.pcap"] = n200k
        count_of["merge"] = nmerge
        for (i = 1; i <= count; i++) med[order[i]] = median(walls[order[i]])
        printf "%-22s %-28s %4s %9s %8s %9s %8s\n", "capture", "command", "runs", \
            "median s", "ratio", "peak MiB", "B/packet"
        for (i = 1; i <= count; i++) {
            k = order[i]
            split(k, part, "|")
            ref = part[1] == "merge" ? "merge|mergecap" : part[1] "|bare_parse"
            ratio = (ref in med) && med[ref] > 0 ? sprintf("%.2fx", med[k] / med[ref]) : "-"
            printf "%-22s %-28s %4d %9.2f %8s %9.1f %8.1f\n", label[part[1]], part[2], \
                runs[k], med[k], ratio, rss[k] / 1024, rss[k] * 1024 / count_of[part[1]]
        }
        for (c = 1; c <= 2; c++) {
            cmd = c == 1 ? "pcapstats" : "bare_parse"
            big = "large-2m.pcap|" cmd
            small = "large-200k.pcap|" cmd
            if ((big in med) && (small in med) && med[small] > 0) {
                printf "growth 200k -> 2M (x%.1f packets): %s x%.2f time\n", \
                    n2m / n200k, cmd, med[big] / med[small]
            }
        }
    }' "$results"
}

echo
echo "pcapstats benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs," \
    "$(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //')"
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
} | tee "$out/results.txt"
