#!/usr/bin/env bash
# Builds routerd for the board (build type Board: -Os, sections collected,
# static C++ runtime) with Debian's cross compiler and prints its text, data
# and bss, and the size of the stripped file. Lua is Debian's, built for the
# target by scripts/target-lua.sh and linked in statically. The target's
# libusb is not installed here: the adapter simulator's stand-in, built for
# the target, takes its place at link time (routerd loads libusb-1.0.so.0 at
# run time).
#
#   scripts/board-size.sh [mips|mipsel]      (default mips)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/cross-lib.sh
target=${1:-mips}
triple=$(cross_triple "$target") || { echo "usage: $0 [mips|mipsel]" >&2; exit 2; }
cross_install "g++-$triple" libusb-1.0-0-dev
scripts/target-lua.sh "$target"
build=build/$target/board
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=Board -DROUTERD_TESTS=OFF -DROUTERD_BENCH=OFF \
  -DCMAKE_FIND_ROOT_PATH="$PWD/build/$target/lua/install" \
  -DROUTERD_LIBUSB_INCLUDE_DIR=/usr/include/libusb-1.0 >/dev/null
cmake --build "$build" -j "${ROUTERD_JOBS:-$(nproc)}" --target routerd >/dev/null
bin=$build/bin/routerd
"$triple-strip" -o "$bin.stripped" "$bin"
read -r text data bss _ < <("$triple-size" "$bin" | tail -1)
printf 'routerd for %s: text %d, data %d, bss %d bytes; stripped file %d bytes\n' \
  "$target" "$text" "$data" "$bss" "$(stat -c %s "$bin.stripped")"
