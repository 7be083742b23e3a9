#!/usr/bin/env bash
# One capture per task of a Slurm job array: the captures listed in LIST (one path a line),
# each into OUTDIR/<its name>.sqlite3.
#
#   sbatch --array=1-$(wc -l < LIST)%200 scripts/slurm-array.sh LIST OUTDIR
#
# `%200` caps the tasks that run at once. Each task needs the memory of one pcapstats run
# over its capture (it grows with the hosts, ports, conversations and live flows, not with
# the packets; see the README's "Performance"). Set PCAPSTATS to the binary when it is not
# on the PATH of the compute nodes. A task's exit status is pcapstats' own, so `sacct` lists
# the captures that failed.
#SBATCH --job-name=pcapstats
#SBATCH --cpus-per-task=1
#SBATCH --mem=2G
#SBATCH --time=01:00:00
#SBATCH --output=pcapstats-%A_%a.out
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: sbatch --array=1-N $0 LIST OUTDIR" >&2
    exit 2
fi
list=$1
outdir=$2
task=${SLURM_ARRAY_TASK_ID:?run this script as a Slurm array job (sbatch --array=...)}

capture=$(sed -n "${task}p" "$list")
if [ -z "$capture" ]; then
    echo "pcapstats: $list has no line $task" >&2
    exit 2
fi
name=$(basename -- "$capture")
mkdir -p -- "$outdir"
exec "${PCAPSTATS:-pcapstats}" --no-progress -o "$outdir/${name%.*}.sqlite3" -- "$capture"
