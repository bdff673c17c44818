#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR PROGRAM=VERSION...: `cmake --install` of the build into a
# temporary prefix must put exactly the named programs into PREFIX/bin (no test, benchmark or
# fuzz program, nothing else), and each must run from there with nothing of the checkout: no
# path of the source or build tree in what the program loads, and a run with both trees hidden
# (an empty file system mounted over them, where the system lets this script do so).
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
shift 2

work=$(mktemp -d /tmp/install-test.XXXXXX)
# `cmake --install` records what it installed in the build's install_manifest.txt; the record of
# a real install made before stays as it was.
manifest=$build/install_manifest.txt
[[ ! -e "$manifest" ]] || cp -p "$manifest" "$work/manifest"
restore() {
  if [[ -e "$work/manifest" ]]; then mv -f "$work/manifest" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "cmake --install failed"
fi

expected=$(for entry in "$@"; do echo "bin/${entry%%=*}"; done | sort)
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[[ "$installed" == "$expected" ]] ||
  fail "installed files differ; expected:"$'\n'"$expected"$'\n'"installed:"$'\n'"$installed"

# The sections a program loads (its debugging sections and symbol table dropped) must not name
# the checkout: a file found there at run time exists only on the machine that built it.
for entry in "$@"; do
  program=${entry%%=*}
  strip --strip-all -o "$work/$program.loaded" "$prefix/bin/$program"
  if found=$(strings -a "$work/$program.loaded" | grep -F -e "$source" -e "$build"); then
    fail "$program names the checkout: $found"
  fi
done

# run PROGRAM ARGS...: runs the installed program from an empty folder, with a home of its own
# and no other environment, the source and build trees hidden when a private mount namespace
# can be had (root, as in CI); elsewhere the check above stands alone.
mkdir "$work/home" "$work/cwd"
trees=("$source")
[[ "$build" == "$source"/* ]] || trees+=("$build")
hide=()
if unshare --mount --propagation private true 2>/dev/null; then
  # shellcheck disable=SC2016 # the inner script expands its own arguments
  hide=(unshare --mount --propagation private bash -c
        'while [[ $1 != -- ]]; do
           mount -t tmpfs -o ro none "$1" || { echo "cannot hide $1" >&2; exit 97; }
           shift
         done
         shift
         exec "$@"' hide "${trees[@]}" --)
else
  echo "install_test: note: no private mount namespace here; the trees stay visible" >&2
fi
run() {
  local program=$1
  shift
  (cd "$work/cwd" && env -i PATH=/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 \
    "${hide[@]}" "$prefix/bin/$program" "$@")
}

for entry in "$@"; do
  program=${entry%%=*}
  version=${entry#*=}
  case $program in
    zorvid)
      status=0
      out=$(run zorvid --version) || status=$?
      [[ $status -eq 0 && "$out" == "zorvid $version" ]] ||
        fail "zorvid --version from $prefix/bin: status $status, output [$out]"
      ;;
    ledrin)
      status=0
      out=$(run ledrin --help 2>"$work/ledrin.err") || status=$?
      [[ $status -eq 0 && "$out" == *"--help "*"print help message"* && "$out" == *"--config-file"* ]] ||
        fail "ledrin --help from $prefix/bin: status $status, output [$out], errors [$(<"$work/ledrin.err")]"
      ;;
    *)
      fail "no run check for $program"
      ;;
  esac
done
echo "install_test: $* installed to bin/ and run from there"
