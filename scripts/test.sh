#!/usr/bin/env bash
# scripts/test.sh: installs what is missing, builds everything in Release (the type the program
# ships in) and runs every test through CTest.
#   SANITIZE=address,undefined (or thread)  builds and tests a sanitizer lane in its own folder
#                                          (RelWithDebInfo, for readable reports)
#   TEST_LABEL=threads                      runs only the tests with that ctest label
#   ZORVID_REFERENCE_DATA_DIR=DIR           the shared reference data (default ../shared/data)
#   JOBS=N                                  parallel build and test jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=${JOBS:-$(nproc)}
lane=${SANITIZE:+-${SANITIZE//,/-}}
build="$root/build/test$lane"
build_type=Release
[[ -z "${SANITIZE:-}" ]] || build_type=RelWithDebInfo
configure=(-DCMAKE_BUILD_TYPE="$build_type" -DSANITIZE="${SANITIZE:-}")
[[ -z "${ZORVID_REFERENCE_DATA_DIR:-}" ]] ||
  configure+=(-DZORVID_REFERENCE_DATA_DIR="$ZORVID_REFERENCE_DATA_DIR")
if command -v ccache >/dev/null; then configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
select=()
[[ -z "${TEST_LABEL:-}" ]] || select=(-L "^${TEST_LABEL}\$")
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${select[@]}"
