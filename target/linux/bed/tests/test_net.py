#!/usr/bin/python3
"""The Ethernet MAC and MDIO driver, the switch framework with the swctl
tool, and the USB PHY drivers, in the x86_64 bed guest: bed-netmodel.ko
makes target/linux/bed/x86-net.dts (the board's tree plus the models'
nodes) the guest's device tree and answers the drivers' registers. Two
boots: the bed's tree (everything), and the board's own tree (no switch).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(HERE, "../../../..")))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import kernelbed  # noqa: E402

BED = os.environ.get("KERNEL_BED")
SWCTL = os.environ.get("SWCTL")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def compile_dts(path):
    """The bed's tree source (with the board's include) as a blob."""
    with tempfile.TemporaryDirectory(prefix="netdts-") as work:
        pre = subprocess.run(["cpp", "-nostdinc", "-undef", "-x", "assembler-with-cpp",
                              "-I", os.path.join(TOP, "boot-stub", "dts"), path],
                             check=True, capture_output=True).stdout
        out = os.path.join(work, "net.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, "-"],
                       input=pre, check=True)
        with open(out, "rb") as f:
            return f.read()


def run_output(run, program):
    """(rc, text) of each `run PROGRAM ...` report, in order."""
    out = []
    for words in run.lines("run"):
        if words[0] == program:
            text = "" if words[2] == "-" else bytes.fromhex(words[2]).decode("utf-8", "replace")
            out.append((int(words[1]), text))
    return out


def keyed(text):
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            values[key] = value
    return values


def catted(run, path):
    for words in run.lines("cat"):
        if words[0] == path:
            return "" if words[1].startswith("-") else bytes.fromhex(words[1]).decode()
    return None


SWCTL_STEPS = [
    # (name, arguments)
    ("list", "list"),
    ("help", "dev switch0 help"),
    ("help-b", "dev switch1 help"),
    ("set-int", "dev switch0 set enable_vlan 1"),
    ("get-int", "dev switch0 get enable_vlan"),
    ("set-string", "dev switch0 set label uplink-left"),
    ("get-string", "dev switch0 get label"),
    ("set-ports", "dev switch0 set mirror_ports 1 2t 5"),
    ("get-ports", "dev switch0 get mirror_ports"),
    ("set-link", "dev switch0 set uplink speed 100 full"),
    ("get-link", "dev switch0 get uplink"),
    ("set-noval", "dev switch0 set flush_arl"),
    ("set-noval-2", "dev switch0 set flush_arl"),
    ("get-count", "dev switch0 get flush_count"),
    ("port-set-int", "dev switch0 port 2 set max_frame 1522"),
    ("port-get-int", "dev switch0 port 2 get max_frame"),
    ("port-set-string", "dev switch0 port 6 set name cpu"),
    ("port-get-string", "dev switch0 port 6 get name"),
    ("port-set-ports", "dev switch0 port 1 set isolate 0 3"),
    ("port-get-ports", "dev switch0 port 1 get isolate"),
    ("port-set-link", "dev switch0 port 4 set forced speed 10 half"),
    ("port-get-link", "dev switch0 port 4 get forced"),
    ("port-noval", "dev switch0 port 4 set reset_mib"),
    ("port-pvid-set", "dev switch0 port 5 set pvid 3"),
    ("port-pvid-get", "dev switch0 port 5 get pvid"),
    ("port-link-get0", "dev switch0 port 0 get link"),
    ("port-link-get1", "dev switch0 port 1 get link"),
    ("port-link-get3", "dev switch0 port 3 get link"),
    ("port-link-set", "dev switch0 port 2 set link speed 100 full"),
    ("port-link-aneg", "dev switch0 port 2 set link autoneg"),
    ("vlan-set-int", "dev switch0 vlan 9 set vid 100"),
    ("vlan-get-int", "dev switch0 vlan 9 get vid"),
    ("vlan-set-string", "dev switch0 vlan 9 set name guests"),
    ("vlan-get-string", "dev switch0 vlan 9 get name"),
    ("vlan-set-flood", "dev switch0 vlan 9 set flood 0 6t"),
    ("vlan-get-flood", "dev switch0 vlan 9 get flood"),
    ("vlan-set-link", "dev switch0 vlan 9 set policer speed 1000 full"),
    ("vlan-get-link", "dev switch0 vlan 9 get policer"),
    ("vlan-noval", "dev switch0 vlan 9 set clear"),
    ("vlan-set-ports", "dev switch0 vlan 9 set ports 0 1 6t"),
    ("vlan-get-ports", "dev switch0 vlan 9 get ports"),
    ("vlan-pvid-after", "dev switch0 port 1 get pvid"),
    ("vlan-last", "dev switch0 vlan 127 set ports 2"),
    ("vlan-out", "dev switch0 vlan 128 get ports"),
    ("port-out", "dev switch0 port 7 get pvid"),
    ("ports-out", "dev switch0 vlan 3 set ports 7"),
    ("reset-get", "dev switch0 get reset"),
    ("apply", "dev switch0 set apply"),
    ("reset", "dev switch0 set reset"),
    ("bad-int", "dev switch0 set enable_vlan yes"),
    ("unknown-attr", "dev switch0 get nothing"),
    ("hidden", "dev switch0 get hidden"),
    ("noget", "dev switch0 get flush_arl"),
    ("b-vlan-none", "dev switch1 vlan 0 get ports"),
    ("b-port-link", "dev switch1 port 0 get link"),
    ("show", "dev switch0 show"),
]


def swctl_script():
    lines = []
    for name, args in SWCTL_STEPS:
        lines.append("mark swctl-" + name)
        lines.append("run /bed/swctl " + args)
    return lines


@unittest.skipUnless(BED and os.path.exists(os.path.join(BED or "", "modules-x86",
                                                          "bed-netmodel.ko")),
                     "the kernel bed is not built")
class BedNet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(BED, arch="x86")
        files = {
            "/bed/net.dtb": compile_dts(os.path.join(HERE, "..", "x86-net.dts")),
            "/bed/net-guest.sh": read(os.path.join(HERE, "net-guest.sh")),
            "/bed/genl_switch.py": read(os.path.join(HERE, "genl_switch.py")),
            "/bed/swctl": read(SWCTL),
        }
        led = "/sys/class/leds/bed:switch"
        script = [
            "kmsg",
            "insmod /bed/modules/bed-netmodel.ko dtb=/bed/net.dtb",
            "until 20000 eth1 /usr/bin/ls /sys/class/net",
            "mark probed",
            "kmsg",
            "run /usr/bin/chmod 755 /bed/swctl",
            "cat /sys/kernel/debug/bed-net/resets",
            "write /sys/kernel/debug/bed-net/resets clear",
            "run /bin/sh /bed/net-guest.sh",
            "kmsg",
        ] + swctl_script() + [
            "run /usr/bin/python3 /bed/genl_switch.py",
            # the LED trigger
            "cat %s/trigger" % led,
            "write %s/trigger switch0" % led,
            "ls %s" % led,
            "cat %s/mode" % led,
            "cat %s/port_mask" % led,
            "cat %s/speed_mask" % led,
            "write %s/mode link tx" % led,
            "cat %s/mode" % led,
            "write %s/mode none link" % led,
            "cat %s/mode" % led,
            "write %s/mode bogus" % led,
            "cat %s/mode" % led,
            "write %s/mode link tx rx" % led,
            "write %s/port_mask 0x1" % led,
            "sleep 600",
            "cat /sys/kernel/debug/bed-net/led",
            "write %s/port_mask 0x8" % led,
            "sleep 300",
            "cat /sys/kernel/debug/bed-net/led",
            "write %s/port_mask 0" % led,
            "write %s/speed_mask 0x1f" % led,
            "cat %s/speed_mask" % led,
            "write %s/trigger none" % led,
            "ls %s" % led,
            # the 33rd switch
            "write /sys/kernel/debug/bed-net/switches 31",
            "cat /sys/kernel/debug/bed-net/resets",
            # the USB PHYs
            "write /sys/kernel/debug/bed-net/resets clear",
            "write /sys/kernel/debug/bed-net/usb on board",
            "write /sys/kernel/debug/bed-net/usb off board",
            "write /sys/kernel/debug/bed-net/usb on bare",
            "write /sys/kernel/debug/bed-net/usb off bare",
            "write /sys/kernel/debug/bed-net/usb on ar7100",
            "write /sys/kernel/debug/bed-net/usb off ar7100",
            "cat /sys/kernel/debug/bed-net/resets",
            "kmsg",
        ]
        cls.guest = bed.boot(script, files=files, host_usr=True, timeout=600, memory=768)
        if os.environ.get("NET_CONSOLE"):
            with open(os.environ["NET_CONSOLE"], "w") as f:
                f.write(cls.guest.console)
        cls.kmsg = "\n".join(" ".join(w) for w in cls.guest.lines("kmsg"))
        outputs = run_output(cls.guest, "/bin/sh")
        cls.net = keyed(outputs[0][1]) if outputs else {}
        cls.swctl = dict(zip([n for n, _ in SWCTL_STEPS], run_output(cls.guest, "/bed/swctl")))
        py = run_output(cls.guest, "/usr/bin/python3")
        cls.genl = json.loads(py[0][1]) if py else {}

    def test_booted(self):
        self.assertTrue(self.guest.finished(), self.guest.console[-3000:])

    def test_probe(self):
        k = self.kmsg
        self.assertRegex(k, r"Atheros GMAC at 0x19000000, irq \d+, mode: sgmii")
        self.assertRegex(k, r"Atheros GMAC at 0x1a000000, irq \d+, mode: gmii")
        self.assertRegex(k, r"connected to PHY at [^ ]+:04 \[uid=02430c54, driver=Generic PHY\]")
        self.assertIn("connected to PHY at fixed-0:00", k)
        # the reset sequence of the probes: MAC and MDIO lines of each MAC
        resets = catted(self.guest, "/sys/kernel/debug/bed-net/resets")
        for line in ("assert 9", "deassert 9", "assert 22", "deassert 22", "assert 13",
                     "deassert 13", "write gmac+00", "write pll+4c 00000005"):
            self.assertIn(line, resets)
        # SerDes: the calibration value 7 in bits 23-26 and the fixed bits
        serdes = [int(v, 16) for v in re.findall(r"write gmac\+18 ([0-9a-f]+)", resets)]
        self.assertTrue(any((v >> 23) & 0xF == 7 and v & 0x18030116 == 0x18030116 for v in serdes),
                        serdes)
        self.assertIn("write reset", resets)

    def test_link_and_traffic(self):
        n = self.net
        self.assertNotEqual(n.get("waited-up"), "timeout", n)
        self.assertEqual(n["ping"], "3 received")
        self.assertIn("Speed: 1000Mb/s", n["ethtool-1000"])
        self.assertIn("Duplex: Full", n["ethtool-1000"])
        self.assertIn("Link detected: yes", n["ethtool-1000"])
        self.assertIn("Speed: 100Mb/s", n["ethtool-100"])
        self.assertIn("Speed: 10Mb/s", n["ethtool-10"])
        self.assertIn("Duplex: Half", n["ethtool-10"])
        self.assertEqual(n["carrier-down"], "0 NO-CARRIER")
        self.assertEqual(n["ping-down"], "0 received")
        self.assertEqual(n["carrier-up"], "1")
        self.assertEqual(n["ping-again"], "2 received")
        self.assertRegex(self.kmsg, r"eth0: link up \(1000Mbps/Full duplex\)")
        self.assertRegex(self.kmsg, r"eth0: link up \(10Mbps/Half duplex\)")
        self.assertIn("eth0: link down", self.kmsg)

    def test_iperf(self):
        for key in ("iperf", "iperf-reverse"):
            got = re.match(r'"bytes":(\d+)', self.net.get(key, ""))
            self.assertTrue(got, self.net.get(key))
            self.assertGreater(int(got.group(1)), 100000)

    def test_frames(self):
        n = self.net
        self.assertEqual(n["ping-large"], "2 received")
        self.assertIn("too long", n["ping-toolarge"].lower())
        self.assertEqual(n["mtu"], "ok 1")

    def test_ethtool(self):
        n = self.net
        self.assertEqual(n["stats-count"], "44")
        stats = dict(kv.split(":") for kv in n["stats"].strip(",").split(","))
        self.assertGreater(int(stats["TxPacket"]), 1000)
        self.assertGreater(int(stats["RxPacket"]), 1000)
        # the maxima, then the rings in use (mini and jumbo rings are 0 and not shown)
        self.assertEqual(n["ring"], "RX:256,TX:128,RX:256,TX:128,")
        self.assertEqual(n["ring-capped"], "RX:256,TX:128,RX:256,TX:128,")
        self.assertEqual(n["ring-small"], "RX:256,TX:128,RX:128,TX:32,")
        self.assertNotEqual(n["ring-zero"], "0")
        self.assertEqual(n["ping-small-ring"], "2 received")

    def test_debugfs(self):
        n = self.net
        self.assertEqual(n["debugfs"].split(), ["./int_stats", "./napi_stats", "./rx_ring", "./tx_ring"])
        labels = [x.split(":")[0].strip() for x in n["int-stats"].strip(",").split(",")]
        self.assertEqual(labels, ["TX Packet Sent", "TX Underrun", "TX Bus Error",
                                  "RX Packet Received", "RX Overflow", "RX Bus Error", "Total"])
        self.assertEqual([x.split(":")[0].strip() for x in n["napi-tail"].strip(",").split(",")],
                         ["sum", "avg", "max", "pkt"])
        self.assertEqual(n["tx-ring-head"], "Idx ... desc     next     data     ctrl     .")
        self.assertEqual(n["tx-ring-lines"], "128")
        self.assertEqual(n["rx-ring-marks"], "256")

    def test_mends(self):
        n = self.net
        self.assertEqual(n["runt"], "1 1")
        self.assertEqual(n["ping-after-runt"], "2 received")
        self.assertEqual(n["mdio-writes"], "mdio write mdio.0 4 9 0200: -110,mdio write mdio.0 4 9 0200: 0,")
        self.assertEqual(n["nway"], "0")
        self.assertNotEqual(n["waited-renegotiated"], "timeout")
        self.assertIn("athgmac_mdio: MDIO operation timed out", self.kmsg)

    def test_hang_recovery(self):
        n = self.net
        self.assertGreater(int(n["tx-errors-stall"]), 0, n)
        self.assertEqual(n["ping-after-stall"], "2 received")
        self.assertEqual(n["down"], "down")

    def swctl_ok(self, name):
        rc, out = self.swctl[name]
        self.assertEqual(rc, 0, (name, out))
        return out.strip()

    def swctl_err(self, name):
        rc, out = self.swctl[name]
        self.assertNotEqual(rc, 0, name)
        return out.strip()

    def test_swctl_list_and_help(self):
        self.assertEqual(self.swctl_ok("list").splitlines(), [
            'switch0: alias Bed switch, chip "Bed switch", 7 ports (CPU port 6), 128 VLANs',
            'switch1: alias Bed switch B, chip "Bed switch B", 3 ports (CPU port 2), 0 VLANs'])
        help_a = self.swctl_ok("help")
        self.assertIn('port 0: segment "lan", virtual port 1', help_a)
        self.assertIn('port 1: segment "wan", virtual port 5', help_a)
        self.assertNotIn("bad", help_a)
        self.assertNotIn("far", help_a)
        self.assertNotIn("port 4:", help_a)
        for line in ("\tenable_vlan (int): Enable VLAN mode", "\tflush_arl (none): Flush the address table",
                     "\tapply (none): Activate changes in the hardware",
                     "\treset (none): Reset the switch", "\tpvid (int): Primary VLAN ID",
                     "\tlink (link): Get port link information", "\tports (ports): VLAN port mapping"):
            self.assertIn(line, help_a)
        self.assertNotIn("hidden", help_a)
        help_b = self.swctl_ok("help-b")
        self.assertIn("\tlink (int): Link state word", help_b)
        self.assertNotIn("Get port link information", help_b)
        self.assertNotIn("ports (ports)", help_b)
        self.assertIn("failed to parse port mapping", self.kmsg)
        self.assertIn("physical port index out of range", self.kmsg)

    def test_swctl_values(self):
        pairs = {
            "get-int": "1", "get-string": "uplink-left", "get-ports": "1 2t 5",
            "get-link": "up speed 100 full", "get-count": "2",
            "port-get-int": "1522", "port-get-string": "cpu", "port-get-ports": "0 3",
            "port-get-link": "up speed 10 half", "port-pvid-get": "3",
            "port-link-get0": "up speed 1000 full autoneg txpause rxpause",
            "port-link-get3": "down",
            "vlan-get-int": "100", "vlan-get-string": "guests", "vlan-get-flood": "0 6t",
            "vlan-get-link": "up speed 1000 full", "vlan-get-ports": "0 1 6t",
            "vlan-pvid-after": "9",
        }
        for name, want in pairs.items():
            self.assertEqual(self.swctl_ok(name), want, name)
        self.assertIn("eee100 eee1000", self.swctl_ok("port-link-get1"))
        for name in ("set-noval", "port-noval", "vlan-noval", "apply", "reset", "vlan-last",
                     "port-link-set", "port-link-aneg"):
            self.swctl_ok(name)
        # an action the driver gave a get: an empty value
        self.assertEqual(self.swctl_ok("noget"), "")
        for name in ("vlan-out", "port-out", "ports-out", "reset-get", "b-vlan-none",
                     "unknown-attr", "hidden", "bad-int"):
            self.assertIn("Invalid argument", self.swctl_err(name), name)

    def test_swctl_show(self):
        show = self.swctl_ok("show")
        self.assertIn("global:\n\tenable_vlan: 1\n\tlabel: uplink-left\n\tmirror_ports: 1 2t 5\n", show)
        self.assertIn("vlan 9:\n\tvid: 100\n\tname: guests\n\tflood: 0 6t\n", show)
        self.assertIn("\tports: 0 1 6t\n", show)
        self.assertIn("vlan 127:", show)
        self.assertNotIn("vlan 5:", show)
        self.assertIn("port 5:", show)

    def test_genl_client(self):
        g = self.genl
        self.assertIn("switches", g, g)
        a, b = g["switches"]
        self.assertEqual((a["id"], a["devname"], a["chip"], a["ports"], a["vlans"], a["cpu_port"]),
                         (a["id"], "switch0", "Bed switch", 7, 128, 6))
        self.assertEqual(b["id"], a["id"] + 1)
        self.assertTrue(a["multi"])
        self.assertEqual(a["cmd"], 2)
        self.assertTrue(a["portmap_nested"])
        self.assertEqual(a["portmap"], [{"segment": "lan", "virt": 1}, {"segment": "wan", "virt": 5},
                                        {}, {}, {}, {}, {}])
        names = [(d["id"], d["name"], d["type"]) for d in a["global_attrs"]]
        self.assertEqual(names[:6], [(0, "enable_vlan", 1), (1, "label", 2), (2, "mirror_ports", 3),
                                     (3, "uplink", 4), (4, "flush_arl", 5), (5, "flush_count", 1)])
        self.assertEqual(names[6:], [(0x1000, "apply", 5), (0x1001, "reset", 5)])
        self.assertTrue(all(d["multi"] and d["cmd"] == 2 for d in a["global_attrs"]))
        self.assertNotIn("description", a["global_attrs"][5])
        self.assertEqual([d["name"] for d in a["port_attrs"]][-2:], ["pvid", "link"])
        self.assertEqual([d["name"] for d in a["vlan_attrs"]][-1:], ["ports"])
        self.assertEqual([d["name"] for d in b["vlan_attrs"]], [])
        self.assertEqual([d["name"] for d in b["port_attrs"]], ["link"])
        gv = a["global_values"]
        # the same values the tool set, decoded independently
        self.assertEqual(gv["0/enable_vlan"]["int"], 1)
        self.assertEqual(gv["0/enable_vlan"]["cmd"], 4)
        self.assertEqual(gv["0/enable_vlan"]["flags"], 0)
        self.assertEqual(gv["0/label"]["string"], "uplink-left")
        self.assertEqual(gv["0/mirror_ports"]["ports"], [{"port": 1}, {"port": 2, "tagged": True},
                                                          {"port": 5}])
        self.assertTrue(gv["0/mirror_ports"]["nested"])
        self.assertEqual(gv["0/uplink"]["link"], {"up": True, "full_duplex": True, "speed": 100})
        pv = a["port_values"]
        self.assertEqual(pv["0/link"]["link"], {"up": True, "full_duplex": True, "autoneg": True,
                                                "tx_pause": True, "rx_pause": True, "speed": 1000})
        self.assertEqual(pv["1/link"]["link"]["eee100"], True)
        self.assertEqual(pv["5/pvid"]["int"], 3)
        self.assertEqual(pv["6/name"]["string"], "cpu")
        vv = a["vlan_values"]
        self.assertEqual(vv["0/ports"]["ports"], [])
        einval = 22
        self.assertEqual(g["refused"], {"no-id": einval, "unknown-id": einval, "reset-get": einval,
                                        "port-out-of-range": einval, "no-attr-id": einval,
                                        "set-int-missing": einval, "ports-too-far": einval,
                                        "entry-no-number": einval, "link-no-speed": einval})

    def test_led_trigger(self):
        led = "/sys/class/leds/bed:switch"
        self.assertIn("switch0", catted(self.guest, led + "/trigger"))
        self.assertIn("switch1", catted(self.guest, led + "/trigger"))
        listing = [w for w in self.guest.lines("ls") if w[0] == led]
        self.assertTrue({"mode", "port_mask", "speed_mask"} <= set(listing[0]))
        self.assertFalse({"mode", "port_mask", "speed_mask"} & set(listing[1]))
        modes = [bytes.fromhex(w[1]).decode() for w in self.guest.lines("cat") if w[0] == led + "/mode"]
        self.assertEqual(modes, ["link tx rx \n", "link tx \n", "link \n", "link \n"])
        self.assertEqual(catted(self.guest, led + "/port_mask"), "0x0\n")
        masks = [bytes.fromhex(w[1]).decode() for w in self.guest.lines("cat")
                 if w[0] == led + "/speed_mask"]
        self.assertEqual(masks, ["0xf\n", "0xf\n"])
        writes = [(w[0], int(w[1])) for w in self.guest.lines("write") if w[0] == led + "/mode"]
        self.assertEqual([rc for _, rc in writes], [0, 0, -22, 0])
        states = [bytes.fromhex(w[1]).decode().split() for w in self.guest.lines("cat")
                  if w[0] == "/sys/kernel/debug/bed-net/led"]
        # port 0 has link and traffic: the LED blinks; port 3 has no link: off
        self.assertGreaterEqual(int(states[0][1]), 2, states)
        self.assertEqual(states[1][0], "0", states)

    def test_switch_limit(self):
        resets = [bytes.fromhex(w[1]).decode() for w in self.guest.lines("cat")
                  if w[0] == "/sys/kernel/debug/bed-net/resets"][-2]
        # two switches registered: 30 more fit, the 31st is refused
        self.assertIn("switches made 30 error -23", resets)

    def test_usb_phy(self):
        log = [bytes.fromhex(w[1]).decode() for w in self.guest.lines("cat")
               if w[0] == "/sys/kernel/debug/bed-net/resets"][-1]
        steps = []
        times = {}
        for line in log.splitlines():
            t, _, what = line.partition(" ")
            if what.startswith("switches"):
                continue
            steps.append(what)
            times.setdefault(what, int(t))
        def between(a, b):
            return steps[steps.index(a) + 1:steps.index(b)]
        # the board's PHY: usb-phy 4, usb-suspend-override 3
        self.assertEqual(between("usb board on start", "usb board on done 0"),
                         ["assert 3", "deassert 4"])
        self.assertEqual(between("usb board off start", "usb board off done 0"),
                         ["deassert 3", "assert 4"])
        self.assertEqual(between("usb bare on start", "usb bare on done 0"), ["deassert 7"])
        self.assertEqual(between("usb bare off start", "usb bare off done 0"), ["assert 7"])
        # the older PHY: phy 14, host 15, ohci-dll 16, then its two registers
        self.assertEqual(between("usb ar7100 on start", "usb ar7100 on done 0"),
                         ["assert 15", "assert 14", "assert 16", "deassert 16", "deassert 14",
                          "deassert 15", "write usbphy+04 000f0000", "write usbphy+00 00020c00"])
        self.assertGreaterEqual(times["usb ar7100 on done 0"] - times["usb ar7100 on start"], 600)
        self.assertEqual(between("usb ar7100 off start", "usb ar7100 off done 0"),
                         ["assert 15", "assert 14", "assert 16"])


@unittest.skipUnless(BED and os.environ.get("BOARD_DTB") and os.path.exists(
    os.path.join(BED or "", "modules-x86", "bed-netmodel.ko")), "the kernel bed is not built")
class BoardTree(unittest.TestCase):
    """The board's own tree: the framework is there and lists no switch."""

    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(BED, arch="x86")
        board = read(os.environ["BOARD_DTB"])
        files = {"/bed/board.dtb": board, "/bed/swctl": read(SWCTL),
                 "/bed/genl_switch.py": read(os.path.join(HERE, "genl_switch.py"))}
        script = [
            "run /usr/bin/chmod 755 /bed/swctl",
            "insmod /bed/modules/bed-netmodel.ko dtb=/bed/board.dtb",
            "run /bed/swctl list",
            "run /bed/swctl dev switch0 help",
            "run /bed/swctl dev switch0 get enable_vlan",
            "run /bed/swctl dev switch0 port 0 get link",
            "run /usr/bin/python3 /bed/genl_switch.py",
        ]
        cls.guest = bed.boot(script, files=files, host_usr=True, timeout=300)

    def test_no_switch(self):
        out = run_output(self.guest, "/bed/swctl")
        self.assertEqual(out[0], (0, ""))
        for rc, text in out[1:]:
            self.assertEqual(rc, 1)
            self.assertIn("Invalid argument", text)
        g = json.loads(run_output(self.guest, "/usr/bin/python3")[0][1])
        self.assertEqual(g["switches"], [])
        self.assertEqual(g["refused"], {"no-id": 22, "unknown-id": 22})


if __name__ == "__main__":
    unittest.main()
