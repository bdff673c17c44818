#!/usr/bin/env bash
# bench/run.sh [BUILD_DIR]: one run, side by side, of the queries where the index helps least,
# on two corpora: the linux-source-6.1 tree that bench/kernel_tree.sh prepares, and the Boost
# headers as the libboost-dev package installs them (/usr/include/boost, or
# $ZORVID_BENCH_BOOST). Each query is timed four ways with warm caches and output to a file:
# the indexed `zorvid` search, the same search with --no-index (the scan), `rg` and `csearch`
# (over a `cindex` of the same corpus; it has no -w or -F, so those are spelt as expressions).
# Before anything is timed, the matching lines of the index road, the scan and rg must agree.
# Both indexes are built into a temporary directory, so the corpora are left as they are. The
# machine's load is printed before and after, since figures are only comparable at the same
# load. Results are kept in bench/runs/ by date; the ratios are printed at the end.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine csearch cindex rg jq
bench_tree
linux=$tree
boost=${ZORVID_BENCH_BOOST:-/usr/include/boost}
[ -d "$boost" ] || { echo "no Boost headers at $boost (install libboost-dev)" >&2; exit 1; }
bench_workdir zorvid-run-bench

echo "load before: $(uptime)"
for corpus in linux boost; do
  dir=${!corpus}
  echo "building the zorvid index of $corpus" >&2
  "$z" index --index-path "$work/$corpus-zorvid" "$dir" >/dev/null 2>&1
  echo "building the csearch index of $corpus" >&2
  CSEARCHINDEX="$work/$corpus-csearch" cindex "$dir" >/dev/null 2>&1
done

# corpus; name; zorvid and rg flags; pattern; csearch pattern (";" since the patterns hold "|").
rows=(
  'linux;word-xa;-w;xa;\bxa\b'
  'linux;two-byte-alternative;;µs|°C|±;µs|°C|±'
  'linux;suffix-literal;;[A-Z]+_[A-Z]+_TIMEOUT;[A-Z]+_[A-Z]+_TIMEOUT'
  'boost;common-literal;-F;typename;typename'
  'boost;two-byte-literals;;é|ö|ü|ß|κ;é|ö|ü|ß|κ'
  'boost;word-io;-w;io;\bio\b'
)
split_row() { IFS=';' read -r corpus name flags pattern cs_pattern <<<"$1"; }

lines() { sed 's#^\./##' | LC_ALL=C sort | md5sum; }

bench_stamp run
args=()
for row in "${rows[@]}"; do
  split_row "$row"
  dir=${!corpus}
  idx="$work/$corpus-zorvid"
  a=$(cd "$dir" && "$z" --index-path "$idx" -n --no-heading $flags -e "$pattern" . | lines || true)
  b=$(cd "$dir" && "$z" --no-index -n --no-heading $flags -e "$pattern" . | lines || true)
  c=$(cd "$dir" && rg -n --no-heading $flags -e "$pattern" . | lines || true)
  [ "$a" = "$b" ] || echo "warning: the index road and the scan disagree on: $flags $pattern" >&2
  [ "$a" = "$c" ] || echo "warning: zorvid and rg disagree on: $flags $pattern" >&2
  args+=(-n "$corpus $name zorvid-index"
    "cd $dir && $z --index-path $idx -n $flags -e '$pattern' . > $work/out")
  args+=(-n "$corpus $name zorvid-scan"
    "cd $dir && $z --no-index -n $flags -e '$pattern' . > $work/out")
  args+=(-n "$corpus $name rg" "cd $dir && rg -n $flags -e '$pattern' . > $work/out")
  args+=(-n "$corpus $name csearch"
    "CSEARCHINDEX=$work/$corpus-csearch csearch -n '$cs_pattern' > $work/out")
done
bench_hyperfine 3 10 "${args[@]}"
echo "load after: $(uptime)"

# Per row: the index road over the best peer, the index road over the scan, the scan over rg.
jq -r '
  [.results[] | {name: .command, mean: .mean}] as $r
  | ($r | map(.name | sub(" [^ ]+$"; "")) | unique) as $rows
  | $rows[] as $row
  | ($r | map(select(.name | startswith($row + " "))) | map({(.name | split(" ") | last): .mean})
     | add) as $m
  | "\($row): index \($m["zorvid-index"] * 1000 | floor) ms, scan \($m["zorvid-scan"] * 1000
     | floor) ms, index/best peer \(($m["zorvid-index"] / ([$m.rg, $m.csearch] | min)) * 100
     | floor / 100), index/scan \(($m["zorvid-index"] / $m["zorvid-scan"]) * 100 | floor / 100),
     scan/rg \(($m["zorvid-scan"] / $m.rg) * 100 | floor / 100)"' "$stamp.json"
