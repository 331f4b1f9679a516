#!/usr/bin/env python3
"""Lists the Debian packages that an SBOM of Vantrel (tools/make-sbom.py) records, linked components
and build tools alike, as apt-get takes them: NAME:ARCH=VERSION (NAME=VERSION for packages of
architecture all). A rebuild with exactly these versions gives the same bytes:
    apt-get install --allow-downgrades $(python3 tools/sbom-packages.py vantrel-2.0.3-x86_64.spdx.json)
"""

import json
import sys
import urllib.parse

if len(sys.argv) != 2:
    sys.exit(__doc__)
for package in json.load(open(sys.argv[1], encoding="utf-8"))["packages"]:
    for ref in package.get("externalRefs", []):
        locator = ref.get("referenceLocator", "")
        if ref.get("referenceType") != "purl" or not locator.startswith("pkg:deb/debian/"):
            continue
        name_version, _, query = locator[len("pkg:deb/debian/"):].partition("?")
        name, _, version = name_version.partition("@")
        arch = urllib.parse.parse_qs(query).get("arch", ["all"])[0]
        print(f"{name}{'' if arch == 'all' else ':' + arch}={urllib.parse.unquote(version)}")
