#!/usr/bin/env bash
# Runs a test command whose exit 125 means "this machine lacks the facility"
# (ctest's SKIP_RETURN_CODE).  On CI (CI=true) that is a failure instead.
"$@" && exit 0
rc=$?
if [ "$rc" = 125 ] && [ "${CI:-}" = true ]; then
  echo "skipped for a missing facility, and CI=true: failing instead" >&2
  exit 1
fi
exit "$rc"
