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
cache=${ZORVID_BENCH_CACHE:-/var/tmp/zorvid-bench}
tree="$cache/linux-source-6.1"
tarball=/usr/src/linux-source-6.1.tar.xz

[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }
if [ ! -f "$tarball" ]; then
  apt-get install -y linux-source-6.1
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9  # one preparation at a time
if [ ! -d "$tree" ]; then
  echo "unpacking $tarball into $cache (once)" >&2
  staging=$(mktemp -d "$cache/.unpack.XXXXXX")
  tar -xJf "$tarball" -C "$staging"
  mv "$staging/linux-source-6.1" "$tree"
  rmdir "$staging"
fi
# Debian's packaging adds "/*" and "!/debian/" to the top-level .gitignore, which ignores the
# whole kernel; without those two lines the rules are the upstream kernel's own.
if grep -qx '/\*' "$tree/.gitignore"; then
  sed -i -e '\#^/\*$#d' -e '\#^!/debian/$#d' "$tree/.gitignore"
  rm -f "$tree/.git/index"
fi
if [ -z "$(git -C "$tree" ls-files 2>/dev/null | head -n 1)" ]; then
  echo "staging the tree in git (once)" >&2
  git -C "$tree" init -q
  git -C "$tree" add -A
fi
flock -u 9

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
