"""The file-transfer page and a legacy map page on the booted device, through
webd with curl: uploads, downloads (a directory as a tar.gz both GNU tar and
BusyBox tar list), removal, installing a package with vpkg, the form token,
validation errors and a save that reaches /etc/config (run as root)."""

import gzip
import hashlib
import io
import os
import re
import shlex
import subprocess
import sys
import tarfile
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../../tests/lib"))
import vanetest  # noqa: E402

BASE = "http://127.0.0.1/cgi-bin/rore"
ROOT_PW = "Root-pw.1"
PAGE = "/admin/system/filetransfer"

MENU = """{
	"admin/test": { "title": "Test", "order": 90, "action": { "type": "firstchild" } },
	"admin/test/cfbtest": {
		"title": "CFB test",
		"action": { "type": "cfb", "path": "cfbtest" },
		"depends": { "acl": [ "allow-full-cfg-access" ] }
	}
}
"""


def crypt(password):
    return subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True,
                          check=True).stdout.strip()


def targz(members):
    """A gzip'd tar of (name, bytes) members."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if name.endswith(("inst", "rm")) else 0o644
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def ar(members):
    out = [b"!<arch>\n"]
    for name, data in members:
        out.append(("%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, 0, 0, 0, "100644", len(data))).encode())
        out.append(data + (b"\n" if len(data) % 2 else b""))
    return b"".join(out)


def package(name, version, files, outer="tar", conffiles=()):
    control = ("Package: %s\nVersion: %s\nArchitecture: all\nDescription: a test package\n" % (name, version))
    ctl = [("./control", control.encode())]
    if conffiles:
        ctl.append(("./conffiles", "".join(c + "\n" for c in conffiles).encode()))
    parts = [("debian-binary", b"2.0\n"), ("control.tar.gz", targz(ctl)),
             ("data.tar.gz", targz([("./" + p.lstrip("/"), d) for p, d in files]))]
    if outer == "ar":
        return ar(parts)
    return targz([("./" + n, d) for n, d in parts])


class Response:
    def __init__(self, raw):
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.lower()] = v.strip()
        self.text = self.body.decode("utf-8", "replace")

    def __repr__(self):
        return "%d %r %r" % (self.status, self.headers, self.text[:400])


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="rore-ft-")
        cls.dev = vanetest.Device(cls.tmp)
        cls.dev.put("/etc/config/admind", "config account\n\toption username 'root'\n\toption password '%s'\n"
                    "\tlist read '*'\n\tlist write '*'\n" % crypt(ROOT_PW), 0o600)
        cls.dev.put("/usr/share/rore/menu.d/zz-cfbtest.json", MENU)
        with open(os.path.join(HERE, "cfbtest.lua")) as f:
            cls.dev.put("/usr/lib/lua/rore/model/cfb/cfbtest.lua", f.read())
        cls.dev.put("/etc/config/cfbtest", "config item 'first'\n\toption port '80'\n")
        cls.proc = cls.dev.boot()
        ok = vanetest.wait_for(lambda: cls.dev.call("curl -s -o /dev/null http://127.0.0.1/")[0] == 0, 30)
        if not ok:
            cls.dev.stop(cls.proc)
            raise RuntimeError("webd did not answer: " + cls.dev.log()[-2000:])
        cls.sid = cls.login()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop(cls.proc)
        subprocess.run(["rm", "-rf", cls.tmp])

    @classmethod
    def curl_raw(cls, path, *args):
        out = os.path.join(cls.tmp, "curl.out")
        cmd = "curl -s -S -i --max-time 60 -o %s %s %s" % (out, " ".join(shlex.quote(a) for a in args),
                                                          shlex.quote(BASE + path))
        rc, log = cls.dev.call(cmd)
        if rc != 0:
            raise AssertionError("%s: %s" % (cmd, log))
        with open(out, "rb") as f:
            return Response(f.read())

    @classmethod
    def login(cls):
        r = cls.curl_raw("/", "-d", "rore_username=root&rore_password=" + ROOT_PW)
        m = re.match(r"sysauth=([0-9a-f]{32});", r.headers.get("set-cookie", ""))
        assert m, r
        return m.group(1)

    def curl(self, path, *args):
        return self.curl_raw(path, "-b", "sysauth=" + self.sid, *args)

    def sh(self, command):
        rc, out = self.dev.call(command)
        self.assertEqual(0, rc, "%s: %s" % (command, out))
        return out

    def token(self, path=PAGE):
        r = self.curl(path)
        self.assertEqual(200, r.status, r)
        m = re.search(r'name="token" value="([0-9a-f]{32})"', r.text)
        self.assertTrue(m, r)
        return m.group(1)

    def post(self, fields, files=(), path=PAGE, token=True):
        args = []
        if token:
            args += ["-F", "token=" + self.token(path)]
        for k, v in fields:
            args += ["-F", "%s=%s" % (k, v)]
        for k, local, name in files:
            args += ["-F", "%s=@%s;filename=%s" % (k, local, name)]
        return self.curl(path, *args)

    def write(self, name, data):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def rows(self, r):
        return re.findall(r'data-title="[^"]*" data-sid="(\d+)"[^>]*>.*?cfbid\.table\.\d+\.name" value="([^"]*)"',
                          r.text, re.S)

    def test_a_page_renders(self):
        r = self.curl(PAGE)
        self.assertEqual(200, r.status, r)
        self.assertEqual("0", r.headers.get("x-cfb-state"))
        for text in ("Upload file to '/tmp/upload/'", 'name="ulfile"', 'name="dlfile"',
                     "Upload file list", 'name="cfb.submit" value="1"'):
            self.assertIn(text, r.text)

    def test_upload_list_download_remove(self):
        payload = os.urandom(70000) + b"\0end"
        local = self.write("payload.bin", payload)
        # without the token nothing is stored
        r = self.post([("cfb.submit", "1"), ("upload", "Upload")], [("ulfile", local, "nope.bin")], token=False)
        self.assertEqual(403, r.status, r)
        self.assertNotEqual(0, self.dev.call("test -e /tmp/upload/nope.bin")[0])
        r = self.post([("cfb.submit", "1"), ("upload", "Upload")], [("ulfile", local, "a/../../etc/x.bin")])
        self.assertEqual(200, r.status, r)
        self.assertIn("File saved to &#34;/tmp/upload/x.bin&#34;", r.text)
        self.assertIn(">x.bin<", r.text.replace('value="x.bin"', ">x.bin<"))
        self.assertEqual(hashlib.sha256(payload).hexdigest(),
                         self.sh("sha256sum /tmp/upload/x.bin").split()[0])
        # no file chosen
        r = self.post([("cfb.submit", "1"), ("upload", "Upload")])
        self.assertIn("No specify upload file.", r.text)
        # back byte for byte
        r = self.post([("cfb.submit", "1"), ("download", "Download"), ("dlfile", "/tmp/upload/x.bin")])
        self.assertEqual(200, r.status)
        self.assertEqual('attachment; filename="x.bin"', r.headers.get("content-disposition"))
        self.assertEqual("application/octet-stream", r.headers.get("content-type"))
        self.assertEqual(payload, r.body)
        # a download without cfb.submit only shows the page
        r = self.curl(PAGE, "-F", "token=" + self.token(), "-F", "download=Download", "-F", "dlfile=/tmp/upload/x.bin")
        self.assertIn("Upload file list", r.text)
        # devices and missing files are refused
        for bad in ("/dev/zero", "/no/such/file"):
            r = self.post([("cfb.submit", "1"), ("download", "Download"), ("dlfile", bad)])
            self.assertIn("Couldn&#39;t open file: " + bad, r.text)
        # remove it
        self.sh("printf a >/tmp/upload/a.txt; printf c >/tmp/upload/c.txt")
        r = self.curl(PAGE)
        names = re.findall(r'name="cfbid\.table\.(\d+)\.remove"', r.text)
        self.assertEqual(["1", "2", "3"], names)
        r = self.post([("cfb.submit", "1"), ("cfbid.table.2.remove", "Remove")])
        self.assertNotEqual(0, self.dev.call("test -e /tmp/upload/c.txt")[0])
        self.assertEqual(["1", "2"], re.findall(r'name="cfbid\.table\.(\d+)\.remove"', r.text))
        self.assertNotIn("c.txt", r.text)
        self.sh("rm -f /tmp/upload/*")

    def test_directory_download_is_a_tar_gz_both_tars_list(self):
        self.sh("mkdir -p '/tmp/d\"$(touch /tmp/pwned)`id`' && echo hi >'/tmp/d\"$(touch /tmp/pwned)`id`/f'")
        r = self.post([("cfb.submit", "1"), ("download", "Download"), ("dlfile", "/etc")])
        self.assertEqual('attachment; filename="etc.tar.gz"', r.headers.get("content-disposition"))
        archive = self.write("etc.tar.gz", r.body)
        gnu = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True)
        self.assertEqual(0, gnu.returncode, gnu.stderr)
        self.assertIn("./config/admind", gnu.stdout.split("\n"))
        bb = subprocess.run(["busybox", "tar", "-tzf", archive], capture_output=True, text=True)
        self.assertEqual(0, bb.returncode, bb.stderr)
        self.assertIn("./config/admind", bb.stdout.split("\n"))
        odd = '/tmp/d"$(touch /tmp/pwned)`id`'
        r = self.post([("cfb.submit", "1"), ("download", "Download"), ("dlfile", odd)])
        with tarfile.open(fileobj=io.BytesIO(r.body), mode="r:gz") as t:
            self.assertIn("./f", t.getnames())
        self.assertNotEqual(0, self.dev.call("test -e /tmp/pwned")[0])
        # tar failing half-way (unreadable sysfs files): the archive is cut
        # before its end, and the failure is logged
        if self.dev.call("tar -C /sys/kernel/mm -cz . >/dev/null 2>&1")[0] != 0:
            r = self.post([("cfb.submit", "1"), ("download", "Download"), ("dlfile", "/sys/kernel/mm")])
            self.assertEqual('attachment; filename="mm.tar.gz"', r.headers.get("content-disposition"))
            cut = self.write("cut.tar.gz", r.body)
            self.assertNotEqual(0, subprocess.run(["gzip", "-t", cut], capture_output=True).returncode)
            self.assertIn("rore: archive of /sys/kernel/mm failed", self.sh("logread"))
        else:
            print("tar does not fail on /sys/kernel/mm here: the cut archive is not exercised", file=sys.stderr)

    def test_install_a_package(self):
        for outer, name in (("tar", "cfbtest-tar"), ("ar", "cfbtest-ar")):
            pkg = package(name, "1.0-1", [("/usr/share/%s/hello" % name, b"hello\n"),
                                          ("/etc/%s.conf" % name, b"a=1\n")],
                          outer=outer, conffiles=["/etc/%s.conf" % name])
            local = self.write(name + ".ipk", pkg)
            self.post([("cfb.submit", "1"), ("upload", "Upload")], [("ulfile", local, name.upper() + ".IPK")])
            r = self.curl(PAGE)
            m = re.search(r'data-sid="(\d+)"(?:(?!data-sid).)*?%s\.IPK' % name.upper(), r.text, re.S)
            self.assertTrue(m, r.text)
            row = m.group(1)
            self.assertRegex(r.text, r'style="display: " type="submit" name="cfbid\.table\.%s\.install"' % row)
            r = self.post([("cfb.submit", "1"), ("cfbid.table.%s.install" % row, "Install")])
            self.assertIn("Installing %s (1.0-1) to root..." % name, r.text)
            self.assertEqual("hello\n", self.sh("cat /usr/share/%s/hello" % name))
            self.assertIn("%s - 1.0-1 - a test package" % name, self.sh("vpkg list_installed"))
            self.assertIn("Package: %s" % name, self.sh("cat /usr/lib/vpkg/info/%s.control" % name))
            self.sh("rm -f /tmp/upload/*")
        # a file that is no package gets its Install button hidden
        self.sh("printf x >/tmp/upload/pkg.ipk.txt")
        self.assertRegex(self.curl(PAGE).text, r'style="display: none" type="submit" name="cfbid\.table\.1\.install"')
        # changed configuration files are listed; names starting with "-" refused
        self.sh("echo a=2 >/etc/cfbtest-tar.conf")
        self.assertEqual("/etc/cfbtest-tar.conf\n", self.sh("vpkg list-changed-conffiles"))
        self.assertNotEqual(0, self.dev.call("vpkg remove -- -rf")[0])
        self.sh("vpkg remove cfbtest-tar")
        self.assertNotIn("cfbtest-tar", self.sh("vpkg list_installed"))
        self.sh("rm -f /tmp/upload/*")

    def test_map_page_validates_and_saves(self):
        path = "/admin/test/cfbtest"
        r = self.curl(path)
        self.assertEqual(200, r.status, r)
        self.assertIn('id="cfb-cfbtest-first-port"', r.text)
        self.assertIn("data-ui-widget", r.text)
        # without a token nothing is parsed
        r = self.curl(path, "-d", "cfb.submit=1&cfbid.cfbtest.first.port=81")
        self.assertEqual(403, r.status, r)
        r = self.post([("cfb.submit", "1"), ("cfbid.cfbtest.first.port", "70000")], path=path)
        self.assertEqual("-1", r.headers.get("x-cfb-state"), r)
        self.assertIn("One or more fields contain invalid values!", r.text)
        self.assertIn("cfb-value-error", r.text)
        self.assertIn("option port '80'", self.sh("cat /etc/config/cfbtest"))
        r = self.post([("cfb.submit", "1"), ("cfb.apply", "1"), ("cfbid.cfbtest.first.port", "8080"),
                       ("cfb.cbe.cfbtest.first.enabled", "1"), ("cfbid.cfbtest.first.enabled", "1")], path=path)
        self.assertEqual("2", r.headers.get("x-cfb-state"), r)
        conf = self.sh("cat /etc/config/cfbtest")
        self.assertIn("option port '8080'", conf)
        self.assertIn("option enabled '1'", conf)


if __name__ == "__main__":
    unittest.main(verbosity=2)
