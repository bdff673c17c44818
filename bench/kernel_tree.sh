# shellcheck shell=bash
# bench/kernel_tree.sh: sourced by the command-level benchmarks. Prepares, once, the unpacked
# Debian linux-source-6.1 tree in $ZORVID_BENCH_CACHE (default /var/tmp/zorvid-bench) and sets
# `tree` to it: installs the package when its tarball is missing, unpacks it, drops the two
# lines Debian's packaging adds to the top-level .gitignore (they ignore the whole kernel, so
# the rules left are the kernel's own) and stages the tree in git, which `git grep` and
# `git ls-files` need. A lock keeps concurrent preparations apart.
cache=${ZORVID_BENCH_CACHE:-/var/tmp/zorvid-bench}
tree="$cache/linux-source-6.1"
tarball=/usr/src/linux-source-6.1.tar.xz

if [ ! -d "$tree" ] && [ ! -f "$tarball" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-source-6.1 >/dev/null
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -d "$tree" ]; then
  echo "unpacking $tarball into $cache (once)" >&2
  staging=$(mktemp -d "$cache/.unpack.XXXXXX")
  tar -xJf "$tarball" -C "$staging"
  mv "$staging/linux-source-6.1" "$tree"
  rmdir "$staging"
fi
if grep -qx '/\*' "$tree/.gitignore"; then
  sed -i -e '\#^/\*$#d' -e '\#^!/debian/$#d' "$tree/.gitignore"
  rm -f "$tree/.git/index"
fi
if [ -z "$(git -C "$tree" ls-files 2>/dev/null | head -n 1)" ]; then
  echo "staging the tree in git (once)" >&2
  git -C "$tree" init -q
  git -C "$tree" add -A
fi
flock -u 9
