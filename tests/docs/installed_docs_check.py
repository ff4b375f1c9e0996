#!/usr/bin/python3
"""Installs the build into a temporary prefix and checks what a user of the
installed package meets: every relative link of the installed README.md names
an installed file, `ulex-sim --help` points at its installed reference page, and
each program's bash completion is installed where bash-completion looks.

Usage: installed_docs_check.py CMAKE BUILD_DIR
"""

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
    print("installed documentation is complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
