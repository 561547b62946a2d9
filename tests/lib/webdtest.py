"""webdtest: the web server with its bus on loopback, for the tests of webd
and of the CGI programs it runs (run them with /usr/bin/python3).

    sys.path.insert(0, "<source>/tests/lib"); import webdtest

    with webdtest.Server(sessions={SID: {"cbus": {"gwtest": ["*"]}}}) as srv:
        srv.url("/x")                       # http://127.0.0.1:<port>/x
        srv.https_url("/x")                 # with https=True
        srv.www                             # document root to fill
        srv.rpc({"jsonrpc": "2.0", ...})    # POST to /cbus/, parsed JSON
        srv.restart_webd()                  # after changing options
        srv.restart_bus()                   # bus daemon and session object anew
        srv.restart_objects()               # only the session object (new ids)

A Server starts the bus daemon on its own socket, the stand-in `session`
object (tests/lib/fake-session; sessions maps session ids to access tables)
and webd with a configuration of its own; `options` adds or replaces options of webd's main section.
Everything lives in one temporary directory and ends with the block.
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
ROOT = os.environ.get("VANE_ROOT", os.path.join(BUILD, "root"))

CBUSD = os.path.join(ROOT, "sbin/cbusd")
WEBD = os.path.join(ROOT, "usr/sbin/webd")
FAKE_SESSION = os.path.join(BUILD, "tests/lib/fake-session")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=5.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


class Server:
    def __init__(self, sessions=None, https=False, options=None, tag="webd"):
        self.sessions = sessions if sessions is not None else {}
        self.https = https
        self.options = dict(options or {})
        self.tag = tag
        self.procs = []
        self.webd = None

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="%s-" % self.tag)
        self.www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(self.www, "cgi-bin"))
        os.makedirs(os.path.join(self.dir, "conf"))
        os.makedirs(os.path.join(self.dir, "acl"))
        self.sock = os.path.join(self.dir, "cbus.sock")
        try:
            self._start_bus()
            self.port = free_port()
            self.tls_port = free_port() if self.https else None
            self.start_webd()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.stop_webd()
        self._stop_bus()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def _stop_bus(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        self.procs = []

    def _spawn(self, argv, log):
        out = open(os.path.join(self.dir, log), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()
        self.procs.append(p)
        return p

    def _start_bus(self):
        self._spawn([CBUSD, "-s", self.sock, "-A", os.path.join(self.dir, "acl")], "cbusd.log")
        end = time.time() + 5
        while not os.path.exists(self.sock):
            if time.time() > end:
                raise RuntimeError("cbusd did not start: " + self.log("cbusd.log"))
            time.sleep(0.02)
        self._start_objects()

    def _start_objects(self):
        with open(os.path.join(self.dir, "sessions.json"), "w") as f:
            json.dump(self.sessions, f)
        p = subprocess.Popen([FAKE_SESSION, "-s", self.sock, "-f", os.path.join(self.dir, "sessions.json")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("fake-session did not start: %r" % line)

    def restart_objects(self):
        p = self.procs.pop()
        p.kill()
        p.wait()
        p.stdout.close()
        self._start_objects()

    def restart_bus(self):
        self._stop_bus()
        os.unlink(self.sock)
        self._start_bus()

    def config_text(self):
        opts = {
            "home": self.www,
            "cgi_prefix": "/cgi-bin",
            "cbus_prefix": "/cbus",
            "cert": os.path.join(self.dir, "webd.crt"),
            "key": os.path.join(self.dir, "webd.key"),
        }
        opts.update(self.options)
        lines = ["config webd 'main'", "\tlist listen_http '127.0.0.1:%d'" % self.port]
        if self.https:
            lines.append("\tlist listen_https '127.0.0.1:%d'" % self.tls_port)
        for k, v in opts.items():
            lines.append("\toption %s '%s'" % (k, v))
        return "\n".join(lines) + "\n"

    def start_webd(self):
        with open(os.path.join(self.dir, "conf", "webd"), "w") as f:
            f.write(self.config_text())
        with open(os.path.join(self.dir, "webd.log"), "ab") as log:
            self.webd = subprocess.Popen([WEBD, "-c", os.path.join(self.dir, "conf"), "-s", self.sock],
                                         stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("webd did not listen: " + self.log("webd.log"))
        if self.https and not wait_port(self.tls_port):
            raise RuntimeError("webd did not listen for TLS: " + self.log("webd.log"))

    def stop_webd(self):
        if self.webd and self.webd.poll() is None:
            self.webd.terminate()
            try:
                self.webd.wait(5)
            except subprocess.TimeoutExpired:
                self.webd.kill()
                self.webd.wait()
        self.webd = None

    def restart_webd(self):
        self.stop_webd()
        self.start_webd()

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def https_url(self, path="/"):
        return "https://127.0.0.1:%d%s" % (self.tls_port, path)

    def write(self, rel, content, mode=0o644):
        path = os.path.join(self.www, rel.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def rpc(self, body, path="/cbus/"):
        """POSTs body (JSON value, or bytes as they are) to the gateway:
        (HTTP status, parsed reply or raw text)."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("POST", path, data, {"Content-Type": "application/json"})
        r = c.getresponse()
        raw = r.read()
        c.close()
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw

    def raw(self, data, read_timeout=5.0):
        """Sends bytes on a new connection and returns everything the server
        sends until it closes (or the time-out)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    break
                if not b:
                    break
                out += b
            return out
        finally:
            s.close()


def call(sid, obj, method, args=None, id=1):
    params = [sid, obj, method] + ([args] if args is not None else [])
    return {"jsonrpc": "2.0", "id": id, "method": "call", "params": params}
