"""rozud6a listening to router advertisements: radvd (2.19) with a prefix,
route information, RDNSS, DNSSL, MTU, hop limit and timers; carrier changes
of the link; and advertisements crafted with scapy that must be ignored
(hop limit 64, a global source, a reserved route preference, a broken
option walk)."""

import ipaddress
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rozud6a_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

RADVD = """interface s0 {
	AdvSendAdvert on;
	MinRtrAdvInterval 3;
	MaxRtrAdvInterval 4;
	AdvDefaultPreference high;
	AdvCurHopLimit 64;
	AdvLinkMTU 1400;
	AdvReachableTime 30000;
	AdvRetransTimer 1000;
	AdvDefaultLifetime 1800;
	prefix 2001:db8:7::/64 {
		AdvOnLink on;
		AdvAutonomous on;
		AdvValidLifetime 86400;
		AdvPreferredLifetime 14400;
	};
	route 2001:db8:77::/48 {
		AdvRoutePreference low;
		AdvRouteLifetime 1200;
	};
	RDNSS 2001:db8:7::53 2001:db8:7::54 {
		AdvRDNSSLifetime 600;
	};
	DNSSL example.org lan {
		AdvDNSSLLifetime 600;
	};
};
"""


def routes(env):
    out = {}
    for e in env.get("RA_ROUTES", "").split():
        target, router, valid, prio = e.split(",")
        out[target] = (router, valid, prio)
    return out


def slaac(prefix, link_local):
    p = ipaddress.IPv6Address(prefix).packed[:8]
    return str(ipaddress.IPv6Address(p + ipaddress.IPv6Address(link_local).packed[8:]))


def case_radvd(t, tmp):
    with Netns("rc") as c, Netns("rs") as s:
        veth(c, "c0", s, "s0")
        H.wait_link(s, "s0")
        router = H.link_local(s, "s0")
        mine = H.link_local(c, "c0")
        # No DHCPv6 server: the client keeps soliciting and reports what the
        # router advertises (SLAAC-only wait 1 s, not negative).
        with H.Radvd(s, tmp, RADVD), H.Client(c, "c0", tmp, ["-S1", "-m10"]) as cl:
            env = cl.wait_state("ra-updated", check=lambda e: e.get("RA_DNS"))
            r = routes(env)
            t.check("default route via the router with high preference",
                    r.get("::/0") == (router, "1800", "384") or
                    (r.get("::/0", ("",))[0] == router and r["::/0"][2] == "384"), env.get("RA_ROUTES"))
            t.check("on-link prefix route without router, metric 256",
                    r.get("2001:db8:7::/64", ("x",))[0] == "" and r["2001:db8:7::/64"][2] == "256", r)
            t.check("route information with low preference", r.get("2001:db8:77::/48", ("",))[0] == router and
                    r["2001:db8:77::/48"][2] == "640", r)
            addrs = H.addr_entries(env.get("RA_ADDRESSES"))
            want = slaac("2001:db8:7::", mine) + "/64"
            t.check("SLAAC address from the prefix and the link-local identifier",
                    list(addrs) == [want] and int(addrs[want][0]) <= 14400 and int(addrs[want][1]) <= 86400,
                    (env.get("RA_ADDRESSES"), want))
            t.check("RDNSS servers", env.get("RA_DNS") == "2001:db8:7::53 2001:db8:7::54", env.get("RA_DNS"))
            t.check("DNSSL names", env.get("RA_DOMAINS") == "example.org lan", env.get("RA_DOMAINS"))
            t.check("MTU, hop limit, reachable and retransmit times",
                    (env.get("RA_MTU"), env.get("RA_HOPLIMIT"), env.get("RA_REACHABLE"), env.get("RA_RETRANSMIT")) ==
                    ("1400", "64", "30000", "1000"), env)
            time.sleep(1)
            n = len(cl.calls())
            time.sleep(8)
            t.check("repeated advertisements within the hold-off change nothing",
                    cl.states()[n:].count("ra-updated") == 0, cl.states()[n:])

            mark = len(cl.log())
            s.run(["ip", "link", "set", "s0", "down"], check=True)
            cl.wait_log("carrier => 0 event on c0", since=mark)
            s.run(["ip", "link", "set", "s0", "up"], check=True)
            cl.wait_log("carrier => 1 event on c0", since=mark)
            t.check("a carrier change restarts the client's cycle",
                    "(re)starting transaction on c0" in cl.log()[mark:], cl.log()[mark:])


def case_ignored(t, tmp):
    from scapy.all import Ether, IPv6, ICMPv6ND_RA, ICMPv6NDOptPrefixInfo, ICMPv6NDOptRouteInfo, Raw, sendp
    with Netns("rc") as c, Netns("rs") as s:
        veth(c, "c0", s, "s0")
        H.wait_link(s, "s0")
        router = H.link_local(s, "s0")
        with H.Client(c, "c0", tmp, ["-S1", "-m0"], tag="x") as cl:
            time.sleep(1)

            def send(pkt):
                with s.entered():
                    sendp(Ether(dst="33:33:00:00:00:01") / pkt, iface="s0", verbose=False)

            def ra(prefix, **kw):
                return ICMPv6ND_RA(routerlifetime=600) / ICMPv6NDOptPrefixInfo(
                    prefix=prefix, prefixlen=64, validlifetime=3600, preferredlifetime=1800)
            send(IPv6(src=router, dst="ff02::1", hlim=64) / ra("2001:db8:a1::"))
            send(IPv6(src="2001:db8::1", dst="ff02::1", hlim=255) / ra("2001:db8:a2::"))
            send(IPv6(src=router, dst="ff02::1", hlim=255) / ICMPv6ND_RA(routerlifetime=0) /
                 ICMPv6NDOptRouteInfo(prefix="2001:db8:a3::", plen=48, prf=2, rtlifetime=600) /
                 ICMPv6NDOptPrefixInfo(prefix="2001:db8:a4::", prefixlen=64, validlifetime=3600,
                                       preferredlifetime=1800))
            env = cl.wait_state("ra-updated", timeout=10)
            text = env.get("RA_ROUTES", "") + env.get("RA_ADDRESSES", "")
            t.check("an RA with hop limit 64 is ignored", "2001:db8:a1::" not in text, text)
            t.check("an RA from a global source is ignored", "2001:db8:a2::" not in text, text)
            t.check("a route information option with reserved preference is ignored",
                    "2001:db8:a3::" not in text and "2001:db8:a4::/64" in text, text)
            send(IPv6(src=router, dst="ff02::1", hlim=255) / ICMPv6ND_RA(routerlifetime=0) /
                 Raw(b"\x03\x04" + b"\0" * 20))  # a prefix option cut short
            time.sleep(2)
            t.check("an RA whose options do not walk to its end is ignored",
                    cl.states().count("ra-updated") == 1, cl.states())


def main():
    H.skip_unless_ready("radvd")
    t = H.Checks()
    for name, fn in (("radvd", case_radvd), ("ignored advertisements", case_ignored)):
        tmp = tempfile.mkdtemp(prefix="vane-rozud6a-ra.")
        t.run(name, fn, tmp)
        if os.environ.get("ROZUD6A_TEST_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    t.finish()


if __name__ == "__main__":
    main()
