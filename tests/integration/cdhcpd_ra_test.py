"""cdhcpd's router advertisements against independent peers: rdisc6 reads
every field, the client namespace's own kernel configures itself from them,
tshark dissects them, and malformed solicitations (also as a flood) are
dropped while the daemon keeps serving."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'

config dhcp 'lan'
	option interface 'lan'
	option ra 'server'
	list ra_flags 'managed-config'
	list ra_flags 'other-config'
	option ra_preference 'high'
	option ra_reachabletime '30000'
	option ra_retranstime '1000'
	option ra_hoplimit '42'
	option ra_mtu '1400'
	list dns '2001:db8::53'
	list domain 'lan'
	list domain 'example.org'
"""


def rdisc6(ns, ifname):
    out = ns.run(["rdisc6", "-1", "-w", "1500", ifname], capture_output=True, text=True)
    return out.stdout


def field(text, name):
    m = re.search(r"^\s*" + re.escape(name) + r"\s*:\s*(.*?)\s*$", text, re.M)
    return m.group(1) if m else None


def check_rdisc6(c, failures):
    out = rdisc6(c, "c0")
    expect = [
        ("Hop limit", "42 (      0x2a)"),
        ("Stateful address conf.", "Yes"),
        ("Stateful other conf.", "Yes"),
        ("Mobile home agent", "No"),
        ("Router preference", "high"),
        ("Neighbor discovery proxy", "No"),
        ("Router lifetime", "1800 (0x00000708) seconds"),
        ("Reachable time", "30000 (0x00007530) milliseconds"),
        ("Retransmit time", "1000 (0x000003e8) milliseconds"),
        ("MTU", "1400 bytes (valid)"),
        ("Recursive DNS server", "2001:db8::53"),
        ("DNS server lifetime", "1800 (0x00000708) seconds"),
        ("DNS search list", "lan example.org"),
        ("Route", "2001:db8:5::/48"),
        ("Route preference", "high"),
        ("Route lifetime", "1800 (0x00000708) seconds"),
    ]
    for name, want in expect:
        got = field(out, name)
        if got != want:
            failures.append("rdisc6 %s: %r, expected %r" % (name, got, want))
    prefixes = re.findall(r"^\s*Prefix\s*:\s*(\S+)", out, re.M)
    if sorted(prefixes) != ["2001:db8:1::/64", "2001:db8:5:1::/64", "2001:db8:6::/80"]:
        failures.append("rdisc6 prefixes %r\n%s" % (prefixes, out))
    # The /80 is announced with its own length and without autonomous flag.
    blocks = re.split(r"^\s*Prefix\s*:", out, flags=re.M)[1:]
    for b in blocks:
        pfx = b.split()[0]
        auto = field(b, "Autonomous address conf.")
        want = "No" if pfx.endswith("/80") else "Yes"
        if auto != want:
            failures.append("prefix %s autonomous %r, expected %r" % (pfx, auto, want))
    return out


def check_client_kernel(c, failures):
    def addr_ok():
        out = c.run(["ip", "-6", "addr", "show", "dev", "c0"], capture_output=True, text=True).stdout
        return "2001:db8:1:0:" in out and "2001:db8:5:1:" in out
    if not wait_for(addr_ok, 10):
        failures.append("client took no SLAAC addresses: %s" %
                        c.run(["ip", "-6", "addr"], capture_output=True, text=True).stdout)
    routes = c.run(["ip", "-6", "route"], capture_output=True, text=True).stdout
    if not re.search(r"^default via fe80::\S+ dev c0 proto ra", routes, re.M):
        failures.append("client has no default route from the RA:\n" + routes)
    if not re.search(r"^2001:db8:5::/48 via fe80::\S+ dev c0 proto ra", routes, re.M):
        failures.append("client has no route from the route information option:\n" + routes)
    mtu = c.run(["cat", "/proc/sys/net/ipv6/conf/c0/mtu"], capture_output=True, text=True).stdout.strip()
    if mtu != "1400":
        failures.append("client MTU %s, expected 1400" % mtu)


def check_tshark(c, failures):
    with tempfile.TemporaryDirectory(prefix="vane-cdhcpd-pcap.") as tmp:
        pcap = os.path.join(tmp, "ra.pcap")
        cap = c.popen(["tshark", "-q", "-i", "c0", "-w", pcap, "-f", "icmp6"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if not wait_for(lambda: os.path.exists(pcap), 15):
                failures.append("tshark did not start")
            time.sleep(0.5)
            rdisc6(c, "c0")
            time.sleep(0.5)
        finally:
            cap.terminate()
            cap.wait(10)
        os.chmod(tmp, 0o755)
        dec = subprocess.run(["tshark", "-r", pcap, "-V", "-Y", "icmpv6.type == 134"],
                             capture_output=True, text=True).stdout
        if "Router Advertisement" not in dec:
            failures.append("tshark saw no RA:\n" + dec[:2000])
        if "Malformed" in dec or "Expert Info (Warning" in dec or "Expert Info (Error" in dec:
            failures.append("tshark reports a malformed RA:\n" + dec)
        if not re.search(r"Advertisement Interval: 600000", dec):
            failures.append("tshark shows no advertisement interval of 600000 ms:\n" + dec[:3000])
        for want in ["Recursive DNS Server", "DNS Search List", "Route Information", "Prefix information"]:
            if want not in dec:
                failures.append("tshark shows no %s option" % want)


def quiet_scapy():
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)


def icmp6(payload, src, dst, hlim=255):
    """An IPv6 packet carrying `payload` as ICMPv6 with a correct checksum."""
    from scapy.layers.inet6 import IPv6, in6_chksum
    from scapy.packet import Raw
    ip = IPv6(src=src, dst=dst, hlim=hlim, nh=58)
    body = bytearray(payload)
    if len(body) >= 4:
        body[2:4] = b"\0\0"
        ck = in6_chksum(58, ip / Raw(bytes(body)), bytes(body))
        body[2:4] = ck.to_bytes(2, "big")
    return ip / Raw(bytes(body))


SLLA = bytes([1, 1, 2, 0, 0, 0, 0, 1])
RS = bytes([133, 0, 0, 0, 0, 0, 0, 0])

# (name, ICMPv6 bytes, hop limit, source): every one must be dropped.
BAD_RS = [
    ("short", bytes([133, 0, 0, 0]), 255),
    ("seven bytes", bytes([133, 0, 0, 0, 0, 0, 0]), 255),
    ("wrong code", bytes([133, 1, 0, 0, 0, 0, 0, 0]), 255),
    ("hop limit 64", RS, 64),
    ("hop limit 254", RS + SLLA, 254),
    ("zero-length option", RS + bytes([1, 0, 0, 0, 0, 0, 0, 0]), 255),
    ("overrunning option", RS + bytes([1, 2, 2, 0, 0, 0, 0, 1]), 255),
    ("trailing bytes", RS + SLLA + bytes([0, 0, 0]), 255),
    ("one trailing byte", RS + bytes([1]), 255),
    ("second option overruns", RS + SLLA + bytes([5, 3, 0, 0, 0, 0, 5, 0]), 255),
]


def check_malformed(c, dev, failures):
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import sendp
    with c.entered():
        for i, (name, payload, hlim) in enumerate(BAD_RS):
            src = "fe80::bad:%x" % (i + 1)
            sendp(Ether(dst="33:33:00:00:00:02") / icmp6(payload, src, "ff02::2", hlim),
                  iface="c0", verbose=False)
        # From the unspecified address with a source link-layer option.
        mark = dev.log_mark()
        sendp(Ether(dst="33:33:00:00:00:02") / icmp6(RS + SLLA, "::", "ff02::2"),
              iface="c0", verbose=False)
        # A good one last: once it is answered the others were handled too.
        sendp(Ether(dst="33:33:00:00:00:02") / icmp6(RS + SLLA, "fe80::900d", "ff02::2"),
              iface="c0", verbose=False)
    try:
        dev.wait_log(" bytes to fe80::900d%lan@r0", 5, since=mark)
    except AssertionError as e:
        failures.append("good RS not answered: %s" % e)
    log = dev.log()
    for i, (name, _, _) in enumerate(BAD_RS):
        if "bytes to fe80::bad:%x%%" % (i + 1) in log:
            failures.append("malformed RS (%s) was not dropped" % name)
    if "ff02::1%lan@r0" in log[mark:]:
        failures.append("RS from :: with a source link-layer option was answered")

    # An RS from :: without options is answered to all nodes, at once.
    mark = dev.log_mark()
    with c.entered():
        sendp(Ether(dst="33:33:00:00:00:02") / icmp6(RS, "::", "ff02::2"), iface="c0", verbose=False)
    try:
        dev.wait_log("to ff02::1%lan@r0", 4, since=mark)
    except AssertionError as e:
        failures.append("RS from :: not answered to ff02::1: %s" % e)


def check_flood(c, dev, failures):
    """A flood of malformed packets and of RSs from :: leaves the daemon
    serving and the multicast answers rate limited."""
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import sendp
    pkts = []
    for i in range(400):
        name, payload, hlim = BAD_RS[i % len(BAD_RS)]
        pkts.append(Ether(dst="33:33:00:00:00:02") / icmp6(payload, "fe80::f:%x" % i, "ff02::2", hlim))
    unspec = Ether(dst="33:33:00:00:00:02") / icmp6(RS, "::", "ff02::2")
    pkts += [unspec] * 400
    mark = dev.log_mark()
    start = time.time()
    with c.entered():
        for _ in range(10):
            sendp(pkts, iface="c0", verbose=False)
    took = time.time() - start
    time.sleep(0.5)
    if dev.pid() is None:
        failures.append("cdhcpd died under the flood")
        return
    mcast = dev.count_log("to ff02::1%lan@r0", since=mark)
    window = time.time() - start
    # At most one RA to all nodes per 3 s over the whole window, with room
    # for the first one and for a line of an RA from before the mark that
    # reached the log late (the machine may be loaded).
    if mcast > int(window / 3) + 4:
        failures.append("%d RAs to ff02::1 for 4000 solicitations from :: in %.1fs" % (mcast, took))
    for i in range(400):
        if "bytes to fe80::f:%x%%" % i in dev.log()[mark:]:
            failures.append("malformed flood packet %d answered" % i)
            break
    out = rdisc6(c, "c0")
    if field(out, "Hop limit") is None:
        failures.append("no answer after the flood")


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 0
    quiet_scapy()
    failures = []
    with Netns("cdra") as r, Netns("cdrc") as c:
        veth(r, "r0", c, "c0")
        veth(r, "u0", c, "x0")  # an upstream link that carries the default route
        for cmd in (["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"],
                    ["ip", "addr", "add", "2001:db8:5:1::1/64", "dev", "r0", "nodad"],
                    ["ip", "addr", "add", "2001:db8:6::1/80", "dev", "r0", "nodad"],
                    ["ip", "addr", "add", "fd00:1::1/64", "dev", "u0", "nodad"],
                    ["ip", "-6", "route", "add", "default", "via", "fd00:1::2", "dev", "u0"],
                    ["ip", "-6", "route", "add", "unreachable", "2001:db8:5::/48"]):
            r.run(cmd, check=True)
        for k, v in (("accept_ra", "2"), ("accept_ra_rt_info_max_plen", "64"), ("accept_ra_pinfo", "1")):
            c.run(["sysctl", "-qw", "net.ipv6.conf.c0.%s=%s" % (k, v)], check=True)
        state = {"interface": [H.iface_entry("lan", "r0")]}
        with H.Device(r, CONF, state) as dev:
            dev.wait_log("Sending a RA on lan", 5)
            check_rdisc6(c, failures)
            check_client_kernel(c, failures)
            check_tshark(c, failures)
            check_malformed(c, dev, failures)
            check_flood(c, dev, failures)
            if failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                print(dev.log()[-5000:])
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
