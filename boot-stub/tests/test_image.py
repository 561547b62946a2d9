"""Whole boot images: the image tool's layout read back with independent
tools (readelf, cpio, fdtget), its refusals, and a boot through the stub
into the stand-in kernel."""

import lzma
import os
import re
import struct
import subprocess
import unittest

import bootlib
import vemu
from bootlib import BANNER, STARTING

READELF = "mips-linux-gnu-readelf"
LOAD = vemu.LOAD_ADDRESS
BOOT_ARGS_A3 = 0x12345678


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def make_root(top):
    os.makedirs(os.path.join(top, "bin"))
    os.makedirs(os.path.join(top, "etc", "config"))
    with open(os.path.join(top, "init"), "w") as f:
        f.write("#!/bin/sh\nexec /sbin/init\n")
    os.chmod(os.path.join(top, "init"), 0o755)
    with open(os.path.join(top, "etc", "config", "system"), "w") as f:
        f.write("config system\n\toption hostname 'Corvane'\n")
    os.symlink("busybox", os.path.join(top, "bin", "sh"))
    with open(os.path.join(top, "bin", "busybox"), "wb") as f:
        f.write(os.urandom(3000))


def dts_variant(tmp, name, source):
    path = os.path.join(tmp, name + ".dts")
    with open(path, "w") as f:
        f.write(source)
    out = os.path.join(tmp, name + ".dtb")
    run("dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, path)
    return out


def boot_monitor_vectors(board, argv):
    """The boot monitor's argument vector and an empty environment."""
    area, strings, pointers = 0x80010000, 0x80010100, []
    for text in argv:
        board.write(strings, text + b"\0")
        pointers.append(strings)
        strings += len(text) + 1
    board.write(area, b"".join(struct.pack(">I", p) for p in pointers + [0]))
    board.write(area + 0x80, bytes(4))
    return area, area + 0x80


class Image(bootlib.ImageCase):
    def build(self, dtb=None, name="image"):
        root = self.path(name + ".root")
        make_root(root)
        image, work, _ = self.mkimage("-r", root, "-d", dtb or bootlib.BOARD_DTB, name=name)
        return image, work

    def boot_through(self, image, work, a0=None, a1=None, argv=(b"bootm", b"console=ttyS1,9600"), before=None):
        def setup(board):
            argv_at, envp_at = boot_monitor_vectors(board, list(argv))
            regs = [len(argv) if a0 is None else a0, argv_at if a1 is None else a1, envp_at, BOOT_ARGS_A3]
            board.wanted = regs
            for r, w in zip(vemu.ARG_REGS, regs):
                board.uc.reg_write(r, w & 0xFFFFFFFF)

        board = vemu.Board()
        entry, segments = vemu.elf_segments(image)
        for address, data in segments:
            board.write(address, data)
        setup(board)
        if before:
            before(board)
        board.stop_at(vemu.elf_symbols(os.path.join(work, "kernel.elf"))["hang"], "kernel halted")
        board.stop_at(vemu.elf_symbols(os.path.join(work, "loader.elf"))["hang"], "stub halted")
        board.stop_at(LOAD, "kernel entered", after=2, stop=False)
        kernel_syms = vemu.elf_symbols(os.path.join(work, "kernel.elf"))
        board.stop_at(kernel_syms["__kernel_entry"], "head reached", stop=False)
        board.stop_at(kernel_syms["kernel_entry"], "kernel_entry reached", stop=False)
        self.assertEqual(board.run(entry, 120), "kernel halted", bytes(board.console))
        return board, kernel_syms

    def test_outer_elf_reads_back_with_readelf(self):
        image, work = self.build()
        loader = slurp(os.path.join(work, "loader.bin"))
        size = len(loader)
        header = run(READELF, "-h", image)
        for pattern in [r"Class:\s+ELF32", r"Data:\s+2's complement, big endian", r"Type:\s+EXEC",
                        r"Machine:\s+MIPS R3000", r"Entry point address:\s+0x80060000", r"Flags:\s+0x0\s*$",
                        r"OS/ABI:\s+UNIX - System V", r"Number of program headers:\s+1"]:
            self.assertRegex(header, re.compile(pattern, re.M))
        segments = run(READELF, "-lW", image)
        self.assertRegex(segments, r"LOAD\s+0x001000 0x80060000 0x80060000 0x0*%x 0x0*%x R E 0x1000" % (size, size))
        sections = run(READELF, "-SW", image)
        self.assertRegex(sections, r"\.text\s+PROGBITS\s+80060000 001000 %06x 00\s+AX\s+0\s+0\s+1" % size)
        names = re.findall(r"\]\s+(\.\w+)", sections)
        self.assertEqual(names, [".text", ".symtab", ".strtab", ".shstrtab"])
        symbols = run(READELF, "-sW", image)
        for value, bind, ndx, name in [("80060000", "GLOBAL", "1", "startup"),
                                       ("80060000", "GLOBAL", "1", "_binary_loader_bin_start"),
                                       ("%08x" % (LOAD + size), "GLOBAL", "1", "_binary_loader_bin_end"),
                                       ("%08x" % size, "GLOBAL", "ABS", "_binary_loader_bin_size")]:
            self.assertRegex(symbols, r"%s\s+0 \w+\s+%s\s+DEFAULT\s+%s %s\n" % (value, bind, ndx, name))
        raw = slurp(image)
        self.assertEqual(raw[0x1000:0x1000 + size], loader)
        self.assertEqual(raw[52 + 32:0x1000], bytes(0x1000 - 84))

    def test_payload_layout(self):
        image, work = self.build()
        ksyms = vemu.elf_symbols(os.path.join(work, "kernel.elf"))
        lsyms = vemu.elf_symbols(os.path.join(work, "loader.elf"))
        payload = slurp(os.path.join(work, "payload.bin"))
        loader = slurp(os.path.join(work, "loader.bin"))
        dtb = slurp(bootlib.BOARD_DTB)

        # the stream follows the stub's strings and ends the image
        stream = loader[lsyms["_stream_start"] - vemu.LINK_ADDRESS:]
        self.assertEqual(lsyms["_stream_end"] - vemu.LINK_ADDRESS, len(loader))
        self.assertEqual(stream[0], 0x6D)
        self.assertEqual(struct.unpack_from("<IQ", stream, 1), (0x00800000, len(payload)))
        self.assertEqual(lzma.decompress(stream, format=lzma.FORMAT_ALONE), payload)

        self.assertEqual(payload[:0x400], bytes(0x400))
        jump = struct.unpack_from(">I", payload, 0x400)[0]
        self.assertEqual(jump >> 26, 2)  # j
        self.assertEqual(((jump & 0x3FFFFFF) << 2) | (0x80060400 & 0xF0000000), ksyms["kernel_entry"])
        self.assertEqual(payload[0x404:0x408], bytes(4))  # delay slot
        self.assertEqual(payload[0x408:0x410], b"CMDLINE:")
        self.assertEqual(payload[0x410:0x810], bytes(1024))
        self.assertEqual(ksyms["__image_cmdline"], LOAD + 0x410)

        start, end = ksyms["__irf_start"] - LOAD, ksyms["__irf_end"] - LOAD
        self.assertEqual(start % 4, 0)
        self.assertEqual(payload[start:start + 6], b"070701")
        length_at = ksyms["__initramfs_size"] - LOAD
        self.assertEqual(payload[length_at - 4:length_at], bytes(4))
        self.assertEqual(struct.unpack_from(">I", payload, length_at)[0], end - start)
        self.assertEqual(ksyms["__appended_dtb"] - LOAD, length_at + 4)
        self.assertEqual(payload[length_at + 4:], dtb)
        self.assertLess(ksyms["__bss_end"], vemu.LINK_ADDRESS)
        self.assertGreaterEqual(ksyms["__bss_start"], LOAD + len(payload))

    def test_root_archive_reads_back_with_cpio(self):
        root = self.path("root")
        make_root(root)
        archive = self.path("root.cpio")
        subprocess.run([bootlib.BOOTIMG, "cpio", root, archive], check=True)
        with open(archive, "rb") as f:
            data = f.read()
        self.assertEqual(len(data) % 512, 0)
        listing = subprocess.run(["cpio", "-itv", "--quiet"], input=data, capture_output=True, check=True).stdout.decode()
        entries = {line.split()[-1] if "->" not in line else line.split()[-3]: line for line in listing.splitlines()}
        for name, mode, device in [("dev/console", "crw-------", "5,"), ("dev/null", "crw-rw-rw-", "1,"),
                                   ("dev/zero", "crw-rw-rw-", "1,"), ("dev/tty", "crw-rw-rw-", "5,"),
                                   ("dev/tty0", "crw-rw----", "4,"), ("dev/tty1", "crw-rw----", "4,"),
                                   ("dev/random", "crw-rw-rw-", "1,"), ("dev/urandom", "crw-rw-rw-", "1,")]:
            self.assertIn(name, entries)
            self.assertTrue(entries[name].startswith(mode), entries[name])
            self.assertIn(" root     root ", entries[name].replace("0        0", "root     root"))
            self.assertIn(device, entries[name])
        self.assertRegex(entries["dev/console"], r"5,\s+1 ")
        self.assertRegex(entries["dev/urandom"], r"1,\s+9 ")
        self.assertTrue(entries["init"].startswith("-rwxr-xr-x"))
        self.assertIn("bin/sh -> busybox", listing)
        # unpack it with cpio and compare the files
        out = self.path("unpacked")
        os.makedirs(out)
        subprocess.run(["cpio", "-id", "--quiet", "--no-absolute-filenames", "--nonmatching", "dev/*"],
                       input=data, cwd=out, check=True, capture_output=True)
        for rel in ["init", "etc/config/system", "bin/busybox"]:
            with open(os.path.join(root, rel), "rb") as a, open(os.path.join(out, rel), "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)
        self.assertEqual(os.readlink(os.path.join(out, "bin", "sh")), "busybox")

    def test_boot_into_the_stand_in_kernel(self):
        image, work = self.build()
        board, ksyms = self.boot_through(image, work)
        console = bytes(board.console)
        self.assertTrue(console.startswith(BANNER + b"Decompressing kernel... done!\n\r" + STARTING), console)
        self.assertEqual(board.regs_at["kernel entered"], board.wanted)
        self.assertIn("head reached", board.regs_at)
        self.assertIn("kernel_entry reached", board.regs_at)
        archive_size = ksyms["__irf_end"] - ksyms["__irf_start"]
        dtb_size = os.path.getsize(bootlib.BOARD_DTB)
        report = console[len(BANNER) + len(b"Decompressing kernel... done!\n\r") + len(STARTING):]
        expect = ("\nCorvane stand-in kernel\n"
                  f"boot arguments: a0=00000002 a1=80010000 a2=80010080 a3={BOOT_ARGS_A3:08x}\n"
                  f"device tree: appended at {ksyms['__appended_dtb']:08x}, {dtb_size} bytes\n"
                  "firmware command line: \"console=ttyS1,9600\"\n"
                  "kernel command line: \"console=ttyS0,115200n8 rootfstype=squashfs,jffs2\"\n"
                  "model: TP-Link DOZ225 v3\n"
                  "board: voridu,ruz225-e3\n"
                  f"root file system: {archive_size} bytes at {ksyms['__irf_start']:08x}, 16 entries, /init present\n"
                  "stand-in kernel halted\n")
        self.assertEqual(report, expect.replace("\n", "\n\r").encode())

    def test_device_tree_choices_of_the_kernel(self):
        no_bootargs = dts_variant(self.tmp, "nobootargs", '/dts-v1/;\n/ { model = "m"; compatible = "c"; chosen { }; };\n')
        bad_magic = self.path("bad.dtb")
        with open(bootlib.BOARD_DTB, "rb") as f:
            blob = bytearray(f.read())
        cases = [
            ("no bootargs: the firmware line", no_bootargs, {}, [
                b"kernel command line: \"console=ttyS1,9600 rootfstype=squashfs,jffs2\"", b"model: m"]),
            ("firmware vector not in kseg0", no_bootargs, {"a1": 0x00010000}, [
                b"firmware command line: \"\"", b"kernel command line: \" rootfstype=squashfs,jffs2\""]),
        ]
        for name, dtb, regs, expect in cases:
            with self.subTest(name):
                image, work = self.build(dtb, name=name.replace(" ", "_").replace(":", ""))
                board, _ = self.boot_through(image, work, **regs)
                for text in expect:
                    self.assertIn(text, bytes(board.console).replace(b"\r", b""))
        # A blob without the magic is no device tree, unless a0 = -2 names one.
        blob[0] ^= 0xFF
        with open(bad_magic, "wb") as f:
            f.write(blob)
        self.assertNotEqual(subprocess.run([bootlib.MKIMAGE, "-r", self.tmp, "-d", bad_magic, "-o", self.path("x.elf")],
                                           capture_output=True).returncode, 0)

    def test_blob_named_by_the_boot_monitor(self):
        # A payload whose appended blob lost its magic: the kernel takes the
        # blob the boot monitor names with a0 = -2, or none at all.
        image, work = self.build()
        payload = bytearray(slurp(os.path.join(work, "payload.bin")))
        ksyms = vemu.elf_symbols(os.path.join(work, "kernel.elf"))
        payload[ksyms["__appended_dtb"] - LOAD] ^= 0xFF
        with open(self.path("broken.bin"), "wb") as f:
            f.write(payload)
        subprocess.run([bootlib.BOOTIMG, "pack", self.path("broken.bin"), self.path("broken.lzma")], check=True)
        broken, _, _ = self.mkimage("-s", self.path("broken.lzma"), name="broken")
        blob_at = 0x80020000
        for a0, a1, expect in [(2, None, b"device tree: none\n"),
                               (0xFFFFFFFE, blob_at, b"device tree: from the boot monitor at %08x\n" % blob_at)]:
            with self.subTest(a0=a0):
                def written(board):
                    board.write(blob_at, slurp(bootlib.BOARD_DTB))
                board, _ = self.boot_through(broken, work, a0=a0, a1=a1, before=written)
                console = bytes(board.console).replace(b"\r", b"")
                self.assertIn(expect, console)
                if a0 == 0xFFFFFFFE:
                    self.assertIn(b"model: TP-Link DOZ225 v3\n", console)

    def test_tool_refuses_what_cannot_fit(self):
        room = 0x81800000 - 0x80060000
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(room + 1)
        kernel = self.path("kernel.bin")
        with open(kernel, "wb") as f:
            f.write(bytes(0x1000))
        not_cpio = self.path("root.tar")
        with open(not_cpio, "wb") as f:
            f.write(b"ustar" + bytes(600))
        def stream_file(name, data):
            with open(self.path(name), "wb") as f:
                f.write(data)
            return self.path(name)
        header = bytes([0x5D, 0, 0, 0x80, 0])
        empty = stream_file("empty.lzma", b"")
        short = stream_file("short.lzma", header + bytes(7))
        unknown = stream_file("unknown.lzma", header + b"\xff" * 8 + bytes(8))
        oversized = stream_file("oversized.lzma", header + struct.pack("<Q", room + 1) + bytes(8))
        cases = [
            ("empty stream", [bootlib.MKIMAGE, "-s", empty, "-o", self.path("o")],
             "the kernel stream of 0 bytes is shorter than the 13-byte LZMA header"),
            ("stream shorter than its header", [bootlib.MKIMAGE, "-s", short, "-o", self.path("o")],
             "the kernel stream of 12 bytes is shorter than the 13-byte LZMA header"),
            ("stream of unknown size", [bootlib.MKIMAGE, "-s", unknown, "-o", self.path("o")],
             "the kernel stream does not say its unpacked size"),
            ("stream too big to unpack", [bootlib.MKIMAGE, "-s", oversized, "-o", self.path("o")],
             "the kernel stream unpacks to %d bytes, more than the %d bytes between the load address 0x80060000 "
             "and the stub's link address 0x81800000" % (room + 1, room)),
            ("payload too big", [bootlib.BOOTIMG, "pack", big, self.path("o")],
             "the payload of %d bytes does not fit the %d bytes between the load address 0x80060000 and the boot stub "
             "at 0x81800000" % (room + 1, room)),
            ("loader too big", [bootlib.BOOTIMG, "wrap", big, self.path("o")],
             "the loader image of %d bytes does not fit between 0x80060000 and the stub's link address 0x81800000"
             % (room + 1)),
            ("device tree elsewhere", [bootlib.MKIMAGE, "-k", kernel, "-a", "0x80062000", "-d", bootlib.BOARD_DTB,
                                       "-o", self.path("o")],
             "the kernel image ends at 0x80061000 but looks for its device tree at 0x80062000"),
            ("not a device tree", [bootlib.MKIMAGE, "-k", kernel, "-a", "0x80061000", "-d", kernel, "-o", self.path("o")],
             "the device tree is not a flattened device tree blob"),
            ("not a newc archive", [bootlib.MKIMAGE, "-r", not_cpio, "-d", bootlib.BOARD_DTB, "-o", self.path("o")],
             "is not a \"070701\" (newc) cpio archive"),
            ("no device tree", [bootlib.MKIMAGE, "-r", not_cpio, "-o", self.path("o")], "no device tree given"),
        ]
        for name, cmd, message in cases:
            with self.subTest(name):
                p = subprocess.run(cmd, capture_output=True, text=True)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(message, p.stderr)
                self.assertFalse(os.path.exists(self.path("o")))

    def test_stream_that_fits_is_taken(self):
        # The whole header and a size that fits: the stub gets the stream as it is.
        room = 0x81800000 - 0x80060000
        for size in [0, room]:
            with self.subTest(size=size):
                path = self.path("fits.lzma")
                with open(path, "wb") as f:
                    f.write(bytes([0x5D, 0, 0, 0x80, 0]) + struct.pack("<Q", size))
                self.mkimage("-s", path, name="fits%d" % size)

    def test_kernel_image_of_its_own(self):
        # A raw kernel image with everything built in, device tree position given.
        kernel = self.path("kernel.bin")
        with open(kernel, "wb") as f:
            f.write(bytes(0x400) + bytes(0x1C00))
        image, work, _ = self.mkimage("-k", kernel, "-a", "0x80062000", "-d", bootlib.BOARD_DTB)
        payload = slurp(os.path.join(work, "payload.bin"))
        self.assertEqual(payload[0x2000:], slurp(bootlib.BOARD_DTB))


class DeviceTree(unittest.TestCase):
    def get(self, node, prop, kind=None):
        cmd = ["fdtget"] + (["-t", kind] if kind else []) + [bootlib.BOARD_DTB, node, prop]
        return run(*cmd).strip()

    def test_names_the_system_relies_on(self):
        cases = [
            ("/", "model", None, "TP-Link DOZ225 v3"),
            ("/", "compatible", None, "voridu,ruz225-e3 qca,qca9563"),
            ("/chosen", "bootargs", None, "console=ttyS0,115200n8"),
            ("/aliases", "label-mac-device", None, "/ahb/eth@19000000"),
            ("/aliases", "led-boot", None, "/leds/status_green"),
            ("/aliases", "led-running", None, "/leds/status_green"),
            ("/aliases", "led-failsafe", None, "/leds/status_amber"),
            ("/aliases", "led-upgrade", None, "/leds/status_amber"),
            ("/leds", "compatible", None, "gpio-leds"),
            ("/leds/status_green", "label", None, "green:status"),
            ("/leds/status_green", "default-state", None, "on"),
            ("/leds/status_amber", "label", None, "amber:status"),
            ("/keys", "compatible", None, "gpio-keys"),
            ("/keys/reset", "label", None, "Reset button"),
            ("/keys/reset", "linux,code", "x", "198"),
            ("/keys/reset", "debounce-interval", "u", "60"),
            ("/cpus/cpu@0", "compatible", None, "mips,mips74Kc"),
            ("/ahb/uart@18020000", "compatible", None, "ns16550a"),
            ("/ahb/uart@18020000", "reg-shift", "u", "2"),
            ("/ahb/uart@18020000", "reg-io-width", "u", "4"),
            ("/ahb/gpio@18040000", "ngpios", "x", "18"),
            ("/ahb/gpio@18040000", "#gpio-cells", "u", "2"),
            ("/ahb/eth@19000000", "compatible", None, "qca,qca9560-eth syscon"),
            ("/ahb/eth@19000000", "status", None, "okay"),
            ("/ahb/eth@19000000", "phy-mode", None, "sgmii"),
            ("/ahb/eth@19000000/mdio/ethernet-phy@4", "reg", "u", "4"),
            ("/ahb/eth@1a000000", "status", None, "disabled"),
            ("/ahb/eth@1a000000/mdio/switch@1f", "compatible", None, "qca,ar8229"),
            ("/ahb/wmac@18100000", "compatible", None, "qca,qca9560-wmac"),
            ("/ahb/pcie-controller@18250000", "status", None, "okay"),
            ("/ahb/usb@1b000000", "status", None, "disabled"),
            ("/ahb/usb@1b400000", "status", None, "disabled"),
            ("/usb-phy", "status", None, "disabled"),
            ("/ahb/spi@1f000000/flash@0", "compatible", None, "jedec,spi-nor"),
            ("/ahb/spi@1f000000/flash@0", "spi-max-frequency", "u", "25000000"),
        ]
        for node, prop, kind, expect in cases:
            with self.subTest(node=node, prop=prop):
                self.assertEqual(self.get(node, prop, kind), expect)

    def test_flash_partitions(self):
        base = "/ahb/spi@1f000000/flash@0/partitions"
        nodes = run("fdtget", "-l", bootlib.BOARD_DTB, base).split()
        table = []
        for n in nodes:
            label = self.get(f"{base}/{n}", "label")
            reg = tuple(int(v, 16) for v in self.get(f"{base}/{n}", "reg", "x").split())
            props = run("fdtget", "-p", bootlib.BOARD_DTB, f"{base}/{n}").split()
            table.append((label, reg, "read-only" in props))
        self.assertEqual(table, [
            ("u-boot", (0x000000, 0x020000), True),
            ("partition-table", (0x020000, 0x010000), True),
            ("info", (0x030000, 0x010000), True),
            ("firmware", (0x040000, 0xD80000), False),
            ("config", (0xDC0000, 0x030000), True),
            ("log", (0xF30000, 0x0C0000), True),
            ("art", (0xFF0000, 0x010000), True),
        ])
        self.assertEqual(self.get(f"{base}/partition@40000", "compatible"), "corvane,elf")

    def test_mac_and_calibration_sources(self):
        info = int(self.get("/ahb/spi@1f000000/flash@0/partitions/partition@30000", "phandle", "x"), 16)
        art = int(self.get("/ahb/spi@1f000000/flash@0/partitions/partition@ff0000", "phandle", "x"), 16)
        gpio = int(self.get("/ahb/gpio@18040000", "phandle", "x"), 16)
        cases = [
            ("/ahb/eth@19000000", "mtd-mac-address", [info, 8]),
            ("/ahb/wmac@18100000", "mtd-mac-address", [info, 8]),
            ("/ahb/wmac@18100000", "mtd-cal-data", [art, 0x1000]),
            ("/leds/status_green", "gpios", [gpio, 7, 0]),
            ("/leds/status_amber", "gpios", [gpio, 9, 0]),
            ("/keys/reset", "gpios", [gpio, 2, 1]),
            ("/ahb/eth@19000000/mdio", "reset-gpios", [gpio, 11, 1]),
        ]
        for node, prop, cells in cases:
            with self.subTest(node=node, prop=prop):
                self.assertEqual([int(v, 16) for v in self.get(node, prop, "x").split()], cells)
        props = run("fdtget", "-p", bootlib.BOARD_DTB, "/ahb/eth@19000000").split()
        self.assertIn("qca956x-serdes-fixup", props)


if __name__ == "__main__":
    unittest.main()
