"""The CGI gateway under an independent web server: lighttpd's mod_cgi on
loopback runs rore.sgi.cgi over the stand-in dispatcher of gateway_run.lua
(run with /usr/bin/python3). The status line, the header block, a body
bounded by Content-Length and the plain 500 answer must reach the client
as they do through webd."""

import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("VANE_ROOT") or os.path.join(HERE, "../../../../../../build/root")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("lighttpd"):
            raise unittest.SkipTest("lighttpd is not installed")
        cls.dir = tempfile.mkdtemp(prefix="rore-peer-")
        www = os.path.join(cls.dir, "www")
        os.makedirs(os.path.join(www, "cgi-bin"))
        lua = os.path.join(ROOT, "usr/lib/lua")
        script = os.path.join(www, "cgi-bin", "rore")
        # A sanitized build's modules need the sanitizer runtimes loaded
        # first by the (unsanitized) interpreter, as run-busted does.
        preload = ""
        runtimes = os.environ.get("VANE_SANITIZE_RUNTIMES")
        if runtimes:
            preload = "LD_PRELOAD='%s' ASAN_OPTIONS=detect_leaks=0 " % runtimes
        with open(script, "w") as f:
            f.write("#!/bin/sh\n%sLUA_PATH='%s/?.lua;;' LUA_CPATH='%s/?.so;;' exec lua5.1 '%s' \"$QUERY_STRING\"\n"
                    % (preload, lua, lua, os.path.join(HERE, "gateway_run.lua")))
        os.chmod(script, 0o755)
        cls.port = free_port()
        conf = os.path.join(cls.dir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.modules = ("mod_cgi")\nserver.errorlog = "%s/error.log"\n'
                    '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }\n'
                    % (www, cls.port, cls.dir))
        cls.proc = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        end = time.time() + 10
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def request(self, scenario, method="GET", body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request(method, "/cgi-bin/rore?" + scenario, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def test_status_headers_and_bounded_body(self):
        r, data = self.request("page", "POST", b"abcdefgh", {"Content-Type": "text/plain"})
        self.assertEqual((201, "Created"), (r.status, r.reason))
        self.assertEqual("1", r.getheader("X-A"))
        self.assertEqual("text/html; charset=utf-8", r.getheader("Content-Type"))
        for name, value in (("Cache-Control", "no-cache"), ("Expires", "0"), ("X-Frame-Options", "SAMEORIGIN"),
                            ("X-XSS-Protection", "1; mode=block"), ("X-Content-Type-Options", "nosniff")):
            self.assertEqual(value, r.getheader(name), name)
        self.assertEqual(b"hello abcdefgh", data)

    def test_plain_500(self):
        r, data = self.request("raise")
        self.assertEqual(500, r.status)
        self.assertTrue(r.getheader("Content-Type").startswith("text/plain"))
        self.assertEqual(b"broken dispatcher\n", data)

    def test_file_copied_to_the_output(self):
        r, data = self.request("splice")
        self.assertEqual(200, r.status)
        self.assertEqual(b"<23456>", data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
