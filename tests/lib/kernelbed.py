#!/usr/bin/python3
"""kernelbed: boot the kernel test bed (Linux 6.1, big-endian Malta under
qemu-system-mips, TCG) with an initramfs holding the bed's first process,
its script and any files a test adds, and collect the '@' report lines the
guest prints on its serial console.

    import kernelbed
    bed = kernelbed.Bed(os.environ["KERNEL_BED"])      # build-bed's OUT
    run = bed.boot(script_lines, files={"/lib/firmware/x": b"..."},
                   modules=True, timeout=240)
    run.lines("uevent")  -> [["123", "0", "6865..."], ...]
    run.console          -> the whole console text

The guest's script language is described at the head of
target/linux/bed/init/bedinit.cpp.
"""

import os
import shutil
import subprocess
import tempfile
import time

QEMU = "qemu-system-mips"


class Run:
    def __init__(self, console, seconds):
        self.console = console
        self.seconds = seconds
        self.reports = []
        for raw in console.splitlines():
            line = raw.rstrip("\r")
            at = line.find("@")
            if at < 0:
                continue
            words = line[at + 1:].split(" ")
            if words and words[0]:
                self.reports.append(words)

    def lines(self, kind):
        return [w[1:] for w in self.reports if w[0] == kind]

    def finished(self):
        return bool(self.lines("bed-end"))


class Bed:
    def __init__(self, out, bootimg=None):
        self.out = out
        self.vmlinux = os.path.join(out, "bed", "vmlinux")
        self.init = os.path.join(out, "bedinit")
        self.modules = os.path.join(out, "modules")
        self.bootimg = bootimg if bootimg is not None else os.environ.get("BOOTIMG")

    def initramfs(self, work, script, files, modules):
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "bed"))
        for d in ("dev", "proc", "sys", "tmp"):
            os.makedirs(os.path.join(root, d))
        shutil.copy(self.init, os.path.join(root, "init"))
        os.chmod(os.path.join(root, "init"), 0o755)
        with open(os.path.join(root, "bed", "script"), "w") as f:
            f.write("\n".join(script) + "\n")
        if modules:
            shutil.copytree(self.modules, os.path.join(root, "lib", "modules"))
        for path, data in (files or {}).items():
            dst = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(data)
        cpio = os.path.join(work, "initramfs.cpio")
        if self.bootimg:
            subprocess.run([self.bootimg, "cpio", root, cpio], check=True)
        else:
            with open(cpio, "wb") as f:
                names = subprocess.run("find . | LC_ALL=C sort", shell=True, cwd=root,
                                       check=True, capture_output=True).stdout
                subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root,
                               input=names, stdout=f, check=True)
        return cpio

    def boot(self, script, files=None, modules=True, timeout=240, memory=256,
             append=""):
        with tempfile.TemporaryDirectory(prefix="kernelbed-") as work:
            cpio = self.initramfs(work, script, files, modules)
            cmd = [QEMU, "-M", "malta", "-m", str(memory), "-nographic", "-no-reboot",
                   "-monitor", "none", "-serial", "stdio",
                   "-kernel", self.vmlinux, "-initrd", cpio,
                   "-append", "console=ttyS0 loglevel=4 panic=-1 " + append]
            t0 = time.monotonic()
            try:
                p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=timeout)
                out = p.stdout
            except subprocess.TimeoutExpired as e:
                out = (e.stdout or b"") + b"\n@bed-timeout\n"
            return Run(out.decode("utf-8", "replace"), time.monotonic() - t0)
