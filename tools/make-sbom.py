#!/usr/bin/env python3
"""Writes the SBOM of a Vantrel build: an SPDX 2.3 document in JSON that lists the binary with its
checksums, every component linked into it (the Debian package and exact version that each file on the
link line came from, found in the linker's map), the header-only libraries compiled into it, and the
exact versions of the tools that built it. Run by the build (the vantrel_sbom target); Python's standard
library and dpkg-query only.

The document depends on nothing but its inputs: its creation time is SOURCE_DATE_EPOCH (by default the
time of the last commit), its namespace is derived from the commit and its content, so that the same
commit built with the same packages gives the same bytes.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

# The licence of each component that may be linked or compiled into the binary, by Debian package name
# (without architecture). A library that is not named here is reported, so none can go in unnamed.
LICENCES = {
    "libssl-dev": "Apache-2.0",
    "zlib1g-dev": "Zlib",
    "libc6-dev": "LGPL-2.1-or-later",
    "libc6-dev-arm64-cross": "LGPL-2.1-or-later",
    "libstdc++-12-dev": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libstdc++-12-dev-arm64-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc-12-dev": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc-12-dev-arm64-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libboost1.74-dev": "BSL-1.0",
    # The shared libraries that a build with VANTREL_LINKING=shared or static-runtime loads.
    "libc6": "LGPL-2.1-or-later",
    "libssl3": "Apache-2.0",
    "zlib1g": "Zlib",
    "libstdc++6": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "libgcc-s1": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
COMMENTS = {
    "libc6-dev": "The GNU C Library; some of its parts are under permissive licences (THIRD-PARTY-NOTICES).",
    "libboost1.74-dev": "Boost, used as headers only (Asio, Beast): compiled into the binary, not linked.",
}
COMMENTS["libc6-dev-arm64-cross"] = COMMENTS["libc6-dev"]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def path_variants(path):
    """The spellings under which dpkg may know a file: as given, resolved, and on a merged /usr under
    /lib rather than /usr/lib or the other way round."""
    variants = [path, os.path.realpath(path)]
    for p in list(variants):
        variants.append(p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p)
    return list(dict.fromkeys(variants))


def dpkg_owners(paths):
    """For each path, the packages (with architecture where dpkg gives one) that installed it, or [].
    One call of dpkg-query for all of them: each call reads the whole file database."""
    variants = {path: path_variants(path) for path in paths}
    everything = sorted({v for vs in variants.values() for v in vs})
    result = subprocess.run(["dpkg-query", "-S"] + everything, capture_output=True, text=True)
    owned = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        owners, _, file = line.rpartition(": ")
        owned.setdefault(file, [owner.strip() for owner in owners.split(",")])
    return {path: next((owned[v] for v in vs if v in owned), []) for path, vs in variants.items()}


def pick_owner(owners, arch):
    """Of several owners of one file (a Multi-Arch: same package installed for two architectures), the
    one for the architecture built for."""
    for owner in owners:
        if owner.endswith(":" + arch):
            return owner
    for owner in owners:
        if ":" not in owner:
            return owner
    return owners[0] if owners else None


def package_facts(packages):
    fields = "${binary:Package}\t${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}\n"
    facts = {}
    for line in run(["dpkg-query", "-W", "-f", fields] + sorted(packages)).splitlines():
        qualified, name, version, arch, source, source_version = line.split("\t")
        facts[qualified] = dict(name=name, version=version, arch=arch, source=source, source_version=source_version)
        # dpkg-query answers a name without architecture with the qualified name, or the other way round.
        facts.setdefault(name + ":" + arch, facts[qualified])
        facts.setdefault(name, facts[qualified])
    return facts


def linked_files(map_path, build_dir):
    """The files the linker took code from: objects and shared libraries it loaded, and archives of which
    it included at least one member. Vantrel's own objects (in the build tree) are left out."""
    files = []
    with open(map_path, encoding="utf-8", errors="replace") as lines:
        in_members = False
        for line in lines:
            if line.startswith("Archive member included"):
                in_members = True
                continue
            if in_members and (line.startswith("Discarded input sections") or line.startswith("Memory Configuration")
                               or line.startswith("Allocating common symbols") or line.startswith("As-needed library")):
                in_members = False
            if in_members:
                match = re.match(r"^(\S[^(]*)\(", line)
                if match:
                    files.append(match.group(1))
            elif line.startswith("LOAD "):
                loaded = line[5:].strip()
                if not loaded.endswith(".a"):
                    files.append(loaded)
    result = []
    for f in files:
        path = os.path.normpath(f if os.path.isabs(f) else os.path.join(build_dir, f))
        if path.startswith(os.path.realpath(build_dir) + os.sep) or path.startswith(os.path.normpath(build_dir) + os.sep):
            continue
        if path not in result:
            result.append(path)
    return result


def tool_path(compiler, name):
    """The program the compiler driver runs for name (cc1plus, as, ld), as an absolute path."""
    path = run([compiler, "-print-prog-name=" + name]).strip()
    if not os.path.isabs(path):
        path = shutil.which(path) or path
    return path


def header_paths(compiler, include_dirs, names):
    """Where the compiler finds each of the named headers."""
    source = "".join(f"#include <{name}>\n" for name in names)
    command = [compiler, "-xc++", "-std=c++23", "-M", "-"] + ["-I" + d for d in include_dirs]
    rules = subprocess.run(command, input=source, check=True, capture_output=True, text=True).stdout
    found = rules.replace("\\\n", " ").split()
    paths = []
    for name in names:
        match = next((f for f in found if f.endswith("/" + name)), None)
        if match is None:
            raise SystemExit(f"make-sbom.py: the compiler does not find <{name}>")
        paths.append(os.path.normpath(match))
    return paths


def digests(path):
    sha1, sha256 = hashlib.sha1(), hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            sha1.update(block)
            sha256.update(block)
    return sha1.hexdigest(), sha256.hexdigest()


def spdx_id(text):
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def purl(facts, distro):
    version = urllib.parse.quote(facts["version"], safe="")
    return f"pkg:deb/debian/{facts['name']}@{version}?arch={facts['arch']}&distro={distro}"


def source_state(source_dir):
    """The commit and its time, from the environment (VANTREL_SOURCE_COMMIT, SOURCE_DATE_EPOCH) or git."""
    commit = os.environ.get("VANTREL_SOURCE_COMMIT", "")
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not commit or not epoch:
        try:
            out = run(["git", "-C", source_dir, "log", "-1", "--format=%H %ct"]).split()
            commit = commit or out[0]
            epoch = epoch or out[1]
        except (subprocess.CalledProcessError, FileNotFoundError, IndexError):
            pass
    return commit or "unknown", int(epoch) if epoch else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the linked binary, before stripping")
    parser.add_argument("--strip", required=True, help="the strip program the packages are made with")
    parser.add_argument("--link-map", required=True, help="the linker's map of the binary (-Wl,-Map)")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True, help="Vantrel's version")
    parser.add_argument("--deb-arch", required=True, help="Debian's name of the architecture built for")
    parser.add_argument("--processor", required=True, help="the processor's name: x86_64, aarch64")
    parser.add_argument("--compiler", required=True, help="the C++ compiler driver")
    parser.add_argument("--tool", action="append", default=[], help="a further build tool (path)")
    parser.add_argument("--header", action="append", default=[],
                        help="a header, as the sources include it, of a library compiled in as headers only")
    parser.add_argument("--include-dir", action="append", default=[], help="where the compiler finds those headers")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    commit, epoch = source_state(args.source_dir)
    os_release = {}
    if os.path.exists("/etc/os-release"):
        for line in open("/etc/os-release", encoding="utf-8"):
            key, _, value = line.strip().partition("=")
            os_release[key] = value.strip('"')
    distro = f"{os_release.get('ID', 'debian')}-{os_release.get('VERSION_ID', 'unknown')}"

    # The shipped binary is the stripped one: strip a copy as the packages do, and take its checksums.
    with tempfile.TemporaryDirectory(dir=args.build_dir) as scratch:
        stripped = os.path.join(scratch, "Vantrel")
        shutil.copyfile(args.binary, stripped)
        run([args.strip, stripped])
        sha1, sha256 = digests(stripped)

    tools = {}
    # Tools by the file that runs, not by the alternative or symbolic link that names it.
    for name in ["cc1plus", "as", "ld"]:
        tools.setdefault(os.path.realpath(tool_path(args.compiler, name)), name)
    for path in [args.compiler, args.strip] + args.tool:
        resolved = path if os.path.isabs(path) else (shutil.which(path) or path)
        tools.setdefault(os.path.realpath(resolved), os.path.basename(path))
    link_inputs = linked_files(args.link_map, args.build_dir)
    headers = header_paths(args.compiler, args.include_dir, args.header)
    owners = dpkg_owners(link_inputs + headers + list(tools))

    problems = []
    linked = {}  # package -> [files]
    for path in link_inputs:
        owner = pick_owner(owners[path], args.deb_arch)
        if owner is None:
            problems.append(f"no Debian package owns {path}, which is linked into the binary")
            continue
        linked.setdefault(owner, []).append(path)
    compiled_in = {}
    for header in headers:
        owner = pick_owner(owners[header], args.deb_arch)
        if owner is None:
            problems.append(f"no Debian package owns {header}")
            continue
        compiled_in.setdefault(owner, []).append(header)
    tool_packages = {}
    for path, name in tools.items():
        owner = pick_owner(owners[path], args.deb_arch)
        if owner is None:
            problems.append(f"no Debian package owns the build tool {path}")
            continue
        tool_packages.setdefault(owner, []).append(name)

    if problems:
        for problem in problems:
            print("make-sbom.py: " + problem, file=sys.stderr)
        return 1

    facts = package_facts(set(linked) | set(compiled_in) | set(tool_packages))

    def debian_package(qualified, purpose, licensed):
        f = facts[qualified]
        package = {
            "SPDXID": spdx_id(f"SPDXRef-Package-deb-{f['name']}-{f['arch']}"),
            "name": f["name"],
            "versionInfo": f["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"built from the Debian source package {f['source']} {f['source_version']}",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(f, distro)}],
            "comment": purpose,
        }
        if licensed:
            licence = LICENCES.get(f["name"])
            if licence is None:
                problems.append(f"no licence known for {f['name']}, which goes into the binary: add it to LICENCES")
                licence = "NOASSERTION"
            package["licenseConcluded"] = licence
            package["licenseDeclared"] = licence
            package["copyrightText"] = "NOASSERTION"
            if f["name"] in COMMENTS:
                package["comment"] += " " + COMMENTS[f["name"]]
        return package

    vantrel_id = "SPDXRef-Package-vantrel"
    file_id = "SPDXRef-File-Vantrel"
    table_id = "SPDXRef-Package-html-named-character-references"
    packages = [{
        "SPDXID": vantrel_id,
        "name": "vantrel",
        "versionInfo": args.version,
        "supplier": "Organization: the Vantrel developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": True,
        "hasFiles": [file_id],
        "packageVerificationCode": {"packageVerificationCodeValue": hashlib.sha1(sha1.encode()).hexdigest()},
        "primaryPackagePurpose": "APPLICATION",
        "sourceInfo": f"built from commit {commit} of the Vantrel repository for {args.processor} ({args.deb_arch})",
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "licenseInfoFromFiles": ["NOASSERTION"],
        "copyrightText": "2026 the Vantrel developers",
    }, {
        "SPDXID": table_id,
        "name": "HTML named character references",
        "supplier": "Organization: WHATWG",
        "downloadLocation": "https://html.spec.whatwg.org/multipage/named-characters.html",
        "filesAnalyzed": False,
        "licenseConcluded": "CC-BY-4.0 AND BSD-3-Clause",
        "licenseDeclared": "CC-BY-4.0 AND BSD-3-Clause",
        "copyrightText": "WHATWG (Apple, Google, Mozilla, Microsoft)",
        "comment": "The table of the HTML Living Standard, as the C++ array Vantrel/NamedReferences.cpp.",
    }]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": vantrel_id},
        {"spdxElementId": vantrel_id, "relationshipType": "CONTAINS", "relatedSpdxElement": table_id},
    ]
    for qualified in sorted(linked):
        names = " ".join(sorted(os.path.basename(p) for p in linked[qualified]))
        static = all(p.endswith((".a", ".o")) for p in linked[qualified])
        package = debian_package(qualified, f"{'Linked into' if static else 'Linked against by'} the binary: {names}.", True)
        packages.append(package)
        relationships.append({"spdxElementId": file_id, "relationshipType": "STATIC_LINK" if static else "DYNAMIC_LINK",
                              "relatedSpdxElement": package["SPDXID"]})
    for qualified in sorted(set(compiled_in) - set(linked)):
        package = debian_package(qualified, "Compiled into the binary.", True)
        packages.append(package)
        relationships.append({"spdxElementId": file_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": package["SPDXID"]})
    for qualified in sorted(set(tool_packages) - set(linked) - set(compiled_in)):
        names = ", ".join(sorted(set(tool_packages[qualified])))
        package = debian_package(qualified, f"Build tool: {names}.", False)
        packages.append(package)
        relationships.append({"spdxElementId": package["SPDXID"], "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": vantrel_id})
    if problems:
        for problem in problems:
            print("make-sbom.py: " + problem, file=sys.stderr)
        return 1

    files = [{
        "SPDXID": file_id,
        "fileName": "./usr/bin/Vantrel",
        "fileTypes": ["BINARY"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": sha1}, {"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": "NOASSERTION",
        "licenseInfoInFiles": ["NOASSERTION"],
        "copyrightText": "NOASSERTION",
        "comment": "The stripped, statically linked program as the packages install it; bin/Vantrel in the tarball.",
    }]

    created = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch is not None
               else datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")
    name = f"vantrel-{args.version}-{args.processor}"
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": "",
        "creationInfo": {
            "created": created,
            "creators": ["Organization: the Vantrel developers", "Tool: tools/make-sbom.py"],
            "comment": f"Built on {distro} from commit {commit}; created at the time of that commit "
                       "(SOURCE_DATE_EPOCH), so that a rebuild gives the same document.",
        },
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    # Unique for each commit, architecture and set of packages, yet the same for the same inputs.
    content = hashlib.sha256(json.dumps(document, sort_keys=True).encode()).hexdigest()[:16]
    document["documentNamespace"] = f"https://vantrel.invalid/spdx/{name}/{commit}/{content}"

    text = json.dumps(document, indent=2, ensure_ascii=False) + "\n"
    # Written only when it changed, so that the files that depend on it are not made again for nothing.
    try:
        with open(args.output, encoding="utf-8") as existing:
            if existing.read() == text:
                return 0
    except FileNotFoundError:
        pass
    with open(args.output + ".tmp", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(args.output + ".tmp", args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
