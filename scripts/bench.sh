#!/usr/bin/env bash
# Builds Release (-O2) in build/bench, runs the benchmarks with their
# yardsticks interleaved in one process, times the hex dump tools on the
# same raw stack bytes, and prints one table: measurement, ours,
# yardstick, ratio, goal.
#
#   scripts/bench.sh            the whole table (a few minutes)
#   REPS=3 scripts/bench.sh     fewer repetitions
#
# Capture rows: when build/bench/tools/mortix/mortix and a program that
# starts N threads and crashes (MORTIX_BENCH_THREADS_PROG, default
# build/bench/tests/tool/many_threads, run as "PROG N") both exist,
# `mortix capture` is timed at 64 and 512 threads (wall time per thread,
# and the capture's own time per task as its -v lines give it); otherwise
# the row says skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
reps=${REPS:-5}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DMORTIX_SANITIZE=OFF >/dev/null
ninja -C "$build" mortix_bench >/dev/null
ninja -C "$build" mortix_tool >/dev/null 2>&1 || true
ninja -C "$build" many_threads >/dev/null 2>&1 || true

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
fi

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

python3 - "$work/bench.json" "$xxd_ms" "$od_ms" "$hexdump_ms" "$cap64" "$cap512" "$task64" "$task512" \
  "$fleet_ms" "$jctl_ms" "$fleet_jrss" "$jctl_rss" "$fleet_rss10" "$fleet_rss100" <<'PY'
import json, sys
path, xxd, od, hexdump, cap64, cap512, task64, task512 = sys.argv[1:9]
fleet_ms, jctl_ms, fleet_jrss, jctl_rss, fleet_rss10, fleet_rss100 = sys.argv[9:15]
data = json.load(open(path))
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
if fleet_ms and jctl_ms:
    row("mortix fleet, 100,000 entries of 1,000 devices, vs journalctl -o json | wc -l",
        fleet_ms + " ms", jctl_ms + " ms", "%.2fx" % (float(fleet_ms) / max(float(jctl_ms), 1)), "<= 1.5x")
    row("  peak RSS, journal files mapped, vs journalctl", "%.1f MB" % (int(fleet_jrss) / 1024),
        "%.1f MB" % (int(jctl_rss) / 1024), "%.2fx" % (int(fleet_jrss) / max(int(jctl_rss), 1)), "-")
    row("  peak RSS from an export file, 100,000 vs 10,000 entries", "%.1f MB" % (int(fleet_rss100) / 1024),
        "%.1f MB" % (int(fleet_rss10) / 1024), "%.2fx" % (int(fleet_rss100) / max(int(fleet_rss10), 1)), "flat")
else:
    row("mortix fleet, 100,000 entries of 1,000 devices, vs journalctl", "skipped", "-", "-", "<= 1.5x")
w = [max(len(r[i]) for r in rows + [("measurement", "ours", "yardstick", "ratio", "goal")]) for i in range(5)]
def line(r): return "| " + " | ".join(c.ljust(w[i]) for i, c in enumerate(r)) + " |"
print(line(("measurement", "ours", "yardstick", "ratio", "goal")))
print("|" + "|".join("-" * (x + 2) for x in w) + "|")
for r in rows:
    print(line(r))
PY
