"""The texts that state what one Vantrel binary holds, rendered by tools/make-sbom.py from the same data as
its SBOM, so that none can name another version than the one linked:

  THIRD-PARTY-NOTICES   the notices, from packaging/THIRD-PARTY-NOTICES.in
  copyright             the Debian package's copyright file, from packaging/debian/copyright.in
  rpm-license           the RPM package's License tag: an SPDX expression of everything in the binary
  changelog.Debian      packaging/debian/changelog, with an entry for the package revision when it has none
  changelog.rpm         packaging/rpm/changelog, likewise

The two templates are plain text with a few directives, each on a line of its own:
  %# ...                 a comment of the template
  %section KIND TITLE    (notices) a numbered section, kept when the binary holds code of KIND
  %component KIND        (copyright) a paragraph up to %end, kept when the binary holds code of KIND
  %license NAME          (copyright) a licence paragraph up to %end, kept when a kept paragraph names it
  %appendices            (notices) the licence texts follow, kept whole
and placeholders: @ABOUT@, @COMPONENTS@, @ORIGIN@, @FILES@, @MAINTAINER@, @SOURCE-OFFER@.
"""

import datetime
import email.utils
import os
import re
import textwrap
import urllib.parse

TITLES = {
    "openssl": "OpenSSL",
    "zlib": "zlib",
    "glibc": "The GNU C Library",
    "gcc": "libstdc++ and libgcc",
    "boost": "Boost",
    "html": "HTML named character references (WHATWG)",
}
ORDER = ["openssl", "zlib", "glibc", "gcc", "boost", "html"]
# As the notices name the licences; the copyright file's short names are in its template.
NOTICE_LICENCES = {
    "openssl": "Apache-2.0",
    "zlib": "Zlib",
    "glibc": "LGPL-2.1-or-later, with parts under the permissive licences quoted in its section",
    "gcc": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "boost": "BSL-1.0",
    "html": "CC-BY-4.0; as source code, BSD-3-Clause",
}
HTML_LICENCE = "CC-BY-4.0 AND BSD-3-Clause"


def snapshot_url(source, version):
    """Where Debian keeps every version of a source package it ever published."""
    return f"https://snapshot.debian.org/package/{source}/{urllib.parse.quote(version, safe='')}/"


def wrap(text, width=78, indent=""):
    return "\n".join(textwrap.wrap(text, width=width, initial_indent=indent, subsequent_indent=indent,
                                   break_on_hyphens=False, break_long_words=False))


def listing(items):
    items = list(items)
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def linked_how(linking):
    return {"static-pie": "linked statically and position-independent (static-pie)",
            "static": "linked statically",
            "shared": "linked dynamically (a position-independent executable)"}.get(linking, f"linked {linking}")


class Build:
    def __init__(self, build):
        self.__dict__.update(build)
        self.kinds = {}  # kind -> {"static": [...], "dynamic": [...], "components": [...]}
        for component in self.components.values():
            parts = self.kinds.setdefault(component["kind"], dict(static=[], dynamic=[], compiled_in=False, components=[]))
            parts["components"].append(component)
            for p in component["packages"]:
                parts["static"] += p["static"]
                parts["dynamic"] += p["dynamic"]
                parts["compiled_in"] |= p["compiled_in"]
        self.kinds["html"] = dict(static=[], dynamic=[], compiled_in=True, components=[])

    def holds(self, kind):
        """Whether the binary itself holds code of this kind (linked or compiled in)."""
        if kind == "glibc-static":
            return "libc.a" in self.kinds.get("glibc", {}).get("static", [])
        parts = self.kinds.get(kind)
        return bool(parts and (parts["static"] or parts["compiled_in"]))

    def origin(self, kind):
        """Where the code of one kind in this binary came from: packages, versions, source."""
        parts = self.kinds[kind]
        sentences = []
        if parts["static"]:
            sentences.append(f"In this binary: {listing(sorted(set(parts['static'])))}, linked in.")
        if parts["compiled_in"] and kind != "html":
            sentences.append("Compiled into this binary from the library's headers.")
        if parts["dynamic"]:
            sentences.append(f"Loaded at run time from the system: {listing(sorted(set(parts['dynamic'])))}.")
        for component in parts["components"]:
            packages = [f"{p['name']} {p['version']} ({p['arch']})" for p in component["packages"]]
            source, version = component["source"], component["source_version"]
            sentences.append(
                f"From the Debian package{'s' if len(packages) > 1 else ''} {listing(packages)}, built from the Debian"
                f" source package {source} {version}, which is available from {snapshot_url(source, version)} (on"
                f" Debian: apt-get source {source}={version}).")
            if source.endswith("-cross"):
                sentences.append("This is the runtime that Debian's cross compiler brings.")
        return " ".join(sentences)

    def component_lines(self, numbers):
        lines = []
        for kind in ORDER:
            parts = self.kinds.get(kind)
            if not parts:
                continue
            lines.append(wrap(f"{TITLES[kind]}: {NOTICE_LICENCES[kind]}", indent="  ").replace("\n  ", "\n      "))
            details = []
            if parts["static"]:
                details.append(f"linked in: {', '.join(sorted(set(parts['static'])))}")
            if parts["compiled_in"]:
                details.append("compiled in")
            if parts["dynamic"]:
                details.append(f"loaded at run time from the system: {', '.join(sorted(set(parts['dynamic'])))}")
            if not self.holds(kind):
                details.insert(0, "not in this binary")
            text = "; ".join(details)
            if kind in numbers:
                text += f" (section {numbers[kind]})"
            elif parts["components"]:
                built = [f"{p['name']} {p['version']} ({p['arch']}), from the Debian source package {c['source']}"
                         f" {c['source_version']}" for c in parts["components"] for p in c["packages"]]
                runtime = sorted({p["name"] for c in parts["components"] for p in c["packages"] if p["dynamic"]})
                text += (f"; built against {listing(built)}; its notices come with the system's {listing(runtime)}: "
                         + ", ".join(f"/usr/share/doc/{name}/copyright" for name in runtime))
            lines.append(wrap(text, indent="      "))
        return "\n".join(lines)

    def about_notices(self):
        return wrap(f"This copy of the notices belongs to the Vantrel {self.version} binary of the release"
                    f" {self.release} for {self.processor} ({self.deb_arch}), built from commit {self.commit} of the"
                    f" Vantrel repository and {linked_how(self.linking)}. The complete source of Vantrel for this"
                    f" binary is the archive {self.source_archive}, published with the release.")

    def source_offer(self):
        glibc = self.kinds["glibc"]["components"][0]
        version = glibc["source_version"]
        return wrap(
            f"The complete source of Vantrel for this binary, with its build files, is published with it: the archive"
            f" {self.source_archive}, listed in the release's SHA256SUMS beside the packages, holds commit"
            f" {self.commit} of the Vantrel repository, under the Apache License 2.0. With it a user can relink"
            " Vantrel against another or a modified C library: build Vantrel from that source with the library in"
            " place of Debian's (README.md and CONTRIBUTING.md describe the build), or with VANTREL_LINKING=shared,"
            " so that it loads the C library installed on the system at run time. The C library in this binary is"
            f" built from Debian's source package glibc, version {version}, available from"
            f" {snapshot_url('glibc', version)} (on Debian: apt-get source glibc={version}).") + "\n\n" + wrap(
            f"Written offer. For three years from {self.when().strftime('%d %B %Y')}, the date of this release, and"
            " for as long as its distributor offers support for it, the distributor of this binary, named as the"
            f" maintainer of its packages ({self.maintainer}), will give any third party who asks, for a charge no"
            " more than the cost of physically performing the distribution, a complete machine-readable copy of the"
            " source of the C library in this binary, Debian's source package glibc version"
            f" {version} (its .dsc file and the archives it names), together with the source of Vantrel named"
            " above, on a medium customarily used for software interchange or for download. Write to that"
            " maintainer, naming this release and its commit.")

    def notices(self, template):
        out, numbers, number = [], {}, 0
        blocks = re.split(r"^(%section [^\n]*|%appendices)\n", template, flags=re.M)
        # Sections are numbered in the order they are kept; the list of components refers to them.
        for i in range(1, len(blocks), 2):
            if blocks[i].startswith("%section "):
                kind = blocks[i].split()[1]
                if self.holds(kind):
                    number += 1
                    numbers[kind] = number
        banner = "=" * 78
        out.append(blocks[0])
        for i in range(1, len(blocks), 2):
            directive, body = blocks[i], blocks[i + 1]
            if directive == "%appendices":
                out.append(body)
                continue
            _, kind, title = directive.split(" ", 2)
            if kind not in numbers:
                continue
            if "@ORIGIN@" in body:
                body = body.replace("@ORIGIN@", wrap(self.origin(kind)))
            if "@SOURCE-OFFER@" in body:
                body = body.replace("@SOURCE-OFFER@", self.source_offer())
            out.append(f"{banner}\n{numbers[kind]}. {title}\n{banner}\n{body}")
        text = "".join(out)
        text = text.replace("@ABOUT@", self.about_notices()).replace("@COMPONENTS@", self.component_lines(numbers))
        return strip_comments(text)

    def files_field(self, kind):
        parts = self.kinds[kind]
        patterns = [f"*/{name}" for name in sorted(set(parts["static"]))]
        if kind == "boost":
            patterns.append("*/boost/*")
        return " ".join(patterns)

    def copyright(self, template, maintainer):
        runtime = "" if self.linking != "shared" else (
            " The libraries it loads at run time are not part of this package: they come from the packages in its"
            " Depends, with their own copyright files.")
        about = (f"usr/bin/Vantrel is Vantrel {self.version} for {self.deb_arch}, {linked_how(self.linking)}. Besides"
                 " Vantrel's own code (Files: *) it holds the parts named in the paragraphs after"
                 " Vantrel/NamedReferences.cpp, from the Debian packages given in each paragraph's Comment; their Files"
                 " fields name those files on the build machine, not files of Vantrel's source." + runtime +
                 " The full notices and licence texts are in /usr/share/doc/vantrel/THIRD-PARTY-NOTICES.gz. The"
                 f" complete source of this Vantrel is {self.source_archive} of the release (commit {self.commit}).")
        kept, licences = [], []
        for paragraph in strip_comments(template).split("\n\n"):
            lines = paragraph.strip("\n").split("\n")
            if lines[0].startswith("%component "):
                kind = lines[0].split()[1]
                if not self.holds(kind):
                    continue
                assert lines[-1] == "%end", lines[0]
                text = "\n".join(lines[1:-1]).replace("@FILES@", self.files_field(kind))
                text = text.replace("@ORIGIN@", field_text(self.origin(kind) + copyright_note(kind, self), "Comment: "))
                kept.append(text)
            elif lines[0].startswith("%license "):
                assert lines[-1] == "%end", lines[0]
                licences.append((lines[0][len("%license "):], "\n".join(lines[1:-1])))
            else:
                kept.append("\n".join(lines))
        used = set()
        for paragraph in kept:
            match = re.search(r"^License: (.*)$", paragraph, flags=re.M)
            if match and paragraph.startswith("Files:"):
                used.update(re.split(r" and | or ", match.group(1)))
        kept += [text for name, text in licences if name in used]
        text = "\n\n".join(kept) + "\n"
        return text.replace("@MAINTAINER@", maintainer).replace("@ABOUT@", field_text(about, "Comment: "))

    def rpm_license(self):
        """Vantrel's licence first, then every other licence of code in the binary, each once."""
        licences = set(HTML_LICENCE.split(" AND "))
        for component in self.components.values():
            if any(p["static"] or p["compiled_in"] for p in component["packages"]):
                licences.add(component["licence"])
        licences.discard("Apache-2.0")
        return " AND ".join(["Apache-2.0"] + sorted(licences)) + "\n"

    def rebuild_note(self):
        current = [f"{TITLES[c['kind']] if c['kind'] != 'glibc' else 'the GNU C Library'} {c['source_version']}"
                   for c in sorted(self.components.values(), key=lambda c: ORDER.index(c["kind"]))
                   if c["kind"] in ("glibc", "openssl", "zlib")]
        how = "built against" if self.linking == "shared" else "holding"
        return (f"Rebuilt from commit {self.commit[:12]} with the Debian packages installed on the build machine,"
                f" {how} {listing(current)} (the SBOM names every package).")

    def changelog_debian(self, base):
        match = re.match(r"vantrel \(([^)]+)\) [^\n]*\n(?:.*\n)*? -- [^\n]*>  ([^\n]+)\n", base)
        if not match:
            raise SystemExit("make-sbom.py: packaging/debian/changelog does not begin with an entry for vantrel")
        top, date = match.group(1), email.utils.parsedate_to_datetime(match.group(2))
        if top == self.release:
            return base
        self.check_earlier_revision("packaging/debian/changelog", "vantrel " + top, top)
        when = max(date, self.when())
        entry = (f"vantrel ({self.release}) unstable; urgency=medium\n\n"
                 f"{wrap(self.rebuild_note(), width=76, indent='    ').replace('    ', '  * ', 1)}\n\n"
                 f" -- {self.maintainer}  {when.strftime('%a, %d %b %Y %H:%M:%S +0000')}\n\n")
        return entry + base

    def check_earlier_revision(self, changelog, shown, top):
        """A changelog's first entry must be this release's, or an earlier revision of this version's, which
        the rebuild's entry then goes before."""
        upstream, _, revision = top.rpartition("-")
        if upstream != self.version or not revision.isdigit() or int(revision) >= int(self.revision):
            raise SystemExit(f"make-sbom.py: {changelog} begins with {shown}; it needs an entry for"
                             f" {self.release}, or one for an earlier revision of {self.version} to add it to")

    def changelog_rpm(self, base):
        match = re.match(r"\* (\w{3} \w{3} \d{2} \d{4}) [^\n]* - ([^\s]+)\n", base)
        if not match:
            raise SystemExit("make-sbom.py: packaging/rpm/changelog does not begin with an entry")
        date, top = match.group(1), match.group(2)
        if top == self.release:
            return base
        self.check_earlier_revision("packaging/rpm/changelog", top, top)
        previous = datetime.datetime.strptime(date, "%a %b %d %Y").replace(tzinfo=datetime.timezone.utc)
        when = max(previous, self.when())
        note = wrap(self.rebuild_note(), width=76, indent="  ").replace("  ", "- ", 1)
        return f"* {when.strftime('%a %b %d %Y')} {self.maintainer} - {self.release}\n{note}\n\n" + base

    def when(self):
        if self.epoch is None:
            return datetime.datetime.now(datetime.timezone.utc)
        return datetime.datetime.fromtimestamp(self.epoch, datetime.timezone.utc)


def copyright_note(kind, build):
    if kind == "glibc" and build.holds("glibc-static"):
        return (" Linked statically: the complete source of Vantrel is published with it, so a user can relink"
                " Vantrel against another or a modified C library, as the LGPL requires (THIRD-PARTY-NOTICES).")
    if kind == "glibc":
        return (" Some parts are under permissive licences; Debian's copyright file for the library, quoted in"
                " THIRD-PARTY-NOTICES, lists them.")
    return ""


def field_text(text, field):
    """A wrapped value of a copyright-format field that follows the text field: continuation lines begin
    with a space."""
    lines = textwrap.wrap(text, width=78, initial_indent=" " * len(field), subsequent_indent=" ",
                          break_on_hyphens=False, break_long_words=False)
    return "\n".join(lines)[len(field):]


def strip_comments(text):
    return "".join(line for line in text.splitlines(keepends=True) if not line.startswith("%#"))


def render(build):
    b = Build(build)
    source = build["source_dir"]

    def read(path):
        with open(os.path.join(source, path), encoding="utf-8") as f:
            return f.read()

    return {
        "THIRD-PARTY-NOTICES": b.notices(read("packaging/THIRD-PARTY-NOTICES.in")),
        "copyright": b.copyright(read("packaging/debian/copyright.in"), build["maintainer"]),
        "rpm-license": b.rpm_license(),
        "changelog.Debian": b.changelog_debian(read("packaging/debian/changelog")),
        "changelog.rpm": b.changelog_rpm(read("packaging/rpm/changelog")),
    }
