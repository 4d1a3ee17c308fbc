#!/usr/bin/env bash
# Installs what the build and the tests need, on Debian 12. Idempotent: quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
      libgtest-dev libgmock-dev libusb-1.0-0-dev liblua5.4-dev lua5.4
      tshark python3 python3-pytest python3-pymodbus python3-serial python3-serial-asyncio libmodbus-dev
      socat iproute2 procps)
# The machine image ships Node.js and npm; Debian's are only a fallback.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; keep the default (no).
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections 2>/dev/null || true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# BACnet/IP peer for the daemon tests, pinned by tests/peers/package-lock.json.
if [ ! -d tests/peers/node_modules/@bacnet-js/client ] ||
   [ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]; then
  (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error)
fi
