#!/usr/bin/env bash
# bench/search_server.sh [BUILD_DIR]: times searches answered by a running `zorvid serve
# --no-watch` against the same searches on the local index with the server stopped (a second
# index of the same tree) and against `csearch` (over a `cindex` of the same tree), with
# `hyperfine -N` (no shell) from the tree's top, on the linux-source-6.1 tree that
# bench/kernel_tree.sh prepares. The queries: the table of the server's latency targets (a rare literal, a literal
# without a match whose trigrams are common, an alternation, a regular expression with many
# candidates, a count and an unselective literal), then the queries of bench/search_index.sh
# and its file listing. Before anything is timed, every query's output through the server must
# hold the same lines as the local index's. The server's runs are timed while it runs, the local
# index's and csearch's after it is stopped; `true` is timed as the floor of a process start.
# The machine's load is printed before and after, since figures are only comparable at the
# same load. The indexes live in a temporary directory (--index-path, CSEARCHINDEX); the
# server listens on 127.0.0.1 only and is stopped with SIGINT. Results are kept in bench/runs/
# by date; the ratios are printed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine csearch cindex
bench_tree
bench_workdir zorvid-server-bench
served="$work/served-index"
local_idx="$work/local-index"
export CSEARCHINDEX="$work/csearchindex"
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" || true
    server_pid=
  fi
}
bench_at_exit stop_server

echo "load before: $(uptime)"
echo "building the zorvid index" >&2
"$z" index --index-path "$served" "$tree" >/dev/null 2>&1
# A second index of the same tree, not a copy: a copied index is other files than the ones its
# record describes, which the program does not trust.
"$z" index --index-path "$local_idx" "$tree" >/dev/null 2>&1
echo "building the csearch index" >&2
cindex "$tree" >/dev/null 2>&1

"$z" serve --no-watch --index-path "$served" "$tree" 2>"$work/serve.err" &
server_pid=$!
# Ready, and its start-up stale check done, so that nothing of the server's own runs beside
# the timings.
for _ in $(seq 1200); do
  grep -q "stale check: index is up-to-date" "$work/serve.err" && break
  sleep 0.1
done
grep -q "stale check: index is up-to-date" "$work/serve.err" ||
  { cat "$work/serve.err" >&2; exit 1; }

# name, zorvid's arguments (before the path), csearch's arguments ("-" where it has no
# equivalent: no -w, no -F, no count of matching lines per file as zorvid prints it). Each is
# read as shell words (the quotes group a pattern), as hyperfine -N reads a command.
names=(
  rare-F no-match-F alternation-2 regex-timeout count-gpl return-0-F
  rare-literal word case-insensitive alternation regex unselective two-letter no-candidate
  files
)
zargs=(
  "-F sysctl_sched_latency"
  "-F spin_lock_irqsave_nested_timeout"
  "'kmalloc_array|kvcalloc'"
  "'[A-Z]+_[A-Z]+_TIMEOUT'"
  "-c -F EXPORT_SYMBOL_GPL"
  "-F 'return 0'"
  "-n -e PM_SUSPEND_PREPARE"
  "-n -w -e kvm_vcpu_halt"
  "-n -i -e pm_suspend_prepare"
  "-n -e 'kvm_vcpu_halt|blk_mq_tag_busy|rcu_nocb_bypass_lock'"
  "-n -e 'hrtimer_forward\(.*, [a-z_]+\)'"
  "-n -e 'return 0'"
  "-n -w -e do"
  "-n -e zqxjvkwzqxjvkw"
  "--files"
)
csargs=(
  "sysctl_sched_latency"
  "spin_lock_irqsave_nested_timeout"
  "'kmalloc_array|kvcalloc'"
  "'[A-Z]+_[A-Z]+_TIMEOUT'"
  "-"
  "-"
  "-n PM_SUSPEND_PREPARE"
  "-"
  "-n -i pm_suspend_prepare"
  "-n 'kvm_vcpu_halt|blk_mq_tag_busy|rcu_nocb_bypass_lock'"
  "-n 'hrtimer_forward\(.*, [a-z_]+\)'"
  "-n 'return 0'"
  "-"
  "-n zqxjvkwzqxjvkw"
  "-"
)

cd "$tree"
# The server's answer must hold the local index's lines before anything is timed.
# The arguments go through eval so that their quotes group words as hyperfine -N reads them.
differ=0
for i in "${!names[@]}"; do
  eval "set -- ${zargs[$i]}"
  # A query without a match ends with status 1. Without --sort the order of the lines is left
  # to the source (the server's path order, the local path table's id order, which is the
  # order in which each build's walk met the files): the answers are compared as sets of lines.
  order="env LC_ALL=C sort"
  a=$("$z" --index-path "$served" "$@" . | $order | md5sum || true)
  b=$("$z" --index-path "$local_idx" "$@" . | $order | md5sum || true)
  if [ "$a" != "$b" ]; then
    echo "warning: server and local index disagree on: ${zargs[$i]}" >&2
    differ=1
  fi
done
answered=$(grep -c '\[trace\] search:' "$work/serve.err" || true)
[ "$answered" -ge $((${#names[@]} - 1)) ] ||
  echo "warning: the server answered only $answered searches (a fall-back is not a server's answer)" >&2

bench_stamp search_server
base=$stamp
runs=${ZORVID_BENCH_RUNS:-20}
served_args=(-N)
local_args=(-N)
for i in "${!names[@]}"; do
  served_args+=(-n "server ${names[$i]}" "$z --index-path $served ${zargs[$i]} .")
  local_args+=(-n "local ${names[$i]}" "$z --index-path $local_idx ${zargs[$i]} .")
  if [ "${csargs[$i]}" != "-" ]; then
    local_args+=(-n "csearch ${names[$i]}" "csearch ${csargs[$i]}")
  fi
done
local_args+=(-n "true" "true")
stamp="$base-served"
bench_hyperfine 3 "$runs" "${served_args[@]}"
stop_server
stamp="$base-local"
bench_hyperfine 3 "$runs" "${local_args[@]}"
echo "load after: $(uptime)"

python3 - "$base-served.json" "$base-local.json" "${names[@]}" <<'PY'
import json, sys
runs = {}
for path in sys.argv[1:3]:
    for r in json.load(open(path))["results"]:
        runs[r["command"]] = r["mean"]
print(f"{'query':17} {'server':>9} {'local':>9} {'csearch':>9}  server/local  server/csearch")
for name in sys.argv[3:]:
    s, l, c = runs[f"server {name}"], runs[f"local {name}"], runs.get(f"csearch {name}")
    line = f"{name:17} {s*1000:7.1f}ms {l*1000:7.1f}ms "
    line += f"{c*1000:7.1f}ms" if c is not None else f"{'-':>9}"
    line += f"  {s/l:12.2f}"
    line += f"  {s/c:14.2f}" if c is not None else f"  {'-':>14}"
    print(line)
print(f"true (a process start) {runs['true']*1000:.1f} ms")
PY
exit "$differ"
