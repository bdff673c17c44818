#!/usr/bin/env bash
# scripts/run.sh [ARGS...]: installs what is missing, builds zorvid and runs it with ARGS.
# Without arguments it indexes this repository and searches it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zorvid
zorvid="$build/zorvid-cli/zorvid"

if (($# == 0)); then
  "$zorvid" index "$root"
  exec "$zorvid" --stats -n 'ExternalSorter|IndexReader::open' "$root"
fi
exec "$zorvid" "$@"
