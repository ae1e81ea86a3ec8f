#!/usr/bin/env python3
"""Writes the project's own printer recordings (snmpsim .snmprec files) into
tests/data/snmp, or with --check tells whether the committed files still equal
what it writes. Every value here is made up for the tests; each printer shows
the shapes real agents answer with (unknown levels, hex text with line feeds,
error bits, alert rows, answers that fit SNMPv1)."""

import argparse
import pathlib
import sys

SNMP = pathlib.Path(__file__).resolve().parent / "snmp"

INTEGER, OCTETS, HEX, OID, COUNTER32 = "2", "4", "4x", "6", "65"

# Printer MIB supply types and units used below.
TONER, WASTE_TONER, OPC, FUSER, TRANSFER_UNIT, TONER_CARTRIDGE, STAPLES = 3, 4, 9, 15, 20, 21, 31
TENTHS_OF_GRAMS, ITEMS, PERCENT, IMPRESSIONS = 13, 18, 19, 7
UNKNOWN, SOME_REMAINING = -2, -3


def system(descr, object_id, name):
    """A bytes descr is sent as hex."""
    descr_kind, descr = (HEX, descr.hex()) if isinstance(descr, bytes) else (OCTETS, descr)
    return [("1.3.6.1.2.1.1.1.0", descr_kind, descr),
            ("1.3.6.1.2.1.1.2.0", OID, object_id),
            ("1.3.6.1.2.1.1.3.0", "67", "8640012"),
            ("1.3.6.1.2.1.1.5.0", OCTETS, name)]


def host_printer(device, status=None, error_hex=None, error_text=None):
    """hrDeviceDescr of device 1, then hrPrinterStatus and the error bits when given."""
    rows = [("1.3.6.1.2.1.25.3.2.1.3.1", OCTETS, device)]
    if status is not None:
        rows.append(("1.3.6.1.2.1.25.3.5.1.1.1", INTEGER, str(status)))
    if error_hex is not None:
        rows.append(("1.3.6.1.2.1.25.3.5.1.2.1", HEX, error_hex))
    if error_text is not None:
        rows.append(("1.3.6.1.2.1.25.3.5.1.2.1", OCTETS, error_text))
    return rows


def printer_name(name):
    """prtGeneralPrinterName, one of the answers that tell a printer from other hosts."""
    return [("1.3.6.1.2.1.43.5.1.1.16.1", OCTETS, name)]


def life_counter(count, unit=IMPRESSIONS, colorants=None):
    """colorants: process colorants of the one marker, with no spot colorant."""
    rows = [("1.3.6.1.2.1.43.10.2.1.3.1.1", INTEGER, str(unit)),
            ("1.3.6.1.2.1.43.10.2.1.4.1.1", COUNTER32, str(count))]
    if colorants is not None:
        rows += [("1.3.6.1.2.1.43.10.2.1.6.1.1", INTEGER, str(colorants)),
                 ("1.3.6.1.2.1.43.10.2.1.7.1.1", INTEGER, "0")]
    return rows


def table(entry, columns, rows):
    """Rows of a Printer MIB table under device 1, indexed from 1; columns: (number, type)
    per value. A bytes value is sent as hex."""
    out = []
    for index, row in enumerate(rows, start=1):
        for (column, kind), value in zip(columns, row):
            if isinstance(value, bytes):
                kind, value = HEX, value.hex()
            out.append(("{}.{}.1.{}".format(entry, column, index), kind, str(value)))
    return out


def supplies(rows):
    """rows: (description, type, unit, capacity, level), each consumed (class 3)."""
    columns = [(4, INTEGER), (6, OCTETS), (5, INTEGER), (7, INTEGER), (8, INTEGER), (9, INTEGER)]
    return table("1.3.6.1.2.1.43.11.1.1", columns, [(3,) + row for row in rows])


def trays(rows):
    """rows: (name, capacity, level)."""
    columns = [(13, OCTETS), (9, INTEGER), (10, INTEGER)]
    return table("1.3.6.1.2.1.43.8.2.1", columns, rows)


def alerts(rows):
    """rows: (severity, code, description)."""
    columns = [(2, INTEGER), (7, INTEGER), (8, OCTETS)]
    return table("1.3.6.1.2.1.43.18.1.1", columns, rows)


def colour_toners(levels, unit=PERCENT, capacity=100):
    return [(colour + " Toner", TONER, unit, capacity, level)
            for colour, level in zip(("Black", "Cyan", "Magenta", "Yellow"), levels)]


RECORDINGS = {
    # A mono laser with a life counter, a second toner slot that only says "some
    # remaining", and a drum counted in pages.
    "mono-laser": system("Brother HL-L6210DW series", "1.3.6.1.4.1.2435.2.3.9.1", "mono-laser")
    + host_printer("Brother HL-L6210DW series", status=3, error_hex="00")
    + life_counter(48213, colorants=1)
    + supplies([("Black Toner Cartridge", TONER, IMPRESSIONS, 12000, 7800),
                ("Black Toner Cartridge", TONER, IMPRESSIONS, UNKNOWN, SOME_REMAINING),
                ("Drum Unit", OPC, IMPRESSIONS, 30000, 21000)])
    + trays([("Tray 1", 250, SOME_REMAINING), ("MP Tray", 50, 0)]),

    # A colour MFP with twelve supplies whose descriptions come as hex holding line
    # feeds, and the answers that tell a printer from other hosts.
    "colour-mfp": system("SHARP MX-3071", "1.3.6.1.4.1.2385.3.1.130.1.2", "colour-mfp")
    + host_printer("SHARP MX-3071", status=3, error_hex="00")
    + printer_name("SHARP MX-3071")
    + life_counter(86420, colorants=4)
    + supplies([(b"Black Toner\nMX-61GTBA", TONER_CARTRIDGE, PERCENT, 100, 72),
                (b"Cyan Toner\nMX-61GTCA", TONER_CARTRIDGE, PERCENT, 100, 45),
                (b"Magenta Toner\nMX-61GTMA\nhigh yield", TONER_CARTRIDGE, PERCENT, 100, 14),
                (b"Yellow Toner\nMX-61GTYA", TONER_CARTRIDGE, PERCENT, 100, 58),
                (b"Black Drum", OPC, PERCENT, 100, 80),
                (b"Cyan Drum", OPC, PERCENT, 100, 81),
                (b"Magenta Drum", OPC, PERCENT, 100, 82),
                (b"Yellow Drum", OPC, PERCENT, 100, 83),
                (b"Waste Toner Box", WASTE_TONER, PERCENT, UNKNOWN, SOME_REMAINING),
                (b"Fusing Unit", FUSER, PERCENT, UNKNOWN, UNKNOWN),
                (b"Transfer Belt", TRANSFER_UNIT, IMPRESSIONS, 150000, 98000),
                (b"Staple Cartridge", STAPLES, ITEMS, UNKNOWN, SOME_REMAINING)])
    + trays([("Tray 1", 500, 350), ("Tray 2", 500, 120), ("Bypass Tray", 100, 0), ("Auto Select", UNKNOWN, UNKNOWN)]),

    # A colour MFP a vendor profile names by its object id: twelve supplies, toners
    # counted in pages, no error bits and no life counter.
    "colour-limited": system("Xerox AltaLink C8035", "1.3.6.1.4.1.253.8.62.1.35.2.2", "colour-limited")
    + host_printer("Xerox AltaLink C8035", status=3)
    + supplies(colour_toners((4100, 1900, 2650, 1400), unit=IMPRESSIONS, capacity=4200)
               + [(colour + " Drum Cartridge", OPC, PERCENT, 100, level)
                  for colour, level in zip(("Black", "Cyan", "Magenta", "Yellow"), (61, 63, 64, 66))]
               + [("Waste Toner Container", WASTE_TONER, PERCENT, 100, 12),
                  ("Fuser", FUSER, PERCENT, 100, 47),
                  ("Transfer Roller", TRANSFER_UNIT, PERCENT, 100, 52),
                  ("Second Bias Transfer Roll", TRANSFER_UNIT, PERCENT, 100, 53)]),

    # An old print server that only speaks SNMPv1: nothing here needs a newer type,
    # and the error state is an empty string.
    "print-server-v1": system("EPSON Built-in 10Base-T/100Base-TX Print Server", "1.3.6.1.4.1.1248.1.1.2.1.3.4",
                              "print-server-v1")
    + host_printer("EPSON WF-C5290 Series", status=3, error_text="")
    + supplies([(colour + " Ink", TONER, PERCENT, 100, level)
                for colour, level in zip(("Black", "Cyan", "Magenta", "Yellow"), (38, 77, 64, 91))]
               + [("Maintenance Box", WASTE_TONER, PERCENT, 100, 23)])
    + trays([("Paper Cassette 1", 250, UNKNOWN)]),

    # A laser whose paper runs low: an error bit and two rows in the alert table.
    "alerting-laser": system("Samsung SL-M4580FX", "1.3.6.1.4.1.236.11.5.11.62.7", "alerting-laser")
    + host_printer("Samsung SL-M4580FX", status=3, error_hex="8000")
    + life_counter(31277, colorants=1)
    + supplies([("Black Toner", TONER, IMPRESSIONS, 20000, 13000),
                ("Imaging Unit", OPC, IMPRESSIONS, 100000, 64000),
                ("Fuser Unit", FUSER, IMPRESSIONS, 200000, 151000)])
    + trays([("Tray 1", 520, 40), ("Tray 2", 520, 0)])
    + alerts([(4, 807, "Tray 1 paper low"), (3, 808, "Tray 2 paper empty")]),

    # A printer whose texts would break or reverse a line as sent: its description
    # (and so its model) holds a direction override, a line separator and DEL, a
    # supply a paragraph separator and an isolate; an object id no profile names.
    "hostile-text": system("Invoice\u202eFDP.exe\u2028Floor 2\x7f".encode(), "1.3.6.1.4.1.99999.1.1", "hostile-text")
    + host_printer("Invoice printer", status=3, error_hex="00")
    + printer_name("Invoice printer")
    + life_counter(1200, colorants=1)
    + supplies([("Black\u2029Toner\u2067".encode(), TONER, PERCENT, 100, 40)]),
}


def oid_key(line):
    return [int(arc) for arc in line[0].split(".")]


def render(rows):
    return "".join("|".join(row) + "\n" for row in sorted(rows, key=oid_key))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="compare with the committed files, write nothing")
    args = parser.parse_args()
    stale = []
    for name, rows in RECORDINGS.items():
        path = SNMP / (name + ".snmprec")
        text = render(rows)
        if args.check:
            if not path.exists() or path.read_text() != text:
                stale.append(path.name)
        else:
            path.write_text(text)
    if stale:
        print("differ from the generator (run it to rewrite them): " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
