"""The forwarder's glue on the sandboxed device, with Debian's dnsmasq: the
generated files for the shipped and for tricky `dhcp` packages (checked by
`dnsmasq --test` and against the expected text), DHCPv4 to udhcpc and
dhclient in a client namespace, DNS answers for static hosts, DHCP clients
and the address server's DHCPv6 names, the lease script's hotplug calls and
the DNS redirect rule."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "lib"))
import vanetest  # noqa: E402

EXPECTED = os.path.join(HERE, "expected")

# The device runs its forwarder as the `dnsmasq` user and group.
ACCOUNTS = ("grep -q '^dnsmasq:' /etc/group || echo 'dnsmasq:x:453:' >>/etc/group; "
            "grep -q '^dnsmasq:' /etc/passwd || echo 'dnsmasq:x:453:453::/var/run/dnsmasq:/bin/false' >>/etc/passwd")

# After boot the LAN's interface event reloads the service, which adds the
# pools: wait until every instance has its pool and the reload has ended.
SETTLED = ("n=0; while :; do n=$((n+1)); [ $n -lt 300 ] || exit 1; sleep 0.1; "
           "ls /var/etc/dnsmasq.conf.* >/dev/null 2>&1 || continue; "
           "for f in /var/etc/dnsmasq.conf.*; do grep -q '^dhcp-range=' $f || continue 2; done; "
           "pgrep -f '^/bin/sh /etc/rc.common /etc/init.d/dnsmasq' >/dev/null && continue; break; done")

SHIPPED_DHCP = open(os.path.join(HERE, "..", "files", "etc", "config", "dhcp")).read()


def anonymous_as_cfg(text):
    return re.sub(r"\bcfg[0-9a-f]{6}\b", "CFG", text)


def read(path):
    with open(path) as f:
        return f.read()


class Generated(unittest.TestCase):
    """Each configuration gives the expected files, which dnsmasq accepts."""

    cases = [
        # name, dhcp package, instances whose files are compared
        ("shipped", SHIPPED_DHCP, ["CFG"]),
        ("tricky", read(os.path.join(HERE, "tricky.dhcp")), ["CFG", "guest"]),
    ]

    # What the log must say: values refused (naming section and option) and
    # directives this dnsmasq does not know.
    log_lines = {
        "shipped": ['dnsmasq: leaving out "min-ttl": this dnsmasq does not know it'],
        "tricky": ["dnsmasq: section 'CFG', option 'server': value refused, it holds a line break",
                   "dnsmasq: section 'CFG', option 'rebind_domain': value 'bad,domain' refused, "
                   "it holds a comma, quote, '#' or blank",
                   "option 'name': value 'evil,set:admin' refused, it holds a comma, quote, '#' or blank",
                   "Allowing RFC1918 responses for domain intranet.example"],
    }

    def test_files_as_expected_and_accepted(self):
        for name, dhcp, instances in self.cases:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(prefix="dnsmasq-gen.")
                self.addCleanup(shutil.rmtree, tmp, True)
                dev = vanetest.Device(tmp)
                dev.put("/etc/config/dhcp", dhcp)
                dev.put("/etc/config/network", vanetest.fixed_ula_network(dev))
                out = os.path.join(tmp, "out")
                cmd = (SETTLED + "; mkdir -p %s; for f in /var/etc/dnsmasq.conf.* /tmp/hosts/dhcp.*; do "
                       "cp $f %s/; done; for f in /var/etc/dnsmasq.conf.*; do "
                       "dnsmasq --test -C $f >%s/test.${f##*.} 2>&1; done; logread >%s/log" % (out, out, out, out))
                r = dev.run(cmd, pre=ACCOUNTS)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                for inst in instances:
                    real = inst
                    if inst == "CFG":
                        real = [f[len("dnsmasq.conf."):] for f in os.listdir(out)
                                if re.fullmatch(r"dnsmasq\.conf\.cfg[0-9a-f]{6}", f)][0]
                    conf = anonymous_as_cfg(read(os.path.join(out, "dnsmasq.conf." + real)))
                    # The LAN's address in the ULA prefix made at first boot
                    # (random) is named ULA.
                    hosts = re.sub(r"(?m)^fd[0-9a-f]{2}(:[0-9a-f]{1,4}){0,2}::1 ", "ULA::1 ",
                                   read(os.path.join(out, "dhcp." + real)))
                    if os.environ.get("VANE_WRITE_EXPECTED"):  # to review by hand
                        with open(os.path.join(EXPECTED, "%s.%s.conf" % (name, inst)), "w") as f:
                            f.write(conf)
                        with open(os.path.join(EXPECTED, "%s.%s.hosts" % (name, inst)), "w") as f:
                            f.write(hosts)
                    self.assertEqual(conf, read(os.path.join(EXPECTED, "%s.%s.conf" % (name, inst))))
                    self.assertEqual(hosts, read(os.path.join(EXPECTED, "%s.%s.hosts" % (name, inst))))
                    self.assertIn("syntax check OK", read(os.path.join(out, "test." + real)))
                log = anonymous_as_cfg(read(os.path.join(out, "log")))
                for line in self.log_lines[name]:
                    self.assertIn(line, log)


class DeviceAndClient:
    """A device namespace whose eth0 is a veth pair with a client namespace."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dnsmasq-serve.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.devns = vanetest.Netns("dmdev").__enter__()
        self.addCleanup(self.devns.delete)
        self.client = vanetest.Netns("dmcli").__enter__()
        self.addCleanup(self.client.delete)
        vanetest.veth(self.devns, "eth0", self.client, "lan0")
        self.client.run(["ip", "link", "set", "lan0", "address", "02:00:00:00:00:42"], check=True)

    def boot(self, dhcp, network=None):
        dev = vanetest.Device(self.tmp, netns=self.devns)
        dev.put("/etc/config/dhcp", dhcp)
        if network:
            dev.put("/etc/config/network", network)
        log = os.path.join(self.tmp, "hotplug.log")
        # A handler of DHCP events records what the lease script sent.
        dev.put("/etc/hotplug.d/dhcp/50-record",
                "#!/bin/sh\nenv | grep -E '^(ACTION|MACADDR|IPADDR|HOSTNAME)=' | sort >>%s\necho -- >>%s\n" % (log, log),
                0o755)
        dev.serve(self, SETTLED + "; until pidof dnsmasq >/dev/null; do sleep 0.1; done", pre=ACCOUNTS)
        return dev, log

    def udhcpc(self, hostname):
        script = os.path.join(self.tmp, "udhcpc.script")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n[ \"$1\" = bound ] && echo \"$ip $subnet $router $dns $domain\" >%s/udhcpc.lease\nexit 0\n"
                    % self.tmp)
        os.chmod(script, 0o755)
        r = self.client.run(["busybox", "udhcpc", "-f", "-q", "-n", "-t", "5", "-T", "1", "-i", "lan0",
                             "-s", script, "-x", "hostname:" + hostname], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return read(os.path.join(self.tmp, "udhcpc.lease")).split()

    def lookup(self, name, server="192.168.1.1"):
        r = self.client.run(["busybox", "nslookup", name, server], capture_output=True, text=True, timeout=20)
        return r.stdout


class Serving(DeviceAndClient, unittest.TestCase):
    """The forwarder started by the supervisor serves the LAN's clients."""

    def test_dhcp_dns_and_lease_events(self):
        dhcp = SHIPPED_DHCP + ("\nconfig host\n\toption name 'printer'\n\toption ip '192.168.1.20'\n"
                               "\toption mac '02:00:00:00:00:99'\n\toption dns '1'\n")
        dev, log = self.boot(dhcp)

        lease = self.udhcpc("laptop")
        self.assertEqual(lease[0:3], ["192.168.1" + lease[0][len("192.168.1"):], "255.255.255.0", "192.168.1.1"])
        self.assertTrue(100 <= int(lease[0].split(".")[3]) <= 249, lease)
        self.assertEqual(lease[3], "192.168.1.1")
        self.assertEqual(lease[4], "lan")
        self.client.run(["ip", "addr", "add", lease[0] + "/24", "dev", "lan0"], check=True)

        # DNS: a static host, the DHCP client's own name and the router.
        self.assertIn("192.168.1.20", self.lookup("printer.lan"))
        self.assertTrue(vanetest.wait_for(lambda: lease[0] in self.lookup("laptop.lan"), 10),
                        self.lookup("laptop.lan"))
        self.assertIn("192.168.1.1", self.lookup("liriant.lan"))

        # The lease script reached hotplug.dhcp with the client's data.
        self.assertTrue(vanetest.wait_for(lambda: os.path.exists(log) and "HOSTNAME=laptop" in read(log), 10))
        first = read(log).split("--\n")[0].split("\n")
        self.assertEqual([l for l in first if l], ["ACTION=add", "HOSTNAME=laptop", "IPADDR=" + lease[0],
                                                   "MACADDR=02:00:00:00:00:42"])

        # dhclient, an independent client, gets the same address back.
        self.client.run(["ip", "addr", "flush", "dev", "lan0"], check=True)
        conf = os.path.join(self.tmp, "dhclient.conf")
        with open(conf, "w") as f:
            f.write("timeout 15;\n")
        out = os.path.join(self.tmp, "dhclient.out")
        with open(out, "w") as f:
            p = self.client.popen(["dhclient", "-4", "-1", "-d", "-v", "-cf", conf, "-lf", os.path.join(self.tmp, "lf"),
                                   "-pf", os.path.join(self.tmp, "dhclient.pid"), "-sf", "/bin/true", "lan0"],
                                  stdout=f, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(vanetest.wait_for(lambda: "bound to " in read(out), 20), read(out))
        finally:
            p.kill()
            p.wait()
        self.assertIn("bound to " + lease[0], read(out))

    def test_hosts_reread_after_a_dhcpv6_name(self):
        network = read(os.path.join(vanetest.Device(self.tmp).root, "etc", "config", "network"))
        network += "\toption ip6addr 'fd00:1:2::1/64'\n"
        dev, _ = self.boot(SHIPPED_DHCP, network)
        self.client.run(["ip", "addr", "add", "192.168.1.7/24", "dev", "lan0"], check=True)
        # dhcpcd asks cdhcpd for an address with its name; cdhcpd's lease
        # trigger makes the forwarder re-read its hosts files.
        conf = os.path.join(self.tmp, "dhcpcd.conf")
        with open(conf, "w") as f:
            f.write("ipv6only\nnoipv6rs\nnohook resolv.conf\nhostname v6host\nfqdn both\nia_na 1\n")
        dhcpcd = ["/bin/sh", "-c", 'mkdir -p /var/lib/dhcpcd && exec "$0" "$@"',
                  "dhcpcd", "-6", "-1", "-d", "-t", "20", "-f", conf, "-c", "/bin/true", "lan0"]
        dev_tools = vanetest.Device(self.tmp)
        with open(os.path.join(self.tmp, "dhcpcd.out"), "w") as f:
            try:
                subprocess.run([os.path.join(dev_tools.tools, "sandbox"), "--root", dev_tools.root,
                                "--netns", self.client.name, "--bind", self.tmp, "--"] + dhcpcd,
                               stdout=f, stderr=subprocess.STDOUT, timeout=40)
            except subprocess.TimeoutExpired:
                pass
        self.assertTrue(vanetest.wait_for(lambda: "fd00:1:2::" in self.lookup("v6host.lan"), 15),
                        "dhcpcd: %s\nlookup: %s" % (read(os.path.join(self.tmp, "dhcpcd.out")),
                                                    self.lookup("v6host.lan")))


class ForeignServer(DeviceAndClient, unittest.TestCase):
    """Another DHCP server on the LAN: the forwarder serves no pool there."""

    def test_probe_finds_it_and_keeps_off(self):
        self.client.run(["ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"], check=True)
        foreign = self.client.popen(["dnsmasq", "-d", "-k", "--conf-file=/dev/null", "--port=0", "--interface=lan0",
                                     "--bind-interfaces", "--dhcp-range=192.168.1.50,192.168.1.60,1h",
                                     "--dhcp-leasefile=%s/foreign.leases" % self.tmp, "--pid-file=",
                                     "--user=root", "--group=root"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(foreign.wait)
        self.addCleanup(foreign.kill)
        dev = vanetest.Device(self.tmp, netns=self.devns)
        dev.put("/etc/config/dhcp", SHIPPED_DHCP)
        started = time.time()
        r = dev.run("n=0; until ls /var/run/dnsmasq.*.br-lan.dhcp >/dev/null 2>&1 && "
                    "! pgrep -f '^/bin/sh /etc/rc.common /etc/init.d/dnsmasq' >/dev/null; do "
                    "n=$((n+1)); [ $n -lt 300 ] || exit 1; sleep 0.1; done; "
                    "cat /var/run/dnsmasq.*.br-lan.dhcp; grep -c '^dhcp-range=' /var/etc/dnsmasq.conf.*; logread",
                    pre=ACCOUNTS, timeout=90)
        out = r.stdout.splitlines()
        self.assertEqual(out[0:2], ["1", "0"], r.stdout + r.stderr)
        self.assertIn("found already running DHCP-server on interface 'br-lan' refusing to start, "
                      "use 'option force 1' to override", r.stdout)
        self.assertLess(time.time() - started, 60)


class Redirect(unittest.TestCase):
    def test_one_rule_with_the_port_after_reload(self):
        tmp = tempfile.mkdtemp(prefix="dnsmasq-redir.")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = vanetest.Device(tmp)
        dev.put("/etc/config/dhcp", SHIPPED_DHCP.replace("option dns_redirect '1'",
                                                         "option dns_redirect '1'\n\toption port '5353'"))
        r = dev.run(SETTLED + "; /etc/init.d/dnsmasq reload; /etc/init.d/dnsmasq reload; "
                    "iptables -t nat -S PREROUTING; echo ==; /etc/init.d/dnsmasq stop; "
                    "iptables -t nat -S PREROUTING; ls -l /tmp/resolv.conf", pre=ACCOUNTS)
        self.assertIn("==\n", r.stdout, r.stdout + r.stderr)
        before, after = r.stdout.split("==\n")
        rule = "-A PREROUTING -p udp -m udp --dport 53 -m comment --comment DNSMASQ -j REDIRECT --to-ports 5353"
        self.assertEqual([l for l in before.splitlines() if l.startswith("-A")], [rule], r.stdout + r.stderr)
        self.assertNotIn("-A PREROUTING", after)
        self.assertIn("/tmp/resolv.conf -> /tmp/resolv.conf.d/resolv.conf.auto", after)


class TimeValid(unittest.TestCase):
    """The time client's "stratum" event lets DNSSEC check signature times."""

    def test_stratum_once(self):
        tmp = tempfile.mkdtemp(prefix="dnsmasq-ntp.")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = vanetest.Device(tmp)
        r = dev.run("sleep 1; for a in periodic stratum stratum; do ACTION=$a sh /etc/hotplug.d/ntp/25-dnsmasqsec; "
                    "cat /var/state/dnsmasqsec 2>/dev/null || echo none; done", pre=ACCOUNTS)
        self.assertEqual(r.stdout.splitlines()[-3:], ["none", "ntpd says time is valid", "ntpd says time is valid"],
                         r.stdout + r.stderr)


class LeaseScript(unittest.TestCase):
    """Names and paths from clients stay data on their way to the bus."""

    def test_events_become_hotplug_calls(self):
        tmp = tempfile.mkdtemp(prefix="dnsmasq-lease.")
        self.addCleanup(shutil.rmtree, tmp, True)
        rec = os.path.join(tmp, "calls")
        fake = os.path.join(tmp, "bin")
        os.makedirs(fake)
        with open(os.path.join(fake, "cbus"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s|' \"$@\" >>%s\necho >>%s\n" % (rec, rec))
        os.chmod(os.path.join(fake, "cbus"), 0o755)
        evil = "x$(touch %s/pwned)`id`;\"'\\" % tmp
        mac, ip = "02:00:00:00:00:01", "192.168.1.100"
        cases = [
            (["add", mac, ip, evil], "dhcp", ["MACADDR=" + mac, "IPADDR=" + ip, "ACTION=add", "HOSTNAME=" + evil]),
            (["del", mac, ip, "h"], "dhcp", ["MACADDR=" + mac, "IPADDR=" + ip, "ACTION=remove", "HOSTNAME=h"]),
            (["old", mac, ip, "h"], "dhcp", ["MACADDR=" + mac, "IPADDR=" + ip, "ACTION=update", "HOSTNAME=h"]),
            (["arp-add", mac, ip], "neigh", ["MACADDR=" + mac, "IPADDR=" + ip, "ACTION=add"]),
            (["arp-del", mac, ip], "neigh", ["MACADDR=" + mac, "IPADDR=" + ip, "ACTION=remove"]),
            (["tftp", "1234", "192.168.1.9", "/srv/$(id)"], "tftp",
             ["ACTION=add", "TFTP_SIZE=1234", "TFTP_ADDR=192.168.1.9", "TFTP_PATH=/srv/$(id)"]),
            (["init"], None, None),
        ]
        root = vanetest.Device(tmp).root
        for args, obj, env in cases:
            want = None if obj is None else "call|hotplug.%s|call|%s|" % (
                obj, json.dumps({"env": env}, separators=(",", ":")))
            with self.subTest(args[0]):
                if os.path.exists(rec):
                    os.unlink(rec)
                subprocess.run([os.path.join(vanetest.Device(tmp).tools, "sandbox"), "--root", root, "--bind", tmp,
                                "--", "env", "PATH=%s:/usr/bin:/bin" % fake, "/bin/sh",
                                "/usr/lib/dnsmasq/dhcp-script.sh"] + args, check=True)
                got = read(rec).strip() if os.path.exists(rec) else None
                self.assertEqual(got, want)
        self.assertFalse(os.path.exists(os.path.join(tmp, "pwned")))


if __name__ == "__main__":
    unittest.main()
