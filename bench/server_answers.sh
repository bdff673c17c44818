#!/usr/bin/env bash
# bench/server_answers.sh [BUILD_DIR]: large answers through a running `zorvid serve` against
# the same searches on the local index (a second index of the same tree), on the
# linux-source-6.1 tree that bench/kernel_tree.sh prepares: per-file counts, an unselective
# literal, a word list (`-o '\w+'`), an inverted count (`-c -v`) and a files-only listing
# (`-l`), output to /dev/null. Times come from `hyperfine -N`, peak memory (maximum resident
# set) of the client, of the local search and of the server from `/usr/bin/time -v` and the
# server's VmHWM. The server listens on 127.0.0.1 only and is stopped with SIGINT at the end.
# Results are kept in bench/runs/ by date.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require hyperfine /usr/bin/time
bench_tree
bench_workdir zorvid-answers-bench
served="$work/served-index"
local_idx="$work/local-index"
echo "building the zorvid index" >&2
"$z" index --index-path "$served" "$tree" >/dev/null 2>&1
# A second index of the same tree, not a copy: a copied index is other files than the ones its
# record describes, which the program does not trust.
"$z" index --index-path "$local_idx" "$tree" >/dev/null 2>&1

bench_serve "$served"

names=(count-export unselective word-list count-inverted files-only)
queries=(
  "-c -F EXPORT_SYMBOL_GPL ."
  "-F 'return 0' ."
  "-o '\\w+' ."
  "-c -v -F EXPORT_SYMBOL_GPL ."
  "-l -F 'return 0' ."
)
# SKIP=word-list leaves a query out (a program that holds whole answers cannot take it).
for i in "${!names[@]}"; do
  if [[ " ${SKIP:-} " == *" ${names[$i]} "* ]]; then unset "names[$i]" "queries[$i]"; fi
done

bench_stamp server_answers
{
  echo "load: $(uptime)"
  for i in "${!names[@]}"; do
    # shellcheck disable=SC2086
    eval "set -- ${queries[$i]}"
    # Two builds number the files in the order their walks met them, which is the order of
    # the lines without --sort: the answers are compared as sets of lines.
    a=$(cd "$tree" && "$z" --index-path "$served" "$@" | LC_ALL=C sort | md5sum)
    b=$(cd "$tree" && "$z" --index-path "$local_idx" "$@" | LC_ALL=C sort | md5sum)
    [ "$a" = "$b" ] && same=same || same=DIFFERENT
    hwm_before=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    client=$(cd "$tree" && /usr/bin/time -f %M "$z" --index-path "$served" "$@" 2>&1 >/dev/null | tail -1)
    hwm_after=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    local_rss=$(cd "$tree" && /usr/bin/time -f %M "$z" --index-path "$local_idx" "$@" 2>&1 >/dev/null | tail -1)
    echo "${names[$i]}: output $same; peak KiB: client $client, local $local_rss, server VmHWM $hwm_before -> $hwm_after"
  done
} | tee "$stamp.txt"

args=()
for i in "${!names[@]}"; do
  args+=(-n "server ${names[$i]}" "$z --index-path $served ${queries[$i]}")
  args+=(-n "local ${names[$i]}" "$z --index-path $local_idx ${queries[$i]}")
done
(cd "$tree" && hyperfine -N --warmup 1 --runs "${RUNS:-5}" --export-json "$stamp.json" "${args[@]}") |
  tee -a "$stamp.txt"
echo "after: $(uptime)" | tee -a "$stamp.txt"
