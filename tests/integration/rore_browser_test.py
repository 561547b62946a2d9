#!/usr/bin/python3
"""A person logging in with a real browser: Debian's chromium, driven by
playwright-core, in the network namespace of the sandboxed device, opens the
web interface, fails a login, logs in and lands on the server-rendered
status page (its heading and the view placeholder). Once with the generic
login page (the theme's own taken away), once with the theme's, which needs
the client view bootstrap.sysauth. Screenshots are left in
<build>/screens/rore-browser for a person to look at.

    rore_browser_test.py   (VANE_SOURCE, VANE_BUILD, VANE_ROOT as CTest sets them)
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

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser", "rore_login.js")
SHOTS = os.path.join(BUILD, "screens", "rore-browser")
PASSWORD = "s3cret"
THEME_LOGIN = "usr/lib/lua/rore/view/themes/bootstrap/sysauth.htm"
THEME_VIEW = "www/rore-static/resources/view/bootstrap/sysauth.js"


class Browser(unittest.TestCase):
    def setUp(self):
        for exe in ("/usr/bin/chromium", "/usr/bin/node"):
            if not os.path.exists(exe):
                self.skipTest(exe + " is missing")
        self.tmp = tempfile.mkdtemp(prefix="rore-browser-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(SHOTS, exist_ok=True)
        self.ns = vanetest.Netns("rbrowse")
        self.ns.__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.dev = vanetest.Device(self.tmp, netns=self.ns)
        if not os.path.exists(os.path.join(self.dev.root, "usr/lib/lua/rore/dispatcher.lua")):
            self.skipTest("the dispatcher is not built")

    def drive(self, kind, pre=None):
        p = self.dev.boot(timeout=120, pre=pre)
        self.addCleanup(self.dev.stop, p)
        rc, out = self.dev.call("echo 'root:%s' | chpasswd" % PASSWORD, timeout=120)
        self.assertEqual(rc, 0, out)

        def up():
            r = self.ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                             "http://127.0.0.1/cgi-bin/rore/"], capture_output=True, timeout=30)
            return r.stdout == b"403"
        self.assertTrue(vanetest.wait_for(up, 30, 0.2), self.dev.log()[-2000:])
        r = self.ns.run(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD, kind],
                        capture_output=True, timeout=300, cwd=self.tmp, env=vanetest.browser_env(self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-3000:])
        return json.loads(r.stdout)

    def check_status_page(self, out):
        self.assertEqual(out["after_status"], 200, out)
        self.assertTrue(out["url"].endswith("/cgi-bin/rore/"), out["url"])
        self.assertEqual(out["cookies"], [{"name": "sysauth", "path": "/cgi-bin/rore/", "httpOnly": True,
                                           "sameSite": "Strict"}])
        served = out["served"]
        self.assertIn('<h2 name="content">Status</h2>', served)
        self.assertIn('<div class="spinning">Loading view…</div>', served)
        self.assertIn("ui.instantiateView('status/index')", served)
        self.assertEqual(out["heading_after"], "Status")
        self.assertTrue(out["view"])
        self.assertRegex(out["title"], r"^[^<>]+ - RoRE$")
        self.assertEqual(out["notfound_status"], 404)
        self.assertIn("404 Not Found", out["notfound_text"])
        self.assertIn('<img src=x onerror="window.__xss=1">', out["notfound_text"])
        self.assertFalse(out["xss"])
        self.assertEqual(out["darkmode"], "true")
        self.assertIn("Form token mismatch", out["csrf_text"])
        self.assertIn("The submitted security token is invalid or already expired!", out["csrf_text"])

    def test_generic_login_page(self):
        out = self.drive("generic", pre="rm -f /" + THEME_LOGIN)
        self.assertEqual(out["login_status"], 403)
        self.assertEqual(out["heading"], "Authorization Required")
        self.assertIn("Invalid username and/or password! Please try again.", out["failed_text"])
        self.check_status_page(out)

    def test_theme_login_page(self):
        if not os.path.exists(os.path.join(self.dev.root, THEME_VIEW)):
            self.skipTest("the client view bootstrap.sysauth is not built")
        out = self.drive("theme")
        self.assertEqual(out["login_status"], 403)
        self.assertIn("Authorization Required", out["dialog_text"])
        self.assertIn("Invalid username and/or password! Please try again.", out["failed_text"])
        self.check_status_page(out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
