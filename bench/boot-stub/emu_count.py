#!/usr/bin/python3
"""Emulated instructions per unpacked byte: boots a stub image whose stream
holds SIZE bytes of kernel-like data and counts every instruction from the
boot monitor's jump to the kernel's entry.
    emu_count.py BUILD-DIR [SIZE]"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "boot-stub", "emu"))
sys.path.insert(0, os.path.join(here, "..", "..", "boot-stub", "tests"))
import bootlib  # noqa: E402
import vemu  # noqa: E402


def main():
    build = sys.argv[1]
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 20
    data = b""
    for d in ["/usr/mips-linux-gnu/lib"]:
        for name in sorted(os.listdir(d)):
            p = os.path.join(d, name)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    data += f.read()
            if len(data) >= size:
                break
    data = data[:size]
    with tempfile.TemporaryDirectory() as tmp:
        stream = os.path.join(tmp, "s.lzma")
        with open(stream, "wb") as f:
            f.write(bootlib.xz_stream(data))
        image = os.path.join(tmp, "image.elf")
        subprocess.run([os.path.join(build, "boot-stub", "mkimage"), "-s", stream, "-w", tmp, "-o", image], check=True)
        board = vemu.Board()
        entry, segments = vemu.elf_segments(image)
        for address, blob in segments:
            board.write(address, blob)
        board.stop_at(vemu.LOAD_ADDRESS, "kernel entered", after=2)
        board.count_instructions()
        board.run(entry, 600)
        assert board.read(vemu.LOAD_ADDRESS, len(data)) == data
        print(f"{len(data)} bytes unpacked, {board.instructions} instructions, "
              f"{board.instructions / len(data):.1f} per byte")


if __name__ == "__main__":
    main()
