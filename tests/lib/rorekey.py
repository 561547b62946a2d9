"""rorekey: the translation key of the web interface's message catalogs,
written from its description and independent of the native code, for the
tests that check what the catalog reader, the translations endpoint and
the browser compute (run them with /usr/bin/python3).

    sys.path.insert(0, "<source>/tests/lib"); import rorekey
    rorekey.sfh(b"abc")                     # 0xd2be198a
    rorekey.key("Save", "Menu", 1)          # key id of a context's plural form
"""
import re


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
