#!/usr/bin/env python3
"""Fails when a test or benchmark names one of the real printer walks other than
through realWalk("name").

A clone has none of the walks, so a test that asks snmpsim for a walk's community,
or loads a walk by name, passes only where they happen to be. The walks' names are
those of the folder given (when present) and those the sources pass to realWalk().

    check_walk_names.py [WALKS_FOLDER]    (KVEL_FIXTURES_DIR/snmprec wins when set)
"""

import os
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parents[2]
SOURCE_FOLDERS = ("tests", "bench", "fuzz")
LITERAL = re.compile(r'"([A-Za-z0-9_.-]+)"')
THROUGH_REAL_WALK = re.compile(r'realWalk\(\s*"([A-Za-z0-9_.-]+)"')


def sources():
    for folder in SOURCE_FOLDERS:
        for path in sorted((TOP / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and path.is_file():
                yield path


def walk_names(folder):
    names = set()
    if folder and os.path.isdir(folder):
        names.update(p.stem for p in pathlib.Path(folder).glob("*.snmprec"))
    for path in sources():
        names.update(THROUGH_REAL_WALK.findall(path.read_text(encoding="utf-8")))
    own = {p.stem for p in (TOP / "tests/data/snmp").glob("*.snmprec")}
    return names - own


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else ""
    if os.environ.get("KVEL_FIXTURES_DIR"):
        folder = os.path.join(os.environ["KVEL_FIXTURES_DIR"], "snmprec")
    names = walk_names(folder)
    found = []
    for path in sources():
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            allowed = {match.start(1) for match in THROUGH_REAL_WALK.finditer(line)}
            for match in LITERAL.finditer(line):
                if match.group(1) in names and match.start(1) not in allowed:
                    found.append(f"{path.relative_to(TOP)}:{number}: \"{match.group(1)}\"")
    if found:
        print("These name a real printer walk, which a clone does not have; use one of the project's",
              "recordings (tests/data/snmp), or test::realWalk() for a row that runs only where the",
              "walks are:", *found, sep="\n")
        return 1
    print(f"{len(names)} walk names, none named outside realWalk()")
    return 0


if __name__ == "__main__":
    sys.exit(main())
