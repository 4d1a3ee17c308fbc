#!/usr/bin/env bash
# Builds the tree for 32-bit MIPS with Debian's cross compiler and runs the
# tests under qemu-user: the unit tests directly, the daemon and tool tests
# with every program they start run through build/<target>/run-bin/.
#
#   scripts/cross-test.sh mips|mipsel [ctest arguments]
#
# Installs what is missing (cross compiler, qemu-user-static, GoogleTest's
# sources, libusb.h); builds GoogleTest for the target once, into
# build/<target>/gtest. The target has no libusb of its own: the adapter
# simulator's stand-in, built for the target, takes its place. No sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-}
case "$target" in
  mips|mipsel) triple=$target-linux-gnu ;;
  *) echo "usage: $0 mips|mipsel [ctest arguments]" >&2; exit 2 ;;
esac
shift

scripts/setup.sh
pkgs=(g++-$triple qemu-user-static googletest libusb-1.0-0-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "cross-test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
top=$PWD
build=$top/build/$target
toolchain=$top/cmake/$triple.cmake
gtest=$build/gtest/install
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$build/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  cmake --build "$build/gtest" -j "$jobs" >/dev/null
  cmake --install "$build/gtest" >/dev/null
fi

# -O2 and no link-time optimisation keep the emulated runs and the links
# short; without NDEBUG, so assertions stay on.
cmake -S . -B "$build/tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DCMAKE_FIND_ROOT_PATH="$gtest" -DROUTERD_BENCH=OFF -DROUTERD_LTO=OFF \
  -DROUTERD_LIBUSB_INCLUDE_DIR=/usr/include/libusb-1.0 >/dev/null
cmake --build "$build/tree" -j "$jobs"
cd "$build/tree"
ctest --output-on-failure -j "$jobs" "$@"
