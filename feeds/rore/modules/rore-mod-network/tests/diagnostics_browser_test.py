#!/usr/bin/python3
"""The diagnostics page in a real browser against the sandboxed device:
Debian's chromium, driven by playwright-core (browser/diagnostics.js), runs
ping, ping6, traceroute, traceroute6 and nslookup from the page against a
host two hops away: the device reaches a router namespace over a veth pair,
the router a far host, whose Debian dnsmasq (on its own address only) is the
device's name server. Its answers carry markup in a CNAME and a PTR name
that must stay text (a `window.__xss` canary stays undefined); a host that
starts with "-" is refused. Screenshots are left in
<build>/screens/rore-diagnostics.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../../../..")))
BUILD = os.environ.get("VANE_BUILD", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "browser", "diagnostics.js")
SHOTS = os.path.join(BUILD, "screens", "rore-diagnostics")
PASSWORD = "s3cret"
XSS = "a<img/src=x/onerror=window.__xss=%d>.diag.test"
FAR4, FAR6, ROUTER4, ROUTER6 = "10.78.0.2", "fd78::2", "10.77.0.2", "fd77::2"

# [name, field, family, host typed]
RUNS = [
    ["ping4", "ping", 4, "far.diag.test"],
    ["ping6", "ping", 6, FAR6],
    ["trace4", "route", 4, FAR4],
    ["trace6", "route", 6, FAR6],
    ["lookup", "dns", 4, "www.diag.test"],
    ["reverse", "dns", 4, "10.78.0.9"],
    ["option", "ping", 4, "-c1"],
]


class DiagnosticsInBrowser(unittest.TestCase):
    def setUp(self):
        if not shutil.which("dnsmasq"):
            self.skipTest("dnsmasq is missing")
        os.makedirs(SHOTS, exist_ok=True)
        self.dev, self.ns, self.tmp = vanetest.web_device(
            self, "rdiag", PASSWORD, files={"/etc/resolv.conf": "nameserver %s\n" % FAR4})
        # device (diag0) - (up0) router (down0) - (far0) far host
        router, far = vanetest.Netns("rdrt"), vanetest.Netns("rdfar")
        for n in (router, far):
            n.__enter__()
            self.addCleanup(n.__exit__, None, None, None)
        vanetest.veth(self.ns, "diag0", router, "up0")
        vanetest.veth(router, "down0", far, "far0")
        for n, cmds in (
                (self.ns, ["ip addr add 10.77.0.1/24 dev diag0", "ip addr add fd77::1/64 dev diag0 nodad",
                           "ip route add 10.78.0.0/24 via " + ROUTER4, "ip route add fd78::/64 via " + ROUTER6]),
                (router, ["ip addr add %s/24 dev up0" % ROUTER4, "ip addr add %s/64 dev up0 nodad" % ROUTER6,
                          "ip addr add 10.78.0.1/24 dev down0", "ip addr add fd78::1/64 dev down0 nodad",
                          "sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1"]),
                (far, ["ip addr add %s/24 dev far0" % FAR4, "ip addr add %s/64 dev far0 nodad" % FAR6,
                       "ip route add default via 10.78.0.1", "ip route add default via fd78::1"])):
            for c in cmds:
                n.run(c.split(), check=True)
        log = open(os.path.join(self.tmp, "dnsmasq.log"), "w")
        self.addCleanup(log.close)
        self.dns = far.popen(["dnsmasq", "-d", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
                              "--pid-file=", "--bind-interfaces", "--listen-address=" + FAR4, "--port=53", "--log-queries",
                              "--host-record=far.diag.test,%s,%s" % (FAR4, FAR6),
                              "--host-record=%s,10.78.0.3" % (XSS % 1),
                              "--cname=www.diag.test,%s" % (XSS % 1),
                              "--ptr-record=9.0.78.10.in-addr.arpa,%s" % (XSS % 2)],
                             stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.dns.wait)
        self.addCleanup(self.dns.kill)

        def answers():
            r = self.ns.run(["busybox", "nslookup", "far.diag.test", FAR4], capture_output=True, text=True, timeout=20)
            return FAR4 in r.stdout
        self.assertTrue(vanetest.wait_for(answers, 30, 0.2), "dnsmasq does not answer")

    def test_tools_from_the_page(self):
        r = self.ns.run(["node", DRIVER, "http://127.0.0.1", SHOTS, PASSWORD, json.dumps(RUNS)],
                        capture_output=True, timeout=400, cwd=self.tmp,
                        env=dict(vanetest.browser_env(self.tmp), VANE_SOURCE=SOURCE))
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-4000:])
        out = json.loads(r.stdout)
        self.assertFalse([c for c in out["console"] if c.startswith("pageerror")], out["console"])
        self.assertEqual(out["title"], "Network Utilities")
        # BusyBox's ping6 and traceroute6 exist: each gets both families
        self.assertEqual(out["buttons"], ["IPv4 Ping", "IPv6 Ping", "IPv4 Traceroute", "IPv6 Traceroute", "Nslookup"])
        runs = out["runs"]
        for name, want in (
                ("ping4", ["PING far.diag.test (%s)" % FAR4, "5 packets transmitted, 5 packets received"]),
                ("ping6", ["PING %s" % FAR6, "5 packets transmitted, 5 packets received"]),
                ("trace4", ["traceroute to %s" % FAR4, " 1  %s " % ROUTER4, " 2  %s " % FAR4]),
                ("trace6", ["traceroute to %s" % FAR6, " 1  %s " % ROUTER6, " 2  %s " % FAR6]),
                ("lookup", ["Server:\t\t" + FAR4, "www.diag.test\tcanonical name = " + XSS % 1,
                            "Name:\t" + XSS % 1, "Address: 10.78.0.3"]),
                ("reverse", ["9.0.78.10.in-addr.arpa\tname = " + XSS % 2])):
            with self.subTest(name):
                run = runs[name]
                self.assertTrue(run["visible"], run)
                for w in want:
                    self.assertIn(w, run["output"])
                # the output is text: no element was made from it
                self.assertEqual(run["elements"], 0)
                self.assertEqual(run["notice"], "")
        # an option in place of a host is refused before anything runs
        self.assertIn("Invalid host name: -c1", runs["option"]["notice"])
        self.assertEqual(runs["option"]["output"], "")
        self.assertIsNone(out.get("xss"))
        print("\ndiagnostics: %s" % ", ".join("%s %d ms" % (k, v["ms"]) for k, v in runs.items()), file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
