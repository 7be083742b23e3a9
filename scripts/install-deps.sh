#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those that are missing.
# Does nothing at all when every package is already present.
#
#   scripts/install-deps.sh [bench]
#
# wireshark-common gives the tests editcap (to cut a capture to its headers, and to
# write pcapng), mergecap (pcapng files of several interfaces) and capinfos (to count
# records); tshark is what the tests and the benchmark hold the wire-true tables to.
# libssl-dev gives the SHA-256 of the capture file. slurm-wlm lets the suite run the Slurm
# recipe on a one-node cluster of its own. ("bench" is still accepted; it adds nothing now.)
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libtins-dev libpcap-dev libsqlite3-dev libsqlitecpp-dev
    zlib1g-dev libzstd-dev
    libgtest-dev libcli11-dev sqlite3
    clang libclang-rt-dev
    time parallel
    chromium libjs-chart.js python3
    wireshark-common tshark
    libssl-dev
    slurm-wlm
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
