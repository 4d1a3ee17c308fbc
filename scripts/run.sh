#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs routerd on examples/,
# beside the demo Modbus TCP server that the example's gateway polls.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DROUTERD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/bin/routerd ]; then
  echo "routerd is not built yet; the build above is all there is to run."
  exit 0
fi
cd examples
# The example's Modbus points come from this demo server; it stops with the daemon.
/usr/bin/python3 modbus_demo_server.py 1502 &
demo=$!
trap 'kill "$demo" 2>/dev/null' EXIT
../build/release/bin/routerd
