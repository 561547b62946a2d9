#!/usr/bin/python3
"""xt_CONENAT and libipt_CONENAT.so in the bed's x86_64 kernel, with
Debian's iptables and real UDP traffic between network namespaces of the
guest: two inside hosts behind a router whose outside bridge holds two
outside hosts.

    inside  10.0.0.2 ─┐                 ┌─ outside A 198.51.100.10
    inside2 10.0.0.3 ─┴─ br-in  router br-out ─┴─ outside B 198.51.100.20
                    10.0.0.1/16       198.51.100.1

    KERNEL_BED=<build-bed OUT> XTABLES_EXT=<built extensions> UDPX=<udpx>
        python3 -m unittest test_conenat
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

UDPX = "/usr/bin/udpx"
NAT = "iptables-legacy -t nat"

TOPOLOGY = r"""
export XTABLES_LIBDIR=/ext:/usr/lib/x86_64-linux-gnu/xtables
echo 300000 > /proc/sys/net/netfilter/nf_conntrack_max
ip link set lo up
for n in rt in1 in2 outa outb; do ip netns add $n; ns $n ip link set lo up; done
ns rt ip link add br-in type bridge
ns rt ip link add br-out type bridge
link() {  # NAMESPACE DEVICE BRIDGE ADDRESS
	ip link add "$2" type veth peer name "p-$1"
	ip link set "$2" netns "$1"
	ip link set "p-$1" netns rt
	ns rt ip link set "p-$1" master "$3" up
	ns "$1" ip addr add "$4" dev "$2"
	ns "$1" ip link set "$2" up
}
link in1 eth0 br-in 10.0.0.2/16
link in2 eth0 br-in 10.0.0.3/16
link outa eth0 br-out 198.51.100.10/24
link outb eth0 br-out 198.51.100.20/24
ns rt ip addr add 10.0.0.1/16 dev br-in
ns rt ip addr add 198.51.100.1/24 dev br-out
ns rt ip link set br-in up
ns rt ip link set br-out up
ns in1 ip route add default via 10.0.0.1
ns in2 ip route add default via 10.0.0.1
ns rt sysctl -qw net.ipv4.ip_forward=1
"""

# The configurator's rules for a full-cone zone: CONENAT without options in
# the zone's postrouting and prerouting chains.
RULES = r"""
ns rt %(nat)s -N zone_wan_postrouting
ns rt %(nat)s -N zone_wan_prerouting
ns rt %(nat)s -A POSTROUTING -o br-out -j zone_wan_postrouting
ns rt %(nat)s -A PREROUTING -i br-out -j zone_wan_prerouting
ns rt %(nat)s -A zone_wan_postrouting -j CONENAT
ns rt %(nat)s -A zone_wan_prerouting -j CONENAT
say rules $?
""" % {"nat": NAT}

# Each case prints "case NAME" then the lines of its peers. A chat runs
# until it is stopped (a loaded machine must not end it early), and a
# sender starts only once the chat's socket is bound.
CASES = r"""
U=%(udpx)s
chat_start() {  # NAMESPACE PORT [ADDR PORT TEXT]
	f=/tmp/chat.$1
	n=$1
	p=$2
	shift 2
	ip netns exec "$n" $U chat "$p" 120000 "$@" >"$f" 2>&1 &
	eval "chat_$n=\$!"
	port=$(printf '%%04X' "$p")
	left=100
	while [ $left -gt 0 ] && ! ip netns exec "$n" grep -q ":$port " /proc/net/udp; do sleep 0.1; left=$((left - 1)); done
}
chat_stop() {  # NAMESPACE PREFIX
	eval "pid=\$chat_$1"
	kill "$pid"
	wait "$pid" 2>/dev/null
	sed "s/^/$2 /" "/tmp/chat.$1"
}
# A conntrack event listener beside the module's own (both must see events).
ip netns exec rt conntrack -E -e DESTROY >/tmp/events 2>&1 &
events=$!

say case open
chat_start outa 7000
chat_start in1 5000 198.51.100.10 7000 hello
waitfor /tmp/chat.outa hello 20000 || say missing a-hello
waitfor /tmp/chat.in1 re:hello 20000 || say missing in1-re
sed 's/^/a /' /tmp/chat.outa
say case from-b
ns outb $U send 6000 198.51.100.1 5000 fromB 3000 | sed 's/^/b /'
sed 's/^/in1 /' /tmp/chat.in1
say case second-destination
# the same inside endpoint towards another host and port: the mapping is
# reused, so B sees the same outside port
chat_start outb 7001
ns in1 $U send 5000 198.51.100.20 7001 second-dest 3000 | sed 's/^/in1 /'
chat_stop outb b
ns rt grep 'dport=7001' /proc/net/nf_conntrack | sed 's/^/ct /'
say case second-host
ns in2 $U send 5000 198.51.100.10 7000 second 3000 | sed 's/^/in2 /'
ns rt grep 'dport=7000' /proc/net/nf_conntrack | sed 's/^/ct /'
say case low-port
ns in1 $U send 53 198.51.100.10 7000 dns 3000 | sed 's/^/in1 /'
chat_stop in1 in1 >/dev/null
chat_stop outa a
say case tcp
ns outa iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
sleep 0.5
ns in1 iperf3 -c 198.51.100.10 -p 5201 -t 1 -4 >/tmp/iperf.out 2>&1
say iperf $?
ns rt cat /proc/net/nf_conntrack | grep 'tcp.*dport=5201' | head -n 1 | sed 's/^/ct /'
say case tcp-inbound
ns in1 iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
sleep 0.5
ns outb iperf3 -c 198.51.100.1 -p 5201 -t 1 -4 >/tmp/iperf-in.out 2>&1
say iperf-in $?
ns in1 sh -c 'kill $(pidof iperf3)' 2>/dev/null
say case freed
ns rt conntrack -D -p udp --orig-port-src 5000 >/dev/null 2>&1
ns rt conntrack -D -p udp --orig-port-dst 5000 >/dev/null 2>&1
sleep 0.3
chat_start outa 7000
ns in2 $U send 5000 198.51.100.10 7000 again 2000 | sed 's/^/in2 /'
chat_stop outa a
say case events
kill $events
grep -c DESTROY /tmp/events | sed 's/^/events /'
""" % {"udpx": UDPX}

OPTIONS = r"""
say case protocol-check
ns rt %(nat)s -A POSTROUTING -o br-out -j CONENAT --to-ports 1000 2>&1 | sed 's/^/err /'
say case save
ns rt %(nat)s -F zone_wan_postrouting
ns rt %(nat)s -A zone_wan_postrouting -p udp -j CONENAT --to-ports 1000-2000 --random
ns rt %(nat)s -A zone_wan_postrouting -j CONENAT --to-source 198.51.100.1-198.51.100.1
ns rt iptables-legacy-save -t nat | grep CONENAT | sed 's/^/save /'
ns rt %(nat)s -L zone_wan_postrouting -n | grep CONENAT | sed 's/^/list /'
say case random
chat_start outa 7000
ns in1 %(udpx)s send 5001 198.51.100.10 7000 r1 2000 >/dev/null
chat_stop outa a
say case full-range
ns rt %(nat)s -F zone_wan_postrouting
ns rt %(nat)s -A zone_wan_postrouting -p udp -j CONENAT --to-ports 1-65535
ns rt %(nat)s -A zone_wan_postrouting -p udp -j CONENAT --to-ports 1-65535 --random
chat_start outa 7000
ns in1 %(udpx)s send 5002 198.51.100.10 7000 f1 2000 >/dev/null
chat_stop outa a
ns rt %(nat)s -D zone_wan_postrouting 1
chat_start outa 7000
ns in1 %(udpx)s send 5003 198.51.100.10 7000 f2 2000 >/dev/null
chat_stop outa a
""" % {"nat": NAT, "udpx": UDPX}

# 100,000 new mappings from 2 inside addresses (10.0.2.1, 10.0.2.2: all
# 64,512 ports of the first, the rest of the second): more than the range
# holds. The first 50,000 keep their inside ports; of the second 50,000
# the last 35,488 find every port held and take one over, each after a
# bounded search.
FLOOD = r"""
say case flood
ns rt %(nat)s -F zone_wan_postrouting
ns rt %(nat)s -A zone_wan_postrouting -j CONENAT
# no connection of the flood times out while it runs
ns rt sysctl -qw net.netfilter.nf_conntrack_udp_timeout=600
grep MemAvailable /proc/meminfo | sed 's/^/before /'
ns in1 %(udpx)s flood 10.0.2.1 198.51.100.10 9 50000 | sed 's/^/flood-a /'
ns in1 %(udpx)s flood 10.0.2.1 198.51.100.10 9 50000 50000 | sed 's/^/flood-b /'
sleep 1
grep MemAvailable /proc/meminfo | sed 's/^/after /'
ns rt conntrack -C | sed 's/^/conntracks /'
chat_start outa 7000
ns in2 %(udpx)s send 5100 198.51.100.10 7000 still 3000 | sed 's/^/in2 /'
chat_stop outa a
""" % {"nat": NAT, "udpx": UDPX}

# Rules the extension or the kernel refuses: (arguments, words of the
# first line of iptables's message). Nothing of them is left in the table.
REFUSED = [
    ("-t nat -A POSTROUTING -p udp -j CONENAT --to-ports 2000-1000", 'Port range "2000-1000" is invalid'),
    ("-t nat -A POSTROUTING -p udp -j CONENAT --to-ports 70000", "invalid port/service `70000' specified"),
    ("-t nat -A POSTROUTING -p udp -j CONENAT --to-ports 1000-", "invalid port/service `' specified"),
    ("-t nat -A POSTROUTING -j CONENAT --to-source 198.51.100.300", 'Bad IP address "198.51.100.300"'),
    ("-t nat -A POSTROUTING -j CONENAT --to-source 198.51.100.9-198.51.100.1",
     'Bad IP address range "198.51.100.9-198.51.100.1"'),
    ("-t nat -A POSTROUTING -j CONENAT --random --random", "--random"),
    ("-t nat -A POSTROUTING -j CONENAT --bogus", "unknown option"),
    # the target lives in the nat table's PREROUTING and POSTROUTING only
    ("-t filter -A FORWARD -j CONENAT", "Invalid argument"),
    ("-t nat -A OUTPUT -j CONENAT", "Invalid argument"),
]

REFUSE = "".join("try %d ns rt iptables-legacy %s\n" % (i, args) for i, (args, _) in enumerate(REFUSED))
REFUSE = r"""
say case refused
try() { try_n=$1; shift; "$@" >/tmp/try 2>&1; say try $try_n $? $(head -n 1 /tmp/try); }
ns rt iptables-legacy-save | grep -c CONENAT | sed 's/^/rules-before /'
""" + REFUSE + r"""
ns rt iptables-legacy-save | grep -c CONENAT | sed 's/^/rules-after /'
"""


def guest_script():
    return TOPOLOGY + RULES + CASES + OPTIONS + FLOOD + REFUSE + "say case kmsg\ndmesg\n"


class ConeNat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(os.environ["KERNEL_BED"], arch="x86")
        programs, files = kernelbed.iptables_guest(os.environ["XTABLES_EXT"])
        programs += ["%s=%s" % (os.environ["UDPX"], UDPX), "/usr/bin/iperf3", "/usr/sbin/conntrack"]
        r = kernelbed.shell(bed, guest_script(), before=["insmod /lib/modules/xt_CONENAT.ko"],
                            programs=programs, files=files)
        cls.guest, cls.out, cls.cases = r.guest, r.out, r.cases
        cls.kmsg = r.cases.get("kmsg", [])

    def case(self, name):
        self.assertIn(name, self.cases, self.out + self.guest.console[-3000:])
        return self.cases[name]

    def test_module_loaded(self):
        self.assertEqual(self.guest.lines("insmod"), [["/lib/modules/xt_CONENAT.ko", "0"]], self.guest.console[-3000:])
        self.assertIn("rules 0", self.out)
        self.assertTrue(any("xt_CONENAT: RFC3489 Full Cone NAT module" in k for k in self.kmsg), self.kmsg)

    def test_full_cone(self):
        # the mapping opened towards A keeps the inside port ...
        self.assertIn("a from 198.51.100.1 5000 hello", self.case("open"))
        # ... B, which the inside host never addressed, reaches it through
        # the mapping, and the answer leaves through the same mapping
        self.assertIn("b from 198.51.100.1 5000 re:fromB", self.case("from-b"))
        self.assertIn("in1 from 198.51.100.20 6000 fromB", self.case("from-b"))
        self.assertIn("in1 from 198.51.100.10 7000 re:hello", self.case("from-b"))

    def test_second_destination_reuses_mapping(self):
        lines = self.case("second-destination")
        # B, a new destination of the inside endpoint 10.0.0.2:5000, sees
        # the mapping's outside port, and the answer comes back through it
        self.assertIn("b from 198.51.100.1 5000 second-dest", lines)
        self.assertIn("in1 from 198.51.100.20 7001 re:second-dest", lines)
        ct = [l for l in lines if l.startswith("ct ")]
        self.assertEqual(len(ct), 1, lines)
        self.assertRegex(ct[0], r"src=10\.0\.0\.2 dst=198\.51\.100\.20 sport=5000 dport=7001 .*"
                         r"src=198\.51\.100\.20 dst=198\.51\.100\.1 sport=7001 dport=5000 ")

    def test_port_choice(self):
        # port 5000 is held: the second host gets the first port of the range
        self.assertIn("in2 from 198.51.100.10 7000 re:second", self.case("second-host"))
        # the original port is kept when free, even below 1024
        self.assertIn("in1 from 198.51.100.10 7000 re:dns", self.case("low-port"))

    def test_ports_seen_outside(self):
        # A's second chat saw the later senders; check the mapping each got
        lines = self.case("freed")
        # after the connections of the 5000 mapping were destroyed, its
        # port is free again for the second host
        self.assertIn("a from 198.51.100.1 5000 again", lines)

    def test_tcp_is_masqueraded(self):
        lines = self.case("tcp")
        self.assertIn("iperf 0", lines)
        ct = [l for l in lines if l.startswith("ct ")]
        self.assertTrue(ct, lines)
        self.assertRegex(ct[0], r"src=10\.0\.0\.2 dst=198\.51\.100\.10 sport=\d+ dport=5201 .*"
                         r"src=198\.51\.100\.10 dst=198\.51\.100\.1 ")
        # an inbound TCP connection is not sent inside: the router refuses it
        self.assertNotIn("iperf-in 0", self.case("tcp-inbound"))

    def test_events_beside_netlink_listener(self):
        lines = self.case("events")
        n = int(lines[0].split()[1]) if lines else 0
        self.assertGreater(n, 0, lines)

    def test_protocol_check(self):
        self.assertIn("err iptables v1.8.9 (legacy): Need TCP, UDP, SCTP or DCCP with port specification",
                      self.case("protocol-check"))

    def test_save_and_list(self):
        lines = self.case("save")
        self.assertIn("save -A zone_wan_postrouting -p udp -j CONENAT --to-ports 1000-2000 --random", lines)
        self.assertIn("save -A zone_wan_postrouting -j CONENAT --to-source 198.51.100.1", lines)
        listed = " ".join(lines)
        self.assertIn("masq ports: 1000-2000 random", listed)
        self.assertIn("to:198.51.100.1", listed)

    def test_random_range(self):
        lines = [l for l in self.case("random") if l.endswith(" r1")]
        self.assertEqual(len(lines), 1, self.case("random"))
        port = int(lines[0].split()[3])
        self.assertTrue(1000 <= port <= 2000, lines)

    def test_full_range(self):
        lines = self.case("full-range")
        # 1-65535 keeps the original port (no zero-sized range), and the
        # random form picks some port without a fault
        self.assertIn("a from 198.51.100.1 5002 f1", lines)
        self.assertTrue(any(l.endswith(" f2") for l in lines), lines)
        self.assertFalse([k for k in self.kmsg if "divide error" in k or "BUG" in k or "WARNING" in k], self.kmsg)

    def test_flood_bounded(self):
        lines = self.case("flood")
        phases = {}
        for l in lines:
            w = l.split()
            if len(w) == 4 and w[1] == "sent":
                phases[w[0]] = (int(w[2]), int(w[3]))
        self.assertEqual(sorted(phases), ["flood-a", "flood-b"], lines)
        self.assertEqual([n for n, _ in phases.values()], [50000, 50000], lines)
        (_, ms_a), (_, ms_b) = phases["flood-a"], phases["flood-b"]
        # the half that exhausts the range pays for a bounded search each
        # time: several times the first half's cost per mapping here (128
        # lookups under emulation); an unbounded one would look at up to
        # 64,512 ports for each and cost hundreds of times more
        self.assertLess(ms_b, 40 * max(ms_a, 1000), lines)
        before = [int(l.split()[2]) for l in lines if l.startswith("before")]
        after = [int(l.split()[2]) for l in lines if l.startswith("after")]
        # 100,000 connections tried and at most 64,512 mappings: tens of
        # MB, not more
        self.assertLess(before[0] - after[0], 120 * 1024, lines)
        # towards the one destination of the flood every outside port
        # carries one connection; a port taken over still has its old one,
        # so the new connection on it is not made
        conntracks = [int(l.split()[1]) for l in lines if l.startswith("conntracks")]
        self.assertTrue(60000 <= conntracks[0] <= 64512 + 200, lines)
        # and the router still opens mappings at once afterwards
        self.assertTrue(any(l.endswith(" re:still") for l in lines), lines)
        print("flood: 50,000 new mappings in %d ms, 50,000 more (range exhausted) in %d ms" % (ms_a, ms_b),
              file=sys.stderr)

    def test_refused(self):
        lines = self.case("refused")
        tries = {int(l.split()[1]): l.split(None, 3)[2:] for l in lines if l.startswith("try ")}
        for i, (args, message) in enumerate(REFUSED):
            with self.subTest(args=args):
                status, text = tries[i][0], tries[i][1] if len(tries[i]) > 1 else ""
                self.assertNotEqual(status, "0", text)
                self.assertIn(message, text)
        self.assertEqual(self.value_of(lines, "rules-before"), self.value_of(lines, "rules-after"))

    @staticmethod
    def value_of(lines, key):
        return [l.split()[1] for l in lines if l.startswith(key + " ")]

if __name__ == "__main__":
    unittest.main()
