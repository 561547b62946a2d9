"""The web runtime on the booted device: curl through webd to /cgi-bin/rore,
with admind's sessions behind it (run with /usr/bin/python3 as root).

Login and its syslog lines, the sysauth cookie, the menu filtered by the
session's groups, the form-token rule, logout, CORS, error pages with
hostile paths, uploads, body bounds before login, user switching."""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../../../tests/lib"))
import vanetest  # noqa: E402

BASE = "http://127.0.0.1/cgi-bin/rore"
ROOT_PW = "Root-pw.1"
LIMITED_PW = "limited pw"


def crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True,
                          check=True).stdout.strip()


def admind_config():
    return ("config account\n\toption username 'root'\n\toption password '%s'\n"
            "\tlist read '*'\n\tlist write '*'\n\n"
            "config account\n\toption username 'limited'\n\toption password '%s'\n"
            "\tlist read 'rore-base-network-status'\n\tlist write 'rore-base'\n"
            % (crypt(ROOT_PW), crypt(LIMITED_PW)))


class Response:
    def __init__(self, raw):
        # The device's output is read as text: line ends are "\n" here.
        raw = raw.replace("\r\n", "\n")
        head, _, self.body = raw.partition("\n\n")
        lines = head.split("\n")
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1])
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.lower(), value.strip()))

    def header(self, name):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return None

    def __repr__(self):
        return "%s %r %r" % (self.status_line, self.headers, self.body[:300])


class WebRuntime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rore-web-")
        cls.dev = vanetest.Device(cls.tmp)
        cls.dev.put("/etc/config/admind", admind_config(), 0o600)
        with open(os.path.join(HERE, "device", "menu.json")) as f:
            cls.dev.put("/usr/share/rore/menu.d/zz-test.json", f.read())
        with open(os.path.join(HERE, "device", "webtest.lua")) as f:
            cls.dev.put("/usr/lib/lua/rore/webtest.lua", f.read())
        cls.proc = cls.dev.boot()
        ok = vanetest.wait_for(lambda: cls.dev.call("curl -s -o /dev/null http://127.0.0.1/")[0] == 0, 30)
        if not ok:
            cls.dev.stop(cls.proc)
            raise RuntimeError("webd did not answer: " + cls.dev.log()[-2000:])

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop(cls.proc)
        subprocess.run(["rm", "-rf", cls.tmp])

    def sh(self, command):
        rc, out = self.dev.call(command)
        self.assertEqual(0, rc, "%s: %s" % (command, out))
        return out

    def curl(self, path, *args, base=BASE):
        cmd = "curl -s -S -i --max-time 30 %s %s" % (" ".join(shlex.quote(a) for a in args),
                                                     shlex.quote(base + path))
        rc, out = self.dev.call(cmd)
        self.assertEqual(0, rc, "%s: %s" % (cmd, out))
        return Response(out)

    def logread(self):
        return self.sh("logread")

    def login(self, user, password, path="/"):
        r = self.curl(path, "--data-urlencode", "rore_username=" + user, "--data-urlencode",
                      "rore_password=" + password)
        self.assertEqual(302, r.status, r)
        m = re.fullmatch(r"sysauth=([0-9a-f]{32}); path=/cgi-bin/rore/; SameSite=Strict; HttpOnly",
                         r.header("set-cookie") or "")
        self.assertTrue(m, r)
        return m.group(1), r

    def token(self, sid):
        r = self.curl("/admin/test/readable", "-b", "sysauth=" + sid)
        m = re.search(r'"token":\s*"([0-9a-f]{32})"', r.body)
        self.assertTrue(m, r)
        return m.group(1)

    def test_login_page_and_wrong_password(self):
        r = self.curl("/")
        self.assertEqual(403, r.status, r)
        self.assertEqual("yes", r.header("x-rore-login-required"))
        self.assertIn('name="rore_password"', r.body)
        self.assertNotIn("Invalid username", r.body)
        r = self.curl("/admin/status/overview", "-d", "rore_username=root&rore_password=wrong")
        self.assertEqual(403, r.status, r)
        self.assertEqual("yes", r.header("x-rore-login-required"))
        self.assertIn("Invalid username and/or password! Please try again.", r.body)
        self.assertIsNone(r.header("set-cookie"))
        self.assertIn("rore: failed login on /admin/status/overview for root from 127.0.0.1", self.logread())

    def test_login_sets_the_cookie_and_logs(self):
        sid, r = self.login("root", ROOT_PW)
        # The login through the script root goes back to the script root.
        self.assertEqual("/cgi-bin/rore/", r.header("location"))
        self.assertEqual("", r.body)
        self.assertIn("rore: accepted login on /admin/status/overview for root from 127.0.0.1", self.logread())
        r = self.curl("/", "-b", "sysauth=" + sid)
        self.assertEqual(200, r.status, r)
        self.assertIn('id="view"', r.body + r.body.lower())

    def test_secure_cookie_over_https(self):
        r = self.curl("/", "-k", "-d", "rore_username=root&rore_password=" + ROOT_PW,
                      base="https://127.0.0.1/cgi-bin/rore")
        self.assertEqual(302, r.status, r)
        self.assertRegex(r.header("set-cookie"),
                         r"^sysauth=[0-9a-f]{32}; path=/cgi-bin/rore/; SameSite=Strict; HttpOnly; secure$")

    def test_credentials_only_from_the_body(self):
        r = self.curl("/?rore_username=root&rore_password=" + ROOT_PW)
        self.assertEqual(403, r.status, r)
        self.assertIsNone(r.header("set-cookie"))
        self.assertNotIn("Invalid username", r.body)
        r = self.curl("/?rore_username=root", "-d", "rore_password=" + ROOT_PW)
        self.assertEqual(403, r.status, r)
        self.assertIsNone(r.header("set-cookie"))

    def test_menu_filtered_by_groups(self):
        root, _ = self.login("root", ROOT_PW)
        limited, _ = self.login("limited", LIMITED_PW)
        menus = {}
        for who, sid in (("root", root), ("limited", limited), ("nobody", None)):
            args = ["-b", "sysauth=" + sid] if sid else []
            r = self.curl("/admin/menu", *args)
            self.assertEqual(200, r.status, r)
            self.assertTrue(r.header("content-type").startswith("application/json"), r)
            menus[who] = json.loads(r.body)["children"]["admin"]["children"]
        test = {w: m["test"]["children"] for w, m in menus.items()}
        self.assertTrue(test["root"]["writable"]["satisfied"])
        self.assertTrue(test["root"]["readable"]["satisfied"])
        # The network status group has no write part: read-only for all.
        self.assertTrue(test["root"]["readable"]["readonly"])
        self.assertNotIn("readonly", test["root"]["writable"])
        self.assertFalse(test["limited"]["writable"]["satisfied"])
        self.assertTrue(test["limited"]["readable"]["satisfied"])
        self.assertTrue(test["limited"]["readable"]["readonly"])
        self.assertFalse(test["nobody"]["readable"]["satisfied"])
        self.assertTrue(menus["limited"]["logout"]["satisfied"])
        self.assertFalse(menus["nobody"]["logout"]["satisfied"])
        # A page whose group the session lacks: 403 without a body.
        r = self.curl("/admin/test/writable", "-b", "sysauth=" + limited)
        self.assertEqual(403, r.status, r)
        self.assertEqual("", r.body)
        r = self.curl("/admin/test/readable", "-b", "sysauth=" + limited)
        self.assertEqual(200, r.status, r)
        self.assertRegex(r.body, r'"readonly":\s*true')

    def test_form_token(self):
        sid, _ = self.login("root", ROOT_PW)
        token = self.token(sid)
        r = self.curl("/admin/cfg/revert", "-b", "sysauth=" + sid)
        self.assertEqual(405, r.status, r)
        self.assertEqual("POST", r.header("allow"))
        for data in ("x=1", "token=" + "0" * 32):
            r = self.curl("/admin/cfg/revert", "-b", "sysauth=" + sid, "-d", data)
            self.assertEqual(403, r.status, r)
            self.assertIn("token", r.body.lower())
        r = self.curl("/admin/cfg/revert", "-b", "sysauth=" + sid, "-d", "token=" + token)
        self.assertNotIn(r.status, (403, 405), r)

    def test_api_node_without_session(self):
        r = self.curl("/admin/cfg/apply_rollback", "-d", "token=x")
        self.assertEqual(403, r.status, r)
        self.assertEqual("yes", r.header("x-rore-login-required"))
        self.assertEqual("", r.body)
        r = self.curl("/admin/cfg/apply_rollback", "-X", "OPTIONS", "-H", "Origin: http://192.168.1.1")
        self.assertEqual(403, r.status, r)
        self.assertIsNone(r.header("access-control-allow-origin"))

    def test_cors(self):
        r = self.curl("/admin/cfg/confirm", "-X", "OPTIONS", "-H", "Origin: http://192.168.1.1")
        self.assertEqual(200, r.status, r)
        self.assertEqual("http://192.168.1.1", r.header("access-control-allow-origin"))
        self.assertEqual("GET, POST, OPTIONS", r.header("access-control-allow-methods"))
        self.assertIsNone(r.header("access-control-allow-credentials"))
        r = self.curl("/admin/cfg/confirm", "-X", "OPTIONS")
        self.assertEqual("*", r.header("access-control-allow-origin"))
        # The real request carries the answer too; nodes without cors do not.
        r = self.curl("/admin/cfg/confirm", "-H", "Origin: http://192.168.1.1", "-d", "token=x")
        self.assertEqual("http://192.168.1.1", r.header("access-control-allow-origin"), r)
        self.assertIsNone(r.header("access-control-allow-credentials"))
        r = self.curl("/admin/menu", "-X", "OPTIONS", "-H", "Origin: http://192.168.1.1")
        self.assertIsNone(r.header("access-control-allow-origin"), r)

    def test_logout_clears_the_cookie(self):
        sid, _ = self.login("root", ROOT_PW)
        r = self.curl("/admin/logout", "-b", "sysauth=" + sid)
        self.assertEqual(302, r.status, r)
        self.assertRegex(r.header("set-cookie"), r"^sysauth=; expires=Thu, 01 Jan 1970 [0-9:]+ GMT; path=/cgi-bin/rore/$")
        r = self.curl("/admin/test/readable", "-b", "sysauth=" + sid)
        self.assertEqual(403, r.status, r)
        self.assertEqual("yes", r.header("x-rore-login-required"))

    def test_not_found_escapes_the_path(self):
        sid, _ = self.login("root", ROOT_PW)
        for path in ("/admin/<script>alert(1)</script>", "/admin/status/overview/extra%22%3E%3Cb%3E"):
            r = self.curl(path, "-b", "sysauth=" + sid)
            self.assertEqual(404, r.status, r)
            self.assertNotIn("<script>alert", r.body)
            self.assertNotIn('"><b>', r.body)
        r = self.curl("/admin/<script>alert(1)</script>", "-b", "sysauth=" + sid)
        self.assertIn("No page is registered at &#39;/admin/&#60;script&#62;alert(1)&#60;/script&#62;&#39;", r.body)

    def test_server_error_escapes_the_path(self):
        sid, _ = self.login("root", ROOT_PW)
        r = self.curl("/admin/test/boom/%3Cimg%20src=x%20onerror=alert(1)%3E", "-b", "sysauth=" + sid)
        self.assertEqual(200, r.status, r)  # the page had begun
        self.assertIn("failed on &#60;img src=x onerror=alert(1)&#62;", r.body)
        self.assertNotIn("<img src=x", r.body)
        # The path is decoded once (by webd), not again here.
        r = self.curl("/admin/test/boom/a%2525b", "-b", "sysauth=" + sid)
        self.assertIn("failed on a%25b", r.body)
        # Before the page begins: plain text.
        r = self.curl("/admin/test/missing", "-b", "sysauth=" + sid)
        self.assertEqual(500, r.status, r)
        self.assertTrue(r.header("content-type").startswith("text/plain"), r)
        self.assertIn("rore.controller.admin.network", r.body)

    def test_upload_to_tmp_with_a_hostile_field_name(self):
        sid, _ = self.login("root", ROOT_PW)
        hostile = '../../etc/evil"name'
        self.sh("printf 'payload-bytes' >%s/upload.bin" % self.tmp)
        r = self.curl("/admin/test/upload", "-b", "sysauth=" + sid, "-F", "note=hi",
                      "-F", "%s=@%s/upload.bin;filename=x.bin" % (hostile.replace('"', '\\"'), self.tmp))
        self.assertEqual(200, r.status, r)
        out = json.loads(r.body)
        rec = out["fields"][hostile]
        self.assertEqual("hi", out["fields"]["note"])
        self.assertEqual("x.bin", rec["file"])
        self.assertEqual(13, rec["size"])
        self.assertEqual(0, rec["nlink"])
        self.assertEqual("payload-bytes", rec["data"])
        self.assertRegex(rec["path"], r"^/tmp/rore-upload\.[A-Za-z0-9]{6} \(deleted\)$")
        self.assertFalse([e for e in out["tmp"] if "evil" in e or e.startswith("rore-upload")], out["tmp"])
        self.assertEqual("", self.sh("ls /etc | grep evil || true"))

    def test_body_bounded_before_login(self):
        big = 200 * 1024
        self.sh("head -c %d /dev/zero >%s/big.bin" % (big, self.tmp))
        r = self.curl("/admin/test/public_upload", "-F", "f=@%s/big.bin" % self.tmp, "-F", "a=1")
        self.assertEqual(200, r.status, r)
        self.assertFalse(json.loads(r.body)["fields"])
        self.sh("printf small >%s/small.bin" % self.tmp)
        r = self.curl("/admin/test/public_upload", "-F", "f=@%s/small.bin" % self.tmp, "-F", "a=1")
        self.assertEqual("1", json.loads(r.body)["fields"]["a"])
        sid, _ = self.login("root", ROOT_PW)
        r = self.curl("/admin/test/upload", "-b", "sysauth=" + sid, "-F", "f=@%s/big.bin" % self.tmp)
        self.assertEqual(big, json.loads(r.body)["fields"]["f"]["size"])

    def test_user_switch(self):
        sid, _ = self.login("root", ROOT_PW)
        r = self.curl("/admin/test/nobody", "-b", "sysauth=" + sid)
        self.assertEqual(200, r.status, r)
        self.assertEqual("65534", r.body.strip())
        r = self.curl("/admin/test/nosuchuser", "-b", "sysauth=" + sid)
        self.assertEqual(500, r.status, r)
        self.assertIn('Unable to switch to user "no-such-user"', r.body)

    def test_unknown_nodes(self):
        sid, _ = self.login("root", ROOT_PW)
        r = self.curl("/admin/status/overview/extra", "-b", "sysauth=" + sid)
        self.assertEqual(404, r.status, r)
        self.assertIn("No page is registered at &#39;/admin/status/overview/extra&#39;", r.body)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: needs root")
        sys.exit(77)
    unittest.main(verbosity=2)
