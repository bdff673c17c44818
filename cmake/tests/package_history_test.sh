#!/usr/bin/env bash
# package_history_test.sh BUILD_DIR PROGRAM=VERSION: the version of PROGRAM's Debian package
# follows the history of the checkout it is made from, read when the package is made. The one
# configured build is packaged (cpack -G DEB) from a scratch git checkout (CPACK_PROJECT_CHECKOUT)
# at each step of the table below, in order: each package's version must be VERSION followed by
# what the table says, and sort after the version of the step named (dpkg --compare-versions),
# or equal it where the name starts with "=". Where the history cannot be read the package
# carries VERSION alone, and cpack warns; elsewhere it does not. At every step the changelog in
# the package names the package's version.
set -euo pipefail
build=$(realpath "$1")
program=${2%%=*}
version=${2#*=}

work=$(mktemp -d /tmp/package-history-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_history_test: $*" >&2
  exit 1
}
git_() { git -c user.name=test -c user.email=test@example.org -c init.defaultBranch=main "$@"; }

checkout=$work/checkout
commit() {
  echo "# $1" >>"$checkout/CMakeLists.txt"
  git_ -C "$checkout" add -A
  git_ -C "$checkout" commit -q -m "$1"
}
# prepare STEP: changes the checkouts as the step says and sets `dir` to the folder to package.
prepare() {
  dir=$checkout
  case $1 in
    "one commit") git_ init -q "$checkout" && commit one ;;
    "two commits") commit two ;;
    "a changed file") echo "# changed" >>"$checkout/CMakeLists.txt" ;;
    "packaged again") ;;
    "an untracked file")
      git_ -C "$checkout" checkout -q -- CMakeLists.txt
      echo notes >"$checkout/notes.txt"
      ;;
    "three commits") commit three ;;
    "a shallow clone")
      dir=$work/shallow
      git_ clone -q --depth 1 "file://$checkout" "$dir"
      ;;
    "no git")
      dir=$work/plain
      mkdir "$dir" && cp "$checkout/CMakeLists.txt" "$dir/"
      ;;
    "inside another repository")
      git_ init -q "$work/outer" && git_ -C "$work/outer" commit -q --allow-empty -m outer
      dir=$work/outer/tree
      mkdir "$dir" && cp "$checkout/CMakeLists.txt" "$dir/"
      ;;
    *) fail "no step named [$1]" ;;
  esac
}

# step                       | after the program's version       | sorts after
rows=(
  "one commit                | +git1.HASH                        | bare"
  "two commits               | +git2.HASH                        | one commit"
  "a changed file            | +git2.HASH.dirtySTAMP             | two commits"
  "packaged again            | +git2.HASH.dirtySTAMP             | a changed file"
  "an untracked file         | +git2.HASH                        | =two commits"
  "three commits             | +git3.HASH                        | packaged again"
  "a shallow clone           |                                   | =bare"
  "no git                    |                                   | =bare"
  "inside another repository |                                   | =bare"
)

declare -A versions=([bare]=$version)
epoch=1800000000
for row in "${rows[@]}"; do
  IFS='|' read -r step suffix after <<<"$row"
  read -r step <<<"$step"
  read -r suffix <<<"$suffix"
  read -r after <<<"$after"
  prepare "$step"
  # Each step is packaged ten seconds of SOURCE_DATE_EPOCH after the one before.
  epoch=$((epoch + 10))
  stamp=$(date -u -d "@$epoch" +%Y%m%d%H%M%S)
  if [[ -n "$suffix" ]]; then
    suffix=${suffix/HASH/$(git -C "$dir" rev-parse --short=7 HEAD)}
    suffix=${suffix/STAMP/$stamp}
  fi

  out=$work/out-${#versions[@]}
  if ! (cd "$build" && SOURCE_DATE_EPOCH=$epoch cpack -G DEB -B "$out" \
          -D CPACK_CMAKE_GENERATOR=Ninja -D CPACK_COMPONENTS_ALL="$program" \
          -D CPACK_PROJECT_CHECKOUT="$dir") >"$out.log" 2>&1; then
    cat "$out.log" >&2
    fail "$step: cpack -G DEB failed"
  fi
  debs=("$out"/*.deb)
  [[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "$step: packages made: [${debs[*]}]"
  got=$(dpkg-deb -f "${debs[0]}" Version)
  [[ "$got" == "$version$suffix" ]] || fail "$step: version [$got], not [$version$suffix]"

  if [[ -z "$suffix" ]]; then
    grep -q -F "CMake Warning" "$out.log" && grep -q -F "$dir" "$out.log" ||
      fail "$step: no warning that the history of $dir was not read: $(<"$out.log")"
  elif grep -q -F "CMake Warning" "$out.log"; then
    fail "$step: cpack warned: $(<"$out.log")"
  fi

  if [[ "$after" == =* ]]; then
    relation=eq
    after=${after#=}
  else
    relation=gt
  fi
  dpkg --compare-versions "$got" "$relation" "${versions[$after]}" ||
    fail "$step: version $got is not $relation ${versions[$after]} ($after)"
  versions[$step]=$got

  dpkg-deb -x "${debs[0]}" "$out/root"
  gunzip -c "$out/root/usr/share/doc/$program/changelog.gz" >"$out/changelog"
  logged=$(dpkg-parsechangelog -l "$out/changelog" -S Version)
  [[ "$logged" == "$got" ]] || fail "$step: the changelog names version [$logged], not [$got]"
  echo "package_history_test: $step: $got"
done
