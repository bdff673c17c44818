#!/usr/bin/env bash
# setup_lock_test.sh SOURCE_DIR: scripts/setup.sh, started while another package manager run
# holds the lock, waits for it in both apt-get calls instead of failing at once. Runs the
# script over stand-ins for dpkg-query (every package installed but strace), apt-get (which
# behaves as apt's does with the lock: it fails at once unless DPkg::Lock::Timeout lets it
# wait) and sudo; the lock is held from the start until a second after the first apt-get call.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
holder=
cleanup() {
  if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
[[ ${!#} == strace ]] || printf 'install ok installed'
STUB
cat >"$work/bin/apt-get" <<STUB
#!/usr/bin/env bash
wait=
for arg in "\$@"; do
  [[ \$arg == DPkg::Lock::Timeout=* ]] && wait=\${arg#DPkg::Lock::Timeout=}
done
echo "\$*" >>"$work/calls"
touch "$work/asked"
if [[ -n \$wait ]]; then
  flock -w "\$wait" "$work/lock" true
else
  flock -n "$work/lock" true || { echo "E: Could not get lock $work/lock" >&2; exit 100; }
fi
STUB
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

flock "$work/lock" bash -c "until [[ -e '$work/asked' ]]; do sleep 0.05; done; sleep 1" &
holder=$!
# The lock is taken before the script starts.
for _ in $(seq 100); do
  flock -n "$work/lock" true || break
  sleep 0.02
done

if ! PATH="$work/bin:$PATH" bash "$source_dir/scripts/setup.sh" 2>"$work/err"; then
  echo "setup_lock_test: setup.sh failed while the lock was held:" >&2
  cat "$work/err" >&2
  exit 1
fi
calls=$(cat "$work/calls" 2>/dev/null || true)
if ! grep -q -E '(^| )update( |$)' <<<"$calls" ||
  ! grep -q -E '(^| )install .*strace' <<<"$calls"; then
  echo "setup_lock_test: expected an update and an install of strace, got:" >&2
  echo "$calls" >&2
  exit 1
fi
echo "setup_lock_test: both apt-get calls waited for the lock"
