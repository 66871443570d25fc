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
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  ninja -C "build/$name"
  (cd "build/$name" && ctest --output-on-failure -j "$jobs")
}

run_build native -DMORTIX_WERROR=ON
# The sanitizer build formats into the 32 KiB report buffer that C libraries
# other than glibc get, so both sizes are tested and the smaller one's
# edges under the address sanitizer.
run_build sanitize -DMORTIX_WERROR=ON -DMORTIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DMORTIX_REPORT_BUFFER_BYTES=32768
# The native stand-in serves the cross-built collector's device test.
run_build armhf -DMORTIX_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
  -DMORTIX_HOST_MORTIXDEV="$PWD/build/native/standins/mortixdev/mortixdev"

# Fuzzing: every libFuzzer harness that fuzz/CMakeLists.txt defines (clang,
# ASan+UBSan+LSan) for about a minute each, from a copy of its seed corpus
# (an empty one when it has none) so the tree stays unchanged.  A crash,
# leak or sanitizer report makes the fuzzer exit non-zero; its input is kept
# under build/fuzz/artifacts/.
echo "=== fuzz"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORTIX_FUZZ=ON -DMORTIX_BUILD_TESTS=OFF
ninja -C build/fuzz all
fuzz_corpus=$(mktemp -d)
trap 'rm -rf "$fuzz_corpus"' EXIT
mkdir -p build/fuzz/artifacts
fuzzers=()
for bin in build/fuzz/fuzz/*_fuzzer; do
  if [ -x "$bin" ]; then
    fuzzers+=("$(basename "$bin")")
  fi
done
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "=== fuzz: no harness was built"
  exit 1
fi
for fuzzer in "${fuzzers[@]}"; do
  mkdir -p "$fuzz_corpus/$fuzzer"
  if [ -d "fuzz/corpus/$fuzzer" ]; then
    cp -r "fuzz/corpus/$fuzzer/." "$fuzz_corpus/$fuzzer/"
  fi
  # The run's progress goes to a log; a failure prints its end.
  log=build/fuzz/$fuzzer.log
  if ! "build/fuzz/fuzz/$fuzzer" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$fuzzer-" \
      "$fuzz_corpus/$fuzzer" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "=== fuzz: $fuzzer failed (input kept under build/fuzz/artifacts/)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" | sed "s/^/$fuzzer: /"
done
echo "=== all test builds passed"
