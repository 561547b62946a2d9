"""cdhcpd follows changes: new addresses, a link going down and up, option
changes on reload, interfaces shut down (final RA with router lifetime 0),
and the network daemon's notifications; plus the RA rules for lifetimes,
default routes, prefixes and the search list, read from captured RAs."""

import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from cdhcpd_ra_test import field, quiet_scapy, rdisc6  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

BASE = """
config cdhcpd 'cdhcpd'
	option loglevel '7'

config dhcp 'lan'
	option interface 'lan'
	option ra '%(ra)s'
%(extra)s

config dhcp 'guest'
	option interface 'guest'
	option ra 'disabled'
"""


def conf(ra="server", extra=""):
    return BASE % {"ra": ra, "extra": extra}


def state(lan_dev="r0", notify=None):
    s = {"interface": [H.iface_entry("lan", lan_dev), H.iface_entry("guest", "g0")]}
    if notify is not None:
        s["notify"] = notify
    return s


def parse_ra(raw):
    """The fields of an RA (ICMPv6 bytes) the checks below need."""
    ra = {"size": len(raw), "flags": raw[5], "lifetime": struct.unpack("!H", raw[6:8])[0], "pio": [], "rio": [],
          "rdnss": [], "dnssl": None, "advint": None, "mtu": None}
    off = 16
    while off + 2 <= len(raw):
        t, ln = raw[off], raw[off + 1] * 8
        if ln == 0 or off + ln > len(raw):
            raise AssertionError("bad option at %d" % off)
        o = raw[off:off + ln]
        if t == 3:
            import ipaddress
            ra["pio"].append({"len": o[2], "flags": o[3], "valid": struct.unpack("!I", o[4:8])[0],
                              "preferred": struct.unpack("!I", o[8:12])[0],
                              "prefix": str(ipaddress.IPv6Address(bytes(o[16:32])))})
        elif t == 24:
            ra["rio"].append({"len": o[2], "lifetime": struct.unpack("!I", o[4:8])[0]})
        elif t == 25:
            ra["rdnss"].append(struct.unpack("!I", o[4:8])[0])
        elif t == 31:
            ra["dnssl"] = {"size": ln, "lifetime": struct.unpack("!I", o[4:8])[0], "data": bytes(o[8:])}
        elif t == 7:
            ra["advint"] = struct.unpack("!I", o[4:8])[0]
        elif t == 5:
            ra["mtu"] = struct.unpack("!I", o[4:8])[0]
        off += ln
    if off != len(raw):
        raise AssertionError("options do not end at the end")
    return ra


class Sniffer:
    """RAs arriving on the client's interface (raw ICMPv6 bytes, arrival time)."""

    def __init__(self, c, ifname):
        # The link and IPv6 layers must be known before the capture starts,
        # or frames arrive undissected.
        import scapy.layers.inet6  # noqa: F401
        import scapy.layers.l2  # noqa: F401
        from scapy.sendrecv import AsyncSniffer
        self.got = []
        self.bad = None
        with c.entered():
            self.s = AsyncSniffer(iface=ifname, filter="icmp6 and ip6[40] == 134",
                                  prn=self._add, store=False)
            self.s.start()
        time.sleep(0.5)

    def _add(self, p):
        from scapy.layers.inet6 import IPv6
        if IPv6 not in p:
            if os.environ.get("CDHCPD_TEST_VERBOSE"):
                print("sniffed", p.summary(), bytes(p)[:64].hex())
            return
        ip = p[IPv6]
        self.got.append((bytes(ip.payload), time.time(), ip.dst))

    def wait(self, pred, timeout, since=0.0):
        found = []

        def look():
            for raw, t, dst in list(self.got):
                try:
                    ra = parse_ra(raw)
                except AssertionError as e:
                    self.bad = str(e)
                    continue
                if t >= since and pred(ra, dst):
                    found.append((parse_ra(raw), t))
                    return True
            return False
        wait_for(look, timeout, 0.05)
        return found[0] if found else (None, None)

    def stop(self):
        self.s.stop()


def addr(r, *args):
    r.run(["ip", "addr"] + list(args), check=True)


def check_address_added(r, sn, failures):
    t0 = time.time()
    addr(r, "add", "2001:db8:2::1/64", "dev", "r0", "nodad")
    ra, t = sn.wait(lambda ra, dst: any(p["prefix"] == "2001:db8:2::" for p in ra["pio"]), 4, t0)
    if not ra:
        failures.append("no RA with the new prefix within 4 s")
    elif t - t0 > 2.5:
        failures.append("new prefix announced only after %.1fs" % (t - t0))


def check_link_down_up(r, dev, sn, failures):
    r.run(["ip", "link", "set", "r0", "down"], check=True)
    time.sleep(0.5)
    r.run(["ip", "link", "set", "r0", "up"], check=True)
    t0 = time.time()
    addr(r, "add", "2001:db8:1::1/64", "dev", "r0", "nodad")
    ra, t = sn.wait(lambda ra, dst: any(p["prefix"] == "2001:db8:1::" for p in ra["pio"]), 4, t0)
    if not ra:
        failures.append("no RA with the prefix after the link came back:\n" + dev.log()[-2000:])
    elif t - t0 > 2.5:
        failures.append("prefix back only after %.1fs" % (t - t0))
    if dev.pid() is None:
        failures.append("cdhcpd ended when the link went down")


def check_shutdown(c, dev, sn, failures, how):
    t0 = time.time()
    how()
    ra, t = sn.wait(lambda ra, dst: ra["lifetime"] == 0 and dst == "ff02::1", 4, t0)
    if not ra:
        failures.append("no final RA after %s" % how.__doc__)
        return
    if ra["pio"] or ra["rio"]:
        failures.append("final RA carries prefixes or routes: %r" % ra)
    time.sleep(0.3)
    out = rdisc6(c, "c0")
    if "Hop limit" in out:
        failures.append("RS answered after %s:\n%s" % (how.__doc__, out))


def check_event_overflow(r, dev, sn, failures):
    """Address events lost while the daemon sleeps (its netlink buffer
    overflows) still end in the right address list."""
    import signal
    batch = os.path.join(dev.tmp, "addrs.batch")
    with open(batch, "w") as f:
        for i in range(1500):
            f.write("addr add 2001:db8:f:%x::1/64 dev r0 nodad\n" % i)
        for i in range(1500):
            f.write("addr del 2001:db8:f:%x::1/64 dev r0\n" % i)
        f.write("addr add 2001:db8:abc::1/64 dev r0 nodad\n")
    pid = dev.pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        r.run(["ip", "-batch", batch], check=True)
    finally:
        os.kill(pid, signal.SIGCONT)
    t0 = time.time()
    ra, _ = sn.wait(lambda ra, dst: any(p["prefix"] == "2001:db8:abc::" for p in ra["pio"]) and
                    not any(p["prefix"].startswith("2001:db8:f:") for p in ra["pio"]), 5, t0)
    if not ra:
        failures.append("address list wrong after lost netlink events")
    if os.environ.get("CDHCPD_TEST_VERBOSE"):
        print("address events seen: %d of 3001" % (dev.count_log("Netlink newaddr 2001:db8:f") +
                                                   dev.count_log("Netlink deladdr 2001:db8:f")))
    if dev.pid() is None:
        failures.append("cdhcpd died after lost netlink events")
    r.run(["ip", "addr", "del", "2001:db8:abc::1/64", "dev", "r0"], check=True)
    time.sleep(1.5)  # the RA for that change


def check_notifications(c, dev, sn, failures):
    # Quiet first: after two RAs the periodic delay is at least 200 s.
    rdisc6(c, "c0")
    rdisc6(c, "c0")
    t0 = time.time()
    dev.set_razura(state(notify=["guest"]))
    time.sleep(2.0)
    ra, _ = sn.wait(lambda ra, dst: dst == "ff02::1", 0.1, t0)
    if ra:
        failures.append("a notification for an ignored interface caused a reload")
    t0 = time.time()
    dev.set_razura(state(notify=["lan"]))
    ra, t = sn.wait(lambda ra, dst: dst == "ff02::1", 3, t0)
    if not ra:
        failures.append("a notification for lan caused no reload")
    # The network daemon starts again: its new object is followed at once
    # (dump, reload, RA), and so are its notifications.
    time.sleep(1.5)
    t0 = time.time()
    dev.restart_razura(state(notify=[]))
    if not sn.wait(lambda ra, dst: dst == "ff02::1", 3, t0)[0]:
        failures.append("no reload after the network daemon came back")
    time.sleep(1.5)
    t0 = time.time()
    dev.set_razura(state(notify=["lan"]))
    if not sn.wait(lambda ra, dst: dst == "ff02::1", 3, t0)[0]:
        failures.append("notifications of the restarted network daemon are not followed")


# (name, extra options, address commands, default route?, check(ra, log) -> error or None)
def lifetime(v):
    return lambda ra, log: None if ra["lifetime"] == v else "router lifetime %d, expected %d" % (ra["lifetime"], v)


def pio_check(length, flags, prefix):
    def f(ra, log):
        want = [{"len": length, "flags": flags, "prefix": prefix}]
        got = [{k: p[k] for k in ("len", "flags", "prefix")} for p in ra["pio"]]
        return None if got == want else "prefix options %r, expected %r" % (got, want)
    return f


def all_of(*checks):
    def f(ra, log):
        for c in checks:
            e = c(ra, log)
            if e:
                return e
        return None
    return f


def logged(text):
    return lambda ra, log: None if text in log else "log lacks %r" % text


CASES = [
    ("ra_lifetime 0", "\toption ra_lifetime '0'\n\tlist dns '2001:db8::53'",
     ["2001:db8:1::1/64"], True,
     all_of(lifetime(0), lambda ra, log: None if ra["pio"] and ra["rdnss"] == [0] else "prefix and DNS with lifetime 0 expected: %r" % ra)),
    ("ra_lifetime 5", "\toption ra_lifetime '5'\n\toption ra_maxinterval '200'", ["2001:db8:1::1/64"], True,
     all_of(lifetime(200), lambda ra, log: None if ra["advint"] == 200000 else "interval %r" % ra["advint"])),
    ("ra_lifetime 10000", "\toption ra_lifetime '10000'", ["2001:db8:1::1/64"], True, lifetime(9000)),
    ("ULA only", "", ["fd00:5::1/64"], True,
     all_of(lifetime(0), logged("A default route is present but there is no public prefix on lan thus we don't announce a default route!"))),
    ("ULA only, ra_default 1", "\toption ra_default '1'", ["fd00:5::1/64"], True, lifetime(1800)),
    ("no route, ra_default 0", "", ["2001:db8:1::1/64"], False, lifetime(0)),
    ("no addresses, ra_default 2", "\toption ra_default '2'", [], False, lifetime(1800)),
    ("a /60 with SLAAC", "", ["2001:db8:60::1/60"], True, pio_check(64, 0xc0, "2001:db8:60::")),
    ("ra_advrouter", "\toption ra_advrouter '1'", ["2001:db8:1::1/64"], True, pio_check(64, 0xe0, "2001:db8:1::1")),
    ("ra_offlink, no SLAAC", "\toption ra_offlink '1'\n\toption ra_slaac '0'", ["2001:db8:1::1/64"], True,
     pio_check(64, 0x00, "2001:db8:1::")),
    ("prefix_filter", "\toption prefix_filter '2001:db8:1::/48'", ["2001:db8:1::1/64", "2001:db8:2::1/64"], True,
     all_of(pio_check(64, 0xc0, "2001:db8:1::"), logged("Address 2001:db8:2::1 filtered out as RA prefix on lan"))),
    ("three-letter domain", "\tlist domain 'abc'", ["2001:db8:1::1/64"], True,
     lambda ra, log: None if ra["dnssl"] and ra["dnssl"]["size"] == 24 and ra["dnssl"]["data"].startswith(b"\x03abc\x00") else "search list option %r" % ra["dnssl"]),
    ("valid 600 s", "", ["2001:db8:1::1/64 valid_lft 600 preferred_lft 300"], True,
     # 3 x (valid left / 3), a few seconds after the address was added.
     all_of(lambda ra, log: None if 588 <= ra["lifetime"] <= 600 else "router lifetime %d" % ra["lifetime"],
            lambda ra, log: None if 196000 <= ra["advint"] <= 200000 else "interval %r" % ra["advint"],
            lambda ra, log: None if 588 <= ra["pio"][0]["valid"] <= 600 and 288 <= ra["pio"][0]["preferred"] <= 300 else "lifetimes %r" % ra["pio"])),
    # 40 prefixes do not fit one packet of the minimum MTU: the RA keeps to it.
    ("forty prefixes", "\tlist dns '2001:db8::53'\n\tlist domain 'lan'", ["2001:db8:%x::1/64" % i for i in range(1, 41)], True,
     all_of(lambda ra, log: None if ra["size"] <= 1240 and len(ra["pio"]) == 36 and ra["rdnss"] else
            "RA of %d bytes with %d prefixes" % (ra["size"], len(ra["pio"])),
            logged("RA on lan too large: 4 prefix and 0 route options left out"))),
    ("ra_useleasetime", "\toption ra_useleasetime '1'\n\toption leasetime '1h'\n\toption preferred_lifetime '30m'",
     ["2001:db8:1::1/64"], True,
     lambda ra, log: None if (ra["pio"][0]["valid"], ra["pio"][0]["preferred"]) == (3600, 1800) else "lifetimes %r" % ra["pio"]),
]


def link_local(ns, ifname):
    out = ns.run(["ip", "-6", "addr", "show", "dev", ifname, "scope", "link"],
                 capture_output=True, text=True).stdout
    return re.search(r"inet6 (fe80::[0-9a-f:]+)/64", out).group(1)


def solicit_raw(c, sn):
    """Sends an RS from the client and returns the answering RA, parsed."""
    from scapy.layers.inet6 import ICMPv6ND_RS, IPv6
    from scapy.layers.l2 import Ether
    from scapy.sendrecv import sendp
    src = link_local(c, "c0")
    t0 = time.time()
    with c.entered():
        sendp(Ether(dst="33:33:00:00:00:02") / IPv6(src=src, dst="ff02::2", hlim=255) / ICMPv6ND_RS(),
              iface="c0", verbose=False)
    return sn.wait(lambda ra, dst: dst == src, 2, t0)[0]


def check_cases(r, c, dev, sn, failures):
    for name, extra, addrs, default, check in CASES:
        r.run(["ip", "-6", "addr", "flush", "dev", "r0", "scope", "global"], check=True)
        r.run(["ip", "-6", "route", "flush", "default"], check=False)
        for a in addrs:
            r.run(["sh", "-c", "ip addr add %s dev r0 nodad" % a], check=True)
        if default:
            r.run(["ip", "-6", "route", "add", "default", "via", "fd00:9::2", "dev", "u0"], check=True)
        mark = dev.log_mark()
        dev.set_config(conf(extra=extra))
        dev.reload()
        time.sleep(0.3)
        ra = solicit_raw(c, sn)
        if not ra:
            failures.append("%s: no RA" % name)
            continue
        err = check(ra, dev.log()[mark:])
        if err:
            failures.append("%s: %s" % (name, err))


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 0
    quiet_scapy()
    failures = []
    with Netns("cdcr") as r, Netns("cdcc") as c:
        veth(r, "r0", c, "c0")
        veth(r, "u0", c, "x0")
        veth(r, "g0", c, "y0")
        addr(r, "add", "2001:db8:1::1/64", "dev", "r0", "nodad")
        addr(r, "add", "fd00:9::1/64", "dev", "u0", "nodad")
        r.run(["ip", "-6", "route", "add", "default", "via", "fd00:9::2", "dev", "u0"], check=True)
        c.run(["sysctl", "-qw", "net.ipv6.conf.c0.accept_ra=0"], check=True)
        with H.Device(r, conf(), state()) as dev:
            dev.wait_log("Sending a RA on lan", 5)
            sn = Sniffer(c, "c0")
            try:
                check_address_added(r, sn, failures)
                check_link_down_up(r, dev, sn, failures)
                check_event_overflow(r, dev, sn, failures)
                check_notifications(c, dev, sn, failures)
                check_cases(r, c, dev, sn, failures)

                def by_reload():
                    """the ra mode was set to disabled"""
                    dev.set_config(conf(ra="disabled"))
                    dev.reload()
                check_shutdown(c, dev, sn, failures, by_reload)
                dev.set_config(conf())
                dev.reload()
                if not sn.wait(lambda ra, dst: ra["lifetime"] > 0, 4, time.time())[0]:
                    failures.append("no RA after ra was enabled again")

                def by_razura():
                    """the network daemon stopped naming the device"""
                    dev.set_razura(state(lan_dev=None))
                check_shutdown(c, dev, sn, failures, by_razura)
            finally:
                sn.stop()
            if sn.bad:
                failures.append("a captured RA does not parse: %s" % sn.bad)
            if failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                print(dev.log()[-6000:])
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
