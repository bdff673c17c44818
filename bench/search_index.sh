#!/usr/bin/env bash
# bench/search_index.sh [BUILD_DIR]: times the indexed `zorvid` search against `csearch` (over a
# `cindex` of the same tree), `rg` and `git grep` on the linux-source-6.1 tree that
# bench/search_scan.sh prepares in /var/tmp/zorvid-bench, with warm caches, for eight queries:
# a rare literal, a whole-word identifier, a case-insensitive literal, an alternation of three
# rare identifiers, a regular expression with a rare literal part, an unselective query, a
# two-letter whole word that the index cannot narrow (every file is verified) and a
# literal whose plan leaves no candidate (the fixed cost of an indexed search, timed once more
# on its own with a hundred runs and no shell); then `zorvid --files` against `git ls-files`. The index builds are timed too (wall time, CPU time
# and peak memory of zorvid's build against cindex's), and the machine's load is printed
# before and after, since figures are only comparable at the same load. Both indexes are built into a temporary
# directory (--index-path, CSEARCHINDEX), so the shared tree is left as it is. Results are kept
# in bench/runs/ by date; the ratios to zorvid are printed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine csearch cindex git rg
bench_tree
bench_workdir zorvid-index-bench
idx="$work/zorvid-index"
export CSEARCHINDEX="$work/csearchindex"

echo "load before: $(uptime)"
# "wall seconds, CPU seconds, peak KiB" of one command.
timed() {
  local out
  out=$(mktemp)
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@" >/dev/null 2>&1
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$out"
  rm -f "$out"
}
echo "building the zorvid index" >&2
read -r zbuild zcpu zpeak < <(timed "$z" index --index-path "$idx" "$tree")
echo "building the csearch index" >&2
read -r cbuild ccpu cpeak < <(timed cindex "$tree")

names=(rare-literal word case-insensitive alternation regex unselective two-letter no-candidate)
patterns=(
  'PM_SUSPEND_PREPARE'
  'kvm_vcpu_halt'
  'pm_suspend_prepare'
  'kvm_vcpu_halt|blk_mq_tag_busy|rcu_nocb_bypass_lock'
  'hrtimer_forward\(.*, [a-z_]+\)'
  'return 0'
  'do'
  'zqxjvkwzqxjvkw'
)
# zorvid and git grep take these flags; csearch takes the -i flag alone (it has no -w).
flag_sets=('' '-w' '-i' '' '' '' '-w' '')
cs_flags=('' '' '-i' '' '' '' '' '')

# The matching lines must agree before anything is timed (csearch has no -w, so the word query
# is checked between zorvid and git grep only).
check() {
  local i=$1 pattern=${patterns[$1]} flags=${flag_sets[$1]}
  local a b c
  a=$(cd "$tree" && "$z" --index-path "$idx" -n --no-heading $flags -e "$pattern" . |
      sed 's#^\./##' | LC_ALL=C sort | md5sum || true)
  b=$(cd "$tree" && git grep -n -E $flags -e "$pattern" | LC_ALL=C sort | md5sum || true)
  [ "$a" = "$b" ] || echo "warning: zorvid and git grep disagree on: $flags $pattern" >&2
  if [ -z "$flags" ] || [ "$flags" = "-i" ]; then
    c=$(cd "$tree" && csearch -n ${cs_flags[$i]} "$pattern" | sed "s#^$tree/##" |
        LC_ALL=C sort | md5sum || true)
    [ "$a" = "$c" ] || echo "warning: zorvid and csearch disagree on: $flags $pattern" >&2
  fi
}

bench_stamp search_index
args=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  pattern=${patterns[$i]}
  flags=${flag_sets[$i]}
  check "$i"
  args+=(-n "zorvid $name" "cd $tree && $z --index-path $idx -n $flags -e '$pattern' .")
  args+=(-n "git-grep $name" "cd $tree && git grep -n -E $flags -e '$pattern'")
  # The scan every indexed search must beat on unselective queries.
  args+=(-n "rg $name" "cd $tree && rg -n $flags -e '$pattern' .")
  if [ "$flags" != "-w" ]; then
    args+=(-n "csearch $name" "cd $tree && csearch -n ${cs_flags[$i]} '$pattern'")
  fi
done
args+=(-n "zorvid files" "cd $tree && $z --index-path $idx --files .")
args+=(-n "git-ls-files files" "cd $tree && git ls-files")

bench_hyperfine 2 10 "${args[@]}"

# The fixed cost once more, on its own: a few milliseconds are within the noise of a shell
# started per run and of ten runs, so here both programs are started directly (no shell; the
# tree is given as the search path, and a query without candidates prints nothing), a hundred
# times each, beside the start of zorvid alone and of an empty program.
fixed="$work/fixed-cost.json"
hyperfine -N --warmup 5 --runs 100 --ignore-failure --export-json "$fixed" \
  -n "zorvid no-candidate" "$z --index-path $idx -n -e ${patterns[7]} $tree" \
  -n "csearch no-candidate" "csearch -n ${patterns[7]}" \
  -n "zorvid --version" "$z --version" \
  -n "true" "true" >/dev/null

echo "load after: $(uptime)"
echo "index build: zorvid ${zbuild}s (${zcpu}s CPU, peak $((zpeak / 1024)) MiB)," \
  "cindex ${cbuild}s (${ccpu}s CPU, peak $((cpeak / 1024)) MiB):" \
  "zorvid takes $(echo "scale=2; $zbuild / $cbuild" | bc)x cindex's wall time"
python3 - "$stamp.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name in ("rare-literal", "word", "case-insensitive", "alternation", "regex", "unselective",
             "two-letter", "no-candidate", "files"):
    z = runs[f"zorvid {name}"]
    line = f"{name:17} zorvid {z*1000:8.1f} ms"
    for tool in ("git-grep", "rg", "csearch", "git-ls-files"):
        t = runs.get(f"{tool} {name}")
        if t is not None:
            line += f"   {tool} {t*1000:8.1f} ms ({t/z:6.2f}x)"
    print(line)
PY
python3 - "$fixed" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
line = "fixed cost, no shell, 100 runs (mean / median):"
for name in ("zorvid no-candidate", "csearch no-candidate", "zorvid --version", "true"):
    r = runs[name]
    line += f"  {name} {r['mean']*1000:.1f} / {r['median']*1000:.1f} ms"
print(line)
print(f"zorvid no-candidate: {runs['zorvid no-candidate']['mean'] / runs['csearch no-candidate']['mean']:.2f}x csearch")
PY
