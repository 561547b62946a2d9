"""rozud6a against a DHCPv6 server written with scapy, which answers with
hostile replies: truncated IAs, foreign transaction, client and server ids,
options overrunning the message, T2 below T1, bad prefix excludes, a DNS
option of 17 bytes, lists of 1024 and 1040 bytes, a compression-pointer loop
and shell text in names; and Reconfigure with a valid and a wrong HMAC-MD5
digest and on a multicast address."""

import hashlib
import hmac
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rozud6a_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

import scapy.layers.dhcp6  # noqa: E402
from scapy.all import raw  # noqa: E402
from scapy.layers.dhcp6 import (DHCP6OptClientId, DHCP6OptDNSServers, DHCP6OptIA_NA,  # noqa: E402
                                DHCP6OptIA_PD, DHCP6OptIAAddress, DHCP6OptIAPrefix,
                                DHCP6OptReconfAccept, DHCP6OptServerId, DUID_LL, dhcp6_cls_by_type)

SERVER_DUID = raw(DHCP6OptServerId(duid=DUID_LL(lladdr="02:00:5e:00:53:01")))
KEY = bytes(range(0x40, 0x50))
ADDR = "2001:db8:1::5"
PREFIX = "2001:db8:50::"


def opt(code, data):
    return struct.pack("!HH", code, len(data)) + data


def ia_na(t1=1000, t2=2000, addr=ADDR, iaid=1):
    return raw(DHCP6OptIA_NA(iaid=iaid, T1=t1, T2=t2,
                             ianaopts=[DHCP6OptIAAddress(addr=addr, preflft=3000, validlft=4000)]))


def ia_prefix(prefix, plen, sub=b""):
    return opt(26, struct.pack("!IIB", 3000, 4000, plen) + socket.inet_pton(socket.AF_INET6, prefix) + sub)


def ia_pd(*prefixes, t1=1000, t2=2000, iaid=1):
    return opt(25, struct.pack("!III", iaid, t1, t2) + b"".join(prefixes))


def dns(*addrs):
    return opt(23, b"".join(socket.inet_pton(socket.AF_INET6, a) for a in addrs))


def auth_key():
    # Reconfigure key (RFC 8415 20.4): protocol 3, algorithm 1, RDM 0, type 1.
    return opt(11, bytes([3, 1, 0]) + b"\0" * 8 + b"\x01" + KEY)


def find_option(data, code):
    """The whole option `code` (header included) of a message, or b''."""
    i = 4
    while i + 4 <= len(data):
        c, n = struct.unpack("!HH", data[i:i + 4])
        if c == code:
            return data[i:i + 4 + n]
        i += 4 + n
    return b""


class Server(threading.Thread):
    """Answers every client message through `self.case`; records what it got."""

    def __init__(self, ns, ifname):
        super().__init__(daemon=True)
        self.ns, self.ifname = ns, ifname
        self.case = None
        self.got = []
        self.stop_flag = False
        self.ready = threading.Event()
        self.sock = None
        self.client = None  # (address, client id option)

    def run(self):
        with self.ns.entered():
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, self.ifname.encode())
            s.bind(("::", 547))
            idx = socket.if_nametoindex(self.ifname)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                         socket.inet_pton(socket.AF_INET6, "ff02::1:2") + struct.pack("@I", idx))
            s.settimeout(0.2)
            self.sock, self.idx = s, idx
            self.ready.set()
            while not self.stop_flag:
                try:
                    data, src = s.recvfrom(4096)
                except socket.timeout:
                    continue
                cls = dhcp6_cls_by_type.get(data[0])
                if cls is None:
                    continue
                msg = getattr(scapy.layers.dhcp6, cls)(data)
                cid = find_option(data, 1)
                self.got.append((data[0], msg))
                self.client = (src[0], cid)
                for out in (self.case(self, data[0], data, cid, msg) if self.case else []) or []:
                    s.sendto(out, (src[0], 546, 0, idx))

    def send(self, data, dst):
        self.sock.sendto(data, (dst, 546, 0, self.idx))

    def count(self, mtype):
        return sum(1 for t, _ in self.got if t == mtype)


def message(mtype, data, cid, options, trid=None, server=SERVER_DUID):
    trid = data[1:4] if trid is None else trid
    return bytes([mtype]) + trid + cid + server + b"".join(options)


def good_options(msg):
    out = [ia_na()]
    if msg.haslayer(DHCP6OptIA_PD):
        out.append(ia_pd(ia_prefix(PREFIX, 56)))
    return out + [dns("2001:db8::53")]


def standard(server, mtype, data, cid, msg, reply_options=None, first_reply=None):
    """Advertise for Solicit, Reply for the rest; first_reply(data, cid) may
    replace the first Reply to a Request."""
    if mtype == 1:
        return [message(2, data, cid, good_options(msg) + [raw(DHCP6OptReconfAccept())])]
    if mtype in (3, 5, 6, 11):
        if mtype == 3 and first_reply and server.count(3) == 1:
            return [first_reply(data, cid, msg)]
        opts = reply_options(msg) if reply_options else good_options(msg)
        return [message(7, data, cid, opts + [auth_key(), raw(DHCP6OptReconfAccept())])]
    return []


def first_bad(bad):
    return lambda server, mtype, data, cid, msg: standard(server, mtype, data, cid, msg, first_reply=bad)


def replying(options_of):
    return lambda server, mtype, data, cid, msg: standard(server, mtype, data, cid, msg, reply_options=options_of)


# Replies that must be ignored as a whole: the client retransmits its
# Request and binds with the good Reply that follows.
IGNORED = [
    ("IA_NA shorter than 12 bytes",
     lambda d, cid, m: message(7, d, cid, [opt(3, b"\0\0\0\1\0\0\0\0"), dns("2001:db8::66")])),
    ("IA_PD shorter than 12 bytes",
     lambda d, cid, m: message(7, d, cid, [ia_na(), opt(25, b"\0\0\0\1")])),
    ("wrong transaction id",
     lambda d, cid, m: message(7, d, cid, good_options(m), trid=bytes([d[1] ^ 0xFF, d[2], d[3]]))),
    ("wrong server id",
     lambda d, cid, m: message(7, d, cid, good_options(m),
                               server=raw(DHCP6OptServerId(duid=DUID_LL(lladdr="02:00:5e:00:53:99"))))),
    ("no server id", lambda d, cid, m: message(7, d, cid, good_options(m), server=b"")),
    ("wrong client id",
     lambda d, cid, m: message(7, d, raw(DHCP6OptClientId(duid=DUID_LL(lladdr="02:00:5e:00:53:77"))), good_options(m))),
    ("no client id", lambda d, cid, m: message(7, d, b"", good_options(m))),
    ("option overrunning the message",
     lambda d, cid, m: message(7, d, cid, good_options(m) + [struct.pack("!HH", 23, 64) + b"\0" * 16])),
    ("IA Address outside an IA",
     lambda d, cid, m: message(7, d, cid, good_options(m) + [raw(DHCP6OptIAAddress(addr="2001:db8::66"))])),
    ("an Advertise answering a Request",
     lambda d, cid, m: message(2, d, cid, good_options(m))),
]

LOOP_NAME = b"\x03lan\x00" + b"\x03bad\xc0\x00"  # the second name points back at itself
SHELL_NAME = b"\x0e$(touch pwned)\x04`id`\x00"
FOUR_PREFIX_EXCLUDE_BAD = ia_prefix("2001:db8:60::", 56, opt(67, bytes([48, 0])))  # shorter than the prefix
SHORT_EXCLUDE = ia_prefix("2001:db8:70::", 48, opt(67, bytes([64, 1])))  # a /48 needs two subnet-id bytes
GOOD_EXCLUDE = ia_prefix("2001:db8:80::", 56, opt(67, bytes([64, 0x2a])))

# Replies that are used, with what the environment must show.
USED = [
    ("T2 below T1: that IA is ignored",
     lambda m: [ia_na(t1=2000, t2=1000), ia_pd(ia_prefix(PREFIX, 56)), dns("2001:db8::53")],
     lambda env: env["ADDRESSES"] == "" and env["PREFIXES"].startswith(PREFIX + "/56,")),
    ("bad prefix excludes drop their prefixes",
     lambda m: [ia_na(), ia_pd(FOUR_PREFIX_EXCLUDE_BAD, SHORT_EXCLUDE, GOOD_EXCLUDE)],
     lambda env: env["PREFIXES"].split(",")[0] == "2001:db8:80::/56" and " " not in env["PREFIXES"] and
     env["PREFIXES"].endswith(",excluded=2001:db8:80:2a::/64")),
    ("a DNS option of 17 bytes changes nothing",
     lambda m: [ia_na(), opt(23, b"\x20\x01" + b"\0" * 14 + b"\x53")],
     lambda env: env["RDNSS"] == "" and "OPTION_23" not in env),
    ("a DNS list of 1024 bytes fits",
     lambda m: [ia_na(), dns(*["2001:db8::%x" % i for i in range(1, 65)])],
     lambda env: len(env["RDNSS"].split()) == 64),
    ("a DNS list of 1040 bytes is dropped",
     lambda m: [ia_na(), dns(*["2001:db8::%x" % i for i in range(1, 66)])],
     lambda env: env["RDNSS"] == "" and env["ADDRESSES"] != ""),
    ("a compression-pointer loop ends the name list",
     lambda m: [ia_na(), opt(24, LOOP_NAME)],
     lambda env: env["DOMAINS"] == "lan"),
    ("shell text in names stays escaped data",
     lambda m: [ia_na(), opt(24, SHELL_NAME), opt(64, SHELL_NAME)],
     lambda env: env["DOMAINS"] == "\\$\\(touch\\032pwned\\).`id`" and env["AFTR"] == env["DOMAINS"]),
    ("SOL_MAX_RT outside 60-86400 is neither used nor exported",
     lambda m: [ia_na(), opt(82, struct.pack("!I", 10)), opt(83, struct.pack("!I", 100000))],
     lambda env: "OPTION_82" not in env and "OPTION_83" not in env and env["ADDRESSES"] != ""),
    ("an unknown option is exported",
     lambda m: [ia_na(), opt(0x1f4, b"\xab\xba")],
     lambda env: env.get("OPTION_500") == "abba"),
]


def reconfigure(cid, key, renew=5, corrupt=False):
    body = cid + SERVER_DUID + opt(19, bytes([renew]))
    auth = opt(11, bytes([3, 1, 0]) + struct.pack("!Q", int(time.time())) + b"\x02" + b"\0" * 16)
    msg = bytes([10, 0, 0, 0]) + body + auth
    digest = hmac.new(key, msg, hashlib.md5).digest()
    if corrupt:
        digest = bytes([digest[0] ^ 1]) + digest[1:]
    return msg[:-16] + digest


def run_case(t, c, srv, tmp, name, case, args, expect):
    srv.case = case
    srv.got = []
    tag = "case%d" % len(os.listdir(tmp))
    cl = H.Client(c, "c0", tmp, args + ["-S1"], tag=tag)
    with cl:
        try:
            env = cl.wait_state("bound", timeout=15)
        except AssertionError as e:
            t.check(name, False, e)
            return None
        ok, detail = expect(cl, env)
        t.check(name, ok, detail)
    return cl


def main():
    H.skip_unless_ready()
    t = H.Checks()
    tmp = tempfile.mkdtemp(prefix="vane-rozud6a-scapy.")
    try:
        with Netns("yc") as c, Netns("ys") as s:
            veth(c, "c0", s, "s0")
            H.wait_link(s, "s0")
            srv = Server(s, "s0")
            srv.start()
            srv.ready.wait(5)

            for name, bad in IGNORED:
                run_case(t, c, srv, tmp, "ignored: " + name, first_bad(bad), ["-P0"],
                         lambda cl, env: (env["ADDRESSES"].startswith(ADDR + "/128,") and
                                          cl.log().count("Got a valid REPLY") == 1 and srv.count(3) >= 2,
                                          (env, srv.count(3), cl.log()[-1500:])))

            for name, options_of, check in USED:
                run_case(t, c, srv, tmp, "used: " + name, replying(options_of), ["-P0"],
                         lambda cl, env, check=check: (check(env), env))
            t.check("nothing from the wire ran as a command",
                    not any(os.path.exists(os.path.join(d, "pwned")) for d in (tmp, os.getcwd(), "/")))

            # Reconfigure: only with the key the Reply carried, only unicast.
            srv.case = lambda server, mtype, data, cid, msg: standard(server, mtype, data, cid, msg)
            srv.got = []
            with H.Client(c, "c0", tmp, ["-S1"], tag="reconf") as cl:
                cl.wait_state("bound")
                addr, cid = srv.client
                for label, pkt, dst in (("a wrong digest", reconfigure(cid, KEY, corrupt=True), addr),
                                        ("another key", reconfigure(cid, bytes(16)), addr),
                                        ("a multicast destination", reconfigure(cid, KEY), "ff02::1")):
                    srv.send(pkt, dst)
                    time.sleep(1.5)
                    t.check("Reconfigure with %s is ignored" % label, srv.count(5) == 0, cl.log()[-1500:])
                n = len(cl.calls())
                srv.send(reconfigure(cid, KEY), addr)
                cl.wait_state("updated", since=n, timeout=10)
                t.check("a valid Reconfigure makes the client renew",
                        "Need to respond with RENEW in reply to RECONFIGURE" in cl.log() and srv.count(5) == 1,
                        cl.log()[-1500:])
                n = len(cl.calls())
                srv.send(reconfigure(cid, KEY, renew=6), addr)
                cl.wait_state("updated", since=n, timeout=10)
                t.check("a Reconfigure asking for Rebind makes the client rebind",
                        srv.count(6) == 1, cl.log()[-1500:])
            srv.stop_flag = True
            srv.join(2)
    finally:
        if os.environ.get("ROZUD6A_TEST_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    t.finish()


if __name__ == "__main__":
    main()
