#!/usr/bin/env python3
"""Reads a .po file with polib and prints, as a Lua table, what a catalog
built from it must hold: for every translated message its context, message,
plural form index and text, and its key id computed here, independently of
the native code. The plural header comes first with key id 0."""
import os
import sys

import polib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 7, "tests", "lib"))
from rorekey import key, sfh  # noqa: E402


def lua_str(s: str) -> str:
    return '"' + "".join(c if c.isalnum() and ord(c) < 128 else "\\%03d" % b
                         for c in s for b in c.encode("utf-8")) + '"'


def main():
    assert sfh(b"abc") == 0xD2BE198A
    po = polib.pofile(sys.argv[1])
    rows = []
    plural = po.metadata.get("Plural-Forms")
    if plural:
        rows.append((0, None, "", None, None, plural))
    for e in po.translated_entries():
        if e.obsolete or "fuzzy" in e.flags:
            continue
        if e.msgid_plural:
            for idx, text in sorted(e.msgstr_plural.items()):
                if text:
                    rows.append((key(e.msgid, e.msgctxt, idx), e.msgctxt, e.msgid, e.msgid_plural, idx, text))
        else:
            rows.append((key(e.msgid, e.msgctxt), e.msgctxt, e.msgid, None, None, e.msgstr))
    print("return {")
    opt = lambda v: "nil" if v is None else lua_str(v)
    for k, ctxt, msgid, plural_id, idx, text in rows:
        print("  { key = %d, ctxt = %s, msgid = %s, plural = %s, index = %s, text = %s }," % (
            k, opt(ctxt), lua_str(msgid), opt(plural_id), "nil" if idx is None else idx, lua_str(text)))
    print("}")


if __name__ == "__main__":
    main()
