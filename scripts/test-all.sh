#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite:
# native with warnings as errors, under ASan/UBSan/LSan, and cross-built
# for 32-bit ARM under qemu-user.  Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
run_build() {
  local name=$1; shift
  echo "=== build: $name"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  ninja -C "build/$name"
  (cd "build/$name" && ctest --output-on-failure -j "$jobs")
}

run_build native -DMORTIX_WERROR=ON
run_build sanitize -DMORTIX_WERROR=ON -DMORTIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
run_build armhf -DMORTIX_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
echo "=== all test builds passed"
