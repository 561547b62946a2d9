"""cdhcpd with thousands of clients: a flood of SOLICITs from ever new DUIDs
on one interface leaves room for a real client (ISC dhclient) and is
logged once; 3,000 rapid-commit clients with long DUIDs on a second
interface make an `ipv6leases` answer larger than one bus message, which
arrives in parts that together list every binding of the lease file."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '4'
	option leasefile '/tmp/hosts/cdhcpd'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'server'
	option dhcpv6_pd '0'

config dhcp 'lan2'
	option interface 'lan2'
	option dhcpv6 'server'
	option dhcpv6_pd '0'
"""

# Sends COUNT SOLICITs (rapid commit when RAPID is 1) from fresh DUIDs
# through IFNAME, paced so that the server's socket buffer keeps up.
SENDER = r"""
import socket, struct, sys, time
ifname, count, rapid, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
idx = socket.if_nametoindex(ifname)
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
s.setsockopt(socket.SOL_SOCKET, 25, ifname.encode())  # SO_BINDTODEVICE
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
for n in range(count):
    # DUID-EN with a 40-byte identifier: long DUIDs make long lease entries.
    duid = struct.pack(">HI", 2, 99999) + struct.pack(">HI", tag, n) + bytes(34)
    opts = struct.pack(">HH", 1, len(duid)) + duid
    if rapid:
        opts += struct.pack(">HH", 14, 0)
    opts += struct.pack(">HHIII", 3, 12, 1, 0, 0)
    msg = bytes([1]) + (n & 0xffffff).to_bytes(3, "big") + opts
    s.sendto(msg, ("ff02::1:2", 547, 0, idx))
    if n % 50 == 49:
        time.sleep(0.015)
"""


class Env:
    def __init__(self):
        self.failures = []

    def fail(self, msg):
        self.failures.append(msg)


def leasefile(dev):
    try:
        with open("/proc/%d/root/tmp/hosts/cdhcpd" % dev.pid()) as f:
            return f.read()
    except OSError:
        return ""


def binding_lines(dev, device):
    return [l for l in leasefile(dev).splitlines() if l.startswith("# %s " % device)]


def send(c, ifname, count, rapid, tag):
    c.run(["/usr/bin/python3", "-c", SENDER, ifname, str(count), "1" if rapid else "0", str(tag)],
          check=True, timeout=120)


def ipv6leases_parts(dev):
    """Every reply table of one `ipv6leases` call, in order."""
    r = subprocess.run([H.CBUS, "-s", dev.socket(), "call", "dhcp", "ipv6leases"],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        return None, r.stderr
    parts, dec, text, i = [], json.JSONDecoder(), r.stdout, 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            break
        obj, i = dec.raw_decode(text, i)
        parts.append(obj)
    return parts, r.stdout


def dhclient(c, tmp):
    out = os.path.join(tmp, "dhclient.out")
    script = os.path.join(tmp, "dhclient.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\necho \"$reason $new_ip6_address\" >>%s\n" % out)
    os.chmod(script, 0o755)
    conf = os.path.join(tmp, "dhclient.conf")
    with open(conf, "w") as f:
        f.write("timeout 15;\n")
    p = c.popen(["dhclient", "-6", "-d", "-1", "-N", "-cf", conf, "-lf", os.path.join(tmp, "dhclient.leases"),
                 "-pf", os.path.join(tmp, "dhclient.pid"), "-sf", script, "c0"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def text():
        try:
            with open(out) as f:
                return f.read()
        except OSError:
            return ""
    try:
        wait_for(lambda: "BOUND6" in text(), 20)
    finally:
        p.terminate()
        p.wait(10)
    return text()


def check_flood(c, dev, e, tmp):
    mark = dev.log_mark()
    send(c, "c0", 3000, False, 1)
    # Every SOLICIT of the flood was answered or dropped by now.
    if not wait_for(lambda: dev.count_log("Too many pending DHCPv6 offers on lan ", mark) >= 1, 10):
        e.fail("no exhaustion message after the SOLICIT flood:\n" + dev.log()[mark:][-2000:])
    rec = dhclient(c, tmp)
    if not re.search(r"BOUND6 2001:db8:1::[0-9a-f]+", rec):
        e.fail("a real client got no address during the flood: %r" % rec)
    n = dev.count_log("Too many pending DHCPv6 offers on lan ", mark)
    if n != 1:
        e.fail("exhaustion logged %d times, not once" % n)
    parts, raw = ipv6leases_parts(dev)
    offers = [l for p in parts or [] for l in p["device"].get("r0", {}).get("leases", [])
              if "bound" not in l["flags"]]
    print("SOLICIT flood: %d pending offers on r0, real client: %s" % (len(offers), rec.split()[-1:]))
    if not parts or not offers or len(offers) > 3839 // 4:
        e.fail("pending offers on lan: %d (at most %d): %s" % (len(offers), 3839 // 4, raw[:300]))


def check_parts(c, dev, e):
    send(c, "c1", 3000, True, 2)
    time.sleep(1)  # the daemon reads what is queued
    # Once the daemon has read every request, the lease file (written at a
    # bounded rate) catches up with what ipv6leases reports.
    got, parts, raw = [], None, ""

    def caught_up():
        nonlocal got, parts, raw
        parts, raw = ipv6leases_parts(dev)
        if parts is None:
            return False
        got = [l for p in parts for l in p["device"].get("r1", {}).get("leases", [])]
        return len(got) == len(binding_lines(dev, "r1"))
    wait_for(caught_up, 30, interval=0.5)
    for _ in range(2):
        if parts is None or len(binding_lines(dev, "r1")) >= 2800:
            break
        # A loaded machine drops part of a burst at the socket: the clients
        # that got no reply ask again (the same DUIDs; bound ones stay).
        send(c, "c1", 3000, True, 2)
        time.sleep(1)
        wait_for(caught_up, 30, interval=0.5)
    if parts is None:
        e.fail("ipv6leases failed: " + raw)
        return
    want = len(binding_lines(dev, "r1"))
    if want < 2800:
        e.fail("only %d of 3000 rapid-commit clients bound on lan2" % want)
    if len(parts) < 2:
        e.fail("ipv6leases came in %d part(s) for %d bindings" % (len(parts), len(got)))
    duids = {l["duid"] for l in got}
    if len(got) != want or len(duids) != want:
        e.fail("ipv6leases lists %d bindings (%d DUIDs) on r1, the lease file %d" % (len(got), len(duids), want))
    print("ipv6leases: %d bindings on r1 in %d parts, %d bytes of JSON" % (len(got), len(parts), len(raw)))
    # Each part is a whole answer: the lan device appears with its leases.
    if not all("device" in p for p in parts) or not any("r0" in p["device"] for p in parts):
        e.fail("a part is not a complete answer: %s" % raw[:300])


def main():
    tmp = tempfile.mkdtemp(prefix="vane-cdhcpd-scale.")
    os.chmod(tmp, 0o755)
    e = Env()
    try:
        with Netns("cdsr") as r, Netns("cdsc") as c:
            veth(r, "r0", c, "c0")
            veth(r, "r1", c, "c1")
            r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
            r.run(["ip", "addr", "add", "2001:db8:2::1/64", "dev", "r1", "nodad"], check=True)
            for dev_name in ("c0", "c1"):
                wait_for(lambda: "fe80::" in c.run(["ip", "-6", "addr", "show", "dev", dev_name],
                                                   capture_output=True, text=True).stdout, 5)
            state = {"interface": [H.iface_entry("lan", "r0"), H.iface_entry("lan2", "r1")]}
            with H.Device(r, CONF, state) as dev:
                def serving():
                    parts, _ = ipv6leases_parts(dev)
                    return bool(parts) and {"r0", "r1"} <= set(parts[0].get("device", {}))
                if not wait_for(serving, 10):
                    e.fail("cdhcpd does not serve lan and lan2:\n" + dev.log()[-2000:])
                check_flood(c, dev, e, tmp)
                check_parts(c, dev, e)
                if e.failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                    print(dev.log()[-8000:])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in e.failures:
        print("FAIL:", f)
    return 1 if e.failures else 0


if __name__ == "__main__":
    sys.exit(main())
