"""Shared pieces of the boot stub's emulator tests: packing streams, building
images with the image tool in a test's own temporary directory, and a
minimal range encoder for streams no real encoder writes."""

import lzma
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "emu"))

import vemu  # noqa: E402

BUILD = os.environ.get("BOOT_STUB_BUILD", "")
MKIMAGE = os.path.join(BUILD, "mkimage")
BOOTIMG = os.environ.get("BOOTIMG", os.path.join(BUILD, "bootimg"))
BOARD_DTB = os.environ.get("BOARD_DTB", "")

BANNER = (b"\n\r\n\rCorvane kernel loader for AR7XXX/AR9XXX\n\r"
          b"Voridu RUZ225-E3 boot stub\n\r")
HALTED = b"\n\rSystem halted!\n\r"
STARTING = b"Starting kernel at 80060000...\n\r\n\r"


def xz_stream(data, lc=1, lp=2, pb=2, dict_size=8 << 20, size=None):
    """An LZMA-alone stream as xz writes it, with the real (or given) size
    patched into the header in place of xz's "unknown"."""
    s = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}]))
    s[5:13] = struct.pack("<Q", len(data) if size is None else size)
    return bytes(s)


def kernel_like(size, seed=1):
    """Compressible, code-like bytes with some noise."""
    import random
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        k = rng.randrange(4)
        if k == 0:
            out += b"".join(struct.pack(">I", 0x27BD0000 | rng.randrange(0x10000)) for _ in range(32))
        elif k == 1:
            out += b"console=ttyS0,115200n8 rootfstype=squashfs,jffs2 "
        elif k == 2:
            out += bytes(rng.randrange(256) for _ in range(64))
        else:
            out += bytes([rng.randrange(256)]) * rng.randrange(100)
    return bytes(out[:size])


class RangeEncoder:
    """Codes bits at a fresh probability (1024 of 2048): valid as long as
    every probability cell is used once, which holds for the short
    sequences the tests write."""

    def __init__(self):
        self.low, self.range, self.cache, self.cache_size, self.out = 0, 0xFFFFFFFF, 0, 1, bytearray()

    def bit(self, b):
        bound = (self.range >> 11) * 1024
        if b:
            self.low += bound
            self.range -= bound
        else:
            self.range = bound
        self._normalise()

    def bits(self, value, count):
        for i in reversed(range(count)):
            self.bit((value >> i) & 1)

    def _normalise(self):
        while self.range < (1 << 24):
            self.range = (self.range << 8) & 0xFFFFFFFF
            self._shift_low()

    def _shift_low(self):
        if (self.low & 0xFFFFFFFF) < 0xFF000000 or self.low >> 32:
            carry = self.low >> 32
            temp = self.cache
            while True:
                self.out.append((temp + carry) & 0xFF)
                temp = 0xFF
                self.cache_size -= 1
                if self.cache_size == 0:
                    break
            self.cache = (self.low >> 24) & 0xFF
        self.cache_size += 1
        self.low = (self.low & 0x00FFFFFF) << 8

    def literal(self, c):
        self.bit(0)
        self.bits(c, 8)

    def short_rep(self):
        for b in (1, 1, 0, 0):
            self.bit(b)

    def stream(self, properties, size, dictionary=0x00800000):
        for _ in range(5):
            self._shift_low()
        return bytes([properties]) + struct.pack("<IQ", dictionary, size) + bytes(self.out)


class ImageCase(unittest.TestCase):
    """A test with its own temporary directory for images."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="boot-stub-test.")
        self.tmp = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)

    def mkimage(self, *args, name="image", check=True):
        """Runs the image tool; returns (image, work dir, completed process)."""
        work = self.path(name + ".work")
        image = self.path(name + ".elf")
        p = subprocess.run([MKIMAGE, "-w", work, "-o", image, *args], capture_output=True, text=True)
        if check and p.returncode != 0:
            self.fail(f"mkimage failed: {p.stderr}")
        return image, work, p

    def stub_image(self, stream, name="image"):
        path = self.path(name + ".lzma")
        with open(path, "wb") as f:
            f.write(stream)
        # Unchecked: these streams test the stub's own checks.
        image, work, _ = self.mkimage("-u", "-s", path, name=name)
        return image, os.path.join(work, "loader.elf")

    def boot(self, stream, args=(0, 0, 0, 0), **kw):
        image, loader_elf = self.stub_image(stream)
        board = vemu.boot_image(image, loader_elf=loader_elf, args=args, **kw)
        board.loader_elf = loader_elf
        board.symbols = vemu.elf_symbols(loader_elf)
        return board
