#!/usr/bin/env bash
# Runs the example caller's loop against the device stand-in and checks
# that every task the device handed out is released exactly once: a record
# of pid -1 (waiting, then complete), a damaged message, a record completed
# by a later message, an exited task, and a record still waiting at the end.
# Exit 125 (skipped) when the stand-in has no mount namespace.
set -euo pipefail
mortixdev=$1 loop=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf '%08x' $(( $1 & 0xffffffff )) | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
# msg PID STATUS TLV_COUNT [RECORDS_HEX]: an x86-64 message
msg() { echo "$(le32 "$1")$(le32 "$2")00000000000000000000000000000000$(le32 4)$(le32 "$3")${4:-}"; }
threads() { local hex; hex=$(printf '%04x' $(( 4 * $# )) | sed 's/\(..\)\(..\)/\2\1/'); echo "0000$hex$(for t; do le32 "$t"; done)"; }
frame() { echo "$(le32 $(( ${#1} / 2 )))0000000000000000$1"; }
capture() { { echo 4d43415001000000; for m; do frame "$m"; done; } | tr -d '\n' | xxd -r -p; }

# pid -1, killed by SIGSEGV, announcing task 5: filed, so the library's
# -1 is not out of memory.
echo 4d43415001000000280000000000000000000000ffffffff0b0000000000000000000000000000000000000004000000010000000000040005000000 \
  | xxd -r -p >"$work/pid_minus_one.mcap"
capture \
  "$(msg 5 0x0b 0)" \
  "$(msg 100 0x8b 1 "$(threads 101)")" \
  "$(msg 300 0x0b 1 "0100640041414100")" \
  "$(msg 101 0x0b 0)" \
  "$(msg 200 0 0)" \
  "$(msg -1 0x0b 1 "$(threads 7)")" >"$work/more.mcap"

rc=0
"$mortixdev" --queue "$work/pid_minus_one.mcap" --queue "$work/more.mcap" \
  --releases "$work/releases" -- "$loop" --drain >"$work/out" 2>"$work/err" || rc=$?
if [ "$rc" = 125 ]; then
  cat "$work/err" >&2
  exit 125
fi
if [ "$rc" != 0 ]; then
  echo "caller_loop exited $rc" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi

expected='unit 0 count 2: -1 5
unit 0 count 1: 300
unit 0 count 2: 100 101
unit 0 count 1: 200
unit 0 count 2: -1 7'
if [ "$(cat "$work/releases")" != "$expected" ]; then
  echo "releases differ; expected:" >&2
  echo "$expected" >&2
  echo "got:" >&2
  cat "$work/releases" >&2
  exit 1
fi
for line in 'process -1: 2 tasks, status 11, cwd (none)' \
            'process 100: 2 tasks, status 139, cwd (none)' \
            'process 200: 1 tasks, status 0, cwd (none)' \
            'process -1: 1 of 2 messages, released incomplete'; do
  grep -qxF "$line" "$work/out" || { echo "missing line: $line" >&2; cat "$work/out" >&2; exit 1; }
done
grep -qxF 'bad message of 40 bytes' "$work/err" || { echo "damaged message not named" >&2; cat "$work/err" >&2; exit 1; }
echo "caller loop ok"
