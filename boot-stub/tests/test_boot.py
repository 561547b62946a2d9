"""The whole boot stub on the emulated board: start-up, unpacking, hand-over
to the kernel, and every way it halts."""

import os
import struct
import unittest

import bootlib
import vemu
from bootlib import BANNER, HALTED, STARTING

LOAD = vemu.LOAD_ADDRESS
LINK = vemu.LINK_ADDRESS
D_WRITEBACK_INVALIDATE = 0x15
I_INVALIDATE = 0x10
BOOT_ARGS = (2, 0x80001F00, 0x80001F80, 0xDEADBEEF)
OK_CONSOLE = BANNER + b"Decompressing kernel... done!\n\r" + STARTING


def lines(ops, op):
    return [a for o, a in ops if o == op]


def paired(ops, first, last):
    """The cache operations on [first, last], each line D then I."""
    expect = []
    for a in range(first, last + 1, 32):
        expect += [(D_WRITEBACK_INVALIDATE, a), (I_INVALIDATE, a)]
    return expect


class Boot(bootlib.ImageCase):
    def test_unpacks_and_starts_the_kernel(self):
        data = bootlib.kernel_like(300 * 1024) + os.urandom(20000)
        board = self.boot(bootlib.xz_stream(data), args=BOOT_ARGS)
        self.assertEqual(board.stopped, "kernel entered")
        self.assertEqual(bytes(board.console), OK_CONSOLE)
        self.assertEqual(board.read(LOAD, len(data)), data)
        self.assertEqual(board.regs_at["kernel entered"], list(BOOT_ARGS))

        syms = board.symbols
        copy_end = syms["_copy_end"]
        self.assertEqual(copy_end % 32, 0)
        self.assertEqual(copy_end, (syms["_image_end"] + 31) // 32 * 32)
        # the moved image is written back line by line, then the payload
        moved = paired(board.cache_ops, LINK, copy_end - 32)
        unpacked = paired(board.cache_ops, LOAD, (LOAD + len(data) - 1) // 32 * 32)
        self.assertEqual(board.cache_ops, moved + unpacked)

    def test_moved_image_is_the_loaded_image(self):
        data = bootlib.kernel_like(5000)
        stream = bootlib.xz_stream(data)
        image, loader_elf = self.stub_image(stream)
        _, segments = vemu.elf_segments(image)
        loaded = segments[0][1]
        seen = {}

        def at_loader_run(b):
            seen["copy"] = b.read(LINK, len(loaded))
            seen["data"] = b.read(syms["_data_start"], 32)
            seen["sp"] = b.reg(vemu.m.UC_MIPS_REG_SP)
            seen["status"] = b.reg(vemu.m.UC_MIPS_REG_CP0_STATUS)

        syms = vemu.elf_symbols(loader_elf)
        board = vemu.Board()
        board.write(LOAD, loaded)
        board.write(syms["_data_start"], b"\xEE" * 32)  # left-overs of the boot monitor
        board.stop_at(syms["loader_run"], "loader_run")
        board.run(LOAD)
        at_loader_run(board)
        self.assertEqual(seen["copy"], loaded)
        self.assertEqual(seen["data"], bytes(32))
        self.assertEqual(seen["sp"], syms["_stack_top"] - 16)
        self.assertEqual(syms["_stack_top"], syms["_data_start"] + 32 + 8192)
        self.assertEqual(syms["_work_area"], syms["_stack_top"])
        self.assertEqual(seen["status"] & 0x1F, 0)
        self.assertTrue(seen["status"] & (1 << 28))
        self.assertEqual(syms["_stream_start"], syms["_image_end"] - len(stream))

    def test_started_at_link_address_skips_the_move_but_zeroes_data(self):
        data = bootlib.kernel_like(20000)
        image, loader_elf = self.stub_image(bootlib.xz_stream(data))
        syms = vemu.elf_symbols(loader_elf)
        _, segments = vemu.elf_segments(image)
        loaded = segments[0][1]
        board = vemu.Board()
        board.write(LINK, loaded)
        board.write(LOAD, b"\x55" * 4096)  # nothing must be read from the load address
        board.write(syms["_data_start"], b"\xEE" * 32)
        code = loaded[:syms["_stream_start"] - LINK]
        board.trace_cache(code, LINK)
        board.stop_at(syms["loader_run"], "loader_run", stop=False)
        board.stop_at(syms["hang"], "halted")
        board.stop_at(LOAD, "kernel entered")
        for r, w in zip(vemu.ARG_REGS, BOOT_ARGS):
            board.uc.reg_write(r, w)
        zeroed = {}
        board.uc.hook_add(vemu.UC_HOOK_CODE,
                          lambda uc, a, s, d: zeroed.setdefault("data", board.read(syms["_data_start"], 32)),
                          None, syms["loader_run"], syms["loader_run"])
        self.assertEqual(board.run(LINK), "kernel entered")
        self.assertEqual(zeroed["data"], bytes(32))
        self.assertEqual(bytes(board.console), OK_CONSOLE)
        self.assertEqual(board.read(LOAD, len(data)), data)
        self.assertEqual(board.regs_at["kernel entered"], list(BOOT_ARGS))
        # the loader's frame is released: sp is what startup gave loader_run
        self.assertEqual(board.reg(vemu.m.UC_MIPS_REG_SP), syms["_stack_top"] - 16)
        # only the payload's write-back, no copy maintenance
        self.assertEqual(board.cache_ops, paired(board.cache_ops, LOAD, (LOAD + len(data) - 1) // 32 * 32))

    def test_header_variants_that_boot(self):
        data = bootlib.kernel_like(40000, seed=3)
        cases = [
            ("dictionary 4 KiB", bootlib.xz_stream(data, dict_size=4096)[:1] + struct.pack("<I", 4096)
             + bootlib.xz_stream(data)[5:]),
            ("dictionary 0", bootlib.xz_stream(data)[:1] + struct.pack("<I", 0) + bootlib.xz_stream(data)[5:]),
            ("size's high half set", bootlib.xz_stream(data, size=(1 << 32) + len(data))),
            ("lc 0 lp 0 pb 0", bootlib.xz_stream(data, lc=0, lp=0, pb=0)),
            ("lc 4 lp 0 pb 4", bootlib.xz_stream(data, lc=4, lp=0, pb=4)),
        ]
        for name, stream in cases:
            with self.subTest(name):
                board = self.boot(stream, args=BOOT_ARGS, trace_cache=False)
                self.assertEqual(bytes(board.console), OK_CONSOLE)
                self.assertEqual(board.read(LOAD, len(data)), data)
                self.assertEqual(board.regs_at["kernel entered"], list(BOOT_ARGS))

    def test_end_marker_before_the_size(self):
        data = bootlib.kernel_like(10000, seed=4)
        size = len(data) + 3000
        board = self.boot(bootlib.xz_stream(data, size=size))
        self.assertEqual(bytes(board.console), OK_CONSOLE)
        self.assertEqual(board.read(LOAD, len(data)), data)
        # the write-back still covers the size the header gives
        self.assertEqual(lines(board.cache_ops, D_WRITEBACK_INVALIDATE)[-1], (LOAD + size - 1) // 32 * 32)

    def test_largest_properties_are_accepted(self):
        enc = bootlib.RangeEncoder()
        enc.literal(ord("K"))
        board = self.boot(enc.stream(224, 1), trace_cache=False)
        self.assertEqual(bytes(board.console), OK_CONSOLE)
        self.assertEqual(board.read(LOAD, 1), b"K")
        syms = board.symbols
        cells = 1846 + (768 << 12)
        self.assertEqual(cells, 3147574)
        self.assertEqual(board.read(syms["_work_area"] + 4 * (cells - 1), 4), struct.pack(">I", 1024))

    def test_failures_halt_with_their_message(self):
        data = bootlib.kernel_like(30000, seed=5)
        good = bootlib.xz_stream(data)
        short_rep = bootlib.RangeEncoder()
        short_rep.short_rep()
        room = 0x81800000 - 0x80060000
        cases = [
            ("properties 225", bytes([225]) + good[1:],
             b"Incorrect LZMA stream properties!\n\r"),
            ("properties 255", bytes([255]) + good[1:],
             b"Incorrect LZMA stream properties!\n\r"),
            ("stream cut short", good[:len(good) // 2],
             b"Decompressing kernel... failed, data error!\n\r"),
            ("only the header", good[:13] + b"\0\0",
             b"Decompressing kernel... failed, data error!\n\r"),
            ("short rep at position 0", short_rep.stream(0x5D, 10),
             b"Decompressing kernel... failed, data error!\n\r"),
            ("size one past the room", bootlib.xz_stream(data, size=room + 1),
             b"Unpacked kernel of %d bytes does not fit below the loader (%d bytes)!\n\r" % (room + 1, room)),
            ("size unknown", bootlib.xz_stream(data, size=(1 << 64) - 1),
             b"Unpacked kernel of 4294967295 bytes does not fit below the loader (%d bytes)!\n\r" % room),
        ]
        for name, stream, message in cases:
            with self.subTest(name):
                board = self.boot(stream, trace_cache=False)
                self.assertEqual(board.stopped, "halted")
                self.assertEqual(bytes(board.console), BANNER + message + HALTED)

    def test_size_filling_the_whole_room_is_accepted(self):
        # An end marker ends the stream early; the header claims all the room.
        room = 0x81800000 - 0x80060000
        data = b"boot"
        board = self.boot(bootlib.xz_stream(data, size=room), trace_cache=False)
        self.assertEqual(bytes(board.console), OK_CONSOLE)
        self.assertEqual(board.read(LOAD, 4), data)

    def test_stub_stays_small(self):
        board = self.boot(bootlib.xz_stream(b"tiny"), trace_cache=False)
        syms = board.symbols
        # code and strings, then the 32-byte data area
        self.assertLess(syms["_stream_start"] - LINK + 32, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
