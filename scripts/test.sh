#!/usr/bin/env bash
# Installs what is missing, builds the test tree (clang, ASan + UBSan) and runs every test;
# then builds the tree for big-endian 32-bit MIPS and runs the same tests under qemu
# (scripts/cross-test.sh). ROUTERD_CROSS names the cross targets ("mips mipsel"; empty: none).
# ROUTERD_TSAN=1 adds a ThreadSanitizer build (build/tsan) that runs the tests of the threads
# that script code runs on: the free client's runtime unit test and its daemon tests.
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
if [ -n "${ROUTERD_TSAN-}" ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DROUTERD_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
  cmake --build build/tsan -j "$jobs" --target routerd usbsim usbsim_standin freeclient_runtime_test
  TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/freeclient_runtime_test
  (cd tests/daemon && ROUTERD_SRC="$PWD/../.." ROUTERD_BIN="$PWD/../../build/tsan/bin" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider test_freeclient.py)
fi
for target in ${ROUTERD_CROSS-mips}; do
  scripts/cross-test.sh "$target" "$@"
done
