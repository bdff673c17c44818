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
)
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
