#!/usr/bin/python3
"""A QCA9563 board as far as the boot stub and the stand-in kernel see it.

Unicorn runs the real big-endian MIPS32 code (24Kc model). RAM is mapped
once at physical 0 and reached through kseg0 and kseg1 alike; the SoC's
16550 UART at physical 0x18020000 is emulated just far enough for polled
output (its transmitter is always empty). Cache instructions execute as
no-ops in the emulator, so they are traced with code hooks placed on every
cache instruction of the code in question.

Run as a program it loads a boot image the way the boot monitor does and
shows the console:
    vemu.py IMAGE [--kernel-elf ELF] [--arg WORD ...] [--argv TEXT ...]
"""

import argparse
import struct
import sys

from elftools.elf.elffile import ELFFile
from unicorn import Uc, UcError, UC_ARCH_MIPS, UC_MODE_MIPS32, UC_MODE_BIG_ENDIAN, UC_HOOK_CODE, UC_HOOK_BLOCK
from unicorn import mips_const as m

RAM_SIZE = 64 << 20
UART_PHYS = 0x18020000
LOAD_ADDRESS = 0x80060000
LINK_ADDRESS = 0x81800000
RETURN_TRAP = 0x80001000  # where called functions return to: stops the run

ARG_REGS = [m.UC_MIPS_REG_A0, m.UC_MIPS_REG_A1, m.UC_MIPS_REG_A2, m.UC_MIPS_REG_A3]


def phys(address):
    return address & 0x1FFFFFFF


def elf_symbols(path):
    with open(path, "rb") as f:
        elf = ELFFile(f)
        table = elf.get_section_by_name(".symtab")
        return {s.name: s["st_value"] for s in table.iter_symbols() if s.name}


def elf_segments(path):
    """(address, bytes) of every PT_LOAD segment, as a boot monitor loads them."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        return elf.header["e_entry"], [(seg["p_vaddr"], seg.data()) for seg in elf.iter_segments()
                                       if seg["p_type"] == "PT_LOAD"]


def cache_instructions(code, base):
    """Addresses of the cache instructions in a block of code."""
    found = []
    for i in range(0, len(code) - 3, 4):
        word = struct.unpack_from(">I", code, i)[0]
        if word >> 26 == 0x2F:
            found.append(base + i)
    return found


class Halted(Exception):
    pass


class Board:
    def __init__(self):
        self.uc = Uc(UC_ARCH_MIPS, UC_MODE_MIPS32 + UC_MODE_BIG_ENDIAN)
        self.uc.ctl_set_cpu_model(m.UC_CPU_MIPS32_24KC)
        self.uc.mem_map(0, RAM_SIZE)
        self.uc.mmio_map(UART_PHYS, 0x1000, self._uart_read, None, self._uart_write, None)
        self.console = bytearray()
        self.uart_word_stores = 0
        self.cache_ops = []  # (operation code, address)
        self.stops = {}      # address -> reason
        self.stopped = None
        self.executed = {}   # address -> count, for watched addresses
        self.regs_at = {}
        self.instructions = None

    # --- memory ---
    def write(self, address, data):
        self.uc.mem_write(phys(address), bytes(data))

    def read(self, address, size):
        return bytes(self.uc.mem_read(phys(address), size))

    def word(self, address):
        return struct.unpack(">I", self.read(address, 4))[0]

    def reg(self, r):
        return self.uc.reg_read(r)

    def args(self):
        return [self.reg(r) for r in ARG_REGS]

    # --- UART ---
    def _uart_read(self, uc, offset, size, data):
        if offset == 0x14:
            return 0x60  # transmitter holding register and shift register empty
        return 0

    def _uart_write(self, uc, offset, size, value, data):
        if offset == 0:
            self.console.append(value & 0xFF)
            if size == 4:
                self.uart_word_stores += 1

    # --- tracing ---
    def trace_cache(self, code, base):
        for address in cache_instructions(code, base):
            self.uc.hook_add(UC_HOOK_CODE, self._cache_hook, None, address, address)

    def _cache_hook(self, uc, address, size, data):
        word = struct.unpack(">I", bytes(uc.mem_read(phys(address), 4)))[0]
        base = (word >> 21) & 31
        op = (word >> 16) & 31
        offset = word & 0xFFFF
        if offset & 0x8000:
            offset -= 0x10000
        value = uc.reg_read(m.UC_MIPS_REG_0 + base) if base else 0
        self.cache_ops.append((op, (value + offset) & 0xFFFFFFFF))

    def stop_at(self, address, reason, after=1, stop=True):
        """Stops the run the `after`-th time `address` is about to execute,
        keeping a0-a3 of that moment in regs_at[reason]. With stop=False
        the registers are only recorded and the run goes on."""
        self.stops[address] = (reason, after, stop)
        self.executed[address] = 0
        self.uc.hook_add(UC_HOOK_CODE, self._stop_hook, None, address, address)

    def _stop_hook(self, uc, address, size, data):
        self.executed[address] += 1
        reason, after, stop = self.stops[address]
        if self.executed[address] == after:
            self.regs_at[reason] = self.args()
            if stop:
                self.stopped = reason
                uc.emu_stop()

    def count_instructions(self):
        self.instructions = 0

        def block(uc, address, size, data):
            self.instructions += size // 4
        self.uc.hook_add(UC_HOOK_BLOCK, block)

    # --- running ---
    def run(self, pc, seconds=60):
        self.stopped = None
        try:
            self.uc.emu_start(pc, 0xFFFFFFFF, timeout=int(seconds * 1e6))
        except UcError as e:
            pc_now = self.reg(m.UC_MIPS_REG_PC)
            raise RuntimeError(f"emulation failed at {pc_now:08x}: {e}; console so far: {bytes(self.console)!r}")
        if self.stopped is None:
            pc_now = self.reg(m.UC_MIPS_REG_PC)
            raise RuntimeError(f"no stop reached within {seconds}s (pc {pc_now:08x}); console: {bytes(self.console)!r}")
        return self.stopped

    def call(self, function, *words, stack=0x80F00000, seconds=10):
        """Calls a function with 32-bit argument words (o32: a0-a3, then the
        stack) and runs until it returns or reaches a stop address."""
        words = [w & 0xFFFFFFFF for w in words]
        for r, w in zip(ARG_REGS, words[:4]):
            self.uc.reg_write(r, w)
        sp = stack
        for i, w in enumerate(words[4:]):
            self.write(sp + 16 + 4 * i, struct.pack(">I", w))
        self.uc.reg_write(m.UC_MIPS_REG_SP, sp)
        self.uc.reg_write(m.UC_MIPS_REG_RA, RETURN_TRAP)
        if RETURN_TRAP not in self.stops:
            self.stop_at(RETURN_TRAP, "returned")
        self.executed[RETURN_TRAP] = 0
        return self.run(function, seconds)


def boot_image(image, loader_elf=None, kernel_elf=None, args=(0, 0, 0, 0), trace_cache=True,
               through_kernel=False, seconds=120, setup=None):
    """Loads a boot image as the boot monitor does and runs it. Stops when
    the stub halts, or at the kernel's first instruction (or, with
    `through_kernel`, when the stand-in kernel halts)."""
    board = Board()
    entry, segments = elf_segments(image)
    for address, data in segments:
        board.write(address, data)
    loader = segments[0][1]
    if trace_cache:
        code_size = len(loader)
        if loader_elf:
            syms = elf_symbols(loader_elf)
            code_size = syms["_stream_start"] - LINK_ADDRESS
        board.trace_cache(loader[:code_size], LOAD_ADDRESS)
        board.trace_cache(loader[:code_size], LINK_ADDRESS)
    if loader_elf:
        syms = elf_symbols(loader_elf)
        board.stop_at(syms["hang"], "halted")
    if setup:
        setup(board)
    if through_kernel:
        board.stop_at(elf_symbols(kernel_elf)["hang"], "kernel halted")
    board.stop_at(LOAD_ADDRESS, "kernel entered", after=2, stop=not through_kernel)
    for r, w in zip(ARG_REGS, args):
        board.uc.reg_write(r, w & 0xFFFFFFFF)
    board.run(entry, seconds)
    return board


def main():
    ap = argparse.ArgumentParser(description="Boot an image on the emulated board and show its console.")
    ap.add_argument("image")
    ap.add_argument("--loader-elf", help="the stub's linked ELF, to stop when it halts")
    ap.add_argument("--kernel-elf", help="the stand-in kernel's ELF, to stop when it halts")
    ap.add_argument("--argv", nargs="*", default=["bootm"], help="the boot monitor's argument vector")
    ap.add_argument("--a3", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--seconds", type=float, default=300)
    opts = ap.parse_args()

    board = Board()
    entry, segments = elf_segments(opts.image)
    for address, data in segments:
        board.write(address, data)
    # The boot monitor's argument and environment vectors, low in RAM.
    area = 0x80010000
    strings = area + 0x100
    pointers = []
    for text in opts.argv:
        board.write(strings, text.encode() + b"\0")
        pointers.append(strings)
        strings += len(text) + 1
    board.write(area, b"".join(struct.pack(">I", p) for p in pointers + [0]))
    envp = area + 0x80
    board.write(envp, struct.pack(">I", 0))
    regs = [len(opts.argv), area, envp, opts.a3]
    for r, w in zip(ARG_REGS, regs):
        board.uc.reg_write(r, w)
    if opts.loader_elf:
        board.stop_at(elf_symbols(opts.loader_elf)["hang"], "boot stub halted")
    if opts.kernel_elf:
        board.stop_at(elf_symbols(opts.kernel_elf)["hang"], "kernel halted")
    else:
        board.stop_at(LOAD_ADDRESS, "kernel entered", after=2)
    try:
        reason = board.run(entry, opts.seconds)
    finally:
        sys.stdout.write(board.console.decode("latin-1").replace("\r", ""))
        sys.stdout.flush()
    print(f"[emulator: {reason}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
