#!/usr/bin/env bash
# package_test.sh BUILD_DIR PROGRAM=VERSION...: `cpack -G DEB` of the build must make one Debian
# package per named program and no other: PROGRAM_VERSION_ARCH.deb holding usr/bin/PROGRAM
# alone, with its Package, Version, Maintainer and one-line Description, and a Depends field that
# names the package of every shared library the packaged program loads (none for a program
# linked statically). The packaged program must run.
set -euo pipefail
build=$(realpath "$1")
shift

work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

# cpack first runs the build's "preinstall" target: with Makefiles a pass of make over the
# whole tree that takes longer than the packaging. The tests run on a finished build, so the
# packaging is told of a build generator without that step; the package is made as by
# `cpack -G DEB` otherwise. The packages go to a folder of their own, not into the build.
if ! (cd "$build" && cpack -G DEB -B "$work/out" -D CPACK_CMAKE_GENERATOR=Ninja) \
    >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB failed"
fi

arch=$(dpkg --print-architecture)
expected=$(for entry in "$@"; do echo "${entry%%=*}_${entry#*=}_$arch.deb"; done | sort)
made=$(cd "$work/out" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | sort)
[[ "$made" == "$expected" ]] ||
  fail "packages differ; expected:"$'\n'"$expected"$'\n'"made:"$'\n'"$made"

# owners_of PATH...: "PATH PACKAGE" for each path an installed Debian package holds, in one
# look-up (each dpkg-query call reads the whole package database).
owners_of() {
  dpkg-query -S "$@" 2>/dev/null | sed -n 's/^\([^:, ]*\)\(:[^:]*\)\{0,1\}: \(\/.*\)$/\3 \1/p' || true
}

for entry in "$@"; do
  program=${entry%%=*}
  version=${entry#*=}
  deb=$work/out/${program}_${version}_$arch.deb

  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}')
  [[ "$files" == "./usr/bin/$program" ]] || fail "$deb holds [$files], not ./usr/bin/$program"
  dpkg-deb -c "$deb" | grep -q '^-rwxr-xr-x root/root .* \./usr/bin/'"$program"'$' ||
    fail "$deb: usr/bin/$program is not an executable owned by root"

  field() { dpkg-deb -f "$deb" "$1"; }
  [[ "$(field Package)" == "$program" ]] || fail "$deb: Package is [$(field Package)]"
  [[ "$(field Version)" == "$version" ]] || fail "$deb: Version is [$(field Version)]"
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] ||
    fail "$deb: Maintainer is [$(field Maintainer)]"
  description=$(field Description)
  [[ -n "$description" && "$description" != *$'\n'* ]] ||
    fail "$deb: Description is not one line: [$description]"

  dpkg-deb -x "$deb" "$work/root-$program"
  binary=$work/root-$program/usr/bin/$program
  depends=$(field Depends)
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if [[ -z "$needed" ]]; then
    [[ -z "$depends" ]] || fail "$deb: $program loads no shared library, yet Depends is [$depends]"
  else
    [[ -n "$depends" ]] || fail "$deb: $program loads shared libraries, yet Depends is empty"
    # Each library as the loader finds it, under its real path, and under both names of a
    # merged /usr (the package database may hold any one of them).
    declare -A candidates=()
    names=()
    loaded=$(ldd "$binary")
    for library in $needed; do
      path=$(awk -v lib="$library" '$1 == lib {print $3}' <<<"$loaded")
      [[ -n "$path" ]] || fail "$deb: $library, which $program loads, is not found"
      real=$(realpath "$path")
      list=""
      for name in "$path" "$real"; do
        name=${name#/usr}
        list+=" $name /usr$name"
        names+=("$name" "/usr$name")
      done
      candidates[$library]=$list
    done
    owners=$(owners_of "${names[@]}")
    for library in $needed; do
      owner=""
      for name in ${candidates[$library]}; do
        owner=$(awk -v path="$name" '$1 == path {print $2; exit}' <<<"$owners")
        [[ -z "$owner" ]] || break
      done
      [[ -n "$owner" ]] || fail "$deb: no installed package holds $library"
      # The package, or a name it provides (the library's shlibs file may name that instead).
      named=""
      for name in "$owner" $(dpkg-query -W -f='${Provides}' "$owner" | sed 's/([^)]*)//g; s/,/ /g'); do
        if [[ ", $depends," == *", $name "* || ", $depends," == *", $name,"* ]]; then
          named=$name
          break
        fi
      done
      [[ -n "$named" ]] ||
        fail "$deb: Depends [$depends] does not name $owner, the package of $library"
    done
    unset candidates
  fi

  case $program in
    zorvid) args=(--version) ;;
    ledrin) args=(--help) ;;
    *) fail "no run check for $program" ;;
  esac
  mkdir -p "$work/home"
  env -i PATH=/usr/bin:/bin HOME="$work/home" "$binary" "${args[@]}" >/dev/null ||
    fail "the packaged $program ${args[*]} failed"
done
echo "package_test: $* packaged"
