#!/usr/bin/python3
"""The wireless page in a real browser against the sandboxed device with
the demo fixtures' radio (tests/demo/wireless: radio0 behind fake-wlinfo):
Debian's chromium, driven by playwright-core (browser/wireless.js), adds a
network on radio0, edits it to an SSID that holds markup, applies; removes
it, applies; scans (the fixture's results, one SSID of markup) and joins a
WPA2 network, applies. /etc/config/wireless (and network, firewall) are
checked after each apply and read back with `cfg show`; a `window.__xss`
canary stays undefined. Screenshots are left in <build>/screens/rore-wireless.
"""

import json
import os
import sys
import unittest

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../../../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "browser", "wireless.js")
SHOTS = os.path.join(BUILD, "screens", "rore-wireless")
PASSWORD = "s3cret"
SSID = "G<img src=x onerror=__xss=2>"
# the zones the join dialog offers (the sandboxed device ships none)
FIREWALL = """config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
"""


def section(text, head):
    """The lines of the section of `text` that starts with the line `head`."""
    lines = text.splitlines()
    if head not in lines:
        return None
    i = lines.index(head)
    j = i + 1
    while j < len(lines) and lines[j].startswith("\t"):
        j += 1
    return "\n".join(lines[i:j])


class WirelessInBrowser(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BUILD, "tests", "lib", "fake-wlinfo", "libwlinfo.so.1")):
            self.skipTest("fake-wlinfo is not built")
        os.makedirs(SHOTS, exist_ok=True)
        self.dev, self.ns, self.tmp = vanetest.web_device(
            self, "rwifi", PASSWORD, pre="VANE_BUILD='%s' '%s'" % (BUILD, os.path.join(SOURCE, "tests", "demo", "install")),
            files={"/etc/config/firewall": FIREWALL})

    def files(self):
        rc, out = self.dev.call("cat /etc/config/wireless; echo ====; cat /etc/config/network; echo ====; cat /etc/config/firewall")
        self.assertEqual(rc, 0, out)
        return out.split("====\n")

    def test_add_edit_remove_join(self):
        seen = {}
        stdout, stderr = os.path.join(self.tmp, "driver.out"), os.path.join(self.tmp, "driver.err")
        with open(stdout, "w") as o, open(stderr, "w") as e:
            p = self.ns.popen(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD, SSID], stdout=o, stderr=e,
                              cwd=self.tmp, env=dict(vanetest.browser_env(self.tmp), VANE_SOURCE=SOURCE))
        try:
            for name in ("added", "removed", "joined"):
                at = os.path.join(self.tmp, "at-" + name)
                if not vanetest.wait_for(lambda: os.path.exists(at) or p.poll() is not None, 300) or p.poll() is not None:
                    break
                seen[name] = self.files()
                if name == "joined":
                    seen["cfg_show"] = self.dev.call("cfg show wireless.wifinet1 && cfg show network.wwan")
                open(os.path.join(self.tmp, "ack-" + name), "w").close()
            p.wait(300)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(stderr) as e:
            self.assertEqual(p.returncode, 0, e.read()[-6000:])
        with open(stdout) as o:
            out = json.load(o)
        print("\nwireless page: render %d ms" % out["render_ms"], file=sys.stderr)
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])

        # the fixture radio and its access point, live
        self.assertIn("Qualcomm Atheros QCA9563 802.11bgn", out["radio_text"])
        self.assertIn("Channel: 6 (2.437 GHz)", out["radio_text"])
        self.assertIn("SSID: Corvane", out["net_text"])
        self.assertIn("BSSID: 02:00:00:00:00:10", out["net_text"])
        self.assertEqual(len(out["stations"]), 2, out["stations"])
        self.assertIn("02:00:00:00:AA:01", out["stations"][0])

        # added and edited: the SSID with markup as text, in the file as typed
        wl = seen["added"][0]
        self.assertEqual(section(wl, "config wifi-iface 'wifinet1'"), "\n".join([
            "config wifi-iface 'wifinet1'", "\toption device 'radio0'", "\toption mode 'ap'",
            "\toption ssid '%s'" % SSID, "\toption encryption 'psk2'", "\toption key 'guest-passphrase'"]))
        self.assertIn("SSID: " + SSID, out["edited_row"])
        self.assertIn("Unsaved Changes", out["indicator_staged"])
        # removed
        self.assertIsNone(section(seen["removed"][0], "config wifi-iface 'wifinet1'"))
        self.assertIsNotNone(section(seen["removed"][0], "config wifi-iface 'default_radio0'"))

        # the scan: the fixture's five results, the markup SSID as text
        self.assertEqual(len(out["scan_rows"]), 5, out["scan_rows"])
        self.assertTrue(any("<img src=x onerror=__xss=1>" in r for r in out["scan_rows"]), out["scan_rows"])
        self.assertEqual(out["scan_markup"], 0)
        self.assertEqual(out["join_title"], 'Joining Network: "Cafe Guest"')
        self.assertIn("WPA passphrase", out["join_text"])

        # joined: a client section with psk2, the interface wwan with DHCP in zone wan
        wl, net, fw = seen["joined"]
        self.assertEqual(section(wl, "config wifi-iface 'wifinet1'"), "\n".join([
            "config wifi-iface 'wifinet1'", "\toption device 'radio0'", "\toption mode 'sta'", "\toption network 'wwan'",
            "\toption ssid 'Cafe Guest'", "\toption encryption 'psk2'", "\toption key 'cafe-passphrase'"]))
        self.assertEqual(section(net, "config interface 'wwan'"), "config interface 'wwan'\n\toption proto 'dhcp'")
        self.assertRegex(fw, r"option name 'wan'\n(\t.*\n)*?\tlist network 'wwan'")
        rc, shown = seen["cfg_show"]
        self.assertEqual(rc, 0, shown)
        self.assertIn("wireless.wifinet1.ssid='Cafe Guest'", shown)
        self.assertIn("network.wwan.proto='dhcp'", shown)
        self.assertIn("SSID: Cafe Guest", out["joined_row"])
        self.assertEqual(out["indicator"].strip(), "", "nothing left staged")
        for k in ("xss_edit", "xss"):
            self.assertIsNone(out.get(k), k)


if __name__ == "__main__":
    unittest.main(verbosity=2)
