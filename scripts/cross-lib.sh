# Sourced by the cross-build scripts.

# The Debian triple of a cross target; fails for a target not offered.
cross_triple() {
  case "$1" in
    mips|mipsel) echo "$1-linux-gnu" ;;
    *) return 1 ;;
  esac
}

# Installs those of the Debian packages named that are not installed.
cross_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "$(basename "$0" .sh): installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# GoogleTest built for the target, once, into build/<target>/gtest/install.
cross_gtest() {
  local target=$1 triple dir
  triple=$(cross_triple "$target")
  dir=$PWD/build/$target/gtest
  [ -f "$dir/install/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  cmake -S /usr/src/googletest -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/install" >/dev/null
  cmake --build "$dir" -j "${ROUTERD_JOBS:-$(nproc)}" >/dev/null
  cmake --install "$dir" >/dev/null
}

# What running the tree for a target under qemu takes: the project's set-up,
# the cross compiler and qemu, and GoogleTest and Lua built for the target.
cross_prepare() {
  local target=$1
  scripts/setup.sh
  cross_install "g++-$(cross_triple "$target")" qemu-user-static googletest libusb-1.0-0-dev
  cross_gtest "$target"
  scripts/target-lua.sh "$target"
}
