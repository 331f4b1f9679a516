#!/usr/bin/env python3
"""Checks one SBOM of a release (tools/make-sbom.py) against the binary it describes and this machine's
Debian packages: SPDX 2.3 in its required fields, the binary's checksums, every library of the static
link (the C library, the C++ runtime and libgcc, OpenSSL, zlib) and Boost present with the Debian package
for the right architecture, the version installed here and a licence, and the build tools with theirs.
    SbomCheck.py SBOM BINARY DEB_ARCH VERSION [SOURCE_DATE_EPOCH]
"""

import datetime
import hashlib
import json
import re
import subprocess
import sys
import urllib.parse

sbom_path, binary, deb_arch, version = sys.argv[1:5]
epoch = sys.argv[5] if len(sys.argv) > 5 else ""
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

vantrel = packages.get("SPDXRef-Package-vantrel", {})
check(vantrel.get("versionInfo") == version, f"vantrel's version is {vantrel.get('versionInfo')}")
check(vantrel.get("licenseDeclared") == "Apache-2.0", "vantrel's licence is not Apache-2.0")
check({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
       "relatedSpdxElement": "SPDXRef-Package-vantrel"} in relationships, "the document does not describe vantrel")

data = open(binary, "rb").read()
program = files.get("SPDXRef-File-Vantrel", {})
sums = {c["algorithm"]: c["checksumValue"] for c in program.get("checksums", [])}
check(sums.get("SHA256") == hashlib.sha256(data).hexdigest(), "the binary's SHA256 differs from the SBOM's")
check(sums.get("SHA1") == hashlib.sha1(data).hexdigest(), "the binary's SHA1 differs from the SBOM's")
check(vantrel.get("packageVerificationCode", {}).get("packageVerificationCodeValue")
      == hashlib.sha1(hashlib.sha1(data).hexdigest().encode()).hexdigest(), "packageVerificationCode")


def debian(package):
    """name, architecture and version from the package's purl."""
    for ref in package.get("externalRefs", []):
        if ref.get("referenceType") == "purl" and ref["referenceLocator"].startswith("pkg:deb/"):
            locator = ref["referenceLocator"][len("pkg:deb/debian/"):]
            name_version, _, query = locator.partition("?")
            name, _, quoted = name_version.partition("@")
            arch = urllib.parse.parse_qs(query).get("arch", [""])[0]
            return name, arch, urllib.parse.unquote(quoted)
    return None


def installed(name, arch):
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", f"{name}:{arch}"], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


linked = [packages[r["relatedSpdxElement"]] for r in relationships
          if r["spdxElementId"] == "SPDXRef-File-Vantrel" and r["relationshipType"] == "STATIC_LINK"]
check(not [r for r in relationships if r["relationshipType"] == "DYNAMIC_LINK"], "a static binary with dynamic links")
for library in ["libssl.a", "libcrypto.a", "libz.a", "libc.a", "libstdc++.a", "libgcc.a"]:
    holders = [p for p in linked if f" {library}" in p.get("comment", "").replace(":", " ")]
    check(len(holders) == 1, f"{library}: {len(holders)} packages say they hold it")
for package in linked:
    identity = debian(package)
    if identity is None:
        problems.append(f"{package['name']} has no Debian purl")
        continue
    name, arch, package_version = identity
    check(arch == deb_arch or name.endswith(f"-{deb_arch}-cross") or name.startswith("libboost"),
          f"{name} is for {arch}, not {deb_arch}")
    check(installed(name, arch) == package_version, f"{name}:{arch} {package_version} is not the version installed")
    check(package.get("versionInfo") == package_version, f"{name}: versionInfo and purl differ")
    check(package.get("licenseDeclared", "NOASSERTION") != "NOASSERTION", f"{name} has no licence")
check(any(p["name"].startswith("libboost") for p in linked), "Boost is missing")

tools = [packages[r["spdxElementId"]] for r in relationships if r["relationshipType"] == "BUILD_TOOL_OF"]
tool_text = " ".join(p.get("comment", "") for p in tools)
for tool in ["cc1plus", "ld", "as", "strip", "cmake", "ninja"]:
    # A cross tool's name begins with the target's triplet: aarch64-linux-gnu-strip.
    check(re.search(rf"[ ,](?:[\w-]+-)?{re.escape(tool)}[,.]", tool_text), f"build tool {tool} is missing")
for package in tools:
    identity = debian(package)
    check(identity is not None and installed(identity[0], identity[1]) == identity[2],
          f"build tool {package['name']} {package.get('versionInfo')} is not the version installed")

for problem in problems:
    print(f"FAIL: {sbom_path}: {problem}", file=sys.stderr)
if not problems:
    print(f"{sbom_path}: {len(linked)} components linked in, {len(tools)} build tools")
sys.exit(1 if problems else 0)
