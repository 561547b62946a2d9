#!/usr/bin/python3
"""xt_FLOWOFFLOAD, nf_flow_table_hw and the FLOWOFFLOAD extension in the
bed's x86_64 kernel, with Debian's iptables, iperf3 and nft, and real
traffic between network namespaces of the guest:

    lan: hwofl1.10 ── hwofl1 ═ hwofl0 ── hwofl0.10 ── br-lan  (router rt)
         192.168.1.2, fd00:1::2                192.168.1.1, fd00:1::1
    wan: wan1.20 ── wan1 ═ wan0 ── wan0.20                    (router rt)
         203.0.113.2, fd00:2::2       203.0.113.1, fd00:2::1 (masquerade)

hwofl0/hwofl1 is the bed's test device pair with a flow offload operation
that logs what it is given, so the hardware hand-over runs end to end.

    KERNEL_BED=<build-bed OUT> XTABLES_EXT=<built extensions> UDPX=<udpx>
        python3 -m unittest test_flow_offload
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

UDPX = "/usr/bin/udpx"

TOPOLOGY = r"""
export XTABLES_LIBDIR=/ext:/usr/lib/x86_64-linux-gnu/xtables
ip link set lo up
for n in rt lan wan; do
	ip netns add $n
	ns $n ip link set lo up
	ns $n sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
done
ip link set hwofl0 netns rt
ip link set hwofl1 netns lan
ip link add wan0 type veth peer name wan1
ip link set wan0 netns rt
ip link set wan1 netns wan
ns rt ip link add br-lan type bridge
ns rt ip link add link hwofl0 name hwofl0.10 type vlan id 10
ns rt ip link set hwofl0.10 master br-lan
ns rt ip link add link wan0 name wan0.20 type vlan id 20
ns lan ip link add link hwofl1 name hwofl1.10 type vlan id 10
ns wan ip link add link wan1 name wan1.20 type vlan id 20
for d in hwofl0 hwofl0.10 br-lan wan0 wan0.20; do ns rt ip link set $d up; done
for d in hwofl1 hwofl1.10; do ns lan ip link set $d up; done
for d in wan1 wan1.20; do ns wan ip link set $d up; done
ns rt ip addr add 192.168.1.1/24 dev br-lan
ns rt ip addr add fd00:1::1/64 dev br-lan nodad
ns rt ip addr add 203.0.113.1/24 dev wan0.20
ns rt ip addr add fd00:2::1/64 dev wan0.20 nodad
ns lan ip addr add 192.168.1.2/24 dev hwofl1.10
ns lan ip addr add fd00:1::2/64 dev hwofl1.10 nodad
ns wan ip addr add 203.0.113.2/24 dev wan1.20
ns wan ip addr add fd00:2::2/64 dev wan1.20 nodad
ns lan ip route add default via 192.168.1.1
ns lan ip -6 route add default via fd00:1::1
ns wan ip -6 route add default via fd00:2::1
ns rt sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
ns rt iptables-legacy -t nat -A POSTROUTING -o wan0.20 -j MASQUERADE
for t in iptables-legacy ip6tables-legacy; do
	ns rt $t -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "Traffic offloading" -j FLOWOFFLOAD
	ns rt $t -A FORWARD -j ACCEPT
done
say rules $?
ns wan iperf3 -s -D -p 5201
ns wan %(udpx)s chat 4001 200000 >/dev/null &
ns wan %(udpx)s chat6 4001 200000 >/dev/null &
sleep 1
""" % {"udpx": UDPX}

HELPERS = r"""
# pkts of the offload rule (rule 1 of FORWARD)
hits() { ns rt $1 -L FORWARD 1 -v -x -n | awk '{print $1}'; }
offloaded() { ns rt grep -c "$1.*OFFLOAD" /proc/net/nf_conntrack; }
hooks() { ns rt nft list hooks netdev device "$1" 2>/dev/null | grep -c 'xt_FLOWOFFLOAD\|offload_ingress'; }
now() { cut -d. -f1 /proc/uptime; }
"""

SOFTWARE = r"""
say case tcp4
# long enough to outlast the samples on a loaded machine; ended by SIGINT
ns lan iperf3 -c 203.0.113.2 -p 5201 -t 60 -4 >/tmp/iperf4 2>&1 &
client=$!
sleep 2
say hits-a $(hits iptables-legacy)
say offloaded $(offloaded 'tcp.*dport=5201')
say hooks-br $(hooks br-lan) hooks-wan $(hooks wan0.20)
sleep 2
say hits-b $(hits iptables-legacy)
say offloaded-b $(offloaded 'tcp.*dport=5201')
ns rt grep 'dport=5201' /proc/net/nf_conntrack | sed 's/^/ct /'
kill -INT $client
wait $client
grep -E 'sender|receiver' /tmp/iperf4 | sed 's/^/iperf /'
left=50
while [ $left -gt 0 ] && [ "$(hooks br-lan)" != 0 ]; do sleep 0.2; left=$((left - 1)); done
say hooks-after $(hooks br-lan) $(hooks wan0.20)

say case udp4
h0=$(hits iptables-legacy)
ns lan %(udpx)s stream 4000 203.0.113.2 4001 100 | sed 's/^/udpx /'
IDLE=$(now)
say hits $(( $(hits iptables-legacy) - h0 ))
say offloaded $(offloaded 'udp.*dport=4001')

say case ageing
# the flow's last packet went at IDLE: poll until it has left the table
seen=0
gone=0
while [ $(( $(now) - IDLE )) -lt 90 ]; do
	if [ "$(offloaded 'udp.*dport=4001')" = 0 ]; then gone=$(( $(now) - IDLE )); break; fi
	seen=$(( $(now) - IDLE ))
	sleep 1
done
say seen $seen gone $gone
left=50
while [ $left -gt 0 ] && [ "$(hooks br-lan)$(hooks wan0.20)" != 00 ]; do sleep 0.2; left=$((left - 1)); done
say hooks $(hooks br-lan) $(hooks wan0.20)

say case udp6
h0=$(hits ip6tables-legacy)
ns lan %(udpx)s stream 4000 fd00:2::2 4001 100 | sed 's/^/udpx /'
say hits $(( $(hits ip6tables-legacy) - h0 ))
say offloaded $(offloaded 'ipv6.*udp.*dport=4001')

say case tcp6
ns lan iperf3 -c fd00:2::2 -p 5201 -t 60 -6 >/tmp/iperf6 2>&1 &
client=$!
sleep 1.5
say hits-a $(hits ip6tables-legacy)
say offloaded $(offloaded 'ipv6.*tcp.*dport=5201')
sleep 1.5
say hits-b $(hits ip6tables-legacy)
say offloaded-b $(offloaded 'ipv6.*tcp.*dport=5201')
kill -INT $client
wait $client
grep -E 'receiver' /tmp/iperf6 | sed 's/^/iperf /'

""" % {"udpx": UDPX}

HARDWARE = r"""
say case hw
insmod /lib/modules/nf_flow_table_hw.ko
say insmod $?
for t in iptables-legacy ip6tables-legacy; do
	ns rt $t -R FORWARD 1 -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment "Traffic offloading" -j FLOWOFFLOAD --hw
done
ns rt iptables-legacy-save -t filter | grep FLOWOFFLOAD | sed 's/^/save /'
ns rt ip6tables-legacy-save -t filter | grep FLOWOFFLOAD | sed 's/^/save6 /'
ns rt iptables-legacy -L FORWARD 1 -n | sed 's/^/list /'
say mac br-lan $(ns rt cat /sys/class/net/br-lan/address)
say mac lan $(ns lan cat /sys/class/net/hwofl1.10/address)
say mac wan0 $(ns rt cat /sys/class/net/wan0/address)
say mac wan1 $(ns wan cat /sys/class/net/wan1.20/address)
ns lan %(udpx)s stream 4100 203.0.113.2 4001 30 | sed 's/^/udpx /'
left=50
while [ $left -gt 0 ] && ! dmesg | grep -q 'hwofl: add'; do sleep 0.2; left=$((left - 1)); done
dmesg | grep 'hwofl: add' | sed 's/^[^h]*/kmsg /'
# the connection deleted: the flow leaves the table and the device is
# told, with the same two paths
ns rt conntrack -D -p udp --orig-port-src 4100 >/dev/null 2>&1
say ct-deleted $?
left=100
while [ $left -gt 0 ] && ! dmesg | grep -q 'hwofl: del'; do sleep 0.2; left=$((left - 1)); done
dmesg | grep 'hwofl: del' | sed 's/^[^h]*/kmsg /'

say case device-gone
ns lan %(udpx)s stream 4200 203.0.113.2 4001 20 | sed 's/^/udpx /'
say hooks-before $(hooks wan0.20)
ns rt ip link del wan0
say del $?
for t in iptables-legacy ip6tables-legacy; do ns rt $t -F FORWARD; done
sleep 2
rmmod nf_flow_table_hw
say rmmod-hw $?
rmmod xt_FLOWOFFLOAD
say rmmod $?
dmesg | grep -c -E 'WARNING|BUG|Oops' | sed 's/^/faults /'
# a device reference left behind would hold the deletion up
dmesg | grep -c 'waiting for' | sed 's/^/held /'
""" % {"udpx": UDPX}


# Rules refused by the extension's parser (real extension) or by the
# kernel's rule check (the test extension under /ext-raw writes the flags
# word as given): (family, arguments, words of iptables's first line).
REFUSED = [
    ("4", "-A FORWARD -j FLOWOFFLOAD --hw --hw", 'FLOWOFFLOAD: option "--hw" can only be used once.'),
    ("4", "-A FORWARD -j FLOWOFFLOAD --hw=1", 'unknown option "--hw=1"'),
    ("4", "-A FORWARD -j FLOWOFFLOAD --bogus", 'unknown option "--bogus"'),
    ("6", "-A FORWARD -j FLOWOFFLOAD --hw --hw", 'FLOWOFFLOAD: option "--hw" can only be used once.'),
    ("4raw", "-A FORWARD -j FLOWOFFLOAD --raw-flags 0x2", "Invalid argument."),
    ("4raw", "-A FORWARD -j FLOWOFFLOAD --raw-flags 0x80000000", "Invalid argument."),
    ("6raw", "-A FORWARD -j FLOWOFFLOAD --raw-flags 0x3", "Invalid argument."),
    ("6raw", "-A FORWARD -j FLOWOFFLOAD --raw-flags 0xfffffffe", "Invalid argument."),
]

FLAGS = r"""
say case flags
RAW=/ext-raw:/usr/lib/x86_64-linux-gnu/xtables
try() { try_n=$1; shift; "$@" >/tmp/try 2>&1; say try $try_n $? $(head -n 1 /tmp/try); }
rules() { ns rt iptables-legacy-save -t filter | grep -c FLOWOFFLOAD; ns rt ip6tables-legacy-save -t filter | grep -c FLOWOFFLOAD; }
say rules-before $(rules)
""" + "".join(
    "try %d %s %s %s\n" % (i, "env XTABLES_LIBDIR=$RAW ip netns exec rt" if fam.endswith("raw") else "ns rt",
                                 "iptables-legacy" if fam.startswith("4") else "ip6tables-legacy", args)
    for i, (fam, args, _) in enumerate(REFUSED)) + r"""
say rules-after $(rules)
# bit 0 alone passes the kernel's check the same way, and reads back as --hw
env XTABLES_LIBDIR=$RAW ip netns exec rt iptables-legacy -A FORWARD -o nowhere -j FLOWOFFLOAD --raw-flags 0x1
say raw-hw $?
ns rt iptables-legacy-save -t filter | grep nowhere | sed 's/^/save /'
ns rt iptables-legacy -D FORWARD -o nowhere -j FLOWOFFLOAD --hw
say raw-hw-deleted $?
"""


def guest_script():
    return TOPOLOGY + HELPERS + FLAGS + SOFTWARE + HARDWARE


class FlowOffload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(os.environ["KERNEL_BED"], arch="x86")
        programs, files = kernelbed.iptables_guest(os.environ["XTABLES_EXT"])
        raw = os.path.join(os.environ["XTABLES_RAW"], "libxt_FLOWOFFLOAD.so")
        with open(raw, "rb") as f:
            files["/ext-raw/libxt_FLOWOFFLOAD.so"] = f.read()
        programs += ["%s=%s" % (os.environ["UDPX"], UDPX), "/usr/bin/iperf3", "/usr/sbin/nft", "/usr/sbin/conntrack"]
        modules = ["insmod /lib/modules/xt_FLOWOFFLOAD.ko", "insmod /lib/modules/hwofl.ko"]
        r = kernelbed.shell(bed, guest_script(), before=modules, programs=programs, files=files)
        cls.guest, cls.out, cls.cases = r.guest, r.out, r.cases

    def case(self, name):
        self.assertIn(name, self.cases, self.out + self.guest.console[-3000:])
        return self.cases[name]

    def value(self, name, key):
        for line in self.case(name):
            w = line.split()
            if w and w[0] == key:
                return w[1:]
        self.fail("%s: no %s in %s" % (name, key, self.case(name)))

    def test_loaded(self):
        self.assertEqual([w[1] for w in self.guest.lines("insmod")], ["0", "0"], self.guest.console[-3000:])
        self.assertIn("rules 0", self.out)

    def test_refused_flags(self):
        lines = self.case("flags")
        tries = {int(l.split()[1]): l.split(None, 3)[2:] for l in lines if l.startswith("try ")}
        for i, (fam, args, message) in enumerate(REFUSED):
            with self.subTest(family=fam, args=args):
                status, text = tries[i][0], tries[i][1] if len(tries[i]) > 1 else ""
                self.assertNotEqual(status, "0", text)
                self.assertIn(message, text)
        # nothing of them was left in either table
        self.assertEqual(self.value("flags", "rules-before"), self.value("flags", "rules-after"))
        self.assertIn("raw-hw 0", lines)
        self.assertIn("save -A FORWARD -o nowhere -j FLOWOFFLOAD --hw", lines)
        self.assertIn("raw-hw-deleted 0", lines)

    def test_tcp4_leaves_the_slow_path(self):
        # while the stream runs the offload rule sees no more packets, and
        # the connection shows as offloaded
        a, b = int(self.value("tcp4", "hits-a")[0]), int(self.value("tcp4", "hits-b")[0])
        # (both samples taken while the stream still runs offloaded)
        self.assertEqual(self.value("tcp4", "offloaded-b"), ["2"])
        self.assertEqual(a, b)
        self.assertLess(a, 20)
        # iperf3's control and data connections
        self.assertEqual(self.value("tcp4", "offloaded"), ["2"])
        hooks = self.value("tcp4", "hooks-br")
        self.assertEqual(hooks[0], "1")
        self.assertEqual(hooks[2], "1")
        # megabytes went through it
        self.assertTrue([l for l in self.case("tcp4") if "MBytes" in l or "GBytes" in l], self.case("tcp4"))
        # the stream's end (FIN) takes the flow out; its hooks go with it
        self.assertEqual(self.value("tcp4", "hooks-after"), ["0", "0"])

    def test_udp_and_ipv6(self):
        for name in ("udp4", "udp6"):
            self.assertIn("udpx answered 100", self.case(name))
            # the first answer confirms the connection, the next offloads
            # it; the few after it that pass before the work item has
            # registered the ingress hooks take the slow path
            self.assertLessEqual(int(self.value(name, "hits")[0]), 20, self.case(name))
            self.assertEqual(self.value(name, "offloaded"), ["1"], self.case(name))
        a, b = int(self.value("tcp6", "hits-a")[0]), int(self.value("tcp6", "hits-b")[0])
        self.assertEqual(self.value("tcp6", "offloaded-b"), ["2"])
        self.assertEqual(a, b)
        self.assertEqual(self.value("tcp6", "offloaded"), ["2"])

    def test_ageing(self):
        seen, _, gone = self.value("ageing", "seen")
        # the idle flow is there until 30 s after its last packet (times in
        # whole seconds; the table is swept every second), then it goes
        self.assertGreaterEqual(int(seen), 27, self.case("ageing"))
        self.assertTrue(29 <= int(gone) <= 45, self.case("ageing"))
        # and with it the ingress hooks
        self.assertEqual(self.value("ageing", "hooks"), ["0", "0"])

    def test_hardware_handover(self):
        lines = self.case("hw")
        self.assertIn("insmod 0", lines)
        self.assertIn('save -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -m comment --comment '
                      '"Traffic offloading" -j FLOWOFFLOAD --hw', lines)
        self.assertTrue(any(l.startswith("save6 ") and l.endswith("-j FLOWOFFLOAD --hw") for l in lines), lines)
        self.assertTrue(any(l.startswith("list FLOWOFFLOAD") and l.rstrip().endswith("hw") for l in lines), lines)
        macs = {l.split()[1]: l.split()[2] for l in lines if l.startswith("mac ")}
        add = [l for l in lines if l.startswith("kmsg hwofl: add")]
        self.assertEqual(len(add), 1, lines)
        # original direction: br-lan's address toward the lan host, VLAN 10,
        # through the bridge port down to hwofl0; reply: wan0.20's (the
        # VLAN's) address toward the wan host, VLAN 20, down to wan0
        want = ("kmsg hwofl: add hwofl0: orig hwofl0 3 %s %s 8100/10 reply wan0 3 %s %s 8100/20"
                % (macs["br-lan"], macs["lan"], macs["wan0"], macs["wan1"]))
        self.assertEqual(add[0], want)
        # deleting the connection takes the flow out of the device as well
        self.assertIn("ct-deleted 0", lines)
        self.assertEqual([l for l in lines if l.startswith("kmsg hwofl: del")], [want.replace(": add ", ": del ")])

    def test_device_gone(self):
        lines = self.case("device-gone")
        self.assertIn("hooks-before 1", lines)
        self.assertIn("del 0", lines)
        self.assertIn("rmmod-hw 0", lines)
        self.assertIn("rmmod 0", lines)
        self.assertIn("faults 0", lines)
        self.assertIn("held 0", lines)


if __name__ == "__main__":
    unittest.main()
