#!/usr/bin/env bash
# shipped_hooks_test.sh PROGRAM HOOKED: the shipped program must not carry the name of any test
# variable (ZORVID_*TEST*), so it cannot read one; the test build of the program (HOOKED, which
# installs the server's test hooks from the environment) must carry them, or this check has
# gone blind (the variables were renamed or moved out of the hooked entry).
set -euo pipefail
program=$1
hooked=$2
names() { grep -a -o -E 'ZORVID_[A-Z0-9_]*TEST[A-Z0-9_]*' "$1" | sort -u || true; }

in_hooked=$(names "$hooked")
if [[ -z $in_hooked ]]; then
  echo "shipped_hooks_test: $hooked names no test variable: this check sees nothing" >&2
  exit 1
fi
in_program=$(names "$program")
if [[ -n $in_program ]]; then
  echo "shipped_hooks_test: the shipped $program names test variables:" >&2
  echo "$in_program" >&2
  exit 1
fi
echo "shipped_hooks_test: $(wc -l <<<"$in_hooked") test variables in the hooked program, none shipped"
