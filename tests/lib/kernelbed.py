#!/usr/bin/python3
"""kernelbed: boot the kernel test bed (Linux 6.1, big-endian Malta under
qemu-system-mips, TCG) with an initramfs holding the bed's first process,
its script and any files a test adds, and collect the '@' report lines the
guest prints on its serial console.

    import kernelbed
    bed = kernelbed.Bed(os.environ["KERNEL_BED"])      # build-bed's OUT
    run = bed.boot(script_lines, files={"/lib/firmware/x": b"..."},
                   modules=True, timeout=240)
    x86 = kernelbed.Bed(out, arch="x86")   # x86_64 guest: host programs run in it
    run = x86.boot(script, programs=["/usr/sbin/iw"])  # copied with their libraries
    run = bed.boot(script, files={"/sbin/x": b"#!/bin/sh ..."}, executable=["/sbin/x"])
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

import re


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


def libraries(program):
    """The shared libraries (and the loader) a host program needs."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    libs = set()
    for line in out.splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            libs.add(m.group(1))
    return sorted(libs)


class Bed:
    def __init__(self, out, bootimg=None, arch="mips"):
        self.out = out
        self.arch = arch
        if arch == "x86":
            self.vmlinux = os.path.join(out, "x86", "arch", "x86", "boot", "bzImage")
            self.init = os.path.join(out, "bedinit-x86")
        else:
            self.vmlinux = os.path.join(out, "bed", "vmlinux")
            self.init = os.path.join(out, "bedinit")
        self.modules = os.path.join(out, "modules-x86" if arch == "x86" else "modules")
        self.bootimg = bootimg if bootimg is not None else os.environ.get("BOOTIMG")

    def initramfs(self, work, script, files, modules, programs=(), executable=(),
                  host_usr=False):
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "bed"))
        for d in ("dev", "proc", "sys", "tmp", "var/run", "etc"):
            os.makedirs(os.path.join(root, d))
        if host_usr:
            # the host's merged /usr, mounted by the script's first line
            os.makedirs(os.path.join(root, "usr"))
            for link in ("bin", "sbin", "lib", "lib64"):
                os.symlink("usr/" + link, os.path.join(root, link))
            script = ["mount 9p hostusr /usr"] + list(script)
        for prog in programs:
            # a program given as HOST=GUEST lands at GUEST
            host, _, guest = prog.partition("=")
            for path, dst in [(host, guest or host)] + [(lib, lib) for lib in libraries(host)]:
                target = os.path.join(root, dst.lstrip("/"))
                if not os.path.exists(target):
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    shutil.copy(path, target)
        shutil.copy(self.init, os.path.join(root, "init"))
        os.chmod(os.path.join(root, "init"), 0o755)
        with open(os.path.join(root, "bed", "script"), "w") as f:
            f.write("\n".join(script) + "\n")
        if modules and os.path.isdir(self.modules):
            dst = "bed/modules" if host_usr else "lib/modules"
            shutil.copytree(self.modules, os.path.join(root, dst))
        for path, data in (files or {}).items():
            dst = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(data)
            if path in executable:
                os.chmod(dst, 0o755)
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
             append="", programs=(), executable=(), host_usr=False):
        """host_usr (x86 only): the host's /usr read-only over 9p at /usr, the
        modules then at /bed/modules (not /lib/modules)."""
        with tempfile.TemporaryDirectory(prefix="kernelbed-") as work:
            cpio = self.initramfs(work, script, files, modules, programs, executable, host_usr)
            if self.arch == "x86":
                # no network card of qemu's: the guest's interfaces are the test's;
                # no timer check, which a loaded host fails at boot under TCG
                machine = ["qemu-system-x86_64", "-m", str(max(memory, 512)), "-nic", "none"]
                append = "no_timer_check " + append
                if host_usr:
                    machine += ["-virtfs", "local,path=/usr,mount_tag=hostusr,"
                                "security_model=none,readonly=on"]
            else:
                machine = ["qemu-system-mips", "-M", "malta", "-m", str(memory)]
            cmd = machine + ["-nographic", "-no-reboot", "-monitor", "none", "-serial", "stdio",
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


# A POSIX shell prelude for guest scripts run by the host's BusyBox
# (`run /bin/busybox sh /etc/bed/NAME.sh`): its applets under /bbin behind
# the guest's real programs, /run for iproute2's namespaces and iptables's
# lock, and helpers: `say WORDS` prints a report line, `ns NAME CMD...` runs
# in a namespace, `waitfor FILE TEXT MS` waits for TEXT to appear in FILE.
SHELL_PRELUDE = r"""
/bin/busybox mkdir -p /bbin /run/netns /var/run
/bin/busybox --install -s /bbin
PATH=/usr/sbin:/usr/bin:/sbin:/bin:/bbin
export PATH
say() { echo "$*"; }
ns() { n=$1; shift; ip netns exec "$n" "$@"; }
waitfor() {
	left=$3
	while [ "$left" -gt 0 ]; do
		grep -q -- "$2" "$1" 2>/dev/null && return 0
		sleep 0.1
		left=$((left - 100))
	done
	return 1
}
"""


def iptables_guest(ext_dir):
    """What runs Debian's iptables and ip6tables (legacy) in an x86_64
    guest with the tree's extensions: programs for Bed.boot(programs=...)
    (iptables-legacy, ip6tables-legacy, their -save forms, iproute2's ip,
    BusyBox) and files (the tree's extensions under /ext); the guest sets
    XTABLES_LIBDIR=/ext:/usr/lib/x86_64-linux-gnu/xtables."""
    multi = "/usr/sbin/xtables-legacy-multi"
    programs = ["/bin/busybox", "/bin/ip", multi]
    for name in ("iptables-legacy", "ip6tables-legacy", "iptables-legacy-save", "ip6tables-legacy-save"):
        programs.append("%s=/usr/sbin/%s" % (multi, name))
    debian = "/usr/lib/x86_64-linux-gnu/xtables"
    programs += [os.path.join(debian, f) for f in sorted(os.listdir(debian)) if f.startswith(("libxt_", "libipt_", "libip6t_"))]
    files = {}
    for f in sorted(os.listdir(ext_dir)):
        if f.endswith(".so"):
            with open(os.path.join(ext_dir, f), "rb") as fh:
                files["/ext/" + f] = fh.read()
    return programs, files


class ShellRun:
    """The outcome of Bed.shell: the boot (`guest`), the script's output
    (`out`) and its lines grouped by "case NAME" lines (`cases`)."""

    def __init__(self, guest):
        self.guest = guest
        runs = guest.lines("run")
        self.out = bytes.fromhex(runs[0][2]).decode("utf-8", "replace") if runs and runs[0][2] != "-" else ""
        self.cases = {}
        name = None
        for line in self.out.splitlines():
            if line.startswith("case "):
                name = line[5:]
                self.cases[name] = []
            elif name:
                self.cases[name].append(line)


def shell(bed, script, before=(), programs=(), files=None, timeout=600):
    """Boots `bed` (x86_64) with `programs` and `files`, runs the `before`
    bed script lines (insmod ...), then the shell `script` (SHELL_PRELUDE
    put in front) under the host's BusyBox; returns a ShellRun."""
    files = dict(files or {})
    files["/etc/bed/script.sh"] = (SHELL_PRELUDE + script).encode()
    lines = list(before) + ["run /bin/busybox sh /etc/bed/script.sh"]
    return ShellRun(bed.boot(lines, files=files, programs=list(programs), timeout=timeout))
