#!/usr/bin/python3
"""tools/run-device as a person uses it: the interactive shell on a
pseudo-terminal runs commands and prints their output, `-c` commands read
standard input, and the device is the device where it matters (BusyBox as
/bin/sh, udhcpc, the Lua paths of the profile, the configured host name,
the board identity from the board's compiled device tree, the daemons'
messages in the log, svcd_send_signal with a signal name).

    run_device_test.py   (VANE_BUILD = the build tree, VANE_SOURCE = the tree)
"""

import ipaddress
import os
import pty
import re
import select
import subprocess
import sys
import time
import unittest

SOURCE = os.environ["VANE_SOURCE"]
BUILD = os.environ["VANE_BUILD"]
RUN = [os.path.join(SOURCE, "tools", "run-device"), "--no-build"]
ENV = dict(os.environ, VANE_BUILD_DIR=BUILD)
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Terminal:
    """A program on the master side of a fresh pseudo-terminal."""

    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, ENV)
        self.seen = b""

    def read_until(self, pattern, timeout=20.0):
        end = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < end:
            m = rx.search(ANSI.sub(b"", self.seen))
            if m:
                return m
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                self.seen += data
        raise AssertionError("no %r on the terminal; it shows:\n%s" % (pattern, self.seen.decode(errors="replace")))

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                while os.read(self.fd, 4096):
                    pass
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        raise AssertionError("run-device did not end after the shell left")


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "root", "sbin", "svcd")), "the device is not built")
class RunDevice(unittest.TestCase):
    def test_interactive_shell_on_a_terminal(self):
        t = Terminal(RUN)
        t.read_until(rb"Device shell")
        t.read_until(rb"@Liriant:[^\n]*# ?$")
        t.type("echo answer-$((6 * 7))\n")
        t.read_until(rb"\nanswer-42\r?\n")
        t.type("lua -e 'require \"cbus\" print(\"cbus-\" .. type(cbus.connect))'\n")
        t.read_until(rb"\ncbus-function\r?\n")
        t.type("tty; exit\n")
        t.read_until(rb"/dev/pts/")
        self.assertEqual(t.wait(), 0)

    def command(self, script, stdin=b""):
        return subprocess.run(RUN + ["-c", script], input=stdin, env=ENV, capture_output=True, timeout=60)

    def test_command_reads_standard_input(self):
        r = self.command("cat", b"hi\nthere\n")
        self.assertEqual((r.returncode, r.stdout), (0, b"hi\nthere\n"), r.stderr)
        r = self.command("read a b; echo \"$b/$a\"; exit 3", b"one two\n")
        self.assertEqual((r.returncode, r.stdout), (3, b"two/one\n"), r.stderr)

    def test_device_is_faithful(self):
        checks = r"""
            readlink /bin/sh
            [ -e /sbin/udhcpc ] && udhcpc --help 2>&1 | head -n 1 | cut -d ' ' -f 1
            hostname
            cat /tmp/sysinfo/board_name /tmp/sysinfo/model
            cbus call system board | grep -E '"(board_name|model|hostname)"' | sed 's/[\t ]//g; s/,$//'
            lua -e 'require "cbus" print("lua-cbus")'
            . /lib/functions.sh; board_name
            [ "$(stat -c %a /tmp/.cfg)" = 700 ] && echo cfg-700
            . /lib/functions/svcd.sh
            svcd_send_signal network '' HUP && echo signal-sent
            logread | grep -q "razura.*Interface 'lan' is now up" && echo razura-logged
        """
        r = self.command(checks)
        self.assertEqual(r.stdout.decode().split(), [
            "/bin/busybox", "BusyBox", "Liriant", "voridu,ruz225-e3", "TP-Link", "DOZ225", "v3",
            '"hostname":"Liriant"', '"model":"TP-LinkDOZ225v3"', '"board_name":"voridu,ruz225-e3"',
            "lua-cbus", "voridu,ruz225-e3", "cfg-700", "signal-sent", "razura-logged"], r.stderr.decode())

    def test_first_boot_makes_a_ula_prefix_for_the_lan(self):
        r = self.command("cfg get network.globals.ula_prefix; ifstatus lan | tr -d ' \\t\\n'; echo")
        ula, status = r.stdout.decode().split("\n")[:2]
        self.assertRegex(ula, r"^fd[0-9a-f]{2}:[0-9a-f]{1,4}:[0-9a-f]{1,4}::/48$", r.stderr)
        net = ipaddress.ip_network(ula)
        self.assertIn('"ipv6-prefix-assignment":[{"address":"%s","mask":60,"local-address":{"address":"%s","mask":60}}]'
                      % (net.network_address, net.network_address + 1), status)

    def test_boot_applies_the_files_it_finds(self):
        # A commit killed before its rename left its new file; the host name
        # is the configured one; both as the boot finds them.
        pre = ("printf 'half' >/etc/config/.network.cfg-new && "
               "sed -i \"s/option hostname .*/option hostname 'probe-7'/\" /etc/config/system")
        check = "ls -A /etc/config | grep -c cfg-new; hostname; cbus call system board | grep -c probe-7"
        r = subprocess.run([os.path.join(SOURCE, "tools", "sandbox"), "--root", os.path.join(BUILD, "root"), "--net",
                            "--", "/bin/sh", "-c", "%s && exec %s '%s'" % (pre, os.path.join(SOURCE, "tools", "device-init"),
                                                                           check.replace("'", "'\\''"))],
                           capture_output=True, timeout=60)
        self.assertEqual(r.stdout.decode().split(), ["0", "probe-7", "1"], r.stderr.decode())

    def test_boot_reaches_the_command(self):
        # From the start of run-device (built already) to the first output of
        # the command: the whole boot, with every boot script.
        times = []
        for _ in range(3):
            start = time.monotonic()
            p = subprocess.Popen(RUN + ["-c", "echo up"], env=ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            line = p.stdout.readline()
            times.append(time.monotonic() - start)
            p.communicate(timeout=60)
            self.assertEqual(line, b"up\n")
        print("run-device, start to command: %s s" % ", ".join("%.2f" % t for t in times), file=sys.stderr)
        # The figure itself is bench/run-device's (a loaded machine stretches
        # it); here only that the boot never hangs.
        self.assertLess(min(times), 60.0)


if __name__ == "__main__":
    unittest.main()
