#!/usr/bin/python3
"""The web interface's pages and endpoints as a browser meets them: the
sandboxed device boots (admind, webd), and curl, in the device's network
namespace, talks to webd on its loopback: the login pages (with and without
the HTTPS offer), the page skeleton and its environment, the error pages
with a hostile path, the translation table of a second language (checked
against the .po source with Python's polib and an independent key hash),
the menu, the JSON-RPC fallback and apply / confirm / revert against admind
with the configuration files on disk checked.

    rore_views_test.py   (VANE_SOURCE, VANE_BUILD, VANE_ROOT as CTest sets them)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import rorekey  # noqa: E402
import vanetest  # noqa: E402

BASE = "http://127.0.0.1"
ROOT_URL = BASE + "/cgi-bin/rore/"
PASSWORD = "s3cret"
PO = os.path.join(SOURCE, "feeds/rore/modules/rore-base/po/de/base.po")


class Response:
    def __init__(self, raw):
        # curl -i prints every head it met (a 100 Continue first): the last counts.
        heads = []
        while True:
            head, _, rest = raw.partition(b"\r\n\r\n")
            heads.append(head)
            if not re.match(rb"HTTP/1\.[01] 1\d\d", head):
                break
            raw = rest
        self.body = rest
        lines = heads[-1].decode("latin-1").split("\r\n")
        m = re.match(r"HTTP/1\.[01] (\d+) ?(.*)", lines[0])
        self.status = int(m.group(1))
        self.reason = m.group(2)
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.setdefault(name.strip().lower(), []).append(value.strip())
        self.text = self.body.decode("utf-8", errors="replace")

    def header(self, name):
        values = self.headers.get(name.lower())
        return values[0] if values else None


class Views(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for f in ("sbin/admind", "usr/sbin/webd", "www/cgi-bin/rore", "usr/lib/lua/rore/dispatcher.lua"):
            if not os.path.exists(os.path.join(vanetest.Device(tempfile.gettempdir()).root, f)):
                raise unittest.SkipTest(f + " is not built")
        cls.tmp = tempfile.mkdtemp(prefix="rore-views-")
        cls.ns = vanetest.Netns("rview")
        cls.ns.__enter__()
        cls.dev = vanetest.Device(cls.tmp, netns=cls.ns)
        # The shipped groups leave `system` to the system pages' package:
        # a group of the test's own lets root's session stage changes there.
        cls.dev.put("/usr/share/admind/acl.d/zz-test-system.json", json.dumps(
            {"test-system-config": {"description": "the test's changes", "read": {"cfg": ["system"]},
                                    "write": {"cfg": ["system"]}}}))
        # Pages of the test's own: a legacy form's page that asks for an
        # apply (and includes the header twice), a client view, and a page
        # that fails after its header went out.
        cls.dev.put("/usr/share/rore/menu.d/zz-test.json", json.dumps({
            "admin/test": {"title": "Test", "action": {"type": "firstchild"}},
            "admin/test/apply": {"title": "Apply", "action": {"type": "template", "path": "test/apply"}},
            "admin/test/view": {"title": "View", "action": {"type": "view", "path": "test/some.view"}},
            "admin/test/boom": {"title": "Boom", "action": {"type": "template", "path": "test/boom"}}}))
        cls.dev.put("/usr/lib/lua/rore/view/test/apply.htm",
                    "<% trigger_apply = true %><%+header%><%+header%><p>form</p><%+footer%>\n")
        cls.dev.put("/usr/lib/lua/rore/view/test/boom.htm", '<%+header%><% error("boom <b>") %>\n')
        # Two fragments of the status overview, included in byte order.
        cls.dev.put("/usr/lib/lua/rore/view/admin_status/index/b_disk.htm", "<p id=frag-b>b</p>\n")
        cls.dev.put("/usr/lib/lua/rore/view/admin_status/index/A_first.htm", "<p id=frag-a>A</p>\n")
        try:
            cls.proc = cls.dev.boot(timeout=120)
            rc, out = cls.dev.call("echo 'root:%s' | chpasswd" % PASSWORD, timeout=120)
            assert rc == 0, out
            if not vanetest.wait_for(lambda: cls.curl(ROOT_URL).status == 403, 30, 0.2):
                raise RuntimeError("webd does not answer: " + cls.dev.log()[-2000:])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "proc", None):
            cls.dev.stop(cls.proc)
        cls.ns.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def curl(cls, url, *args, data=None, cookie=None):
        argv = ["curl", "-s", "-S", "-i", "--max-time", "30"]
        if cookie:
            argv += ["-H", "Cookie: sysauth=" + cookie]
        if data is not None:
            argv += ["--data-binary", "@-"]
        p = cls.ns.run(argv + list(args) + [url], input=data.encode() if isinstance(data, str) else data,
                       capture_output=True, timeout=60)
        if p.returncode != 0:
            raise AssertionError("curl %s: %s" % (url, p.stderr.decode()))
        return Response(p.stdout)

    @classmethod
    def device(cls, command):
        rc, out = cls.dev.call(command, timeout=120)
        if rc != 0:
            raise AssertionError("%s: %s" % (command, out))
        return out

    def login(self):
        r = self.curl(ROOT_URL, data="rore_username=root&rore_password=" + PASSWORD)
        self.assertEqual(r.status, 302, r.text)
        m = re.match(r"sysauth=([0-9a-f]{32});", r.header("set-cookie") or "")
        self.assertTrue(m, r.headers)
        return m.group(1)

    def environment(self, page):
        m = re.search(r"L = new RoRE\((.*)\);\n", page)
        self.assertTrue(m, "no page environment in:\n" + page[:3000])
        return json.loads(m.group(1))

    def token(self, sid):
        r = self.curl(ROOT_URL + "admin/status/overview", cookie=sid)
        return self.environment(r.text)["token"]

    def rpc(self, sid, obj, method, args=None):
        body = {"jsonrpc": "2.0", "id": 1, "method": "call", "params": [sid, obj, method] + ([args] if args else [])}
        r = self.curl(BASE + "/cbus/", "-H", "Content-Type: application/json", data=json.dumps(body))
        return json.loads(r.body)["result"]

    # -- pages --

    def test_login_page(self):
        r = self.curl(ROOT_URL)
        self.assertEqual(r.status, 403)
        self.assertEqual(r.header("x-rore-login-required"), "yes")
        self.assertTrue(r.header("content-type").startswith("text/html"))
        page = r.text
        self.assertTrue(page.startswith("<!DOCTYPE html>"), page[:200])
        env = self.environment(page)
        for k in ("token", "sessionid"):
            self.assertNotIn(k, env)
        self.assertEqual(env["apply_rollback"], 90)
        self.assertEqual(env["apply_display"], 1.5)
        self.assertEqual(env["cbuspath"], "/cbus/")
        self.assertEqual(env["resource"], "/rore-static/resources")
        # The theme's own login page: the form stays hidden for the client view.
        self.assertIn("<section hidden>", page)
        self.assertIn("ui.instantiateView('bootstrap.sysauth')", page)
        self.assertRegex(page, r'<input name="rore_username"[^>]* value="root">')
        self.assertIn('name="rore_password"', page)
        self.assertNotIn("Invalid username", page)
        self.assertNotIn('id="topmenu"', page)  # no top bar
        self.assertIn('<script src="/cgi-bin/rore/admin/translations/en?v=git-', page)
        self.assertRegex(page, r'<link rel="stylesheet" href="/rore-static/bootstrap/cascade\.css\?v=git-\d\d\.\d{3}\.\d{5}-[0-9a-f]{7}">')
        self.assertIn("prefers-color-scheme: dark", page)

    def test_wrong_password_shows_failure(self):
        r = self.curl(ROOT_URL, data="rore_username=root&rore_password=wrong")
        self.assertEqual(r.status, 403)
        self.assertIn("Invalid username and/or password! Please try again.", r.text)

    def test_status_skeleton(self):
        sid = self.login()
        r = self.curl(ROOT_URL + "admin/status/overview", cookie=sid)
        self.assertEqual(r.status, 200, r.text[:2000])
        page = r.text
        env = self.environment(page)
        self.assertEqual(env["sessionid"], sid)
        self.assertRegex(env["token"], "^[0-9a-f]{32}$")
        self.assertEqual(env["dispatchpath"], ["admin", "status", "overview"])
        self.assertEqual(env["requestpath"], ["admin", "status", "overview"])
        self.assertEqual(env["scriptname"], "/cgi-bin/rore")
        self.assertEqual(env["nodespec"]["action"], {"type": "template", "path": "admin_status/index"})
        self.assertIn('<h2 name="content">Status</h2>', page)
        self.assertIn('<div class="spinning">Loading view…</div>', page)
        self.assertIn("ui.instantiateView('status/index')", page)
        self.assertIn("function progressbar(", page)
        self.assertRegex(page, r'<div class="includes" style="display:none">\s*<p id=frag-a>A</p>\s*<p id=frag-b>b</p>\s*</div>')
        self.assertIn('id="topmenu"', page)
        self.assertIn('id="maincontent" class="container"', page)
        self.assertIn("L.require('menu-bootstrap')", page)
        self.assertIn('data-page="admin-status-overview"', page)
        self.assertNotIn("No password set!", page)  # root has one here
        self.assertTrue(page.rstrip().endswith("</html>"))
        # Every page has one document head and one runtime object.
        self.assertEqual(page.count("<!DOCTYPE html>"), 1)
        self.assertEqual(page.count("new RoRE("), 1)

    def test_legacy_form_apply_and_one_head(self):
        sid = self.login()
        page = self.curl(ROOT_URL + "admin/test/apply", cookie=sid).text
        self.assertEqual(page.count("<!DOCTYPE html>"), 1)
        self.assertEqual(page.count("new RoRE("), 1)
        self.assertIn("L.ui.changes.apply(true);", page)
        self.assertNotIn("L.ui.changes.confirm", page)
        self.assertIn("document.addEventListener('rore-loaded'", page)

    def test_view_page(self):
        sid = self.login()
        page = self.curl(ROOT_URL + "admin/test/view", cookie=sid).text
        self.assertIn("ui.instantiateView(\"test\\/some.view\");", page)
        self.assertIn('<div id="view">', page)
        self.assertEqual(self.environment(page)["nodespec"]["title"], "View")
        self.assertIn("<title>", page)
        self.assertRegex(page, r"<title>[^<]+ - View - RoRE</title>")

    def test_error_after_header(self):
        sid = self.login()
        r = self.curl(ROOT_URL + "admin/test/boom", cookie=sid)
        self.assertIn('<pre class="error500">', r.text)
        self.assertIn("boom &#60;b&#62;", r.text)
        self.assertNotIn("boom <b>", r.text)
        self.assertTrue(r.text.rstrip().endswith("</html>"), r.text[-300:])

    def test_apply_settings_reach_the_environment(self):
        self.device("cfg set rore.apply.rollback=30 && cfg set rore.apply.display=0.5 && cfg commit rore")
        try:
            env = self.environment(self.curl(ROOT_URL).text)
            self.assertEqual((env["apply_rollback"], env["apply_display"]), (90, 1))
        finally:
            self.device("cfg set rore.apply.rollback=90 && cfg set rore.apply.display=1.5 && cfg commit rore")

    def test_dark_theme(self):
        self.device("cfg set rore.main.mediaurlbase=/rore-static/bootstrap-dark && cfg commit rore")
        try:
            page = self.curl(ROOT_URL).text
            self.assertIn('<html lang="en" data-darkmode="true">', page)
            self.assertNotIn("prefers-color-scheme", page)
            self.assertIn('href="/rore-static/bootstrap-dark/cascade.css', page)
        finally:
            self.device("cfg set rore.main.mediaurlbase=/rore-static/bootstrap && cfg commit rore")

    def test_error_pages_escape_the_path(self):
        sid = self.login()
        hostile = "admin/<script>alert(1)<" + "/script>"
        r = self.curl(ROOT_URL + urllib.parse.quote(hostile), cookie=sid)
        self.assertEqual(r.status, 404, r.text[:2000])
        self.assertIn("404 Not Found", r.text)
        self.assertIn("Sorry, the object you requested was not found.", r.text)
        self.assertNotIn("<script>alert(1)", r.text)
        # The page environment carries the path, written so that it cannot
        # end its script element.
        env = self.environment(r.text)
        self.assertEqual(env["requestpath"][:1], ["admin"])
        self.assertNotIn("</script><script>", r.text)

    # -- translations --

    def test_translations_second_language(self):
        import polib
        r = self.curl(ROOT_URL + "admin/translations/de")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("content-type"), "application/javascript; charset=utf-8")
        self.assertEqual(r.header("cache-control"), "public, max-age=31536000")
        st = self.device("stat -c '%i %s %Y' /usr/lib/lua/rore/i18n/base.de.rmo").split()
        self.assertEqual(r.header("etag"), "-".join("%x" % int(v) for v in st))
        self.assertTrue(r.text.startswith("window.TR="))
        table = json.loads(r.text[len("window.TR="):])

        expected = {}
        po = polib.pofile(PO)
        plurals = 0
        for e in po:
            if e.obsolete or "fuzzy" in e.flags or not e.translated():
                continue
            if e.msgid_plural:
                plurals += 1
                for i, text in sorted(e.msgstr_plural.items()):
                    expected["%08x" % rorekey.key(e.msgid, e.msgctxt, int(i))] = text
            else:
                expected["%08x" % rorekey.key(e.msgid, e.msgctxt)] = e.msgstr
        expected["00000000"] = po.metadata["Plural-Forms"]
        self.assertGreater(plurals, 0, "the German catalog has no plural forms")
        self.assertEqual(table, expected)

    def test_translations_unknown_language(self):
        r = self.curl(ROOT_URL + "admin/translations/xx")
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("etag"))
        self.assertEqual(r.text, "window.TR={}")

    # -- menu, JSON-RPC fallback, logout --

    def test_menu(self):
        anon = json.loads(self.curl(ROOT_URL + "admin/menu").body)
        sid = self.login()
        menu = json.loads(self.curl(ROOT_URL + "admin/menu", cookie=sid).body)
        self.assertFalse(anon["children"]["admin"]["children"]["logout"]["satisfied"])
        self.assertTrue(menu["children"]["admin"]["children"]["logout"]["satisfied"])

    def test_cbus_fallback(self):
        sid = self.login()
        url = ROOT_URL + "admin/cbus"
        ok = {"jsonrpc": "2.0", "id": 7, "method": "call",
              "params": [sid, "session", "access", {"scope": "cbus", "object": "session", "function": "access"}]}
        r = self.curl(url, "-H", "Content-Type: application/json", data=json.dumps(ok))
        self.assertEqual(r.header("content-type"), "application/json")
        reply = json.loads(r.body)
        self.assertEqual((reply["jsonrpc"], reply["id"], reply["result"][0]), ("2.0", 7, 0))
        batch = [ok, {"jsonrpc": "2.0", "id": 8}, {"jsonrpc": "2.0", "id": 9, "method": "nope"},
                 {"jsonrpc": "2.0", "id": 10, "method": "list"},
                 {"jsonrpc": "2.0", "id": 11, "method": "call", "params": ["0" * 32, "cfg", "commit", {}]}]
        replies = json.loads(self.curl(url, "-H", "Content-Type: application/json", data=json.dumps(batch)).body)
        self.assertEqual(len(replies), 5)
        self.assertEqual(replies[0]["result"][0], 0)
        self.assertEqual(replies[1], {"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}})
        self.assertEqual(replies[2]["error"]["code"], -32601)
        self.assertIn("session", replies[3]["result"])
        self.assertEqual(replies[4]["error"], {"code": -32002, "message": "Access denied"})
        bad = self.curl(url, "-H", "Content-Type: application/json", data='{"jsonrpc": ')
        self.assertEqual(bad.text, '{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}}')
        sig = json.loads(self.curl(url, "-H", "Content-Type: application/json", data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "list",
                                                          "params": ["session"]})).body)
        self.assertEqual(sig["result"]["session"]["destroy"], {"cbus_rpc_session": "string"})

    def test_logout(self):
        sid = self.login()
        r = self.curl(ROOT_URL + "admin/logout", cookie=sid)
        self.assertEqual(r.status, 302)
        self.assertEqual(r.header("location"), "/cgi-bin/rore/")
        self.assertEqual(r.header("set-cookie"), "sysauth=; expires=Thu, 01 Jan 1970 01:00:00 GMT; path=/cgi-bin/rore/")
        self.assertEqual(self.curl(ROOT_URL + "admin/status/overview", cookie=sid).status, 403)

    # -- apply, confirm, revert --

    def stage_hostname(self, sid, name):
        values = self.rpc(sid, "cfg", "get", {"config": "system", "type": "system"})
        self.assertEqual(values[0], 0, values)
        sect = sorted(values[1]["values"])[0]
        result = self.rpc(sid, "cfg", "set", {"config": "system", "section": sect, "values": {"hostname": name}})
        self.assertEqual(result[0], 0, result)

    def hostname_on_disk(self):
        return self.device("grep hostname /etc/config/system").strip()

    def post(self, path, sid, token, cookie=True):
        query = "?" + urllib.parse.urlencode({"sid": sid, "token": token})
        return self.curl(ROOT_URL + path + query, "-X", "POST", cookie=sid if cookie else None)

    def test_revert(self):
        sid = self.login()
        token = self.token(sid)
        before = self.hostname_on_disk()
        self.stage_hostname(sid, "reverted-name")
        self.assertEqual(self.curl(ROOT_URL + "admin/cfg/revert", cookie=sid).status, 405)
        bad = self.post("admin/cfg/revert", sid, "0" * 32)
        self.assertEqual(bad.status, 403)
        self.assertIn("Form token mismatch", bad.text)
        r = self.post("admin/cfg/revert", sid, token)
        self.assertEqual((r.status, r.reason, r.text), (200, "OK", "OK"))
        self.assertEqual(self.rpc(sid, "cfg", "changes", {})[1].get("changes", {}), {})
        self.assertEqual(self.hostname_on_disk(), before)

    def test_apply_confirm(self):
        sid = self.login()
        token = self.token(sid)
        self.assertEqual(self.post("admin/cfg/apply_rollback", sid, token).status, 204)  # nothing staged
        self.stage_hostname(sid, "applied-name")
        r = self.post("admin/cfg/apply_rollback", sid, token)
        self.assertEqual(r.status, 200, r.text)
        self.assertEqual(r.header("content-type"), "application/json")
        rollback = json.loads(r.body)["token"]
        self.assertRegex(rollback, "^[0-9a-f]{32}$")
        self.assertIn("applied-name", self.hostname_on_disk())
        # Every page now brings the confirmation back, the login page too.
        page = self.curl(ROOT_URL).text
        m = re.search(r"L\.ui\.changes\.confirm\(true, Date\.now\(\) \+ (\d+(?:\.\d+)?) \* 1000, \"([0-9a-f]{32})\"\);", page)
        self.assertTrue(m, page[-1500:])
        self.assertEqual(m.group(2), rollback)
        self.assertTrue(60 < float(m.group(1)) <= 90, m.group(1))
        # A wrong token is refused; the right one needs no session.
        self.assertEqual(self.curl(ROOT_URL + "admin/cfg/confirm?token=" + "1" * 32, "-X", "POST").status, 403)
        r = self.curl(ROOT_URL + "admin/cfg/confirm?token=" + rollback, "-X", "POST")
        self.assertEqual((r.status, r.text), (200, "OK"))
        self.assertEqual(self.curl(ROOT_URL + "admin/cfg/confirm?token=" + rollback, "-X", "POST").status, 204)
        self.assertNotIn("L.ui.changes.confirm", self.curl(ROOT_URL).text)
        self.assertIn("applied-name", self.hostname_on_disk())

    def test_apply_unchecked(self):
        sid = self.login()
        token = self.token(sid)
        self.stage_hostname(sid, "unchecked-name")
        r = self.post("admin/cfg/apply_unchecked", sid, token)
        self.assertEqual((r.status, r.reason), (204, "No data"))
        self.assertEqual(r.body, b"")
        self.assertIn("unchecked-name", self.hostname_on_disk())
        self.assertNotIn("L.ui.changes.confirm", self.curl(ROOT_URL).text)

    def test_apply_needs_login(self):
        r = self.post("admin/cfg/apply_rollback", "0" * 32, "x", cookie=False)
        self.assertEqual(r.status, 403)
        self.assertEqual(r.header("x-rore-login-required"), "yes")
        self.assertEqual(r.body, b"")


class HttpsOffer(unittest.TestCase):
    """The generic login page (a theme without its own) offers HTTPS when
    webd listens for it and has its key."""

    def test_offer(self):
        tmp = tempfile.mkdtemp(prefix="rore-https-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with vanetest.Netns("rviews") as ns:
            dev = vanetest.Device(tmp, netns=ns)
            if not os.path.exists(os.path.join(dev.root, "usr/lib/lua/rore/dispatcher.lua")):
                self.skipTest("the dispatcher is not built")
            p = dev.boot(timeout=120, pre="rm -f /usr/lib/lua/rore/view/themes/bootstrap/sysauth.htm")
            self.addCleanup(dev.stop, p)

            def page():
                r = ns.run(["curl", "-s", "--max-time", "20", ROOT_URL], capture_output=True, timeout=60)
                return r.stdout.decode()
            self.assertTrue(vanetest.wait_for(lambda: "Authorization Required" in page(), 30, 0.2), dev.log()[-2000:])
            # As shipped: HTTPS on 443 (first of two listeners), key made by webd.
            offer = page()
            self.assertIn('<form method="post" action="/cgi-bin/rore/">', offer)
            self.assertIn("Please enter your username and password.", offer)
            self.assertIn("port = 443,", offer)
            self.assertIn('probe.src = target + "\\/rore-static\\/resources\\/icons\\/loading.gif?" + Math.random();', offer)
            self.assertIn("}, 5000);", offer)
            # root ships without a password: the page says so, without a
            # button, as no legacy controller has admin/system/admin.
            self.assertIn("No password set!", offer)
            self.assertNotIn("Go to password configuration", offer)

            def webd(change):
                rc, out = dev.call(change + " && cfg commit webd && /etc/init.d/webd restart")
                self.assertEqual(rc, 0, out)
            webd("cfg delete webd.main.listen_https && cfg add_list 'webd.main.listen_https=[::]:8443' "
                 "&& cfg add_list webd.main.listen_https=0.0.0.0:9443")
            self.assertTrue(vanetest.wait_for(lambda: "port = 8443," in page(), 30, 0.2), page())
            webd("cfg delete webd.main.listen_https")
            self.assertTrue(vanetest.wait_for(lambda: "Authorization Required" in page() and "probe" not in page(),
                                              30, 0.2), page())

if __name__ == "__main__":
    unittest.main(verbosity=2)
