#!/usr/bin/env bash
# bench/serve_load.sh [BUILD_DIR]: a running `zorvid serve --no-watch` on the linux-source-6.1
# tree that bench/kernel_tree.sh prepares, under the loads a busy server meets, with the
# figures that say whether it stays small and fair:
#   stalled  100 clients that ask for a broad answer and never read it, and 40 connections
#            that each send 63 MiB of a request line without its end: the server's peak
#            (VmHWM) over its idle RSS, its threads, and its RSS once they are gone;
#   behind   the time a "status", a "files" of one directory and a cheap search take while
#            those clients hold the server, and again behind 32 searches whose pattern takes
#            seconds to compile (each slow search is answered in the end).
# The idle figure is taken after one broad answer, so that the content cache is warm. The
# server listens on 127.0.0.1 only and is stopped with SIGINT. The machine's load is printed
# before and after. Results are kept in bench/runs/ by date.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
bench_require python3
bench_tree
bench_workdir zorvid-load-bench
echo "building the zorvid index" >&2
"$z" index --index-path "$work/index" "$tree" >/dev/null 2>&1
bench_serve "$work/index"

bench_stamp serve_load
{
  echo "load before: $(uptime)"
  python3 - "$work/index/serve.json" "$server_pid" <<'PY'
import json, os, socket, sys, threading, time

port = json.load(open(sys.argv[1]))["port"]
pid = sys.argv[2]

def status_kib(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return int(line.split()[1])
    return 0

def threads():
    return len(os.listdir(f"/proc/{pid}/task"))

def request(method, params=None, ident=1):
    body = {"id": ident, "method": method}
    if params is not None:
        body["params"] = params
    return json.dumps(body).encode() + b"\n"

def read_reply(s):
    tail = b""
    while not tail.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        tail = (tail + chunk)[-2:]

def took_ms(method, params=None):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    s.sendall(request(method, params))
    read_reply(s)
    s.close()
    return (time.monotonic() - start) * 1000

broad = {"pattern": "return", "fixed_string": True}
cheap = {"pattern": "EXPORT_SYMBOL_GPL(usb_", "fixed_string": True}
files = {"scope": "kernel/sched"}

def behind(what):
    quick = [(name, took_ms(method, params)) for name, method, params in
             [("status", "status", None), ("files", "files", files),
              ("cheap search", "search", cheap)] for _ in range(3)]
    text = ", ".join(f"{name} {ms:.1f} ms" for name, ms in quick)
    print(f"behind {what}: {text}")

took_ms("search", broad)
time.sleep(1)
idle = status_kib("VmRSS:")
idle_threads = threads()
print(f"idle: VmRSS {idle // 1024} MiB, {idle_threads} threads")

held = []
for _ in range(100):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request("search", broad))
    held.append(s)
refused = 0
megabyte = b"a" * (1 << 20)
for _ in range(40):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    try:
        s.sendall(b'{"id":1,"method":"status","params":"')
        for _ in range(63):
            s.sendall(megabyte)
    except OSError:
        refused += 1
    held.append(s)
time.sleep(2)
behind("100 stalled readers and 40 unfinished 63 MiB lines")
print(f"while held: {threads()} threads, {refused} of 40 unfinished lines refused")
for s in held:
    s.close()
deadline = time.monotonic() + 120
while threads() > idle_threads and time.monotonic() < deadline:
    time.sleep(0.2)
time.sleep(3)
print(f"stalled: VmHWM {status_kib('VmHWM:') // 1024} MiB (idle + "
      f"{(status_kib('VmHWM:') - idle) // 1024} MiB); VmRSS after {status_kib('VmRSS:') // 1024} MiB")

slow_done = []
def slow(i):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=900)
    s.sendall(request("search", {"pattern": "\\w{1000}\\w{1000}", "max_count": 1000 + i}, i))
    read_reply(s)
    slow_done.append(time.monotonic() - start)
workers = [threading.Thread(target=slow, args=(i,), daemon=True) for i in range(32)]
for w in workers:
    w.start()
time.sleep(0.5)
behind("32 searches slow to compile")
for w in workers:
    w.join()
print(f"32 slow compiles: all answered, the last after {max(slow_done):.1f} s")
PY
  echo "load after: $(uptime)"
} | tee "$stamp.txt"
