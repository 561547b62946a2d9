#!/usr/bin/python3
"""The AR8xxx switch driver in the x86_64 bed guest, on the register models
of bed-ar8xxx-model.ko: each chip probed from its device-tree node or found
by its PHYs, listed and configured with the swctl tool, read back through
the driver and checked in the model's registers where the chip's layout is
fixed, MIB counters polled, the AR8216's header on an attached device, and
an independent generic-netlink client decoding the same replies. One boot.
"""

import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_net import BED, SWCTL, compile_dts, read, run_output, kernelbed  # noqa: E402


def mib(text):
    return {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in text.splitlines()[1:])}


@unittest.skipUnless(BED and os.path.exists(os.path.join(BED or "", "modules-x86",
                                                          "bed-ar8xxx-model.ko")),
                     "the kernel bed is not built")
class Ar8xxx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(BED, arch="x86")
        files = {
            "/bed/ar8xxx.dtb": compile_dts(os.path.join(HERE, "..", "x86-ar8xxx.dts")),
            "/bed/ar8xxx-guest.py": read(os.path.join(HERE, "ar8xxx-guest.py")),
            "/bed/genl_switch.py": read(os.path.join(HERE, "genl_switch.py")),
            "/bed/swctl": read(SWCTL),
        }
        script = [
            "run /usr/bin/chmod 755 /bed/swctl",
            "insmod /bed/modules/bed-ar8xxx-model.ko",
            "insmod /bed/modules/bed-netmodel.ko dtb=/bed/ar8xxx.dtb",
            "until 20000 bed-ar8216 /usr/bin/ls /sys/class/net",
            "run /usr/bin/python3 /bed/ar8xxx-guest.py /bed/swctl",
            "kmsg",
        ]
        cls.guest = bed.boot(script, files=files, host_usr=True, timeout=600, memory=768)
        if os.environ.get("AR8XXX_CONSOLE"):
            with open(os.environ["AR8XXX_CONSOLE"], "w") as f:
                f.write(cls.guest.console)
        cls.kmsg = "\n".join(" ".join(w) for w in cls.guest.lines("kmsg"))
        py = run_output(cls.guest, "/usr/bin/python3")
        cls.g = json.loads(py[0][1]) if py and py[0][1].startswith("{") else {}
        cls.steps = cls.g.get("steps", {})

    def ok(self, key):
        step = self.steps[key]
        self.assertEqual(step["rc"], 0, (key, step))
        return step["out"]

    def refused(self, key):
        step = self.steps[key]
        self.assertNotEqual(step["rc"], 0, (key, step))
        self.assertIn("Invalid argument", step["err"] + step["out"], key)

    def test_probe_and_list(self):
        self.assertTrue(self.guest.finished(), self.guest.console[-3000:])
        sw = self.g["switches"]
        want = {
            "bed-ar8327:10": ("Atheros AR8327", 7, 4096),
            "bed-ar8229:1f": ("Atheros AR8229", 5, 16),        # port 4 as MII
            "bed-ar7240:1f": ("Atheros AR724X/AR933X built-in", 5, 16),
            "bed-ar8236:10": ("Atheros AR8236", 6, 16),
            "bed-ar8216": ("Atheros AR8216", 6, 16),
            "bed-ar8316": ("Atheros AR8316", 5, 128),         # port 4 a PHY of its own
            "bed-ar8337": ("Atheros AR8337", 7, 4096),
            "bed-ar8236p": ("Atheros AR8236", 6, 16),
        }
        self.assertEqual({k: (v["chip"], v["ports"], v["vlans"]) for k, v in sw.items()}, want)
        self.assertTrue(all(v["cpu"] == 0 for v in sw.values()))
        k = self.kmsg
        self.assertRegex(k, r"switch\d+: Atheros AR8327 rev. 2 switch registered on bed-ar8327")
        self.assertRegex(k, r"switch\d+: Atheros AR8216 rev. 1 switch registered on bed-ar8216")
        # refused: version 2, a changing register 0, a chip that does not answer
        self.assertIn("ar8216: Unknown Atheros device [ver=2, rev=1]", k)
        self.assertEqual(self.g["bound8216"], [True, False, False, True, True])
        self.assertNotIn("bed-arflaky", self.g["list"]["out"])
        self.assertNotIn("bed-armute", self.g["list"]["out"])
        # the board's own AR8229 under the disabled second MAC binds nothing
        self.assertNotRegex(self.g["list"]["out"], r"alias mdio")

    def test_help(self):
        h = self.ok("help")
        for line in ("\tenable_vlan (int): Enable VLAN mode", "\treset_mibs (none): Reset all MIB counters",
                     "\tar8xxx_mib_poll_interval (int): MIB polling interval in msecs (0 to disable)",
                     "\tarl_age_time (int): ARL age time (secs)", "\tigmp_v3 (int): Enable IGMPv3 support",
                     "\tenable_eee (int): Enable EEE PHY sleep mode",
                     "\tvlan_prio (int): Port VLAN default priority (VLAN PCP) (0-7)",
                     "\tvid (int): VLAN ID (0-4094)"):
            self.assertIn(line, h)

    def test_ar8327_vlans(self):
        self.assertEqual(self.ok("get-ports-1"), "0t 1 2")
        self.assertEqual(self.ok("get-ports-2"), "0t 3")
        self.assertEqual(self.ok("get-vid-2"), "4094")
        self.assertEqual(self.ok("get-pvid-1"), "1")
        self.assertEqual(self.ok("get-pvid-3"), "2")
        for key in ("vid-4095", "vlan-4096", "pvid-big", "port-7", "prio-8", "mirror-mon-7"):
            self.refused(key)
        # the VLAN table: valid, per-port egress (1 untagged, 2 tagged, 3 not a member)
        vtu = {int(k): v for k, v in self.g["vtu8327"].items()}
        def entry(modes):
            v = (1 << 20) | (1 << 19)
            for port, mode in enumerate(modes):
                v |= mode << (4 + 2 * port)
            return v
        self.assertEqual(vtu, {100: entry([2, 1, 1, 3, 3, 3, 3]), 4094: entry([2, 3, 3, 1, 3, 3, 3])})
        r = {int(k): v for k, v in self.g["regs8327"].items()}
        self.assertEqual(r[0x618] & 0xFFFF, 43)                  # (300 + 3) / 7
        self.assertEqual(r[0x660 + 0xC * 1] & 0x7F, 0b101)       # port 1 reaches 0 and 2
        self.assertEqual(r[0x660 + 0xC * 3] & 0x7F, 0b1)
        self.assertEqual(r[0x420 + 8 * 1] >> 29, 5)              # default priority
        self.assertEqual((r[0x420 + 8 * 1] >> 16) & 0xFFF, 100)
        self.assertEqual((r[0x620] >> 4) & 0xF, 6)               # mirror to port 6
        self.assertTrue(r[0x660 + 0xC * 2] & (1 << 25))          # ingress of port 2 mirrored
        # initial values from the tree, the two MAC ports' status kept aside
        self.assertEqual(r[0x04], 0x07600000)
        self.assertEqual(r[0x10], 0x40000000)
        self.assertEqual(r[0x7C], 0x7E)
        # ... written by the reset after the PHYs' set-up, not with the list
        head = self.g["log8327"].split("phy 0")[0]
        self.assertIn("reg 00004 07600000", head)
        self.assertNotIn("reg 0007c", head)
        self.assertIn("reg 0007c 0000007e", self.g["log8327"])

    def test_ar8327_phy_init(self):
        log = self.g["log8327"]
        for phy in range(5):
            self.assertIn("phy %d 04 0de0\nphy %d 09 0200\nphy %d 00 9000" % (phy, phy, phy), log)
        # the PHYs' reset wait reads register 0
        counts = [int(l.split()[1]) for l in self.g["phy8327"].splitlines()]
        self.assertTrue(all(c >= 1 for c in counts), counts)

    def test_links_and_arl(self):
        self.assertEqual(self.ok("link-1"), "up speed 100 full autoneg txpause rxpause eee100 eee1000")
        self.assertIn("speed 1000 full", self.ok("link-2"))
        self.assertNotIn("eee", self.ok("link-2-noeee"))
        self.assertEqual(self.ok("link-3"), "down")
        arl = self.ok("arl").splitlines()
        # the MAC that moved to ports 1 and 3 shows only there, once each
        self.assertEqual(arl, ["address resolution table", "Port 1: MAC 02:11:22:33:44:55",
                               "Port 2: MAC 02:11:22:33:44:66", "Port 3: MAC 02:11:22:33:44:55"])
        self.assertEqual(self.ok("igmp-get"), "1")

    def test_mib(self):
        m1, m2 = mib(self.ok("mib-1")), mib(self.ok("mib-2"))
        self.assertTrue(self.ok("mib-1").startswith("Port 1 MIB counters\n"))
        self.assertEqual(len(m1), 39)
        rx1, rx2 = int(m1["RxGoodByte"].split()[0]), int(m2["RxGoodByte"].split()[0])
        self.assertGreater(rx2, rx1)
        self.assertEqual(rx1 % 2000, 0)
        self.assertRegex(m1["TxByte"], r"^\d+ \(\d+\.\d (KiB|MiB)\)$")
        # basic type: only the byte counters counted
        self.assertEqual(m1["RxBroad"], "0")
        # poll interval 200 ms: several captures in a second, none once it is 0
        self.assertGreaterEqual(self.g["polled"], 3)
        self.assertEqual(self.g["polled-off"], 0)
        # the switch removed while polled: no capture after, and gone from the list
        self.ok("poll-fast")
        self.assertEqual(self.g["polled-after-unbind"], 0)
        self.assertNotIn("bed-ar8327:10", self.g["list-after-unbind"]["out"])
        self.assertIn("bed-ar8216", self.g["list-after-unbind"]["out"])
        # cleared, then one capture: exactly one port 1 block (2000 bytes in the model)
        self.ok("reset-mibs")
        self.assertEqual(mib(self.ok("mib-after-reset"))["RxGoodByte"].split()[0], "2000")
        self.ok("mib-type")
        self.refused("mib-type-2")
        self.ok("reset-mib-1")
        self.refused("reset-mib-7")
        ext = mib(self.ok("mib-extended"))
        self.assertEqual((ext["RxBroad"], ext["RxGoodByte"].split()[0]), ("1", "2000"))
        m16 = mib(self.ok("8216-mib"))
        self.assertEqual(len(m16), 37)
        self.assertNotIn("Rx1518Byte", m16)

    def test_ar8216_registers(self):
        self.refused("8216-vid-4095")
        off = {int(k): v for k, v in self.g["regs8216-off"].items()}
        # VLAN mode off: the CPU port reaches every other port, each of them only the CPU port
        dest = lambda r, p: (r[0x108 + 0x100 * p] >> 16) & 0x3FF
        self.assertEqual(dest(off, 0), 0b111110)
        self.assertEqual([dest(off, p) for p in range(1, 6)], [1] * 5)
        self.assertFalse(off[0x104] & 0x800)
        on = {int(k): v for k, v in self.g["regs8216"].items()}
        self.assertTrue(on[0x104] & 0x800)                       # the CPU port's header
        self.assertEqual(dest(on, 1), 0b1)
        self.assertEqual(dest(on, 2), 0b1)
        self.assertEqual(dest(on, 0), 0b110)
        self.assertEqual(on[0x5C] & 0xFFFF, 43)
        vtu = {int(k): v for k, v in self.g["vtu8216"].items()}
        self.assertEqual(vtu, {5: (1 << 11) | 0b11, 2: (1 << 11) | 0b101})

    def test_ar8216_header(self):
        g = self.g
        plain = "ffffffffffff0200000000990800" + "00" * 46
        self.assertEqual(g["hdr-off-tx"], plain[:128])
        tagged = "ffffffffffff0200000000aa8100a1230800" + "00" * 42
        self.assertEqual(g["hdr-off-rx"], tagged[:128])
        self.assertEqual(g["hdr-on-tx"], ("1080" + plain)[:128])
        # port 1 is untagged in VLAN index 1 (VID 5): the tag takes VID 5, priority kept
        self.assertEqual(g["hdr-on-rx"], tagged.replace("8100a123", "8100a005")[:128])
        self.assertEqual(g["hdr-on-rx-tagged"], tagged[:128])

    def test_hw_init(self):
        g = self.g
        self.assertIn("reg 00000 80000000", g["log-bed-ar8229"])
        self.assertIn("reg 00004 00000040", g["log-bed-ar8229"])
        self.assertIn("reg 00008 10000000\nreg 00600 00000000", g["log-bed-ar8229"])
        self.assertIn("reg 00600 00000000", g["log-bed-ar7240"])
        # GMII at PHY 0; then PHY 4 attached over RGMII: port 4 becomes a PHY
        log = g["log-bed-ar8316"]
        self.assertIn("reg 00008 010e5b71", log)
        self.assertIn("reg 00008 81461bea\nphy 4 1d 0012\nphy 4 1e 480c\nphy 4 1d 0000\n"
                      "phy 4 1e 824e\nphy 4 1d 0005\nphy 4 1e 3d47\n", log)
        self.assertLess(log.index("010e5b71"), log.index("81461bea"))
        self.assertIn("ar8316: Using port 4 as PHY", self.kmsg)
        # AR8337, configured at probe: attached over RGMII with both delays, a PHY
        # without auto-negotiation given it back
        log = g["log-bed-ar8337"]
        after = log[log.rindex("phy 4 00 9000"):]
        self.assertIn("phy 0 1d 0000\nphy 0 1e 82ee\nphy 0 1d 0005\nphy 0 1e 3d47\n", after)
        self.assertIn("ANEG disabled, re-enabling ...", self.kmsg)
        self.assertIn("phy 0 00 1200", after)
        # the PHYs behind the built-in switches, through its MDIO control register
        self.assertIn("phy 4 00 9000", g["log-bed-ar7240"])
        self.assertNotIn("phy 4 09", g["log-bed-ar7240"])       # not a gigabit chip
        self.assertIn("phy 4 09 0200", g["log-bed-ar8316"])
        # a PHY stuck in reset: 30 waits of 20 ms, then the set-up goes on
        reads = int(g["phy-bed-ar8236"].splitlines()[0].split()[1])
        self.assertEqual(reads, 30)
        self.assertIn("PHYs still in reset after 30 waits", self.kmsg)

    def test_genl_client(self):
        sws = {sw["chip"]: sw for sw in self.g["genl"]["switches"]}
        a = sws["Atheros AR8327"]
        self.assertEqual((a["ports"], a["vlans"], a["cpu_port"]), (7, 4096, 0))
        names = [d["name"] for d in a["global_attrs"]]
        self.assertEqual(names[:13], ["enable_vlan", "reset_mibs", "ar8xxx_mib_poll_interval",
                                      "ar8xxx_mib_type", "enable_mirror_rx", "enable_mirror_tx",
                                      "mirror_monitor_port", "mirror_source_port", "arl_age_time",
                                      "arl_table", "flush_arl_table", "igmp_snooping", "igmp_v3"])
        gv, pv, vv = a["global_values"], a["port_values"], a["vlan_values"]
        self.assertEqual(gv["0/enable_vlan"]["int"], 1)
        self.assertEqual(gv["0/mirror_monitor_port"]["int"], 6)
        self.assertEqual(vv["1/ports"]["ports"], [{"port": 0, "tagged": True}, {"port": 1}, {"port": 2}])
        self.assertEqual(vv["1/vid"]["int"], 100)
        self.assertEqual(pv["1/pvid"]["int"], 1)
        self.assertEqual(pv["1/vlan_prio"]["int"], 5)
        self.assertEqual(pv["1/link"]["link"], {"up": True, "full_duplex": True, "autoneg": True,
                                                "tx_pause": True, "rx_pause": True, "speed": 100,
                                                "eee100": True, "eee1000": True})
        self.assertTrue(pv["1/mib"]["string"].startswith("Port 1 MIB counters\n"))
        b = sws["Atheros AR8216"]
        self.assertEqual(b["vlan_values"]["1/vid"]["int"], 5)


if __name__ == "__main__":
    unittest.main()
