#!/usr/bin/python3
"""Button hotplug, uevent broadcast and GPIO export inside the booted bed
kernel: the board's reset key and the bed's extra keys sit on lines of the
kernel's GPIO simulator, which the guest drives while it records every
datagram of a NETLINK_KOBJECT_UEVENT socket.

    KERNEL_BED=<build-bed OUT> python3 -m unittest test_buttons
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

KO = "/lib/modules/gpio-button-hotplug.ko"
PATH = "/sbin:/bin:/usr/sbin:/usr/bin"

# Line levels before the module loads: the reset key (active low) released,
# BTN_1 held down, the lid switch open, the polled WPS key released.
SCRIPT = """
pull bed-soc 2 up
pull bed-extra 0 up
pull bed-extra 1 down
pull bed-extra 2 down
uevents
kmsg
mark load
insmod {ko}
sleep 400
mark loaded
kmsg
# the reset key: a bouncing press, then held for 2.3 s
pull bed-soc 2 down
sleep 10
pull bed-soc 2 up
sleep 10
pull bed-soc 2 down
mark press
sleep 2300
mark release
pull bed-soc 2 up
sleep 400
# the polled key: a 5 ms glitch is never read twice, a press is
mark glitch
pull bed-extra 2 up
sleep 5
pull bed-extra 2 down
sleep 300
mark wps
pull bed-extra 2 up
sleep 300
mark end-keys
rmmod gpio_button_hotplug
mark unloaded
pull bed-extra 2 down
sleep 200
kmsg
ls /sys/class/gpio
cat /sys/class/gpio/bed-named/value
ls /sys/class/gpio/bed-named
cat /sys/class/gpio/bed-named/active_low
cat-each /sys/class/gpio gpio direction
cat-each /sys/class/gpio gpio active_low
""".format(ko=KO).strip().splitlines()


def strings(payload_hex):
    return bytes.fromhex(payload_hex).split(b"\0")[:-1]


class Buttons(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(os.environ["KERNEL_BED"])
        cls.run_ = bed.boot(SCRIPT)
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.marks = {w[0]: int(w[1]) for w in cls.run_.lines("mark")}
        cls.events = []      # (time, sender port, raw payload)
        for t, port, payload in cls.run_.lines("uevent"):
            cls.events.append((int(t), int(port), bytes.fromhex(payload)))
        cls.kmsg = [" ".join(w) for w in cls.run_.lines("kmsg")]

    def button_events(self, start=None, end=None):
        out = []
        for t, port, raw in self.events:
            if b"\0SUBSYSTEM=button\0" not in raw:
                continue
            if start is not None and t < self.marks[start]:
                continue
            if end is not None and t >= self.marks[end]:
                continue
            out.append((t, port, raw))
        return out

    def fields(self, raw):
        parts = raw.split(b"\0")[:-1]
        return parts[0].decode(), dict(p.decode().split("=", 1) for p in parts[1:])

    def test_guest_ran_to_the_end(self):
        self.assertTrue(self.run_.finished(), "guest did not finish its script")
        self.assertEqual(self.run_.lines("pull-error"), [])
        self.assertIn([KO, "0"], self.run_.lines("insmod"))
        self.assertIn(["gpio_button_hotplug", "0"], self.run_.lines("rmmod"))

    def test_datagrams_byte_for_byte(self):
        # every button datagram is exactly the listed strings, in order,
        # from the kernel (port 0)
        evs = self.button_events()
        self.assertTrue(evs)
        for _, port, raw in evs:
            action, env = self.fields(raw)
            expect = [action.encode(), b"HOME=/", b"PATH=" + PATH.encode(),
                      b"SUBSYSTEM=button", b"ACTION=" + env["ACTION"].encode(),
                      b"BUTTON=" + env["BUTTON"].encode()]
            if "TYPE" in env:
                expect.append(b"TYPE=switch")
            expect += [b"SEEN=" + env["SEEN"].encode(), b"SEQNUM=" + env["SEQNUM"].encode()]
            self.assertEqual(raw, b"\0".join(expect) + b"\0")
            self.assertEqual(action, env["ACTION"] + "@")
            self.assertEqual(port, 0)
            self.assertNotIn("DEVPATH", env)

    def test_state_at_load(self):
        # a key held at load is reported pressed, a switch reports its
        # position, released keys send nothing
        got = [self.fields(raw)[1] for _, _, raw in self.button_events("load", "loaded")]
        summary = sorted((e["BUTTON"], e["ACTION"], e.get("TYPE"), e["SEEN"]) for e in got)
        self.assertEqual(summary, [("BTN_1", "pressed", None, "0"),
                                   ("wlan", "released", "switch", "0")])

    def test_reset_press_debounced_and_seen(self):
        evs = self.button_events("loaded", "glitch")
        got = [(self.fields(raw)[1], t) for t, _, raw in evs]
        self.assertEqual([(e["BUTTON"], e["ACTION"], e["SEEN"]) for e, _ in got],
                         [("reset", "pressed", "0"), ("reset", "released", "2")])
        # one event for the bouncing press, no earlier than 60 ms after its last edge
        self.assertGreaterEqual(got[0][1] - self.marks["press"], 55)
        self.assertGreaterEqual(got[1][1] - self.marks["release"], 55)

    def test_polled_key(self):
        glitch = self.button_events("glitch", "wps")
        self.assertEqual(glitch, [])
        got = [self.fields(raw)[1] for _, _, raw in self.button_events("wps", "end-keys")]
        self.assertEqual([(e["BUTTON"], e["ACTION"], e["SEEN"]) for e in got], [("wps", "pressed", "0")])
        self.assertEqual(self.button_events("unloaded"), [])

    def test_seqnum_shared_with_kernel_uevents(self):
        seqs = []
        for _, _, raw in self.events:
            for p in raw.split(b"\0"):
                if p.startswith(b"SEQNUM="):
                    seqs.append(int(p[7:]))
        self.assertEqual(seqs, sorted(seqs))
        self.assertEqual(len(seqs), len(set(seqs)))
        self.assertGreater(len(seqs), len(self.button_events()))

    def test_bad_devices_refused(self):
        text = "\n".join(self.kmsg)
        self.assertIn("bed-bad-code: does not support key code:511", text)
        self.assertIn("bed-wakeup: does not support wakeup", text)
        self.assertIn("bed-no-interval: missing poll_interval value", text)

    def test_gpio_export(self):
        self.assertIn("gpio-export bed-export: 4 gpio(s) exported", "\n".join(self.kmsg))
        names = self.run_.lines("ls")[0][1:]
        self.assertIn("bed-named", names)
        numbered = [n for n in names if n.startswith("gpio") and not n.startswith("gpiochip")]
        self.assertEqual(len(numbered), 3)
        cats = {w[0]: bytes.fromhex(w[1]).decode() for w in self.run_.lines("cat") if not w[1].startswith("-")}
        # named: only its first GPIO, an output driven high, direction fixed
        self.assertEqual(cats["/sys/class/gpio/bed-named/value"], "1\n")
        self.assertEqual(cats["/sys/class/gpio/bed-named/active_low"], "0\n")
        self.assertNotIn("direction", self.run_.lines("ls")[1])
        # unnamed: all three, inputs whose direction may change, the first
        # one active low (flags 1)
        self.assertEqual([cats["/sys/class/gpio/%s/direction" % n] for n in numbered], ["in\n"] * 3)
        self.assertEqual([cats["/sys/class/gpio/%s/active_low" % n] for n in numbered],
                         ["1\n", "0\n", "0\n"])

if __name__ == "__main__":
    unittest.main()
