#!/usr/bin/python3
"""The pppoe handler against a real access concentrator, in the x86_64 test
bed kernel (which has PPP and PPPoE; this machine's kernel has neither):
rp-pppoe's pppoe-server on one end of a veth pair, the device's cbusd and
razura on the other, whose pppoe handler runs Debian's pppd with its
rp-pppoe.so plug-in. The session comes up with the pool's address, the
default route and the server's name server in the interface's status;
ifdown ends pppd and takes the interface down.

    KERNEL_BED=<build-bed OUT> VANE_ROOT=<staging root> VANE_SOURCE=<tree>
        python3 pppoe_bed_test.py
"""

import glob
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

ROOT = os.environ["VANE_ROOT"]
BED = os.environ.get("KERNEL_BED", "")

NETWORK = """config interface 'wan'
	option ifname 'wan0'
	option proto 'pppoe'
	option username 'user@isp'
	option password 'se"cr et'
	option ipv6 '0'
	option keepalive '3 5'
"""
SERVER_OPTIONS = b"require-pap\nms-dns 10.64.0.53\nlcp-echo-interval 10\nlcp-echo-failure 3\nnoipv6\n"
PAP_SECRETS = b'"user@isp" * "se\\"cr et" *\n'

SCRIPT = r"""
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
/bin/busybox --install -s /bin
chmod -R 755 /lib/razura /lib/functions /etc/ppp /usr/share/libvane /sbin/ifup /sbin/ifdown
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mkdir -p /var/run /var/lock /tmp /etc/config
cp /etc/bed/network /etc/config/network
ip link set lo up
ip link add wan0 type veth peer name srv0
ip link set srv0 up
# (Every background program off the report's pipe, which must close.)
pppoe-server -I srv0 -L 10.64.0.1 -R 10.64.0.2 -N 2 -O /etc/bed/server-options -q /usr/sbin/pppd -Q /usr/sbin/pppoe \
	</dev/null >/tmp/server.log 2>&1
cbusd </dev/null >/tmp/cbusd.log 2>&1 &
n=0; while [ ! -S /var/run/cbus/cbus.sock ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done
razura -S -h /bin/true </dev/null >/tmp/razura.log 2>&1 &
st() { cbus call network.interface status '{"interface":"wan"}' 2>/dev/null | tr -d ' \t\n'; }
n=0; until st | grep -q '"up":true'; do sleep 0.2; n=$((n+1)); [ $n -lt 100 ] || break; done
echo "STATUS $(st)"
echo "CMDLINE $(tr '\0' ' ' </proc/$(pidof pppd | tr ' ' '\n' | while read p; do grep -q 'nic-wan0' /proc/$p/cmdline && echo $p; done)/cmdline)"
echo "ADDR $(ip -4 -o addr show dev pppoe-wan | awk '{print $4}')"
ping -c 1 -W 2 10.64.0.1 >/dev/null 2>&1 && echo "PING ok"
ifdown wan
n=0; until st | grep -q '"up":false'; do sleep 0.2; n=$((n+1)); [ $n -lt 50 ] || break; done
echo "AFTER $(st)"
left() { for p in $(pidof pppd); do grep -l nic-wan0 /proc/$p/cmdline; done 2>/dev/null | wc -l; }
n=0; while [ "$(left)" != 0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done
echo "PPPD-LEFT $(left)"
echo "--- razura"; cat /tmp/razura.log
echo "--- server"; cat /tmp/server.log
killall razura cbusd pppoe-server pppd 2>/dev/null
"""


def staged(rel):
    with open(os.path.join(ROOT, rel), "rb") as f:
        return f.read()


@unittest.skipUnless(os.path.exists(os.path.join(BED, "x86", "arch", "x86", "boot", "bzImage")),
                     "the x86_64 test bed is not built")
@unittest.skipUnless(os.path.exists("/usr/sbin/pppoe-server") and glob.glob("/usr/lib/pppd/*/rp-pppoe.so"),
                     "pppd or pppoe-server is not installed")
class PppoeBed(unittest.TestCase):
    def test_session_against_pppoe_server(self):
        plugin = glob.glob("/usr/lib/pppd/*/rp-pppoe.so")[0]
        programs = ["/bin/busybox", "/bin/busybox=/bin/sh", "/usr/sbin/ip", "/usr/sbin/pppd", plugin,
                    "/usr/sbin/pppoe-server", "/usr/sbin/pppoe"]
        for rel in ("sbin/cbusd", "sbin/razura", "bin/cbus", "usr/bin/jsonsh"):
            programs.append("%s=/%s" % (os.path.join(ROOT, rel), rel))
        files = {"/etc/bed/network": NETWORK.encode(), "/etc/bed/server-options": SERVER_OPTIONS,
                 "/etc/ppp/pap-secrets": PAP_SECRETS, "/etc/bed/check.sh": SCRIPT.encode(),
                 "/usr/share/libvane/jsonsh.sh": staged("usr/share/libvane/jsonsh.sh"),
                 # the bus names its callers by their accounts
                 "/etc/passwd": b"root:x:0:0:root:/root:/bin/sh\n", "/etc/group": b"root:x:0:\n"}
        for d in ("lib/razura", "lib/functions", "etc/ppp", "sbin"):
            for dirpath, _, names in os.walk(os.path.join(ROOT, d)):
                for n in names:
                    path = os.path.join(dirpath, n)
                    rel = os.path.relpath(path, ROOT)
                    if os.path.isfile(path) and (not rel.startswith("sbin/") or n in ("ifup", "ifdown")):
                        files["/" + rel] = staged(rel)
        run = kernelbed.Bed(BED, arch="x86").boot(["run /bin/busybox sh /etc/bed/check.sh"], files=files,
                                                  programs=programs, timeout=300)
        outs = run.lines("run")
        self.assertTrue(outs, run.console[-4000:])
        text = bytes.fromhex(outs[0][2]).decode() if outs[0][2] != "-" else ""
        lines = dict(l.split(" ", 1) for l in text.splitlines() if " " in l and l.split(" ", 1)[0].isupper())
        status = json.loads(lines.get("STATUS", "{}") or "{}")
        self.assertTrue(status.get("up"), text)
        self.assertEqual(status.get("l3_device"), "pppoe-wan", text)
        self.assertEqual(status["ipv4-address"], [{"address": "10.64.0.2", "mask": 32}], text)
        self.assertEqual(status["dns-server"], ["10.64.0.53"], text)
        self.assertIn({"target": "0.0.0.0", "mask": 0, "nexthop": "0.0.0.0", "metric": 0}, status["route"], text)
        self.assertNotIn("se\"cr", lines.get("CMDLINE", ""), text)
        self.assertIn("plugin rp-pppoe.so", lines.get("CMDLINE", ""), text)
        self.assertEqual(lines.get("PING"), "ok", text)
        self.assertFalse(json.loads(lines.get("AFTER", "{}") or "{}").get("up", True), text)
        self.assertEqual(lines.get("PPPD-LEFT"), "0", text)


if __name__ == "__main__":
    unittest.main()
