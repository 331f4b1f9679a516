#!/usr/bin/env python3
"""Lists the Debian binary packages that SBOMs of Vantrel (tools/make-sbom.py) record, components and
everything else the build read alike, as apt-get takes them: NAME:ARCH=VERSION (NAME=VERSION for
packages of architecture all), each once. A rebuild with exactly these versions gives the same bytes;
tools/install-sbom-packages.sh installs them.
    python3 tools/sbom-packages.py SBOM...
Fails, with a message and no list, when an SBOM is missing, is not an SBOM of Vantrel, or records no
package: an empty list would let `apt-get install` succeed having pinned nothing.
"""

import json
import sys
import urllib.parse


def pins(path):
    try:
        with open(path, encoding="utf-8") as data:
            document = json.load(data)
    except OSError as error:
        sys.exit(f"sbom-packages.py: {path}: {error.strerror}")
    except ValueError as error:
        sys.exit(f"sbom-packages.py: {path} is not JSON: {error}")
    if not isinstance(document, dict) or document.get("spdxVersion") != "SPDX-2.3" or not any(
            p.get("name") == "vantrel" for p in document.get("packages", [])):
        sys.exit(f"sbom-packages.py: {path} is not an SBOM of Vantrel")
    found = []
    for package in document["packages"]:
        for ref in package.get("externalRefs", []):
            locator = ref.get("referenceLocator", "")
            if ref.get("referenceType") != "purl" or not locator.startswith("pkg:deb/debian/"):
                continue
            name_version, _, query = locator[len("pkg:deb/debian/"):].partition("?")
            name, _, version = name_version.partition("@")
            arch = urllib.parse.parse_qs(query).get("arch", ["all"])[0]
            # A source package, which apt does not install; a dependency without a version (a library the
            # station loads, named by the range Depends asks), whose version built against has its own entry.
            if arch == "source" or not version:
                continue
            found.append(f"{name}{'' if arch == 'all' else ':' + arch}={urllib.parse.unquote(version)}")
    if not found:
        sys.exit(f"sbom-packages.py: {path} records no Debian package")
    return found


if len(sys.argv) < 2:
    sys.exit(__doc__)
listed = []
for sbom in sys.argv[1:]:
    listed += [p for p in pins(sbom) if p not in listed]
print("\n".join(listed))
