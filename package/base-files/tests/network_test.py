#!/usr/bin/python3
"""/lib/functions/network.sh under BusyBox sh against a `network.interface`
object on a private bus daemon, serving a recorded interface dump: every
network_get_* over interfaces that are up, down, dual-stack or odd, one dump
per script, and failure when the daemon is not there.

    network_test.py FAKE_RAZURA   (VANE_ROOT = staging root, VANE_SOURCE = tree)

FAKE_RAZURA is tests/lib's fake-razura, which answers from a JSON file and
picks up a replaced file within 100 ms.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import busybox_env  # noqa: E402

ROOT = os.environ["VANE_ROOT"]
FAKE = sys.argv.pop(1) if len(sys.argv) > 1 else None

# What the interface daemon answers on a running access point (LAN with a
# ULA prefix assignment, WAN on DHCP, a down interface, and one whose
# values would be dangerous if a script ran them).
DUMP = {"interface": [
    {"interface": "lan", "up": True, "proto": "static", "device": "br-lan", "l3_device": "br-lan",
     "ipv4-address": [{"address": "192.168.1.1", "mask": 24}, {"address": "10.9.8.7", "mask": 8}],
     "ipv6-address": [{"address": "2001:db8::1", "mask": 64}],
     "ipv6-prefix-assignment": [
         {"address": "fd12:3456:789a::", "mask": 60,
          "local-address": {"address": "fd12:3456:789a::1", "mask": 60}},
         {"address": "2001:db8:1::", "mask": 64}],
     "route": [], "dns-server": [], "data": {}},
    {"interface": "wan", "up": True, "proto": "dhcp", "device": "eth1", "l3_device": "eth1",
     "ipv4-address": [{"address": "203.0.113.5", "mask": 24}],
     "ipv6-address": [], "dns-server": ["203.0.113.1", "198.51.100.1"], "data": {"leasetime": 3600}},
    {"interface": "wan6", "up": False, "proto": "dhcpv6", "device": "eth1",
     "ipv4-address": [], "ipv6-address": [], "dns-server": []},
    {"interface": "v6only", "up": True, "proto": "static", "l3_device": "eth2",
     "ipv6-address": [{"address": "2001:db8:2::5", "mask": 64}, {"address": "2001:db8:2::6", "mask": 64}],
     "dns-server": ["2001:db8::53"]},
    {"interface": "odd", "up": True, "proto": "$(touch $CANARY)", "l3_device": "`touch $CANARY`",
     "ipv4-address": [{"address": "1.2.3.4;touch $CANARY", "mask": 32}],
     "dns-server": ["a\tb", "x\ny", "*"]},
]}

# (call, interface, status, value)
TABLE = [
    ("network_get_device", "lan", 0, "br-lan"),
    ("network_get_device", "wan6", 1, ""),            # down: no layer-3 device
    ("network_get_device", "nosuch", 1, ""),
    ("network_get_protocol", "wan", 0, "dhcp"),
    ("network_get_protocol", "wan6", 0, "dhcpv6"),
    ("network_get_subnet", "lan", 0, "192.168.1.1/24"),
    ("network_get_subnet", "v6only", 1, ""),
    ("network_get_ipaddr", "lan", 0, "192.168.1.1"),
    ("network_get_ipaddr", "wan", 0, "203.0.113.5"),
    ("network_get_ipaddr", "wan6", 1, ""),
    ("network_get_ipaddrs6", "lan", 0, "2001:db8::1 fd12:3456:789a::1"),
    ("network_get_ipaddrs6", "v6only", 0, "2001:db8:2::5 2001:db8:2::6"),
    ("network_get_ipaddrs6", "wan", 1, ""),
    ("network_get_ipaddrs_all", "lan", 0, "192.168.1.1 10.9.8.7 2001:db8::1 fd12:3456:789a::1"),
    ("network_get_ipaddrs_all", "wan", 0, "203.0.113.5"),
    ("network_get_ipaddrs_all", "wan6", 1, ""),
    ("network_get_dnsserver", "wan", 0, "203.0.113.1 198.51.100.1"),
    ("network_get_dnsserver", "v6only", 0, "2001:db8::53"),
    ("network_get_dnsserver", "lan", 1, ""),
    ("network_get_protocol", "odd", 0, "$(touch $CANARY)"),
    ("network_get_device", "odd", 0, "`touch $CANARY`"),
    ("network_get_ipaddr", "odd", 0, "1.2.3.4;touch $CANARY"),
    ("network_get_dnsserver", "odd", 0, "*"),        # values with tabs or newlines are dropped
    ("network_get_device", "", 1, ""),
    ("network_get_device", "l*", 1, ""),
]


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not FAKE:
            raise unittest.SkipTest("no fake network daemon given")
        cls.t = tempfile.TemporaryDirectory(prefix="vane-network.")
        d = cls.t.name
        cls.bb = busybox_env.BusyBox(d)
        cls.sock = os.path.join(d, "cbus.sock")
        cls.dump = os.path.join(d, "dump.json")
        cls.canary = os.path.join(d, "CANARY")
        with open(cls.dump, "w") as f:
            json.dump(DUMP, f)
        os.makedirs(os.path.join(d, "acl"))
        cls.procs = []
        try:
            cls.procs.append(subprocess.Popen([ROOT + "/sbin/cbusd", "-s", cls.sock, "-A",
                                               os.path.join(d, "acl")], stderr=subprocess.DEVNULL))
            for _ in range(200):
                if subprocess.run([ROOT + "/bin/cbus", "-s", cls.sock, "list"],
                                  capture_output=True).returncode == 0:
                    break
                time.sleep(0.02)
            p = subprocess.Popen([FAKE, "-s", cls.sock, "-f", cls.dump],
                                 stdout=subprocess.PIPE)
            cls.procs.append(p)
            if p.stdout.readline() != b"ready\n":
                raise RuntimeError("the fake network daemon did not start")
        except BaseException:
            cls.stop()
            raise
        cls.wrap = os.path.join(d, "wrap")
        os.makedirs(cls.wrap)
        with open(os.path.join(cls.wrap, "cbus"), "w") as f:
            f.write('#!/bin/sh\nexec %s/bin/cbus -s %s "$@"\n' % (ROOT, cls.sock))
        os.chmod(os.path.join(cls.wrap, "cbus"), 0o755)
        cls.nobus = os.path.join(d, "nobus")
        os.makedirs(cls.nobus)
        with open(os.path.join(cls.nobus, "cbus"), "w") as f:
            f.write('#!/bin/sh\nexec %s/bin/cbus -s %s/none.sock "$@"\n' % (ROOT, d))
        os.chmod(os.path.join(cls.nobus, "cbus"), 0o755)

    @classmethod
    def stop(cls):
        for p in reversed(cls.procs):
            p.kill()
            p.wait()
        cls.t.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.stop()

    def sh(self, code, wrap=True):
        return self.bb.run(". %s/lib/functions.sh\n. %s/lib/functions/network.sh\n%s"
                           % (ROOT, ROOT, code),
                           env={"VANE_TESTROOT": ROOT, "CANARY": self.canary},
                           before=[self.wrap if wrap else self.nobus],
                           after=[ROOT + "/usr/bin", ROOT + "/bin"])

    def replace_dump(self, dump):
        new = self.dump + ".new"
        with open(new, "w") as f:
            json.dump(dump, f)
        os.rename(new, self.dump)

    def test_table_in_one_script(self):
        code = "".join("%s v '%s'; printf '%%s|%%s\\0' $? \"$v\"\n" % (fn, iface)
                       for fn, iface, _, _ in TABLE)
        r = self.sh(code)
        got = r.stdout.decode().split("\0")[:-1]
        self.assertEqual(len(got), len(TABLE), r.stderr)
        for (fn, iface, rc, value), line in zip(TABLE, got):
            with self.subTest(call=fn, interface=iface):
                self.assertEqual(line, "%d|%s" % (rc, value))
        self.assertFalse(os.path.exists(self.canary), "a value was run as code")

    def test_one_dump_per_script(self):
        changed = json.loads(json.dumps(DUMP))
        changed["interface"][0]["l3_device"] = "br-other"
        code = ('network_get_device a lan; echo "$a" >"$STEP"; '
                'while [ -e "$STEP" ]; do sleep 0.05; done; '
                'network_get_device b lan; echo "$a $b"; '
                '. %s/lib/functions/network.sh; network_get_device c lan; echo "$c"') % ROOT
        step = os.path.join(self.t.name, "step")
        p = subprocess.Popen([self.bb.sh, "-c", ". %s/lib/functions/network.sh\n%s" % (ROOT, code)],
                             env={"PATH": self.bb.path([self.wrap], [ROOT + "/usr/bin", ROOT + "/bin"]),
                                  "VANE_TESTROOT": ROOT, "STEP": step},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for _ in range(200):
            if os.path.exists(step):
                break
            time.sleep(0.02)
        try:
            self.replace_dump(changed)
            # the daemon now answers with the new state ...
            for _ in range(100):
                r = subprocess.run([ROOT + "/bin/cbus", "-s", self.sock, "call",
                                    "network.interface", "dump"], capture_output=True, text=True)
                if "br-other" in r.stdout:
                    break
                time.sleep(0.05)
            self.assertIn("br-other", r.stdout)
            os.unlink(step)
            out, err = p.communicate(timeout=20)
        finally:
            self.replace_dump(DUMP)
        # ... but the running script keeps the dump it read first; sourcing
        # the library again starts afresh
        self.assertEqual(out.decode(), "br-lan br-lan\nbr-other\n", err)

    def test_results_reach_any_variable_name(self):
        r = self.sh("for n in v out found i f want ifs; do network_get_ipaddr $n lan; "
                    "eval \"echo $n=\\$$n\"; done; network_get_ipaddr __network_x lan; echo rc $?")
        self.assertEqual(r.stdout.decode(), "".join("%s=192.168.1.1\n" % n for n in
                         "v out found i f want ifs".split()) + "rc 1\n")

    def test_caller_json_document_is_kept(self):
        r = self.sh("json_init; json_add_string k mine; network_get_device d lan; "
                    "json_get_var v k; echo \"$d $v\"")
        self.assertEqual(r.stdout.decode(), "br-lan mine\n", r.stderr)

    def test_without_daemon_everything_fails(self):
        r = self.sh("network_get_device d lan; echo \"$? [$d]\"; network_get_ipaddrs_all a lan; "
                    "echo \"$? [$a]\"", wrap=False)
        self.assertEqual(r.stdout.decode(), "1 []\n1 []\n")


if __name__ == "__main__":
    unittest.main()
