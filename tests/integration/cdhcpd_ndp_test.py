"""cdhcpd's NDP proxy between an upstream link and a LAN that share one
/64: a host on the LAN becomes reachable from the upstream router (the
daemon probes it, proxies it upstream and routes to it), and its entries
go away with it."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'

config dhcp 'wan'
	option interface 'wan'
	option master '1'
	option ndp 'relay'

config dhcp 'lan'
	option interface 'lan'
	option ndp 'relay'
"""


def out(ns, cmd):
    return ns.run(cmd, capture_output=True, text=True).stdout


def main():
    failures = []
    with Netns("ndpu") as u, Netns("ndpr") as r, Netns("ndph") as h:
        veth(u, "u0", r, "w0")
        veth(r, "l0", h, "h0")
        r.run(["sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"], check=True)
        u.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "u0", "nodad"], check=True)
        h.run(["ip", "addr", "add", "2001:db8:1::5/64", "dev", "h0", "nodad"], check=True)
        # The router's own address upstream, and a default route each way.
        r.run(["ip", "addr", "add", "2001:db8:1::2/128", "dev", "w0", "nodad"], check=True)
        r.run(["ip", "-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "w0", "onlink"], check=True)
        state = {"interface": [H.iface_entry("wan", "w0"), H.iface_entry("lan", "l0")]}
        with H.Device(r, CONF, state) as dev:
            if not wait_for(lambda: out(r, ["cat", "/proc/sys/net/ipv6/conf/l0/proxy_ndp"]).strip() == "1", 5):
                failures.append("proxy_ndp not switched on for l0")
            # The upstream router reaches the LAN host through the proxy.
            ok = wait_for(lambda: u.run(["busybox", "ping", "-6", "-c", "1", "-W", "1", "2001:db8:1::5"],
                                        stdout=subprocess.DEVNULL).returncode == 0, 15, 0.2)
            if not ok:
                failures.append("2001:db8:1::5 not reachable from upstream:\n%s\n%s" % (
                    out(r, ["ip", "-6", "neigh", "show", "proxy"]), dev.log()[-3000:]))
            proxy = out(r, ["ip", "-6", "neigh", "show", "proxy"])
            if not re.search(r"2001:db8:1::5 dev w0", proxy):
                failures.append("no proxy entry for the host on w0:\n" + proxy)
            if not re.search(r"2001:db8:1::1 dev l0", proxy):
                failures.append("no proxy entry for the upstream router on l0:\n" + proxy)
            routes = out(r, ["ip", "-6", "route", "show", "2001:db8:1::5"])
            if not re.search(r"2001:db8:1::5 dev l0 .*metric 1024", routes):
                failures.append("no host route to the LAN host:\n" + routes)
            if "Pinging for 2001:db8:1::5 on lan" not in dev.log():
                failures.append("the daemon did not probe the unknown target on lan")
            neigh_u = out(u, ["ip", "-6", "neigh", "show", "2001:db8:1::5"])
            if "lladdr" not in neigh_u:
                failures.append("upstream router has no neighbour entry for the host: %r" % neigh_u)

            # The host goes away: once its neighbour entry is gone, so are
            # the proxy entry and the route.
            h.run(["ip", "addr", "del", "2001:db8:1::5/64", "dev", "h0"], check=True)
            r.run(["ip", "-6", "neigh", "del", "2001:db8:1::5", "dev", "l0"], check=False)
            gone = wait_for(lambda: "2001:db8:1::5" not in out(r, ["ip", "-6", "neigh", "show", "proxy"])
                            and not out(r, ["ip", "-6", "route", "show", "2001:db8:1::5"]).strip(), 5)
            if not gone:
                failures.append("entries stay after the host left:\n%s\n%s" % (
                    out(r, ["ip", "-6", "neigh", "show", "proxy"]),
                    out(r, ["ip", "-6", "route", "show", "2001:db8:1::5"])))

            # Switching ndp off writes 0 and removes the proxy entries.
            dev.set_config(CONF.replace("option ndp 'relay'", "option ndp 'disabled'"))
            dev.reload()
            if not wait_for(lambda: out(r, ["cat", "/proc/sys/net/ipv6/conf/l0/proxy_ndp"]).strip() == "0", 5):
                failures.append("proxy_ndp not switched off for l0")
            if not wait_for(lambda: not out(r, ["ip", "-6", "neigh", "show", "proxy"]).strip(), 5):
                failures.append("proxy entries stay after ndp was disabled:\n" +
                                out(r, ["ip", "-6", "neigh", "show", "proxy"]))
            if failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                print(dev.log()[-6000:])
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
