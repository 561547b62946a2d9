#!/usr/bin/python3
"""The file-transfer page and a legacy map page in a real browser: Debian's
chromium through playwright-core, in the network namespace of the sandboxed
device. A file is uploaded through the page and listed; the map page's
widgets are built from their JSON descriptions and a bad port is marked.
Screenshots are left in <build>/screens/rore-filetransfer."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(HERE, "../../../../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402
import device_test  # noqa: E402

SHOTS = os.path.join(BUILD, "screens", "rore-filetransfer")


class Browser(unittest.TestCase):
    def setUp(self):
        for exe in ("/usr/bin/chromium", "/usr/bin/node"):
            if not os.path.exists(exe):
                self.skipTest(exe + " is missing")
        self.tmp = tempfile.mkdtemp(prefix="rore-ftb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(SHOTS, exist_ok=True)
        self.ns = vanetest.Netns("rftb")
        self.ns.__enter__()
        self.addCleanup(self.ns.__exit__, None, None, None)
        self.dev = vanetest.Device(self.tmp, netns=self.ns)
        self.dev.put("/etc/config/admind", "config account\n\toption username 'root'\n\toption password '%s'\n"
                     "\tlist read '*'\n\tlist write '*'\n" % device_test.crypt(device_test.ROOT_PW), 0o600)
        self.dev.put("/usr/share/rore/menu.d/zz-cfbtest.json", device_test.MENU)
        with open(os.path.join(HERE, "cfbtest.lua")) as f:
            self.dev.put("/usr/lib/lua/rore/model/cfb/cfbtest.lua", f.read())
        self.dev.put("/etc/config/cfbtest", "config item 'first'\n\toption port '80'\n")

    def test_upload_and_map_page(self):
        p = self.dev.boot(timeout=120)
        self.addCleanup(self.dev.stop, p)

        def login():
            r = self.ns.run(["curl", "-s", "-i", "--max-time", "10", "-d",
                             "rore_username=root&rore_password=" + device_test.ROOT_PW,
                             "http://127.0.0.1/cgi-bin/rore/"], capture_output=True, timeout=30)
            m = re.search(rb"sysauth=([0-9a-f]{32});", r.stdout)
            return m and m.group(1).decode()
        self.assertTrue(vanetest.wait_for(lambda: login() is not None, 30, 0.2), self.dev.log()[-2000:])
        sid = login()
        upload = os.path.join(self.tmp, "hello-browser.txt")
        with open(upload, "w") as f:
            f.write("uploaded by the browser\n")
        r = self.ns.run(["node", os.path.join(HERE, "browser", "filetransfer.js"), "http://127.0.0.1", SHOTS, sid,
                         upload], capture_output=True, timeout=300, cwd=self.tmp, env=vanetest.browser_env(self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-3000:])
        out = json.loads(r.stdout)
        self.assertEqual(200, out["status"], out)
        self.assertIn('File saved to "/tmp/upload/hello-browser.txt"', out["after_upload"])
        self.assertIn("hello-browser.txt", out["after_upload"])
        self.assertEqual("uploaded by the browser\n", self.dev.call("cat /tmp/upload/hello-browser.txt")[1])
        self.assertEqual(200, out["map_status"], out)
        self.assertIn("cfbid.cfbtest.first.port=80", out["map_inputs"])
        self.assertIn("cfb-input-invalid", out["invalid_class"] or "", out)
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
