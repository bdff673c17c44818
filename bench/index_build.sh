#!/usr/bin/env bash
# bench/index_build.sh [BUILD_DIR]: times `zorvid index` against Debian's cindex on the unpacked
# linux-source-6.1 tree, in the same run: wall time, peak memory (maximum resident set) and index
# size, three runs each, with hyperfine for the times and /usr/bin/time -v for the memory.
#
# The tree is prepared once by bench/kernel_tree.sh. cindex
# skips dot-named files and directories, so zorvid is told to exclude any ".git" directory that a
# tree may hold; both then index the same files. Runs are kept in bench/runs by date.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build/bench"}
bench_tree
for tool in hyperfine cindex /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "index_build.sh: $tool is required" >&2; exit 1; }
done

if [[ ! -x "$build/zorvid-cli/zorvid" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j4 --target zorvid >/dev/null
fi
zorvid="$build/zorvid-cli/zorvid"

work=$(mktemp -d)  # removed at exit by common.sh
export CSEARCHINDEX="$work/csearchindex"
zorvid_cmd="$zorvid index --exclude .git --index-path $work/zorvid $tree"
cindex_cmd="cindex $tree"

mkdir -p "$root/bench/runs"
report="$root/bench/runs/$(date +%F)-$(hostname)-index_build.md"
{
  echo "# index build: zorvid vs cindex on linux-source-6.1"
  echo
  echo "- cores: $(nproc); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- files: $(find "$tree" -type f -not -path '*/.git/*' | wc -l); bytes: $(du -sb --exclude=.git "$tree" | cut -f1)"
  echo
} >"$report"

# cindex appends to an existing index, so each of its runs starts from none.
hyperfine --warmup 1 --runs 3 --export-markdown "$work/times.md" \
  --prepare "rm -rf $work/zorvid $CSEARCHINDEX" \
  -n zorvid "$zorvid_cmd" -n cindex "$cindex_cmd"
cat "$work/times.md" >>"$report"

peak_kib() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'; }
rm -rf "$work/zorvid" "$CSEARCHINDEX"
# shellcheck disable=SC2086
zorvid_peak=$(peak_kib $zorvid_cmd)
# shellcheck disable=SC2086
cindex_peak=$(peak_kib $cindex_cmd)
zorvid_size=$(du -sb "$work/zorvid" | cut -f1)
cindex_size=$(stat -c %s "$CSEARCHINDEX")
{
  echo
  echo "| tool | peak RSS (MiB) | index size (MiB) |"
  echo "|---|---|---|"
  echo "| zorvid (arena 64 MiB) | $((zorvid_peak / 1024)) | $((zorvid_size / 1048576)) |"
  echo "| cindex | $((cindex_peak / 1024)) | $((cindex_size / 1048576)) |"
} >>"$report"
cat "$report"
