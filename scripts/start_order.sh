#!/usr/bin/env bash
# scripts/start_order.sh [BUILD_DIR]: writes cmake/zorvid-start-order.ld again, the list of the
# functions a start of zorvid runs, which the program's link places side by side (see
# zorvid_static_program in cmake/zorvid.cmake). Run it after changes to what a start runs, on
# a Release build: it records with valgrind's callgrind every function that `--version`,
# `--help`, a usage error, an indexed search without candidates and one that prints lines
# execute, each of the two searches both on the index alone and answered by a running
# `zorvid serve --no-watch` (on an index of this checkout, built in a temporary folder; the
# server listens on 127.0.0.1 and is stopped at the end), then names each function's
# section: `.text.NAME` for the code compiled with one section per function, and the member
# and section of the archive that defines it otherwise (the C library, RE2). Needs valgrind,
# objdump and python3.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
z="$build/zorvid-cli/zorvid"
[ -x "$z" ] || { echo "no zorvid program at $z; build first" >&2; exit 1; }
for tool in valgrind objdump python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d /var/tmp/zorvid-start-order.XXXXXX)
server_pid=
finish() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

"$z" index --index-path "$work/idx" "$repo" >/dev/null 2>&1
record() {
  (cd "$repo" && valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/cg.$1.out" "$z" "${@:2}" >/dev/null 2>&1) || true
}
# The searches print nothing, and a few lines of the server's sources.
rare=(-F kContentCacheMaxEntryBytes)
record search --index-path "$work/idx" -n -e zqxjvkwzqxjvkwzq .
record search-lines --index-path "$work/idx" -n "${rare[@]}" .
"$z" serve --no-watch --index-path "$work/idx" "$repo" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 600); do
  grep -q "stale check: index is up-to-date" "$work/serve.err" && break
  sleep 0.1
done
grep -q "stale check: index is up-to-date" "$work/serve.err" ||
  { cat "$work/serve.err" >&2; echo "the server did not start" >&2; exit 1; }
record served --index-path "$work/idx" -n -e zqxjvkwzqxjvkwzq .
record served-lines --index-path "$work/idx" -n "${rare[@]}" .
answered=$(grep -c '\[trace\] search:' "$work/serve.err" || true)
[ "$answered" -eq 2 ] || { echo "the server answered $answered of 2 searches" >&2; exit 1; }
record version --version
record help --help
record usage --no-such-option

archives=()
multiarch=$(gcc -print-multiarch)
for lib in libc.a libre2.a libpcre2-8.a libicuuc.a; do
  archives+=("/usr/lib/$multiarch/$lib")
done
# libm.a is a linker script naming the archive of the release.
archives+=(/usr/lib/"$multiarch"/libm-[0-9]*.a)
archives+=("$(gcc -print-file-name=libstdc++.a)" "$(gcc -print-file-name=libgcc.a)"
           "$(gcc -print-file-name=libgcc_eh.a)")
for archive in "${archives[@]}"; do
  [ -f "$archive" ] || continue
  echo "== $archive"
  objdump -t "$archive" 2>/dev/null | grep -E '^[^ ]+:[[:space:]]+file format| [Fi] ' || true
done >"$work/members.txt"

python3 - "$work" >"$repo/cmake/zorvid-start-order.ld" <<'EOF'
import glob, re, sys
work = sys.argv[1]
names = set()
for path in glob.glob(work + "/cg.*.out"):
    for line in open(path, errors="replace"):
        m = re.match(r"^c?fn=\(\d+\) (\S+)$", line.rstrip("\n"))
        if m and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.]*", m.group(1)):
            names.add(m.group(1))
# A complete-object constructor or destructor is an alias of the base-object one, whose
# section carries the name.
for name in list(names):
    for a, b in (("C1E", "C2E"), ("D1E", "D2E"), ("D0E", "D2E")):
        if a in name:
            names.add(name.replace(a, b))
where = {}
ifuncs = set()  # functions the C library picks a variant of for the processor at start
archive = member = None
for line in open(work + "/members.txt"):
    if line.startswith("== "):
        archive = line[3:].strip().rsplit("/", 1)[-1]
        continue
    m = re.match(r"^(\S+):\s+file format", line)
    if m:
        member = m.group(1)
        continue
    f = line.split()
    if len(f) >= 6 and f[2] in ("F", "i"):
        where.setdefault(f[-1], []).append((archive, member, f[3]))
        if f[2] == "i":
            ifuncs.add(f[-1])
# The C library picks a variant of some functions (the string functions, log) for the
# processor it runs on, and valgrind both lacks AVX-512 and runs string functions of its own
# in place of the library's: the AVX2, EVEX and AVX-512 variants of every such function
# recorded, by its own name or a variant's, are placed too.
# The start-up sets the vDSO up where valgrind has none, looking its functions up by name.
names |= {"_dl_new_object", "_dl_lookup_symbol_x", "do_lookup_x", "check_match",
          "_dl_setup_hash", "_dl_add_to_namespace_list", "_dl_name_match_p"}
for name in list(names):
    m = re.match(r"^(__[a-z0-9]+)_(?:sse2|ssse3|sse4_1|sse4_2|avx|avx2|fma)(?:_|$)", name)
    base = m.group(1) if m else "__" + name if name in ifuncs else None
    if base is None:
        continue
    for other in where:
        if any(other.startswith(f"{base}_{v}") for v in ("avx2", "evex", "avx512")):
            names.add(other)
print("/* The functions a start of zorvid runs, placed side by side ahead of the rest of the")
print("   code: written by scripts/start_order.sh; see zorvid_static_program in")
print("   cmake/zorvid.cmake. */")
print("SECTIONS\n{\n  .text.zorvid_start_path :\n  {")
print("    zorvid_start_path_begin = .;")
placed = set()
for name in sorted(names):
    print(f"    *(.text.{name})")
    for archive, member, section in where.get(name, []):
        if section == ".text." + name or section.startswith(".text.unlikely"):
            continue
        if (archive, member, section) in placed:
            continue
        placed.add((archive, member, section))
        print(f"    *{archive}:{member}({section})")
print("    zorvid_start_path_end = .;")
print("  }\n}\nINSERT BEFORE .text;")
EOF
echo "wrote cmake/zorvid-start-order.ld ($(grep -c '^    \*' "$repo/cmake/zorvid-start-order.ld") input sections)" >&2
