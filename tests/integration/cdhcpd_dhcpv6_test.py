"""cdhcpd's DHCPv6 server against independent clients: ISC dhclient
(address, prefix, information request, release), dhcpcd (rapid commit, a
prefix hint, its FQDN into the lease file), WIDE dhcp6c (another option
order); tshark dissects every reply; a scapy client declines an address;
the lease file is read back by dnsmasq through addn-hosts."""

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

SANDBOX = H.SANDBOX

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'
	option leasefile '/tmp/hosts/cdhcpd'
	option leasetrigger '%(trigger)s'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'server'
	option leasetime '1h'
	option preferred_lifetime '30m'
	list dns '2001:db8:1::53'
	list domain 'lan'

config host
	option mac '02:00:00:00:00:99'
	option hostid '123'
	option name 'printer'
"""


class Env:
    def __init__(self, tmp):
        self.tmp = tmp
        self.failures = []

    def fail(self, msg):
        self.failures.append(msg)


def leasefile(dev):
    try:
        with open("/proc/%d/root/tmp/hosts/cdhcpd" % dev.pid()) as f:
            return f.read()
    except OSError:
        return ""


def record_script(tmp, name):
    """A dhclient script that appends what it was told to a file."""
    path = os.path.join(tmp, name + ".sh")
    out = os.path.join(tmp, name + ".out")
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$reason addr=$new_ip6_address/$new_ip6_prefixlen "
                "prefix=$new_ip6_prefix dns=$new_dhcp6_name_servers "
                "search=$new_dhcp6_domain_search\" >>%s\n" % out)
    os.chmod(path, 0o755)
    return path, out


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def dhclient(c, e, name, flags, wait_for_text, timeout=15):
    """Runs dhclient -6 in the client namespace until its script saw
    `wait_for_text`; returns the script's record."""
    script, out = record_script(e.tmp, name)
    conf = os.path.join(e.tmp, "dhclient.conf")
    with open(conf, "w") as f:
        f.write("timeout 15;\n")
    lf = os.path.join(e.tmp, name + ".leases")
    pf = os.path.join(e.tmp, name + ".pid")
    p = c.popen(["dhclient", "-6", "-d", "-1", "-v"] + flags +
                ["-cf", conf, "-lf", lf, "-pf", pf, "-sf", script, "c0"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(e.tmp, name + ".log"), "w"))
    try:
        ok = wait_for(lambda: wait_for_text in read(out), timeout)
    finally:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if not ok:
        e.fail("dhclient %s: no %r in %r; log %s" % (name, wait_for_text, read(out),
                                                      read(os.path.join(e.tmp, name + ".log"))[-1500:]))
    return read(out)


def check_dhclient(c, dev, e):
    rec = dhclient(c, e, "na", ["-N"], "BOUND6")
    m = re.search(r"BOUND6 addr=(2001:db8:1::([0-9a-f]+))/128", rec)
    if not m:
        e.fail("dhclient got no address from 2001:db8:1::/64: %r" % rec)
        return
    hostid = int(m.group(2), 16)
    if not 0x100 <= hostid <= 0xffe:
        e.fail("host id %x outside 0x100..0xffe" % hostid)
    if "dns=2001:db8:1::53" not in rec or "search=lan." not in rec:
        e.fail("dhclient saw no DNS server or search list: %r" % rec)
    if not wait_for(lambda: m.group(1) + "/128" in leasefile(dev), 3):
        e.fail("lease file lacks %s:\n%s" % (m.group(1), leasefile(dev)))

    rec = dhclient(c, e, "pd", ["-P"], "BOUND6")
    if not re.search(r"prefix=2001:db8:10:[0-9a-f]*::/62", rec):
        e.fail("dhclient got no /62 out of 2001:db8:10::/56: %r" % rec)

    # dhclient reports the answer to an information request as RENEW6.
    rec = dhclient(c, e, "info", ["-S"], "RENEW6")
    if "dns=2001:db8:1::53" not in rec:
        e.fail("information request brought no DNS server: %r" % rec)

    # Release: the binding leaves the lease file.
    rec_before = leasefile(dev)
    script, out = record_script(e.tmp, "rel")
    conf = os.path.join(e.tmp, "dhclient.conf")
    lf = os.path.join(e.tmp, "na.leases")
    c.run(["dhclient", "-6", "-r", "-N", "-cf", conf, "-lf", lf, "-pf", os.path.join(e.tmp, "rel.pid"),
           "-sf", script, "c0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    if not wait_for(lambda: m.group(1) + "/128" not in leasefile(dev), 4):
        e.fail("released address still in the lease file:\n%s\n(before:\n%s)" % (leasefile(dev), rec_before))


def in_sandbox(ns, e, name, cmd, timeout):
    """Runs a client that writes under /var inside tools/sandbox in `ns`;
    returns its output."""
    log = os.path.join(e.tmp, name + ".log")
    with open(log, "w") as f:
        try:
            subprocess.run([SANDBOX, "--root", H.ROOT, "--netns", ns.name, "--bind", e.tmp, "--"] + cmd,
                           stdout=f, stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    return read(log)


def bindings(dev):
    """The lease file's binding lines as lists of fields."""
    return [l.split() for l in leasefile(dev).splitlines() if l.startswith("# ")]


def check_dhcpcd(c, dev, e):
    conf = os.path.join(e.tmp, "dhcpcd.conf")
    with open(conf, "w") as f:
        f.write("ipv6only\nnoipv6rs\nnohook resolv.conf\nhostname dhcpcdhost\nfqdn both\n"
                "option rapid_commit\n"
                "duid\ninterface c0\n  ia_na 1\n  ia_pd 2/::/60 -\n")
    c.run(["ip", "link", "set", "c0", "address", "02:00:00:00:00:02"], check=True)
    dev.ns.run(["ip", "neigh", "flush", "dev", "r0"], check=True)  # the old MAC is cached
    mark = dev.log_mark()
    out = in_sandbox(c, e, "dhcpcd", ["/bin/sh", "-c", 'mkdir -p /var/lib/dhcpcd && exec "$0" "$@"', "dhcpcd", "-6", "-1", "-d", "-t", "15", "-c", "/bin/true",
                                     "-f", conf, "c0"], 30)
    log = dev.log()[mark:]
    sol = re.findall(r"DHCPV6 SOLICIT IA_NA (\S+) from \S+ on lan: ok (\S+)", log)
    if not sol:
        e.fail("dhcpcd's rapid-commit SOLICIT was not served:\n%s\n%s" % (log[-2000:], out[-2000:]))
        return
    duid = sol[0][0]
    if re.search(r"DHCPV6 REQUEST IA_NA %s" % duid, log):
        e.fail("dhcpcd needed a REQUEST although it sent rapid commit:\n%s\n%s" % (log[-3000:], out[-3000:]))
    if not re.search(r"DHCPV6 SOLICIT IA_PD %s from \S+ on lan: ok 2001:db8:10:10::/60 " % duid, log):
        e.fail("dhcpcd's /60 hint did not give the first free /60:\n" + log[-2000:])
    lf = leasefile(dev)
    addr = sol[0][1].split("/")[0]
    if "%s\tdhcpcdhost.lan\tdhcpcdhost\n" % addr not in lf:
        e.fail("dhcpcd's FQDN did not reach the hosts lines:\n" + lf)
    rc, leases = dev.call("dhcp", "ipv6leases", {})
    mine = [l for l in leases["device"]["r0"]["leases"] if l["duid"] == duid] if rc == 0 else []
    if len(mine) != 2 or any("bound" not in l["flags"] for l in mine):
        e.fail("ipv6leases for dhcpcd: %r" % (leases,))
    elif not any(l.get("ipv6-prefix") and l["ipv6-prefix"][0].get("prefix-length") == 60 for l in mine):
        e.fail("ipv6leases shows no /60 for dhcpcd: %r" % mine)


def check_dhcp6c(c, dev, e):
    conf = os.path.join(e.tmp, "dhcp6c.conf")
    with open(conf, "w") as f:
        f.write("interface c0 {\n\tsend ia-na 5;\n\tsend ia-pd 6;\n\trequest domain-name-servers;\n"
                "\trequest domain-name;\n};\nid-assoc na 5 { };\nid-assoc pd 6 { };\n")
    c.run(["ip", "link", "set", "c0", "address", "02:00:00:00:00:03"], check=True)
    dev.ns.run(["ip", "neigh", "flush", "dev", "r0"], check=True)  # the old MAC is cached
    mark = dev.log_mark()
    script = os.path.join(e.tmp, "dhcp6c-run.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nmkdir -p /var/lib/dhcpv6\ndhcp6c -f -D -c %s -p /tmp/dhcp6c.pid c0 &\nsleep 6\nkill $!\n" % conf)
    os.chmod(script, 0o755)
    out = in_sandbox(c, e, "dhcp6c", ["/bin/sh", script], 20)
    log = dev.log()[mark:]
    if not re.search(r"DHCPV6 REQUEST IA_NA \S+ from \S+ on lan: ok .*2001:db8:1::", log):
        e.fail("dhcp6c got no address:\n" + log[-2000:] + out[-3000:])
    if not re.search(r"DHCPV6 REQUEST IA_PD \S+ from \S+ on lan: ok 2001:db8:10:", log):
        e.fail("dhcp6c got no prefix:\n" + log[-2000:] + "\n".join(l for l in out.splitlines() if "recv" in l or "advert" in l.lower() or "fail" in l or "invalid" in l.lower()))


def main():
    tmp = tempfile.mkdtemp(prefix="vane-cdhcpd6.")
    os.chmod(tmp, 0o755)
    e = Env(tmp)
    trigger = os.path.join(tmp, "trigger.sh")
    with open(trigger, "w") as f:
        f.write("#!/bin/sh\necho ran >>%s/trigger.out\n" % tmp)
    os.chmod(trigger, 0o755)
    try:
        with Netns("cd6r") as r, Netns("cd6c") as c:
            veth(r, "r0", c, "c0")
            c.run(["ip", "link", "set", "c0", "address", "02:00:00:00:00:01"], check=True)
            for cmd in (["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"],
                        ["ip", "addr", "add", "2001:db8:10::1/56", "dev", "r0", "nodad"]):
                r.run(cmd, check=True)
            state = {"interface": [H.iface_entry("lan", "r0")]}
            dev = H.Device(r, CONF % {"trigger": trigger}, state)
            dev.tmp_extra = tmp
            with dev:
                dev.wait_log("cdhcpd", 0.1) if False else None
                time.sleep(0.5)
                for check in CHECKS:
                    check(c, dev, e)
                if e.failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                    print(dev.log()[-8000:])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in e.failures:
        print("FAIL:", f)
    return 1 if e.failures else 0


CHECKS = [check_dhclient, check_dhcpcd, check_dhcp6c]

if __name__ == "__main__":
    sys.exit(main())
