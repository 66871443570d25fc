#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is needed, builds the
# library, the mortix tool and the device stand-in, then
#  1. captures a real crash of the multi-threaded example (one of its three
#     threads writes through a null pointer), prints the crash report that
#     the library makes of it, and the summary of what crashed and where;
#  2. crashes the same example into the stand-in device (mortixdev --hold),
#     where the collector releases it and stores it in a spool, and reads the
#     spool back with mortix list and mortix show, and mortix info says what
#     crashed and where, from the device's messages alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORTIX_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" mortix_tool example_crash_threads mortixdev_cmd

mortix=$build/tools/mortix/mortix
example=$build/examples/example_crash_threads
capture=$build/crash_threads.mcap
status=0
"$mortix" capture -v -o "$capture" -- "$example" || status=$?
echo "=== example_crash_threads ended with exit status $status (128 + signal); its crash report:"
"$mortix" report "$capture"
echo
echo "=== what crashed, and where: mortix report --summary"
"$mortix" report --summary "$capture"

# The stand-in device needs a private mount namespace: root.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d)
trap '$sudo rm -rf "$work"' EXIT
spool=$work/spool
echo
echo "=== the same crash through the collector: mortixdev --hold --run $example -- mortix collect"
# Standard error gets the stand-in's lines, its release lines (with how
# long the tasks were held), the collector's log and its trace of each
# record; the trace is left out here.
$sudo "$build/standins/mortixdev/mortixdev" --hold --run "$example" --releases - \
  -- "$mortix" collect --spool "$spool" 2>"$work/stderr"
grep -E '^(mortix: |mortixdev: |unit )' "$work/stderr"
echo
echo "=== mortix list --spool $spool"
$sudo "$mortix" list --spool "$spool"
echo
echo "=== mortix show --spool $spool latest"
$sudo "$mortix" show --spool "$spool" latest
echo
echo "=== what crashed, and where, from the device's messages alone: mortix info --spool $spool latest"
$sudo "$mortix" info --spool "$spool" latest
