#!/usr/bin/python3
"""Storage inside the booted bed kernel, in one boot:

- JFFS2 with the LZMA compressor on a RAM flash: a file system image whose
  data nodes Debian's liblzma compressed is mounted and read back through
  the kernel's decoder; a file written in the guest lands as LZMA nodes
  that liblzma decodes and mtd-utils' jffs2dump walks;
- the firmware splitters of the other image formats on RAM flashes: a
  uImage made by U-Boot's mkimage, a vendor uImage variant set up by
  device-tree properties, Seama, EVA, "rariru" and WRGG, each around a boot
  image of this tree's image tool and a squashfs from mksquashfs.

    KERNEL_BED=<build-bed OUT> MKIMAGE=... BOARD_DTB=... python3 -m unittest test_storage
"""

import lzma
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402
from test_flash import BLOCK, align, boot_image, squashfs  # noqa: E402

FLASH = 0x200000
JFFS2_FLASH = 8 * BLOCK
JFFS2_COMPR_NONE = 0
JFFS2_COMPR_LZMA = 8
NODE_DIRENT, NODE_INODE, NODE_CLEANMARKER = 0xE001, 0xE002, 0x2003
# the compressor's fixed settings: lc 0, lp 0, pb 0, 8 KiB dictionary
LZMA_PROPS = bytes([0x00, 0x00, 0x20, 0x00, 0x00])
LZMA_FILTER = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 0x2000, "lc": 0, "lp": 0, "pb": 0}]


def text(n, seed):
    words = ["config", "interface", "'lan'", "option", "proto", "static", "ipaddr",
             "192.168.1.1", "netmask", "255.255.255.0", "\n\t", "list", "dns", "\n"]
    out, x = [], seed
    while sum(len(w) + 1 for w in out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(words[x % len(words)])
    return " ".join(out).encode()[:n]


CONFIG_TXT = text(10000, 1)
SMALL = b"left uncompressed\n"
NEW_TXT = text(9000, 2)


def jcrc(data):
    """JFFS2's CRC: the kernel's crc32 seeded with 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def node(nodetype, body):
    """A node (big-endian, as the guest writes) padded to 4 bytes."""
    head = struct.pack(">HHI", 0x1985, nodetype, 12 + len(body))
    out = head + struct.pack(">I", jcrc(head)) + body
    return out + b"\xff" * (-len(out) % 4)


def dirent(pino, ino, version, name):
    fixed = struct.pack(">IIIIBBH", pino, version, ino, 0, len(name), 8, 0)
    head = struct.pack(">HHI", 0x1985, NODE_DIRENT, 40 + len(name))
    crc_part = head + struct.pack(">I", jcrc(head)) + fixed
    return node(NODE_DIRENT, fixed + struct.pack(">II", jcrc(crc_part), jcrc(name)) + name)


def inode(ino, version, isize, offset, data, compr):
    stored = lzma.compress(data, format=lzma.FORMAT_RAW, filters=LZMA_FILTER) \
        if compr == JFFS2_COMPR_LZMA else data
    fixed = struct.pack(">IIIHHIIIIIIIBBH", ino, version, 0o100644, 0, 0, isize, 0, 0, 0,
                        offset, len(stored), len(data), compr, 0, 0)
    head = struct.pack(">HHI", 0x1985, NODE_INODE, 68 + len(stored))
    crc_part = head + struct.pack(">I", jcrc(head)) + fixed
    return node(NODE_INODE, fixed + struct.pack(">II", jcrc(stored), jcrc(crc_part)) + stored)


def jffs2_image():
    """Two files in the root: config.txt as LZMA nodes of one page each,
    small stored as it is; a clean marker opens every erase block."""
    nodes = dirent(1, 2, 1, b"config.txt") + dirent(1, 3, 2, b"small")
    for i, at in enumerate(range(0, len(CONFIG_TXT), 4096)):
        nodes += inode(2, i + 1, len(CONFIG_TXT), at, CONFIG_TXT[at:at + 4096], JFFS2_COMPR_LZMA)
    nodes += inode(3, 1, len(SMALL), 0, SMALL, JFFS2_COMPR_NONE)
    marker = node(NODE_CLEANMARKER, b"")
    img = bytearray(b"\xff" * JFFS2_FLASH)
    for block in range(0, JFFS2_FLASH, BLOCK):
        img[block:block + len(marker)] = marker
    img[len(marker):len(marker) + len(nodes)] = nodes
    return bytes(img)


def walk_jffs2(img):
    """Every node of a big-endian image: (offset, type, fields, payload),
    with its CRCs checked."""
    out, at = [], 0
    while at + 12 <= len(img):
        magic, ntype, totlen = struct.unpack_from(">HHI", img, at)
        if magic != 0x1985 or totlen < 12 or at + totlen > len(img):
            at += 4
            continue
        # an obsoleted node has had the "accurate" bit cleared, after its
        # CRCs were computed
        raw = bytearray(img[at:at + totlen])
        ntype |= 0x2000
        struct.pack_into(">H", raw, 2, ntype)
        hdr_crc = struct.unpack_from(">I", raw, 8)[0]
        assert hdr_crc == jcrc(raw[:8]), "header CRC at %#x" % at
        if ntype == NODE_INODE:
            f = struct.unpack_from(">IIIHHIIIIIIIBBHII", raw, 12)
            fields = dict(zip(("ino", "version", "mode", "uid", "gid", "isize", "atime", "mtime",
                               "ctime", "offset", "csize", "dsize", "compr", "usercompr", "flags",
                               "data_crc", "node_crc"), f))
            payload = bytes(raw[68:68 + fields["csize"]])
            assert fields["node_crc"] == jcrc(raw[:60]), "inode CRC at %#x" % at
            assert fields["data_crc"] == jcrc(payload), "data CRC at %#x" % at
        elif ntype == NODE_DIRENT:
            f = struct.unpack_from(">IIIIBBHII", raw, 12)
            fields = dict(zip(("pino", "version", "ino", "mctime", "nsize", "type", "unused",
                               "node_crc", "name_crc"), f))
            payload = bytes(raw[40:40 + fields["nsize"]])
            assert fields["node_crc"] == jcrc(raw[:32]), "dirent CRC at %#x" % at
        else:
            fields, payload = {}, b""
        out.append((at, ntype, fields, payload))
        at += (totlen + 3) & ~3
    return out


def lzma_unpack(stored, size):
    """Debian's liblzma decoding a raw node: as a .lzma file with the
    compressor's properties and the node's size."""
    return lzma.decompress(LZMA_PROPS + struct.pack("<Q", size) + stored, format=lzma.FORMAT_ALONE)


def uboot_image(work, payload, name, image_type="kernel"):
    src, out = os.path.join(work, name + ".in"), os.path.join(work, name + ".uimg")
    with open(src, "wb") as f:
        f.write(payload)
    subprocess.run(["/usr/bin/mkimage", "-A", "mips", "-O", "linux", "-T", image_type, "-C", "none",
                    "-a", "0x80060000", "-e", "0x80060000", "-n", "corvane " + name, "-d", src, out],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def place(parts):
    img = bytearray(b"\xff" * FLASH)
    for at, data in parts:
        img[at:at + len(data)] = data
    return bytes(img)


def firmware_flashes(work):
    """The six flashes and the partitions each must split into (offsets in
    the flash, which is one partition from 0)."""
    elf = boot_image(work)
    flashes, expect = {}, []

    # uImage: header in the first block, the root file system searched from
    # its end; the first "rootfs" of the boot, so it is split as well
    fs = squashfs(work, "uimageroot", {"which": b"uimage\n"})
    uimg = uboot_image(work, elf, "uimage")
    r = align(len(uimg))
    flashes["uimage"] = place([(0, uimg), (r, fs)])
    used = struct.unpack_from("<Q", fs, 40)[0]
    data_at = align(r + used)
    expect += [("uimagefw", 0, FLASH), ("kernel", 0, r), ("rootfs", r, FLASH - r),
               ("rootfs_data", data_at, (FLASH - data_at) // BLOCK * BLOCK)]

    # the vendor's uImage behind its root file system: block word "VEND",
    # the header 0x20 bytes in, its own magic and image type 4
    fs = squashfs(work, "vendorroot", {"which": b"vendor\n"})
    x = align(len(fs))
    vimg = bytearray(uboot_image(work, elf, "vendor", "multi"))
    vimg[0:4] = struct.pack(">I", 0x48415A4B)
    flashes["vendor"] = place([(0, fs), (x, b"VEND" + b"\0" * 28), (x + 0x20, bytes(vimg))])
    size = 0x20 + 64 + 0x10 + struct.unpack_from(">I", vimg, 12)[0]
    expect += [("vendorfw", 0, FLASH), ("kernel", x, size), ("rootfs", 0, x)]

    # Seama: 28-byte header, metadata, the kernel; the root file system
    # right at the image's end
    meta = b"dev=/dev/mtdblock/1\0type=firmware\0\0"
    seama = struct.pack(">IHHI16s", 0x5EA3A417, 0, len(meta), len(elf), b"\0" * 16) + meta + elf
    fs = squashfs(work, "seamaroot", {"which": b"seama\n"})
    flashes["seama"] = place([(0, seama), (len(seama), fs)])
    k = 28 + len(meta)
    expect += [("seamafw", 0, FLASH), ("kernel", k, len(seama) - k),
               ("rootfs", len(seama), FLASH - len(seama))]

    # EVA: little-endian magic and kernel length; the root file system at
    # the kernel's end plus 24, rounded up to 64 KiB, plus 256
    eva = struct.pack("<II", 0xFEED1281, len(elf) + 8) + elf
    r = align(len(eva) + 24) + 256
    fs = squashfs(work, "evaroot", {"which": b"eva\n"})
    flashes["eva"] = place([(0, eva), (r, fs)])
    expect += [("evafw", 0, FLASH), ("kernel", 0, len(eva)), ("rootfs", r, FLASH - r)]

    # "rariru": the 512-byte header, version 2: kernel offset, length and root file
    # system offset big-endian at 0x74; that offset holds none, so the root
    # file system is searched from 0x80000
    hdr = bytearray(512)
    struct.pack_into("<I", hdr, 0, 2)
    struct.pack_into(">III", hdr, 0x74, 512, len(elf), 0x60000)
    fs = squashfs(work, "rariruroot", {"which": b"rariru\n"})
    r = 0x80000 + BLOCK
    flashes["rariru"] = place([(0, bytes(hdr) + elf), (r, fs)])
    expect += [("rarirufw", 0, FLASH), ("kernel", 0, 512 + len(elf)), ("rootfs", r, FLASH - r)]

    # WRGG (the 2008 header): big-endian kernel size at 0x6C; the root file
    # system searched from 0x80000
    hdr = bytearray(160)
    hdr[0:16] = b"corvane-wrgg".ljust(16, b"\0")
    struct.pack_into("<I", hdr, 0x24, 0x20080321)
    struct.pack_into(">I", hdr, 0x6C, len(elf))
    fs = squashfs(work, "wrggroot", {"which": b"wrgg\n"})
    r = 0x80000 + 2 * BLOCK
    flashes["wrgg"] = place([(0, bytes(hdr) + elf), (r, fs)])
    expect += [("wrggfw", 0, FLASH), ("kernel", 0, r), ("rootfs", r, FLASH - r)]
    return flashes, expect


class Storage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="bed-storage-") as work:
            flashes, firmware = firmware_flashes(work)
        # mtd0 is the JFFS2 flash (no partitions), the rest in tree order
        cls.expect = [("jffs2flash", 0, JFFS2_FLASH)] + firmware
        mtd = {name: n for n, (name, _, _) in enumerate(cls.expect) if name.endswith("fw")}
        script = ["insmod /lib/modules/bed-helper.ko", "sleep 300", "kmsg", "cat /proc/mtd"]
        script += ["cat /sys/class/mtd/mtd%d/%s" % (n, a) for n in range(len(cls.expect) + 1)
                   for a in ("name", "offset", "size")]
        # each firmware's root file system mounted from its split
        for name in ("uimagefw", "vendorfw", "seamafw", "evafw", "rarirufw", "wrggfw"):
            n = mtd[name] + ([p[0] for p in cls.expect[mtd[name] + 1:mtd[name] + 3]].index("rootfs") + 1)
            script += ["mount squashfs /dev/mtdblock%d /%s" % (n, name), "cat /%s/which" % name]
        script += [
            "mount-rw jffs2 mtd:jffs2flash /jffs",
            "cat /jffs/config.txt", "cat /jffs/small",
            "copy /bed/new.txt /jffs/new.txt",
            "sync", "umount /jffs",
            "mount-rw jffs2 mtd:jffs2flash /jffs",
            "cat /jffs/new.txt", "ls /jffs", "umount /jffs",
            "cat /dev/mtd0", "kmsg",
        ]
        files = {"/lib/firmware/bed/jffs2-flash.bin": jffs2_image(), "/bed/new.txt": NEW_TXT}
        for name, img in flashes.items():
            files["/lib/firmware/bed/%s-flash.bin" % name] = img
        cls.script = script
        cls.run_ = kernelbed.Bed(os.environ["KERNEL_BED"]).boot(script, files=files)
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.cat = {}
        for path, data in cls.run_.lines("cat"):
            cls.cat.setdefault(path, []).append(None if data.startswith("-") else bytes.fromhex(data))
        cls.kmsg = "\n".join(" ".join(w) for w in cls.run_.lines("kmsg"))
        cls.parts = []
        for n in range(len(cls.expect) + 1):
            name = cls.cat.get("/sys/class/mtd/mtd%d/name" % n, [None])[0]
            if name is None:
                break
            offset = cls.cat["/sys/class/mtd/mtd%d/offset" % n][0]
            cls.parts.append((name.decode().strip(), int(offset) if offset else 0,
                              int(cls.cat["/sys/class/mtd/mtd%d/size" % n][0])))

    def test_firmware_partitions(self):
        self.assertTrue(self.run_.finished())
        self.assertEqual(self.parts, self.expect)
        for text in ("2 uimage-fw partitions found on MTD device uimagefw",
                     "2 uimage-fw partitions found on MTD device vendorfw",
                     "2 seama-fw partitions found on MTD device seamafw",
                     "2 eva-fw partitions found on MTD device evafw",
                     "2 rariru-fw partitions found on MTD device rarirufw",
                     "2 wrgg-fw partitions found on MTD device wrggfw",
                     "1 squashfs-split partitions found on MTD device rootfs"):
            self.assertIn(text, self.kmsg)

    def test_root_file_systems_mount_from_the_splits(self):
        for name in ("uimage", "vendor", "seama", "eva", "rariru", "wrgg"):
            self.assertIn(["/%sfw" % name, "0"], self.run_.lines("mount"))
            self.assertEqual(self.cat["/%sfw/which" % name], [name.encode() + b"\n"])

    def test_jffs2_reads_liblzma_nodes(self):
        self.assertEqual(self.run_.lines("mount")[-2:], [["/jffs", "0"], ["/jffs", "0"]])
        self.assertEqual(self.cat["/jffs/config.txt"], [CONFIG_TXT])
        self.assertEqual(self.cat["/jffs/small"], [SMALL])
        self.assertEqual(self.run_.lines("ls"), [["/jffs", "config.txt", "new.txt", "small"]])

    def test_jffs2_writes_lzma_nodes(self):
        self.assertEqual(self.run_.lines("copy"), [["/jffs/new.txt", "0"]])
        self.assertEqual(self.run_.lines("umount"), [["/jffs", "0"], ["/jffs", "0"]])
        # read back through the kernel's decoder after a fresh mount
        self.assertEqual(self.cat["/jffs/new.txt"], [NEW_TXT])
        img = self.cat["/dev/mtd0"][0]
        nodes = walk_jffs2(img)
        ino = [f["ino"] for _, t, f, name in nodes if t == NODE_DIRENT and name == b"new.txt"]
        self.assertEqual(len(ino), 1)
        data = [(f, p) for _, t, f, p in nodes if t == NODE_INODE and f["ino"] == ino[0] and f["dsize"]]
        self.assertTrue(data)
        self.assertEqual({f["compr"] for f, _ in data}, {JFFS2_COMPR_LZMA})
        content = bytearray(len(NEW_TXT))
        for f, stored in sorted(data, key=lambda d: d[0]["version"]):
            self.assertLess(f["csize"], f["dsize"])
            content[f["offset"]:f["offset"] + f["dsize"]] = lzma_unpack(stored, f["dsize"])
        self.assertEqual(bytes(content), NEW_TXT)

    def test_jffs2dump_walks_the_written_image(self):
        with tempfile.NamedTemporaryFile(prefix="bed-jffs2-") as f:
            f.write(self.cat["/dev/mtd0"][0])
            f.flush()
            p = subprocess.run(["/usr/sbin/jffs2dump", "-b", "-c", f.name], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("Wrong", p.stdout + p.stderr)
        listed = [int(m.group(1), 16) for m in re.finditer(r"(?:Inode|Dirent) .*node at (0x[0-9a-f]+)", p.stdout)]
        ours = [n[0] for n in walk_jffs2(self.cat["/dev/mtd0"][0]) if n[1] in (NODE_DIRENT, NODE_INODE)]
        self.assertEqual(listed, ours, p.stdout)
        self.assertIn("name new.txt", p.stdout)


if __name__ == "__main__":
    unittest.main()
