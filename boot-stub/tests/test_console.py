"""The stub's console routines, called directly in the relocated stub."""

import struct
import unittest

import bootlib
import vemu

SCRATCH = 0x80200000  # format texts and string arguments


class Console(bootlib.ImageCase):
    @classmethod
    def setUpClass(cls):
        case = bootlib.ImageCase()
        case.setUp()
        cls._holder = case
        image, loader_elf = case.stub_image(bootlib.xz_stream(b"x"))
        cls.symbols = vemu.elf_symbols(loader_elf)
        _, segments = vemu.elf_segments(image)
        cls.loader = segments[0][1]

    @classmethod
    def tearDownClass(cls):
        cls._holder.tearDown()

    def board(self):
        b = vemu.Board()
        b.write(vemu.LINK_ADDRESS, self.loader)
        b.stop_at(self.symbols["hang"], "halted")
        return b

    def printf(self, fmt, *words):
        """console_printf(fmt, words...); string arguments become addresses."""
        b = self.board()
        at = SCRATCH
        b.write(at, fmt + b"\0")
        args = [at]
        at += len(fmt) + 1
        for w in words:
            if isinstance(w, bytes):
                b.write(at, w + b"\0")
                args.append(at)
                at += len(w) + 1
            else:
                args.append(w)
        reason = b.call(self.symbols["console_printf"], *args)
        return reason, bytes(b.console)

    def test_conversions(self):
        cases = [
            (b"Starting kernel at %08x...\n\n", [0x80060000], b"Starting kernel at 80060000...\n\r\n\r"),
            (b"%d", [-42], b"-42"),
            (b"%5d", [-42], b"  -42"),
            (b"%05d", [-42], b"-0042"),
            (b"%-5d", [-42], b"-42  "),
            (b"%-05d", [-42], b"-42  "),
            (b"%03d", [-42], b"-42"),
            (b"%x", [0], b"0"),
            (b"%X", [0xABC], b"ABC"),
            (b"%x", [0xABC], b"abc"),
            (b"%b", [5], b"101"),
            (b"%o", [8], b"10"),
            (b"%O", [8], b"10"),
            (b"%d", [0x80000000], b"-2147483648"),
            (b"%D", [0x80000000], b"-2147483648"),
            (b"%u", [0x80000000], b"2147483648"),
            (b"%U", [0xFFFFFFFF], b"4294967295"),
            (b"%3c", [ord("A")], b"  A"),
            (b"%-3c", [ord("A")], b"A  "),
            (b"%c", [0x141], b"A"),
            (b"%03c", [ord("A")], b"  A"),
            (b"%05s", [b"ab"], b"   ab"),
            (b"%-4s|", [b"ab"], b"ab  |"),
            (b"%.1s", [b"abc"], b"abc"),
            (b"%1s", [b"abc"], b"abc"),
            (b"%ld", [-7], b"-7"),
            (b"%-ld", [5], b"ld"),
            (b"%%", [], b"%"),
            (b"%q", [], b"q"),
            (b"ab%", [], b"ab"),
            (b"ab%-0", [], b"ab"),
            (b"%5.3d", [42], b"   42"),
            (b"%08X", [0xBEEF], b"0000BEEF"),
            (b"a\nb", [], b"a\n\rb"),
            (b"%s and %d and %c", [b"words", 12, ord("z")], b"words and 12 and z"),
            # more words than the a1-a3 registers carry: the rest come from the stack
            (b"%d %d %d %d %d %d", [1, 2, 3, 4, 5, 6], b"1 2 3 4 5 6"),
            (b"", [], b""),
        ]
        for fmt, words, expect in cases:
            with self.subTest(fmt=fmt, words=words):
                reason, out = self.printf(fmt, *words)
                self.assertEqual(reason, "returned")
                self.assertEqual(out, expect)

    def test_field_limits(self):
        fatal = b"fatal error in lp_Print!"
        cases = [
            (b"A" * 256, [], "returned", b"A" * 256),
            (b"A" * 257, [], "halted", fatal),
            (b"x%256d", [1], "returned", b"x" + b" " * 255 + b"1"),
            (b"x%300d", [1], "halted", b"x" + fatal),
            # widths that wrap around 2^32 to a small number are still too long
            (b"x%4294967297d", [1], "halted", b"x" + fatal),
            (b"x%4294967296s", [b"a"], "halted", b"x" + fatal),
            (b"x%00000000000000000000000005d", [1], "returned", b"x00001"),
            (b"x%257s", [b"a"], "halted", b"x" + fatal),
            (b"x%257c", [ord("a")], "halted", b"x" + fatal),
            (b"%s", [b"B" * 257], "halted", fatal),
            (b"%-256x", [0], "returned", b"0" + b" " * 255),
        ]
        for fmt, words, reason, expect in cases:
            with self.subTest(fmt=fmt[:12], words=words):
                got_reason, out = self.printf(fmt, *words)
                self.assertEqual(got_reason, reason)
                self.assertEqual(out, expect)

    def test_console_write(self):
        cases = [
            (b"\0", 1, b""),
            (b"\0\n", 2, b"\0\n\r"),
            (b"abc", 0, b""),
            (b"abc", -1, b""),
            (b"\n\n", 2, b"\n\r\n\r"),
            (b"ab\0c", 4, b"ab\0c"),
        ]
        for chars, count, expect in cases:
            with self.subTest(chars=chars, count=count):
                b = self.board()
                b.write(SCRATCH, chars)
                self.assertEqual(b.call(self.symbols["console_write"], 0, SCRATCH, count), "returned")
                self.assertEqual(bytes(b.console), expect)

    def test_characters_are_word_stores(self):
        b = self.board()
        b.write(SCRATCH, b"hi\n\0")
        b.call(self.symbols["console_printf"], SCRATCH)
        self.assertEqual(bytes(b.console), b"hi\n\r")
        self.assertEqual(b.uart_word_stores, 4)


if __name__ == "__main__":
    unittest.main()
