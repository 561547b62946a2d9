#!/usr/bin/python3
"""The network pages in a real browser against the sandboxed device with
the demo fixtures (a switch) and an older network layout: Debian's chromium,
driven by playwright-core (browser/network_pages.js), converts the layout,
creates, re-addresses and bridges interfaces, adds and deletes an alias,
edits the DHCP and DNS settings, a static lease, a host name and a route,
saves & applies once, and reads the switch VLAN table. The resulting
/etc/config files are checked against the expected text and read back with
`cfg show`. Host names planted in the lease files and a device name carry
markup that must stay text (a `window.__xss` canary stays undefined).
Screenshots are left in <build>/screens/rore-network-pages.
"""

import json
import os
import sys
import time
import unittest

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../../../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "browser", "network_pages.js")
SHOTS = os.path.join(BUILD, "screens", "rore-network-pages")
PASSWORD = "s3cret"
XSS = "<img/src=x/onerror=window.__xss=%d>"
MARKUP_DEV = "x<b>y"

# The layout before device sections: the LAN bridge's ports in `ifname`.
OLD_NETWORK = """config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option type 'bridge'
	option ifname 'eth0'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'
	option ip6assign '60'
"""


def section(text, head):
    """The lines of the section of `text` that starts with the line `head`."""
    lines = text.splitlines()
    i = lines.index(head)
    j = i + 1
    while j < len(lines) and lines[j].startswith("\t"):
        j += 1
    return "\n".join(lines[i:j])


class NetworkPagesInBrowser(unittest.TestCase):
    def setUp(self):
        os.makedirs(SHOTS, exist_ok=True)

        def ports(ns):
            # eth1-eth2 plugged into each other; eth3 and a device whose
            # name is markup, unplugged
            ns.run(["ip", "link", "add", "eth1", "type", "veth", "peer", "name", "eth2"], check=True)
            ns.run(["ip", "link", "add", "eth3", "type", "veth", "peer", "name", MARKUP_DEV], check=True)
            for d in ("eth1", "eth2"):
                ns.run(["ip", "link", "set", d, "up"], check=True)
        self.dev, self.ns, self.tmp = vanetest.web_device(
            self, "rnpages", PASSWORD, pre=os.path.join(SOURCE, "tests", "demo", "install"), setup=ports,
            files={"/etc/config/network": OLD_NETWORK,
                   "/usr/lib/vpkg/info/razura.control": "Package: razura\nVersion: 2024-01-04-1\n"})

    def test_network_pages(self):
        dev = self.dev
        # leases whose host names are markup: the forwarder's DHCPv4 lease
        # and a DHCPv6 binding of the address server (a DUID hint)
        end = int(time.time()) + 3600
        rc, out = dev.call("printf '%%s\\n' '%d 52:54:00:aa:bb:01 192.168.1.77 %s 01:52:54:00:aa:bb:01' >/tmp/dhcp.leases"
                           % (end, XSS % 1))
        self.assertEqual(rc, 0, out)

        stdout, stderr = os.path.join(self.tmp, "driver.out"), os.path.join(self.tmp, "driver.err")
        with open(stdout, "w") as o, open(stderr, "w") as e:
            p = self.ns.popen(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD], stdout=o, stderr=e,
                              cwd=self.tmp, env=dict(vanetest.browser_env(self.tmp), VANE_SOURCE=SOURCE))
        try:
            # the address server's binding, once its reloads are over
            at = os.path.join(self.tmp, "at-dhcp")
            if vanetest.wait_for(lambda: os.path.exists(at) or p.poll() is not None, 300) and p.poll() is None:
                rc, out = dev.call("printf '%%s\\n' '# lan 00010001aabbccddeeff00112233 1 %s %d 1 128 "
                                   "fd00:1234:5678::77/128' >/tmp/hosts/cdhcpd" % (XSS % 2, end))
                self.assertEqual(rc, 0, out)
                open(os.path.join(self.tmp, "planted"), "w").close()
            p.wait(400)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(stderr) as e:
            self.assertEqual(p.returncode, 0, e.read()[-6000:])
        with open(stdout) as o:
            out = json.load(o)
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])

        # the migration, as it asks
        self.assertEqual(out["migration_title"], "Network bridge configuration migration")
        self.assertIn("The existing network configuration needs to be changed for RoRE to function properly.", out["migration_text"])
        self.assertIn('Upon pressing "Continue", bridges configuration will be updated and the network will be restarted',
                      out["migration_text"])
        # what came from the system stayed text
        self.assertIn(MARKUP_DEV, out["device_list"])
        self.assertEqual(out["device_list_markup"], 0)
        self.assertEqual(out["new_editor_title"], "Interfaces » TEST1")
        self.assertIn('Alias of "test1"', out["alias_box"])
        self.assertIn(XSS % 1, out["leases_text"])
        self.assertIn(XSS % 2, out["leases_text"])
        self.assertIn(XSS % 2, out["duid_choices"])
        for k in ("xss_interfaces", "xss_dhcp", "xss"):
            self.assertIsNone(out.get(k), k)
        self.assertIn("Unsaved Changes", out["indicator_before"])
        self.assertEqual(out["indicator_after"].strip(), "", "nothing left staged")

        # the switch's VLAN table on the fixture switch
        self.assertEqual(out["switch_heads"], ["VLAN ID", "Description", "CPU (eth0)", "LAN 1", "LAN 2", "LAN 3", "LAN 4", "WAN"])
        self.assertEqual(out["switch_rows"], ["t u u u u ", "t     u"])
        self.assertIn('Switch "switch0" (Fixture switch)', out["switch_text"])
        self.assertIn("1000baseT", out["switch_text"])
        self.assertIn("no link", out["switch_text"])

        # the files as written, and as the configuration tool reads them
        rc, net = dev.call("cat /etc/config/network")
        self.assertEqual(rc, 0, net)
        self.assertEqual(section(net, "config interface 'lan'"), "\n".join([
            "config interface 'lan'", "\toption proto 'static'", "\toption ipaddr '192.168.1.1'",
            "\toption netmask '255.255.255.0'", "\toption ip6assign '60'", "\toption device 'br-lan'"]))
        self.assertIn("config device\n\toption name 'br-lan'\n\toption type 'bridge'\n\tlist ports 'eth0'\n", net)
        self.assertEqual(section(net, "config interface 'test1'"), "\n".join([
            "config interface 'test1'", "\toption proto 'static'", "\toption device 'eth1'",
            "\toption ipaddr '10.9.1.1'", "\toption netmask '255.255.255.0'"]))
        self.assertIn("config device\n\toption type 'bridge'\n\toption name 'br-test'\n\tlist ports 'eth2'\n\tlist ports 'eth3'\n", net)
        self.assertNotIn("alias1", net)
        self.assertIn("config route\n\toption interface 'lan'\n\toption target '10.20.0.0'\n\toption netmask '255.255.0.0'\n"
                      "\toption gateway '192.168.1.254'\n", net)
        rc, dhcp = dev.call("cat /etc/config/dhcp")
        self.assertEqual(rc, 0, dhcp)
        self.assertIn("\toption domain 'test.lan'\n", section(dhcp, "config dnsmasq"))
        self.assertIn("config host\n\toption name 'printer'\n\toption dns '1'\n\toption mac '52:54:00:12:34:56'\n"
                      "\toption ip '192.168.1.50'\n", dhcp)
        self.assertIn("config domain\n\toption name 'nas'\n\toption ip '192.168.1.60'\n", dhcp)
        lan = section(dhcp, "config dhcp 'lan'")
        self.assertIn("\toption ra 'server'\n", lan + "\n")
        self.assertIn("\toption ra_lifetime '900'\n", lan + "\n")
        for ref, want in (("network.test1.ipaddr", "'10.9.1.1'"), ("network.lan.device", "'br-lan'"),
                          ("dhcp.@host[-1].name", "'printer'"), ("dhcp.@domain[-1].ip", "'192.168.1.60'"),
                          ("network.@route[-1].gateway", "'192.168.1.254'"), ("dhcp.lan.ra_lifetime", "'900'")):
            rc, shown = dev.call("cfg show " + ref)
            self.assertEqual((rc, shown.strip().split("=", 1)[-1]), (0, want), ref)
        print("\nnetwork pages: %s" % ", ".join(out["steps"]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
