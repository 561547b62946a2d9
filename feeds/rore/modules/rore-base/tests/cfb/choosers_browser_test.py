#!/usr/bin/python3
"""The chooser templates on a legacy page in a real browser: Debian's
chromium through playwright-core, in the network namespace of the sandboxed
device, whose razura runs a bridged LAN and an upstream interface. The zone,
device and network dropdowns are built from their JSON descriptions, a zone
and a device with markup in their names show it as text, and the radio's
selectors follow the mode. Screenshots are left in
<build>/screens/rore-choosers."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(HERE, "../../../../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
sys.path.insert(0, os.path.join(SOURCE, "feeds", "rore", "applications", "rore-app-filetransfer", "tests"))
import vanetest  # noqa: E402
import device_test  # noqa: E402

SHOTS = os.path.join(BUILD, "screens", "rore-choosers")
PAYLOAD = '<img src=x onerror="window.__injected=1">'

MENU = """{
	"admin/test": { "title": "Test", "order": 90, "action": { "type": "firstchild" } },
	"admin/test/choosers": {
		"title": "Choosers",
		"action": { "type": "cfb", "path": "choosers" },
		"depends": { "acl": [ "allow-full-cfg-access" ] }
	}
}
"""

NETWORK = """config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config device
	option name 'br-lan'
	option type 'bridge'
	list ports 'eth0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'eth1'
	option proto 'static'
	option ipaddr '198.51.100.2'
	option netmask '255.255.255.0'
	option gateway '198.51.100.1'

config interface 'guest'
	option proto 'static'
	option ipaddr '192.168.9.1'
	option netmask '255.255.255.0'
"""

FIREWALL = """config defaults
	option input 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'

config zone
	option name 'wan'
	list network 'wan'

config zone
	option name '%s'
	list network 'guest'
""" % PAYLOAD.replace("'", "")

WIRELESS = """config wifi-device 'radio0'
	option type 'mac80211'
	option htmode 'VHT80'
	option hwmode '11a'
	option channel '36'

config wifi-iface 'w1'
	option device 'radio0'
	option network 'lan'
	option ssid 'Corvane'
"""


class Choosers(unittest.TestCase):
    def setUp(self):
        for exe in ("/usr/bin/chromium", "/usr/bin/node"):
            if not os.path.exists(exe):
                self.skipTest(exe + " is missing")
        self.tmp = tempfile.mkdtemp(prefix="rore-chb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(SHOTS, exist_ok=True)
        self.ns = vanetest.Netns("rchb")
        self.ns.__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.dev = vanetest.Device(self.tmp, netns=self.ns)
        self.dev.put("/etc/config/admind", "config account\n\toption username 'root'\n\toption password '%s'\n"
                     "\tlist read '*'\n\tlist write '*'\n" % device_test.crypt(device_test.ROOT_PW), 0o600)
        self.dev.put("/usr/share/rore/menu.d/zz-choosers.json", MENU)
        with open(os.path.join(HERE, "models", "choosers.lua")) as f:
            self.dev.put("/usr/lib/lua/rore/model/cfb/choosers.lua", f.read())
        self.dev.put("/etc/config/choosers", "config chooser 'main'\n\toption zone 'lan'\n"
                     "\toption network 'lan wan'\n\toption info 'lan'\n"
                     "\toption htmode 'VHT80'\n\toption hwmode '11a'\n\toption channel '36'\n")
        self.dev.put("/etc/config/network", NETWORK)
        self.dev.put("/etc/config/firewall", FIREWALL)
        self.dev.put("/etc/config/wireless", WIRELESS)

    def test_choosers_page(self):
        # the LAN port and the upstream link, and a device whose name holds markup
        pre = ("ip link add eth0 type veth peer name eth0p && ip link add eth1 type veth peer name eth1p && "
               "ip link add 'x<b>y' type veth peer name xyp && "
               "for d in eth0 eth0p eth1 eth1p; do ip link set $d up; done")
        p = self.dev.start(self.dev.wait_cmd(), pre=pre)
        self.addCleanup(self.dev.stop, p)

        def login():
            r = self.ns.run(["curl", "-s", "-i", "--max-time", "10", "-d",
                             "rore_username=root&rore_password=" + device_test.ROOT_PW,
                             "http://127.0.0.1/cgi-bin/rore/"], capture_output=True, timeout=30)
            m = re.search(rb"sysauth=([0-9a-f]{32});", r.stdout)
            return m and m.group(1).decode()
        self.assertTrue(vanetest.wait_for(lambda: login() is not None, 60, 0.2), self.dev.log()[-2000:])
        self.assertTrue(vanetest.wait_for(lambda: self.dev.call(
            "cbus call network.interface.wan status | grep -q '\"up\":true'")[0] == 0, 30, 0.2))
        sid = login()
        r = self.ns.run(["node", os.path.join(HERE, "browser", "choosers.js"),
                         "http://127.0.0.1/cgi-bin/rore/admin/test/choosers", SHOTS, sid],
                        capture_output=True, timeout=300, cwd=self.tmp, env=vanetest.browser_env(self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-3000:])
        out = json.loads(r.stdout)
        self.assertEqual(200, out["status"], out)
        self.assertFalse([c for c in out["console"] if c.startswith(("pageerror", "dialog"))], out["console"])
        self.assertFalse(out["injected"], out)

        items = dict(out["zone_items"])
        self.assertEqual(["lan"], out["zone_selected"])
        self.assertIn("lan: ", items["lan"])
        self.assertEqual("Any zone", items["*"])
        self.assertEqual(["Device (output)"], out["src_selected"])
        hostile = PAYLOAD.replace("'", "")
        self.assertIn(hostile, items, items)
        self.assertIn(hostile + ": guest:", items[hostile])
        self.assertTrue(out["icons"] and all(ok for _, ok in out["icons"]), out["icons"])
        self.assertIn("/rore-static/resources/icons/ethernet.png", [s for s, _ in out["icons"]])

        # the LAN's devices are selected; the device with markup shows it as text
        self.assertEqual(["eth0", "radio0.network1"], sorted(out["ports_selected"]))
        ports = dict(out["ports_items"])
        self.assertIn("x<b>y", ports, ports)
        self.assertIn('"x<b>y"', ports["x<b>y"])
        self.assertFalse(out["ports_markup"])
        self.assertNotIn("br-lan", ports)
        self.assertIn("lan:", out["netinfo"])
        self.assertEqual({"value": "ac", "count": 3, "shown": True}, out["modefreq"]["mode"])
        self.assertEqual("36", out["modefreq"]["channel"]["value"])
        self.assertEqual("VHT80", out["modefreq"]["htmode"]["value"])
        self.assertFalse(out["modefreq"]["band"]["shown"])
        self.assertEqual(["HT20", "HT40"], out["widths_n"])
        self.assertEqual(["11g", "11a"], out["bands_n"])
        self.assertTrue(out["zone_open"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
