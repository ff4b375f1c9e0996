#!/usr/bin/env python3
"""Holds host/README.md's table of rooms against the files of host/.

Every source file of host/ must be named in the table under the folder it
lives in, and every name in the table must be a file of that folder: a
moved, added or removed file fails the check until the table says so.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
host = root / "host"
readme = (host / "README.md").read_text()

header = "| room | file | what it holds |"
if header not in readme:
    sys.exit(f"host/README.md: no table headed {header!r}")
rows = []
for line in readme.split(header, 1)[1].splitlines()[2:]:
    if not line.startswith("|"):
        break
    cells = [c.strip() for c in line.strip("|").split("|")]
    room = cells[0].strip("`")
    names = re.findall(r"`([^`]+)`", cells[1])
    rows.append((room, names))

# Where each file is: "host/" for the program, "ROOM/" for a room's file
# (its interface under include/host/ROOM/ or private beside its sources).
actual = {}
for path in sorted(host.rglob("*")):
    if path.suffix not in (".h", ".cc"):
        continue
    rel = path.relative_to(host)
    room = "host/" if len(rel.parts) == 1 else rel.parts[0] + "/"
    actual.setdefault(room, set()).add(path.name)

problems = []
named = {}
for room, names in rows:
    for name in names:
        files = actual.get(room, set())
        if name.endswith(".*"):
            stem = name[:-2]
            found = {f for f in files if f.rsplit(".", 1)[0] == stem}
        else:
            found = {name} & files
        if not found:
            problems.append(f"the table names {room}{name}, which is no file of host/{room}")
        named.setdefault(room, set()).update(found)
for room, files in actual.items():
    for f in sorted(files - named.get(room, set())):
        problems.append(f"host/{room if room != 'host/' else ''}{f} has no row in the table")

if problems:
    print("host/README.md's table of rooms does not match the tree:", file=sys.stderr)
    for p in problems:
        print("  " + p, file=sys.stderr)
    sys.exit(1)
print(f"{sum(len(f) for f in actual.values())} files, each in its room")
