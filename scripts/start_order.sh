#!/usr/bin/env bash
# scripts/start_order.sh [BUILD_DIR]: writes cmake/zorvid-start-order.ld again, the list of the
# functions a start of zorvid runs, which the program's link places side by side (see
# zorvid_static_program in cmake/zorvid.cmake). Run it after changes to what a start runs, on
# a Release build: it records with valgrind's callgrind every function that `--version`,
# `--help`, a usage error and an indexed search without candidates execute (the search runs
# on an index of this checkout, built in a temporary folder), then names each function's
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
trap 'rm -rf "$work"' EXIT

"$z" index --index-path "$work/idx" "$repo" >/dev/null 2>&1
record() {
  (cd "$repo" && valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/cg.$1.out" "$z" "${@:2}" >/dev/null 2>&1) || true
}
record search --index-path "$work/idx" -n -e zqxjvkwzqxjvkwzq .
record version --version
record help --help
record usage --no-such-option

archives=()
for lib in libc.a libre2.a libpcre2-8.a libicuuc.a; do
  archives+=("/usr/lib/$(gcc -print-multiarch)/$lib")
done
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
print("/* The functions a start of zorvid runs, placed side by side ahead of the rest of the")
print("   code: written by scripts/start_order.sh; see zorvid_static_program in")
print("   cmake/zorvid.cmake. */")
print("SECTIONS\n{\n  .text.zorvid_start_path :\n  {")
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
print("  }\n}\nINSERT BEFORE .text;")
EOF
echo "wrote cmake/zorvid-start-order.ld ($(grep -c '^    \*' "$repo/cmake/zorvid-start-order.ld") input sections)" >&2
