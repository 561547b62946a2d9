"""The IPv6 first-boot defaults and the tunnel broker hook on the device's
tree: the hybrid switch happens once, and the hook sends one HTTPS request
with the tunnel id as one query value and the account as basic
authentication, never on a command line, only for "ifup" of an interface
with a tunnel id, to a local test server whose CA the device trusts."""

import base64
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "tests", "lib"))
import vanetest  # noqa: E402


def sandbox(tmp, script, netns=None, timeout=60):
    dev = vanetest.Device(tmp)
    net = ["--netns", netns.name] if netns else ["--net"]
    return subprocess.run([os.path.join(dev.tools, "sandbox"), "--root", dev.root] + net +
                          ["--bind", tmp, "--", "/bin/sh", "-c", script],
                          capture_output=True, text=True, timeout=timeout)


class HybridDefaults(unittest.TestCase):
    def test_applied_once(self):
        tmp = tempfile.mkdtemp(prefix="ipv6-hybrid.")
        self.addCleanup(shutil.rmtree, tmp, True)
        script = ("sh /etc/cfg-defaults/60-ipv6-hybrid; echo rc=$?; cfg show dhcp.lan; cfg show system | grep lir_init; "
                  "cfg set dhcp.lan.ra=server; cfg commit dhcp; "
                  "sh /etc/cfg-defaults/60-ipv6-hybrid; echo rc=$?; cfg get dhcp.lan.ra; "
                  "cfg show system | grep -c '=lir_init$'")
        r = sandbox(tmp, script)
        out = r.stdout.splitlines()
        self.assertEqual(out[0], "rc=0", r.stdout + r.stderr)
        for line in ["dhcp.lan.ra='hybrid'", "dhcp.lan.ndp='hybrid'", "dhcp.lan.dhcpv6='hybrid'",
                     "dhcp.lan.ra_management='1'"]:
            self.assertIn(line, out)
        self.assertTrue(any(l.endswith(".ipv6='1'") and "system." in l for l in out), r.stdout)
        # The second run keeps the edit and adds no second flag section.
        self.assertEqual(out[-3:], ["rc=0", "server", "1"], r.stdout + r.stderr)


class Broker(http.server.BaseHTTPRequestHandler):
    seen = []
    hold = 1.0

    def do_GET(self):
        Broker.seen.append((self.path, self.headers.get("Authorization")))
        if self.headers.get("Authorization") is None:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="tunnels"')
            self.end_headers()
            return
        time.sleep(Broker.hold)  # long enough for the test to look at the processes
        body = b"good 192.0.2.7\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# The account's password, unique to this run: the test looks for it in every
# command line on the machine.
SECRET = "pw-" + os.urandom(8).hex()


class TunnelBroker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ipv6-6in4.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.ns = vanetest.Netns("6in4").__enter__()
        self.addCleanup(self.ns.delete)
        ca_key, ca, key, crt = (os.path.join(self.tmp, n) for n in ("ca.key", "ca.crt", "srv.key", "srv.crt"))
        q = dict(check=True, capture_output=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                        "-days", "2", "-subj", "/CN=test broker CA"], **q)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt + ".csr",
                        "-subj", "/CN=127.0.0.1"], **q)
        ext = os.path.join(self.tmp, "ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", crt + ".csr", "-CA", ca, "-CAkey", ca_key,
                        "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext], **q)
        Broker.seen = []
        with self.ns.entered():
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Broker)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        t = threading.Thread(target=self.server.serve_forever, daemon=True)
        t.start()
        self.addCleanup(self.server.shutdown)
        self.ca = ca

    def hook(self, action, interface, network):
        with open(os.path.join(self.tmp, "network"), "w") as f:
            f.write(network)
        script = ("cp %s/network /etc/config/network; cat %s >>/etc/ssl/certs/ca-certificates.crt; "
                  ". /lib/functions.sh; ACTION=%s INTERFACE=%s; export ACTION INTERFACE; "
                  "( . /etc/hotplug.d/iface/60-6in4 ) >%s/answer 2>&1; echo done"
                  % (self.tmp, self.ca, action, interface, self.tmp))
        p = subprocess.Popen([os.path.join(vanetest.Device(self.tmp).tools, "sandbox"), "--root",
                              vanetest.Device(self.tmp).root, "--netns", self.ns.name, "--bind", self.tmp, "--",
                              "/bin/sh", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # While the broker holds the request, no command line holds the secret.
        leaked = []
        deadline = time.time() + 20
        while p.poll() is None and time.time() < deadline:
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            cmdline = f.read()
                            if SECRET.encode() in cmdline:
                                leaked.append(cmdline.replace(b"\0", b" ").decode(errors="replace"))
                    except OSError:
                        pass
            time.sleep(0.02)
        out, _ = p.communicate(timeout=30)
        self.assertIn("done", out)
        self.assertEqual(leaked, [])
        with open(os.path.join(self.tmp, "answer")) as f:
            return f.read()

    NETWORK = ("config interface 'wan6'\n\toption proto '6in4'\n\toption tunnelid 'tun 1&x=2'\n"
               "\toption username 'me'\n\toption password '%s'\n\toption updatehost '127.0.0.1'\n"
               "config interface 'plain'\n\toption proto '6in4'\n") % SECRET

    def test_update_sent_once_with_the_account(self):
        answer = self.hook("ifup", "wan6", self.NETWORK)
        self.assertEqual(answer, "good 192.0.2.7\n")
        paths = [p for p, _ in Broker.seen]
        self.assertEqual(set(paths), {"/nic/update?hostname=tun%201%26x%3D2"})
        auths = [a for _, a in Broker.seen if a]
        self.assertEqual(auths, ["Basic " + base64.b64encode(("me:" + SECRET).encode()).decode()])

    def test_nothing_sent_otherwise(self):
        for action, iface in [("ifdown", "wan6"), ("ifupdate", "wan6"), ("ifup", "plain")]:
            with self.subTest(action=action, interface=iface):
                Broker.seen = []
                self.assertEqual(self.hook(action, iface, self.NETWORK), "")
                self.assertEqual(Broker.seen, [])

    def test_line_breaks_and_odd_hosts_refused(self):
        for net in [self.NETWORK.replace("'%s'" % SECRET, "'%s\nhttp_proxy = 127.0.0.1:9'" % SECRET),
                    self.NETWORK.replace("'127.0.0.1'", "'-e robots=off'")]:
            with self.subTest(net=net):
                Broker.seen = []
                self.hook("ifup", "wan6", net)
                self.assertEqual(Broker.seen, [])


if __name__ == "__main__":
    unittest.main()
