"""rozud6a against our own server, cdhcpd (run in tools/sandbox with a
private bus and a stand-in network daemon): an address and a /60 from the
server's /56, DNS and search list, its router advertisements, a Reconfigure
signed with the key of the Reply when the server's prefixes change, and the
Release on SIGTERM that takes the binding out of the lease file."""

import os
import re
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as CH  # noqa: E402
import rozud6a_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'
	option leasefile '/tmp/hosts/cdhcpd'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'server'
	option ra 'server'
	option leasetime '1h'
	list dns '2001:db8:1::53'
	list domain 'lan'
"""


def leasefile(dev):
    try:
        with open("/proc/%d/root/tmp/hosts/cdhcpd" % dev.pid()) as f:
            return f.read()
    except OSError:
        return ""


def main():
    H.skip_unless_ready()
    for f in ("usr/sbin/cdhcpd", "sbin/cbusd"):
        if not os.path.exists(os.path.join(H.ROOT, f)):
            print("SKIP: %s is not built" % f)
            return 0
    t = H.Checks()
    tmp = tempfile.mkdtemp(prefix="vane-rozud6a-cdhcpd.")
    try:
        with Netns("zr") as r, Netns("zc") as c:
            veth(r, "r0", c, "c0")
            for cmd in (["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"],
                        ["ip", "addr", "add", "2001:db8:10::1/56", "dev", "r0", "nodad"]):
                r.run(cmd, check=True)
            H.wait_link(r, "r0")
            state = {"interface": [CH.iface_entry("lan", "r0")]}
            with CH.Device(r, CONF, state) as dev, H.Client(c, "c0", tmp, ["-P60", "-S1"]) as cl:
                env = cl.wait_state("bound", timeout=30)
                addrs = H.addr_entries(env.get("ADDRESSES"))
                prefixes = H.addr_entries(env.get("PREFIXES"))
                addrs = {a: v for a, v in addrs.items() if a.startswith("2001:db8:1::")}
                t.check("an address from the server's /64",
                        len(addrs) == 1 and re.match(r"2001:db8:1::[0-9a-f]+/128$", list(addrs)[0]), env)
                t.check("a /60 out of the server's /56",
                        len(prefixes) == 1 and re.match(r"2001:db8:10:[0-9a-f]*0::/60$", list(prefixes)[0]), env)
                t.check("DNS server and search list", env.get("RDNSS") == "2001:db8:1::53" and
                        env.get("DOMAINS") == "lan", env)
                # The server writes its lease file at a bounded rate (at
                # least every 5 s), later still in a sanitized build.
                t.check("the binding is in the server's lease file",
                        wait_for(lambda: list(addrs)[0] in leasefile(dev), 10) if addrs else False, leasefile(dev))
                # Without an upstream default route the server advertises its
                # prefixes on-link, with a router lifetime of 0.
                env = cl.wait_state("ra-updated", timeout=15,
                                    check=lambda e: "2001:db8:1::/64,,4294967295,256" in e.get("RA_ROUTES", ""))
                t.check("the server's advertisements: its on-link prefix and a SLAAC address",
                        any(a.startswith("2001:db8:1:0:") for a in H.addr_entries(env.get("RA_ADDRESSES"))), env)

                # A new prefix on the server: it reconfigures its clients.
                n = len(cl.calls())
                r.run(["ip", "addr", "add", "2001:db8:30::1/56", "dev", "r0", "nodad"], check=True)
                cl.wait_state("updated", since=n, timeout=20)
                t.check("the server's Reconfigure is authenticated and answered with a Renew",
                        "Need to respond with RENEW in reply to RECONFIGURE" in cl.log(), cl.log()[-2000:])

                rc = cl.stop(signal.SIGTERM, calls=1)
                t.check("SIGTERM ends the client with status 0", rc == 0, rc)
                addr = list(addrs)[0].split("/")[0] if addrs else "-"
                t.check("the Release takes the binding out of the lease file",
                        wait_for(lambda: addr not in leasefile(dev), 10), leasefile(dev))
                t.check("the server logged the Release",
                        re.search(r"DHCPV6 RELEASE IA_NA from \S+ on lan", dev.log()) is not None,
                        dev.log()[-2000:])
    finally:
        if os.environ.get("ROZUD6A_TEST_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    t.finish()


if __name__ == "__main__":
    main()
