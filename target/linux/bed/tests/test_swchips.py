#!/usr/bin/python3
"""The IC+ IP17xx and Realtek switch-chip drivers, built into the x86_64 bed
kernel, on the test-only chip models of bed-swchips.ko: probe of every
variant, the swctl tool listing, setting and reading back VLANs and ports,
the models' register state where the chips fix it, and an independent
generic-netlink client decoding the same replies. One boot.
"""

import json
import os
import sys
import unittest

from test_net import catted, compile_dts, read, run_output

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(HERE, "../../../..")))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import kernelbed  # noqa: E402

BED = os.environ.get("KERNEL_BED")
SWCTL = os.environ.get("SWCTL")
DBG = "/sys/kernel/debug/bed-chips"
SMI_CHIPS = ("rtl8366rb", "rtl8366s", "rtl8367", "stuck", "mdio")

# switch aliases: the IC+ chips are named after the PHY at address 0 of their bus
A, C, D, X = ("bed-ip175a:00", "bed-ip175c:00", "bed-ip175d:00", "bed-ip178c:00")
# and the Realtek ones after their device-tree node
RB, S, R7, RM = ("switch-rtl8366rb", "switch-rtl8366s", "switch-rtl8367", "switch-mdio")

STEPS = [
    # (name, swctl arguments)
    ("list", "list"),
    ("help-c", "dev %s help" % C),
    ("help-d", "dev %s help" % D),
    ("name-a", "dev %s get name" % A),
    ("name-x", "dev %s get name" % X),
    # IP175C: two VLANs, a tagged CPU port
    ("c-vlan-on", "dev %s set enable_vlan 1" % C),
    ("c-v1", "dev %s vlan 1 set ports 0 1 5t" % C),
    ("c-v2", "dev %s vlan 2 set ports 2 3 5t" % C),
    ("c-apply", "dev %s set apply" % C),
    ("c-v1-get", "dev %s vlan 1 get ports" % C),
    ("c-v2-get", "dev %s vlan 2 get ports" % C),
    ("c-pvid0", "dev %s port 0 get pvid" % C),
    ("c-pvid3", "dev %s port 3 get pvid" % C),
    ("c-tag5", "dev %s port 5 get tagged" % C),
    ("c-tag0", "dev %s port 0 get tagged" % C),
    ("c-status0", "dev %s port 0 get status" % C),
    ("c-status3", "dev %s port 3 get status" % C),
    ("c-status-cpu", "dev %s port 5 get status" % C),
    ("c-link-10", "dev %s port 2 set link 10" % C),
    ("c-link-get10", "dev %s port 2 get link" % C),
    ("c-link-0", "dev %s port 2 set link 0" % C),
    ("c-link-get0", "dev %s port 2 get link" % C),
    # IP175D: VLAN ids of the table's entries
    ("d-vlan-on", "dev %s set enable_vlan 1" % D),
    ("d-vid1", "dev %s vlan 1 set vid 100" % D),
    ("d-vid2", "dev %s vlan 2 set vid 4094" % D),
    ("d-v1", "dev %s vlan 1 set ports 0 5t" % D),
    ("d-v2", "dev %s vlan 2 set ports 1 2 5t" % D),
    ("d-apply", "dev %s set apply" % D),
    ("d-vid-get", "dev %s vlan 2 get vid" % D),
    ("d-v2-get", "dev %s vlan 2 get ports" % D),
    ("d-phy", "dev %s set phy 20" % D),
    ("d-reg", "dev %s set reg 0" % D),
    ("d-val", "dev %s get val" % D),
    # IP178C: nine ports
    ("x-vlan-on", "dev %s set enable_vlan 1" % X),
    ("x-v3", "dev %s vlan 3 set ports 7 8t" % X),
    ("x-apply", "dev %s set apply" % X),
    ("x-v3-get", "dev %s vlan 3 get ports" % X),
    # IP175A: VLAN mode off forwards everything
    ("a-v1", "dev %s vlan 1 set ports 0 4" % A),
    ("a-apply", "dev %s set apply" % A),
    # out of the chips' limits: refused before a register is written
    ("bad-vid", "dev %s vlan 1 set vid 4095" % D),
    ("bad-vid-c", "dev %s vlan 1 set vid 5" % C),
    ("bad-vlan", "dev %s vlan 16 get ports" % C),
    ("bad-port", "dev %s port 6 get tagged" % C),
    ("bad-port-a", "dev %s vlan 1 set ports 5" % A),
    ("bad-tagged", "dev %s port 0 set tagged 3" % C),
    ("bad-link", "dev %s port 0 set link 1000" % C),
    ("bad-phy", "dev %s set phy 32" % C),
    ("bad-reg", "dev %s set reg 40" % C),
    ("bad-val", "dev %s set val 65536" % C),
    ("bad-vlanmode", "dev %s set enable_vlan 2" % C),
    ("bad-pvid", "dev %s port 0 set pvid 16" % C),
    ("c-show", "dev %s show" % C),
    # Realtek
    ("help-rb", "dev %s help" % RB),
    ("help-s", "dev %s help" % S),
    ("help-7", "dev %s help" % R7),
    ("s-blink-init", "dev %s get blinkrate" % S),
    ("s-led3-init", "dev %s port 3 get led" % S),
    ("rb-blink-init", "dev %s get blinkrate" % RB),
    ("rb-vlan-on", "dev %s set enable_vlan 1" % RB),
    ("rb-vlan4k-on", "dev %s set enable_vlan4k 1" % RB),
    ("rb-vlan-get", "dev %s get enable_vlan" % RB),
    ("rb-v10", "dev %s vlan 10 set ports 0 1 5t" % RB),
    ("rb-v10-get", "dev %s vlan 10 get ports" % RB),
    ("rb-v20", "dev %s vlan 20 set ports 2 5t" % RB),
    ("rb-pvid0", "dev %s port 0 get pvid" % RB),
    ("rb-pvid2", "dev %s port 2 get pvid" % RB),
    ("rb-fid", "dev %s vlan 10 set fid 3" % RB),
    ("rb-fid-get", "dev %s vlan 10 get fid" % RB),
    ("rb-info", "dev %s vlan 10 get info" % RB),
    ("rb-link0", "dev %s port 0 get link" % RB),
    ("rb-link1", "dev %s port 1 get link" % RB),
    ("rb-link2", "dev %s port 2 get link" % RB),
    ("rb-mib", "dev %s port 1 get mib" % RB),
    ("rb-reset-mib", "dev %s port 1 set reset_mib" % RB),
    ("rb-mib-after", "dev %s port 1 get mib" % RB),
    ("rb-mib2", "dev %s port 2 get mib" % RB),
    ("rb-mirror", "dev %s set mirror_monitor_port 5" % RB),
    ("rb-mirror-get", "dev %s get mirror_monitor_port" % RB),
    ("rb-rate", "dev %s port 4 set rate_in 1000" % RB),
    ("rb-rate-get", "dev %s port 4 get rate_in" % RB),
    ("s-green", "dev %s get green_mode" % S),
    ("s-v100", "dev %s vlan 100 set ports 2 3t" % S),
    ("s-v100-get", "dev %s vlan 100 get ports" % S),
    ("s-pvid2", "dev %s port 2 get pvid" % S),
    ("r7-v4094", "dev %s vlan 4094 set ports 0 8 9t" % R7),
    ("r7-v4094-get", "dev %s vlan 4094 get ports" % R7),
    ("r7-pvid8", "dev %s port 8 get pvid" % R7),
    ("r7-maxlen", "dev %s set max_length 2" % R7),
    ("r7-maxlen-get", "dev %s get max_length" % R7),
    ("r7-mib", "dev %s port 9 get mib" % R7),
    ("m-v7", "dev %s vlan 7 set ports 3 5t" % RM),
    ("m-v7-get", "dev %s vlan 7 get ports" % RM),
    # out of the chips' limits
    ("rb-bad-mirror", "dev %s set mirror_monitor_port 6" % RB),
    ("rb-bad-fid", "dev %s vlan 10 set fid 8" % RB),
    ("rb-bad-pvid", "dev %s port 0 set pvid 4096" % RB),
    ("rb-bad-vlan", "dev %s vlan 4096 get ports" % RB),
    ("rb-bad-port", "dev %s port 6 get mib" % RB),
    ("rb-bad-led", "dev %s port 0 set led 16" % RB),
    ("rb-bad-rate", "dev %s port 0 set rate_in 16384" % RB),
    ("rb-bad-blink", "dev %s set blinkrate 6" % RB),
    ("r7-bad-port", "dev %s vlan 1 set ports 10" % R7),
] + [
    # one port through 16 VLANs: each takes a member configuration of the 16
    ("s-mc-%d" % vid, "dev %s vlan %d set ports 4" % (S, vid)) for vid in range(201, 217)
]

# the SMI transfers the line trace is taken of: one read, one read-modify-write
TRACED = [
    ("rb", "dev %s get blinkrate" % RB),
    ("rb", "dev %s set blinkrate 4" % RB),
    ("rtl8367", "dev %s get max_length" % R7),
    # the chip reset: its last byte goes unacknowledged
    ("rtl8366s", "dev %s set reset" % S),
]


def script():
    lines = []
    for name, args in STEPS:
        lines.append("run /bed/swctl " + args)
    return lines


def smi_decode(trace):
    """The SMI transfers in a trace of line levels (one character per change:
    SCK * 2 + SDA): [(command, address, value)], decoded from the lines alone."""
    transfers, bits = [], None
    sck, sda = 1, 1
    for ch in trace:
        level = int(ch)
        nsck, nsda = level >> 1, level & 1
        if sck and nsck and sda != nsda:
            if not nsda:
                bits = []                       # start
            elif bits is not None:
                # stop; the rising clock just before it is the stop's own
                transfers.append(smi_parse(bits[:-1]))
                bits = None
        elif not sck and nsck and bits is not None:
            bits.append(nsda)                   # sampled at the rising edge
        sck, sda = nsck, nsda
    return transfers


def smi_parse(bits):
    """(command, address, value, acknowledges) of one transfer's bits; the
    acknowledges are the chip's answers to each byte the host sent."""
    pos = 0
    acks = []

    def take(n):
        nonlocal pos
        value = 0
        for b in bits[pos:pos + n]:
            value = value << 1 | b
        pos += n
        return value

    def ack():
        # the chip pulls SDA low, polled for up to 6 cycles
        for _ in range(6):
            if pos >= len(bits):
                break
            if take(1) == 0:
                acks.append(True)
                return True
        acks.append(False)
        return False

    cmd = take(8)
    if not ack():
        return (cmd, None, None, acks)
    lo = take(8)
    ack()
    hi = take(8)
    ack()
    addr = hi << 8 | lo
    if cmd & 1:         # read: data low, host 0, data high, host 1
        dlo = take(8)
        host_ack = take(1)
        dhi = take(8)
        final = take(1)
        if (host_ack, final) != (0, 1):
            return (cmd, addr, None, acks)
        return (cmd, addr, dhi << 8 | dlo, acks)
    dlo = take(8)
    ack()
    dhi = take(8)
    ack()
    return (cmd, addr, dhi << 8 | dlo, acks)


def regs(text):
    """{(phy, reg): value} of a model's register dump."""
    out = {}
    for line in (text or "").splitlines():
        where, value = line.split()
        phy, reg = where.split(".")
        out[(int(phy), int(reg))] = int(value, 16)
    return out


@unittest.skipUnless(BED and os.path.exists(os.path.join(BED or "", "modules-x86",
                                                          "bed-swchips.ko")),
                     "the kernel bed is not built")
class BedSwitchChips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(BED, arch="x86")
        files = {
            "/bed/swchips.dtb": compile_dts(os.path.join(HERE, "..", "x86-swchips.dts")),
            "/bed/genl_switch.py": read(os.path.join(HERE, "genl_switch.py")),
            "/bed/swctl": read(SWCTL),
        }
        lines = [
            "kmsg",
            "insmod /bed/modules/bed-netmodel.ko dtb=/bed/swchips.dtb",
            "insmod /bed/modules/bed-swchips.ko",
            "kmsg",
            "run /usr/bin/chmod 755 /bed/swctl",
        ]
        lines.append("until 20000 %s /usr/bin/ls /sys/bus/platform/drivers/rtl8367" % R7)
        lines.append("until 20000 %s /usr/bin/ls /sys/bus/platform/drivers/rtl8366rb" % RM)
        for chip in ("ip175a", "ip175c", "ip175d", "ip178c") + SMI_CHIPS:
            lines += ["cat %s/%s/log" % (DBG, chip), "write %s/%s/log clear" % (DBG, chip)]
        lines += script()
        for chip in ("ip175a", "ip175c", "ip175d", "ip178c") + SMI_CHIPS:
            lines.append("cat %s/%s/regs" % (DBG, chip))
        lines.append("cat %s/rtl8366rb/table" % DBG)
        for chip, args in TRACED:
            chip = "rtl8366rb" if chip == "rb" else chip
            lines += ["write %s/%s/log clear" % (DBG, chip), "write %s/%s/tracing 1" % (DBG, chip),
                      "run /bed/swctl " + args, "write %s/%s/tracing 0" % (DBG, chip),
                      "cat %s/%s/trace" % (DBG, chip), "cat %s/%s/log" % (DBG, chip)]
        lines += ["run /usr/bin/python3 /bed/genl_switch.py", "kmsg"]
        cls.guest = bed.boot(lines, files=files, host_usr=True, timeout=600, memory=512)
        if os.environ.get("SWCHIPS_CONSOLE"):
            with open(os.environ["SWCHIPS_CONSOLE"], "w") as f:
                f.write(cls.guest.console)
        cls.kmsg = "\n".join(" ".join(w) for w in cls.guest.lines("kmsg"))
        cls.out = dict(zip([n for n, _ in STEPS], run_output(cls.guest, "/bed/swctl")))
        py = run_output(cls.guest, "/usr/bin/python3")
        cls.genl = json.loads(py[0][1]) if py else {}

    def ok(self, name):
        rc, out = self.out[name]
        self.assertEqual(rc, 0, (name, out))
        return out.strip()

    def refused(self, name):
        rc, out = self.out[name]
        self.assertNotEqual(rc, 0, (name, out))
        self.assertIn("Invalid argument", out, name)

    def log(self, chip):
        return catted(self.guest, "%s/%s/log" % (DBG, chip))

    def regs(self, chip):
        return regs(catted(self.guest, "%s/%s/regs" % (DBG, chip)))

    def test_booted(self):
        self.assertTrue(self.guest.finished(), self.guest.console[-3000:])

    def test_ip17xx_probe(self):
        for name, alias in (("IP175A", A), ("IP175C", C), ("IP175D", D), ("IP178C", X)):
            self.assertIn("IP17xx: Found IC+ %s at %s" % (name, alias), self.kmsg)
        self.assertIn("IP17xx: Found an unknown IC+ switch with model number 3f, revision 4.",
                      self.kmsg)
        self.assertNotIn("bed-ipunknown", self.ok("list"))
        listed = [line for line in self.ok("list").splitlines() if "IC+" in line]
        self.assertEqual([line.split(": ", 1)[1] for line in listed], [
            'alias %s, chip "IC+ IP175A", 5 ports (CPU port 4), 16 VLANs' % A,
            'alias %s, chip "IC+ IP175C", 6 ports (CPU port 5), 16 VLANs' % C,
            'alias %s, chip "IC+ IP175D", 6 ports (CPU port 5), 16 VLANs' % D,
            'alias %s, chip "IC+ IP178C", 9 ports (CPU port 8), 16 VLANs' % X])
        self.assertEqual(self.ok("name-a"), "IC+ IP175A")
        self.assertEqual(self.ok("name-x"), "IC+ IP178C")

    def test_ip17xx_attributes(self):
        want = ["enable_vlan (int)", "name (string)", "phy (int)", "reg (int)", "val (int)",
                "apply (none)", "reset (none)", "status (int)", "link (int)", "tagged (int)",
                "pvid (int)", "ports (ports)"]
        for help_name in ("help-c", "help-d"):
            text = self.ok(help_name)
            for attr in want:
                self.assertIn("\t" + attr, text, help_name)
            self.assertNotIn("(link)", text)
        self.assertNotIn("\tvid (int)", self.ok("help-c"))
        self.assertIn("\tvid (int): VLAN ID (0-4094)", self.ok("help-d"))

    def test_ip17xx_reset_at_probe(self):
        # the reset register, then every port's PHY but the CPU port's
        for chip, first, phys in (("ip175c", "w 30 0 175c", 5), ("ip175d", "w 20 2 175d", 5),
                                  ("ip178c", "w 30 0 178c", 8), ("ip175a", None, 4)):
            log = self.log(chip).splitlines()
            resets = ["w %d 0 8000" % p for p in range(phys)]
            self.assertEqual([w for w in log if w.endswith(" 0 8000")], resets, chip)
            if first:
                self.assertEqual(log[0], first, chip)
                self.assertLess(log.index(first), log.index(resets[0]))
            else:
                self.assertNotIn(" 30 0 ", "\n".join(log))

    def test_ip17xx_vlans_read_back(self):
        for name, want in (("c-v1-get", "0 1 5t"), ("c-v2-get", "2 3 5t"), ("c-pvid0", "1"),
                           ("c-pvid3", "2"), ("c-tag5", "1"), ("c-tag0", "0"),
                           ("d-vid-get", "4094"), ("d-v2-get", "1 2 5t"), ("d-val", str(0x175D)),
                           ("x-v3-get", "7 8t"), ("c-status0", "1"), ("c-status3", "0"),
                           ("c-link-get10", "10"), ("c-link-get0", "0")):
            self.assertEqual(self.ok(name), want, name)
        self.assertIn("vlan 2:\n\tports: 2 3 5t", self.ok("c-show"))
        self.assertNotEqual(self.out["c-status-cpu"][0], 0)

    def test_ip17xx_model_registers(self):
        r = self.regs("ip175c")
        # VLANs in use: 1 + the highest index with members
        self.assertEqual(r.get((29, 26)), 3)
        # forwarding sets: the union of the VLANs holding the port
        self.assertEqual([r.get((29, p), 0) for p in range(6)],
                         [0x23, 0x23, 0x2C, 0x2C, 0, 0x2F])
        self.assertEqual(r.get((29, 23)), 1)
        # the IP175D table carries the VLAN ids, valid entries only
        d = self.regs("ip175d")
        self.assertEqual((d.get((23, 1)), d.get((23, 2)), d.get((23, 3), 0)),
                         (0x1000 | 100, 0x1000 | 4094, 0))
        self.assertEqual(d.get((22, 16)), 100)
        self.assertEqual(d.get((22, 17)), 4094)
        # IP178C: port 7 and the CPU port 8 forward to each other
        x = self.regs("ip178c")
        self.assertEqual((x.get((29, 7)), x.get((29, 8))), (0x180, 0x180))
        # VLAN mode off: every port forwards to every port, nothing in use
        a = self.regs("ip175a")
        self.assertEqual([a.get((29, p)) for p in range(5)], [0x1F] * 5)
        self.assertEqual(a.get((29, 26), 0), 0)

    def test_ip17xx_bounds(self):
        for name in ("bad-vid", "bad-vid-c", "bad-vlan", "bad-port", "bad-port-a", "bad-tagged",
                     "bad-link", "bad-phy", "bad-reg", "bad-val", "bad-vlanmode", "bad-pvid"):
            self.refused(name)
        # nothing of them reached the chip
        d = self.regs("ip175d")
        self.assertNotIn(0x1000 | 0xFFF, d.values())

    def smi_log(self, chip):
        return self.log(chip).splitlines()

    def smi_regs(self, chip):
        out = {}
        for line in catted(self.guest, "%s/%s/regs" % (DBG, chip)).splitlines():
            a, v = line.split()
            out[int(a, 16)] = int(v, 16)
        return out

    def test_rtl_probe(self):
        listed = {line.split(": ", 1)[1] for line in self.ok("list").splitlines()}
        for alias, chip, ports, cpu in ((RB, "RTL8366RB", 6, 5), (S, "RTL8366S", 6, 5),
                                        (R7, "RTL8367", 10, 9)):
            self.assertIn('alias %s, chip "%s", %d ports (CPU port %d), 4096 VLANs'
                          % (alias, chip, ports, cpu), listed)
            self.assertIn("%s: %s switch registered" % (alias, chip), self.kmsg)
        # no chip on the lines: six acknowledge polls, then the probe fails
        self.assertIn("switch-absent: ACK timeout", self.kmsg)
        self.assertNotIn("switch-absent", self.ok("list"))
        # the same chip over MDIO
        self.assertIn("switch-mdio: RTL8366RB switch registered", self.kmsg)
        self.assertEqual(self.smi_log("mdio")[:2], ["r 0509 5937", "w 0100 0001"])
        self.assertEqual(self.ok("m-v7-get"), "3 5t")
        # a reset that never finishes: ten polls, then the probe fails
        self.assertIn("switch-stuck: Timeout waiting for the switch to reset", self.kmsg)
        self.assertNotIn("switch-stuck", self.ok("list"))
        self.assertEqual(self.smi_log("stuck")[-10:], ["r 0100 0001"] * 10)

    def test_rtl_reset_at_probe(self):
        for chip, reg in (("rtl8366rb", 0x0100), ("rtl8366s", 0x0100), ("rtl8367", 0x1322)):
            log = self.smi_log(chip)
            reset = "w %04x 0001" % reg
            self.assertIn(reset, log, chip)
            after = log[log.index(reset) + 1:]
            # polled until bit 0 clears
            self.assertEqual(after[:2], ["r %04x 0001" % reg, "r %04x 0000" % reg], chip)
        # the chip id read first
        self.assertEqual(self.smi_log("rtl8366rb")[0], "r 0509 5937")
        # the device tree's initial values after the reset, on the RTL8366S only
        log = self.smi_log("rtl8366s")
        self.assertLess(log.index("w 0100 0001"), log.index("w 0301 0002"))
        self.assertIn("w 0313 0005", log)
        self.assertNotIn("w 0301 0002", self.smi_log("rtl8366rb"))

    def test_rtl_attributes(self):
        for name, attrs in (
                ("help-rb", ["enable_learning", "enable_vlan", "enable_vlan4k", "reset_mibs",
                             "blinkrate", "enable_qos", "enable_mirror_rx", "enable_mirror_tx",
                             "enable_monitor_isolation", "enable_mirror_pause_frames",
                             "mirror_monitor_port", "mirror_source_port", "reset_mib", "mib", "led",
                             "disable", "rate_in", "rate_out", "info", "fid",
                             "apply", "reset", "pvid", "link", "ports"]),
                ("help-s", ["enable_learning", "enable_vlan", "enable_vlan4k", "reset_mibs",
                            "blinkrate", "max_length", "green_mode", "reset_mib", "mib", "led",
                            "green_port", "info", "fid"]),
                ("help-7", ["enable_vlan", "enable_vlan4k", "reset_mibs", "max_length",
                            "reset_mib", "mib", "info", "fid"])):
            text = self.ok(name)
            got = [line.strip().split(" ")[0] for line in text.splitlines()
                   if line.startswith("\t")]
            for attr in attrs:
                self.assertIn(attr, got, name)
        self.assertNotIn("green_mode", self.ok("help-7"))
        self.assertNotIn("enable_qos", self.ok("help-s"))

    def test_rtl_vlans_and_ports(self):
        for name, want in (("s-blink-init", "2"), ("s-led3-init", "5"), ("rb-blink-init", "0"),
                           ("rb-vlan-get", "1"),
                           ("rb-v10-get", "0 1 5t"), ("rb-pvid0", "10"), ("rb-pvid2", "20"),
                           ("rb-fid-get", "3"),
                           ("rb-info", "VLAN 10: Ports: '015t', members=0023, untag=0003, fid=3"),
                           ("rb-link0", "up speed 1000 full autoneg"),
                           ("rb-link1", "up speed 100 full txpause"), ("rb-link2", "down"),
                           ("rb-mirror-get", "5"), ("rb-rate-get", "1000"),
                           ("s-green", "3"), ("s-v100-get", "2 3t"), ("s-pvid2", "100"),
                           ("r7-v4094-get", "0 8 9t"), ("r7-pvid8", "4094"),
                           ("r7-maxlen-get", "2")):
            self.assertEqual(self.ok(name), want, name)
        # the model's 4K table: members, untagged members, FID
        table = catted(self.guest, "%s/rtl8366rb/table" % DBG).splitlines()
        self.assertIn("10 0023 0003 3", table)
        self.assertIn("20 0024 0004 0", table)

    def test_rtl_member_configurations(self):
        # member configuration 0 (every port at reset) and VLAN 100's are taken,
        # so 14 of the 16 VLANs find one and the rest are refused
        rcs = [self.out["s-mc-%d" % vid][0] for vid in range(201, 217)]
        self.assertEqual(rcs[:14], [0] * 14)
        self.assertNotIn(0, rcs[14:])
        self.assertIn("No space left on device", self.out["s-mc-215"][1])
        r = self.smi_regs("rtl8366s")
        vids = sorted(r.get(0x0210 + 4 * i, 0) for i in range(16))
        self.assertEqual(vids, [0, 100] + list(range(201, 215)))
        # nothing written past the 16 entries
        self.assertEqual(r.get(0x0210 + 4 * 16, 0), 0)

    def test_rtl_mib(self):
        mib = self.ok("rb-mib").splitlines()
        self.assertEqual(mib[0], "Port 1 MIB counters")
        self.assertEqual(len(mib), 1 + 33)
        self.assertEqual(mib[1], "%-36s: %d" % ("IfInOctets", (1 << 32) + 2000))
        self.assertEqual(mib[2], "%-36s: %d" % ("EtherStatsOctets", 2001))
        after = self.ok("rb-mib-after").splitlines()
        self.assertTrue(all(line.endswith(": 0") for line in after[1:]), after)
        # the other ports keep theirs
        self.assertTrue(self.ok("rb-mib2").splitlines()[1].endswith(": %d" % ((1 << 32) + 3000)))
        r7 = self.ok("r7-mib").splitlines()
        self.assertEqual(len(r7), 1 + 36)
        self.assertTrue(r7[-1].startswith("PktgenPkts"))

    def test_rtl_bounds(self):
        for name in ("rb-bad-mirror", "rb-bad-fid", "rb-bad-pvid", "rb-bad-vlan", "rb-bad-port",
                     "rb-bad-led", "rb-bad-rate", "rb-bad-blink", "r7-bad-port"):
            self.refused(name)
        r = self.smi_regs("rtl8366rb")
        self.assertEqual((r.get(0x0305, 0) >> 4) & 0xF, 5)   # the monitor port stayed 5
        self.assertEqual(self.smi_regs("rtl8366s").get(0x0301), 2)   # from the device tree

    def test_smi_lines(self):
        traces = [t for t in self.guest.lines("cat") if t[0].endswith("/trace")]
        logs = [t for t in self.guest.lines("cat") if t[0].endswith("/log")][-len(TRACED):]
        self.assertEqual(len(traces), len(TRACED))
        decoded = []
        for (path, data), (_, log) in zip(traces, logs):
            text = bytes.fromhex(data).decode()
            got = smi_decode(text)
            want = []
            for line in bytes.fromhex(log).decode().splitlines():
                kind, addr, value = line.split()
                want.append((kind, int(addr, 16), int(value, 16)))
            cmds = {c for c, _, _, _ in got}
            self.assertEqual([(a, v) for _, a, v, _ in got], [(a, v) for _, a, v in want], path)
            decoded.append((cmds, [k for k, _, _ in want], got))
        # the RTL8366RB's commands 0xA9 read, 0xA8 write; the RTL8367's 0xB9, 0xB8
        self.assertEqual(decoded[0][:2], ({0xA9}, ["r"]))
        self.assertEqual(decoded[1][:2], ({0xA9, 0xA8}, ["r", "w"]))
        self.assertEqual(decoded[2][:2], ({0xB9}, ["r"]))
        # every byte acknowledged: three of a read, five of a write
        for _, _, got in decoded[:3]:
            for cmd, _, _, acks in got:
                self.assertEqual(acks, [True] * (3 if cmd & 1 else 5))
        # the reset: 1 into 0x100 without the last acknowledge, then polled
        reset = decoded[3][2]
        self.assertEqual(reset[0], (0xA8, 0x0100, 1, [True] * 4 + [False]))
        self.assertEqual([t[1:3] for t in reset[1:3]], [(0x0100, 1), (0x0100, 0)])
        self.assertTrue(all(acks == [True] * (3 if cmd & 1 else 5)
                            for cmd, _, _, acks in reset[1:]))

    def test_genl_client(self):
        g = self.genl
        self.assertIn("switches", g, g)
        by_alias = {s["alias"]: s for s in g["switches"]}
        c = by_alias[C]
        self.assertEqual((c["chip"], c["ports"], c["vlans"], c["cpu_port"]), ("IC+ IP175C", 6, 16, 5))
        self.assertEqual(c["vlan_values"]["1/ports"]["ports"],
                         [{"port": 0}, {"port": 1}, {"port": 5, "tagged": True}])
        self.assertEqual(c["port_values"]["0/pvid"]["int"], 1)
        self.assertEqual(c["global_values"]["0/name"]["string"], "IC+ IP175C")
        d = by_alias[D]
        self.assertEqual(d["vlan_values"]["2/vid"]["int"], 4094)
        self.assertEqual([a["name"] for a in d["vlan_attrs"]], ["vid", "ports"])
        self.assertEqual(by_alias[X]["ports"], 9)
        rb = by_alias[RB]
        self.assertEqual((rb["chip"], rb["ports"], rb["vlans"], rb["cpu_port"]),
                         ("RTL8366RB", 6, 4096, 5))
        self.assertEqual(rb["port_values"]["0/link"]["link"],
                         {"up": True, "full_duplex": True, "autoneg": True, "speed": 1000})
        self.assertEqual(rb["port_values"]["0/pvid"]["int"], 10)
        self.assertTrue(rb["port_values"]["0/mib"]["string"].startswith("Port 0 MIB counters\n"))
        self.assertEqual(rb["global_values"]["0/blinkrate"]["int"], 4)
        r7 = by_alias[R7]
        self.assertEqual((r7["ports"], r7["cpu_port"]), (10, 9))


if __name__ == "__main__":
    unittest.main()
