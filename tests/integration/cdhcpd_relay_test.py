"""RA relay: radvd's advertisements travel from the master to two slaves
with the slave's link-layer address and, where the slave has DNS servers of
its own, those servers; solicitations travel up; malformed RAs are dropped;
a delegated prefix appearing on the master turns the hybrid slaves into RA
servers of their own."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from cdhcpd_ra_test import field, icmp6, quiet_scapy, rdisc6  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'

config dhcp 'wan'
	option interface 'wan'
	option master '1'
	option ra 'hybrid'

config dhcp 'lan'
	option interface 'lan'
	option ra 'hybrid'
	list dns '2001:db8::53'

config dhcp 'lan2'
	option interface 'lan2'
	option ra 'hybrid'
"""

RADVD = """
interface u1 {
	AdvSendAdvert on;
	MinRtrAdvInterval 3;
	MaxRtrAdvInterval 4;
	AdvDefaultLifetime 1800;
	prefix 2001:db8:99::/64 {};
	RDNSS 2001:db8:ffff::1 2001:db8:ffff::2 {};
};
"""


def mac_of(ns, ifname):
    out = ns.run(["cat", "/sys/class/net/%s/address" % ifname], capture_output=True, text=True)
    return out.stdout.strip().upper()


def state(wan_prefixes=()):
    return {"interface": [H.iface_entry("wan", "u0", prefixes=wan_prefixes),
                          H.iface_entry("lan", "r0"), H.iface_entry("lan2", "r1")]}


def rdisc6_until(ns, ifname, pred, timeout=10):
    last = [""]

    def probe():
        last[0] = rdisc6(ns, ifname)
        return pred(last[0])
    wait_for(probe, timeout, 0.2)
    return last[0]


def check_forwarded(r, c, dev, failures):
    try:
        dev.wait_log("Forward a RA on lan2", 10)
    except AssertionError as e:
        failures.append(str(e))
        return
    for name in ("Got a RA on wan", "Forward a RA on lan\n", "Sending RS to wan"):
        if name not in dev.log():
            failures.append("log lacks %r" % name)
    expect = {
        # Each upstream server is replaced by the slave's, the last one
        # standing in where the slave has fewer.
        "c0": (mac_of(r, "r0"), ["2001:db8::53", "2001:db8::53"]),
        "c1": (mac_of(r, "r1"), ["2001:db8:ffff::1", "2001:db8:ffff::2"]),
    }
    for cif, (mac, dns) in expect.items():
        out = rdisc6_until(c, cif, lambda o: "Neighbor discovery proxy  :          Yes" in o)
        if field(out, "Neighbor discovery proxy") != "Yes":
            failures.append("%s: RA without the proxy flag:\n%s" % (cif, out))
        if field(out, "Source link-layer address") != mac:
            failures.append("%s: source link-layer %r, expected %r" % (
                cif, field(out, "Source link-layer address"), mac))
        if re.findall(r"Recursive DNS server\s*:\s*(\S+)", out) != dns:
            failures.append("%s: DNS %r, expected %r" % (
                cif, re.findall(r"Recursive DNS server\s*:\s*(\S+)", out), dns))
        if field(out, "Prefix") != "2001:db8:99::/64":
            failures.append("%s: prefix %r" % (cif, field(out, "Prefix")))
        if field(out, "Router lifetime") != "1800 (0x00000708) seconds":
            failures.append("%s: router lifetime %r" % (cif, field(out, "Router lifetime")))


RA = bytes([134, 0, 0, 0, 64, 0, 0, 30, 0, 0, 0, 0, 0, 0, 0, 0])
SLLA = bytes([1, 1, 2, 0, 0, 0, 0, 0x99])
BAD_RA = [
    ("short", RA[:12], "fe80::99", 255),
    ("seven bytes", RA[:7], "fe80::99", 255),
    ("wrong code", bytes([134, 1]) + RA[2:] + SLLA, "fe80::99", 255),
    ("hop limit 64", RA + SLLA, "fe80::99", 64),
    ("global source", RA + SLLA, "2001:db8:99::99", 255),
    ("zero-length option", RA + bytes([1, 0, 0, 0, 0, 0, 0, 0]), "fe80::99", 255),
    ("overrunning option", RA + bytes([25, 4, 0, 0, 0, 0, 0, 9]) + bytes(16), "fe80::99", 255),
    ("trailing bytes", RA + SLLA + bytes([0, 0]), "fe80::99", 255),
]


def check_malformed(u, radvd, dev, failures):
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import sendp
    radvd.terminate()
    radvd.wait(5)
    time.sleep(0.5)  # radvd's final RA
    mark = dev.log_mark()
    with u.entered():
        for name, payload, src, hlim in BAD_RA:
            sendp(Ether(dst="33:33:00:00:00:01") / icmp6(payload, src, "ff02::1", hlim),
                  iface="u1", verbose=False)
        sendp(Ether(dst="33:33:00:00:00:01") / icmp6(RA + SLLA, "fe80::99", "ff02::1"),
              iface="u1", verbose=False)
    try:
        dev.wait_log("Forward a RA on lan2", 5, since=mark)
    except AssertionError as e:
        failures.append("good RA not forwarded: %s" % e)
    time.sleep(0.3)
    got = dev.count_log("Got a RA on wan", since=mark)
    if got != 1:
        failures.append("%d RAs taken on the master for %d malformed and 1 good one:\n%s" % (
            got, len(BAD_RA), dev.log()[mark:]))


def check_delegated_prefix(r, c, dev, failures):
    mark = dev.log_mark()
    start = time.time()
    dev.set_razura(state([{"address": "2001:db8:77::", "mask": 48}]))
    try:
        dev.wait_log("Sending a RA on lan\n", 5, since=mark)
    except AssertionError as e:
        failures.append("no own RA after the delegated prefix appeared: %s" % e)
        return
    took = time.time() - start
    if took > 2.5:
        failures.append("own RA %.1fs after the delegated prefix appeared" % took)
    out = rdisc6_until(c, "c0", lambda o: "Neighbor discovery proxy  :           No" in o)
    if field(out, "Neighbor discovery proxy") != "No":
        failures.append("c0: still relayed after the prefix appeared:\n" + out)
    prefixes = re.findall(r"^\s*Prefix\s*:\s*(\S+)", out, re.M)
    if prefixes != ["2001:db8:77:1::/64"]:
        failures.append("c0: prefixes %r, expected the delegated /64" % prefixes)
    if field(out, "Route") != "2001:db8:77::/48":
        failures.append("c0: route %r, expected the delegated /48" % field(out, "Route"))
    # The master no longer relays: its socket is closed.
    if "Sending RS to wan" in dev.log()[dev.log().find("Sending a RA on lan\n", mark):]:
        failures.append("master still relays")


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 0
    quiet_scapy()
    failures = []
    with Netns("cdlu") as u, Netns("cdlr") as r, Netns("cdlc") as c, \
            tempfile.TemporaryDirectory(prefix="vane-radvd.") as tmp:
        veth(u, "u1", r, "u0")
        veth(r, "r0", c, "c0")
        veth(r, "r1", c, "c1")
        u.run(["sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"], check=True)
        r.run(["ip", "addr", "add", "2001:db8:77:1::1/64", "dev", "r0", "nodad"], check=True)
        r.run(["ip", "-6", "route", "add", "unreachable", "2001:db8:77::/48"], check=True)
        r.run(["ip", "-6", "route", "add", "default", "via", "fe80::99", "dev", "u0"], check=True)
        for cif in ("c0", "c1"):
            c.run(["sysctl", "-qw", "net.ipv6.conf.%s.accept_ra=0" % cif], check=True)
        conf = os.path.join(tmp, "radvd.conf")
        with open(conf, "w") as f:
            f.write(RADVD)
        radvd = u.popen(["radvd", "-n", "-C", conf, "-p", os.path.join(tmp, "radvd.pid"),
                         "-m", "logfile", "-l", os.path.join(tmp, "radvd.log")],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with H.Device(r, CONF, state()) as dev:
                check_forwarded(r, c, dev, failures)
                check_malformed(u, radvd, dev, failures)
                check_delegated_prefix(r, c, dev, failures)
                if failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                    print(dev.log()[-6000:])
        finally:
            if radvd.poll() is None:
                radvd.kill()
            radvd.wait()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
