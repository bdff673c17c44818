#!/usr/bin/env bash
# package_test.sh BUILD_DIR SOURCE_DIR PROGRAM=VERSION...: `cpack -G DEB` of the build must make
# one Debian package per named program and no other: PROGRAM_PKGVERSION_ARCH.deb holding
# usr/bin/PROGRAM, its copyright (machine-readable) and changelog.gz in usr/share/doc/PROGRAM,
# and, for a program that loads no shared library (a static program, which lintian takes for a
# shared library), a lintian override and nothing else; with its Package, a Version that is the
# program's VERSION followed by the place of SOURCE_DIR's checkout in its history, a Maintainer
# whose mail host lintian accepts, a Description with a synopsis and an extended description,
# and a Depends field that names the package of every shared library the packaged program loads
# (none for a program linked statically). The packaged program must run, and lintian, where it
# is installed, must report no error.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
shift 2

work=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

# What the versions must add to the programs' versions: "+git<commits>.<hash>" of the
# checkout's HEAD, with ".dirty<time of packaging>" when tracked files were changed; nothing
# when the checkout's history cannot be read whole (no git, no checkout, a shallow clone).
history=""
if git -C "$source" ls-files --error-unmatch -- CMakeLists.txt >/dev/null 2>&1 &&
    [[ $(git -C "$source" rev-parse --is-shallow-repository) == false ]]; then
  history="\\+git$(git -C "$source" rev-list --count HEAD)"
  history+="\\.$(git -C "$source" rev-parse --short=7 HEAD)"
  [[ -z $(git -C "$source" status --porcelain --untracked-files=no -- .) ]] ||
    history+='\.dirty[0-9]{14}'
fi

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
made=$(cd "$work/out" && find . -maxdepth 1 -name '*.deb' | sed 's|^\./||' | sort)
expected=$(for entry in "$@"; do echo "${entry%%=*}"; done | sort)
[[ "$(sed 's/_.*//' <<<"$made")" == "$expected" ]] ||
  fail "packages differ; expected one of each of:"$'\n'"$expected"$'\n'"made:"$'\n'"$made"

# owners_of PATH...: "PATH PACKAGE" for each path an installed Debian package holds, in one
# look-up (each dpkg-query call reads the whole package database).
owners_of() {
  dpkg-query -S "$@" 2>/dev/null | sed -n 's/^\([^:, ]*\)\(:[^:]*\)\{0,1\}: \(\/.*\)$/\3 \1/p' || true
}

for entry in "$@"; do
  program=${entry%%=*}
  version=${entry#*=}
  deb=$(echo "$work/out/${program}"_*_"$arch.deb")
  [[ -f "$deb" ]] || fail "no package of $program for $arch: [$made]"
  field() { dpkg-deb -f "$deb" "$1"; }
  package_version=$(field Version)
  [[ "$deb" == "$work/out/${program}_${package_version}_$arch.deb" ]] ||
    fail "$deb is not named after its version $package_version"
  [[ "$package_version" =~ ^${version//./\\.}${history}$ ]] ||
    fail "$deb: Version is [$package_version], not $version followed by [$history]"
  dpkg --compare-versions "$package_version" ge "$version" ||
    fail "$deb: Version $package_version sorts before $version"

  # The documents, and the override where the program is static.
  doc=./usr/share/doc/$program
  wanted=("./usr/bin/$program" "$doc/changelog.gz" "$doc/copyright")
  dpkg-deb -x "$deb" "$work/root-$program"
  binary=$work/root-$program/usr/bin/$program
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [[ -n "$needed" ]] || wanted+=("./usr/share/lintian/overrides/$program")
  listing=$(dpkg-deb -c "$deb")
  files=$(awk '$1 !~ /^d/ {print $NF}' <<<"$listing" | sort)
  [[ "$files" == "$(printf '%s\n' "${wanted[@]}" | sort)" ]] ||
    fail "$deb holds [$files], not [${wanted[*]}]"
  grep -q '^-rwxr-xr-x root/root .* \./usr/bin/'"$program"'$' <<<"$listing" ||
    fail "$deb: usr/bin/$program is not an executable owned by root"
  for file in "${wanted[@]:1}"; do
    grep -q '^-rw-r--r-- root/root .* '"$file"'$' <<<"$listing" ||
      fail "$deb: $file is not a file owned by root that all can read"
  done

  [[ "$(field Package)" == "$program" ]] || fail "$deb: Package is [$(field Package)]"
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>@]+@[^\>@]+\.[^\>@.]+\>$ ]] ||
    fail "$deb: Maintainer is [$(field Maintainer)]"
  description=$(field Description)
  synopsis=${description%%$'\n'*}
  extended=${description#*$'\n'}
  [[ -n "$synopsis" && ${#synopsis} -le 80 && "$extended" != "$description" &&
     "$extended" =~ [a-z] ]] ||
    fail "$deb: Description has no synopsis and extended description: [$description]"

  # The changelog names the package's version, as Debian's own parser reads it.
  gzip -t "$work/root-$program/$doc/changelog.gz" || fail "$deb: changelog.gz is no gzip file"
  gunzip -c "$work/root-$program/$doc/changelog.gz" >"$work/changelog-$program"
  for name_value in "Source=$program" "Version=$package_version"; do
    value=$(dpkg-parsechangelog -l "$work/changelog-$program" -S "${name_value%%=*}")
    [[ "$value" == "${name_value#*=}" ]] ||
      fail "$deb: the changelog's ${name_value%%=*} is [$value], not ${name_value#*=}"
  done
  copyright=$work/root-$program/$doc/copyright
  [[ "$(head -1 "$copyright")" == \
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] &&
    grep -q '^Files: \*$' "$copyright" && grep -q '^Copyright: [0-9]\{4\}' "$copyright" &&
    grep -q '^License: ' "$copyright" ||
    fail "$deb: the copyright file is not machine-readable: [$(<"$copyright")]"

  depends=$(field Depends)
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

  if command -v lintian >/dev/null; then
    lintian "$deb" >"$work/lintian-$program" 2>&1 || true
    ! grep '^E:' "$work/lintian-$program" >&2 || fail "lintian reports errors for $deb"
    grep '^[WIPX]:' "$work/lintian-$program" >&2 || true
  fi
done
echo "package_test: $* packaged"
