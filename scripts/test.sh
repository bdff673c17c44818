#!/usr/bin/env bash
# scripts/test.sh: installs what is missing, builds everything and runs every test through CTest.
# SANITIZE=address,undefined (or thread) builds and tests a sanitizer lane in its own folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=$(nproc)
lane=${SANITIZE:+-${SANITIZE//,/-}}
build="$root/build/test$lane"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="${SANITIZE:-}" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
