#!/usr/bin/env bash
# Starts the simulated device on a fresh copy of examples/demo-host with the engine library
# inserted, and prints the address to open in a browser. Extra arguments go to tarsek-device.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
scratch="$build/device"
host="$scratch/host"

# A fresh copy every time; the one in the repository is never touched.
rm -rf "$scratch"
mkdir -p "$scratch"
cp -a "$root/examples/demo-host" "$host"
chmod 600 "$host/Keychain/keychain.plist"

echo "The demo host is in $host; open the address below in Chromium. Ctrl+C stops the device."
export TARSEK_INSERT_LIBRARIES="$build/lib/libtarsek.so"
exec "$build/bin/tarsek-device" --host "$host" "$@"
