#!/usr/bin/python3
"""dtb2fs: unpack a flattened device tree into a directory tree shaped like
the kernel's /proc/device-tree: one directory per node, one file per
property holding its raw bytes, and the "name" property the kernel adds to
every node that lacks one (the node name without its unit address).

    dtb2fs.py BLOB DIR        (DIR must not exist yet)
    import dtb2fs; dtb2fs.unpack(blob_bytes, dir)
"""

import os
import struct
import sys

FDT_MAGIC = 0xD00DFEED
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


def _cstr(data, off):
    end = data.index(b"\0", off)
    return data[off:end], end + 1


def _align(n):
    return (n + 3) & ~3


def unpack(blob, top):
    magic, total, off_struct, off_strings = struct.unpack_from(">IIII", blob, 0)
    if magic != FDT_MAGIC or total > len(blob):
        raise ValueError("not a device-tree blob")
    os.makedirs(top)
    stack = []
    pos = off_struct
    while True:
        (tok,) = struct.unpack_from(">I", blob, pos)
        pos += 4
        if tok == BEGIN_NODE:
            name, end = _cstr(blob, pos)
            pos = _align(end)
            name = name.decode()
            if stack:
                path = os.path.join(stack[-1], name)
                os.mkdir(path)
            else:
                path = top
            stack.append(path)
            if name and not os.path.exists(os.path.join(path, "name")):
                with open(os.path.join(path, "name"), "wb") as f:
                    f.write(name.split("@", 1)[0].encode() + b"\0")
        elif tok == END_NODE:
            stack.pop()
        elif tok == PROP:
            length, nameoff = struct.unpack_from(">II", blob, pos)
            pos += 8
            value = blob[pos:pos + length]
            pos = _align(pos + length)
            pname, _ = _cstr(blob, off_strings + nameoff)
            with open(os.path.join(stack[-1], pname.decode()), "wb") as f:
                f.write(value)
        elif tok == NOP:
            continue
        elif tok == END:
            break
        else:
            raise ValueError("bad token %d at %d" % (tok, pos - 4))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: dtb2fs.py BLOB DIR")
    with open(sys.argv[1], "rb") as f:
        unpack(f.read(), sys.argv[2])
