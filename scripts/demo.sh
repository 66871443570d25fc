#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is needed, builds the
# library and the mortix tool, captures a real crash of the multi-threaded
# example (one of its three threads writes through a null pointer) and
# prints the crash report that the library makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORTIX_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" mortix_tool example_crash_threads

capture=$build/crash_threads.mcap
status=0
"$build/tools/mortix/mortix" capture -v -o "$capture" -- "$build/examples/example_crash_threads" || status=$?
echo "=== example_crash_threads ended with exit status $status (128 + signal); its crash report:"
"$build/tools/mortix/mortix" report "$capture"
