"""CGI under webd: the environment (the same values as Debian's lighttpd
gives the same script, for every variable the web runtime reads), the
request body on standard input, the Status and Location headers, streaming
in both directions, the script time limit, and at most max_requests
programs at once."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import requests

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tests/lib"))
import webdtest  # noqa: E402

VARS = ["GATEWAY_INTERFACE", "SERVER_SOFTWARE", "SCRIPT_NAME", "SCRIPT_FILENAME", "DOCUMENT_ROOT",
        "QUERY_STRING", "REQUEST_URI", "SERVER_PROTOCOL", "REQUEST_METHOD", "PATH_INFO", "REMOTE_USER",
        "HTTPS", "REDIRECT_STATUS", "SERVER_NAME", "SERVER_ADDR", "SERVER_PORT", "REMOTE_HOST",
        "REMOTE_ADDR", "REMOTE_PORT", "HTTP_ACCEPT", "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING",
        "HTTP_ACCEPT_LANGUAGE", "HTTP_AUTHORIZATION", "HTTP_CONNECTION", "HTTP_COOKIE", "HTTP_HOST",
        "HTTP_ORIGIN", "HTTP_REFERER", "HTTP_USER_AGENT", "HTTP_X_HTTP_METHOD_OVERRIDE", "HTTP_AUTH_USER",
        "HTTP_AUTH_PASS", "CONTENT_TYPE", "CONTENT_LENGTH"]

ENV_SCRIPT = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n" + "".join(
    "[ -n \"${%s+x}\" ] && printf '%%s=%%s\\n' %s \"$%s\"\n" % (v, v, v) for v in VARS) + \
    "[ -n \"$CONTENT_LENGTH\" ] && printf 'BODY=' && head -c \"$CONTENT_LENGTH\"\nexit 0\n"

SCRIPTS = {
    "env": ENV_SCRIPT,
    "status": "#!/bin/sh\nprintf 'Status: 418 I am a teapot\\nContent-Type: text/plain\\nX-A: 1\\n\\nshort and stout\\n'\n",
    "status-code-only": "#!/bin/sh\nprintf 'Status: 404\\r\\n\\r\\n'\n",
    "redirect": "#!/bin/sh\nprintf 'Location: /elsewhere\\r\\n\\r\\n'\n",
    "length": "#!/bin/sh\nprintf 'Content-Length: 5\\r\\n\\r\\nhello'\n",
    "sha": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c \"$CONTENT_LENGTH\" | sha256sum | cut -d' ' -f1\n",
    "big": "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nhead -c 8388608 /dev/zero\n",
    "sleep": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho $(date +%s.%N)\nsleep \"${QUERY_STRING:-1}\"\necho $(date +%s.%N)\n",
    "early": "#!/bin/sh\nprintf 'Status: 413\\r\\nContent-Type: text/plain\\r\\n\\r\\ntoo big\\n'\n",
    "hang": "#!/bin/sh\necho $$ > \"$DOCUMENT_ROOT/../hang.pid\"\nsleep 30\n",
    "silent": "#!/bin/sh\nexit 3\n",
    "badhead": "#!/bin/sh\nprintf 'this is no header\\r\\n\\r\\nbody'\n",
}


def start_lighttpd(tmp, www):
    port = webdtest.free_port()
    conf = os.path.join(tmp, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write('server.document-root = "%s"\nserver.bind = "127.0.0.1"\nserver.port = %d\n'
                'server.modules = ("mod_cgi")\nserver.errorlog = "%s/lighttpd.err"\n'
                'server.pid-file = "%s/lighttpd.pid"\n'
                '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }\n' % (www, port, tmp, tmp))
    p = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not webdtest.wait_port(port):
        p.kill()
        raise RuntimeError("lighttpd did not start")
    return p, port


def raw_request(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    local_port = s.getsockname()[1]
    s.sendall(data)
    out = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return local_port, out


def parse_env(out):
    body = out.split(b"\r\n\r\n", 1)[1]
    if body.startswith(b"0\r\n") or re.match(rb"^[0-9a-f]+\r\n", body):  # chunked
        parts, rest = [], body
        while True:
            size_line, rest = rest.split(b"\r\n", 1)
            n = int(size_line, 16)
            if n == 0:
                break
            parts.append(rest[:n])
            rest = rest[n + 2:]
        body = b"".join(parts)
    env = {}
    for line in body.decode().split("\n"):
        if "=" in line:
            k, v = line.split("=", 1)
            env[k] = v
    return env


class ScriptServer(unittest.TestCase):
    """A server with the test programs under /cgi-bin/, one per class."""
    OPTIONS = {"max_requests": "3"}

    @classmethod
    def setUpClass(cls):
        cls.srv = webdtest.Server(options=cls.OPTIONS).__enter__()
        for name, text in SCRIPTS.items():
            cls.srv.write("cgi-bin/" + name, text, 0o755)
        cls.srv.write("cgi-bin/noexec", "#!/bin/sh\necho hi\n", 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)


class Cgi(ScriptServer):
    def test_environment_matches_lighttpd(self):
        if not shutil.which("lighttpd"):
            self.skipTest("lighttpd is not installed")
        lt, lport = start_lighttpd(self.srv.dir, self.srv.www)
        try:
            requests_ = [
                b"GET /cgi-bin/env HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n",
                b"GET /cgi-bin/env/admin/status/overview?a=1&b=%20x HTTP/1.1\r\nHost: {HOST}\r\n"
                b"Accept: text/html\r\nAccept-Charset: utf-8\r\nAccept-Encoding: gzip\r\n"
                b"Accept-Language: de, en;q=0.5\r\nCookie: sysauth=abc; x=1\r\nOrigin: http://{HOST}\r\n"
                b"Referer: http://{HOST}/cgi-bin/rore\r\nUser-Agent: test/1.0\r\n"
                b"X-HTTP-Method-Override: PUT\r\nAuthorization: Basic cm9vdDpwdw==\r\n"
                b"Connection: close\r\n\r\n",
                b"POST /cgi-bin/env/x HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: 11\r\nConnection: close\r\n\r\nhello=world",
                b"GET /cgi-bin/env HTTP/1.0\r\n\r\n",
            ]
            for req in requests_:
                got = {}
                for name, port in [("webd", self.srv.port), ("lighttpd", lport)]:
                    host = b"127.0.0.1:%d" % port
                    local_port, out = raw_request(port, req.replace(b"{HOST}", host))
                    env = parse_env(out)
                    # Per-connection values are checked against this connection.
                    self.assertEqual(env.pop("REMOTE_PORT", None), str(local_port), name)
                    self.assertEqual(env.pop("SERVER_PORT", None), str(port), name)
                    for k in list(env):
                        env[k] = env[k].replace(host.decode(), "HOST")
                    env.pop("SERVER_SOFTWARE")
                    env.pop("SERVER_NAME")
                    # lighttpd leaves REMOTE_HOST out; webd gives the address.
                    if name == "webd":
                        self.assertEqual(env.pop("REMOTE_HOST"), env["REMOTE_ADDR"])
                    got[name] = env
                self.assertEqual(got["webd"], got["lighttpd"], req)
            # A client's Auth-User and Auth-Pass headers never pose as a login
            # checked by the server (lighttpd passes them on).
            _, out = raw_request(self.srv.port, b"GET /cgi-bin/env HTTP/1.1\r\nHost: a\r\nAuth-User: root\r\n"
                                 b"Auth-Pass: x\r\nConnection: close\r\n\r\n")
            env = parse_env(out)
            self.assertNotIn("HTTP_AUTH_USER", env)
            self.assertNotIn("HTTP_AUTH_PASS", env)
            self.assertEqual(env["SERVER_SOFTWARE"], "webd")
            self.assertEqual(env["SERVER_NAME"], "a")
            # Nothing beyond the listed variables reaches the program.
            p = subprocess.run(["sh", "-c", "true"], capture_output=True)
            self.srv.write("cgi-bin/all", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n", 0o755)
            r = requests.get(self.srv.url("/cgi-bin/all"))
            names = {l.split("=", 1)[0] for l in r.text.splitlines() if "=" in l}
            self.assertLessEqual(names - {"PWD", "SHLVL", "_"}, set(VARS), names)
        finally:
            lt.kill()
            lt.wait()

    def test_output_headers(self):
        cases = [("status", 418, "I am a teapot", b"short and stout\n"), ("status-code-only", 404, "Not Found", b""),
                 ("redirect", 302, "Found", b""), ("length", 200, "OK", b"hello"),
                 ("silent", 500, "Internal Server Error", None), ("badhead", 502, "Bad Gateway", None),
                 ("noexec", 403, "Forbidden", None), ("missing", 404, "Not Found", None)]
        for name, status, reason, body in cases:
            r = requests.get(self.srv.url("/cgi-bin/" + name), allow_redirects=False)
            self.assertEqual((r.status_code, r.reason), (status, reason), name)
            if body is not None:
                self.assertEqual(r.content, body, name)
        r = requests.get(self.srv.url("/cgi-bin/status"))
        self.assertEqual(r.headers["X-A"], "1")
        self.assertEqual(requests.get(self.srv.url("/cgi-bin/redirect"), allow_redirects=False).headers["Location"],
                         "/elsewhere")

    def test_streams(self):
        body = os.urandom(10 * 1024 * 1024)
        r = requests.post(self.srv.url("/cgi-bin/sha"), data=body, headers={"Content-Type": "application/x-test"})
        self.assertEqual(r.text.strip(), hashlib.sha256(body).hexdigest())
        out = subprocess.run(["curl", "-s", "--data-binary", "@-", self.srv.url("/cgi-bin/sha")],
                             input=body, capture_output=True)
        self.assertEqual(out.stdout.strip().decode(), hashlib.sha256(body).hexdigest())
        r = requests.get(self.srv.url("/cgi-bin/big"))
        self.assertEqual(r.content, b"\0" * 8388608)
        self.assertEqual(r.headers.get("Transfer-Encoding"), "chunked")
        # HEAD gets the head only.
        r = requests.head(self.srv.url("/cgi-bin/big"))
        self.assertEqual(r.content, b"")

    def test_max_requests(self):
        # Four one-second scripts with three slots: the first three run at
        # the same time, the fourth starts only once one of them has ended.
        runs = []

        def one():
            r = requests.get(self.srv.url("/cgi-bin/sleep?1"))
            start, end = (float(x) for x in r.text.split())
            runs.append((start, end))

        threads = [threading.Thread(target=one) for _ in range(4)]
        for t in threads:
            t.start()
            time.sleep(0.05)
        for t in threads:
            t.join()
        runs.sort()
        first = runs[:3]
        self.assertLess(max(s for s, _ in first), min(e for _, e in first), runs)
        self.assertGreaterEqual(runs[3][0], min(e for _, e in first) - 0.05, runs)
        # Static files are not held up by waiting programs.
        self.srv.write("plain.txt", "p")
        self.assertEqual(requests.get(self.srv.url("/plain.txt")).text, "p")

    def test_answered_before_the_body(self):
        # A program that answers without reading the upload: the client,
        # still sending, gets the whole answer and then a plain end of the
        # connection, never a reset.
        s = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
        s.sendall(b"POST /cgi-bin/early HTTP/1.1\r\nHost: a\r\nContent-Length: 8388608\r\n\r\n")
        chunk = b"x" * 65536
        answer = b""
        sent = 0
        while b"too big" not in answer:
            s.sendall(chunk)
            sent += len(chunk)
            s.setblocking(False)
            try:
                answer += s.recv(65536)
            except BlockingIOError:
                time.sleep(0.02)
            s.setblocking(True)
            self.assertLess(sent, 8388608, answer)
        # more of the body after the answer is read and dropped
        for _ in range(16):
            s.sendall(chunk)
        s.shutdown(socket.SHUT_WR)
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer)
        self.assertIn(b"too big", answer)

    def test_client_gone(self):
        s = socket.create_connection(("127.0.0.1", self.srv.port))
        s.sendall(b"GET /cgi-bin/hang HTTP/1.1\r\nHost: a\r\n\r\n")
        pidfile = os.path.join(self.srv.dir, "hang.pid")
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        self.assertTrue(webdtest_wait(lambda: os.path.exists(pidfile) and open(pidfile).read().strip()))
        pid = int(open(pidfile).read())
        s.close()
        self.assertTrue(webdtest_wait(lambda: not os.path.exists("/proc/%d" % pid)), "the script was not stopped")



class TimeLimit(ScriptServer):
    # A short limit of its own: the streams above take longer than this on
    # a loaded machine under the sanitizers.
    OPTIONS = {"script_timeout": "2", "max_requests": "3"}

    def test_time_limit(self):
        started = time.time()
        r = requests.get(self.srv.url("/cgi-bin/hang"))
        self.assertEqual(r.status_code, 504)
        self.assertLess(time.time() - started, 8)
        with open(os.path.join(self.srv.dir, "hang.pid")) as f:
            pid = int(f.read())
        self.assertTrue(webdtest_wait(lambda: not os.path.exists("/proc/%d" % pid)), "the script was not stopped")


def webdtest_wait(pred, timeout=5):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
