#!/usr/bin/env python3
"""Reads a .po file with polib and prints, as a Lua table, what a catalog
built from it must hold: for every translated message its context, message,
plural form index and text, and its key id computed here, independently of
the native code. The plural header comes first with key id 0."""
import re
import sys

import polib


def sfh(data: bytes) -> int:
    """SuperFastHash over 32-bit unsigned arithmetic."""
    m = 0xFFFFFFFF
    n = len(data)
    if n == 0:
        return 0
    h = n
    sb = lambda b: (b - 256 if b >= 128 else b) & m
    i = 0
    for _ in range(n // 4):
        h = (h + data[i] + (data[i + 1] << 8)) & m
        t = (((data[i + 2] + (data[i + 3] << 8)) << 11) ^ h) & m
        h = ((h << 16) ^ t) & m
        h = (h + (h >> 11)) & m
        i += 4
    rem = n % 4
    if rem == 3:
        h = (h + data[i] + (data[i + 1] << 8)) & m
        h ^= (h << 16) & m
        h ^= (sb(data[i + 2]) << 18) & m
        h = (h + (h >> 11)) & m
    elif rem == 2:
        h = (h + data[i] + (data[i + 1] << 8)) & m
        h ^= (h << 11) & m
        h = (h + (h >> 17)) & m
    elif rem == 1:
        h = (h + sb(data[i])) & m
        h ^= (h << 10) & m
        h = (h + (h >> 1)) & m
    h ^= (h << 3) & m
    h = (h + (h >> 5)) & m
    h ^= (h << 4) & m
    h = (h + (h >> 17)) & m
    h ^= (h << 25) & m
    h = (h + (h >> 6)) & m
    return h


def squash(text: str) -> bytes:
    s = re.sub(r"[ \t\n\v\f\r]+", " ", text).lstrip(" ")
    if s.endswith(" "):
        s = s[:-1]
    return s.encode("utf-8")


def key(msgid, ctxt=None, index=None) -> int:
    data = b""
    if ctxt is not None:
        data += squash(ctxt) + b"\x01"
    data += squash(msgid)
    if index is not None:
        data += b"\x02" + str(index).encode()
    return sfh(data)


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
