#!/usr/bin/env bash
# Runs two pcapstats binaries over the same captures and compares every table they write,
# value for value (scripts/db-dump.sh), and their standard output and error apart from
# times. For changes that must not change any result.
#
#   scripts/compare-builds.sh OLD_BINARY NEW_BINARY [CAPTURE...]
#
# Without captures: the sample, the corpus (../shared/corpus when present, or CORPUS) and a 200k
# capture and a 200k flood made by make_capture (next to NEW_BINARY). Each capture runs
# with and without --tests and --vlan. Prints one line per difference and exits 1 if
# there was any. IGNORE_TABLES="a b" leaves those tables out of the comparison; OUTPUT=no
# compares the tables and exit statuses alone.
set -uo pipefail
old=${1:?usage: compare-builds.sh OLD NEW [CAPTURE...]}
new=${2:?usage: compare-builds.sh OLD NEW [CAPTURE...]}
old=$(realpath "$old"); new=$(realpath "$new")
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

captures=()
for c in "$@"; do captures+=("$(realpath "$c")"); done
if [ ${#captures[@]} -eq 0 ]; then
    captures=("$here/data/sample.pcap")
    # Beside the checkout, or beside the main checkout when this is a worktree of it.
    corpus=${CORPUS:-$here/../shared/corpus}
    if [ ! -d "$corpus" ]; then
        common=$(git -C "$here" rev-parse --path-format=absolute --git-common-dir 2>/dev/null)
        [ -n "$common" ] && corpus=$(dirname "$common")/../shared/corpus
    fi
    if [ -d "$corpus" ]; then
        for f in "$corpus"/*; do
            case $f in *.md) continue ;; esac
            captures+=("$f")
        done
    fi
    make_capture=$(dirname "$new")/make_capture
    if [ -x "$make_capture" ]; then
        "$make_capture" large "$work/large-200k.pcap" --packets 200000 --disorder 10 2>/dev/null
        "$make_capture" flood "$work/flood-200k.pcap" --packets 200000 2>/dev/null
        captures+=("$work/large-200k.pcap" "$work/flood-200k.pcap")
    fi
fi

# Times and the database path vary between runs; nothing else may.
normalise() {
    sed -E -e 's/[0-9]+\.[0-9]+ s$/T s/' -e 's/[0-9.e+-]+ sec$/T sec/' \
        -e 's/Elapsed time is [0-9.]+ seconds\./Elapsed time is T seconds./' \
        -e "s#$work/[a-z]+/#DIR/#g"
}

differences=0
n=0
for cap in "${captures[@]}"; do
    for flags in "" "--tests" "--vlan" "--tests --vlan"; do
        n=$((n + 1))
        for side in old new; do
            mkdir -p "$work/$side"
            bin=$old
            [ $side = new ] && bin=$new
            # shellcheck disable=SC2086
            (cd "$work/$side" && TZ=UTC "$bin" $flags -o "$work/$side/db$n.sqlite3" "$cap" \
                >"$work/$side/out$n" 2>"$work/$side/err$n")
            echo $? >"$work/$side/rc$n"
            if [ -f "$work/$side/db$n.sqlite3" ]; then
                # The record of the run itself: when, how long, and the binary's own path.
                sqlite3 "$work/$side/db$n.sqlite3" "UPDATE capture_info SET options = NULL,
                    runStarted = NULL, runSeconds = NULL" 2>/dev/null || true
                "$here/scripts/db-dump.sh" "$work/$side/db$n.sqlite3" |
                    awk -v skip=" ${IGNORE_TABLES:-} " '/^== /{drop=index(skip, " " $2 " ")>0} !drop' \
                        >"$work/$side/dump$n"
            else
                : >"$work/$side/dump$n"
            fi
            normalise <"$work/$side/out$n" >"$work/$side/out$n.n"
            normalise <"$work/$side/err$n" >"$work/$side/err$n.n"
        done
        whats="rc dump out err"
        [ "${OUTPUT:-yes}" = no ] && whats="rc dump"
        for what in $whats; do
            suffix=""
            case $what in out | err) suffix=.n ;; esac
            if ! cmp -s "$work/old/$what$n$suffix" "$work/new/$what$n$suffix"; then
                echo "DIFF $what: $(basename "$cap") $flags"
                diff "$work/old/$what$n$suffix" "$work/new/$what$n$suffix" | head -5
                differences=$((differences + 1))
            fi
        done
        rm -f "$work"/*/db$n.sqlite3*
    done
done
echo "compare-builds: $n runs, $differences difference(s)"
[ $differences -eq 0 ]
