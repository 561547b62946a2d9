#!/usr/bin/python3
"""axe-core (npm) in a real browser over the network pages of the sandboxed
device with the demo fixtures (a switch): interfaces, DHCP and DNS, host
names, routes, switch and diagnostics, and every tab of the interface and
device editors. No page or dialog has a critical violation, every form
control has a label (text, aria-label or a label element) and every dialog
a name; what else axe finds is printed. Screenshots are left in
<build>/screens/rore-accessibility.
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
DRIVER = os.path.join(HERE, "browser", "accessibility.js")
AXE = "/usr/lib/node_modules/axe-core/axe.min.js"
SHOTS = os.path.join(BUILD, "screens", "rore-accessibility")
PASSWORD = "s3cret"
PAGES = ["network", "dhcp", "hosts", "routes", "switch", "diagnostics"]
# the rules by which a form control, button or link has a name
NAMES = {"label", "aria-dialog-name", "select-name", "aria-input-field-name", "aria-toggle-field-name", "button-name",
         "input-button-name", "link-name", "label-title-only"}


class NetworkPagesAccessibility(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(AXE):
            self.skipTest(AXE + " is missing")
        os.makedirs(SHOTS, exist_ok=True)
        self.dev, self.ns, self.tmp = vanetest.web_device(
            self, "raxe", PASSWORD, pre=os.path.join(SOURCE, "tests", "demo", "install"))

    def test_axe(self):
        r = self.ns.run(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD] + PAGES,
                        capture_output=True, timeout=400, cwd=self.tmp,
                        env=dict(vanetest.browser_env(self.tmp), VANE_SOURCE=SOURCE))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-4000:])
        out = json.loads(r.stdout)
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])
        self.assertEqual(sorted(out["pages"]), sorted(PAGES))
        left = []
        for name in PAGES:
            with self.subTest(name):
                found = out["pages"][name]["violations"]
                self.assertEqual([v for v in found if v["impact"] == "critical"], [])
                self.assertEqual([v for v in found if v["id"] in NAMES], [])
                left += ["%s: %s (%s) %s" % (name, v["id"], v["impact"], ", ".join(v["nodes"][:3])) for v in found]
        for name in ("interface-editor", "device-editor"):
            with self.subTest(name):
                d = out["dialogs"][name]
                self.assertGreater(d["tabs"], 1)
                found = d["violations"]
                self.assertEqual([v for v in found if v["impact"] == "critical"], [])
                self.assertEqual([v for v in found if v["id"] in NAMES], [])
                left += ["%s: %s (%s) %s" % (name, v["id"], v["impact"], ", ".join(v["nodes"][:3])) for v in found]
        print("\naxe, left:\n  " + "\n  ".join(left or ["nothing"]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
