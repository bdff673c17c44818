# shellcheck shell=bash
# bench/common.sh: the steps the command-level benchmarks share. A script in bench/ sources it
# after `set -euo pipefail` and calls what it needs, in this order:
#   bench_program [BUILD_DIR]   sets `repo` (the checkout) and `z` (BUILD_DIR/zorvid-cli/zorvid,
#                               BUILD_DIR defaulting to $repo/build) and `build`; ends the script
#                               when the program is missing
#   bench_require TOOL...       ends the script when a tool is not installed
#   bench_tree                  sources bench/kernel_tree.sh: sets `tree` to the prepared
#                               linux-source-6.1 tree
#   bench_workdir PREFIX        sets `work` to a new directory /var/tmp/PREFIX.XXXXXX, removed
#                               when the script ends, after the commands of bench_at_exit
#   bench_at_exit COMMAND       runs COMMAND (a function name or a command line, through eval)
#                               when the script ends
#   bench_serve INDEX_DIR       starts `zorvid serve --no-watch` on `tree` with INDEX_DIR, sets
#                               `server_pid`, stops it with SIGINT when the script ends, and
#                               waits for its ready line (its messages go to $work/serve.err)
#   bench_stamp NAME            sets `stamp` to bench/runs/DATE-HOST-NAME (creating bench/runs);
#                               the results go to $stamp.md and $stamp.json
#   bench_hyperfine WARMUP RUNS ARG...
#                               hyperfine with WARMUP warm-up runs and RUNS runs (or
#                               $ZORVID_BENCH_RUNS), --ignore-failure, both exports to $stamp
# Every message goes to standard error and ends the script with status 1, as each script did.

bench_program() {
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${1:-$repo/build}" && pwd)
  z="$build/zorvid-cli/zorvid"
  [ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
}

bench_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
  done
}

bench_tree() {
  # shellcheck source=bench/kernel_tree.sh
  source "$(dirname "${BASH_SOURCE[0]}")/kernel_tree.sh"
}

bench_exit_commands=()
bench_cleanup() {
  local command
  for command in "${bench_exit_commands[@]}"; do eval "$command" || true; done
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}
trap bench_cleanup EXIT

bench_at_exit() { bench_exit_commands+=("$1"); }

bench_workdir() {
  work=$(mktemp -d "/var/tmp/$1.XXXXXX")
}

bench_serve() {
  "$z" serve --no-watch --index-path "$1" "$tree" 2>"$work/serve.err" &
  server_pid=$!
  bench_at_exit 'kill -INT "$server_pid" 2>/dev/null; wait "$server_pid"'
  local _
  for _ in $(seq 600); do
    grep -q "serve ready" "$work/serve.err" && return 0
    sleep 0.1
  done
  cat "$work/serve.err" >&2
  exit 1
}

bench_stamp() {
  mkdir -p "$repo/bench/runs"
  stamp="$repo/bench/runs/$(date +%F)-$(hostname)-$1"
}

bench_hyperfine() {
  local warmup=$1 runs=$2
  shift 2
  hyperfine --warmup "$warmup" --runs "${ZORVID_BENCH_RUNS:-$runs}" --ignore-failure \
    --export-markdown "$stamp.md" --export-json "$stamp.json" "$@"
}
