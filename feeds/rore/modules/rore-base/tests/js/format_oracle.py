#!/usr/bin/python3
"""Python's % formatting of [format, [args]] cases read as JSON from stdin;
prints the list of results (null where Python refuses the case)."""
import json
import sys

out = []
for fmt, args in json.load(sys.stdin):
    try:
        out.append(fmt % tuple(args))
    except (TypeError, ValueError, OverflowError):
        out.append(None)
json.dump(out, sys.stdout)
