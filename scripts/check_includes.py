#!/usr/bin/env python3
"""Fails when a file of a lower subsystem library includes a header of a
higher one (a dependency the link check cannot see when it is header-only).
A lower file may include only the leaf headers listed below: headers that
share a record or a type downwards and pull in nothing above the includer.

usage: check_includes.py SOURCE_DIR"""
import pathlib
import re
import sys

# From the bottom up; programs and the daemon's glue sit above them all.
LAYERS = ["platform", "datalink", "network", "app", "gateway"]

# Leaf headers a lower layer may include, each with the layers allowed to.
LEAF_HEADERS = {
    # The BACnet address record the ports fill in and the routes keep.
    "network/bacnet_address.h": {"datalink"},
    # The slave proxy's record of an MS/TP port, embedded in the port's own.
    "app/slave_proxy_port.h": {"datalink"},
    # The delivery flags and the shape of the application layer's entry.
    "network/apdu_delivery.h": {"datalink"},
}

# Files that still reach up, each with the one header it may include and why.
# Every entry is a seam still to be cut; do not add to it lightly.
KNOWN = {
    # The virtual bus numbers the layers it carries in their own record.
    ("datalink/vbus.cpp", "app/app_layer.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    rank = {name: i for i, name in enumerate(LAYERS)}
    bad = []
    for layer in LAYERS:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            rel = path.relative_to(root).as_posix()
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                top = header.split("/", 1)[0]
                if rank.get(top, -1) <= rank[layer]:
                    continue
                if layer in LEAF_HEADERS.get(header, ()) or (rel, header) in KNOWN:
                    continue
                bad.append(f"{rel} includes {header}, a header of the higher library {top}")
    # A leaf pulls in nothing that its includers could not include themselves.
    for header, layers in LEAF_HEADERS.items():
        if not (root / header).is_file():
            bad.append(f"{header} is listed as a leaf header but does not exist")
            continue
        text = (root / header).read_text(errors="replace")
        for layer in layers:
            for inner in INCLUDE.findall(text):
                top = inner.split("/", 1)[0]
                if rank.get(top, -1) > rank[layer] and layer not in LEAF_HEADERS.get(inner, ()):
                    bad.append(f"{header}, a leaf for {layer}, includes {inner}")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
