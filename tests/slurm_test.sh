#!/usr/bin/env bash
# The Slurm recipe for real: starts a one-node Slurm cluster of its own (controller and
# node daemon on this machine, private ports and directories, no authentication across
# hosts since there are none), runs scripts/slurm-array.sh as a job array over a few
# captures, and holds each task's database to a single run's, table by table.
#
#   tests/slurm_test.sh PCAPSTATS MAKE_CAPTURE SOURCE_DIR
#
# Exits 77 (skipped) when Slurm is not installed or the daemons cannot run here (they
# need root to switch to the job's user).
set -euo pipefail
pcapstats=${1:?usage: slurm_test.sh PCAPSTATS MAKE_CAPTURE SOURCE_DIR}
make_capture=${2:?}
source_dir=${3:?}

skip() {
    echo "SKIP: $*"
    exit 77
}
for tool in slurmctld slurmd sbatch sinfo scontrol; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian package slurm-wlm)"
done
[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons need root"

work=$(mktemp -d)
cleanup() {
    for pidfile in "$work"/slurmd.pid "$work"/slurmctld.pid; do
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
    done
    # The daemons take a moment to leave; their files go with the directory.
    for _ in $(seq 50); do
        pgrep -f "$work/slurm.conf" >/dev/null || break
        sleep 0.1
    done
    pkill -9 -f "$work/slurm.conf" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Ports no other cluster of this machine uses: two free ones picked by the kernel.
read -r port_ctld port_d < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
node=$(hostname -s)
mkdir -p "$work"/state "$work"/spool "$work"/captures "$work"/dbs "$work"/single
cat >"$work/slurm.conf" <<EOF
ClusterName=pcapstats-test
SlurmctldHost=$node
SlurmctldPort=$port_ctld
SlurmdPort=$port_d
AuthType=auth/none
CredType=cred/none
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=$node CPUs=2 RealMemory=4096 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf

slurmctld -f "$SLURM_CONF" || skip "slurmctld does not start: $(tail -n 3 "$work/slurmctld.log" 2>/dev/null)"
slurmd -f "$SLURM_CONF" || skip "slurmd does not start: $(tail -n 3 "$work/slurmd.log" 2>/dev/null)"
ready=0
for _ in $(seq 100); do
    if sinfo -h -o '%t' 2>/dev/null | grep -qx idle; then
        ready=1
        break
    fi
    sleep 0.2
done
[ $ready -eq 1 ] || {
    tail -n 5 "$work"/slurm*.log
    echo "FAIL: the one-node cluster did not come up"
    exit 1
}

# Three captures: the sample, a generated one, and one whose name has a space.
cp "$source_dir/data/sample.pcap" "$work/captures/sample.pcap"
"$make_capture" large "$work/captures/large.pcap" --packets 5000 2>/dev/null
cp "$source_dir/data/sample.pcap" "$work/captures/with space.pcap"
printf '%s\n' "$work"/captures/*.pcap >"$work/list.txt"
tasks=$(wc -l <"$work/list.txt")

PCAPSTATS=$pcapstats timeout 120 sbatch --wait --quiet --array=1-"$tasks" \
    --output="$work/task-%a.out" "$source_dir/scripts/slurm-array.sh" "$work/list.txt" "$work/dbs" || {
    cat "$work"/task-*.out 2>/dev/null
    echo "FAIL: the job array did not succeed"
    exit 1
}

# Every table but the record of the run itself (its start, length and command line).
dump() {
    "$source_dir/scripts/db-dump.sh" "$1" | awk '/^== /{drop=($2 == "capture_info")} !drop'
}
failures=0
while IFS= read -r capture; do
    name=$(basename -- "$capture")
    db="$work/dbs/${name%.*}.sqlite3"
    single="$work/single/${name%.*}.sqlite3"
    "$pcapstats" -q --no-progress -o "$single" -- "$capture" >/dev/null
    if [ ! -f "$db" ]; then
        echo "FAIL: no database from the array for $name"
        failures=$((failures + 1))
    elif ! cmp -s <(dump "$db") <(dump "$single"); then
        echo "FAIL: $name: the array's database differs from a single run's"
        failures=$((failures + 1))
    fi
done <"$work/list.txt"
[ $failures -eq 0 ] || exit 1
echo "PASS: $tasks tasks, each database equal to a single run's"
