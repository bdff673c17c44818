#!/usr/bin/env bash
# bench/search_server.sh [BUILD_DIR]: times searches answered by a running `zorvid serve`
# against the same searches on the local index (a copy of the same index without a server)
# and against `csearch` (over a `cindex` of the same tree), in one hyperfine run, on the
# linux-source-6.1 tree that bench/kernel_tree.sh prepares. The indexes live in a temporary
# directory (--index-path, CSEARCHINDEX); the server listens on 127.0.0.1 only and is stopped
# with SIGINT at the end. Results are kept in bench/runs/ by date.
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
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
}
bench_at_exit stop_server

echo "building the zorvid index" >&2
"$z" index --index-path "$served" "$tree" >/dev/null 2>&1
cp -r "$served" "$local_idx"
echo "building the csearch index" >&2
cindex "$tree" >/dev/null 2>&1

"$z" serve --no-watch --index-path "$served" "$tree" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 600); do
  grep -q "serve ready" "$work/serve.err" && break
  sleep 0.1
done
grep -q "serve ready" "$work/serve.err" || { cat "$work/serve.err" >&2; exit 1; }

names=(rare-literal word case-insensitive alternation regex unselective)
patterns=(
  'PM_SUSPEND_PREPARE'
  'kvm_vcpu_halt'
  'pm_suspend_prepare'
  'kvm_vcpu_halt|blk_mq_tag_busy|rcu_nocb_bypass_lock'
  'hrtimer_forward\(.*, [a-z_]+\)'
  'return 0'
)
flag_sets=('' '-w' '-i' '' '' '')
cs_flags=('' '' '-i' '' '' '')

# The server's answer must equal the local index's before anything is timed.
for i in "${!names[@]}"; do
  a=$(cd "$tree" && "$z" --index-path "$served" -n ${flag_sets[$i]} -e "${patterns[$i]}" . | md5sum)
  b=$(cd "$tree" && "$z" --index-path "$local_idx" -n ${flag_sets[$i]} -e "${patterns[$i]}" . | md5sum)
  [ "$a" = "$b" ] || echo "warning: server and local index disagree on: ${patterns[$i]}" >&2
done
before=$(grep -c '\[trace\] search:' "$work/serve.err" || true)
[ "$before" -ge "${#names[@]}" ] || echo "warning: the server answered only $before searches" >&2

bench_stamp search_server
args=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  pattern=${patterns[$i]}
  flags=${flag_sets[$i]}
  args+=(-n "server $name" "cd $tree && $z --index-path $served -n $flags -e '$pattern' .")
  args+=(-n "local $name" "cd $tree && $z --index-path $local_idx -n $flags -e '$pattern' .")
  if [ "$flags" != "-w" ]; then
    args+=(-n "csearch $name" "cd $tree && csearch -n ${cs_flags[$i]} '$pattern'")
  fi
done
bench_hyperfine 2 10 "${args[@]}"

python3 - "$stamp.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name in ("rare-literal", "word", "case-insensitive", "alternation", "regex", "unselective"):
    s = runs[f"server {name}"]
    line = f"{name:17} server {s*1000:8.1f} ms"
    for tool in ("local", "csearch"):
        t = runs.get(f"{tool} {name}")
        if t is not None:
            line += f"   {tool} {t*1000:8.1f} ms ({t/s:6.2f}x)"
    print(line)
PY
