#!/usr/bin/env bash
# bench/search_regex.sh [BUILD_DIR]: times regular-expression searches and start-up against
# ripgrep on the unpacked Debian linux-source-6.1 tree (prepared by bench/kernel_tree.sh), warm
# caches: each query by `rg`, `zorvid --no-index` (the scan) and `zorvid` over an index built
# once under /var/tmp/zorvid-regex-bench.*, then `--version` of both programs and a search
# whose plan has no candidate file. Before timing, the matching lines of all three must agree.
# Results go to bench/runs/ by date; ratios to rg are printed at the end with the load.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine rg
bench_tree
bench_workdir zorvid-regex-bench
idx="$work/index"
echo "building the zorvid index" >&2
"$z" index --index-path "$idx" "$tree" >/dev/null

names=(class-suffix class-call two-literals ci-class word-class)
patterns=(
  '[A-Z]+_[A-Z]+_TIMEOUT'
  '[a-z]+_[a-z]+_lock\([a-z_]+->[a-z_]+\)'
  'hrtimer_forward\(.*, [a-z_]+\)'
  '[a-z]+_timeout_ms'
  '[A-Z]+_TIMEOUT'
)
flag_sets=('' '' '' '-i' '-w')

check() {
  local pattern=$1 flags=$2 a b c
  a=$(cd "$tree" && rg -n --no-heading $flags -e "$pattern" . | LC_ALL=C sort | md5sum)
  b=$(cd "$tree" && "$z" --no-index -n --no-heading $flags -e "$pattern" . | LC_ALL=C sort | md5sum)
  c=$(cd "$tree" && "$z" --index-path "$idx" -n --no-heading $flags -e "$pattern" . |
      LC_ALL=C sort | md5sum)
  [ "$a" = "$b" ] || echo "warning: rg and zorvid --no-index disagree on: $flags $pattern" >&2
  [ "$a" = "$c" ] || echo "warning: rg and indexed zorvid disagree on: $flags $pattern" >&2
}

bench_stamp search_regex
args=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  pattern=${patterns[$i]}
  flags=${flag_sets[$i]}
  check "$pattern" "$flags"
  args+=(-n "rg $name" "cd $tree && rg -n $flags -e '$pattern' .")
  args+=(-n "scan $name" "cd $tree && $z --no-index -n $flags -e '$pattern' .")
  args+=(-n "indexed $name" "cd $tree && $z --index-path $idx -n $flags -e '$pattern' .")
done
args+=(-n "rg version" "rg --version")
args+=(-n "scan version" "$z --version")
args+=(-n "indexed no-candidate" "cd $tree && $z --index-path $idx -e 'QZXJQZXJ_NEVER' .")

load=$(uptime)
bench_hyperfine 2 10 "${args[@]}"

echo "load before: $load"
echo "load after:  $(uptime)"
python3 - "$stamp.json" "${names[@]}" version <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name in sys.argv[2:]:
    rg = runs[f"rg {name}"]
    line = f"{name:13} rg {rg*1000:8.1f} ms"
    for tool in ("scan", "indexed"):
        t = runs.get(f"{tool} {name}")
        if t is not None:
            line += f"   {tool} {t*1000:8.1f} ms ({t/rg:5.2f}x rg)"
    print(line)
t = runs.get("indexed no-candidate")
if t is not None:
    print(f"indexed search without candidates {t*1000:8.1f} ms")
PY
