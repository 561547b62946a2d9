#!/usr/bin/python3
"""rore-bwc on the sandboxed device, in a network namespace of its own
joined by a veth pair to a peer namespace: traffic rows against the kernel's
counters after datagrams of known sizes, connection rows against
`conntrack -L`, load rows against /proc/loadavg, one daemon for clients
started together, no signal to a process a stale pid file names, and the
exit after the idle time."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "..", "..",
                                "tests", "lib"))
import vanetest  # noqa: E402

BWC = "/usr/sbin/rore-bwc"
A_ADDR, B_ADDR = "10.77.0.1", "10.77.0.2"
A_MAC, B_MAC = "02:00:00:77:00:01", "02:00:00:77:00:02"
# Ethernet (14), IPv4 (20) and UDP (8) headers around each datagram.
UDP_OVERHEAD = 42


def echo_request():
    """An ICMP echo request (an "other" protocol entry)."""
    body = struct.pack("!BBHHH", 8, 0, 0, 0x4242, 1) + b"bwc"
    total = sum(struct.unpack("!%dH" % (len(body) // 2), body[:len(body) // 2 * 2])) + (body[-1] << 8)
    total = (total >> 16) + (total & 0xffff)
    total += total >> 16
    return body[:2] + struct.pack("!H", ~total & 0xffff) + body[4:]


def rows(text):
    """The rows a client printed, parsed as the RPC daemon does."""
    return json.loads("[" + text + "]")


class Sampler(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        if not os.path.exists(os.path.join(vanetest.Device("/tmp").root, BWC.lstrip("/"))):
            raise unittest.SkipTest("rore-bwc is not built")
        cls.tmp = tempfile.mkdtemp(prefix="bwc.")
        cls.a = vanetest.Netns("bwc").__enter__()
        cls.b = vanetest.Netns("bwcp").__enter__()
        a, b = cls.a.name, cls.b.name
        run = lambda *c: subprocess.run(list(c), check=True)  # noqa: E731
        # No IPv6 and fixed neighbours on the link: its only frames are ours.
        run("ip", "-n", a, "link", "add", "bw0", "address", A_MAC, "type", "veth",
            "peer", "name", "bw1", "address", B_MAC, "netns", b)
        for ns, dev, addr, peer, mac in ((a, "bw0", A_ADDR, B_ADDR, B_MAC), (b, "bw1", B_ADDR, A_ADDR, A_MAC)):
            run("ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
            run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", ns, "neigh", "add", peer, "lladdr", mac, "dev", dev, "nud", "permanent")
            run("ip", "-n", ns, "link", "set", dev, "up")
        # Connection tracking is only active in a namespace once a rule uses it.
        run("ip", "netns", "exec", a, "iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate",
            "NEW,ESTABLISHED,RELATED", "-j", "ACCEPT")
        cls.dev = vanetest.Device(cls.tmp, netns=cls.a)
        try:
            cls.proc = cls.dev.boot()
        except RuntimeError:
            cls.cleanup()
            raise

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.tmp, True)
        cls.a.delete()
        cls.b.delete()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop(cls.proc)
        cls.cleanup()

    def sh(self, cmd, want=0):
        rc, out = self.dev.call(cmd)
        if want is not None:
            self.assertEqual(rc, want, "%s: %s" % (cmd, out))
        return out

    def daemons(self):
        """Pids of the sampler processes on the device."""
        out = self.sh("for p in /proc/[0-9]*; do [ \"$(readlink $p/exe)\" = %s ] && echo ${p#/proc/}; done; true"
                      % BWC)
        return sorted(int(p) for p in out.split())

    def wait_no_daemon(self, timeout=20):
        return vanetest.wait_for(lambda: not self.daemons(), timeout, 0.3)

    def newest(self, opt, settle=True):
        """The newest row of `rore-bwc opt`, after a new second was sampled."""
        if settle:
            self.sh(BWC + " " + opt + " >/dev/null")
            time.sleep(2.2)
        return rows(self.sh(BWC + " " + opt))[-1]

    def test_1_command_line(self):
        for cmd, rc, err in (
                (BWC, 1, "Usage:\n\t%s [-t timeout] -i ifname\n\t%s [-t timeout] -r radiodev\n"
                 "\t%s [-t timeout] -c\n\t%s [-t timeout] -l\n" % ((BWC,) * 4)),
                (BWC + " -t 5", 1, None),
                (BWC + " -i ../load", 1, "Invalid device name: ../load\n"),
                (BWC + " -i a/b", 1, "Invalid device name: a/b\n"),
                # A veth is no radio: no radio ring is written for it.
                (BWC + " -r bw0", 1, "Failed to open /var/lib/rore-bwc/radio/bw0: No such file or directory\n")):
            out = self.sh(cmd + " 2>&1 >/dev/null", want=rc)
            if err is not None:
                self.assertEqual(out, err, cmd)
        self.sh("kill $(cat /var/run/rore-bwc.pid)")
        self.assertTrue(self.wait_no_daemon())

    def test_2_clients_together_start_one_daemon(self):
        for _ in range(3):
            self.assertTrue(self.wait_no_daemon())
            # Eight clients at the same moment; their output is read through
            # pipes, which the daemon must not hold open.
            self.sh("for i in 1 2 3 4 5 6 7 8; do (x=$(%s -t 1 -l); echo \"$x\" >/dev/null) & done; wait" % BWC)
            d = self.daemons()
            self.assertEqual(len(d), 1, d)
            self.assertEqual(self.sh("cat /var/run/rore-bwc.pid"), str(d[0]))
            title = self.sh("tr '\\0' ' ' </proc/%d/cmdline" % d[0]).rstrip()
            self.assertRegex(title, r"^rore-bwc -?\d+$")
            self.assertEqual(self.sh("readlink /proc/%d/fd/1" % d[0]).strip(), "/dev/null")
            # The idle time-out of 1: about two cycles after the last ping.
            self.assertTrue(self.wait_no_daemon(8), "the daemon did not exit")
            self.assertEqual(self.sh("[ -e /var/run/rore-bwc.pid ] || echo gone"), "gone\n")

    def test_3_stale_pid_file(self):
        self.assertTrue(self.wait_no_daemon())
        # A pid file naming another process: that process is not signalled
        # (SIGUSR1 would end a sleep) and a sampler starts.
        other = self.sh("sleep 60 >/dev/null 2>&1 & echo $!").strip()
        self.sh("printf %s %s >/var/run/rore-bwc.pid" % ("%s", other))
        self.sh(BWC + " -t 2 -l >/dev/null")
        self.sh("kill -0 " + other)
        d = self.daemons()
        self.assertEqual(len(d), 1)
        self.assertNotEqual(str(d[0]), other)
        self.sh("kill " + other)

    def test_4_traffic_rows_match_the_kernel(self):
        self.sh(BWC + " -t 30 -i bw0 >/dev/null", want=None)
        time.sleep(2.2)
        before = self.newest("-i bw0", settle=False)
        sizes = {"a->b": (100, 37), "b->a": (1200, 11)}
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with self.b.entered():
            rx_b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rx_b.bind((B_ADDR, 5001))
            tx_b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with self.a.entered():
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rx.bind((A_ADDR, 5001))
            tx_a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        size, count = sizes["a->b"]
        for _ in range(count):
            tx_a.sendto(b"x" * size, (B_ADDR, 5001))
        size2, count2 = sizes["b->a"]
        for _ in range(count2):
            tx_b.sendto(b"y" * size2, (A_ADDR, 5001))
        got = 0
        rx.settimeout(5)
        for _ in range(count2):
            got += len(rx.recv(2000))
        self.assertEqual(got, size2 * count2)
        for s in (rx, rx_b, tx_a, tx_b):
            s.close()
        after = self.newest("-i bw0")
        kernel = [int(self.sh("cat /sys/class/net/bw0/statistics/" + f))
                  for f in ("rx_bytes", "rx_packets", "tx_bytes", "tx_packets")]
        self.assertEqual(after[1:], kernel)
        self.assertEqual([after[i] - before[i] for i in range(1, 5)],
                         [count2 * (size2 + UDP_OVERHEAD), count2, count * (size + UDP_OVERHEAD), count])
        self.assertGreater(after[0], before[0])
        self.assertLessEqual(abs(after[0] - time.time()), 3)
        # The rows form one JSON array: oldest first, one per second.
        r = rows(self.sh(BWC + " -i bw0"))
        times = [x[0] for x in r]
        self.assertEqual(times, sorted(set(times)))
        self.assertLessEqual(len(r), 60)

    def conntrack_counts(self):
        out = self.a.run(["conntrack", "-L", "-f", "ipv4"], capture_output=True, text=True).stdout
        out += self.a.run(["conntrack", "-L", "-f", "ipv6"], capture_output=True, text=True).stdout
        counts = {"udp": 0, "tcp": 0, "other": 0}
        for line in out.splitlines():
            if not line.strip() or "TIME_WAIT" in line:
                continue
            if ("src=127.0.0.1 " in line and "dst=127.0.0.1 " in line) or ("src=::1 " in line and "dst=::1 " in line):
                continue
            proto = line.split()[0]
            counts[proto if proto in ("udp", "tcp") else "other"] += 1
        return [counts["udp"], counts["tcp"], counts["other"]]

    def test_5_connection_rows_match_conntrack(self):
        self.sh(BWC + " -t 30 -c >/dev/null", want=None)
        with self.b.entered():
            srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            srv.bind((B_ADDR, 5002))
            srv.listen(64)
        with self.a.entered():
            lo = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            lo.bind(("127.0.0.1", 0))
            lo.listen(4)
            lo_c = socket.create_connection(lo.getsockname())
            conns = [socket.create_connection((B_ADDR, 5002)) for _ in range(6)]
            udps = []
            for port in range(6000, 6004):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.sendto(b"q", (B_ADDR, port))
                udps.append(u)
            icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
            icmp.sendto(echo_request(), (B_ADDR, 0))
        accepted = [srv.accept()[0] for _ in conns]
        try:
            for phase in ("open", "closed"):
                want = self.conntrack_counts()
                got = self.newest("-c")[1:]
                if got != want:  # one retry: the table may change between the two reads
                    want = self.conntrack_counts()
                    got = self.newest("-c")[1:]
                self.assertEqual(got, want, phase)
                if phase == "open":
                    self.assertGreaterEqual(want[1], 6)
                    self.assertGreaterEqual(want[0], 4)
                    self.assertGreaterEqual(want[2], 1)
                    # Closed from the device's side: those entries go to
                    # TIME_WAIT and drop out of both counts.
                    for c in conns[:4]:
                        c.close()
                    for c in accepted[:4]:
                        c.close()
                    time.sleep(0.5)
        finally:
            for s in conns + accepted + udps + [srv, lo, lo_c, icmp]:
                s.close()

    def test_6_load_rows_match_loadavg(self):
        self.sh(BWC + " -t 30 -l >/dev/null", want=None)
        for _ in range(3):
            lo = self.sh("cat /proc/loadavg")
            row = self.newest("-l")
            hi = self.sh("cat /proc/loadavg")
            cand = [[min(65535, round(float(x) * 100)) for x in t.split()[:3]] for t in (lo, hi)]
            if row[1:] in cand:
                break
        self.assertIn(row[1:], cand)

    def test_7_idle_exit(self):
        self.sh(BWC + " -l >/dev/null", want=None)
        self.sh("kill $(cat /var/run/rore-bwc.pid)")
        self.assertTrue(self.wait_no_daemon())
        start = time.monotonic()
        self.sh(BWC + " -t 3 -l >/dev/null", want=None)
        self.assertEqual(len(self.daemons()), 1)
        self.assertTrue(self.wait_no_daemon(15))
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 3.0)
        self.assertEqual(self.sh("[ -e /var/run/rore-bwc.pid ] || echo gone"), "gone\n")
        # -t -1: the daemon ends before its first cycle.
        self.sh("rm -f /var/lib/rore-bwc/load")
        self.sh(BWC + " -t -1 -l", want=1)
        self.assertTrue(self.wait_no_daemon(5))
        self.sh("[ ! -e /var/lib/rore-bwc/load ]")
        # The ring files are private to the sampler.
        self.assertEqual(self.sh("stat -c %a /var/lib/rore-bwc /var/lib/rore-bwc/if /var/lib/rore-bwc/if/bw0"),
                         "700\n700\n600\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
