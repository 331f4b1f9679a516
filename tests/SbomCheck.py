#!/usr/bin/env python3
"""Checks one SBOM of a release (tools/make-sbom.py) against the binary it describes and this machine's
Debian packages: SPDX 2.3 in its required fields; the binary's checksums; every library of the link
present with the Debian package for the right architecture and the version installed here (linked in
for a static-pie binary, loaded at run time for the Debian package's); the identifiers scanners match
by: each such package generated from its Debian source package, named by a package URL with
arch=source, CPEs of the upstream versions of the C library, OpenSSL and zlib, Vantrel's own package
URL; the C library the one of the machine's own architecture's package, never the cross compiler's
stale copy; and the build tools and packaging libraries that rebuild pins.
    SbomCheck.py SBOM BINARY DEB_ARCH VERSION LINKING [SOURCE_DATE_EPOCH]
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

sbom_path, binary, deb_arch, version, linking = sys.argv[1:6]
epoch = sys.argv[6] if len(sys.argv) > 6 else ""
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)


document = json.load(open(sbom_path, encoding="utf-8"))
check(document.get("spdxVersion") == "SPDX-2.3", "spdxVersion is not SPDX-2.3")
check(document.get("dataLicense") == "CC0-1.0", "dataLicense is not CC0-1.0")
check(document.get("SPDXID") == "SPDXRef-DOCUMENT", "SPDXID of the document")
check(document.get("documentNamespace", "").startswith("https://"), "documentNamespace is no URI")
created = document.get("creationInfo", {}).get("created", "")
if epoch:
    expected = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    check(created == expected, f"created {created}, not the commit's time {expected}")

packages = {p["SPDXID"]: p for p in document.get("packages", [])}
files = {f["SPDXID"]: f for f in document.get("files", [])}
ids = [p["SPDXID"] for p in document.get("packages", [])] + [f["SPDXID"] for f in document.get("files", [])]
check(len(ids) == len(set(ids)), "SPDXIDs are not unique")
for p in packages.values():
    for field in ("name", "downloadLocation"):
        check(field in p, f"package {p['SPDXID']} lacks {field}")
relationships = document.get("relationships", [])
for r in relationships:
    for end in (r["spdxElementId"], r["relatedSpdxElement"]):
        check(end == "SPDXRef-DOCUMENT" or end in packages or end in files, f"relationship to unknown {end}")


def refs(package, kind):
    return [r["referenceLocator"] for r in package.get("externalRefs", []) if r.get("referenceType") == kind]


vantrel = packages.get("SPDXRef-Package-vantrel", {})
check(vantrel.get("versionInfo") == version, f"vantrel's version is {vantrel.get('versionInfo')}")
check(vantrel.get("licenseDeclared") == "Apache-2.0", "vantrel's licence is not Apache-2.0")
check(refs(vantrel, "purl") == [f"pkg:generic/vantrel@{version}"], f"vantrel's purl is {refs(vantrel, 'purl')}")
check({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
       "relatedSpdxElement": "SPDXRef-Package-vantrel"} in relationships, "the document does not describe vantrel")

data = open(binary, "rb").read()
program = files.get("SPDXRef-File-Vantrel", {})
sums = {c["algorithm"]: c["checksumValue"] for c in program.get("checksums", [])}
check(sums.get("SHA256") == hashlib.sha256(data).hexdigest(), "the binary's SHA256 differs from the SBOM's")
check(sums.get("SHA1") == hashlib.sha1(data).hexdigest(), "the binary's SHA1 differs from the SBOM's")
check(vantrel.get("packageVerificationCode", {}).get("packageVerificationCodeValue")
      == hashlib.sha1(hashlib.sha1(data).hexdigest().encode()).hexdigest(), "packageVerificationCode")


def purl_parts(locator):
    """type-less pieces of a pkg:deb/debian purl: name, version, arch, distro."""
    rest = locator[len("pkg:deb/debian/"):]
    name_version, _, query = rest.partition("?")
    name, _, quoted = name_version.partition("@")
    qualifiers = urllib.parse.parse_qs(query)
    return name, urllib.parse.unquote(quoted), qualifiers.get("arch", [""])[0], qualifiers.get("distro", [""])[0]


def dpkg(name, arch, field):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${" + field + "}", f"{name}:{arch}"], capture_output=True,
                            text=True)
    return result.stdout if result.returncode == 0 else None


def upstream(debian_version):
    return re.sub(r"[.+~](dfsg|ds)\d*$", "", re.sub(r"-[^-]*$", "", re.sub(r"^\d+:", "", debian_version)))


os_release = dict(line.strip().split("=", 1) for line in open("/etc/os-release") if "=" in line)
distro = f"{os_release.get('ID', 'debian').strip(chr(34))}-{os_release.get('VERSION_ID', '').strip(chr(34))}"

# ---- What the binary holds or loads, each from its binary package and that from its source package ------------
held = {"STATIC_LINK": [], "DYNAMIC_LINK": []}
for r in relationships:
    if r["spdxElementId"] == "SPDXRef-File-Vantrel" and r["relationshipType"] in held:
        held[r["relationshipType"]].append(packages[r["relatedSpdxElement"]])
sources = {}
for r in relationships:
    if r["relationshipType"] == "GENERATED_FROM":
        sources[r["spdxElementId"]] = packages.get(r["relatedSpdxElement"], {})


def holders(kind, file_name):
    pattern = re.compile(rf"(?:^|[ :]){re.escape(file_name)}(?:[ .]|$)")
    return [p for p in held[kind] if pattern.search(p.get("comment", ""))]


if linking == "shared":
    expected = {"DYNAMIC_LINK": ["libssl.so.3", "libcrypto.so.3", "libz.so.1", "libc.so.6", "libstdc++.so.6",
                                 "libgcc_s.so.1"]}
    check(not any(holders("STATIC_LINK", name) for name in ["libssl.a", "libcrypto.a", "libz.a", "libc.a"]),
          "the shared binary has a library linked in")
else:
    expected = {"STATIC_LINK": ["libssl.a", "libcrypto.a", "libz.a", "libc.a", "libstdc++.a", "libgcc.a"]}
    check(not held["DYNAMIC_LINK"], "a static binary with dynamic links")
for kind, names in expected.items():
    for name in names:
        # A loaded library is named by its file, which may carry the full version (libz.so.1.2.13).
        found = holders(kind, name) or [p for p in held[kind] if re.search(rf"{re.escape(name)}[.\d]*(?: |\.$)",
                                                                            p.get("comment", ""))]
        check(len(found) == 1, f"{name}: {len(found)} packages say the binary {kind} it")

# A library the binary loads is the station's own package: named without a version, by the range that the
# Debian package's Depends asks (at least the version built against), with the version built against as
# an entry of its own, exact, that the checks below hold like a package linked in.
built_against = []
for package in held["DYNAMIC_LINK"]:
    purls = refs(package, "purl")
    name = package.get("name")
    wanted = f"pkg:deb/debian/{name}?arch={deb_arch}&distro={distro}"
    check(purls == [wanted], f"{name}: a loaded library's purl is {purls}, not {wanted}")
    installed = dpkg(name, deb_arch, "Version")
    check(package.get("versionInfo") == f">= {installed}",
          f"{name}: a loaded library's range is {package.get('versionInfo')}, not >= {installed}")
    exact = [p for p in packages.values() if p.get("name") == name and p.get("versionInfo") == installed
             and p["SPDXID"].startswith("SPDXRef-Package-built-against-")]
    check(len(exact) == 1, f"{name}: {len(exact)} entries name the version built against, {installed}")
    built_against += exact
    check(not name.endswith("-cross"), f"{name}: the station loads no cross compiler's package")
upstream_cpe = {"glibc": "gnu:glibc", "openssl": "openssl:openssl", "zlib": "zlib:zlib", "gcc-12": "gnu:gcc",
                "gcc-12-cross": "gnu:gcc", "boost1.74": "boost:boost"}
seen_sources = set()
for package in held["STATIC_LINK"] + built_against:
    purls = refs(package, "purl")
    if len(purls) != 1 or not purls[0].startswith("pkg:deb/debian/"):
        problems.append(f"{package['name']} has no Debian purl: {purls}")
        continue
    name, package_version, arch, purl_distro = purl_parts(purls[0])
    check(purl_distro == distro, f"{name}: distro {purl_distro}, not {distro}")
    check(arch == deb_arch or name.endswith(f"-{deb_arch}-cross") or name.startswith("libboost"),
          f"{name} is for {arch}, not {deb_arch}")
    check(dpkg(name, arch, "Version") == package_version, f"{name}:{arch} {package_version} is not the version installed")
    check(package.get("versionInfo") == package_version, f"{name}: versionInfo and purl differ")
    check(package.get("licenseDeclared", "NOASSERTION") != "NOASSERTION", f"{name} has no licence")
    check(not re.fullmatch(r"libc6-dev-[a-z0-9]+-cross", name), f"{name}: the cross compiler's own C library is linked")
    source = sources.get(package["SPDXID"])
    if not source:
        problems.append(f"{name} is generated from no source package")
        continue
    source_name = dpkg(name, arch, "source:Package")
    source_version = dpkg(name, arch, "source:Version")
    wanted = (f"pkg:deb/debian/{source_name}@{urllib.parse.quote(source_version or '', safe='')}"
              f"?arch=source&distro={distro}")
    check(refs(source, "purl") == [wanted], f"{name}: source purl {refs(source, 'purl')}, not {wanted}")
    check(source.get("name") == source_name and source.get("versionInfo") == source_version,
          f"{name}: source package {source.get('name')} {source.get('versionInfo')}")
    seen_sources.add(source_name)
    if source_name in upstream_cpe:
        cpe = f"cpe:2.3:a:{upstream_cpe[source_name]}:{upstream(source_version)}:*:*:*:*:*:*:*"
        check(refs(source, "cpe23Type") == [cpe], f"{source_name}: CPE {refs(source, 'cpe23Type')}, not {cpe}")
    if source_name == "glibc":
        # The same patched C library on every architecture: the version of the machine's own.
        machine = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        native = dpkg("libc6", machine, "source:Version")
        check(source_version == native, f"the C library is glibc {source_version}, the machine's own is {native}")
    if source_name == "gcc-12-cross":
        check("cross compiler's own runtime" in source.get("comment", ""), "the SBOM does not say libstdc++ is the"
              " cross compiler's")
table = packages.get("SPDXRef-Package-html-named-character-references", {})
check(re.fullmatch(r"html\.entities\.html5 of Python 3\.\d+", table.get("versionInfo", "")),
      f"the named-reference table's version is {table.get('versionInfo')}")
check({"glibc", "openssl", "zlib"} <= seen_sources, f"source packages of the libraries: {sorted(seen_sources)}")
check(any(p["name"].startswith("libboost") for p in held["STATIC_LINK"]), "Boost is missing")

# ---- What the build read: the tools, and the libraries of the packaging tools, with their versions ----------------
pins = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "..", "tools", "sbom-packages.py"),
                       sbom_path], capture_output=True, text=True)
check(pins.returncode == 0, f"sbom-packages.py failed: {pins.stderr}")
pinned = {line.split("=")[0].split(":")[0]: line.split("=", 1)[1] for line in pins.stdout.split()}
for name in ["libarchive13", "liblzma5", "cmake", "cmake-data", "ninja-build", "rpm", "rpm-common", "librpmio9",
             "dpkg-dev", "gzip", "tar", "git", "libssl-dev", "zlib1g-dev", "libboost1.74-dev"]:
    check(name in pinned, f"a rebuild does not pin {name}")
check(any(name.startswith(("g++-12", "cpp-12")) or "g++" in name for name in pinned), "a rebuild does not pin the compiler")
tools = [packages[r["spdxElementId"]] for r in relationships if r["relationshipType"] == "BUILD_TOOL_OF"]
tool_text = " ".join(p.get("comment", "") for p in tools)
for tool in ["cc1plus", "ld", "as", "strip", "cmake", "cpack", "ninja"]:
    # A cross tool's name begins with the target's triplet: aarch64-linux-gnu-strip.
    check(re.search(rf"[ ,](?:[\w-]+-)?{re.escape(tool)}[,.]", tool_text), f"build tool {tool} is missing")
for line in pins.stdout.split():
    qualified, _, pinned_version = line.partition("=")
    name, _, arch = qualified.partition(":")
    installed = dpkg(name, arch, "Version") if arch else subprocess.run(
        ["dpkg-query", "-W", "-f", "${Version}", name], capture_output=True, text=True).stdout
    check(installed == pinned_version, f"the pin {line} is not the version installed ({installed})")

for problem in problems:
    print(f"FAIL: {sbom_path}: {problem}", file=sys.stderr)
if not problems:
    print(f"{sbom_path}: {len(held['STATIC_LINK'])} packages linked in, {len(held['DYNAMIC_LINK'])} loaded,"
          f" {len(pinned)} pinned for a rebuild")
sys.exit(1 if problems else 0)
