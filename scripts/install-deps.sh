#!/usr/bin/env bash
# Installs what building and testing libmortix needs on a Debian machine:
# the host toolchain and libraries, the armhf cross toolchain with the
# collector's libraries from Debian's armhf multiarch packages, and, where
# the archive has them, the i386 multilib packages for 32-bit test programs.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang
  g++-arm-linux-gnueabihf qemu-user
  libfuse3-dev fuse3
  nlohmann-json3-dev libcli11-dev
  libinih-dev libzstd-dev libsystemd-dev libdw-dev
  libinih-dev:armhf libzstd-dev:armhf libsystemd-dev:armhf libbenchmark-dev:armhf libdw-dev:armhf
  gdb libc6-dbg xxd bsdextrautils strace
  systemd-journal-remote chromium curl time
  python3 locales
)
# Optional: 32-bit x86 test programs are built only where these install.
optional=(libc6-dev-i386 lib32gcc-12-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi

# The fuzzers need the sanitizer runtime of the clang that is installed,
# whatever its version.
clang_major() { clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
rt=""
if v=$(clang_major) && [ -n "$v" ]; then rt="libclang-rt-$v-dev"; installed "$rt" || missing+=("$rt"); fi
opt_missing=()
for p in "${optional[@]}"; do installed "$p" || opt_missing+=("$p"); done
[ ${#missing[@]} -eq 0 ] && [ ${#opt_missing[@]} -eq 0 ] && exit 0

$sudo apt-get update -q
export DEBIAN_FRONTEND=noninteractive
[ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ -z "$rt" ] && v=$(clang_major) && [ -n "$v" ]; then
  installed "libclang-rt-$v-dev" || $sudo apt-get install -y -q --no-install-recommends "libclang-rt-$v-dev"
fi
if [ ${#opt_missing[@]} -gt 0 ]; then
  $sudo apt-get install -y -q --no-install-recommends "${opt_missing[@]}" ||
    echo "install-deps: ${opt_missing[*]} not installable here: 32-bit x86 test programs are left out"
fi
