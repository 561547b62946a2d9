#!/usr/bin/python3
"""The interfaces page in a real browser against the sandboxed device:
Debian's chromium, driven by playwright-core in the device's network
namespace, logs in, opens Network / Interfaces, changes the LAN address in
the interface editor, saves & applies and confirms; /etc/config/network
then holds the new address and `cfg show` reads it back. Screenshots are
left in <build>/screens/rore-interfaces.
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
DRIVER = os.path.join(HERE, "browser", "interfaces.js")
SHOTS = os.path.join(BUILD, "screens", "rore-interfaces")
PASSWORD = "s3cret"
NEWADDR = "192.168.77.1"


class InterfacesInBrowser(unittest.TestCase):
    def setUp(self):
        os.makedirs(SHOTS, exist_ok=True)
        # the first boot runs and removes the diagnostics defaults script:
        # a copy of it is run by the test
        with open(os.path.join(HERE, "..", "files", "etc", "cfg-defaults", "50_rore-mod-admin-full")) as f:
            script = f.read()
        self.dev, self.ns, self.tmp = vanetest.web_device(self, "rifaces", PASSWORD,
                                                          files={"/usr/share/diag-defaults-test": script})

    def test_edit_lan_address_and_apply(self):
        # the diagnostics hosts: the shipped, empty `diag` section is left
        # alone; without it the host of os-release's HOME_URL is set, once
        script = "sh /usr/share/diag-defaults-test && cfg show rore.diag"
        rc, diag = self.dev.call(script)
        self.assertEqual((rc, diag.strip()), (0, "rore.diag=internal"))
        rc, diag = self.dev.call("cfg delete rore.diag && cfg commit rore && " + script)
        self.assertEqual(rc, 0, diag)
        for opt in ("dns", "ping", "route"):
            self.assertIn("rore.diag.%s='www.example.org'" % opt, diag)
        rc, again = self.dev.call(script)
        self.assertEqual((rc, again), (0, diag))
        rc, before = self.dev.call("cfg get network.lan.ipaddr")
        self.assertEqual(rc, 0, before)
        self.assertNotEqual(before.strip(), NEWADDR)

        r = self.ns.run(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD, NEWADDR],
                        capture_output=True, timeout=300, cwd=self.tmp, env=dict(vanetest.browser_env(self.tmp), VANE_SOURCE=SOURCE))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-4000:])
        out = json.loads(r.stdout)
        print("\ninterfaces page: render %d ms, apply %d ms, %d bus requests on load" % (
            out["render_ms"], out["apply_ms"], len([x for x in out["load_requests"] if x.startswith("POST /cbus")])),
            file=sys.stderr)
        self.assertIn("lan", out["rows"])
        self.assertNotIn("loopback", out["rows"])
        self.assertIn("Protocol", out["lan_status"])
        self.assertEqual(out["editor_title"], "Interfaces » LAN")
        self.assertIn("Bridge ports", out["device_editor"])
        self.assertIn("Unsaved Changes", out["indicator_before"])
        self.assertEqual(out["indicator"].strip(), "", "no staged changes left")
        self.assertIsNone(out.get("xss"))
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])
        self.assertIn("Server Settings", out["pages"]["dhcp"])
        self.assertIn("Active DHCP Leases", out["pages"]["dhcp"])
        self.assertIn("Host entries", out["pages"]["hosts"])
        self.assertIn("Static IPv4 Routes", out["pages"]["routes"])
        self.assertIn("Network Utilities", out["pages"]["diagnostics"])
        self.assertEqual(out["diag_ping"], "www.example.org")
        for name, text in out["pages"].items():
            self.assertNotIn("Unable to load view", text, name)

        rc, text = self.dev.call("cat /etc/config/network")
        self.assertEqual(rc, 0, text)
        self.assertIn("option ipaddr '%s'" % NEWADDR, text)
        rc, shown = self.dev.call("cfg show network.lan.ipaddr")
        self.assertEqual((rc, shown.strip()), (0, "network.lan.ipaddr='%s'" % NEWADDR))


if __name__ == "__main__":
    unittest.main(verbosity=2)
