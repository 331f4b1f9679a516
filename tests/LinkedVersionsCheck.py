#!/usr/bin/env python3
"""Checks that the texts shipped with one binary name the versions it actually links, reading the
linker's map on its own (not through tools/make-sbom.py): every library file on the link, found with
dpkg -S (for a shared library, the one of its SONAME that a station loads), gives a Debian binary package
and version and a source package and version, and the SBOM, the
notices, the Debian copyright file (for the Debian package) and the RPM package's License tag (for the
RPM) must each state them. No file may come from the cross compiler's own copy of the C library.
    LinkedVersionsCheck.py BUILD_DIR SBOM NOTICES [--copyright FILE] [--rpm-license TAG]
"""

import argparse
import json
import os
import re
import subprocess
import sys

parser = argparse.ArgumentParser()
parser.add_argument("build_dir")
parser.add_argument("sbom")
parser.add_argument("notices")
parser.add_argument("--copyright")
parser.add_argument("--rpm-license")
args = parser.parse_args()
problems = []

# The licence each source package's code brings into the binary, as an SPDX expression.
LICENCES = {"glibc": "LGPL-2.1-or-later", "openssl": "Apache-2.0", "zlib": "Zlib",
            "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1", "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1"}

build = os.path.realpath(args.build_dir)
release = open(os.path.join(build, "vantrel-release.txt")).read().split()
deb_arch = release[2]
files = set()
with open(os.path.join(build, "Vantrel.map"), errors="replace") as lines:
    for line in lines:
        member = re.match(r"^(/[^(\s]+\.a)\(", line)  # an archive of which a member was linked in
        loaded = re.match(r"^LOAD (/\S+)\s*$", line)  # an object or shared library on the link line
        if member:
            files.add(os.path.normpath(member.group(1)))
        elif loaded and not loaded.group(1).endswith(".a"):
            files.add(os.path.normpath(loaded.group(1)))


def owner(path):
    for candidate in dict.fromkeys([path, os.path.realpath(path), "/usr" + path, path.removeprefix("/usr")]):
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            owners = [o.strip() for o in result.stdout.splitlines()[0].rpartition(": ")[0].split(",")]
            return next((o for o in owners if o.endswith(":" + deb_arch)), owners[0])
    return None


def facts(package):
    fields = "${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}"
    out = subprocess.run(["dpkg-query", "-W", "-f", fields, package], capture_output=True, text=True).stdout
    return dict(zip(["name", "version", "arch", "source", "source_version"], out.split("\t")))


def flat(text):
    """A wrapped text on one line: copyright-format continuation lines joined, white space squeezed."""
    return re.sub(r"\s+", " ", text)


linked = {}  # package -> facts, of every file whose code is in the binary or that it loads
for path in sorted(files):
    if path.startswith(build + os.sep):
        continue
    with open(path, "rb") as data:
        if data.read(4) != b"\x7fELF" and not path.endswith(".a"):
            continue  # a linker script such as libc.so, which only names the files that follow it
    if ".so" in os.path.basename(path):
        # A station loads the library of that SONAME from its multiarch folder, a package of the
        # architecture built for (for arm64, libstdc++6:arm64, not the cross compiler's copy the link used).
        dynamic = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True).stdout
        name = re.search(r"Library soname: \[([^\]]+)\]", dynamic)
        installed = [os.path.join(d, name.group(1)) for d in (f"/usr/lib/{release[3]}-linux-gnu", f"/lib/{release[3]}-linux-gnu")
                     if name and os.path.exists(os.path.join(d, name.group(1)))]
        path = os.path.realpath(installed[0] if installed else path)
    package = owner(path)
    if package is None:
        problems.append(f"no package owns {path}")
        continue
    f = linked.setdefault(package, facts(package))
    f.setdefault("files", []).append(os.path.basename(path))
    if re.fullmatch(r"libc6-dev-[a-z0-9]+-cross", f["name"]):
        problems.append(f"{path} comes from {package}, the cross compiler's own copy of the C library")

sbom = json.load(open(args.sbom, encoding="utf-8"))
elements = {(p["name"], p.get("versionInfo")) for p in sbom["packages"]}
notices = flat(open(args.notices, encoding="utf-8").read())
copyright = flat(open(args.copyright, encoding="utf-8").read()) if args.copyright else None
for package, f in sorted(linked.items()):
    label = f"{package} {f['version']} ({', '.join(f['files'])})"
    if (f["name"], f["version"]) not in elements:
        problems.append(f"the SBOM does not name {label}")
    if (f["source"], f["source_version"]) not in elements:
        problems.append(f"the SBOM does not name the source package {f['source']} {f['source_version']} of {label}")
    statically = any(name.endswith((".a", ".o")) for name in f["files"])
    if statically or f["source"] in LICENCES:
        for text, where in [(notices, "the notices")] + ([(copyright, "the copyright file")]
                                                          if copyright is not None and statically else []):
            if f"{f['name']} {f['version']} ({f['arch']})" not in text:
                problems.append(f"{where} do not name {label}")
            if f"source package {f['source']} {f['source_version']}" not in text:
                problems.append(f"{where} do not name the source package {f['source']} {f['source_version']} of {label}")
    if args.rpm_license is not None and statically and f["source"] in LICENCES:
        if LICENCES[f["source"]] not in args.rpm_license:
            problems.append(f"the RPM's License tag '{args.rpm_license}' lacks {LICENCES[f['source']]} of {label}")
if args.rpm_license is not None and not args.rpm_license.startswith("Apache-2.0 AND "):
    problems.append(f"the RPM's License tag does not begin with Vantrel's licence: {args.rpm_license}")
if not any(f["source"] == "glibc" for f in linked.values()):
    problems.append("the link map shows no C library")

for problem in problems:
    print(f"FAIL: {args.sbom}: {problem}", file=sys.stderr)
if not problems:
    print(f"{os.path.basename(args.sbom)}: the texts name the {len(linked)} packages of the link map with their versions")
sys.exit(1 if problems else 0)
