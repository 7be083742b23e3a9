#!/usr/bin/env bash
# Benchmark of several captures in one command: eight captures of 200,000 packets with
# `-j 8`, against `-j 1` and against single runs of each capture, in one run.
#
#   bench/batch.sh BUILD_DIR
#
# The machine's own limit is measured alongside: the eight single runs started at once by
# the shell, which is what `-j 8` does minus its bookkeeping.
#
# Generates its captures once under bench/out/ or BENCH_CAPTURES (regenerated when
# make_capture is rebuilt),
# runs the commands BENCH_REPS times (default 3), alternating them, and prints the median
# wall times with the number of processors and the load of the machine: `-j 8` can only
# be 8 times faster than `-j 1` on 8 free processors. The CPU time (user and system, of the
# children too) shows what the runner adds to the work, load or not. Environment: BENCH_REPS, PCAPSTATS
# (the binary to time, default BUILD_DIR/pcapstats). Needs GNU time (/usr/bin/time).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
out=$PWD/bench/out
captures_dir=${BENCH_CAPTURES:-$out}
reps=${BENCH_REPS:-3}
pcapstats=${PCAPSTATS:-$build/pcapstats}
make_capture=$build/make_capture
jobs=8

. bench/common.sh
for tool in "$pcapstats" "$make_capture"; do
    [ -x "$tool" ] || die "missing $tool (build first: make build)"
done
case $reps in '' | *[!0-9]* | 0) die "BENCH_REPS must be a positive number" ;; esac

mkdir -p "$out" "$captures_dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
results=$scratch/results.raw
: >"$results"

captures=()
for ((k = 1; k <= jobs; k++)); do
    file=$captures_dir/batch-200k-$k.pcap
    if [ ! -s "$file" ] || [ "$make_capture" -nt "$file" ]; then
        echo "bench: generating $(basename "$file")" >&2
        "$make_capture" large "$file.tmp" --packets 200000 --seed $((100 + k)) >/dev/null 2>&1
        mv "$file.tmp" "$file"
    fi
    captures+=("$file")
    cat "$file" >/dev/null  # into the page cache
done

# measure KEY COMMAND...: records "KEY wall maxrss_kib cpu_s" (cpu: user + system, children
# included); a failing command ends the benchmark.
measure() {
    local key=$1
    shift
    if ! /usr/bin/time -f '%e %M %U %S' -o "$scratch/time" "$@" >"$scratch/stdout" 2>"$scratch/stderr"; then
        echo "bench: failed: $*" >&2
        tail -n 20 "$scratch/stderr" >&2
        exit 1
    fi
    echo "$key $(tail -n 1 "$scratch/time" | awk '{ print $1, $2, $3 + $4 }')" >>"$results"
}

for ((r = 1; r <= reps; r++)); do
    echo "bench: batch round $r/$reps" >&2
    rm -rf "$scratch/dbs"
    measure "j$jobs" "$pcapstats" --no-progress -j "$jobs" -o "$scratch/dbs" "${captures[@]}"
    [ "$(wc -l <"$scratch/stdout")" -eq "$jobs" ] || die "-j $jobs did not give $jobs result lines"
    rm -rf "$scratch/dbs"
    measure j1 "$pcapstats" --no-progress -j 1 -o "$scratch/dbs" "${captures[@]}"
    rm -rf "$scratch/dbs"
    mkdir "$scratch/dbs"
    measure shell bash -c 'out=$1; shift; k=0
        for c in "$@"; do k=$((k + 1)); "$0" --no-progress -q -o "$out/$k" "$c" >/dev/null & done
        wait' "$pcapstats" "$scratch/dbs" "${captures[@]}"
    [ "$(ls "$scratch/dbs" | wc -l)" -eq "$jobs" ] || die "the shell's runs did not give $jobs databases"
    rm -rf "$scratch/dbs"
    for ((k = 1; k <= jobs; k++)); do
        measure "single$k" "$pcapstats" --no-progress -q -o "$scratch/one.sqlite3" "${captures[k - 1]}"
        rm -f "$scratch/one.sqlite3"
    done
done

{
    echo
    echo "pcapstats batch benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs" \
        "($(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //')), load average" \
        "$(cut -d ' ' -f 1-3 /proc/loadavg) before the table"
    echo "$jobs captures of 200,000 packets; median of $reps runs each"
    awk -v jobs="$jobs" '
    function median(list,    a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) {
            t = a[i]
            for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]
            a[j + 1] = t
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        walls[$1] = walls[$1] " " $2
        cpus[$1] = cpus[$1] " " $4
        if ($3 + 0 > rss[$1] + 0) rss[$1] = $3
    }
    END {
        many = median(walls["j" jobs])
        one = median(walls["j1"])
        slowest = 0
        for (k = 1; k <= jobs; k++) {
            m = median(walls["single" k])
            sum += m
            cpu_sum += median(cpus["single" k])
            if (m > slowest) { slowest = m; slowest_k = k }
            if (rss["single" k] + 0 > single_rss + 0) single_rss = rss["single" k]
        }
        printf "%-34s %9s %10s %10s\n", "command", "median s", "CPU s", "peak MiB"
        printf "%-34s %9.2f %10.2f %10.1f\n", "pcapstats -j " jobs " (8 captures)", many, \
            median(cpus["j" jobs]), rss["j" jobs] / 1024
        printf "%-34s %9.2f %10.2f %10.1f\n", "pcapstats -j 1 (8 captures)", one, \
            median(cpus["j1"]), rss["j1"] / 1024
        printf "%-34s %9.2f %10.2f\n", "8 single runs started at once", median(walls["shell"]), \
            median(cpus["shell"])
        printf "%-34s %9.2f %10s %10.1f\n", "single runs, the slowest (#" slowest_k ")", slowest, \
            "", single_rss / 1024
        printf "%-34s %9.2f %10.2f\n", "single runs, summed", sum, cpu_sum
        printf "-j %d against -j 1: %.2fx faster (goal: 5x on 8 free cores)\n", jobs, one / many
        printf "-j %d against the slowest single run: %.2fx its time (goal: at most 1.1x)\n", \
            jobs, many / slowest
        printf "-j %d against 8 single runs started at once: %.2fx their time\n", jobs, \
            many / median(walls["shell"])
        print "peak MiB of a batch: the largest child (the runner itself is a few MiB); " \
            "the total is at most the peak of one run times -j"
    }' "$results"
} | tee "$out/batch-results.txt"
