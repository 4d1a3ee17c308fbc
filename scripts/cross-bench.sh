#!/usr/bin/env bash
# Runs a bench program on this machine and then, built for a cross target,
# under qemu through the target tree's run-bin/, in the same run, so that
# their figures compare.
#
#   scripts/cross-bench.sh mips|mipsel <bench> [bench arguments]
#
# The host's program comes from build/release (as scripts/run.sh configures
# it), the target's from build/<target>/bench (Release, link-time optimised,
# with GoogleTest and Lua built for the target as scripts/cross-test.sh has them).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/cross-lib.sh
target=${1:-}
bench=${2:-}
triple=$(cross_triple "$target") && [ -n "$bench" ] ||
  { echo "usage: $0 mips|mipsel <bench> [bench arguments]" >&2; exit 2; }
shift 2

cross_prepare "$target"
jobs=${ROUTERD_JOBS:-$(nproc)}
build=$PWD/build/$target
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DROUTERD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target "$bench" >/dev/null
cmake -S . -B "$build/bench" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_ROOT_PATH="$build/gtest/install;$build/lua/install" \
  -DROUTERD_LIBUSB_INCLUDE_DIR=/usr/include/libusb-1.0 >/dev/null
cmake --build "$build/bench" -j "$jobs" --target "$bench" >/dev/null

echo "== $bench on this machine"
build/release/bin/"$bench" "$@" || echo "(exit status $?)"
echo "== $bench for $target under qemu"
"$build/bench/run-bin/$bench" "$@" || echo "(exit status $?)"
