#!/usr/bin/env python3
"""Checks every claim of the table of hardening in doc/RELEASES.md ("What each artifact is hardened with") on the
binaries of the release: position independence, RELRO, BIND_NOW and a non-executable stack with
readelf on the binary as shipped; the stack protector, FORTIFY and the compilation for control-flow
protection on Vantrel's own object files in its build tree (a static binary brings __stack_chk_fail and
the checked functions of libc.a whatever its own code was compiled with); and the binary's marking for
control-flow protection with readelf again. A "yes" that the binary does not bear out fails, and so does
a "no" that it does, so that the table cannot outlive a flag or lag behind one.
    HardeningCheck.py RELEASES.md --artifact KIND ARCH BINARY BUILD_DIR [--artifact ...]
KIND is deb or static (the RPM package and the tarball); ARCH amd64 or arm64.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("readme")
parser.add_argument("--artifact", nargs=4, action="append", required=True, metavar=("KIND", "ARCH", "BINARY", "BUILD_DIR"))
args = parser.parse_args()
problems = []


def readelf(*arguments):
    return subprocess.run(["readelf", "-W", *arguments], check=True, capture_output=True, text=True).stdout


def own_objects(build_dir):
    objects = [o for target in ("vantrel_core", "vantrel_match", "Vantrel")
               for o in glob.glob(os.path.join(build_dir, "CMakeFiles", f"{target}.dir", "**", "*.o"), recursive=True)]
    if not objects:
        raise SystemExit(f"no object files of Vantrel in {build_dir}")
    return objects


def undefined(path):
    """The symbols an object file uses from elsewhere."""
    names = set()
    for line in readelf("-s", path).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


def marking(path, arch):
    """The control-flow protection an ELF file is marked for: {'IBT', 'SHSTK'} or {'BTI', 'PAC'}."""
    label = "x86 feature:" if arch == "amd64" else "AArch64 feature:"
    for line in readelf("-n", path).splitlines():
        if label in line:
            return {word.strip() for word in line.split(label, 1)[1].split(",")}
    return set()


def dynamic_flags(binary):
    return " ".join(line for line in readelf("-d", binary).splitlines() if "(FLAGS" in line)


def has(claim, binary, build_dir, arch):
    objects = own_objects(build_dir)
    if claim == "pie":
        return "DYN" in readelf("-h", binary).split("Type:")[1].splitlines()[0] and "PIE" in dynamic_flags(binary)
    if claim == "relro":
        return re.search(r"^\s*GNU_RELRO\s", readelf("-l", binary), flags=re.M) is not None
    if claim == "bind-now":
        return re.search(r"\bBIND_NOW\b|\bNOW\b", dynamic_flags(binary)) is not None
    if claim == "nx":
        stack = re.search(r"^\s*GNU_STACK\s.*$", readelf("-l", binary), flags=re.M)
        return stack is not None and "E" not in stack.group(0).split()[-2]
    if claim == "stack-protector":
        return any("__stack_chk_fail" in undefined(o) for o in objects)
    if claim == "fortify":
        return any(re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail" for o in objects
                   for name in undefined(o))
    if claim == "cf-compiled":
        wanted = {"IBT", "SHSTK"} if arch == "amd64" else {"BTI", "PAC"}
        return all(wanted <= marking(o, arch) for o in objects)
    if claim == "cf-marked":
        return bool(marking(binary, arch))
    raise AssertionError(claim)


# The rows of the table, known by the words their first cell begins with.
ROWS = [("pie", r"position-independent executable \(PIE\)"), ("relro", r"RELRO\b"), ("bind-now", r"BIND_NOW\b"),
        ("nx", r"NX\b"), ("stack-protector", r"stack protector"), ("fortify", r"FORTIFY\b"),
        ("cf-compiled", r"Vantrel's own code compiled for control-flow"), ("cf-marked", r"binary marked for control-flow")]

text = open(args.readme, encoding="utf-8").read()
section = re.search(r"^#+ What each artifact is hardened with\n(.*?)(?=^#)", text, flags=re.M | re.S)
if not section:
    sys.exit(f"FAIL: {args.readme} has no section 'What each artifact is hardened with'")
table = [line for line in section.group(1).splitlines() if line.startswith("|")]
header = [cell.strip() for cell in table[0].strip("|").split("|")]
columns = {}
for index, title in enumerate(header[1:], start=1):
    kind = "deb" if ".deb" in title else "static" if "RPM" in title else None
    arch = "amd64" if "amd64" in title else "arm64" if "arm64" in title else None
    if kind is None or arch is None:
        problems.append(f"the table's column '{title}' names no artifact and architecture")
    columns[(kind, arch)] = index
seen = set()
for line in table[2:]:
    cells = [cell.strip() for cell in line.strip("|").split("|")]
    claim = next((name for name, pattern in ROWS if re.match(pattern, cells[0])), None)
    if claim is None:
        problems.append(f"the table's row '{cells[0]}' is a claim this check does not know")
        continue
    seen.add(claim)
    for kind, arch, binary, build_dir in args.artifact:
        if (kind, arch) not in columns:
            problems.append(f"the table has no column for the {kind} artifact of {arch}")
            continue
        cell = cells[columns[(kind, arch)]]
        said = cell.split()[0].strip(",;").lower() if cell else ""
        if said not in ("yes", "no"):
            problems.append(f"'{cells[0]}' for {kind} {arch}: '{cell}' begins with neither yes nor no")
            continue
        actual = has(claim, binary, build_dir, arch)
        if actual != (said == "yes"):
            problems.append(f"{args.readme} says {said} to '{cells[0]}' for the {kind} artifact of {arch}; the binary says"
                            f" {'yes' if actual else 'no'}")
for name, _ in ROWS:
    if name not in seen:
        problems.append(f"the table has no row for {name}")

for problem in problems:
    print(f"FAIL: {problem}", file=sys.stderr)
if not problems:
    print(f"the hardening table holds for {len(args.artifact)} artifacts, {len(seen)} claims each")
sys.exit(1 if problems else 0)
