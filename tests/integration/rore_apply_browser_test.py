#!/usr/bin/python3
"""Save & apply with rollback protection in a real browser: Debian's
chromium, driven by playwright-core in the device's network namespace, logs
in, opens a test-only client view (a form over the `system` package's host
name, installed only here), changes the name and saves & applies it. The
page confirms the apply and /etc/config/system holds the new name; then an
apply whose confirmation never reaches the device (the browser drops the
confirm requests) is rolled back by the device at the end of the rollback
window, and the page says so. Screenshots are left in
<build>/screens/rore-apply; the timings are printed for the benchmark.
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "browser", "rore_apply.js")
SHOTS = os.path.join(BUILD, "screens", "rore-apply")
PASSWORD = "s3cret"


class ApplyInBrowser(unittest.TestCase):
    def setUp(self):
        for exe in ("/usr/bin/chromium", "/usr/bin/node"):
            if not os.path.exists(exe):
                self.skipTest(exe + " is missing")
        self.tmp = tempfile.mkdtemp(prefix="rore-apply-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(SHOTS, exist_ok=True)
        self.ns = vanetest.Netns("rapply")
        self.ns.__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.dev = vanetest.Device(self.tmp, netns=self.ns)
        for f in ("usr/lib/lua/rore/dispatcher.lua", "www/rore-static/resources/form.js"):
            if not os.path.exists(os.path.join(self.dev.root, f)):
                self.skipTest(f + " is not built")
        with open(os.path.join(HERE, "browser", "hostname-view.js")) as f:
            self.dev.put("/www/rore-static/resources/view/test/hostname.js", f.read())
        with open(os.path.join(HERE, "browser", "hostname-menu.json")) as f:
            self.dev.put("/usr/share/rore/menu.d/zz-hostname-test.json", f.read())
        with open(os.path.join(HERE, "browser", "hostname-acl.json")) as f:
            self.dev.put("/usr/share/admind/acl.d/zz-hostname-test.json", f.read())

    def hostname(self):
        rc, out = self.dev.call("cfg get system.@system[0].hostname")
        return out.strip() if rc == 0 else None

    def drive(self, newname, mode):
        r = self.ns.run(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD, newname, mode],
                        capture_output=True, timeout=240, cwd=self.tmp, env=vanetest.browser_env(self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-3000:])
        out = json.loads(r.stdout)
        print("\n%s: %s" % (mode, json.dumps({k: v for k, v in out.items() if k.endswith("_ms")})), file=sys.stderr)
        return out

    def test_apply_confirm_and_rollback(self):
        p = self.dev.boot(timeout=120)
        self.addCleanup(self.dev.stop, p)
        rc, out = self.dev.call("echo 'root:%s' | chpasswd" % PASSWORD)
        self.assertEqual(rc, 0, out)

        def up():
            r = self.ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             "http://127.0.0.1/cgi-bin/rore/"], capture_output=True, timeout=30)
            return r.stdout == b"403"
        self.assertTrue(vanetest.wait_for(up, 30, 0.2), self.dev.log()[-2000:])
        old = self.hostname()
        self.assertTrue(old)

        out = self.drive("applied-name", "confirm")
        self.assertEqual(out["before"], old)
        self.assertEqual(out["after"], "applied-name", out)
        self.assertIn("Logout", out["menu"])
        self.assertIn("Test", out["menu"])
        self.assertEqual(self.hostname(), "applied-name")
        rc, text = self.dev.call("cat /etc/config/system")
        self.assertIn("option hostname 'applied-name'", text)
        self.assertEqual(out["indicator"].strip(), "", "no staged changes left")
        # one page load: its bus calls batched into few requests
        cbus = [r for r in out["load_requests"] if r.startswith("POST /cbus")]
        self.assertLessEqual(len(cbus), 3, out["load_requests"])
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])

        out = self.drive("rolled-back-name", "rollback")
        self.assertEqual(out["before"], "applied-name")
        self.assertIn("Applying configuration changes", out["during"])
        self.assertIn("Configuration changes have been rolled back!", out["rolled_back"])
        self.assertTrue(vanetest.wait_for(lambda: self.hostname() == "applied-name", 30, 0.5),
                        "the device restored the name: %r" % self.hostname())
        rc, text = self.dev.call("cat /etc/config/system")
        self.assertIn("option hostname 'applied-name'", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
