#!/usr/bin/env bash
# Installs what is missing, builds the test tree (clang, ASan + UBSan) and runs every test;
# then builds the tree for big-endian 32-bit MIPS and runs the same tests under qemu
# (scripts/cross-test.sh). ROUTERD_CROSS names the cross targets ("mips mipsel"; empty: none).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DROUTERD_SANITIZE=ON -DROUTERD_WERROR=ON -DROUTERD_BENCH=OFF >/dev/null
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/test && ctest --output-on-failure -j "$jobs" "$@")
for target in ${ROUTERD_CROSS-mips}; do
  scripts/cross-test.sh "$target" "$@"
done
