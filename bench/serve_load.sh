#!/usr/bin/env bash
# bench/serve_load.sh [BUILD_DIR]: a running `zorvid serve --no-watch` on the linux-source-6.1
# tree that bench/kernel_tree.sh prepares, under the loads a busy server meets, with the
# figures that say whether it stays small and fair:
#   paused   for each count of $PAUSED (default "100 200 400"), that many clients that ask
#            for a broad answer (173 MB each) at once and pause, reading nothing: the time of
#            a "status", a "files" of one directory and a narrow search as the burst comes in;
#            once the server is idle, its RSS over its idle RSS (in all and per paused
#            answer), its threads and the quick requests beside them; then every paused answer
#            is read, and the script counts those that arrive whole and takes the server's
#            peak (VmHWM) over idle;
#   slow     48 clients that read a mid-sized answer 64 KiB every 50 ms: the quick requests
#            beside them, and how many answers arrive whole;
#   lines    40 connections that each send 63 MiB of a request line without its end: the
#            quick requests behind them, and the server's RSS once they are gone;
#   compiles the quick requests behind 32 searches whose pattern takes seconds to compile
#            (each slow search is answered in the end).
# The idle figure is taken after one broad answer, so that the content cache is warm. The
# server listens on 127.0.0.1 only and is stopped with SIGINT. The machine's load is printed
# before and after. Results are kept in bench/runs/ by date. The paused phase moves 121 GB
# through loopback with the default counts; the whole run takes half an hour.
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
  python3 - "$work/index/serve.json" "$server_pid" "${PAUSED:-100 200 400}" <<'PY'
import json, os, socket, sys, threading, time

port = json.load(open(sys.argv[1]))["port"]
pid = sys.argv[2]
paused_counts = [int(n) for n in sys.argv[3].split()]

def status_kib(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return int(line.split()[1])
    return 0

def threads():
    return len(os.listdir(f"/proc/{pid}/task"))

def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def wait_until_idle(limit=600):
    # Until the server used (nearly) no processor for half a second: every request it was sent
    # has been answered as far as its client let it.
    end = time.monotonic() + limit
    while time.monotonic() < end:
        before = cpu_ticks()
        time.sleep(0.5)
        if cpu_ticks() - before <= 2:
            return True
    return False

def request(method, params=None, ident=1):
    body = {"id": ident, "method": method}
    if params is not None:
        body["params"] = params
    return json.dumps(body).encode() + b"\n"

def read_reply(s, pause=0.0, chunk=4 << 20):
    # The tail of the reply line, up to and with its newline.
    buffer = bytearray(chunk)
    view = memoryview(buffer)
    tail = b""
    while not tail.endswith(b"\n"):
        n = s.recv_into(view, chunk)
        if n == 0:
            break
        tail = (tail + bytes(view[:n]))[-256:]
        if pause:
            time.sleep(pause)
    return tail

def whole(tail, rows):
    return tail.endswith(b'"num_matches":%d}}\n' % rows)

def took_ms(method, params=None):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    s.sendall(request(method, params))
    read_reply(s)
    s.close()
    return (time.monotonic() - start) * 1000

broad = {"pattern": "return", "fixed_string": True}
medium = {"pattern": "EXPORT_SYMBOL_GPL(", "fixed_string": True}
cheap = {"pattern": "EXPORT_SYMBOL_GPL(usb_", "fixed_string": True}
files = {"scope": "kernel/sched"}

def behind(what):
    quick = [(name, took_ms(method, params)) for name, method, params in
             [("status", "status", None), ("files", "files", files),
              ("narrow search", "search", cheap)] for _ in range(3)]
    text = ", ".join(f"{name} {ms:.1f} ms" for name, ms in quick)
    print(f"{what}: {text}", flush=True)

def behind_threads(what, targets, settle):
    # The quick requests while `targets` run on threads of their own, `settle` seconds after
    # they started; returns once all are done.
    running = [threading.Thread(target=target, daemon=True) for target in targets]
    for t in running:
        t.start()
    time.sleep(settle)
    behind(what)
    for t in running:
        t.join()

def rows_of(params):
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    s.sendall(request("search", params))
    tail = read_reply(s)
    s.close()
    return int(tail.rsplit(b'"num_matches":', 1)[1].split(b"}")[0])

broad_rows = rows_of(broad)
medium_rows = rows_of(medium)
time.sleep(1)
idle = status_kib("VmRSS:")
idle_hwm = status_kib("VmHWM:")
idle_threads = threads()
print(f"idle: VmRSS {idle // 1024} MiB, VmHWM {idle_hwm // 1024} MiB, {idle_threads} threads; "
      f"broad answer {broad_rows} rows, mid-sized {medium_rows} rows", flush=True)

# paused: clients that read nothing (a small receive buffer, so the server's writes wait at
# once), held until the server is idle.
lock = threading.Lock()
def read_paused(mine, complete):
    for s in mine:
        ok = whole(read_reply(s), broad_rows)
        s.close()
        with lock:
            complete[0] += ok

for count in paused_counts:
    paused = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(request("search", broad))
        paused.append(s)
    behind(f"as {count} broad searches start at once")
    settled = wait_until_idle()
    rss = status_kib("VmRSS:")
    print(f"{count} paused clients ({'server idle' if settled else 'server still busy after 600 s'}): "
          f"VmRSS {rss // 1024} MiB (idle + {(rss - idle) // 1024} MiB, "
          f"{(rss - idle) / 1024 / count:.2f} MiB per paused answer), {threads()} threads",
          flush=True)
    behind(f"beside {count} paused clients")
    complete = [0]
    start = time.monotonic()
    readers = [threading.Thread(target=read_paused, args=(paused[i::8], complete))
               for i in range(8)]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    hwm = status_kib("VmHWM:")
    print(f"paused answers read: {complete[0]} of {count} whole in {time.monotonic() - start:.0f} s; "
          f"VmHWM {hwm // 1024} MiB (idle + {(hwm - idle) // 1024} MiB)", flush=True)
    wait_until_idle()
    time.sleep(1)

# slow: clients that read steadily but slowly.
slow_whole = 0
def slow_reader():
    global slow_whole
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    s.sendall(request("search", medium))
    ok = whole(read_reply(s, 0.05, 64 << 10), medium_rows)
    s.close()
    with lock:
        slow_whole += ok
behind_threads("beside 48 slow readers", [slow_reader] * 48, 2)
print(f"slow readers: {slow_whole} of 48 answers whole", flush=True)

# lines: unfinished request lines.
held = []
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
behind("behind 40 unfinished 63 MiB lines")
print(f"while held: {threads()} threads, {refused} of 40 unfinished lines refused", flush=True)
for s in held:
    s.close()
# The lines that ended are parsed one at a time, which takes a while.
wait_until_idle()
time.sleep(1)
print(f"after: VmRSS {status_kib('VmRSS:') // 1024} MiB, VmHWM {status_kib('VmHWM:') // 1024} MiB",
      flush=True)

# compiles: searches whose pattern is slow to compile.
slow_done = []
def slow_compile(i):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=900)
    s.sendall(request("search", {"pattern": "\\w{1000}\\w{1000}", "max_count": 1000 + i}, i))
    read_reply(s)
    slow_done.append(time.monotonic() - start)
behind_threads("behind 32 searches slow to compile",
               [lambda i=i: slow_compile(i) for i in range(32)], 0.5)
print(f"32 slow compiles: all answered, the last after {max(slow_done):.1f} s")
PY
  echo "load after: $(uptime)"
} | tee "$stamp.txt"
