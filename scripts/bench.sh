#!/usr/bin/env bash
# Builds Release (-O2) in build/bench, runs the benchmarks with their
# yardsticks interleaved in one process, times the hex dump tools on the
# same raw stack bytes, and prints one table: measurement, ours,
# yardstick, ratio, goal.
#
#   scripts/bench.sh            the whole table (a few minutes)
#   REPS=3 scripts/bench.sh     fewer repetitions
#   STORM_REPS=1 ...            fewer crash storms (median of 3 by default)
#
# Capture rows: when build/bench/tools/mortix/mortix and a program that
# starts N threads and crashes (MORTIX_BENCH_THREADS_PROG, default
# build/bench/tests/tool/many_threads, run as "PROG N") both exist,
# `mortix capture` is timed at 64, 256, 512 and 4096 threads (wall time per
# thread, and the capture's own time per task as its -v lines give it), and
# at 1024 threads beside the plain run of the program; otherwise the row
# says skipped.
#
# Big-process rows: the encoder at 256 and 4096 tasks and the device
# stand-in drained two ways (build/bench/bench/mortix_bigproc_bench), and,
# where mortixdev can run (root, FUSE), the collector's held time per task
# at 256 and 4096 threads through `mortixdev --hold` and `mortix collect`,
# from the stand-in's held_ms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
reps=${REPS:-5}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DMORTIX_SANITIZE=OFF >/dev/null
ninja -C "$build" mortix_bench >/dev/null
ninja -C "$build" mortix_tool >/dev/null 2>&1 || true
ninja -C "$build" many_threads >/dev/null 2>&1 || true
ninja -C "$build" mortix_bigproc_bench mortixdev_cmd >/dev/null 2>&1 || true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "running benchmarks ($reps interleaved repetitions)..." >&2
"$build/bench/mortix_bench" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/bench.json" --benchmark_out_format=json >/dev/null

# Hex dump tools on the same 1000 x 65532 stack bytes: best of three runs.
"$build/bench/mortix_bench" --write-raw "$work/stack.raw"
best_ms() {
  local best="" t0 t1 ms
  for _ in 1 2 3; do
    t0=$(date +%s%N)
    "$@" <"$work/stack.raw" >/dev/null
    t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.3f", us / 1000 }'
}
echo "timing xxd, od, hexdump..." >&2
xxd_ms=$(best_ms xxd)
od_ms=$(best_ms od -A x -t x4z)
hexdump_ms=$(best_ms hexdump -C)

# Capture of N-thread processes, per thread.
tool=$build/tools/mortix/mortix
threads_prog=${MORTIX_BENCH_THREADS_PROG:-$build/tests/tool/many_threads}
cap64="" cap512="" task64="" task512=""
if [ -x "$tool" ] && [ -x "$threads_prog" ]; then
  echo "timing mortix capture..." >&2
  # Best of three: wall time per thread, and the mean time the capture
  # itself took per task (from its -v lines "... captured in N us").
  capture_us_per_thread() {
    local n=$1 best="" best_task="" t0 t1 us task
    for _ in 1 2 3; do
      t0=$(date +%s%N)
      "$tool" capture -v -o "$work/c.mcap" -- "$threads_prog" "$n" >/dev/null 2>"$work/c.err" || true
      t1=$(date +%s%N)
      us=$(( (t1 - t0) / 1000 / n ))
      task=$(awk '/captured in [0-9]+ us/ { for (i = 1; i < NF; i++) if ($i == "in") { s += $(i + 1); k++ } }
                  END { if (k) printf "%.1f", s / k }' "$work/c.err")
      if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
      if [ -n "$task" ] && { [ -z "$best_task" ] || awk -v a="$task" -v b="$best_task" 'BEGIN { exit !(a < b) }'; }; then
        best_task=$task
      fi
    done
    echo "$best ${best_task:--}"
  }
  read -r cap64 task64 < <(capture_us_per_thread 64)
  read -r cap512 task512 < <(capture_us_per_thread 512)
  read -r cap256 task256 < <(capture_us_per_thread 256)
  read -r cap4096 task4096 < <(capture_us_per_thread 4096)
  # 1024 threads: the capture's wall time beside the plain run's, best of three.
  best_run_us() {
    local best="" t0 t1 us
    for _ in 1 2 3; do
      t0=$(date +%s%N)
      "$@" >/dev/null 2>&1 || true
      t1=$(date +%s%N)
      us=$(( (t1 - t0) / 1000 ))
      if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
    done
    echo "$best"
  }
  cap1024=$(best_run_us "$tool" capture -o "$work/c.mcap" -- "$threads_prog" 1024)
  plain1024=$(best_run_us sh -c 'ulimit -c 0; exec "$0" 1024' "$threads_prog")
fi

# The collector's held time per task, from the stand-in's held_ms: best of three.
dev=$build/standins/mortixdev/mortixdev
held256="" held4096=""
if [ -x "$dev" ] && [ -x "$tool" ] && [ -x "$threads_prog" ] && "$dev" -- true >/dev/null 2>&1; then
  echo "timing the collector's held time..." >&2
  held_us_per_task() {
    local n=$1 best="" ms us
    for _ in 1 2 3; do
      rm -rf "$work/spool" "$work/rel"
      "$dev" --hold --hold-limit 300 --releases "$work/rel" --run "$threads_prog $n" -- \
        "$tool" collect --spool "$work/spool" --log "$work/log" >/dev/null 2>&1 || true
      ms=$(sed -n 's/.* held_ms=\([0-9]*\).*/\1/p' "$work/rel" | head -n 1)
      [ -n "$ms" ] || continue
      us=$(( ms * 1000 / (n + 1) ))
      if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
    done
    echo "$best"
  }
  held256=$(held_us_per_task 256)
  held4096=$(held_us_per_task 4096)
fi

big=$build/bench/mortix_bigproc_bench
if [ -x "$big" ]; then
  echo "running the big-process benchmarks..." >&2
  "$big" --benchmark_repetitions="$reps" --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/big.json" --benchmark_out_format=json >/dev/null 2>&1 || true
fi
[ -s "$work/big.json" ] || echo '{"benchmarks": []}' >"$work/big.json"

# Fleet rows: `mortix fleet` over 100,000 crash entries from 1,000 devices
# (each device crashing 3 of 50 signatures) in the journal files that
# systemd-journal-remote writes, beside journalctl reading the same
# entries; and its peak RSS at 10,000 and 100,000 entries of an export
# file, which maps nothing, so the figure is the grouping's own.
jremote=""
for p in /lib/systemd/systemd-journal-remote /usr/lib/systemd/systemd-journal-remote; do
  [ -x "$p" ] && jremote=$p && break
done
fleet_ms="" jctl_ms="" fleet_rss10="" fleet_rss100="" fleet_jrss="" jctl_rss=""
if [ -x "$tool" ] && [ -n "$jremote" ] && command -v journalctl >/dev/null && [ -x /usr/bin/time ]; then
  echo "timing mortix fleet..." >&2
  fleet_entries() {
    python3 - "$1" 1000 <<'GEN'
import struct, sys
n, devices = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout.buffer
def f(name, value):
    if b"\n" in value:
        return name + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
    return name + b"=" + value + b"\n"
for i in range(n):
    d = i % devices
    s = (d * 7 + (i // devices) % 3) % 50
    bt = b"\n".join(b"#%d lib%d.so+0x%x f%d" % (k, s, 0x1000 + k * 16, k) for k in range(8))
    out.write(b"".join([
        f(b"__REALTIME_TIMESTAMP", b"%d" % (1798000000000000 + i * 1000000)),
        f(b"_HOSTNAME", b"dev-%04d" % d), f(b"_MACHINE_ID", b"%032x" % (0x5eed0000 + d)),
        f(b"MESSAGE_ID", b"0679e2526df6496eac8373b7488566a7"),
        f(b"MESSAGE", b"pid %d (app%d) killed by SIGSEGV" % (1000 + i, s)), f(b"PRIORITY", b"2"),
        f(b"MORTIX_ID", b"20261224T000000Z-%d-%d" % (1000 + i, i)),
        f(b"MORTIX_SIGNATURE", b"app%d:11:lib%d.so+0x1000" % (s, s)), f(b"MORTIX_EXE", b"/usr/bin/app%d" % s),
        f(b"MORTIX_PID", b"%d" % (1000 + i)), f(b"MORTIX_SIGNAL", b"11"), f(b"MORTIX_SIGNAL_NAME", b"SIGSEGV"),
        f(b"MORTIX_TASKS", b"3"), f(b"MORTIX_PARTIAL", b"0"), f(b"MORTIX_REPEATS", b"%d" % (i % 3)),
        f(b"MORTIX_BACKTRACE", bt), f(b"MORTIX_VERSION", b"%040x" % s)]) + b"\n")
GEN
  }
  fleet_entries 10000 >"$work/e10k"
  fleet_entries 100000 >"$work/e100k"
  mkdir -p "$work/journal"
  "$jremote" -o "$work/journal/fleet.journal" - <"$work/e100k" 2>/dev/null
  # Wall time, best of three, and the peak RSS of the command.
  best_run() {
    local best="" t0 t1 ms
    for _ in 1 2 3; do
      t0=$(date +%s%N)
      "$@" >/dev/null
      t1=$(date +%s%N)
      ms=$(( (t1 - t0) / 1000000 ))
      if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
  }
  # GNU time's %M: a helper forked from a larger process would count the
  # fork's copy of that process as the child's peak.
  peak_kb() {
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
    cat "$work/rss"
  }
  match=MESSAGE_ID=0679e2526df6496eac8373b7488566a7
  fleet_ms=$(best_run "$tool" fleet --journal-dir "$work/journal" --json)
  jctl_ms=$(best_run sh -c "journalctl --directory '$work/journal' $match -o json | wc -l")
  fleet_jrss=$(peak_kb "$tool" fleet --journal-dir "$work/journal" --json)
  jctl_rss=$(peak_kb journalctl --directory "$work/journal" "$match" -o json)
  fleet_rss10=$(peak_kb "$tool" fleet --export-file "$work/e10k" --json)
  fleet_rss100=$(peak_kb "$tool" fleet --export-file "$work/e100k" --json)
fi

# Collector rows: a storm of 100 real crashing processes (3 tasks each)
# through the stand-in's --hold mode; the p99 of the held times it reports
# for `mortix collect` beside `mortix watch` on the same storm, with the
# spool empty or at MaxCount, and with every fsync slowed to 150 ms; and
# the collector's CPU per crash with 100 stored vs an empty spool.
ninja -C "$build" mortixdev_cmd example_crash_threads >/dev/null 2>&1 || true
dev=$build/standins/mortixdev/mortixdev
crasher=$build/examples/example_crash_threads
export COLLECT_ROWS=$work/collect_rows
: >"$COLLECT_ROWS"
if [ -x "$tool" ] && [ -x "$dev" ] && [ -x "$crasher" ] && "$dev" -- true 2>/dev/null; then
  echo "timing crash storms..." >&2
  # Runs a reader, passes SIGTERM on to the last process of its chain (the
  # collector, also under strace) and writes the CPU time of its children.
  cat >"$work/reader.sh" <<'SH'
#!/usr/bin/env bash
cpu=$1; shift
"$@" &
p=$!
last() { local t=$p c; while c=$(cat /proc/$t/task/$t/children 2>/dev/null) && [ -n "$c" ]; do t=${c%% *}; done; echo "$t"; }
trap 't=$(last); grep VmHWM "/proc/$t/status" >"$cpu.rss" 2>/dev/null; kill -TERM "$t"' TERM
st=0; wait $p || st=$?
while kill -0 $p 2>/dev/null; do st=0; wait $p || st=$?; done
times >"$cpu" # its second line: the children's user and system time
exit $st
SH
  chmod +x "$work/reader.sh"
  printf '[Collect]\nMaxCount=100\nMaxUse=0\nKeepFree=0\nRateLimitBurst=0\n' >"$work/collect.conf"
  printf '[Collect]\nMaxCount=100\nMaxUse=0\nKeepFree=0\nRateLimitBurst=0\nProcFacts=no\n' >"$work/nofacts.conf"
  slow=(strace -f --seccomp-bpf -o /dev/null -e trace=fsync,fdatasync -e inject=fsync,fdatasync:delay_enter=150000)
  # storm NAME READER...: the held_ms of each release, one per line, in NAME.held.
  storm() {
    local name=$1; shift
    local args=()
    for _ in $(seq 100); do args+=(--run "$crasher"); done
    "$dev" --hold --hold-limit 300 --releases "$work/$name.rel" "${args[@]}" -- \
      "$work/reader.sh" "$work/$name.cpu" "$@" >/dev/null 2>"$work/$name.err" || true
    sed -n 's/.* held_ms=\([0-9]*\)$/\1/p' "$work/$name.rel" >"$work/$name.held"
  }
  collect=("$tool" collect --config "$work/collect.conf" --log "$work/collect.log")
  storm_reps=${STORM_REPS:-3}
  for r in $(seq "$storm_reps"); do
    storm watch.$r "$tool" watch
    rm -rf "$work/spool"; storm empty.$r "${collect[@]}" --spool "$work/spool"
    rm -rf "$work/spool"; storm nofacts.$r "$tool" collect --config "$work/nofacts.conf" --log "$work/collect.log" \
      --spool "$work/spool"
    storm full.$r "${collect[@]}" --spool "$work/spool"
    if command -v strace >/dev/null; then
      rm -rf "$work/spool"; storm slow_empty.$r "${slow[@]}" "${collect[@]}" --spool "$work/spool"
      storm slow_full.$r "${slow[@]}" "${collect[@]}" --spool "$work/spool"
    fi
  done
  # One crash of 1025 tasks, and one of 4097: the collector's peak RSS over
  # its whole run (the store's work after the release included, which a
  # look when the stand-in stops it would miss) beside the messages.
  if [ -x "$threads_prog" ] && [ -x /usr/bin/time ]; then
    printf '[Collect]\nMaxUse=0\nKeepFree=0\n' >"$work/big.conf"
    # The idle collector's RSS beside it: what a crash adds is the peak
    # above it.
    "$dev" -- bash -c '"$@" & p=$!; sleep 1; grep VmRSS "/proc/$p/status" >"'"$work/idle.rss"'"; kill -TERM $p; wait $p' _ \
      "$tool" collect --config "$work/big.conf" --spool "$work/idle" --log "$work/idle.log" >/dev/null 2>&1 || true
    for n in 1024 4096; do
      rm -rf "$work/big$n"
      "$dev" --hold --hold-limit 60 --releases "$work/big$n.rel" --run "$threads_prog $n" -- "$work/reader.sh" \
        "$work/big$n.cpu" /usr/bin/time -f %M -o "$work/big$n.maxrss" "$tool" collect --config "$work/big.conf" \
        --spool "$work/big$n" --log "$work/big$n.log" >/dev/null 2>&1 || true
    done
    # The 1025-task crash again with this machine's separate debug files
    # out of sight (a mount namespace of its own), as on a device without
    # them: only as root.
    if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && [ -d /usr/lib/debug ]; then
      rm -rf "$work/big1024nd"
      unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /usr/lib/debug && exec "$@"' _ \
        "$dev" --hold --hold-limit 60 --releases "$work/big1024nd.rel" --run "$threads_prog 1024" -- "$work/reader.sh" \
        "$work/big1024nd.cpu" /usr/bin/time -f %M -o "$work/big1024nd.maxrss" "$tool" collect --config "$work/big.conf" \
        --spool "$work/big1024nd" --log "$work/big1024nd.log" >/dev/null 2>&1 || true
    fi
  fi
  python3 - "$work" "$storm_reps" >>"$COLLECT_ROWS" <<'PY'
import glob, os, statistics, sys
work, reps = sys.argv[1], int(sys.argv[2])
def held(name):
    p = os.path.join(work, name + ".held")
    return sorted(int(x) for x in open(p).read().split()) if os.path.exists(p) else []
def p99(v):
    return v[max((len(v) * 99 + 99) // 100, 1) - 1] if len(v) == 100 else None
def cpu(name):
    p = os.path.join(work, name + ".cpu")
    if not os.path.exists(p):
        return None
    t = 0.0
    for f in open(p).read().splitlines()[-1].split():
        m, s = f.rstrip("s").split("m")
        t += int(m) * 60 + float(s)
    return t
def median(kind, f):
    v = [f(kind + "." + str(r)) for r in range(1, reps + 1)]
    v = [x for x in v if x is not None] # a storm that lost a release counts no p99
    return statistics.median(v) if v else None
w = median("watch", lambda n: p99(held(n)))
for name, what in (("empty", "collect storm of 100, p99 held, spool empty"),
                   ("full", "  the same, spool at MaxCount (100 stored)"),
                   ("slow_empty", "  the same, spool empty, every fsync 150 ms"),
                   ("slow_full", "  the same, spool at MaxCount, every fsync 150 ms"),
                   ("nofacts", "  the same, spool empty, ProcFacts=no")):
    c = median(name, lambda n: p99(held(n)))
    goal = "-" if name == "nofacts" else "<= 2x"
    if c is None or not w:
        print("%s\tskipped\t-\t-\t%s" % (what, goal))
        continue
    print("%s\t%d ms\t%d ms watch\t%.2fx\t%s" % (what, c, w, c / w, goal))
for n, run in ((1024, "1024"), (1024, "1024nd"), (4096, "4096")):
    rss, mcap = os.path.join(work, "big%s.maxrss" % run), glob.glob(os.path.join(work, "big%s" % run, "*.mcap"))
    what = "collector peak RSS, one %d-task crash, vs its messages" % (n + 1)
    if run.endswith("nd"):
        what = "  the same, no debug files in sight (as on a device)"
    if not (os.path.exists(rss) and mcap):
        print("%s\tskipped\t-\t-\t< 3x" % what)
        continue
    peak = int(open(rss).read().split()[-1]) * 1024
    # The capture: an 8-byte header, then 12 bytes of framing per message.
    msgs = os.path.getsize(mcap[0]) - 8 - 12 * (n + 1)
    print("%s\t%.1f MB\t%.1f MB\t%.1fx\t< 3x" % (what, peak / 1e6, msgs / 1e6, peak / msgs))
    idle = os.path.join(work, "idle.rss")
    if os.path.exists(idle) and open(idle).read().split()[1:2] and not run.endswith("nd"):
        above = peak - int(open(idle).read().split()[1]) * 1024
        print("  the same, above the idle RSS (%.1f MB)\t%.1f MB\t%.1f MB\t%.1fx\t-" %
              (int(open(idle).read().split()[1]) * 1024 / 1e6, above / 1e6, msgs / 1e6, above / msgs))
e, f = median("empty", cpu), median("full", cpu)
if e and f:
    print("collector CPU per crash, 100 stored vs empty\t%.2f ms\t%.2f ms\t%.2fx\t<= 1.5x" % (f * 10, e * 10, f / e))
PY
else
  echo -e "collect storm of 100, p99 held vs watch\tskipped\t-\t-\t<= 2x" >>"$COLLECT_ROWS"
fi

# Device-path analysis rows: a crash of 1, 16 and 256 tasks held by the
# stand-in and stored by the collector, its core written by the kernel in
# the same run (core limit raised in a subshell, where core_pattern writes
# a file); the store-side analysis (analysis_bench's BM_StoreSideAnalysis
# on the stored ID.mcap) and `mortix report --summary ID.mcap --sysroot /`,
# each beside `gdb -batch -ex 'thread apply all bt'` on that core.
ninja -C "$build" analysis_bench >/dev/null 2>&1 || true
export ANALYSIS_ROWS=$work/analysis_rows
: >"$ANALYSIS_ROWS"
abench=$build/tests/analysis/analysis_bench
top=$PWD
pattern=$(cat /proc/sys/kernel/core_pattern 2>/dev/null || echo "|")
if [ -x "$tool" ] && [ -x "$dev" ] && [ -x "$threads_prog" ] && [ -x "$abench" ] && command -v gdb >/dev/null &&
  [ "${pattern#|}" = "$pattern" ] && [ "${pattern#*/}" = "$pattern" ] && "$dev" -- true >/dev/null 2>&1; then
  echo "timing the device-path analysis beside gdb..." >&2
  for n in 1 16 256; do
    d=$work/dev$n
    mkdir -p "$d/run"
    # The crash runs in $d/run, where its core lands: absolute paths.
    (ulimit -c unlimited && cd "$d/run" &&
      "$top/$dev" --hold --hold-limit 120 --run "$top/$threads_prog $((n - 1))" -- \
        "$top/$tool" collect --spool "$d/spool" --log "$d/log" >/dev/null 2>&1) || true
    mcap=$(ls "$d"/spool/*.mcap 2>/dev/null | head -n 1 || true)
    core=$(ls "$d"/run/core* 2>/dev/null | head -n 1 || true)
    if [ -z "$mcap" ] || [ -z "$core" ]; then
      echo -e "store-side analysis, $n-task crash, vs gdb on its core\tskipped\t-\t-\t>= 3x faster" >>"$ANALYSIS_ROWS"
      continue
    fi
    store_ms=$(MORTIX_BENCH_DEVICE_MCAP=$mcap "$abench" --benchmark_filter='^BM_StoreSideAnalysis$' \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
      python3 -c 'import json, sys
b = [x for x in json.load(sys.stdin)["benchmarks"] if x.get("aggregate_name") == "median"]
print("%.1f" % (b[0]["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b[0]["time_unit"]]) if b else "")')
    report_ms=$(best_run_us "$tool" report --summary --sysroot / "$mcap")
    gdb_ms=$(best_run_us gdb -nx -batch -ex 'set debuginfod enabled off' -ex 'thread apply all bt' "$threads_prog" "$core")
    awk -v n="$n" -v s="$store_ms" -v r="$report_ms" -v g="$gdb_ms" 'BEGIN {
      g /= 1000; r /= 1000
      if (s != "") printf "store-side analysis, %d-task crash, vs gdb on its core\t%.1f ms\t%.1f ms gdb\t%.1fx faster\t>= 3x faster\n", n, s, g, g / s
      printf "  report --summary of its device messages, vs gdb\t%.1f ms\t%.1f ms gdb\t%.1fx faster\t>= 3x faster\n", r, g, g / r
    }' >>"$ANALYSIS_ROWS"
  done
else
  echo -e "store-side analysis vs gdb on a core of the same crash\tskipped\t-\t-\t>= 3x faster" >>"$ANALYSIS_ROWS"
fi
python3 - "$work/bench.json" "$xxd_ms" "$od_ms" "$hexdump_ms" "$cap64" "$cap512" "$task64" "$task512" \
  "$work/big.json" "${cap256:-}" "${cap4096:-}" "${task256:-}" "${task4096:-}" "${cap1024:-}" "${plain1024:-}" \
  "$held256" "$held4096" \
  "$fleet_ms" "$jctl_ms" "$fleet_jrss" "$jctl_rss" "$fleet_rss10" "$fleet_rss100" <<'PY'
import json, sys
path, xxd, od, hexdump, cap64, cap512, task64, task512 = sys.argv[1:9]
big_path, cap256, cap4096, task256, task4096, cap1024, plain1024, held256, held4096 = sys.argv[9:18]
fleet_ms, jctl_ms, fleet_jrss, jctl_rss, fleet_rss10, fleet_rss100 = sys.argv[18:24]
data = json.load(open(path))
data["benchmarks"] += json.load(open(big_path))["benchmarks"]
med = {}
best = {}
for b in data["benchmarks"]:
    kind = b.get("aggregate_name")
    if kind not in ("median", "min"):
        continue
    name = b["run_name"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    if kind == "min":
        best[name] = b["real_time"] * scale
        continue
    med[name] = (b["real_time"] * scale, b.get("items_per_second"), b.get("bytes_per_second"))

def secs(n): return med[n][0]
def per_item_ns(n): return 1e9 / med[n][1]

rows = []
def row(what, ours, yard, ratio, goal):
    rows.append((what, ours, yard, ratio, goal))
def ms(s): return "%.2f ms" % (s * 1e3)
def us(s): return "%.1f us" % (s * 1e6)
def ns(v): return "%.0f ns" % v

ours = secs("BM_StackSection_Ours")
yard = secs("BM_StackSection_Yardstick")
row("stack section, 1000 x 65532 B, vs printf-per-field", ms(ours), ms(yard), "%.1fx faster" % (yard / ours), ">= 8x")
for tool, t, goal in (("xxd", xxd, ">= 7x"), ("od -A x -t x4z", od, "-"), ("hexdump -C", hexdump, "-")):
    t = float(t) / 1e3
    row("stack section vs %s on the same bytes" % tool, ms(ours), ms(t), "%.1fx faster" % (t / ours), goal)
o, y = secs("BM_WholeMessage_Ours"), secs("BM_WholeMessage_Yardstick")
row("whole message (regs, vm, 8 KiB stack, 100-entry map)", us(o), us(y), "%.1fx faster" % (y / o), "-")
o, f, fc = secs("BM_Record256_Ours/0"), secs("BM_Record256_Floor/0/0"), secs("BM_Record256_Floor/1/0")
row("256-task record: intake + report to file + release", us(o), us(f) + " floor", "%.2fx floor" % (o / f), "<= 2x")
row("  the same floor written in 128 KiB pieces", us(o), us(fc) + " floor", "%.2fx floor" % (o / fc), "-")
if "BM_Record256_Ours/0" in best and "BM_Record256_Floor/0/0" in best:
    o, f = best["BM_Record256_Ours/0"], best["BM_Record256_Floor/0/0"]
    row("  the same, best repetition of each", us(o), us(f) + " floor", "%.2fx floor" % (o / f), "-")
row("  of which the report alone, to the file", us(secs("BM_Record256_ReportOnly/0")), "-", "-", "-")
row("  of which the report alone, to /dev/null", us(secs("BM_Record256_ReportOnly/1")), "-", "-", "-")
o, f, fc = secs("BM_Record256_Ours/1"), secs("BM_Record256_Floor/0/1"), secs("BM_Record256_Floor/1/1")
row("  the same, the file emptied each time", us(o), us(f) + " floor", "%.2fx floor" % (o / f), "-")
row("  that floor written in 128 KiB pieces", us(o), us(fc) + " floor", "%.2fx floor" % (o / fc), "-")
for form in ("table", "sse2", "ssse3", "avx2", "neon"):
    name = "stack_lines/" + form
    if name in med and med[name][1]:
        row("stack line, %s form, into a buffer" % form, "%.2f ns" % per_item_ns(name), "-", "-", "-")
for order, label in (("0", "in order"), ("1", "reverse")):
    t = {T: per_item_ns("BM_Intake/T:%d/descending:%s" % (T, order)) for T in (16, 1024, 4096, 16383)}
    row("intake per message %s, T=1024 vs T=16" % label, ns(t[1024]), ns(t[16]), "%.2fx" % (t[1024] / t[16]), "<= 2x")
    row("intake per message %s, T=4096 vs T=1024" % label, ns(t[4096]), ns(t[1024]), "%.2fx" % (t[4096] / t[1024]), "-")
    row("intake per message %s, T=16383 vs T=1024" % label, ns(t[16383]), ns(t[1024]), "%.2fx" % (t[16383] / t[1024]), "<= 2x")
w0, w80 = per_item_ns("BM_IntakeBesideWaiting/0"), per_item_ns("BM_IntakeBesideWaiting/80000")
row("intake per message beside 80,000 vs 0 waiting records", ns(w80), ns(w0), "%.2fx" % (w80 / w0), "flat")
row("80,000 waiting records filed and released", ms(secs("BM_WaitingRecords80000")), "-", "-", "well under 1 s")
n1, n16 = per_item_ns("BM_NextPidWalk/1024"), per_item_ns("BM_NextPidWalk/16383")
row("get_next_pid walk per pid, T=16383 vs T=1024", ns(n16), ns(n1), "%.2fx" % (n16 / n1), "linear overall")
row("  whole walk at T=16383", us(secs("BM_NextPidWalk/16383")), "-", "-", "-")
for q in ("ExitCode", "Cwd", "CorePid"):
    row("query at T=16383: %s (full list walk)" % q, us(secs("BM_Query16383_" + q)), "-", "-", "O(T)")
row("query at T=16383: get_pid_entry of last thread", ns(secs("BM_Query16383_PidEntryOfLastThread") * 1e9), "-", "-", "-")
row("mortix_msg_check, whole message (7 records)", ns(secs("BM_MsgCheck") * 1e9), "-", "-", "-")
if cap64 and cap512:
    row("mortix capture per thread, 512 vs 64 threads", cap512 + " us", cap64 + " us",
        "%.2fx" % (float(cap512) / max(float(cap64), 1)), "<= 1.3x")
    if task64 != "-" and task512 != "-":
        row("  capture's own time per task, 512 vs 64 threads", task512 + " us", task64 + " us",
            "%.2fx" % (float(task512) / max(float(task64), 0.1)), "-")
else:
    row("mortix capture per thread, 512 vs 64 threads", "skipped", "-", "-", "<= 1.3x")
if cap256 and cap4096:
    row("mortix capture per thread, 4096 vs 256 threads", cap4096 + " us", cap256 + " us",
        "%.2fx" % (float(cap4096) / max(float(cap256), 1)), "<= 1.3x")
else:
    row("mortix capture per thread, 4096 vs 256 threads", "skipped", "-", "-", "<= 1.3x")
if cap1024 and plain1024:
    row("mortix capture of 1024 threads vs its plain run", ms(float(cap1024) / 1e6), ms(float(plain1024) / 1e6),
        "%.2fx" % (float(cap1024) / max(float(plain1024), 1)), "<= 3x")
else:
    row("mortix capture of 1024 threads vs its plain run", "skipped", "-", "-", "<= 3x")
enc = {T: per_item_ns("BM_EncodeProcess/%d" % T) / 1e3 for T in (256, 4096) if "BM_EncodeProcess/%d" % T in med}
if len(enc) == 2 and task256 not in ("", "-") and task4096 not in ("", "-"):
    s256, s4096 = float(task256) + enc[256], float(task4096) + enc[4096]
    row("stand-in snapshot + encoding per task, 4096 vs 256", "%.1f us" % s4096, "%.1f us" % s256,
        "%.2fx" % (s4096 / s256), "<= 1.3x")
if len(enc) == 2:
    row("  of which encoding per task, 4096 vs 256", "%.1f us" % enc[4096], "%.1f us" % enc[256],
        "%.2fx" % (enc[4096] / enc[256]), "-")
if held256 and held4096:
    row("collector's held time per task, 4096 vs 256 threads", held4096 + " us", held256 + " us",
        "%.2fx" % (float(held4096) / max(float(held256), 1)), "<= 1.3x")
else:
    row("collector's held time per task, 4096 vs 256 threads", "skipped", "-", "-", "<= 1.3x")
if "BM_DeviceDrain/0" in med and "BM_DeviceDrain/1" in med and med["BM_DeviceDrain/1"][1]:
    row("stand-in read per message: until EAGAIN vs poll before each", ns(per_item_ns("BM_DeviceDrain/1")),
        ns(per_item_ns("BM_DeviceDrain/0")), "%.2fx faster" % (per_item_ns("BM_DeviceDrain/0") / per_item_ns("BM_DeviceDrain/1")), "-")
if fleet_ms and jctl_ms:
    row("mortix fleet, 100,000 entries of 1,000 devices, vs journalctl -o json | wc -l",
        fleet_ms + " ms", jctl_ms + " ms", "%.2fx" % (float(fleet_ms) / max(float(jctl_ms), 1)), "<= 1.5x")
    row("  peak RSS, journal files mapped, vs journalctl", "%.1f MB" % (int(fleet_jrss) / 1024),
        "%.1f MB" % (int(jctl_rss) / 1024), "%.2fx" % (int(fleet_jrss) / max(int(jctl_rss), 1)), "-")
    row("  peak RSS from an export file, 100,000 vs 10,000 entries", "%.1f MB" % (int(fleet_rss100) / 1024),
        "%.1f MB" % (int(fleet_rss10) / 1024), "%.2fx" % (int(fleet_rss100) / max(int(fleet_rss10), 1)), "flat")
else:
    row("mortix fleet, 100,000 entries of 1,000 devices, vs journalctl", "skipped", "-", "-", "<= 1.5x")
import os
for rows_file in ("COLLECT_ROWS", "ANALYSIS_ROWS"):
    if os.environ.get(rows_file) and os.path.exists(os.environ[rows_file]):
        for l in open(os.environ[rows_file]):
            if l.strip():
                row(*l.rstrip("\n").split("\t"))
w = [max(len(r[i]) for r in rows + [("measurement", "ours", "yardstick", "ratio", "goal")]) for i in range(5)]
def line(r): return "| " + " | ".join(c.ljust(w[i]) for i, c in enumerate(r)) + " |"
print(line(("measurement", "ours", "yardstick", "ratio", "goal")))
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows:
    print(line(r))
PY
