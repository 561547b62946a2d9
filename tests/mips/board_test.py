#!/usr/bin/python3
"""The emulated board (tools/run-device --target mips): the user space built
for big-endian MIPS boots on a Malta kernel under qemu-system-mips to the
supervisor's "- init complete -", and answers from its LAN port: ping, the
bus's `system` `board` inside, a DHCPv6 exchange with ISC dhclient in the
client namespace, the web server's login page when one is installed. Prints
the boot's and the smoke test's times.

    board_test.py   (VANE_BUILD = the build tree, VANE_SOURCE = the tree)
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ["VANE_SOURCE"]
BUILD = os.environ["VANE_BUILD"]
RUN = [os.path.join(SOURCE, "tools", "run-device"), "--target", "mips", "--no-build"]
ENV = dict(os.environ, VANE_BUILD_DIR=BUILD)
BOOT_TIMEOUT = 400

# Inside the board, once the boot scripts are done: the supervisor's own
# line, the board's identity over the bus, the LAN's state; then it waits
# for the host's checks (one line on its standard input).
COMMAND = r"""
grep -x -- '- init complete -' /tmp/log/svcd.log
echo "ready-at $(cut -d ' ' -f 1 /proc/uptime)"
cbus call system board | tr -d '\n\t'; echo
ifstatus lan | grep -q '"up": *true' && echo lan-up
webd=no; [ -x /usr/sbin/webd ] && webd=yes; echo "webd $webd"
lua -e '
local sysio = require "sysio"
local t = assert(sysio.socket("inet", "stream"))
assert(t:setsockopt("tcp", "cork", 1))
assert(t:setopt("socket", "bindtodevice", "lo"))
local u = assert(sysio.socket("inet", "dgram"))
assert(u:setopt("ip", "multicast_if", "127.0.0.1"))
local si = sysio.sysinfo()
print("sysio", t:getsockopt("tcp", "cork"), t:getopt("socket", "bindtodevice"), u:getopt("ip", "multicast_if"),
	si.totalram > si.freeram)'

[ -f /www/cgi-bin/rore ] && echo rore-page
echo smoke-ready
read reply
echo "host says $reply"
"""


def wait_for(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Board:
    """run-device --target mips with COMMAND; collects its output lines."""

    def __init__(self):
        self.start = time.monotonic()
        self.p = subprocess.Popen(RUN + ["-c", COMMAND], env=ENV, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.times = {}
        self.err = []
        threading.Thread(target=self._read, args=(self.p.stdout, self.lines), daemon=True).start()
        threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True).start()

    def _read(self, stream, into):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            into.append(line)
            self.times.setdefault(line.split(" ")[0], time.monotonic() - self.start)

    def line(self, prefix, timeout):
        found = []
        wait_for(lambda: found.extend(l for l in self.lines if l.startswith(prefix)) or found
                 or self.p.poll() is not None, timeout)
        if not found:
            raise AssertionError("no %r from the board; output:\n%s\nrun-device:\n%s\nconsole:\n%s" % (
                prefix, "\n".join(self.lines), "\n".join(self.err), console()[-3000:]))
        return found[0]

    def namespace(self):
        for l in self.err:
            m = re.search(r"LAN client namespace (\S+)", l)
            if m:
                return m.group(1)
        return None


def console():
    try:
        with open(os.path.join(BUILD, "target", "mips", "console.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


@unittest.skipUnless(os.path.exists(os.path.join(BUILD, "target", "mips", "tree", "root", "sbin", "svcd")),
                     "the target build is missing (tools/target-build)")
class EmulatedBoard(unittest.TestCase):
    def test_boot_and_smoke(self):
        b = Board()
        try:
            self.smoke(b)
        finally:
            if b.p.poll() is None:
                try:
                    b.p.stdin.write(b"done\n")
                    b.p.stdin.flush()
                except OSError:
                    pass
                try:
                    b.p.wait(60)
                except subprocess.TimeoutExpired:
                    b.p.terminate()
                    b.p.wait(10)

    def smoke(self, b):
        self.assertEqual(b.line("- init complete -", BOOT_TIMEOUT), "- init complete -")
        booted = b.times["-"]
        uptime = float(b.line("ready-at", 10).split()[1])
        board = json.loads(b.line("{", 30))
        # The board's tree is merged into Malta's, whose compatible comes
        # first (the kernel's Malta start-up takes no other): so is the
        # board name; the model is the board's.
        self.assertEqual((board["board_name"], board["model"], board["hostname"], board["initramfs"]),
                         ("mti,malta", "TP-Link DOZ225 v3", "Liriant", True))
        self.assertEqual(b.line("lan-", 30), "lan-up")
        # What user-mode emulation cannot show of the web runtime's sysio
        # (its specs leave these to the board): socket options and sysinfo
        # through the board's kernel.
        self.assertEqual(b.line("sysio", 60).split("\t"), ["sysio", "1", "lo", "127.0.0.1", "true"])
        b.line("smoke-ready", 30)
        ns = b.namespace()
        self.assertTrue(ns, b.err)
        t0 = time.monotonic()

        ping = lambda: subprocess.run(["ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "2", "192.168.1.1"],
                                      capture_output=True).returncode == 0
        self.assertTrue(wait_for(ping, 60, 1), "no answer to ping from 192.168.1.1")
        t_ping = time.monotonic() - t0

        with tempfile.TemporaryDirectory() as tmp:
            rec = self.dhcpv6(ns, tmp)
        self.assertRegex(rec, r"BOUND6 addr=fd[0-9a-f]{2}:[0-9a-f:]+/128 ", rec)
        t_dhcp = time.monotonic() - t0

        t_page = None
        if "rore-page" in b.lines:
            # Without a session the web runtime answers 403 with its login form.
            page = subprocess.run(["ip", "netns", "exec", ns, "curl", "-s", "-m", "120", "-D", "-",
                                   "http://192.168.1.1/cgi-bin/rore"], capture_output=True)
            self.assertEqual(page.returncode, 0, page.stderr)
            head, _, body = page.stdout.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 403 "), head)
            self.assertIn(b"X-RoRE-Login-Required: yes", head)
            self.assertRegex(body, rb'<input[^>]*type="password"')
            t_page = time.monotonic() - t0

        b.p.stdin.write(b"done\n")
        b.p.stdin.flush()
        self.assertEqual(b.line("host says", 60), "host says done")
        self.assertEqual(b.p.wait(120), 0, "\n".join(b.err))
        print("board: init complete %.1f s after run-device started (%.1f s of the board's uptime); "
              "ping answered after %.1f s, DHCPv6 bound after %.1f s, login page %s" % (
                  booted, uptime, t_ping, t_dhcp, "after %.1f s" % t_page if t_page else "not installed"),
              file=sys.stderr)

    def dhcpv6(self, ns, tmp):
        """ISC dhclient -6 on lan0 until its script records a bound address."""
        out = os.path.join(tmp, "rec.out")
        script = os.path.join(tmp, "rec.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho \"$reason addr=$new_ip6_address/$new_ip6_prefixlen \" >>%s\n" % out)
        os.chmod(script, 0o755)
        conf = os.path.join(tmp, "dhclient.conf")
        with open(conf, "w") as f:
            f.write("timeout 60;\n")
        log = open(os.path.join(tmp, "dhclient.log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", ns, "dhclient", "-6", "-d", "-1", "-v", "-N",
                              "-cf", conf, "-lf", os.path.join(tmp, "leases"), "-pf", os.path.join(tmp, "pid"),
                              "-sf", script, "lan0"], stdout=subprocess.DEVNULL, stderr=log)
        def read():
            if not os.path.exists(out):
                return ""
            with open(out) as f:
                return f.read()
        try:
            wait_for(lambda: "BOUND6" in read(), 90)
        finally:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            log.close()
        if "BOUND6" not in read():
            with open(os.path.join(tmp, "dhclient.log")) as f:
                self.fail("dhclient bound nothing: %r; log %s" % (read(), f.read()[-1500:]))
        return read()


if __name__ == "__main__":
    unittest.main()
