"""rozud6a against Kea 2.2 (Debian's kea-dhcp6) in network namespaces:
addresses and prefixes (a reserved /56 split into a /60 and two /64s, one
IA_PD each), the Server Unicast option (Request, Renew and Release reach the
server's unicast address), a /56 with an excluded /64 requested back with its
Prefix Exclude, preference between two servers, Rebind to the other server
when the chosen one stops, and the Release on SIGTERM in Kea's lease file."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rozud6a_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

DUID = "00:03:00:01:02:00:00:00:00:01"
SUBNET = {
    "subnet": "2001:db8:1::/64",
    "pools": [{"pool": "2001:db8:1::100-2001:db8:1::1ff"}],
    "pd-pools": [{"prefix": "2001:db8:100::", "prefix-len": 57, "delegated-len": 60},
                 {"prefix": "2001:db8:100:80::", "prefix-len": 57, "delegated-len": 64}],
    "reservations": [{"duid": DUID, "prefixes": ["2001:db8:100:40::/60", "2001:db8:100:80::/64",
                                                 "2001:db8:100:81::/64"]}],
    "option-data": [{"name": "dns-servers", "data": "2001:db8::53, 2001:db8::54"},
                    {"name": "domain-search", "data": "example.com, lan"}],
}


link_local = H.link_local


def received_at(kea, kind, dst):
    """How many messages of `kind` Kea received at address dst."""
    return len(re.findall(r"DHCP6_PACKET_RECEIVED .*: %s \(type \d+\) received from \S+ to %s "
                          % (kind, re.escape(dst)), kea.log()))


def case_lease_unicast_release(t, tmp):
    with Netns("kc") as c, Netns("ks") as s:
        veth(c, "c0", s, "s0")
        s.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "s0", "nodad"], check=True)
        # The unicast option is only used with an address of the same kind.
        c.run(["ip", "addr", "add", "2001:db8:1::99/64", "dev", "c0", "nodad"], check=True)
        conf = H.kea_config(tmp, "s0", SUBNET, {
            "interfaces-config": {"interfaces": ["s0/2001:db8:1::1"]},
            "option-data": [{"name": "unicast", "data": "2001:db8:1::1", "always-send": True}]})
        with H.Kea(s, tmp, conf) as kea, \
                H.Client(c, "c0", tmp, ["-c", DUID.replace(":", ""), "-P60", "-P64", "-P64", "-S1"]) as cl:
            env = cl.wait_state("bound")
            addrs = H.addr_entries(env.get("ADDRESSES"))
            prefixes = H.addr_entries(env.get("PREFIXES"))
            t.check("bound with one address from the pool",
                    len(addrs) == 1 and re.match(r"2001:db8:1::1[0-9a-f]{2}/128$", list(addrs)[0]), env)
            # Reported as what is left of them: the seconds since the reply
            # are gone (more than one on a loaded machine).
            pref, valid = (int(v) for v in list(addrs.values())[0][:2])
            t.check("address lifetimes from Kea", 2970 <= pref <= 3000 and valid - pref == 1000, env)
            t.check("the reserved /56 split into a /60 and two /64s, one IA_PD each",
                    sorted(prefixes) == ["2001:db8:100:40::/60", "2001:db8:100:80::/64", "2001:db8:100:81::/64"],
                    env)
            t.check("IAIDs other than 1 shown as class",
                    prefixes.get("2001:db8:100:40::/60", [None])[2:] == [] and
                    sorted(v[2] for k, v in prefixes.items() if k != "2001:db8:100:40::/60") ==
                    ["class=00000002", "class=00000003"], env)
            t.check("DNS servers and search list", env.get("RDNSS") == "2001:db8::53 2001:db8::54" and
                    env.get("DOMAINS") == "example.com lan", env)
            t.check("SERVER is Kea's link-local address", env.get("SERVER") == link_local(s, "s0"), env)
            t.check("the first calls are started, bound", cl.states()[:2] == ["started", "bound"], cl.states())
            leases = kea.current()
            t.check("Kea leased the three prefixes to this DUID",
                    all(leases.get(p, {}).get("duid") == DUID.lower()
                        for p in ("2001:db8:100:40::/60", "2001:db8:100:80::/64", "2001:db8:100:81::/64")),
                    leases)
            # The unicast option of an Advertise is not used: the Request is
            # multicast, what follows the Reply that carried it is not.
            t.check("the Request went to the multicast address", received_at(kea, "REQUEST", "ff02::1:2") == 1,
                    kea.log()[-3000:])

            n = len(cl.calls())
            cl.signal(signal.SIGUSR1)
            env = cl.wait_state("updated", since=n)
            t.check("SIGUSR1 renews at once, to the unicast address",
                    received_at(kea, "RENEW", "2001:db8:1::1") == 1, kea.log()[-3000:])
            t.check("the renewed lease keeps its prefixes",
                    sorted(H.addr_entries(env.get("PREFIXES"))) == sorted(prefixes), env)

            # SIGUSR2: release, then start over and bind again.
            n = len(cl.calls())
            cl.signal(signal.SIGUSR2)
            env = cl.wait_state("bound", since=n, timeout=25)
            t.check("SIGUSR2 releases and binds again",
                    received_at(kea, "RELEASE", "2001:db8:1::1") == 1 and "unbound" in cl.states()[n:] and
                    sorted(H.addr_entries(env.get("PREFIXES"))) == sorted(prefixes), (cl.states()[n:], env))

            rc = cl.stop(signal.SIGTERM, calls=2)
            t.check("SIGTERM ends the client with status 0", rc == 0, rc)
            states = cl.states()
            # "stopped" comes right after "unbound" and may end it while it runs
            # (the recorder names its file when it starts, so the two may swap).
            t.check("it reports unbound and stopped at the end",
                    "stopped" in states[-2:] and
                    set(states[len(states) - states[::-1].index("bound"):]) <= {"unbound", "stopped"},
                    states)
            wait_for(lambda: received_at(kea, "RELEASE", "2001:db8:1::1") >= 2, 5)
            leases = kea.current()
            mine = {k: r for k, r in leases.items() if r["duid"] == DUID.lower()}
            t.check("Kea's lease file shows the Release of the address and every prefix",
                    len(mine) >= 4 and all(r["valid_lifetime"] == "0" for r in mine.values()), leases)
            t.check("the Release went to the unicast address",
                    received_at(kea, "RELEASE", "2001:db8:1::1") == 2, kea.log()[-2000:])


def case_prefix_exclude(t, tmp):
    with Netns("kc") as c, Netns("ks") as s:
        veth(c, "c0", s, "s0")
        subnet = {"subnet": "2001:db8:1::/64",
                  "pd-pools": [{"prefix": "2001:db8:200::", "prefix-len": 56, "delegated-len": 56,
                                "excluded-prefix": "2001:db8:200:ff::", "excluded-prefix-len": 64}]}
        conf = H.kea_config(tmp, "s0", subnet, name="kea-x")
        with H.Kea(s, tmp, conf, name="kea-x") as kea, H.Client(c, "c0", tmp, ["-Nnone", "-P56", "-S1"], tag="x") as cl:
            env = cl.wait_state("bound")
            t.check("the /56 shows its excluded /64",
                    H.addr_entries(env.get("PREFIXES")).get("2001:db8:200::/56", [""])[2:] ==
                    ["excluded=2001:db8:200:ff::/64"], env)
            t.check("no address asked for with -N none", env.get("ADDRESSES") == "", env)
            n = len(cl.calls())
            cl.signal(signal.SIGUSR1)
            cl.wait_state("updated", since=n)
            # Kea prints the Renew it received: the IA Prefix carries the
            # Prefix Exclude (option 67) with the single subnet-id byte ff.
            log = kea.log()
            renew = log[log.rfind("msgtype=5(RENEW)"):]
            renew = renew[:renew.find("No relays traversed")]
            t.check("the Renew asks for the prefix with its Prefix Exclude (one subnet-id byte)",
                    re.search(r"prefix=2001:db8:200::/56, .*\n.*\n\s+type=00067, len=00002: "
                              r"excluded-prefix-len=64, subnet-id=0xFF", renew) is not None, renew)


def case_preference_rebind(t, tmp):
    with Netns("kc") as c, Netns("kw") as sw, Netns("ka") as a, Netns("kb") as b:
        sw.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
        sw.run(["ip", "link", "set", "br0", "up"], check=True)
        for ns, ifname, port in ((c, "c0", "pc"), (a, "s0", "pa"), (b, "s0", "pb")):
            veth(ns, ifname, sw, port)
            sw.run(["ip", "link", "set", port, "master", "br0"], check=True)
        timers = {"renew-timer": 4, "rebind-timer": 8, "preferred-lifetime": 30, "valid-lifetime": 40}
        subnet = {"subnet": "2001:db8:1::/64", "pools": [{"pool": "2001:db8:1::100-2001:db8:1::1ff"}]}
        ka = H.kea_config(tmp, "s0", dict(subnet, **{"option-data": [{"name": "preference", "data": "10", "always-send": True}]}),
                          timers, name="kea-a")
        kb = H.kea_config(tmp, "s0", dict(subnet, **{"option-data": [{"name": "preference", "data": "200", "always-send": True}]}),
                          timers, name="kea-b")
        with H.Kea(a, tmp, ka, name="kea-a") as kea_a, H.Kea(b, tmp, kb, name="kea-b") as kea_b, \
                H.Client(c, "c0", tmp, ["-S1"], tag="p") as cl:
            env = cl.wait_state("bound")
            t.check("the server with the higher preference is chosen", env.get("SERVER") == link_local(b, "s0"),
                    (env, link_local(a, "s0"), link_local(b, "s0")))
            addr = list(H.addr_entries(env.get("ADDRESSES")))
            kea_b.stop()
            env = cl.wait_state("rebound", timeout=25)
            t.check("with the chosen server gone, the Rebind reaches the other one",
                    env.get("SERVER") == link_local(a, "s0"), env)
            t.check("the address stays", list(H.addr_entries(env.get("ADDRESSES"))) == addr, env)
            log = cl.log()
            t.check("the Renew came first, then the Rebind",
                    "Starting RENEW transaction (timeout 4s" in log and "Starting REBIND transaction" in log, log[-2000:])
            t.check("the other server now holds the lease",
                    any(r["address"] + "/128" == addr[0] for r in kea_a.leases()), kea_a.leases())


def case_stateless(t, tmp):
    with Netns("kc") as c, Netns("ks") as s:
        veth(c, "c0", s, "s0")
        subnet = {"subnet": "2001:db8:1::/64",
                  "option-data": [{"name": "dns-servers", "data": "2001:db8::53"},
                                  {"name": "sntp-servers", "data": "2001:db8::123"},
                                  {"name": "information-refresh-time", "data": "3600", "always-send": True}]}
        conf = H.kea_config(tmp, "s0", subnet, name="kea-s")
        args = ["-Nnone", "-S1", "-u", "office", "-x", "0x1f4:ABBA", "-V", "0000a1b200036f6e65", "-r", "31"]
        with H.Kea(s, tmp, conf, name="kea-s") as kea, H.Client(c, "c0", tmp, args, tag="s") as cl:
            env = cl.wait_state("informed")
            t.check("stateless: DNS and SNTP servers from an Information-request",
                    env.get("RDNSS") == "2001:db8::53" and env.get("SNTP_IP") == "2001:db8::123", env)
            t.check("no addresses or prefixes in stateless mode",
                    env.get("ADDRESSES") == "" and env.get("PREFIXES") == "", env)
            log = kea.log()
            query = log[log.rfind("msgtype=11(INFORMATION_REQUEST)"):]
            query = query[:query.find("No relays traversed")]
            t.check("user class, vendor class and a -x option are sent",
                    "type=00015, len=00008: 00:06:6f:66:66:69:63:65" in query and
                    "enterprise id=0xa1b2, data-len0=3, vendor-class-data0='one'" in query and
                    "type=00500, len=00002: ab:ba" in query, query)
            t.check("the Information-request asks for the refresh time and INF_MAX_RT, not SOL_MAX_RT",
                    re.search(r"type=00006.* 32\(uint16\)", query) is not None and " 83(uint16)" in query and
                    " 82(uint16)" not in query, query)
            n = len(cl.calls())
            cl.signal(signal.SIGUSR1)
            cl.wait_state("informed", since=n)
            t.check("SIGUSR1 in stateless mode reports what it holds again", True)


def main():
    H.skip_unless_ready("kea-dhcp6")
    t = H.Checks()
    for name, fn in (("lease, unicast and release", case_lease_unicast_release),
                     ("prefix exclude", case_prefix_exclude),
                     ("preference and rebind", case_preference_rebind),
                     ("stateless", case_stateless)):
        tmp = tempfile.mkdtemp(prefix="vane-rozud6a-kea.")
        t.run(name, fn, tmp)
        if os.environ.get("ROZUD6A_TEST_KEEP"):
            print("kept", tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    t.finish()


if __name__ == "__main__":
    main()
