#!/usr/bin/python3
"""Writes the built-in printer support catalog from profile_table.txt.

Usage: generate_profiles.py [OUTPUT]   (default: ../resources/bundled_profiles.json)
The output is a two-space indented JSON document with LF line ends.
"""

import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
TABLE = HERE / "profile_table.txt"
DEFAULT_OUTPUT = HERE.parent / "resources" / "bundled_profiles.json"

CATALOG_HEADER = {"schemaVersion": 1, "revision": 3, "minCollectorVersion": "0.1.0"}
CONNECTION = {"port": 161, "version": "2c"}
COLUMNS = 8


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower())


def expand(templates, **fields):
    if templates == "-":
        return []
    return [t.strip().format(**fields) for t in templates.split(";") if t.strip()]


def profiles_of_row(row, line_number):
    cells = [cell.strip() for cell in row.split("|")]
    if len(cells) < 4 or len(cells) > COLUMNS:
        raise ValueError(f"line {line_number}: expected 4 to {COLUMNS} columns")
    brand, reader, stem, members, models, id_template, prefixes, counters = (
        cells + [""] * (COLUMNS - len(cells)))
    counter_oids = dict(pair.split("=", 1) for pair in counters.split()) if counters else None

    series = [(None, "")] if members == "-" else [
        tuple(member.split(":", 1)) if ":" in member else (member, "")
        for member in members.split()]
    for member, arg in series:
        label = stem if member is None else f"{stem} {member}"
        fields = {"label": label, "m": member or "", "arg": arg}
        names = expand(models or "{label}", **fields)
        profile = {
            "id": slug(id_template.format(**fields) if id_template else label),
            "brand": brand,
            "modelLabel": label,
            "match": {
                "models": names,
                "families": list(names),
                "objectIdPrefixes": expand(prefixes, **fields) if prefixes else [],
            },
            "connection": dict(CONNECTION),
            "readerId": reader,
        }
        if counter_oids:
            profile["counterOids"] = dict(counter_oids)
        yield profile


def build_catalog(table_text):
    profiles = []
    for number, line in enumerate(table_text.splitlines(), start=1):
        if line.strip() and not line.lstrip().startswith("#"):
            profiles.extend(profiles_of_row(line, number))
    ids = [p["id"] for p in profiles]
    duplicates = sorted({i for i in ids if ids.count(i) > 1})
    if duplicates:
        raise ValueError(f"duplicate profile ids: {', '.join(duplicates)}")
    return dict(CATALOG_HEADER, profiles=profiles)


def main(argv):
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    output = Path(argv[1]) if len(argv) == 2 else DEFAULT_OUTPUT
    catalog = build_catalog(TABLE.read_text(encoding="utf-8"))
    text = json.dumps(catalog, indent=2, ensure_ascii=False) + "\n"
    output.write_bytes(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
