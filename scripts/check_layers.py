#!/usr/bin/env python3
"""Fails when a subsystem library calls up the layers: every symbol a library
leaves undefined must not be defined by a library above it.

usage: check_layers.py NM LIB... (from the bottom layer up)"""
import subprocess
import sys


def symbols(nm, lib):
    out = subprocess.run([nm, "--format=posix", lib], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        cols = line.split()
        if len(cols) < 2 or line.endswith(":"):
            continue
        (undefined if cols[1] in ("U", "w") else defined).add(cols[0])
    return defined, undefined


def main():
    nm, libs = sys.argv[1], sys.argv[2:]
    tables = [symbols(nm, lib) for lib in libs]
    bad = []
    for i, (_, undefined) in enumerate(tables):
        for j in range(i + 1, len(libs)):
            for sym in sorted(undefined & tables[j][0]):
                bad.append(f"{libs[i]} calls up into {libs[j]}: {sym}")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
