#!/usr/bin/python3
"""The reset button from the kernel to the device's script, in the x86_64
bed guest: the button module (gpio-button-hotplug) bound to a "gpio-keys"
device that board code registers (bed-keys.ko: the board's reset key, code
0x198, active low, 60 ms, on a simulated GPIO line), the service supervisor
with the device's /etc/hotplug.json, and /etc/rc.button/reset run by its
button rule. reboot and jffs2reset are stand-ins that report their call.

    KERNEL_BED=<build-bed OUT> SVCD=... CBUSD=... CBUS=... python3 -m unittest test_button_rule
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

BASE = os.path.join(os.environ["VANE_SOURCE"], "package", "base-files", "files")
STUB = b"""#!/bin/sh
echo "@stub $(basename "$0") $* ACTION=${ACTION-} SEEN=${SEEN-}" >/dev/console
"""
SIM = "/sys/kernel/config/gpio-sim/bedkeys"
SCRIPT = [
    "run /bin/busybox --install -s",
    # the simulated chip: the key's line pulled up (not pressed) before the
    # module loads, so that the load reports nothing
    "mkdir %s" % SIM, "mkdir %s/bank0" % SIM,
    "write %s/bank0/label bed-keys" % SIM, "write %s/bank0/num_lines 8" % SIM,
    "write %s/live 1" % SIM,
    "pull bed-keys 0 up",
    "spawn /sbin/svcd -d 7",
    "until 30000 service /usr/bin/cbus list",
    "uevents",
    "insmod /lib/modules/gpio-button-hotplug.ko",
    "insmod /lib/modules/bed-keys.ko chip=bed-keys line=0",
    "sleep 300",
    # a short press: "pressed", then "released" with SEEN 0 reboots
    "mark short", "pull bed-keys 0 down", "sleep 400", "pull bed-keys 0 up",
    "until 10000 reboot /bin/cat /tmp/stub.log",
    # with an overlay mounted a press arms the supervisor's 5 s time-out; a
    # press held 6.5 s resets the overlay
    "mount-rw tmpfs tmpfs /overlay",
    "mark long", "pull bed-keys 0 down", "sleep 6500", "pull bed-keys 0 up",
    "until 10000 jffs2reset /bin/cat /tmp/stub.log",
    "sleep 500",
    "kmsg",
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ButtonRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = os.environ
        stub = STUB.replace(b"/dev/console", b"/dev/console; echo \"$(basename \"$0\") $*\" >>/tmp/stub.log")
        files = {"/etc/hotplug.json": read(os.path.join(BASE, "etc", "hotplug.json")),
                 "/etc/rc.button/reset": read(os.path.join(BASE, "etc", "rc.button", "reset")),
                 "/etc/inittab": b"", "/sbin/reboot": stub, "/sbin/jffs2reset": stub}
        bed = kernelbed.Bed(env["KERNEL_BED"], arch="x86")
        cls.run_ = bed.boot(SCRIPT, files=files, timeout=300, executable=(
            "/etc/rc.button/reset", "/sbin/reboot", "/sbin/jffs2reset"),
            programs=["/bin/busybox", env["SVCD"] + "=/sbin/svcd", env["CBUSD"] + "=/sbin/cbusd",
                      env["CBUS"] + "=/usr/bin/cbus"])
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.console = cls.run_.console.replace("\r", "")
        cls.marks = {w[0]: int(w[1]) for w in cls.run_.lines("mark")}
        cls.events = []
        for t, pid, data in cls.run_.lines("uevent"):
            fields = bytes.fromhex(data).split(b"\0")
            if b"SUBSYSTEM=button" in fields:
                cls.events.append((int(t), [f.decode() for f in fields if f]))

    def test_module_and_device_bound(self):
        self.assertEqual([w[1] for w in self.run_.lines("insmod")], ["0", "0"])
        self.assertEqual(self.run_.lines("until")[0][1], "0", "the supervisor came up")

    def test_button_events(self):
        common = ["HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", "SUBSYSTEM=button"]
        got = [[f for f in fields if not f.startswith("SEQNUM=")] for _, fields in self.events]
        self.assertEqual(len(got), 4, got)
        self.assertEqual(got[0], ["pressed@"] + common + ["ACTION=pressed", "BUTTON=reset", "SEEN=0"])
        self.assertEqual(got[1], ["released@"] + common + ["ACTION=released", "BUTTON=reset", "SEEN=0"])
        # SEEN of the second press: whole seconds since the first release
        seen = (self.events[2][0] - self.events[1][0]) // 1000
        self.assertIn(got[2][-1], ["SEEN=%d" % seen, "SEEN=%d" % (seen + 1), "SEEN=%d" % max(seen - 1, 0)])
        self.assertEqual(got[2][:-1], ["pressed@"] + common + ["ACTION=pressed", "BUTTON=reset"])
        self.assertEqual(got[3], ["released@"] + common + ["ACTION=released", "BUTTON=reset", "SEEN=6"])
        # debounce: a press is reported no sooner than 60 ms after its edge
        self.assertGreaterEqual(self.events[0][0] - self.marks["short"], 60)
        self.assertGreaterEqual(self.events[2][0] - self.marks["long"], 60)

    def test_short_press_reboots(self):
        self.assertIn("REBOOT", self.console)
        self.assertRegex(self.console, r"@stub reboot +ACTION=released SEEN=0")
        self.assertRegex(self.console, r"button reset pressed: /etc/rc.button/reset ended with 0")

    def test_long_press_with_overlay_resets(self):
        # "pressed" with an overlay: status 5 arms the time-out, which runs
        # the script again with ACTION timeout before the release
        self.assertRegex(self.console, r"button reset pressed: /etc/rc.button/reset ended with 5")
        self.assertRegex(self.console, r"button reset held for 5 s")
        self.assertIn("FACTORY RESET", self.console)
        self.assertRegex(self.console, r"@stub jffs2reset -y ACTION=released SEEN=6")
        self.assertRegex(self.console, r"@stub reboot +ACTION=released SEEN=6")
        order = [m.group(0) for m in re.finditer(r"REBOOT|FACTORY RESET", self.console)]
        self.assertEqual(order, ["REBOOT", "FACTORY RESET"])


if __name__ == "__main__":
    unittest.main()
