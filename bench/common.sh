# Sourced by the benchmark scripts, from the top of the repository: what they all need
# before timing anything.

die() {
    echo "bench: $*" >&2
    exit 1
}

[ -x /usr/bin/time ] || die "needs GNU time as /usr/bin/time (Debian package: time)"
