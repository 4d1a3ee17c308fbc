#!/usr/bin/env bash
# Builds the tree for 32-bit MIPS with Debian's cross compiler and runs the
# tests under qemu-user: the unit tests directly, the daemon and tool tests
# with every program they start run through build/<target>/run-bin/.
#
#   scripts/cross-test.sh mips|mipsel [ctest arguments]
#
# Installs what is missing (cross compiler, qemu-user-static, GoogleTest's
# sources, libusb.h); builds GoogleTest for the target once, into
# build/<target>/gtest, and Debian's Lua 5.4 once, into build/<target>/lua
# (scripts/target-lua.sh). The target has no libusb of its own: the adapter
# simulator's stand-in, built for the target, takes its place. No sanitizers.
#
# Every test of the host stage runs here but the fuzz targets (fuzz/): they
# need clang's libFuzzer and sanitizers, and Debian's cross compilers are GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/cross-lib.sh
target=${1:-}
triple=$(cross_triple "$target") || { echo "usage: $0 mips|mipsel [ctest arguments]" >&2; exit 2; }
shift

cross_prepare "$target"

jobs=${ROUTERD_JOBS:-$(nproc)}
top=$PWD
build=$top/build/$target
toolchain=$top/cmake/$triple.cmake
gtest=$build/gtest/install
lua=$build/lua/install

# -O2 and no link-time optimisation keep the emulated runs and the links
# short; without NDEBUG, so assertions stay on.
cmake -S . -B "$build/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DCMAKE_FIND_ROOT_PATH="$gtest;$lua" -DROUTERD_BENCH=OFF -DROUTERD_LTO=OFF \
  -DROUTERD_LIBUSB_INCLUDE_DIR=/usr/include/libusb-1.0 >/dev/null
cmake --build "$build/tree" -j "$jobs"
cd "$build/tree"
ctest --output-on-failure -j "$jobs" "$@"
