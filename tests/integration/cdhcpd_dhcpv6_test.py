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

config host
	option mac '02:00:00:00:00:98'
	option hostid '124'
	option name 'scanner.'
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
    # The interface's two prefixes each give the IA an address, and dhclient
    # runs its script once per address: wait for the one checked here, not
    # for the first BOUND6 (under load the other may come alone first).
    rec = dhclient(c, e, "na", ["-N"], "BOUND6 addr=2001:db8:1::")
    m = re.search(r"BOUND6 addr=(2001:db8:1::([0-9a-f]+))/128", rec)
    if not m:
        e.fail("dhclient got no address from 2001:db8:1::/64: %r" % rec)
        return
    hostid = int(m.group(2), 16)
    if not 0x100 <= hostid <= 0xffe:
        e.fail("host id %x outside 0x100..0xffe" % hostid)
    if "dns=2001:db8:1::53" not in rec or "search=lan." not in rec:
        e.fail("dhclient saw no DNS server or search list: %r" % rec)
    if not wait_for(lambda: m.group(1) + "/128" in leasefile(dev), 15):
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
    if not wait_for(lambda: m.group(1) + "/128" not in leasefile(dev), 15):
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
    sol = re.findall(r"DHCPV6 SOLICIT IA_NA from (\S+) on lan: ok (\S+)", log)
    if not sol:
        e.fail("dhcpcd's rapid-commit SOLICIT was not served:\n%s\n%s" % (log[-2000:], out[-2000:]))
        return
    duid = sol[0][0]
    if re.search(r"DHCPV6 REQUEST IA_NA from %s" % duid, log):
        e.fail("dhcpcd needed a REQUEST although it sent rapid commit:\n%s\n%s" % (log[-3000:], out[-3000:]))
    if not re.search(r"DHCPV6 SOLICIT IA_PD from %s on lan: ok 2001:db8:10:10::/60 " % duid, log):
        e.fail("dhcpcd's /60 hint did not give the first free /60:\n" + log[-2000:])
    addr = sol[0][1].split("/")[0]
    if not wait_for(lambda: "%s\tdhcpcdhost.lan\tdhcpcdhost\n" % addr in leasefile(dev), 15):
        lf = leasefile(dev)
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
    if not re.search(r"DHCPV6 REQUEST IA_NA from \S+ on lan: ok .*2001:db8:1::", log):
        e.fail("dhcp6c got no address:\n" + log[-2000:] + out[-3000:])
    if not re.search(r"DHCPV6 REQUEST IA_PD from \S+ on lan: ok 2001:db8:10:", log):
        e.fail("dhcp6c got no prefix:\n" + log[-2000:] + "\n".join(l for l in out.splitlines() if "recv" in l or "advert" in l.lower() or "fail" in l or "invalid" in l.lower()))


class Client:
    """A DHCPv6 client socket on c0 in the client namespace (messages built
    with scapy, sent as plain UDP)."""

    def __init__(self, c):
        import socket
        self.socket_mod = socket
        with c.entered():
            self.s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.s.setsockopt(socket.SOL_SOCKET, 25, b"c0")  # SO_BINDTODEVICE
            self.s.bind(("::", 546))
            self.ifindex = socket.if_nametoindex("c0")

    def close(self):
        self.s.close()

    def send(self, data, dst="ff02::1:2", port=547):
        self.s.sendto(bytes(data), (dst, port, 0, self.ifindex))

    def recv(self, timeout=1.0):
        self.s.settimeout(timeout)
        try:
            data, src = self.s.recvfrom(8192)
            return data, src
        except self.socket_mod.timeout:
            return None, None

    def exchange(self, data, dst="ff02::1:2", timeout=3.0):
        """The answer to a client message: the first reply within `timeout`
        that carries its transaction id. Late answers to earlier messages
        (the daemon may still work through a backlog under load) are
        skipped, not taken for this one's."""
        import time
        data = bytes(data)
        while self.recv(0.01)[0] is not None:
            pass
        self.send(data, dst)
        xid = data[1:4] if len(data) >= 4 and data[0] not in (12, 13) else None
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r = self.recv(left)[0]
            if r is None or xid is None or r[1:4] == xid:
                return r


def duid(n):
    from scapy.layers.dhcp6 import DUID_LL
    return DUID_LL(lladdr="02:00:00:00:10:%02x" % n)


def request(n, iaid=1, extra=(), kind="REQUEST", server=None):
    from scapy.layers import dhcp6 as d
    cls = {"REQUEST": d.DHCP6_Request, "SOLICIT": d.DHCP6_Solicit, "DECLINE": d.DHCP6_Decline,
           "RENEW": d.DHCP6_Renew}[kind]
    m = cls(trid=0x100 + n) / d.DHCP6OptClientId(duid=duid(n))
    if server is not None:
        m = m / server
    for o in extra:
        m = m / o
    return m


def options(data, start=4):
    """(code, data) of the options of a DHCPv6 message (our own walk, so
    the oracle does not share the daemon's parser)."""
    out, i = [], start
    while i + 4 <= len(data):
        code, ln = int.from_bytes(data[i:i + 2], "big"), int.from_bytes(data[i + 2:i + 4], "big")
        if i + 4 + ln > len(data):
            break
        out.append((code, data[i + 4:i + 4 + ln]))
        i += 4 + ln
    return out


def ia_addr_of(reply):
    import ipaddress
    addrs = []
    for code, data in options(reply):
        if code == 3:
            for sc, sd in options(data, 12):
                if sc == 5 and len(sd) >= 24:
                    addrs.append(str(ipaddress.IPv6Address(sd[:16])))
    return addrs


def option(reply, code):
    for c, data in options(reply):
        if c == code:
            return data
    return None


def check_scapy(c, dev, e):
    from scapy.layers import dhcp6 as d
    cl = Client(c)
    try:
        # DECLINE: the declined host id stays out of use; the binding leaves
        # the lease file at once.
        r = cl.exchange(request(1, extra=[d.DHCP6OptIA_NA(iaid=1)]))
        if not r or r[0] != 7:
            e.fail("scapy REQUEST not answered: %r" % r)
            return
        got = [a for a in ia_addr_of(r) if a.startswith("2001:db8:1::")]
        if not got or not wait_for(lambda: got[0] + "/128" in leasefile(dev), 15):
            e.fail("scapy binding not in the lease file: %r\n%s" % (got, leasefile(dev)))
            return
        sid = d.DHCP6OptServerId(duid=d.DUID_LL(option(r, 2)))
        dec = cl.exchange(request(1, kind="DECLINE", server=sid,
                                  extra=[d.DHCP6OptIA_NA(iaid=1, ianaopts=[d.DHCP6OptIAAddress(addr=got[0])])]))
        if not dec or dec[0] != 7:
            e.fail("DECLINE not answered")
        if not wait_for(lambda: got[0] + "/128" not in leasefile(dev), 15):
            e.fail("declined address still in the lease file")
        r2 = cl.exchange(request(1, extra=[d.DHCP6OptIA_NA(iaid=1)]))
        again = [a for a in ia_addr_of(r2 or b"") if a.startswith("2001:db8:1::")]
        if not again or again[0] == got[0]:
            e.fail("after DECLINE the same host id came back: %r -> %r" % (got, again))

        # The host section's MAC: host id 0x123, its name in the hosts lines.
        from scapy.layers.dhcp6 import DHCP6_Request, DHCP6OptClientId, DUID_LL
        st = cl.exchange(DHCP6_Request(trid=0x777) / DHCP6OptClientId(duid=DUID_LL(lladdr="02:00:00:00:00:99")) /
                         d.DHCP6OptIA_NA(iaid=4))
        if "2001:db8:1::123" not in ia_addr_of(st or b""):
            e.fail("static host did not get ::123: %r" % ia_addr_of(st or b""))
        if not wait_for(lambda: "2001:db8:1::123\tprinter.lan\tprinter\n" in leasefile(dev), 15):
            e.fail("static host's name not in the hosts lines:\n" + leasefile(dev))
        # A host name ending in the root's dot: one dot before the domain.
        cl.exchange(DHCP6_Request(trid=0x778) / DHCP6OptClientId(duid=DUID_LL(lladdr="02:00:00:00:00:98")) /
                    d.DHCP6OptIA_NA(iaid=4))
        if not wait_for(lambda: "2001:db8:1::124\tscanner.lan\tscanner\n" in leasefile(dev), 15) or \
                "..lan" in leasefile(dev):
            e.fail("trailing-dot host name not written as scanner.lan:\n" + leasefile(dev))
        rc, leases = dev.call("dhcp", "ipv6leases", {})
        if rc != 0 or not any("static" in l["flags"] and l["hostname"] == "printer" and l["assigned"] == 0x123
                              for l in leases["device"]["r0"]["leases"]):
            e.fail("ipv6leases lacks the static binding: %r" % (leases,))

        check_malformed(cl, dev, e)
        check_fuzz(cl, dev, e)
    finally:
        cl.close()


def relay_nest(inner, depth):
    """`inner` wrapped in `depth` RELAY-FORW headers (built by hand: scapy
    takes exponential time over deep nesting)."""
    import ipaddress
    m = bytes(inner)
    link = ipaddress.IPv6Address("2001:db8:1::99").packed
    peer = ipaddress.IPv6Address("fe80::99").packed
    for _ in range(depth):
        m = bytes([12, 0]) + link + peer + (9).to_bytes(2, "big") + len(m).to_bytes(2, "big") + m
    return m


def check_malformed(cl, dev, e):
    from scapy.layers import dhcp6 as d
    good = bytes(request(40, extra=[d.DHCP6OptIA_NA(iaid=1)]))
    hdr = good[:4]
    cid = bytes(d.DHCP6OptClientId(duid=duid(41)))
    ia = bytes(d.DHCP6OptIA_NA(iaid=1))
    # (name, datagram, destination, expected reply type or None, check)
    cases = [
        ("short", b"\x03\x00\x01", "ff02::1:2", None),
        ("header only", hdr, "ff02::1:2", 7),
        ("option overruns the message", hdr + cid + b"\x00\x03\x00\xff\x00", "ff02::1:2", 7),
        ("option length zero code zero", hdr + b"\x00\x00\x00\x04abcd" + cid + ia, "ff02::1:2", 7),
        ("client id over 130 bytes", hdr + bytes(d.DHCP6OptClientId(duid=b"\x00\x02" + b"x" * 140)) + ia,
         "ff02::1:2", 7),
        ("foreign server id", hdr + cid + bytes(d.DHCP6OptServerId(duid=d.DUID_LL(lladdr="02:99:99:99:99:99"))) + ia,
         "ff02::1:2", None),
        ("solicit to unicast", bytes(request(42, kind="SOLICIT", extra=[d.DHCP6OptIA_NA(iaid=1)])),
         "2001:db8:1::1", None),
        ("request to unicast", bytes(request(43, extra=[d.DHCP6OptIA_NA(iaid=1)])), "2001:db8:1::1", 7),
        ("relay nesting 40 deep", (relay_nest(d.DHCP6_Solicit(trid=5) / d.DHCP6OptClientId(duid=duid(44)), 40)),
         "ff02::1:2", None),
        ("relay forward without relay message", bytes(d.DHCP6_RelayForward(hopcount=0)), "ff02::1:2", None),
        ("fqdn compression loop", bytes(request(45, extra=[d.DHCP6OptIA_NA(iaid=1)])) +
         b"\x00\x27\x00\x05\x00\x01a\xc0\x00", "ff02::1:2", 7),
        ("ia shorter than its header", hdr + cid + b"\x00\x03\x00\x04\x00\x00\x00\x01", "ff02::1:2", 7),
    ]
    for name, data, dst, want in cases:
        # A reply is awaited generously (load, sanitizers); silence for 0.6 s.
        r = cl.exchange(data, dst, timeout=0.6 if want is None else 5)
        got = r[0] if r else None
        if got != want:
            e.fail("malformed %s: reply type %r, expected %r" % (name, got, want))
        if name == "request to unicast" and r:
            if option(r, 13) != b"\x00\x05":
                e.fail("unicast REQUEST not answered with UseMulticast: %r" % r)
            if option(r, 3) is not None:
                e.fail("unicast REQUEST got an IA")
        if name == "client id over 130 bytes" and r and option(r, 1) is not None:
            e.fail("an over-long client id was echoed")
    # A name "a" would stand as its own hosts field; an address ending in
    # "a" (host id ...2ca) is no such name.
    lf = leasefile(dev)
    if "\\xc0" in lf or re.search(r"\ta(\.[^\t\n]*)?(\t|\n|$)", lf) or re.search(r"^# \S+ \S+ \S+ a ", lf, re.M):
        e.fail("FQDN with a pointer loop left a name:\n" + lf)


def lease_file_well_formed(text):
    for line in text.splitlines():
        if line.startswith("# "):
            if not re.match(r"^# \S+ [0-9a-f]* [0-9a-f]+ \S+ -?\d+ [0-9a-f]+ \d+( [0-9a-f:.]+/\d+)*$", line):
                return line
        elif not re.match(r"^[0-9a-f:]+\t[A-Za-z0-9._-]+(\t[A-Za-z0-9._-]+)?$", line):
            return line
    return None


def check_fuzz(cl, dev, e):
    """Random mutations of valid messages: the daemon keeps serving and the
    lease file stays well formed."""
    import random
    from scapy.layers import dhcp6 as d
    rnd = random.Random(int(os.environ.get("CDHCPD_FUZZ_SEED", "6")))
    seeds = [bytes(request(60 + i, kind=k, extra=x)) for i, (k, x) in enumerate([
        ("SOLICIT", [d.DHCP6OptIA_NA(iaid=1), d.DHCP6OptRapidCommit()]),
        ("REQUEST", [d.DHCP6OptIA_NA(iaid=2), d.DHCP6OptIA_PD(iaid=3, iapdopt=[d.DHCP6OptIAPrefix(plen=62)]),
                     d.DHCP6OptClientFQDN(fqdn="fuzz.lan"), d.DHCP6OptReconfAccept()]),
        ("RENEW", [d.DHCP6OptIA_NA(iaid=2, ianaopts=[d.DHCP6OptIAAddress(addr="2001:db8:1::5")])]),
    ])]
    seeds.append((relay_nest(d.DHCP6_Solicit(trid=7) / d.DHCP6OptClientId(duid=duid(70)) /
                                  d.DHCP6OptIA_NA(iaid=1), 2)))
    for i in range(1500):
        m = bytearray(rnd.choice(seeds))
        for _ in range(rnd.randint(1, 6)):
            op = rnd.random()
            pos = rnd.randrange(len(m))
            if op < 0.5:
                m[pos] = rnd.randrange(256)
            elif op < 0.7:
                del m[pos:pos + rnd.randint(1, 8)]
            elif op < 0.9:
                m[pos:pos] = bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 8)))
            else:
                m = m[:pos]
            if not m:
                m = bytearray(b"\x01")
        cl.send(bytes(m))
        if i % 50 == 0:
            while cl.recv(0.001)[0] is not None:
                pass
    time.sleep(0.5)
    if dev.pid() is None:
        e.fail("cdhcpd died under the fuzz run")
        return
    r = cl.exchange(request(80, extra=[d.DHCP6OptIA_NA(iaid=1)]), timeout=5)
    if not r or r[0] != 7 or not ia_addr_of(r):
        e.fail("no service after the fuzz run: %r" % r)
    bad = lease_file_well_formed(leasefile(dev))
    if bad is not None:
        e.fail("lease file line not well formed after the fuzz run: %r" % bad)


def check_reconfigure(c, dev, e):
    """A client that accepts Reconfigure gets its key in the REPLY; a prefix
    change then brings RECONFIGUREs signed with HMAC-MD5 under that key, at
    0, 2 and 6 s; a RENEW stops them."""
    import hashlib
    import hmac
    from scapy.layers import dhcp6 as d
    cl = Client(c)
    try:
        r = cl.exchange(request(90, extra=[d.DHCP6OptReconfAccept(), d.DHCP6OptIA_PD(iaid=9)]))
        auth = option(r or b"", 11)
        if not r or option(r, 20) is None or not auth or len(auth) != 28 or auth[:3] != b"\x03\x01\x00" \
                or auth[11] != 1:
            e.fail("no reconfigure key in the REPLY: %r" % r)
            return
        key = auth[12:]
        sid = option(r, 2)
        pd = option(r, 25)
        mark = time.time()
        dev.ns.run(["ip", "addr", "add", "2001:db8:30::1/56", "dev", "r0", "nodad"], check=True)
        got = []
        while len(got) < 3 and time.time() - mark < 10:
            m, src = cl.recv(0.5)
            if m and m[0] == 10:
                got.append((time.time(), m))
        if len(got) < 3:
            e.fail("%d RECONFIGUREs within 10 s, expected 3" % len(got))
            return
        t0 = got[0][0]
        gaps = [round(t - t0, 1) for t, _ in got]
        if not (1.5 <= gaps[1] <= 2.6 and 5.4 <= gaps[2] <= 6.6):
            e.fail("RECONFIGURE times %r, expected 0, 2, 6 s" % gaps)
        replays = []
        for _, m in got:
            if option(m, 19) != b"\x05" or option(m, 2) != sid or option(m, 1) != bytes(duid(90)):
                e.fail("RECONFIGURE fields wrong: %r" % m)
            i = m.find(b"\x00\x0b\x00\x1c")
            a = m[i + 4:i + 32]
            if i < 0 or a[:3] != b"\x03\x01\x00" or a[11] != 2:
                e.fail("RECONFIGURE authentication option wrong: %r" % m)
                continue
            zeroed = m[:i + 16] + bytes(16) + m[i + 32:]
            if not hmac.compare_digest(hmac.new(key, zeroed, hashlib.md5).digest(), a[12:]):
                e.fail("RECONFIGURE digest does not verify")
            replays.append(a[3:11])
        if replays != sorted(replays) or len(set(replays)) != len(replays):
            e.fail("replay detection values do not increase: %r" % replays)
        # The client answers: no more RECONFIGUREs (the next was due at 14 s).
        renew = request(90, kind="RENEW", server=d.DHCP6OptServerId(duid=d.DUID_LL(sid)),
                        extra=[d.DHCP6OptIA_PD(iaid=9)])
        rr = cl.exchange(renew)
        if not rr or rr[0] != 7:
            e.fail("RENEW after RECONFIGURE not answered")
        end = t0 + 15
        while time.time() < end:
            m, _ = cl.recv(0.5)
            if m and m[0] == 10:
                e.fail("RECONFIGURE resent after the client's RENEW")
                break
        if pd is None:
            e.fail("no IA_PD in the first REPLY")
    finally:
        cl.close()


def dns_query(ns, name, port=5353):
    """AAAA answers for `name` from the DNS server on the namespace's loopback."""
    import ipaddress
    import socket
    q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00\x00\x1c\x00\x01"
    with ns.entered():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(1)
        s.sendto(q, ("127.0.0.1", port))
        r = s.recv(4096)
    except OSError:
        return []
    finally:
        s.close()
    answers = int.from_bytes(r[6:8], "big")
    i = len(q)
    out = []
    for _ in range(answers):
        i += 2 if r[i] & 0xc0 == 0xc0 else r[i:].index(0) + 1
        typ = int.from_bytes(r[i:i + 2], "big")
        ln = int.from_bytes(r[i + 8:i + 10], "big")
        if typ == 28 and ln == 16:
            out.append(str(ipaddress.IPv6Address(r[i + 10:i + 26])))
        i += 10 + ln
    return out


def check_dnsmasq(c, dev, e):
    """dnsmasq reads the hosts lines through addn-hosts; the lease
    trigger's hang-up makes a new client's name resolve."""
    from scapy.layers import dhcp6 as d
    pid = dev.pid()
    log = os.path.join(dev.tmp, "dnsmasq.log")
    dm = subprocess.Popen(["nsenter", "-t", str(pid), "-m", "-p", "-n", "-r", "-w", "--",
                           "dnsmasq", "-k", "-C", "/dev/null", "--port=5353", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=/tmp/hosts",
                           "--pid-file=/tmp/dnsmasq.pid", "--log-facility=" + log, "--user=root",
                           "--local=/lan/", "--domain=lan"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: "read /tmp/hosts/cdhcpd" in read(log), 5):
            e.fail("dnsmasq did not read the lease file: %s" % read(log))
            return
        if dns_query(dev.ns, "resolveme.lan"):
            e.fail("resolveme known before it asked")
        cl = Client(c)
        try:
            r = cl.exchange(request(95, extra=[d.DHCP6OptClientFQDN(fqdn="resolveme.lan."),
                                               d.DHCP6OptIA_NA(iaid=1)]))
        finally:
            cl.close()
        addrs = [a for a in ia_addr_of(r or b"")]
        if not addrs:
            e.fail("no address for the named client")
            return
        ok = wait_for(lambda: sorted(dns_query(dev.ns, "resolveme.lan")) == sorted(addrs), 5)
        if not ok:
            e.fail("resolveme.lan resolves to %r, expected %r\n%s\n%s" % (
                dns_query(dev.ns, "resolveme.lan"), addrs, read(log)[-1500:], leasefile(dev)))
        if sorted(dns_query(dev.ns, "resolveme")) != sorted(addrs):
            e.fail("the short name does not resolve")
    finally:
        dm.terminate()
        dm.wait(5)


def start_capture(c, tmp):
    pcap = os.path.join(tmp, "dhcpv6.pcap")
    cap = c.popen(["tshark", "-q", "-i", "c0", "-w", pcap, "-f", "udp port 546 or udp port 547"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    return cap, pcap


def check_capture(cap, pcap, e, fuzz_from):
    cap.terminate()
    cap.wait(10)
    # Every reply of the server, before the fuzz run (which answers mangled
    # client identifiers back): dissected without a malformed field.
    dec = subprocess.run(["tshark", "-r", pcap, "-V", "-Y", "udp.srcport == 547 && frame.time_epoch < %f" % fuzz_from],
                         capture_output=True, text=True).stdout
    n = dec.count("DHCPv6\n")
    if n < 8:
        e.fail("tshark saw only %d server messages" % n)
    # The one warning tshark has for a one-label search domain ("lan").
    dec = re.sub(r".*TLDs are rarely resolvable.*\n", "", dec)
    for bad in ("Malformed", "Expert Info (Warning", "Expert Info (Error"):
        if bad in dec:
            i = dec.index(bad)
            e.fail("tshark reports %s in a reply:\n%s" % (bad, dec[max(0, i - 2500):i + 200]))
    # After it, replies echo mangled client identifiers, which tshark rightly
    # calls malformed; their own structure must still be exact.
    after = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "udp.payload", "-Y",
                            "udp.srcport == 547 && frame.time_epoch >= %f" % fuzz_from],
                           capture_output=True, text=True).stdout.split()
    if len(after) < 10:
        e.fail("only %d replies during and after the fuzz run" % len(after))
    for hexdata in after:
        m = bytes.fromhex(hexdata.replace(":", ""))
        if not exact(m, 34 if m[:1] in (b"\x0c", b"\x0d") else 4):
            e.fail("reply with inexact option lengths: %s" % m.hex())
            break


def exact(m, start):
    """The options from `start` fill the message exactly (IAs too)."""
    i = start
    while i < len(m):
        if i + 4 > len(m):
            return False
        code, ln = int.from_bytes(m[i:i + 2], "big"), int.from_bytes(m[i + 2:i + 4], "big")
        if i + 4 + ln > len(m):
            return False
        if code in (3, 25) and not exact(m[i + 4:i + 4 + ln], 12):
            return False
        if code == 9:
            inner = m[i + 4:i + 4 + ln]
            if not exact(inner, 34 if inner[:1] in (b"\x0c", b"\x0d") else 4):
                return False
        i += 4 + ln
    return True


def main():
    tmp = tempfile.mkdtemp(prefix="vane-cdhcpd6.")
    os.chmod(tmp, 0o755)
    e = Env(tmp)
    try:
        with Netns("cd6r") as r, Netns("cd6c") as c:
            veth(r, "r0", c, "c0")
            c.run(["ip", "link", "set", "c0", "address", "02:00:00:00:00:01"], check=True)
            # Unicast tests reach the server's address directly.
            c.run(["ip", "-6", "route", "add", "2001:db8:1::1/128", "dev", "c0"], check=True)
            for cmd in (["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"],
                        ["ip", "addr", "add", "2001:db8:10::1/56", "dev", "r0", "nodad"]):
                r.run(cmd, check=True)
            state = {"interface": [H.iface_entry("lan", "r0")]}
            dev = H.Device(r, "", state)
            # The harness's directory is the one the daemon sees.
            trigger = os.path.join(dev.tmp, "trigger.sh")
            with open(trigger, "w") as f:
                # Stands in for the supervisor: hangs up the forwarder.
                f.write("#!/bin/sh\necho ran >>%s/trigger.out\n"
                        "[ -f /tmp/dnsmasq.pid ] && kill -HUP $(cat /tmp/dnsmasq.pid)\nexit 0\n" % dev.tmp)
            os.chmod(trigger, 0o755)
            dev.dhcp_conf = CONF % {"trigger": trigger}
            with dev:
                dev.wait_log("cdhcpd", 0.1) if False else None
                cap, pcap = start_capture(c, tmp)
                for check in CHECKS:
                    if check is check_scapy:
                        e.fuzz_from = time.time()
                    check(c, dev, e)
                check_capture(cap, pcap, e, getattr(e, "fuzz_from", time.time()))
                if e.failures and os.environ.get("CDHCPD_TEST_VERBOSE"):
                    print(dev.log()[-8000:])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in e.failures:
        print("FAIL:", f)
    return 1 if e.failures else 0


CHECKS = [check_dhclient, check_dhcpcd, check_dhcp6c, check_scapy, check_reconfigure, check_dnsmasq]

if __name__ == "__main__":
    sys.exit(main())
