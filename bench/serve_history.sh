#!/usr/bin/env bash
# bench/serve_history.sh [BUILD_DIR] [COMMITS]: the resident memory of a running `zorvid serve`
# (watching its tree) while a git repository walks through a long history, on a private copy of
# the linux-source-6.1 tree that bench/kernel_tree.sh prepares. Steps:
#   1. copy the tree (only the directories of $HISTORY_DIRS when it is set: the quick
#      mode, e.g. HISTORY_DIRS="kernel lib" with 60 commits) and commit it;
#   2. generate a deterministic history of COMMITS (default 300) commits: edits, added, deleted
#      and renamed files across many directories, a tree-wide change every 50th commit, and
#      topic branches that are merged back (branch and main line touch different files, so no
#      merge conflicts);
#   3. index the copy and serve it (`zorvid serve`, native watching), then walk the repository:
#      every commit in order (`git checkout --detach`), a jump to the first commit and back
#      every 25 steps, a `git merge` of a topic branch into the commit at hand every 40, and
#      twice a wait until the server has saved what the walk left in its overlay (the auto-save
#      comes within a minute once 5000 changes wait, else ten minutes after the last save):
#      after the first jumps and last;
#   4. after each step wait until the server has settled (not indexing, no reconcile running,
#      and nearly no processor used over two seconds), ask it one search (for the text that the
#      commit at hand added, or for the text of every commit after a merge), and print its
#      resident memory (VmRSS, RssAnon), the content cache's size from "status", and the number
#      of merges published so far (the "streamed N changes" lines); the memory right after each
#      merge is noted as the merge is seen.
# At the end it prints the memory after each merge and the RSS after the last step (the save)
# over the RSS after the first save step: both are taken once the server has merged everything
# the walk changed and settled, so that they differ only by what the history left behind; a
# server whose memory levels off keeps that ratio at or below 1.25. (The memory sampled as a
# merge is seen holds whatever the server was doing meanwhile, a jump's reindex or the merge's
# own buffers, and is printed for the curve only.) Between merges the server also
# holds the changes not yet saved (the overlay), so a step's figure rises with the changes the
# walk made since the last save. $HISTORY_SERVE_ARGS adds options to `zorvid serve` (for example
# "--auto-save-mutations 500"). The results go to bench/runs/DATE-HOST-serve_history[-LABEL].txt
# with $HISTORY_LABEL; the machine's load is printed before and after. The shared tree is only
# read. The whole tree with 300 commits takes about an hour.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_program "${1:-}"
commits=${2:-300}
bench_require python3 git
bench_tree
bench_workdir zorvid-history-bench
copy="$work/linux"

export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.invalid
export GIT_AUTHOR_DATE="2024-01-01T00:00:00Z" GIT_COMMITTER_DATE="2024-01-01T00:00:00Z"
git_quiet() { git -C "$copy" -c gc.auto=0 -c core.fsmonitor=false "$@"; }

echo "copying the tree into $work (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
if [ -n "${HISTORY_DIRS:-}" ]; then
  mkdir -p "$copy"
  find "$tree" -maxdepth 1 -type f ! -name '.*' -exec cp -a {} "$copy/" \;
  cp -a "$tree/.gitignore" "$copy/" 2>/dev/null || true
  for dir in $HISTORY_DIRS; do mkdir -p "$(dirname "$copy/$dir")"; cp -a "$tree/$dir" "$copy/$dir"; done
  git_quiet init -q
  git_quiet add -A
else
  cp -a "$tree" "$copy"
fi
rm -rf "$copy/.zorvid"
echo ".zorvid/" >>"$copy/.git/info/exclude"
git_quiet commit -q -m "base tree"

echo "generating $commits commits" >&2
python3 - "$copy" "$commits" <<'PY'
import os, random, subprocess, sys, zlib

root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
env = dict(os.environ)

def git(*args, stdin=None):
    return subprocess.run(["git", "-C", root, "-c", "gc.auto=0", "-c", "core.fsmonitor=false",
                           *args], input=stdin, check=True, capture_output=True, env=env).stdout

text_suffixes = (".c", ".h", ".S", ".rst", ".txt", ".dts", ".dtsi", ".py", ".sh", ".json")
tracked = [p for p in git("ls-files", "-z").decode("utf-8", "replace").split("\0")
           if p.endswith(text_suffixes)]
tracked.sort()
# Each path belongs to the main line or to the topic branches, so merges never conflict.
side = {p: zlib.crc32(p.encode()) % 2 for p in tracked}
clock = [0]

def files_of(owner):
    return [p for p, s in side.items() if s == owner]

def edit(path, n, i):
    full = os.path.join(root, path)
    with open(full, "rb") as f:
        lines = f.read().split(b"\n")
    at = rng.randrange(len(lines) + 1)
    kind = rng.randrange(3)
    if kind == 0:
        block = [b"/* zorvid_hist_c%d_f%d: %s */" % (n, i, b"%08x" % rng.getrandbits(32))]
    elif kind == 1:
        block = [b"static int zorvid_hist_c%d_f%d(int x) { return x * %d + %d; }"
                 % (n, i, rng.randrange(1000), rng.randrange(1000))]
    else:
        if lines and at < len(lines):
            del lines[at]
        block = [b"#define ZORVID_HIST_C%d_F%d_%s %d" % (n, i, b"%06X" % rng.getrandbits(24),
                                                        rng.randrange(1 << 16))]
    lines[at:at] = block
    with open(full, "wb") as f:
        f.write(b"\n".join(lines))

def commit(n, owner, size):
    mine = files_of(owner)
    touched = []
    for i, path in enumerate(rng.sample(mine, min(size, len(mine)))):
        edit(path, n, i)
        touched.append(path)
    for i in range(rng.randrange(4)):  # added files
        src = rng.choice(mine)
        dst = "%s/zorvid_hist_%d_%d_%s" % (os.path.dirname(src) or ".", n, i, os.path.basename(src))
        with open(os.path.join(root, src), "rb") as f:
            data = f.read()
        with open(os.path.join(root, dst), "wb") as f:
            f.write(b"/* added by commit %d */\n" % n + data)
        side[os.path.normpath(dst)] = owner
        touched.append(os.path.normpath(dst))
    def untouched():
        done = set(touched)
        return [p for p in files_of(owner) if p not in done]
    for _ in range(rng.randrange(3)):  # deleted files
        path = rng.choice(untouched())
        os.remove(os.path.join(root, path))
        del side[path]
        touched.append(path)
    for _ in range(rng.randrange(3)):  # renamed files
        path = rng.choice(untouched())
        dst = os.path.join(os.path.dirname(path), "zorvid_renamed_%d_%s" % (n, os.path.basename(path)))
        os.rename(os.path.join(root, path), os.path.join(root, dst))
        del side[path]
        side[dst] = owner
        touched += [path, dst]
    git("add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul",
        stdin=b"\0".join(p.encode() for p in touched))
    clock[0] += 60
    env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "@%d +0000" % (1704067200 + clock[0])
    git("commit", "-q", "-m", "history commit %d" % n)

def size_of(n):
    if n % 50 == 49:
        return 1500  # a tree-wide change
    return rng.choice([2, 5, 10, 20, 40, 80, 160])

n = 0
topic = 0
while n < total:
    if n % 40 == 10 and total - n > 20:
        # A topic branch of 8 commits off the main line, 8 main-line commits, then the merge.
        name = "topic-%d" % topic
        topic += 1
        git("checkout", "-q", "-b", name)
        for _ in range(8):
            commit(n, 1, size_of(n))
            n += 1
        git("checkout", "-q", "main" if git("branch", "--list", "main") else "master")
        for _ in range(8):
            commit(n, 0, size_of(n))
            n += 1
        clock[0] += 60
        env["GIT_AUTHOR_DATE"] = env["GIT_COMMITTER_DATE"] = "@%d +0000" % (1704067200 + clock[0])
        git("merge", "-q", "--no-ff", "-m", "merge %s" % name, name)
        n += 1
    else:
        commit(n, 0, size_of(n))
        n += 1
PY
head=$(git_quiet rev-parse HEAD)
git_quiet checkout -q --detach "$(git_quiet rev-list --max-parents=0 HEAD)"

echo "indexing the copy" >&2
"$z" index "$copy" >/dev/null 2>"$work/index.err"
# shellcheck disable=SC2086
"$z" serve ${HISTORY_SERVE_ARGS:-} "$copy" 2>"$work/serve.err" &
server_pid=$!
bench_at_exit 'kill -INT "$server_pid" 2>/dev/null; wait "$server_pid"'

bench_stamp "serve_history${HISTORY_LABEL:+-$HISTORY_LABEL}"
{
  echo "load before: $(uptime)"
  echo "program: $z ($("$z" --version 2>/dev/null | head -n 1)); tree: ${HISTORY_DIRS:-whole}; $commits commits; serve args: ${HISTORY_SERVE_ARGS:-none}"
  python3 - "$copy" "$server_pid" "$work/serve.err" "$head" <<'PY'
import json, os, socket, subprocess, sys, time

root, pid, serve_err, head = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def git(*args):
    return subprocess.run(["git", "-C", root, "-c", "gc.auto=0", "-c", "core.fsmonitor=false",
                           *args], check=True, capture_output=True, text=True).stdout

def port():
    return json.load(open(os.path.join(root, ".zorvid", "serve.json")))["port"]

def call(method, params=None):
    with socket.create_connection(("127.0.0.1", port()), timeout=600) as s:
        body = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}
        s.sendall((json.dumps(body) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    return json.loads(data)

def cpu_ticks():
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def status_kib(key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key):
            return int(line.split()[1])
    return 0

def merges():
    with open(serve_err, errors="replace") as f:
        return sum(1 for line in f if "changes into the index in" in line)

def unsaved():
    # Whether the server changed its overlay since its last merge, as its trace lines tell.
    pending = False
    with open(serve_err, errors="replace") as f:
        for line in f:
            if "changes into the index in" in line:
                pending = False
            elif "reindex: modified" in line or "reindex: dropped" in line:
                pending = True
    return pending

def memory():
    st = call("status")["result"]
    return (status_kib("VmRSS:") >> 10, status_kib("RssAnon:") >> 10,
            st.get("cache_bytes", 0) >> 20, st.get("cache_size", 0), st.get("num_files", 0))

after_merge = []  # (merge number, step, VmRSS, RssAnon, content cache MiB), sampled on sight
last_merge_seen = [time.monotonic()]

def note_merges(step):
    seen = merges()
    while len(after_merge) < seen:
        after_merge.append((len(after_merge) + 1, step) + memory()[:3])
        last_merge_seen[0] = time.monotonic()

def settle(step, limit=1800):
    # Settled: status answers that nothing runs, and the server used nearly no processor (at
    # most 30 ms a second) over two seconds in a row. The memory right after each merge that
    # shows up meanwhile is noted.
    end = time.monotonic() + limit
    quiet = 0
    while time.monotonic() < end:
        try:
            st = call("status").get("result", {})
        except (OSError, ValueError):
            time.sleep(0.5)
            continue
        note_merges(step)
        before = cpu_ticks()
        time.sleep(1.0)
        busy = st.get("indexing") or st.get("reconcile_running")
        quiet = 0 if busy or cpu_ticks() - before > 3 else quiet + 1
        if quiet >= 2:
            note_merges(step)
            return st
    sys.exit("the server did not settle within %d s" % limit)

commits = git("rev-list", "--reverse", "--topo-order", head).split()
topics = sorted(b.strip() for b in git("branch", "--list", "topic-*", "--format=%(refname:short)").split())
steps = []
for i, sha in enumerate(commits[1:], 1):
    steps.append(("checkout", sha))
    if i % 25 == 0:
        steps += [("jump", commits[0]), ("jump", sha)]
    if i == 25:
        steps.append(("save", ""))  # the reference: everything so far merged, the server settled
    if i % 40 == 20 and topics:
        steps.append(("merge", topics[(i // 40) % len(topics)]))
# Last, the server is left alone until it has saved what the walk left in memory.
steps.append(("save", ""))

def watching():
    try:
        return call("status").get("result", {}).get("watch_mode_active") in ("native", "poll")
    except (OSError, ValueError):
        return False  # not serving yet

deadline = time.monotonic() + 1800
while not watching():
    if time.monotonic() > deadline:
        sys.exit("the server never started watching")
    time.sleep(1)
settle(0)
print("served; before the walk: VmRSS %d MiB, RssAnon %d MiB" % memory()[:2])
print("%5s %-8s %-12s %8s %9s %10s %9s %7s %7s %6s" % ("step", "kind", "target", "rss_mib", "anon_mib",
      "cache_mib", "cache_n", "merges", "files", "secs"))
rows = []
start = time.monotonic()
for n, (kind, target) in enumerate(steps, 1):
    t0 = time.monotonic()
    if kind == "merge":
        git("checkout", "-q", "-B", "walk-merge-%d" % n)
        os.environ["GIT_AUTHOR_DATE"] = os.environ["GIT_COMMITTER_DATE"] = "@%d +0000" % (1706745600 + n)
        git("merge", "-q", "--no-ff", "-m", "walk merge %d" % n, target)
        git("checkout", "-q", "--detach")
    elif kind == "checkout" or kind == "jump":
        git("checkout", "-q", "--detach", target)
    elif unsaved():
        # A save comes within a minute once 5000 changes wait, else ten minutes after the last.
        wanted = merges() + 1
        deadline = max(time.monotonic() + 120, last_merge_seen[0] + 720)
        while merges() < wanted and time.monotonic() < deadline:
            time.sleep(2)
    settle(n)
    subject = git("log", "-1", "--format=%s").split()
    token = "zorvid_hist_c%s_" % subject[-1] if subject[:2] == ["history", "commit"] else "zorvid_hist"
    call("search", {"pattern": token, "fixed_string": True})
    rss, anon, cache_mib, cache_n, files = memory()
    row = (n, kind, target[:12], rss, anon, cache_mib, cache_n, merges(), files, time.monotonic() - t0)
    rows.append(row)
    print("%5d %-8s %-12s %8d %9d %10d %9d %7d %7d %6.1f" % row, flush=True)

print("walk of %d steps in %.0f s" % (len(rows), time.monotonic() - start))
print("right after each merge (merge, step, VmRSS MiB, RssAnon MiB, content cache MiB): "
      + "; ".join("%d %d %d %d %d" % m for m in after_merge))
last = rows[-1]
saves = [r for r in rows if r[1] == "save"]
if not after_merge or len(saves) < 2:
    print("no merge was published before the walk's last step")
else:
    # (step, VmRSS, RssAnon, content cache MiB) of the first save step
    first = (saves[0][0], saves[0][3], saves[0][4], saves[0][5])
    print("after the first save (step %d, %d merges): VmRSS %d MiB, RssAnon %d MiB, content cache %d MiB"
          % (first[0], saves[0][7], first[1], first[2], first[3]))
    print("after the last step (%s, step %d): VmRSS %d MiB, RssAnon %d MiB, content cache %d MiB"
          % (last[1], last[0], last[3], last[4], last[5]))
    print("last step over first save: VmRSS %.2fx, RssAnon %.2fx, RssAnon less the content cache %.2fx"
          % (last[3] / first[1], last[4] / first[2], (last[4] - last[5]) / max(1, first[2] - first[3])))
    print("largest sampled as a merge was seen over the first save: VmRSS %.2fx"
          % (max(m[2] for m in after_merge) / first[1]))
    print("peak VmRSS over the walk's steps %d MiB (VmHWM %d MiB)"
          % (max(r[3] for r in rows), status_kib("VmHWM:") >> 10))
PY
  echo "load after: $(uptime)"
} | tee "$stamp.txt"
