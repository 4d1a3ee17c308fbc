#!/usr/bin/env bash
# Builds routerd for the board (build type Board: -Os, sections collected,
# static C++ runtime) with Debian's cross compiler and prints its text, data
# and bss, and the size of the stripped file. The target's libusb is not
# installed here: the adapter simulator's stand-in, built for the target,
# takes its place at link time (routerd loads libusb-1.0.so.0 at run time).
#
#   scripts/board-size.sh [mips|mipsel]      (default mips)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-mips}
case "$target" in
  mips|mipsel) triple=$target-linux-gnu ;;
  *) echo "usage: $0 [mips|mipsel]" >&2; exit 2 ;;
esac
missing=()
for p in "g++-$triple" libusb-1.0-0-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
build=build/$target/board
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" \
  -DCMAKE_BUILD_TYPE=Board -DROUTERD_TESTS=OFF -DROUTERD_BENCH=OFF \
  -DROUTERD_LIBUSB_INCLUDE_DIR=/usr/include/libusb-1.0 >/dev/null
cmake --build "$build" --target routerd >/dev/null
bin=$build/bin/routerd
"$triple-strip" -o "$bin.stripped" "$bin"
read -r text data bss _ < <("$triple-size" "$bin" | tail -1)
printf 'routerd for %s: text %d, data %d, bss %d bytes; stripped file %d bytes\n' \
  "$target" "$text" "$data" "$bss" "$(stat -c %s "$bin.stripped")"
