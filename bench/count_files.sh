#!/usr/bin/env bash
# bench/count_files.sh [BUILD_DIR]: times `zorvid count-files` on the unpacked Debian
# linux-source-6.1 tree against `git ls-files | wc -l` (the repository's own view of its
# non-ignored files) and `find -type f | wc -l` (a single-threaded walk without ignore rules),
# with warm caches. Installs linux-source-6.1 when its tarball is missing, unpacks it once into
# /var/tmp/zorvid-bench, drops the two lines Debian adds to its top-level .gitignore (they
# ignore the whole kernel) and stages it in git once, so that later runs start at once.
# Results are kept in bench/runs/ by date; the ratios are printed at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
z="$build/zorvid-cli/zorvid"
[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
# shellcheck source=bench/kernel_tree.sh
source "$repo/bench/kernel_tree.sh"

answer=$("$z" count-files "$tree" 2>&1 >/dev/null || true)
case "$answer" in
  *"text files ("*) ;;
  *) echo "zorvid count-files does not work in this build: $answer" >&2; exit 1 ;;
esac
echo "zorvid count-files: $("$z" count-files "$tree" 2>/dev/null) text files; $answer" >&2
echo "git ls-files:       $(git -C "$tree" ls-files | wc -l) files" >&2
echo "find -type f:       $(find "$tree" -type f | wc -l) files (with .git)" >&2

mkdir -p "$repo/bench/runs"
stamp="$repo/bench/runs/$(date +%F)-$(hostname)-count_files"
hyperfine --warmup 2 --runs 10 --export-markdown "$stamp.md" --export-json "$stamp.json" \
  -n count-files "$z count-files $tree" \
  -n count-files-u "$z count-files -u $tree" \
  -n git-ls-files "git -C $tree ls-files | wc -l" \
  -n find "find $tree -type f | wc -l"

python3 - "$stamp.json" <<'PY'
import json, sys
runs = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
z = runs["count-files"]
for other in ("git-ls-files", "find", "count-files-u"):
    print(f"count-files / {other}: {z / runs[other]:.2f} of its time "
          f"({runs[other] / z:.2f}x as fast)")
PY
