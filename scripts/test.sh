#!/usr/bin/env bash
# scripts/test.sh: installs what is missing, builds both programs and runs every test through
# CTest, in three lanes one after the other:
#   normal             Release (the type the programs ship in), every test
#   address,undefined  ASan+UBSan (RelWithDebInfo, for readable reports), every test
#   thread             TSan over the tests labelled `threads`
# The sanitizer lanes need 4 or more cores to finish in reasonable time; with fewer they are
# skipped with a note, and the normal lane still runs everything.
#
#   SANITIZE=address,undefined (or thread)  runs that one lane only (no label filter unless given)
#   LANES=normal                            runs only the normal lane
#   TEST_LABEL=threads                      runs only the tests with that ctest label
#   ZORVID_REFERENCE_DATA_DIR=DIR           the shared reference data (default ../shared/data)
#   JOBS=N                                  parallel build and test jobs (default: all cores)
# With CI=true, tests that need the shared reference data fail when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=${JOBS:-$(nproc)}

# run_lane SANITIZERS LABEL: configures, builds and tests one lane in its own build folder.
run_lane() {
  local sanitize=$1 label=$2
  local lane=${sanitize:+-${sanitize//,/-}}
  local build="$root/build/test$lane"
  local build_type=Release
  [[ -z "$sanitize" ]] || build_type=RelWithDebInfo
  local configure=(-DCMAKE_BUILD_TYPE="$build_type" -DSANITIZE="$sanitize")
  # The sanitizer lanes build at -O1 with line tables only: their reports still name every
  # frame's file and line, and the instrumented build takes about half the compile time of
  # -O2 with full debug information, which keeps the three lanes within half an hour.
  [[ -z "$sanitize" ]] || configure+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                                      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  [[ -z "${ZORVID_REFERENCE_DATA_DIR:-}" ]] ||
    configure+=(-DZORVID_REFERENCE_DATA_DIR="$ZORVID_REFERENCE_DATA_DIR")
  if command -v ccache >/dev/null; then configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
  cmake --build "$build" -j "$jobs"
  local select=()
  [[ -z "$label" ]] || select=(-L "^${label}\$")
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${select[@]}"
}

lane() {
  local name=$1 sanitize=$2 label=$3
  local start=$SECONDS
  echo "test: lane $name"
  run_lane "$sanitize" "$label"
  echo "test: lane $name passed in $((SECONDS - start)) s"
}

if [[ -n "${SANITIZE:-}" ]]; then
  lane "$SANITIZE" "$SANITIZE" "${TEST_LABEL:-}"
  exit 0
fi

start=$SECONDS
lane normal "" "${TEST_LABEL:-}"
if [[ "${LANES:-all}" == normal ]]; then
  exit 0
elif (($(nproc) >= 4)); then
  lane address,undefined address,undefined "${TEST_LABEL:-}"
  lane thread thread "${TEST_LABEL:-threads}"
else
  echo "test: note: $(nproc) cores: the sanitizer lanes (address,undefined and thread) are" \
    "skipped; they need 4 or more cores to finish in reasonable time"
fi
echo "test: all lanes passed in $((SECONDS - start)) s"
