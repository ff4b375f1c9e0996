#!/usr/bin/python3
"""Installs the build into a temporary prefix and checks what a user of the
installed package meets: every relative link of the installed README.md names
an installed file, `ulex-sim --help` points at its installed reference page,
each program's bash completion is installed where bash-completion looks, each
program has a manual page made from its own help and version, and the
copyright and changelog.Debian.gz are where Debian policy puts them.

Usage: installed_docs_check.py CMAKE BUILD_DIR
"""

import gzip
import os
import re
import subprocess
import sys
import tempfile


def main():
    cmake, build = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as prefix:
        subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        docdir = os.path.join(prefix, "share", "doc", "veldmark-provider-ambrix")
        readme = os.path.join(docdir, "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        missing = []
        for target in sorted(set(re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text))):
            if not os.path.exists(os.path.join(docdir, target)):
                missing.append(target)
        if missing:
            print("installed README.md links to files that are not installed:", missing)
            return 1
        sim = subprocess.run([os.path.join(prefix, "bin", "ulex-sim"), "--help"],
                             capture_output=True, text=True, check=True)
        page = os.path.join(docdir, "simulator", "README.md")
        if page not in sim.stdout or not os.path.exists(page):
            print(f"ulex-sim --help does not point at {page}:\n{sim.stdout}")
            return 1
        completions = os.path.join(prefix, "share", "bash-completion", "completions")
        for program in ("veldmark-provider-ambrix", "plugin-host", "ulex-sim", "ulex-query"):
            path = os.path.join(completions, program)
            text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
            if f" {program}\n" not in text or "complete -F" not in text:
                print(f"no bash completion for {program} at {path}")
                return 1
        problems = manual_pages(prefix) + package_files(prefix, docdir)
        if problems:
            print("\n".join(problems))
            return 1
    print("installed documentation is complete")
    return 0


PROGRAMS = ["plugin-host", "veldmark-provider-ambrix", "ulex-sim", "ulex-query"]


def version_of(prefix, program):
    out = subprocess.run([os.path.join(prefix, "bin", program), "--version"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip()


def manual_pages(prefix):
    """Each program's page: its name and version in the title, its name in NAME,
    and its --help's options."""
    problems = []
    for program in PROGRAMS:
        page = os.path.join(prefix, "share", "man", "man1", program + ".1.gz")
        if not os.path.exists(page):
            problems.append(f"no manual page {page}")
            continue
        with gzip.open(page, "rt", encoding="utf-8") as f:
            text = f.read()
        title = f'.TH {program.upper()} "1" '
        version = version_of(prefix, program)
        heading = text.split("\n")[1] if text.count("\n") > 1 else ""
        if not heading.startswith(title) or f'"{version}"' not in heading:
            problems.append(f"{page}: title is not {title}... \"{version}\": {heading!r}")
        if f"\n.SH NAME\n{program} \\- " not in text:
            problems.append(f"{page}: no NAME line for {program}")
        if "\\-\\-version" not in text:
            problems.append(f"{page}: the options of --help are missing")
    return problems


def package_files(prefix, docdir):
    problems = []
    copyright_file = os.path.join(docdir, "copyright")
    if not os.path.exists(copyright_file):
        problems.append(f"no {copyright_file}")
    else:
        with open(copyright_file, encoding="utf-8") as f:
            first = f.readline()
        if not first.startswith("Format: https://www.debian.org/doc/packaging-manuals/"):
            problems.append(f"{copyright_file} is not in the machine-readable format: {first!r}")
    changelog = os.path.join(docdir, "changelog.Debian.gz")
    if not os.path.exists(changelog):
        problems.append(f"no {changelog}")
    else:
        with gzip.open(changelog, "rt", encoding="utf-8") as f:
            first = f.readline()
        version = version_of(prefix, "plugin-host").split()[-1]
        if not first.startswith(f"veldmark-provider-ambrix ({version}) "):
            problems.append(f"{changelog}: its latest entry is not version {version}: {first!r}")
    return problems


if __name__ == "__main__":
    sys.exit(main())
