#!/usr/bin/env bash
# bench/search_scan.sh [BUILD_DIR]: times `zorvid --no-index` (the scan of a tree without an
# index) against `grep -r` and `git grep` on the unpacked Debian linux-source-6.1 tree, with
# warm caches, for four queries: a rare literal, a case-insensitive literal, an alternation of
# literals and a regular expression made of character classes. Every tool prints line numbers
# and matching lines (to /dev/null through hyperfine). Installs linux-source-6.1 when its tarball
# is missing and prepares the tree once in /var/tmp/zorvid-bench (as bench/count_files.sh does:
# Debian's two packaging lines that ignore the whole kernel are dropped from its top-level
# .gitignore and the tree is staged in git, which `git grep` searches). Results are kept in
# bench/runs/ by date; the ratios to git grep are printed at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
z="$build/zorvid-cli/zorvid"
[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
# shellcheck source=bench/kernel_tree.sh
source "$repo/bench/kernel_tree.sh"

# One query per index: its name, its pattern and extra options common to all three tools.
names=(rare-literal case-insensitive alternation classes)
patterns=(
  'PM_SUSPEND_PREPARE'
  'pm_suspend_prepare'
  'spin_lock_irqsave|mutex_trylock|rcu_dereference_raw'
  '[a-z]+_[a-z]+_lock\([a-z_]+->[a-z_]+\)'
)
flag_sets=('' '-i' '' '')

# The answers must agree before anything is timed: the same matching lines from zorvid and
# git grep (zorvid also honours .gitignore files, so both see the tracked files).
check() {
  local pattern=$1 flags=$2
  local a b
  a=$(cd "$tree" && "$z" --no-index -n --no-heading $flags -e "$pattern" . | LC_ALL=C sort | md5sum)
  b=$(cd "$tree" && git grep -n -E $flags -e "$pattern" | sed 's#^#./#' | LC_ALL=C sort | md5sum)
  if [ "$a" != "$b" ]; then
    echo "zorvid and git grep disagree on: $flags $pattern" >&2
    return 1
  fi
}

mkdir -p "$repo/bench/runs"
stamp="$repo/bench/runs/$(date +%F)-$(hostname)-search_scan"
args=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  pattern=${patterns[$i]}
  flags=${flag_sets[$i]}
  check "$pattern" "$flags" || echo "warning: answers differ for $name" >&2
  args+=(-n "zorvid $name" "cd $tree && $z --no-index -n $flags -e '$pattern' .")
  args+=(-n "git-grep $name" "cd $tree && git grep -n -E $flags -e '$pattern'")
  args+=(-n "grep-r $name" "cd $tree && grep -rnIE --exclude-dir=.git $flags -e '$pattern' .")
done

hyperfine --warmup 2 --runs "${ZORVID_BENCH_RUNS:-10}" --ignore-failure \
  --export-markdown "$stamp.md" --export-json "$stamp.json" "${args[@]}"

python3 - "$stamp.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
for name in ("rare-literal", "case-insensitive", "alternation", "classes"):
    z, g, r = (runs[f"{tool} {name}"] for tool in ("zorvid", "git-grep", "grep-r"))
    print(f"{name:17} zorvid {z*1000:8.1f} ms   git grep {g*1000:8.1f} ms ({g/z:5.2f}x)   "
          f"grep -r {r*1000:8.1f} ms ({r/z:5.2f}x)")
PY
