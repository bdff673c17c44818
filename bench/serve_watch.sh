#!/usr/bin/env bash
# bench/serve_watch.sh [BUILD_DIR] [EDITS]: how fast a running `zorvid serve` in auto mode makes
# a file write searchable, and what its watcher costs while the tree is idle, on a private copy
# of the linux-source-6.1 tree that bench/kernel_tree.sh prepares (the server watches the copy,
# so the shared tree is never written). Steps: copy the tree, index it, start the server, wait
# until its start-up check is over, then for each of EDITS (default 100) edits append a fresh
# token to a C file and ask the server's "search" until the token is found (the latency); then
# measure the CPU time of the server and of its "zorvid-watcher" thread over 30 idle seconds.
# Prints the median, 90th percentile and maximum latency, the idle CPU as a share of one core,
# and the machine load. ZORVID_BENCH_COPY names an existing private copy of the tree to use (and
# to write into) instead of a fresh one.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
edits=${2:-100}
z="$build/zorvid-cli/zorvid"
[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
# shellcheck source=bench/kernel_tree.sh
source "$repo/bench/kernel_tree.sh"

work=$(mktemp -d /var/tmp/zorvid-watch-bench.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -INT "$server_pid" 2>/dev/null || true; wait "$server_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

copy="$work/linux"
if [ -n "${ZORVID_BENCH_COPY:-}" ]; then
  copy=$(cd "$ZORVID_BENCH_COPY" && pwd)
  [ "$copy" != "$(cd "$tree" && pwd)" ] || { echo "ZORVID_BENCH_COPY must not be the shared tree" >&2; exit 1; }
else
  echo "copying the tree into $work (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  cp -a "$tree" "$copy"
fi
rm -rf "$copy/.zorvid"
"$z" index "$copy" >/dev/null 2>"$work/index.err"

"$z" serve "$copy" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 1200); do
  grep -q "stale check: index is up-to-date\|stale check: .* changed" "$work/serve.err" && break
  sleep 0.5
done
grep -q "file watcher worker started" "$work/serve.err" || { cat "$work/serve.err" >&2; exit 1; }
sleep 2

python3 - "$copy" "$edits" "$server_pid" <<'PY'
import json, os, socket, statistics, sys, time

root, edits, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
port = json.load(open(os.path.join(root, ".zorvid", "serve.json")))["port"]
sock = socket.create_connection(("127.0.0.1", port))
reader = sock.makefile("rb")

def search(pattern):
    sock.sendall((json.dumps({"jsonrpc": "2.0", "id": 1, "method": "search",
                              "params": {"pattern": pattern}}) + "\n").encode())
    return json.loads(reader.readline())

targets = []
for dirpath, _, names in os.walk(os.path.join(root, "kernel")):
    targets += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith(".c")]
targets = targets[:edits]
latencies = []
for i, path in enumerate(targets):
    token = "zorvidwatchprobe%06d%d" % (i, os.getpid())
    with open(path, "a") as f:
        f.write("/* %s */\n" % token)
    start = time.monotonic()
    while True:
        reply = search(token)
        if reply.get("result", {}).get("matches"):
            break
        if time.monotonic() - start > 30:
            sys.exit("edit %d never became searchable" % i)
        time.sleep(0.002)
    latencies.append((time.monotonic() - start) * 1000)
latencies.sort()
print("write-to-searchable over %d edits: median %.1f ms, p90 %.1f ms, max %.1f ms"
      % (len(latencies), statistics.median(latencies),
         latencies[int(len(latencies) * 0.9) - 1], latencies[-1]))

def ticks(task_filter):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            comm = open("/proc/%d/task/%s/comm" % (pid, tid)).read().strip()
            fields = open("/proc/%d/task/%s/stat" % (pid, tid)).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if task_filter(comm):
            total += int(fields[11]) + int(fields[12])
    return total

sock.close()
time.sleep(2)
hz = os.sysconf("SC_CLK_TCK")
w0, p0, t0 = ticks(lambda c: c == "zorvid-watcher"), ticks(lambda c: True), time.monotonic()
time.sleep(30)
w1, p1, t1 = ticks(lambda c: c == "zorvid-watcher"), ticks(lambda c: True), time.monotonic()
print("idle CPU over %.0f s: watcher thread %.3f%% of one core, whole server %.3f%%"
      % (t1 - t0, 100.0 * (w1 - w0) / hz / (t1 - t0), 100.0 * (p1 - p0) / hz / (t1 - t0)))
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
