"""cdhcpd as a DHCPv6 relay in front of Kea (ISC dhclient behind it gets
Kea's address, with the DNS servers rewritten to the LAN's own, hop counts
kept, and relay replies from strangers dropped), and cdhcpd as a server
behind WIDE dhcp6relay."""

import ipaddress
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
import cdhcpd_dhcpv6_test as T  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

RELAY_CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'

config dhcp 'wan'
	option interface 'wan'
	option master '1'
	option dhcpv6 'relay'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'relay'
	list dns '2001:db8:1::53'
"""

SERVER_CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '7'
	option leasefile '/tmp/hosts/cdhcpd'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'server'
"""


def kea(k, tmp):
    conf = {"Dhcp6": {
        "interfaces-config": {"interfaces": ["k0/2001:db8:100::1"]},
        "lease-database": {"type": "memfile", "persist": False},
        "data-directory": tmp,
        "server-id": {"type": "LL", "persist": False},
        "subnet6": [{"id": 1, "subnet": "2001:db8:1::/64",
                     "pools": [{"pool": "2001:db8:1::1000-2001:db8:1::1fff"}],
                     "option-data": [{"name": "dns-servers", "data": "2001:db8:100::53"}]}],
        "loggers": [{"name": "kea-dhcp6", "severity": "INFO",
                     "output_options": [{"output": os.path.join(tmp, "kea.log")}]}],
    }}
    path = os.path.join(tmp, "kea.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    env = dict(os.environ, KEA_PIDFILE_DIR=tmp, KEA_LOCKFILE_DIR=tmp)
    return k.popen(["kea-dhcp6", "-c", path], env=env, stdout=subprocess.DEVNULL,
                   stderr=open(os.path.join(tmp, "kea.err"), "w"))


def udp6(src, dst, sport, dport, payload):
    """An IPv6 packet with a UDP datagram and its checksum."""
    s, d = ipaddress.IPv6Address(src).packed, ipaddress.IPv6Address(dst).packed
    ln = 8 + len(payload)
    hdr = sport.to_bytes(2, "big") + dport.to_bytes(2, "big") + ln.to_bytes(2, "big")
    pseudo = s + d + ln.to_bytes(4, "big") + b"\x00\x00\x00\x11" + hdr + b"\x00\x00" + payload
    if len(pseudo) % 2:
        pseudo += b"\x00"
    total = sum(int.from_bytes(pseudo[i:i + 2], "big") for i in range(0, len(pseudo), 2))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    ck = (~total & 0xffff) or 0xffff
    ip = b"\x60\x00\x00\x00" + ln.to_bytes(2, "big") + b"\x11\x40" + s + d
    return ip + hdr + ck.to_bytes(2, "big") + payload


class ServerBridge:
    """Kea listens on ff02::1:2 and unicast addresses only; relay agents
    send to All_DHCP_Servers (ff05::1:3). This passes each such datagram on
    to Kea's unicast address with its source kept, so Kea answers the relay
    agent itself."""

    def __init__(self, k, kea_addr):
        import threading
        with k.entered():
            self.rx = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.rx.bind(("ff05::1:3", 547, 0, socket.if_nametoindex("k0")))
            mreq = ipaddress.IPv6Address("ff05::1:3").packed + socket.if_nametoindex("k0").to_bytes(4, "little")
            self.rx.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
            self.tx = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.kea = kea_addr
        self.rx.settimeout(0.2)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                data, src = self.rx.recvfrom(8192)
            except socket.timeout:
                continue
            except OSError:
                return
            self.tx.sendto(udp6(src[0].split("%")[0], self.kea, src[1], 547, data), (self.kea, 0))

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.rx.close()
        self.tx.close()


def relay_forw(hops, inner):
    link = ipaddress.IPv6Address("2001:db8:1::77").packed
    peer = ipaddress.IPv6Address("fe80::77").packed
    return bytes([12, hops]) + link + peer + b"\x00\x09" + len(inner).to_bytes(2, "big") + inner


def check_kea_relay(e):
    with Netns("rlk") as k, Netns("rlr") as r, Netns("rlc") as c:
        veth(k, "k0", r, "u0")
        veth(r, "r0", c, "c0")
        k.run(["ip", "addr", "add", "2001:db8:100::1/64", "dev", "k0", "nodad"], check=True)
        k.run(["ip", "addr", "add", "2001:db8:100::66/64", "dev", "k0", "nodad"], check=True)  # a stranger
        r.run(["ip", "addr", "add", "2001:db8:100::2/64", "dev", "u0", "nodad"], check=True)
        r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
        server = kea(k, e.tmp)
        bridge = ServerBridge(k, "2001:db8:100::1")
        cap_path = os.path.join(e.tmp, "k0.pcap")
        cap = k.popen(["tshark", "-q", "-i", "k0", "-w", cap_path, "-f", "udp port 547"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            state = {"interface": [H.iface_entry("wan", "u0"), H.iface_entry("lan", "r0")]}
            with H.Device(r, RELAY_CONF, state) as dev:
                time.sleep(1.5)
                rec = T.dhclient(c, e, "relay-na", ["-N"], "BOUND6", 20)
                if not re.search(r"BOUND6 addr=2001:db8:1::1[0-9a-f]{3}/128", rec):
                    e.fail("no address from Kea through the relay: %r\n%s" % (rec, dev.log()[-3000:]))
                if "dns=2001:db8:1::53" not in rec:
                    e.fail("DNS servers not rewritten to the LAN's own: %r" % rec)

                # Hop counts: 31 goes on as 32 (inside a new header), 32 stops.
                cl = T.Client(c)
                try:
                    inner = bytes(T.request(7, kind="SOLICIT"))
                    cl.send(relay_forw(31, inner))
                    cl.send(relay_forw(32, bytes(T.request(8, kind="SOLICIT"))))
                finally:
                    cl.close()

                # A relay reply nobody asked for, from a stranger on the master link.
                mark = dev.log_mark()
                with k.entered():
                    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                    s.bind(("2001:db8:100::66", 0))
                ifindex = int(out(r, ["cat", "/sys/class/net/r0/ifindex"]))
                reply = b"\x07\x99\x99\x99" + bytes(T.request(9))[4:]
                repl = bytes([13, 0]) + bytes(16) + ipaddress.IPv6Address("fe80::1234").packed + \
                    b"\x00\x12\x00\x04" + ifindex.to_bytes(4, "big") + \
                    b"\x00\x09" + len(reply).to_bytes(2, "big") + reply
                s.sendto(repl, ("2001:db8:100::2", 547))
                s.close()
                try:
                    dev.wait_log("Ignoring a DHCPv6-relay-reply from 2001:db8:100::66", 3, since=mark)
                except AssertionError as ex:
                    e.fail("stranger's relay reply: %s" % ex)
                if "to fe80::1234%lan" in dev.log()[mark:]:
                    e.fail("a stranger's relay reply was passed down")
                time.sleep(1)
        finally:
            cap.terminate()
            cap.wait(10)
            bridge.close()
            server.terminate()
            server.wait(10)
        os.chmod(e.tmp, 0o755)
        hops = subprocess.run(["tshark", "-r", cap_path, "-T", "fields", "-e", "dhcpv6.hopcount",
                               "-Y", "dhcpv6.msgtype == 12"], capture_output=True, text=True).stdout.split()
        if "32,31" not in hops:
            e.fail("no relay-forward with hop count 32 around the client's 31: %r" % hops)
        if any(h.startswith("33") for h in hops):
            e.fail("a message with hop count 32 was relayed on: %r" % hops)
        if not any(h == "0" for h in hops):
            e.fail("client messages not relayed with hop count 0: %r" % hops)
        mal = subprocess.run(["tshark", "-r", cap_path, "-V"], capture_output=True, text=True).stdout
        if "Malformed" in mal:
            e.fail("tshark: malformed relay traffic:\n" + mal[mal.index("Malformed") - 2000:][:2500])


def out(ns, cmd):
    return ns.run(cmd, capture_output=True, text=True).stdout


def check_wide_relay(e):
    with Netns("rws") as r, Netns("rwm") as m, Netns("rwc") as c:
        veth(r, "r0", m, "m0")
        veth(m, "m1", c, "c0")
        r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
        m.run(["ip", "addr", "add", "2001:db8:1::2/64", "dev", "m0", "nodad"], check=True)
        m.run(["ip", "addr", "add", "2001:db8:2::1/64", "dev", "m1", "nodad"], check=True)
        state = {"interface": [H.iface_entry("lan", "r0")]}
        with H.Device(r, SERVER_CONF, state) as dev:
            log = os.path.join(e.tmp, "dhcp6relay.log")
            relay = subprocess.Popen([H.SANDBOX, "--root", H.ROOT, "--netns", m.name, "--bind", e.tmp, "--",
                                      "dhcp6relay", "-f", "-D", "-r", "m0", "-s", "2001:db8:1::1",
                                      "-p", "/tmp/dhcp6relay.pid", "m1"],
                                     stdout=open(log, "w"), stderr=subprocess.STDOUT)
            try:
                time.sleep(1)
                rec = T.dhclient(c, e, "wide-na", ["-N"], "BOUND6", 20)
                if not re.search(r"BOUND6 addr=2001:db8:1::[0-9a-f]+/128", rec):
                    e.fail("no address through dhcp6relay: %r\n%s\n%s" % (rec, dev.log()[-3000:], T.read(log)[-2000:]))
                if "Sending a DHCPv6-relay-reply on lan" not in dev.log():
                    e.fail("the server answered no relay-forward")
                wait_for(lambda: "2001:db8:1::" in T.leasefile(dev), 2)
                lf = T.leasefile(dev)
                if "2001:db8:1::" not in lf:
                    e.fail("relayed binding missing from the lease file:\n" + lf)
            finally:
                relay.terminate()
                relay.wait(10)


def main():
    tmp = tempfile.mkdtemp(prefix="vane-cdhcpd6r.")
    os.chmod(tmp, 0o755)
    e = T.Env(tmp)
    try:
        check_kea_relay(e)
        check_wide_relay(e)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in e.failures:
        print("FAIL:", f)
    return 1 if e.failures else 0


if __name__ == "__main__":
    sys.exit(main())
