#!/usr/bin/env bash
# scripts/setup.sh: installs the Debian packages the build and the tests need. Idempotent: it
# installs only what is missing, running apt-get update first in that case. Needs root when
# something is missing. Another package manager run (this script started twice side by side, an
# unattended upgrade) is waited for, up to lock_wait seconds, instead of failing at once.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libre2-dev libpcre2-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # ledrin
  libssl-dev openssl rapidjson-dev libfmt-dev
  libboost1.81-dev libboost-filesystem1.81-dev libboost-iostreams1.81-dev
  libboost-program-options1.81-dev libboost-thread1.81-dev libboost-date-time1.81-dev
  libboost-regex1.81-dev libboost-system1.81-dev
  # Debian packages (cpack -G DEB): dpkg-shlibdeps, and file, by which cpack finds the binaries
  dpkg-dev file
  # tests that stop a program at a chosen system call
  strace
  # tests that run the library under a global locale with a decimal comma (see locales below)
  locales
)
# Locales the ledrin tests set as the program's global locale: a decimal comma and digit grouping
# (de_DE), and the dotless i of tr_TR, under which the library must still read and write its numbers
# and names as in the "C" locale.
locales=(de_DE tr_TR)
lock_wait=600

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  apt=("${sudo[@]}" apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  "${apt[@]}" update -q
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# localedef adds a locale to the system's locale archive; only the missing ones are made. It may
# end with status 1 for mere warnings about the locale's sources, so the archive is asked after.
has_locale() { locale -a 2>/dev/null | grep -qx "$1.utf8"; }
for l in "${locales[@]}"; do
  has_locale "$l" && continue
  echo "setup: generating the locale $l.UTF-8" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" localedef -i "$l" -c -f UTF-8 "$l.UTF-8" || true
  has_locale "$l" || { echo "setup: could not generate the locale $l.UTF-8" >&2; exit 1; }
done
