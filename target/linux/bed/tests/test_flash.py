#!/usr/bin/python3
"""Flash splitting and the MAC address from flash inside the booted bed
kernel. The board's flash node (its fixed partitions, "corvane,elf" on
"firmware") registers as a RAM flash holding a 16 MiB image: the vendor
areas, the info block with MAC addresses, and in "firmware" a boot image
made by this tree's image tool followed by a squashfs from mksquashfs. A
second RAM flash holds a TRX image for the "cybertan-trx" parser.

    KERNEL_BED=<build-bed OUT> MKIMAGE=... BOARD_DTB=... python3 -m unittest test_flash
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

BLOCK = 0x10000
FIRMWARE = 0x40000
FIRMWARE_SIZE = 0xD80000
INFO = 0x30000
BOARD_MAC = bytes.fromhex("001a2b3c4d5e")
INC_MAC = bytes.fromhex("021122334 4ff".replace(" ", ""))
MULTICAST_MAC = b"\xff" * 6
TRX_SIZE = 0x200000


def align(n, a=BLOCK):
    return (n + a - 1) // a * a


def squashfs(work, name, files):
    d = os.path.join(work, name)
    os.makedirs(d)
    for fname, data in files.items():
        with open(os.path.join(d, fname), "wb") as f:
            f.write(data)
    out = os.path.join(work, name + ".sqfs")
    subprocess.run(["mksquashfs", d, out, "-noappend", "-comp", "xz", "-all-root", "-quiet"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def boot_image(work):
    """A boot image of this tree's image tool (the stand-in kernel)."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    with open(os.path.join(root, "init"), "w") as f:
        f.write("#!/bin/sh\n")
    elf = os.path.join(work, "firmware.elf")
    subprocess.run([os.environ["MKIMAGE"], "-r", root, "-d", os.environ["BOARD_DTB"], "-o", elf],
                   check=True)
    with open(elf, "rb") as f:
        return f.read()


def board_flash(work):
    image = boot_image(work)
    fs = squashfs(work, "rootfs", {"hello": b"hello from the squashfs\n"})
    rootfs_at = align(len(image))
    flash = bytearray(b"\xff" * 0x1000000)
    flash[INFO + 8:INFO + 14] = BOARD_MAC
    flash[INFO + 0x10:INFO + 0x16] = INC_MAC
    flash[INFO + 0x18:INFO + 0x1e] = MULTICAST_MAC
    flash[FIRMWARE:FIRMWARE + len(image)] = image
    flash[FIRMWARE + rootfs_at:FIRMWARE + rootfs_at + len(fs)] = fs
    bytes_used = struct.unpack_from("<Q", fs, 40)[0]
    return bytes(flash), len(image), rootfs_at, bytes_used


def trx_flash(work):
    fs = squashfs(work, "trxroot", {"trx": b"trx root\n"})
    kernel = b"K" * 0x30000
    uimage = struct.pack(">IIIIIIIBBBB32s", 0x27051956, 0, 0, len(kernel), 0x80060000,
                         0x80060000, 0, 5, 5, 2, 0, b"trx kernel") + kernel
    rootfs_at = align(32 + 28 + len(uimage))
    r = rootfs_at - 32
    trx = b"HDR0" + struct.pack("<IIIIII", TRX_SIZE - 32, 0, 0x10000, 28, r, 0)
    img = bytearray(b"\xff" * TRX_SIZE)
    img[0:32] = b"VENDOR-HEADER".ljust(32, b"\0")
    img[32:60] = trx
    img[60:60 + len(uimage)] = uimage
    img[rootfs_at:rootfs_at + len(fs)] = fs
    return bytes(img), r


def lzma_flash(work):
    """A bare LZMA kernel, then a squashfs three erase blocks in."""
    data = b"kernel" * 20000
    kernel = bytearray(subprocess.run(["xz", "--format=lzma", "-c"], input=data,
                                      capture_output=True, check=True).stdout)
    kernel[5:13] = struct.pack("<Q", len(data))  # xz leaves the size unknown
    fs = squashfs(work, "lzmaroot", {"lz": b"lzma root\n"})
    img = bytearray(b"\xff" * 0x200000)
    img[0:len(kernel)] = kernel
    img[3 * BLOCK:3 * BLOCK + len(fs)] = fs
    return bytes(img)


SCRIPT = ["insmod /lib/modules/bed-helper.ko", "sleep 500", "kmsg", "cat /proc/mtd", "cat /dev/mtd18"]
SCRIPT += ["cat /sys/class/mtd/mtd%d/%s" % (n, a) for n in range(20) for a in ("name", "offset", "size")]
SCRIPT += ["mount squashfs /dev/mtdblock5 /mnt", "cat /mnt/hello",
           "mount squashfs /dev/mtdblock12 /trx", "cat /trx/trx"]
MAC_NODES = ["ahb/eth@19000000", "ahb/wmac@18100000", "bed-mac/increment",
             "bed-mac/increment-byte-6", "bed-mac/multicast", "bed-mac/increment-third"]
SCRIPT += ["cat /proc/device-tree/%s/mac-address" % n for n in MAC_NODES]
# "rootfs_data" (erased flash) as the writable JFFS2 file system: formatted
# at the first mount, a file kept across a second one
DATA = b"settings kept in rootfs_data\n" * 200
SCRIPT += ["mount-rw jffs2 mtd:rootfs_data /data", "copy /bed/data.txt /data/data.txt", "sync",
           "umount /data", "mount-rw jffs2 mtd:rootfs_data /data", "cat /data/data.txt", "umount /data"]


class Flash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory(prefix="bed-flash-") as work:
            flash, cls.image_len, cls.rootfs_at, cls.squashfs_len = board_flash(work)
            trx, cls.trx_r = trx_flash(work)
            lzma = lzma_flash(work)
        bed = kernelbed.Bed(os.environ["KERNEL_BED"])
        cls.run_ = bed.boot(SCRIPT, files={"/lib/firmware/bed/board-flash.bin": flash,
                                           "/lib/firmware/bed/trx-flash.bin": trx,
                                           "/lib/firmware/bed/lzma-flash.bin": lzma,
                                           "/lib/firmware/bed/c1.bin": b"\x11" * 0x20000,
                                           "/lib/firmware/bed/c2.bin": b"\x22" * 0x20000,
                                           "/bed/data.txt": DATA})
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.cat = {}
        for path, data in cls.run_.lines("cat"):
            cls.cat[path] = None if data.startswith("-") else bytes.fromhex(data)
        cls.kmsg = "\n".join(" ".join(w) for w in cls.run_.lines("kmsg"))
        cls.parts = []
        for n in range(20):
            name = cls.cat.get("/sys/class/mtd/mtd%d/name" % n)
            if name is None:
                break
            offset = cls.cat["/sys/class/mtd/mtd%d/offset" % n]  # none for a whole device
            cls.parts.append((name.decode().strip(), int(offset) if offset else 0,
                              int(cls.cat["/sys/class/mtd/mtd%d/size" % n])))

    def test_partitions(self):
        rootfs_size = FIRMWARE_SIZE - self.rootfs_at
        data_at = align(FIRMWARE + self.rootfs_at + self.squashfs_len) - FIRMWARE - self.rootfs_at
        expect = [
            ("u-boot", 0, 0x20000), ("partition-table", 0x20000, 0x10000),
            ("info", 0x30000, 0x10000), ("firmware", 0x40000, 0xD80000),
            # inside "firmware": the boot image, then the squashfs at the next
            # erase block; rootfs_data from the block after the squashfs
            ("kernel", 0, self.rootfs_at), ("rootfs", self.rootfs_at, rootfs_size),
            ("rootfs_data", self.rootfs_at + data_at, (rootfs_size - data_at) // BLOCK * BLOCK),
            ("config", 0xDC0000, 0x30000), ("log", 0xF30000, 0xC0000), ("art", 0xFF0000, 0x10000),
            # the TRX flash: a second "rootfs" is never split
            ("header", 0, 60), ("kernel", 60, self.trx_r - 28),
            ("rootfs", self.trx_r + 32, TRX_SIZE - self.trx_r - 32),
            # a bare LZMA kernel: the root file system searched from the
            # second erase block
            ("lzmafw", 0, 0x200000), ("kernel", 0, 3 * BLOCK), ("rootfs", 3 * BLOCK, 0x200000 - 3 * BLOCK),
            # two RAM flashes, then their concatenation's partition across the seam
            ("c1", 0, 0x20000), ("c2", 0, 0x20000), ("joined", 0x1fff0, 0x20),
        ]
        self.assertEqual(self.parts, expect)
        self.assertLess(self.image_len, self.rootfs_at)

    def test_concatenation(self):
        self.assertEqual(self.cat["/dev/mtd18"], b"\x11" * 16 + b"\x22" * 16)
        self.assertIn('Creating 1 MTD partitions on "bed-concat":', self.kmsg)

    def test_proc_mtd(self):
        lines = self.cat["/proc/mtd"].decode().splitlines()
        self.assertEqual(lines[0], "dev:    size   erasesize  name")
        names = [line.split('"')[1] for line in lines[1:]]
        self.assertEqual(names, [p[0] for p in self.parts])
        self.assertIn('mtd6: %08x 00010000 "rootfs_data"' % self.parts[6][2], lines)

    def test_parser_messages(self):
        for text in ("2 elf-loader-fw partitions found on MTD device firmware",
                     "1 squashfs-split partitions found on MTD device rootfs",
                     "3 cybertan-trx partitions found on MTD device trxflash",
                     "2 lzma-fw partitions found on MTD device lzmafw"):
            self.assertIn(text, self.kmsg)

    def test_squashfs_mounts_from_the_split(self):
        self.assertIn(["/mnt", "0"], self.run_.lines("mount"))
        self.assertEqual(self.cat["/mnt/hello"], b"hello from the squashfs\n")
        self.assertEqual(self.cat["/trx/trx"], b"trx root\n")

    def test_rootfs_data_takes_jffs2(self):
        self.assertEqual(self.run_.lines("mount")[-2:], [["/data", "0"], ["/data", "0"]])
        self.assertEqual(self.run_.lines("copy"), [["/data/data.txt", "0"]])
        self.assertEqual(self.cat["/data/data.txt"], DATA)

    def test_mac_from_flash(self):
        def mac(node):
            return self.cat["/proc/device-tree/%s/mac-address" % node]
        # the label MAC, the Ethernet MAC and the radio MAC: info offset 8
        self.assertEqual(mac("ahb/eth@19000000"), BOARD_MAC)
        self.assertEqual(mac("ahb/wmac@18100000"), BOARD_MAC)
        # increment 1 on a last byte 0xFF: 0x00, no carry
        self.assertEqual(mac("bed-mac/increment"), INC_MAC[:5] + b"\x00")
        self.assertEqual(mac("bed-mac/increment-third"), bytes.fromhex("001a3b3c4d5e"))
        # increment byte 6 and a multicast flash MAC fall back to the tree's
        # own properties and store nothing
        self.assertIsNone(mac("bed-mac/increment-byte-6"))
        self.assertIsNone(mac("bed-mac/multicast"))
        self.assertIn("bed-mac: /bed-mac/increment-byte-6 0 02:00:00:00:00:06", self.kmsg)
        self.assertIn("bed-mac: /bed-mac/multicast 0 02:00:00:00:00:18", self.kmsg)
        self.assertIn("bed-mac: /ahb/eth@19000000 0 00:1a:2b:3c:4d:5e", self.kmsg)


if __name__ == "__main__":
    unittest.main()
