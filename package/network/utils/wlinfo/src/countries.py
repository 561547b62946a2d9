#!/usr/bin/python3
"""Writes the country table of libwlinfo from Debian's iso-codes list.
    countries.py ISO_3166-1.JSON OUT"""
import json
import sys

with open(sys.argv[1]) as f:
    entries = json.load(f)["3166-1"]
rows = sorted((e["alpha_2"], e["name"]) for e in entries)
with open(sys.argv[2], "w") as out:
    out.write("// Generated from iso-codes by countries.py.\nconst country countries[] = {\n")
    for code, name in rows:
        out.write('\t{"%s", "%s"},\n' % (code, name.encode()[:59].decode(errors="ignore").replace("\\", "\\\\").replace('"', '\\"')))
    out.write("};\n")
