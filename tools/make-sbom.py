#!/usr/bin/env python3
"""Writes the SBOM of a Vantrel build, and from the same data the texts that state what the binary holds:
the third-party notices, the Debian package's copyright file, the RPM package's licence tag and the
packages' changelogs (tools/package_texts.py renders those).

The SBOM is an SPDX 2.3 document in JSON. It lists the binary with its checksums; every component
linked into it or loaded by it (the Debian binary package and exact version that each file on the link
line came from, found in the linker's map) and the Debian source package each was built from, with the
identifiers vulnerability scanners match (package URLs of the source packages, CPEs); the header-only
libraries compiled into it; and every other Debian package whose files the build read: the compiler
and its programs, the headers the compiler read, the packaging tools and the libraries and data they
load. A rebuild with exactly those versions gives the same bytes (tools/sbom-packages.py lists them).

The build fails here when the binary would ship a C library, OpenSSL or zlib older than the build
machine has installed (a cross compiler's own stale copy of the C library, say), so that an artifact
cannot silently miss a security update that the machine already has.

The document depends on nothing but its inputs: its creation time is SOURCE_DATE_EPOCH (by default the
time of the last commit), its namespace is derived from the commit and its content, so that the same
commit built with the same packages gives the same bytes. Python's standard library and dpkg only.
"""

import argparse
import concurrent.futures
import datetime
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import sys
import tempfile
import urllib.parse

import package_texts

# What Vantrel knows of each Debian source package whose code can end up in the binary: the component
# it is, and its licence. A library from any other source package is reported, so none goes in unnamed.
SOURCES = {
    "glibc": ("glibc", "LGPL-2.1-or-later"),
    "openssl": ("openssl", "Apache-2.0"),
    "zlib": ("zlib", "Zlib"),
    "gcc-12": ("gcc", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "gcc-12-cross": ("gcc", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    "boost1.74": ("boost", "BSL-1.0"),
}
# The components whose upstream has a CPE that scanners match vulnerabilities by.
CPE_PRODUCTS = {"glibc": "gnu:glibc", "openssl": "openssl:openssl", "zlib": "zlib:zlib", "gcc-12": "gnu:gcc",
                "gcc-12-cross": "gnu:gcc", "boost1.74": "boost:boost"}
# Security updates of these must reach every artifact: none may link an older version than the build
# machine has installed.
MUST_BE_CURRENT = {"glibc", "openssl", "zlib", "gcc-12"}
COMMENTS = {
    "glibc": "The GNU C Library; some of its parts are under permissive licences (THIRD-PARTY-NOTICES).",
    "boost": "Boost, used as headers only (Asio, Beast): compiled into the binary, not linked.",
}
STALE_CROSS_LIBC = re.compile(r"^libc6-dev-[a-z0-9]+-cross$")
# The cross toolchain's own copies of the libraries and headers (libstdc++-12-dev-arm64-cross, ...): built
# by the cross compiler, and never updated with the multiarch packages. Only the compiler itself may be
# one of its packages; nothing of these may be read or linked.
CROSS_PACKAGE = re.compile(r"^[a-z0-9.+-]+-[a-z0-9]+-cross$")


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
    if not everything:
        return {}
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


def installed_packages():
    """Every installed package: binary:Package -> facts, and source package -> its installed versions."""
    fields = ("${binary:Package}\t${Package}\t${Version}\t${Architecture}\t${source:Package}\t${source:Version}"
              "\t${db:Status-Abbrev}\n")
    facts, by_source = {}, {}
    for line in run(["dpkg-query", "-W", "-f", fields]).splitlines():
        qualified, name, version, arch, source, source_version, status = line.split("\t")
        if not status.startswith("ii"):
            continue
        fact = dict(name=name, version=version, arch=arch, source=source, source_version=source_version)
        # dpkg-query names a package with or without its architecture, depending on whether it is
        # installed for more than one: know it by every spelling.
        for key in (qualified, f"{name}:{arch}", name):
            facts.setdefault(key, fact)
        by_source.setdefault(source, {})[f"{name}:{arch}"] = source_version
    return facts, by_source


def soname(path):
    """The SONAME of a shared library, or None."""
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True).stdout
    found = re.search(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]", out)
    return found.group(1) if found else None


def runtime_library(path, processor):
    """The file a station loads for the shared library PATH that the link used: the library of that SONAME
    in the multiarch folders, which a package of the architecture built for installs (for arm64,
    libstdc++6:arm64 and not the cross compiler's copy that the link found); else PATH itself."""
    name = soname(path)
    if name:
        for folder in (f"/usr/lib/{processor}-linux-gnu", f"/lib/{processor}-linux-gnu"):
            candidate = os.path.join(folder, name)
            if os.path.exists(candidate):
                return os.path.realpath(candidate)
    return os.path.realpath(path)


def debian_depends(binary, deb_arch, facts):
    """The Depends of the Debian package: the packages that dpkg-shlibdeps finds for the binary, each asked
    at least in the version installed here, which the binary was built and tested against, so that an
    installation on a station with an older (and perhaps vulnerable) library brings the newer one."""
    env = dict(os.environ)
    machine = run(["dpkg", "--print-architecture"]).strip()
    if deb_arch != machine:
        env["DEB_HOST_ARCH"] = deb_arch
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "debian"))
        open(os.path.join(work, "debian", "control"), "w").close()
        out = subprocess.run(["dpkg-shlibdeps", "-O", "-e", binary], cwd=work, env=env, check=True,
                             capture_output=True, text=True).stdout
    found = re.search(r"^shlibs:Depends=(.*)$", out, flags=re.M)
    depends = []
    for item in (found.group(1).split(",") if found else []):
        match = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]+)(?:\s*\(>=\s*([^)]+)\))?\s*", item)
        if not match:
            raise SystemExit(f"make-sbom.py: cannot raise the dependency '{item.strip()}' of dpkg-shlibdeps")
        name, minimum = match.group(1), match.group(2)
        fact = facts.get(f"{name}:{deb_arch}") or facts.get(name)
        if fact is None:
            raise SystemExit(f"make-sbom.py: the binary needs {name}:{deb_arch}, which is not installed")
        if minimum is None or version_less(minimum, fact["version"]):
            minimum = fact["version"]
        depends.append((name, minimum, f"{name}:{fact['arch']}"))
    return depends


def version_less(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


def linked_files_objects(map_path, build_dir):
    """Vantrel's own objects on the link: those of the build tree."""
    build = os.path.realpath(build_dir) + os.sep
    found = set()
    with open(map_path, errors="replace") as lines:
        for line in lines:
            loaded = re.match(r"^LOAD (\S+\.o)\s*$", line)
            member = re.match(r"^(\S+\.a)\(", line)
            for path in ([loaded.group(1)] if loaded else []):
                path = os.path.realpath(path if os.path.isabs(path) else os.path.join(build_dir, path))
                if path.startswith(build):
                    found.add(path)
            if member:
                path = os.path.realpath(member.group(1) if os.path.isabs(member.group(1))
                                        else os.path.join(build_dir, member.group(1)))
                if path.startswith(build):
                    found.add(path)
    return found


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
                if not loaded.endswith(".a") and loaded != "linker stubs":
                    files.append(loaded)
    result = []
    for f in files:
        path = os.path.normpath(f if os.path.isabs(f) else os.path.join(build_dir, f))
        if path.startswith(os.path.realpath(build_dir) + os.sep) or path.startswith(os.path.normpath(build_dir) + os.sep):
            continue
        if path not in result:
            result.append(path)
    return result


def is_elf(path):
    with open(path, "rb") as data:
        return data.read(4) == b"\x7fELF"


def tool_path(compiler, name):
    """The program the compiler driver runs for name (cc1plus, as, ld), as an absolute path."""
    path = run([compiler, "-print-prog-name=" + name]).strip()
    if not os.path.isabs(path):
        path = shutil.which(path) or path
    return path


def shared_libraries(program):
    """The shared libraries a dynamically linked program loads (ldd), as resolved paths; [] for a script
    or a static program."""
    result = subprocess.run(["ldd", program], capture_output=True, text=True)
    if result.returncode != 0:
        return []
    libraries = []
    for line in result.stdout.splitlines():
        words = line.split()
        path = words[2] if len(words) >= 3 and words[1] == "=>" else words[0] if words and words[0].startswith("/") else None
        if path and path.startswith("/"):
            libraries.append(os.path.realpath(path))
    return libraries


def headers_read(compile_commands, build_dir, source_dir, wanted_outputs):
    """Every header the compiler read for the binary's own objects, by preprocessing each of their
    sources again as compile_commands.json gives it, with -M."""
    def words_of(entry):
        return shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])

    def output_of(words):
        return words[words.index("-o") + 1] if "-o" in words[:-1] else ""

    with open(compile_commands, encoding="utf-8") as data:
        commands = [c for c in json.load(data) if output_of(words_of(c)).startswith(tuple(wanted_outputs))]
    if not commands:
        raise SystemExit("make-sbom.py: compile_commands.json names none of the binary's objects")

    def dependencies(entry):
        words = words_of(entry)
        kept, skip = [], False
        for word in words:
            if skip:
                skip = False
            elif word in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
            elif word not in ("-c", "-MD", "-MMD"):
                kept.append(word)
        out = run(kept + ["-M"], cwd=entry["directory"])
        return [os.path.normpath(os.path.join(entry["directory"], word))
                for word in out.replace("\\\n", " ").split()[1:] if not word.endswith(":")]

    files = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for found in pool.map(dependencies, commands):
            files.update(found)
    own = (os.path.realpath(build_dir) + os.sep, os.path.realpath(source_dir) + os.sep)
    return sorted(f for f in files if not os.path.realpath(f).startswith(own))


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


def quoted(version):
    return urllib.parse.quote(version, safe="")


def upstream_version(debian_version):
    """1:1.2.13.dfsg-1+deb12u1 -> 1.2.13: no epoch, no Debian revision, no mark of a repacked source."""
    version = re.sub(r"^\d+:", "", debian_version)
    version = re.sub(r"-[^-]*$", "", version)
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", version)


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
    parser.add_argument("--compile-commands", required=True, help="compile_commands.json of the build tree")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--version", required=True, help="Vantrel's version")
    parser.add_argument("--revision", required=True, help="the packages' revision: 1 for 2.0.3-1")
    parser.add_argument("--linking", required=True, help="how the binary is linked: static-pie, shared, ...")
    parser.add_argument("--deb-arch", required=True, help="Debian's name of the architecture built for")
    parser.add_argument("--processor", required=True, help="the processor's name: x86_64, aarch64")
    parser.add_argument("--compiler", required=True, help="the C++ compiler driver")
    parser.add_argument("--tool", action="append", default=[], help="a further build tool (path)")
    parser.add_argument("--data-file", action="append", default=[],
                        help="a file a build tool reads that changes what it writes (a path; skipped when missing)")
    parser.add_argument("--header", action="append", default=[],
                        help="a header, as the sources include it, of a library compiled in as headers only")
    parser.add_argument("--include-dir", action="append", default=[], help="where the compiler finds those headers")
    parser.add_argument("--maintainer", required=True, help="the packages' maintainer: name <address>")
    parser.add_argument("--output", required=True, help="the SBOM")
    parser.add_argument("--texts-dir", required=True,
                        help="where the notices, copyright file, RPM licence tag and changelogs go")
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

    # ---- What the build read ------------------------------------------------------------------------------
    tools = {}  # resolved path -> name
    # Tools by the file that runs, not by the alternative or symbolic link that names it.
    for name in ["cc1plus", "as", "ld", "collect2", "lto-wrapper"]:
        path = tool_path(args.compiler, name)
        if os.path.isabs(path) and os.path.exists(path):
            tools.setdefault(os.path.realpath(path), name)
    for path in [args.compiler, args.strip] + args.tool:
        resolved = path if os.path.isabs(path) else (shutil.which(path) or path)
        tools.setdefault(os.path.realpath(resolved), os.path.basename(path))
    tool_libraries = {}  # library -> the tools that load it
    for path, name in tools.items():
        for library in shared_libraries(path):
            tool_libraries.setdefault(library, set()).add(name)
    data_files = [os.path.realpath(f) for f in args.data_file if os.path.exists(f)]
    link_inputs = linked_files(args.link_map, args.build_dir)
    compiled_in_headers = header_paths(args.compiler, args.include_dir, args.header)
    headers = headers_read(args.compile_commands, args.build_dir, args.source_dir,
                           ["CMakeFiles/vantrel_core.dir/", "CMakeFiles/vantrel_match.dir/", "CMakeFiles/Vantrel.dir/"])
    # A shared library on the link line is mostly a symbolic link in a -dev package; the binary loads
    # the file it points to, from the library's own package.
    loaded = {p: runtime_library(p, args.processor) for p in link_inputs if is_elf(p) and ".so" in os.path.basename(p)}
    owners = dpkg_owners(sorted(set(link_inputs) | set(loaded.values()) | set(headers) | set(compiled_in_headers)
                                | set(tools) | set(tool_libraries) | set(data_files)))
    facts, by_source = installed_packages()

    problems = []

    def owner_of(path, what):
        owner = pick_owner(owners.get(path, []), args.deb_arch)
        if owner is None:
            problems.append(f"no Debian package owns {path}, {what}")
        elif owner not in facts:
            problems.append(f"{owner}, which owns {path}, is not installed")
            owner = None
        return owner

    static, dynamic = {}, {}  # package -> [file names], of what the binary holds or loads
    build_inputs = {}  # package -> [why the build read it]
    for path in link_inputs:
        if path in loaded:
            owner = owner_of(loaded[path], "which the binary loads")
            if owner:
                dynamic.setdefault(owner, []).append(os.path.basename(loaded[path]))
            provider = owner_of(path, "which is on the link line")
            if provider and provider != owner:
                build_inputs.setdefault(provider, []).append(f"the link: {os.path.basename(path)}")
        elif is_elf(path) or path.endswith(".a"):
            owner = owner_of(path, "which is linked into the binary")
            if owner:
                static.setdefault(owner, []).append(os.path.basename(path))
                if STALE_CROSS_LIBC.match(facts[owner]["name"]) or facts[owner]["source"] == "cross-toolchain-base":
                    problems.append(f"{path} comes from {owner} {facts[owner]['version']}, the cross compiler's own copy of"
                                    " the C library, which Debian's security updates do not reach: link the"
                                    " multiarch package's instead, as cmake/aarch64-linux-gnu.cmake does")
                elif CROSS_PACKAGE.match(facts[owner]["name"]):
                    problems.append(f"{path} comes from {owner} {facts[owner]['version']}, the cross toolchain's own copy"
                                    " of a library: link the multiarch :arm64 package's, as cmake/aarch64-linux-gnu.cmake"
                                    " does")
        else:  # a linker script such as libc.so, which names the files that follow it in the map
            owner = owner_of(path, "which is on the link line")
            if owner:
                build_inputs.setdefault(owner, []).append(f"the link: {os.path.basename(path)}")
    compiled_in = {}
    for header in compiled_in_headers:
        owner = owner_of(header, "a header of a library compiled in")
        if owner:
            compiled_in.setdefault(owner, []).append(header)
    for header in headers:
        owner = owner_of(header, "which the compiler read")
        if owner and CROSS_PACKAGE.match(facts[owner]["name"]):
            problems.append(f"the compiler read {header} of {owner} {facts[owner]['version']}, the cross toolchain's own"
                            " copy: read the multiarch :arm64 package's headers, as cmake/aarch64-linux-gnu.cmake does")
        if owner:
            build_inputs.setdefault(owner, [])
            if "headers" not in build_inputs[owner]:
                build_inputs[owner].append("headers")
    tool_packages = {}
    for path, name in tools.items():
        owner = owner_of(path, "a build tool")
        if owner:
            tool_packages.setdefault(owner, set()).add(name)
    for library, users in tool_libraries.items():
        owner = owner_of(library, f"which {', '.join(sorted(users))} load")
        if owner:
            build_inputs.setdefault(owner, []).append(f"a library of {', '.join(sorted(users))}")
    for data_file in data_files:
        owner = owner_of(data_file, "which a build tool reads")
        if owner:
            build_inputs.setdefault(owner, []).append(f"read by a build tool: {os.path.basename(data_file)}")

    # The cross compiler lacks the fix of CVE-2023-4039: its stack protector misses the guard of a frame
    # whose size is known only at run time. Vantrel's own objects must hold no such frame (no variable-length
    # array, no alloca, which -Werror=vla -Werror=alloca also refuses): on arm64 such a frame is made by
    # subtracting a register from sp.
    if args.processor == "aarch64":
        # The objdump of the compiler's binutils, beside the compiler driver (aarch64-linux-gnu-objdump).
        objdump = re.sub(r"g\+\+(-\d+)?$", "objdump", args.compiler)
        objdump = objdump if shutil.which(objdump) else "objdump"
        dynamic_frames = []
        for obj in sorted(linked_files_objects(args.link_map, args.build_dir)):
            listing = run([objdump, "-d", "--no-show-raw-insn", obj])
            # A frame too large for an immediate is made constant too: mov x12, #4544 then sub sp, sp, x12.
            function, constants = None, set()
            for line in listing.splitlines():
                head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
                if head:
                    function, constants = head.group(1), set()
                    continue
                loaded = re.search(r"\tmovk?\s+(x\d+), #", line)
                if loaded:
                    constants.add(loaded.group(1))
                    continue
                taken = re.search(r"\tsub\s+sp, sp, (x\d+)", line) or re.search(r"\tmov\s+sp, (x(?!29\b)\d+)", line)
                if taken and taken.group(1) not in constants:
                    dynamic_frames.append(f"{os.path.relpath(obj, args.build_dir)}: {function}")
                written = re.search(r"\t[a-z]+\s+(x\d+),", line)
                if written:
                    constants.discard(written.group(1))
        if dynamic_frames:
            problems.append("functions of Vantrel's own that allocate a stack frame of run-time size, which the stack"
                            " protector of the cross compiler does not guard (CVE-2023-4039): "
                            + ", ".join(sorted(set(dynamic_frames))))
    if problems:
        for problem in problems:
            print("make-sbom.py: " + problem, file=sys.stderr)
        return 1

    # ---- The components and their source packages ---------------------------------------------------------
    components = {}  # source package -> facts of the component
    for package in sorted(set(static) | set(dynamic) | set(compiled_in)):
        f = facts[package]
        if f["source"] not in SOURCES:
            problems.append(f"{package} (source package {f['source']}) goes into the binary, but make-sbom.py does not"
                            " know its licence: add it to SOURCES")
            continue
        kind, licence = SOURCES[f["source"]]
        component = components.setdefault(f["source"], dict(
            source=f["source"], source_version=f["source_version"], kind=kind, licence=licence, packages=[]))
        if component["source_version"] != f["source_version"]:
            problems.append(f"the binary holds parts of two versions of {f['source']}: {component['source_version']}"
                            f" and {f['source_version']}")
        component["packages"].append(dict(
            qualified=package, name=f["name"], version=f["version"], arch=f["arch"],
            static=sorted(set(static.get(package, []))), dynamic=sorted(set(dynamic.get(package, []))),
            compiled_in=package in compiled_in))
    for source, component in components.items():
        if source not in MUST_BE_CURRENT:
            continue
        newest = component["source_version"]
        for package, version in sorted(by_source.get(source, {}).items()):
            if version_less(newest, version):
                newest = version
                problems.append(f"the binary gets {source} {component['source_version']}, older than {package} {version}"
                                " installed on this machine: install the update for the architecture built for"
                                f" ({', '.join(p['qualified'] for p in component['packages'])})")
        component["newest_installed"] = newest
    if problems:
        for problem in problems:
            print("make-sbom.py: " + problem, file=sys.stderr)
        return 1

    # The Debian package's Depends, and with them the range of each library the binary loads: at least the
    # version built against. Each loaded package must be one that Depends names, and the other way round.
    depends = debian_depends(args.binary, args.deb_arch, facts) if args.linking == "shared" else []
    minimum = {qualified: version for _, version, qualified in depends}
    loaded_packages = {facts[q]["name"] + ":" + facts[q]["arch"] for q in dynamic}
    if args.linking == "shared" and set(minimum) != loaded_packages:
        print(f"make-sbom.py: Depends names {sorted(minimum)}, the binary loads {sorted(loaded_packages)}", file=sys.stderr)
        return 1

    # ---- The document ----------------------------------------------------------------------------------------
    def binary_purl(f):
        return f"pkg:deb/debian/{f['name']}@{quoted(f['version'])}?arch={f['arch']}&distro={distro}"

    def source_purl(component):
        return f"pkg:deb/debian/{component['source']}@{quoted(component['source_version'])}?arch=source&distro={distro}"

    def debian_package(qualified, purpose, licence=None):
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
                              "referenceLocator": binary_purl(f)}],
            "comment": purpose,
        }
        if licence:
            package["licenseConcluded"] = licence
            package["licenseDeclared"] = licence
            package["copyrightText"] = "NOASSERTION"
        return package

    vantrel_id = "SPDXRef-Package-vantrel"
    file_id = "SPDXRef-File-Vantrel"
    table_id = "SPDXRef-Package-html-named-character-references"
    # The standard's table carries no version of its own: it is named by the copy it was generated from,
    # as the generated file's first line records it.
    with open(os.path.join(args.source_dir, "Vantrel", "NamedReferences.cpp"), encoding="utf-8") as table_source:
        generated_from = re.search(r"from (Python [0-9.]+)'s html\.entities\.html5", table_source.readline())
    if not generated_from:
        print("make-sbom.py: Vantrel/NamedReferences.cpp does not say which table it was generated from", file=sys.stderr)
        return 1
    table_version = f"html.entities.html5 of {generated_from.group(1)}"
    release = f"{args.version}-{args.revision}"
    source_archive = f"vantrel-{release}-source.tar.gz"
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
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": f"pkg:generic/vantrel@{args.version}"}],
        "sourceInfo": f"built from commit {commit} of the Vantrel repository for {args.processor} ({args.deb_arch});"
                      f" that source is {source_archive} of the release",
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "licenseInfoFromFiles": ["NOASSERTION"],
        "copyrightText": "2026 the Vantrel developers",
        "comment": f"Release {release}, linked {args.linking}.",
    }, {
        "SPDXID": table_id,
        "name": "HTML named character references",
        "versionInfo": table_version,
        "supplier": "Organization: WHATWG",
        "downloadLocation": "https://html.spec.whatwg.org/multipage/named-characters.html",
        "filesAnalyzed": False,
        "licenseConcluded": "CC-BY-4.0 AND BSD-3-Clause",
        "licenseDeclared": "CC-BY-4.0 AND BSD-3-Clause",
        "copyrightText": "WHATWG (Apple, Google, Mozilla, Microsoft)",
        "comment": "The table of the HTML Living Standard, as C++ data in Vantrel/NamedReferences.cpp.",
    }]
    relationships = [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": vantrel_id},
        {"spdxElementId": vantrel_id, "relationshipType": "CONTAINS", "relatedSpdxElement": table_id},
    ]
    described = set()
    for source in sorted(components):
        component = components[source]
        source_id = spdx_id(f"SPDXRef-Package-debsrc-{source}")
        entry = {
            "SPDXID": source_id,
            "name": source,
            "versionInfo": component["source_version"],
            "supplier": "Organization: Debian",
            "downloadLocation": package_texts.snapshot_url(source, component["source_version"]),
            "filesAnalyzed": False,
            "licenseConcluded": component["licence"],
            "licenseDeclared": component["licence"],
            "copyrightText": "NOASSERTION",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": source_purl(component)}],
            "comment": f"The Debian source package of {', '.join(p['qualified'] for p in component['packages'])}.",
        }
        if source in CPE_PRODUCTS:
            upstream = upstream_version(component["source_version"])
            entry["externalRefs"].append({"referenceCategory": "SECURITY", "referenceType": "cpe23Type",
                                          "referenceLocator": f"cpe:2.3:a:{CPE_PRODUCTS[source]}:{upstream}:*:*:*:*:*:*:*"})
            entry["comment"] += (f" The CPE names the upstream version {upstream}; Debian backports fixes into it, so a"
                                 " scanner that matches by CPE may report vulnerabilities that this version has fixed.")
        if "newest_installed" in component:
            entry["comment"] += (f" The newest version of this source package installed on the build machine was"
                                 f" {component['newest_installed']}.")
        if source == "gcc-12-cross" and args.linking == "shared":
            entry["comment"] += (" The parts of libgcc linked in come from the cross compiler's own runtime; the"
                                 " libstdc++ and libgcc_s that a station loads are its own libstdc++6 and libgcc-s1"
                                 " (source gcc-12).")
        elif source == "gcc-12-cross":
            entry["comment"] += (" libstdc++ and libgcc come from the cross compiler's own runtime, not from the arm64"
                                 " packages of the multiarch archive.")
        packages.append(entry)
        for p in component["packages"]:
            if p["dynamic"] and not p["static"] and not p["compiled_in"]:
                # A library the station loads is the station's own package: the SBOM claims of it only the
                # range that Depends enforces, and names the version built against as that, exactly.
                f = facts[p["qualified"]]
                at_least = minimum[f"{f['name']}:{f['arch']}"]
                built = debian_package(p["qualified"], (
                    f"Built and tested against this version, the build machine's; not shipped: a station loads its"
                    f" own {f['name']}, which the Debian package's Depends asks in at least this version."),
                                       component["licence"])
                built["SPDXID"] = spdx_id(f"SPDXRef-Package-built-against-{f['name']}-{f['arch']}")
                packages.append(built)
                relationships.append({"spdxElementId": built["SPDXID"], "relationshipType": "BUILD_DEPENDENCY_OF",
                                      "relatedSpdxElement": vantrel_id})
                relationships.append({"spdxElementId": built["SPDXID"], "relationshipType": "GENERATED_FROM",
                                      "relatedSpdxElement": source_id})
                dependency = {
                    "SPDXID": spdx_id(f"SPDXRef-Package-deb-{f['name']}-{f['arch']}"),
                    "name": f["name"],
                    "versionInfo": f">= {at_least}",
                    "supplier": "Organization: Debian",
                    "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False,
                    "licenseConcluded": component["licence"],
                    "licenseDeclared": component["licence"],
                    "copyrightText": "NOASSERTION",
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": f"pkg:deb/debian/{f['name']}?arch={f['arch']}&distro={distro}"}],
                    "comment": (f"Loaded by the binary at run time: {' '.join(p['dynamic'])}. The station's own package,"
                                f" in whatever version it has installed; Depends: {f['name']} (>= {at_least}), the"
                                f" version the binary was built against ({built['SPDXID']})."),
                }
                if component["kind"] in COMMENTS:
                    dependency["comment"] += " " + COMMENTS[component["kind"]]
                packages.append(dependency)
                described.add(p["qualified"])
                relationships.append({"spdxElementId": file_id, "relationshipType": "DYNAMIC_LINK",
                                      "relatedSpdxElement": dependency["SPDXID"]})
                relationships.append({"spdxElementId": vantrel_id, "relationshipType": "DEPENDS_ON",
                                      "relatedSpdxElement": dependency["SPDXID"]})
                continue
            purposes = []
            if p["static"]:
                purposes.append(f"Linked into the binary: {' '.join(p['static'])}.")
            if p["dynamic"]:
                purposes.append(f"Loaded by the binary at run time: {' '.join(p['dynamic'])}.")
            if p["compiled_in"]:
                purposes.append("Compiled into the binary.")
            package = debian_package(p["qualified"], " ".join(purposes), component["licence"])
            if component["kind"] in COMMENTS:
                package["comment"] += " " + COMMENTS[component["kind"]]
            packages.append(package)
            described.add(p["qualified"])
            if p["static"] or p["compiled_in"]:
                relationships.append({"spdxElementId": file_id, "relationshipType": "STATIC_LINK",
                                      "relatedSpdxElement": package["SPDXID"]})
            if p["dynamic"]:
                relationships.append({"spdxElementId": file_id, "relationshipType": "DYNAMIC_LINK",
                                      "relatedSpdxElement": package["SPDXID"]})
            relationships.append({"spdxElementId": package["SPDXID"], "relationshipType": "GENERATED_FROM",
                                  "relatedSpdxElement": source_id})
    for qualified in sorted(set(tool_packages) - described):
        names = ", ".join(sorted(tool_packages[qualified]))
        reasons = sorted(set(build_inputs.get(qualified, [])))
        package = debian_package(qualified, f"Build tool: {names}." + "".join(f" Also {r}." for r in reasons))
        packages.append(package)
        described.add(qualified)
        relationships.append({"spdxElementId": package["SPDXID"], "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": vantrel_id})
    for qualified in sorted(set(build_inputs) - described):
        reasons = sorted(set(build_inputs[qualified]))
        package = debian_package(qualified, "Read by the build: " + "; ".join(reasons) + ".")
        packages.append(package)
        relationships.append({"spdxElementId": package["SPDXID"], "relationshipType": "BUILD_DEPENDENCY_OF",
                              "relatedSpdxElement": vantrel_id})

    linked_how = ("statically linked, position-independent (static-pie)" if args.linking == "static-pie"
                  else "statically linked" if args.linking == "static"
                  else "dynamically linked, position-independent" if args.linking == "shared"
                  else f"linked {args.linking}")
    files = [{
        "SPDXID": file_id,
        "fileName": "./usr/bin/Vantrel",
        "fileTypes": ["BINARY"],
        "checksums": [{"algorithm": "SHA1", "checksumValue": sha1}, {"algorithm": "SHA256", "checksumValue": sha256}],
        "licenseConcluded": "NOASSERTION",
        "licenseInfoInFiles": ["NOASSERTION"],
        "copyrightText": "NOASSERTION",
        "comment": f"The stripped program, {linked_how}, as the packages install it"
                   + ("; bin/Vantrel in the tarball." if args.linking != "shared" else "."),
    }]

    created = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch is not None
               else datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%dT%H:%M:%SZ")
    name = f"vantrel-{release}-{args.processor}-{args.linking}"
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

    build = dict(version=args.version, revision=args.revision, release=release, linking=args.linking,
                 deb_arch=args.deb_arch, processor=args.processor, commit=commit, epoch=epoch,
                 maintainer=args.maintainer, source_archive=source_archive, components=components,
                 source_dir=args.source_dir)
    texts = package_texts.render(build)
    texts["deb-depends"] = ", ".join(f"{name} (>= {version})" for name, version, _ in depends) + "\n"
    if args.processor == "aarch64":
        texts["vex.json"] = vex_statement(args, release, commit, created, sha256, facts)
    write_if_changed(args.output, json.dumps(document, indent=2, ensure_ascii=False) + "\n")
    os.makedirs(args.texts_dir, exist_ok=True)
    for file_name, text in texts.items():
        write_if_changed(os.path.join(args.texts_dir, file_name), text)
    return 0


def vex_statement(args, release, commit, created, sha256, facts):
    """An OpenVEX document for the arm64 binary: not affected by CVE-2023-4039, the stack protector flaw of
    the cross compiler that compiles Vantrel's own code, since none of that code has a frame of run-time
    size (the check above) and every library linked in was compiled by Debian's fixed native compiler."""
    compiler = run(["dpkg-query", "-S", os.path.realpath(args.compiler)]).split(":")[0]
    version = facts[compiler]["version"] if compiler in facts else "unknown"
    name = f"vantrel-{release}-{args.processor}-{args.linking}"
    document = {
        "@context": "https://openvex.dev/ns/v0.2.0",
        "@id": f"https://vantrel.invalid/vex/{name}/{commit}",
        "author": "the Vantrel developers",
        "timestamp": created,
        "version": 1,
        "statements": [{
            "vulnerability": {"name": "CVE-2023-4039"},
            "products": [{
                "@id": f"pkg:generic/vantrel@{args.version}?arch={args.deb_arch}",
                "identifiers": {"purl": f"pkg:generic/vantrel@{args.version}?arch={args.deb_arch}"},
                "hashes": {"sha-256": sha256},
            }],
            "status": "not_affected",
            "justification": "vulnerable_code_not_present",
            "impact_statement": (
                f"Vantrel's own code in this binary (release {release}, linked {args.linking}) is compiled by Debian's"
                f" cross compiler {compiler} {version}, which lacks the fix of CVE-2023-4039: on arm64 its stack"
                " protector does not guard a stack frame whose size is known only at run time. No function of"
                " Vantrel's own has such a frame: the build refuses variable-length arrays and alloca"
                " (-Werror=vla -Werror=alloca) and fails when any function of its objects moves the stack pointer"
                " by a size not fixed at compile time. Every library linked in (the C library, libstdc++, libgcc,"
                " OpenSSL, zlib) comes from Debian's multiarch arm64 packages, compiled by Debian's native gcc-12"
                " with the fix; the SBOM names them."),
        }],
    }
    return json.dumps(document, indent=2) + "\n"


def write_if_changed(path, text):
    """Written only when it changed, so that the files that depend on it are not made again for nothing."""
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    sys.exit(main())
