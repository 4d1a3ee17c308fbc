#!/usr/bin/env bash
# Installs what is missing, builds the release tree and runs routerd on examples/.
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
exec ../build/release/bin/routerd
