"""webd as HTTP clients see it: curl, Python's http.client and requests
over HTTP and HTTPS; static files with types, ranges and If-Modified-Since;
keep-alive and pipelining; the answers to bad requests (400, 414, 431, 413,
408) while other clients keep being served."""

import email.utils
import http.client
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

import requests
import urllib3

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tests/lib"))
import webdtest  # noqa: E402

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)
BLOB = bytes(range(256)) * 16  # 4 KiB


def curl(*args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "10"] + list(args),
                          capture_output=True, check=False)


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = webdtest.Server(https=True, options={"network_timeout": "2", "http_keepalive": "3"}).__enter__()
        s = cls.srv
        s.write("index.html", "<h1>hi</h1>\n")
        s.write("blob.bin", BLOB)
        s.write("app/main.js", "export default 1;\n")
        s.write("style.css", "body{}\n")
        s.write("img/logo.svg", "<svg/>")
        s.write("dir/sub/x.txt", "x\n")
        os.utime(os.path.join(s.www, "blob.bin"), (1700000000, 1700000000))

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def test_types_and_index(self):
        cases = [("/", "text/html", b"<h1>hi</h1>\n"), ("/index.html", "text/html", None),
                 ("/app/main.js", "application/javascript", None), ("/style.css", "text/css", None),
                 ("/img/logo.svg", "image/svg+xml", None), ("/blob.bin", "application/octet-stream", BLOB),
                 ("/dir/sub/x.txt", "text/plain", b"x\n")]
        for path, ctype, body in cases:
            r = requests.get(self.srv.url(path))
            self.assertEqual(r.status_code, 200, path)
            self.assertEqual(r.headers["Content-Type"], ctype, path)
            if body is not None:
                self.assertEqual(r.content, body, path)
        for raw_path in [b"/a/../../x", b"/../etc/passwd", b"/%2e%2e/etc/passwd", b"/x/..%2f..%2fetc"]:
            out = self.srv.raw(b"GET " + raw_path + b" HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertTrue(out.startswith(b"HTTP/1.1 400 "), raw_path)
        for path, status in [("/nothing", 404), ("/dir", 301), ("/dir/", 403)]:
            r = requests.get(self.srv.url(path), allow_redirects=False)
            self.assertEqual(r.status_code, status, path)
        r = requests.get(self.srv.url("/dir?a=1"), allow_redirects=False)
        self.assertEqual(r.headers["Location"], "/dir/?a=1")
        self.assertEqual(requests.post(self.srv.url("/index.html"), data="x").status_code, 405)

    def test_ranges_and_conditional(self):
        cases = [("bytes=0-9", 206, BLOB[0:10], "bytes 0-9/4096"),
                 ("bytes=4000-", 206, BLOB[4000:], "bytes 4000-4095/4096"),
                 ("bytes=-16", 206, BLOB[-16:], "bytes 4080-4095/4096"),
                 ("bytes=10-99999", 206, BLOB[10:], "bytes 10-4095/4096"),
                 ("bytes=5000-", 416, None, "bytes */4096"),
                 ("bytes=9-3", 200, BLOB, None),
                 ("bytes=0-1,5-6", 200, BLOB, None),
                 ("lines=1-2", 200, BLOB, None)]
        for rng, status, body, crange in cases:
            r = requests.get(self.srv.url("/blob.bin"), headers={"Range": rng})
            self.assertEqual(r.status_code, status, rng)
            if body is not None:
                self.assertEqual(r.content, body, rng)
            self.assertEqual(r.headers.get("Content-Range"), crange, rng)
        # curl's own range request
        out = curl("-r", "100-199", self.srv.url("/blob.bin"))
        self.assertEqual(out.stdout, BLOB[100:200])
        lm = requests.get(self.srv.url("/blob.bin")).headers["Last-Modified"]
        self.assertEqual(email.utils.parsedate_to_datetime(lm).timestamp(), 1700000000)
        for since, status in [(lm, 304), ("Tue, 14 Nov 2023 22:13:19 GMT", 200),
                              ("Tue, 14 Nov 2023 22:13:21 GMT", 304), ("Mon, 13 Nov 2023 00:00:00 GMT", 200),
                              ("garbage", 200)]:
            r = requests.get(self.srv.url("/blob.bin"), headers={"If-Modified-Since": since})
            self.assertEqual(r.status_code, status, since)
            if status == 304:
                self.assertEqual(r.content, b"")
        # curl -z sends If-Modified-Since from a date.
        out = curl("-o", "/dev/null", "-w", "%{http_code}", "-z", lm, self.srv.url("/blob.bin"))
        self.assertEqual(out.stdout, b"304")

    def test_changed_files(self):
        # Open files are kept for a second at most before their path is
        # checked again: a replaced or rewritten file is served new.
        self.srv.write("live.txt", "one")
        self.assertEqual(requests.get(self.srv.url("/live.txt")).text, "one")
        tmp = os.path.join(self.srv.www, ".live.new")
        with open(tmp, "w") as f:
            f.write("two!")
        os.rename(tmp, os.path.join(self.srv.www, "live.txt"))
        time.sleep(1.1)
        self.assertEqual(requests.get(self.srv.url("/live.txt")).text, "two!")
        with open(os.path.join(self.srv.www, "live.txt"), "w") as f:
            f.write("three")
        time.sleep(1.1)
        self.assertEqual(requests.get(self.srv.url("/live.txt")).text, "three")
        os.unlink(os.path.join(self.srv.www, "live.txt"))
        time.sleep(1.1)
        self.assertEqual(requests.get(self.srv.url("/live.txt")).status_code, 404)

    def test_head_and_keepalive(self):
        c = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=5)
        c.request("HEAD", "/blob.bin")
        r = c.getresponse()
        self.assertEqual(r.getheader("Content-Length"), "4096")
        self.assertEqual(r.read(), b"")
        local = c.sock.getsockname()
        for _ in range(5):
            c.request("GET", "/index.html")
            r = c.getresponse()
            self.assertEqual(r.read(), b"<h1>hi</h1>\n")
        self.assertEqual(c.sock.getsockname(), local, "one connection for all")
        c.close()
        # Pipelined requests answered in order on one connection.
        out = self.srv.raw(b"GET /dir/sub/x.txt HTTP/1.1\r\nHost: a\r\n\r\n"
                           b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"
                           b"GET /dir/sub/x.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        statuses = re.findall(rb"HTTP/1.1 (\d+) ", out)
        self.assertEqual(statuses, [b"200", b"404", b"200"])
        # HTTP/1.0 closes unless asked to keep alive.
        out = self.srv.raw(b"GET /dir/sub/x.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertTrue(out.endswith(b"\r\n\r\nx\n"))

    def test_bad_requests(self):
        cases = [
            ("garbage", b"hello\r\n\r\n", 400),
            ("no Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("HTTP/2", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505),
            ("long URI", b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\nHost: a\r\n\r\n", 414),
            ("long URI, no end", b"GET /" + b"a" * 20000, 414),
            ("big header", b"GET / HTTP/1.1\r\nHost: a\r\nX: " + b"b" * 9000 + b"\r\n\r\n", 431),
            ("many headers", b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X: 1\r\n" * 100 + b"\r\n", 431),
            ("chunked body", b"POST /cgi-bin/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 411),
            ("bad length", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400),
            ("NUL in path", b"GET /a%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400),
            ("gateway body too big", b"POST /cbus/ HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\n", 413),
        ]
        for name, data, status in cases:
            out = self.srv.raw(data)
            self.assertTrue(out.startswith(b"HTTP/1.1 %d " % status), "%s: %r" % (name, out[:80]))
            self.assertIn(b"Connection: close\r\n", out, name)
        # The server is still there for everybody else.
        self.assertEqual(requests.get(self.srv.url("/")).status_code, 200)

    def test_slow_clients(self):
        # A head trickling in byte by byte is cut off after the network
        # time-out (2 s here) with 408, and a silent connection is closed;
        # meanwhile other clients are answered at once.
        slow = socket.create_connection(("127.0.0.1", self.srv.port))
        silent = socket.create_connection(("127.0.0.1", self.srv.port))
        started = time.time()
        got = b""
        slow.settimeout(0.2)
        head = b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: " + b"z" * 100
        served = []
        for i, byte in enumerate(head):
            try:
                slow.send(bytes([byte]))
            except OSError:
                break
            try:
                got += slow.recv(4096)
            except socket.timeout:
                pass
            if got:
                break
            if i % 5 == 0:
                t0 = time.time()
                self.assertEqual(requests.get(self.srv.url("/index.html"), timeout=2).status_code, 200)
                served.append(time.time() - t0)
            if time.time() - started > 10:
                break
        took = time.time() - started
        self.assertTrue(got.startswith(b"HTTP/1.1 408 "), got)
        self.assertLess(took, 6)
        self.assertGreater(took, 1.5)
        self.assertLess(max(served), 2)
        silent.settimeout(5)
        self.assertEqual(silent.recv(100), b"")
        slow.close()
        silent.close()

    def test_stalled_reader(self):
        # A client that stops reading its answer is let go after the network
        # time-out (2 s here) instead of holding its connection forever.
        self.srv.write("huge.bin", b"\0" * (32 * 1024 * 1024))
        s = socket.create_connection(("127.0.0.1", self.srv.port))
        s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: a\r\n\r\n")
        time.sleep(4)
        s.settimeout(5)
        got = 0
        try:
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                got += len(b)
        except (ConnectionResetError, socket.timeout):
            pass
        s.close()
        self.assertLess(got, 32 * 1024 * 1024)
        self.assertEqual(requests.get(self.srv.url("/index.html")).status_code, 200)

    def test_https_clients(self):
        r = requests.get(self.srv.https_url("/blob.bin"), verify=False)
        self.assertEqual(r.content, BLOB)
        out = curl("-k", "-r", "0-3", self.srv.https_url("/blob.bin"))
        self.assertEqual(out.stdout, BLOB[:4])
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c = http.client.HTTPSConnection("127.0.0.1", self.srv.tls_port, context=ctx, timeout=5)
        for _ in range(3):
            c.request("GET", "/index.html")
            self.assertEqual(c.getresponse().read(), b"<h1>hi</h1>\n")
        c.close()
        # A large file through TLS, and plain HTTP on the TLS port refused.
        big = os.urandom(3 * 1024 * 1024)
        self.srv.write("big.bin", big)
        self.assertEqual(requests.get(self.srv.https_url("/big.bin"), verify=False).content, big)
        s = socket.create_connection(("127.0.0.1", self.srv.tls_port), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        try:
            data = s.recv(100)
        except ConnectionResetError:
            data = b""
        s.close()
        self.assertNotIn(b"HTTP/1.1 200", data)
        # A CGI program learns that the request came over TLS.
        self.srv.write("cgi-bin/tls", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s %s' "
                       "\"${HTTPS:-off}\" \"$SERVER_PORT\"\n", 0o755)
        self.assertEqual(requests.get(self.srv.https_url("/cgi-bin/tls"), verify=False).text,
                         "on %d" % self.srv.tls_port)
        self.assertEqual(requests.get(self.srv.url("/cgi-bin/tls")).text, "off %d" % self.srv.port)
        # The key was made at start, readable by its owner only.
        st = os.stat(os.path.join(self.srv.dir, "webd.key"))
        self.assertEqual(st.st_mode & 0o777, 0o600)
        cert = subprocess.run(["openssl", "x509", "-noout", "-subject", "-in",
                               os.path.join(self.srv.dir, "webd.crt")], capture_output=True, text=True)
        self.assertIn("CN", cert.stdout)

    def test_many_clients(self):
        errors = []

        def worker():
            try:
                with requests.Session() as s:
                    for _ in range(20):
                        r = s.get(self.srv.url("/blob.bin"))
                        if r.content != BLOB:
                            errors.append("bad body")
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

        threads = [threading.Thread(target=worker) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


class Limits(unittest.TestCase):
    def test_max_connections(self):
        # Beyond max_connections the server stops accepting until one ends.
        with webdtest.Server(options={"max_connections": "3"}, tag="webd-limits") as srv:
            srv.write("x.txt", "x")
            idle = [socket.create_connection(("127.0.0.1", srv.port)) for _ in range(3)]
            time.sleep(0.2)
            waiting = socket.create_connection(("127.0.0.1", srv.port))
            waiting.sendall(b"GET /x.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            waiting.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                waiting.recv(100)
            idle.pop().close()
            waiting.settimeout(5)
            self.assertTrue(waiting.recv(100).startswith(b"HTTP/1.1 200 OK"))
            for s in idle + [waiting]:
                s.close()


if __name__ == "__main__":
    unittest.main()
