#!/usr/bin/env bash
# Builds Debian's Lua 5.4 for a cross target into build/<target>/lua/install:
# the C++ library (liblua5.4-c++.a, the C sources compiled as C++ so that a
# Lua error unwinds C++ frames, as on the host), its headers and its
# pkg-config file lua5.4-c++.pc, laid out as Debian's liblua5.4-dev.
#
#   scripts/target-lua.sh mips|mipsel
#
# The source is Debian's lua5.4 source package of this machine's suite, at
# the version pinned below, fetched with apt-get source through an apt
# configuration of its own under build/<target>/lua/apt (the system's apt
# configuration and paths are left alone). The .dsc must have the pinned
# SHA-256, and the tarballs the SHA-256 the .dsc lists; dpkg-source applies
# Debian's patches. The build is Debian's own (debian/rules): its Makefile,
# its libtool, its build flags, for the target. Done once; a finished build
# is kept. A pin the archive no longer serves fails here: move the pin to
# the version the suite serves (apt-cache showsrc lua5.4) and its .dsc hash.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/cross-lib.sh
target=${1:-}
triple=$(cross_triple "$target") || { echo "usage: $0 mips|mipsel" >&2; exit 2; }

suite=bookworm
version=5.4.4-3+deb12u1
dsc_sha256=d47c50154294a68c8a209c5d61bc09e5b22891c01b7c47501ac3f9725eb4a813

top=$PWD
dir=$top/build/$target/lua
prefix=$dir/install
pc=$prefix/lib/$triple/pkgconfig/lua5.4-c++.pc
stamp=$dir/built-$version
[ -f "$stamp" ] && [ -f "$pc" ] && exit 0

cross_install "g++-$triple" dpkg-dev autoconf automake libtool debian-archive-keyring

mkdir -p "$dir"
exec 9>"$dir/lock"
flock 9
[ -f "$stamp" ] && [ -f "$pc" ] && exit 0
log=$dir/build.log
: >"$log"
fail() {
  echo "target-lua: $*" >&2
  tail -20 "$log" >&2
  exit 1
}

. /etc/os-release
[ "${VERSION_CODENAME-}" = "$suite" ] ||
  fail "this machine runs ${VERSION_CODENAME-an unknown suite}, the pin is for $suite: move the pin"
# The archive that the system's apt configuration names for this suite.
uri=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' |
      awk -v s="$suite" '$2 == s { print $1; exit }')
[ -n "$uri" ] || fail "no apt source for $suite"

echo "target-lua: Debian lua5.4 $version for $target"
apt=$dir/apt
rm -rf "$apt" "$dir/src" "$prefix"
mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d" "$dir/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >"$apt/sources.list"
aptopts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
         -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache")
apt-get "${aptopts[@]}" update >>"$log" 2>&1 || fail "apt-get update of the deb-src entry failed"
(cd "$dir/src" && apt-get "${aptopts[@]}" source --download-only "lua5.4=$version") >>"$log" 2>&1 ||
  fail "apt-get source lua5.4=$version failed"
dsc=$dir/src/lua5.4_$version.dsc
echo "$dsc_sha256  $dsc" | sha256sum -c --quiet - >>"$log" 2>&1 || fail "$dsc does not have the pinned SHA-256"
awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f && NF == 3 { print $1 "  " $3 }' "$dsc" |
  (cd "$dir/src" && sha256sum -c --quiet -) >>"$log" 2>&1 || fail "a file of $dsc does not match its SHA-256"
src=$dir/src/lua5.4
(cd "$dir/src" && dpkg-source -x "$dsc" lua5.4) >>"$log" 2>&1 || fail "dpkg-source -x failed"

# debian/rules, for the target: its libtool, the multiarch header, then the
# libraries of its Makefile (the C one and the C++ one; the programs are not
# needed). Static only: the board gets no Lua of its own.
eval "$(CC=$triple-gcc dpkg-architecture -a "$target" -s 2>/dev/null)"
export DEB_BUILD_ARCH DEB_BUILD_GNU_TYPE DEB_HOST_ARCH DEB_HOST_GNU_TYPE DEB_HOST_MULTIARCH
(
  cd "$src"
  mkdir debian/libtool
  cp debian/configure.ac debian/libtool/
  cd debian/libtool
  LIBTOOLIZE='libtoolize -i' autoreconf -f -i
  ./configure --build="$DEB_BUILD_GNU_TYPE" --host="$DEB_HOST_GNU_TYPE" --disable-shared
) >>"$log" 2>&1 || fail "configuring Debian's libtool failed"
lua_h=$src/src/lua5.4-deb-multiarch.h
printf '#ifndef _LUA_DEB_MULTIARCH_\n#define _LUA_DEB_MULTIARCH_\n#define DEB_HOST_MULTIARCH "%s"\n#endif\n' \
  "$DEB_HOST_MULTIARCH" >"$lua_h"
# Its two libraries are the targets of one rule whose recipe links both: in
# parallel make runs that recipe once per target at the same time, and the
# two links overwrite each other's archives. So the objects and one target in
# parallel (its recipe links both), then the rest, already up to date.
luamake=(make -C "$src/src" V=5.4 SYSCFLAGS="-DLUA_USE_LINUX -DLUA_USE_READLINE"
         LIBTOOL="$src/debian/libtool/libtool" CC="$triple-gcc -std=gnu99" CXX="$triple-g++")
{ "${luamake[@]}" -j "${ROUTERD_JOBS:-$(nproc)}" liblua5.4.la && "${luamake[@]}" -j 1 a; } >>"$log" 2>&1 ||
  fail "building Lua failed"

# Installed as liblua5.4-dev lays it out; the multiarch header beside
# luaconf.h, which includes it (the cross compiler does not search
# include/<multiarch>).
lib=$prefix/lib/$triple
mkdir -p "$prefix/include/lua5.4" "$lib/pkgconfig"
install -m 0644 "$src"/src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} "$lua_h" "$prefix/include/lua5.4/"
install -m 0644 "$src/src/.libs/liblua5.4-c++.a" "$lib/"
full=5.4.$(grep 'define LUA_VERSION_RELEASE\b' "$src/src/lua.h" | cut -d '"' -f 2)
{
  echo "prefix=$prefix"
  echo "major_version=5.4"
  echo "version=$full"
  echo "lib_name_include=lua5.4"
  echo "deb_host_multiarch=$triple"
  cat "$src/debian/lua-c++.pc.in"
} >"$pc"
touch "$stamp"
echo "target-lua: Lua $full into $prefix"
