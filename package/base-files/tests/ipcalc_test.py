#!/usr/bin/python3
"""/bin/ipcalc.sh under BusyBox sh against Python's ipaddress module: the
subnet values come from ipaddress, the pool from the rule the DHCP glue
relies on (START = network | (start & host mask), at least network + 1;
END = START + count, at most broadcast - 1), including pools at the edges
of the subnet, /31 and /32, starts beyond the range and counts past it.

    ipcalc_test.py      (VANE_ROOT = the staging root, VANE_SOURCE = the tree)
"""

import ipaddress
import os
import random
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import busybox_env  # noqa: E402

IPCALC = os.path.join(os.environ["VANE_ROOT"], "bin", "ipcalc.sh")

# (address, netmask or prefix, start, count); None = no pool arguments
TABLE = [
    ("192.168.1.1", "255.255.255.0", "100", "149"),   # the shipped LAN pool
    ("192.168.1.1", "24", "100", "150"),
    ("192.168.1.1/24", None, "100", "0"),              # limit 1: one address
    ("192.168.1.1", "24", None, None),
    ("192.168.1.77", "255.255.255.128", "0", "0"),     # start 0: network + 1
    ("192.168.1.200", "25", "1", "500"),               # count past the end
    ("192.168.1.1", "24", "300", "10"),                # start folded into the subnet
    ("192.168.1.1", "24", "255", "10"),                # start on the broadcast address
    ("192.168.1.1", "24", "254", "1"),
    ("10.1.2.3", "8", "65536", "1000"),
    ("10.1.2.3", "16", "4294967295", "1"),
    ("10.1.2.3", "16", "99999999999999999999", "7"),  # only the low bits count
    ("10.0.0.1", "31", "0", "5"),                      # no room for a pool
    ("10.0.0.0", "31", "1", "0"),
    ("10.0.0.1", "32", "1", "1"),
    ("255.255.255.255", "32", "0", "0"),
    ("0.0.0.0", "32", "0", "0"),
    ("0.0.0.0", "0", "5", "99999999999999999999999"),
    ("1.2.3.4", "0.0.0.0", "0", "4294967296"),
    ("172.16.5.4", "255.255.240.0", "4096", "4095"),
    ("172.16.5.4", "20", "4095", "4095"),
    ("8.8.8.8", "30", "2", "1"),
    ("8.8.8.8", "29", "3", "2"),
]

BAD = [
    ["256.1.1.1", "24"], ["1.2.3", "24"], ["1.2.3.4.5", "24"], ["a.b.c.d", "24"],
    ["1.2.3.04", "24"], ["1..2.3", "24"], ["", "24"], ["1.2.3.4", "33"], ["1.2.3.4", "-1"],
    ["1.2.3.4", "255.0.255.0"], ["1.2.3.4", "255.255.255.1"], ["1.2.3.4", "024"],
    ["1.2.3.4", "24", "x", "1"], ["1.2.3.4", "24", "1", "-1"], ["1.2.3.4", "24", "1"],
    ["1.2.3.4", "24", "1", "2", "3"], ["1.2.3.4"], [], ["1.2.3.4/24", "255.255.255.0"],
    ["1.2.3.4", "24", "1e3", "1"], ["1.2.3.4", "24", "0x10", "1"], ["1.2.3.4/", "1", "1"],
]


def oracle(addr, mask, start, count):
    net = ipaddress.IPv4Network("%s/%s" % (addr, mask), strict=False)
    out = {
        "IP": str(ipaddress.IPv4Address(addr)),
        "NETMASK": str(net.netmask),
        "BROADCAST": str(net.broadcast_address),
        "NETWORK": str(net.network_address),
        "PREFIX": str(net.prefixlen),
    }
    if start is not None:
        n, b, h = int(net.network_address), int(net.broadcast_address), int(net.hostmask)
        s = max(n | (int(start) & h), n + 1)
        e = min(s + int(count), b - 1)
        s, e = min(s, 2**32 - 1), max(e, 0)
        out["START"] = str(ipaddress.IPv4Address(s))
        out["END"] = str(ipaddress.IPv4Address(e))
    return out


def random_cases(n):
    rnd = random.Random(4242)
    for _ in range(n):
        prefix = rnd.choice([0, 1, 8, 16, 20, 23, 24, 25, 28, 29, 30, 31, 32, rnd.randint(0, 32)])
        addr = str(ipaddress.IPv4Address(rnd.getrandbits(32)))
        mask = str(prefix) if rnd.random() < 0.5 else str(
            ipaddress.IPv4Network("0.0.0.0/%d" % prefix).netmask)
        start = str(rnd.choice([0, 1, 100, rnd.getrandbits(8), rnd.getrandbits(32), 2**40]))
        count = str(rnd.choice([0, 1, 149, rnd.getrandbits(16), 2**32]))
        yield (addr, mask, start, count)


class IpcalcTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = tempfile.TemporaryDirectory(prefix="vane-ipcalc.")
        cls.bb = busybox_env.BusyBox(cls.t.name)

    @classmethod
    def tearDownClass(cls):
        cls.t.cleanup()

    def ipcalc(self, *args):
        r = self.bb.run('exec sh "$@"', args=[IPCALC] + list(args))
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def check(self, addr, mask, start, count):
        args = [addr] + ([mask] if mask is not None else [])
        if start is not None:
            args += [start, count]
        rc, out, err = self.ipcalc(*args)
        self.assertEqual((rc, err), (0, ""))
        want = oracle(addr.split("/")[0], mask if mask is not None else addr.split("/")[1],
                      start, count)
        lines = out.splitlines()
        self.assertEqual([x.split("=")[0] for x in lines], list(want))
        self.assertEqual(dict(x.split("=", 1) for x in lines), want)

    def test_table(self):
        for case in TABLE:
            with self.subTest(case=case):
                self.check(*case)

    def test_random(self):
        for case in random_cases(150):
            with self.subTest(case=case):
                self.check(*case)

    def test_output_is_eval_safe(self):
        r = self.bb.run('eval "$(sh "$1" 192.168.1.1 24 100 149)"; echo "$NETWORK $START $END"',
                        args=[IPCALC])
        self.assertEqual(r.stdout.decode(), "192.168.1.0 192.168.1.100 192.168.1.249\n")

    def test_bad_arguments(self):
        for args in BAD:
            with self.subTest(args=args):
                rc, out, err = self.ipcalc(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(out, "")
                self.assertNotEqual(err, "")
        # the address oracle agrees that these are no addresses
        for a in ("256.1.1.1", "1.2.3", "1.2.3.04", "a.b.c.d"):
            self.assertRaises(ValueError, ipaddress.IPv4Address, a)
        self.assertRaises(ValueError, ipaddress.IPv4Network, "1.2.3.0/255.0.255.0")


if __name__ == "__main__":
    unittest.main()
