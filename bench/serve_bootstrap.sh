#!/usr/bin/env bash
# bench/serve_bootstrap.sh [BUILD_DIR] [RUNS]: the background bootstrap of `zorvid serve` on an
# index directory without an index, against `zorvid index` of the same tree, on the
# linux-source-6.1 tree that bench/kernel_tree.sh prepares. Each run builds with `zorvid index`
# into a fresh directory, then starts `zorvid serve --no-watch` on another fresh directory and
# waits for its "bootstrap complete" line; both use every processor (--max-cpu 100) and the
# same memory cap. Wall times are taken from the start of each command to its end (index) or to
# the completion line (serve); peak memory is each process's own report plus its VmHWM from
# /proc. Prints one Markdown table with the machine load before each run, after a warm-up run,
# and the medians of the timed runs. The index
# directories go into a fresh folder under $ZORVID_BENCH_TMP (default /var/tmp); the tree is
# only read.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
runs=${2:-3}
z="$build/zorvid-cli/zorvid"
[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
# shellcheck source=bench/kernel_tree.sh
source "$repo/bench/kernel_tree.sh"

mkdir -p "${ZORVID_BENCH_TMP:-/var/tmp}"
work=$(mktemp -d "${ZORVID_BENCH_TMP:-/var/tmp}/zorvid-bootstrap-bench.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cap_mb=${ZORVID_BENCH_MAX_MEMORY_MB:-2048}

# Each command is timed after a sync, so the write-back of what the other one wrote (an index
# of about 900 MB) does not fall into its time; the two take turns going first.
run_index() {
  rm -rf "$work/index"
  sync
  local t0 t1
  t0=$EPOCHREALTIME
  "$z" index --index-path "$work/index" "$tree" >/dev/null 2>"$work/index.err"
  t1=$EPOCHREALTIME
  index_wall=$(echo "$t1 - $t0" | bc)
  index_peak=$(sed -n 's/.*(peak memory \(.*\))$/\1/p' "$work/index.err")
}

# The server's standard error comes through a pipe that this shell reads line by line with its
# own `read`, so the completion line is seen as it is written. Polling the log file instead
# (a grep and a sleep every 20 ms) started a hundred processes a second beside the build, and
# each one's start-up interrupted every processor the build was using.
run_serve() {
  rm -rf "$work/served" "$work/serve.pipe"
  sync
  mkfifo "$work/serve.pipe"
  # Times come from the shell itself: no process is started to read the clock.
  local t0 t1= line
  t0=$EPOCHREALTIME
  "$z" serve --no-watch --max-cpu 100 --max-memory "$cap_mb" --index-path "$work/served" "$tree" \
    2>"$work/serve.pipe" &
  server_pid=$!
  exec 3<"$work/serve.pipe"
  : >"$work/serve.err"
  while IFS= read -r line <&3; do
    printf '%s\n' "$line" >>"$work/serve.err"
    if [[ $line == *"bootstrap complete"* ]]; then
      t1=$EPOCHREALTIME
      break
    fi
  done
  [ -n "$t1" ] || { cat "$work/serve.err" >&2; exit 1; }
  # The rest of its output (the shutdown lines) is kept too, and the server never writes into
  # a pipe that nobody reads.
  cat <&3 >>"$work/serve.err" &
  local drain=$!
  exec 3<&-
  hwm=$(awk '/^VmHWM:/ {print $2 " kB"}' "/proc/$server_pid/status")
  kill -INT "$server_pid"; wait "$server_pid" || true; server_pid=
  wait "$drain" || true
  serve_wall=$(echo "$t1 - $t0" | bc)
  serve_peak=$(sed -n 's/.*bootstrap complete: .* (peak memory \(.*\))$/\1/p' "$work/serve.err")
}

# The first pair of commands only warms the page cache (the tree, the program, the libraries):
# whichever went first would otherwise pay for reading 1.25 GiB from disk. It is shown as run 0
# and left out of the medians.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
index_walls=()
serve_walls=()
echo "| run | first | load (1 min) | index wall s | index peak | serve bootstrap wall s | serve peak | serve VmHWM | ratio |"
echo "|---|---|---|---|---|---|---|---|---|"
for run in $(seq 0 "$runs"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  if [ $((run % 2)) -eq 1 ]; then
    first=index; run_index; run_serve
  else
    first=serve; run_serve; run_index
  fi
  ratio=$(echo "scale=2; $serve_wall / $index_wall" | bc)
  label=$run
  [ "$run" -eq 0 ] && label="0 (warm-up)"
  printf '| %s | %s | %s | %.1f | %s | %.1f | %s | %s | %s |\n' "$label" "$first" "$load" \
    "$index_wall" "$index_peak" "$serve_wall" "$serve_peak" "$hwm" "$ratio"
  if [ "$run" -gt 0 ]; then
    index_walls+=("$index_wall")
    serve_walls+=("$serve_wall")
  fi
done
index_median=$(printf '%s\n' "${index_walls[@]}" | median)
serve_median=$(printf '%s\n' "${serve_walls[@]}" | median)
printf '| median of %s | | | %.1f | | %.1f | | | %s |\n' "$runs" "$index_median" "$serve_median" \
  "$(echo "scale=2; $serve_median / $index_median" | bc)"
grep -E "stale check|streamed|bootstrap complete" "$work/serve.err" >&2 || true
