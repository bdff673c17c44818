#!/usr/bin/env bash
# bench/search_scan.sh [BUILD_DIR]: times `zorvid --no-index` (the scan of a tree without an
# index) against `rg` and `git grep` on the unpacked Debian linux-source-6.1 tree, with warm
# caches, one tool after another for each query: a rare literal, a literal on many lines, a
# case-insensitive literal, a whole-word identifier, an alternation of identifiers, a class
# with repetition and a literal suffix, two literals joined by .*, a two-letter word, a query
# without a match, an alternation of multi-byte UTF-8 words, and -c, -l, --vimgrep and --json
# of a common literal. Every tool prints line numbers (to /dev/null through hyperfine).
# Installs linux-source-6.1 when its tarball is missing and prepares the tree once in
# /var/tmp/zorvid-bench (as bench/count_files.sh does: Debian's two packaging lines that ignore
# the whole kernel are dropped from its top-level .gitignore and the tree is staged in git,
# which `git grep` searches). Results are kept in bench/runs/ by date; the ratios to rg, with
# their geometric mean, are printed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine rg git
bench_tree

# One query per index: its name, its pattern and the options all three tools take.
names=(rare-literal common-literal case-insensitive word alternation class-suffix dot-star
       two-letter-word no-match utf8-alternation count files-with-matches vimgrep json)
patterns=(
  'PM_SUSPEND_PREPARE'
  'return 0'
  'pm_suspend_prepare'
  'kvm_vcpu_halt'
  'kvm_vcpu_halt|blk_mq_tag_busy|rcu_nocb_bypass_lock'
  '[A-Z]+_[A-Z]+_TIMEOUT'
  'hrtimer_forward.*NSEC'
  'do'
  'zzqx_never_here_at_all'
  'Jürgen|Müller|Schröder'
  'mutex_lock'
  'mutex_lock'
  'mutex_lock'
  'mutex_lock'
)
flag_sets=('' '' '-i' '-w' '' '' '' '-w' '' '' '-c' '-l' '--vimgrep' '--json')

# The answers of zorvid and rg must agree before anything is timed (both honour .gitignore
# files and leave hidden files out). --json lines hold timings, so that query is not compared.
check() {
  local pattern=$1 flags=$2
  [ "$flags" = "--json" ] && return 0
  local a b
  a=$(cd "$tree" && "$z" --no-index -n --no-heading $flags -e "$pattern" . | LC_ALL=C sort | md5sum)
  b=$(cd "$tree" && rg -n --no-heading $flags -e "$pattern" . | LC_ALL=C sort | md5sum)
  if [ "$a" != "$b" ]; then
    echo "zorvid and rg disagree on: $flags $pattern" >&2
    return 1
  fi
}

bench_stamp search_scan
args=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  pattern=${patterns[$i]}
  flags=${flag_sets[$i]}
  check "$pattern" "$flags" || echo "warning: answers differ for $name" >&2
  args+=(-n "zorvid $name" "cd $tree && $z --no-index -n $flags -e '$pattern' .")
  args+=(-n "rg $name" "cd $tree && rg -n $flags -e '$pattern' .")
  if [ "$flags" != "--json" ] && [ "$flags" != "--vimgrep" ]; then
    args+=(-n "git-grep $name" "cd $tree && git grep -n -E $flags -e '$pattern'")
  fi
done

echo "load before: $(uptime)"
bench_hyperfine 1 5 "${args[@]}"
echo "load after: $(uptime)"

python3 - "$stamp.json" "${names[@]}" <<'PY'
import json, math, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
ratios = []
print(f"{'query':20} {'zorvid ms':>10} {'rg ms':>10} {'git grep ms':>12} {'zorvid/rg':>10}")
for name in sys.argv[2:]:
    z, r = runs[f"zorvid {name}"], runs[f"rg {name}"]
    g = runs.get(f"git-grep {name}")
    ratios.append(z / r)
    gtext = f"{g*1000:12.1f}" if g is not None else f"{'-':>12}"
    print(f"{name:20} {z*1000:10.1f} {r*1000:10.1f} {gtext} {z/r:9.2f}x")
geo = math.exp(sum(math.log(x) for x in ratios) / len(ratios))
print(f"geometric mean of zorvid/rg: {geo:.2f}x; largest: {max(ratios):.2f}x")
PY
