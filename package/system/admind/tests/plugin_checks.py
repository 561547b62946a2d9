"""The exec plug-ins on the bus: rore-rpc, rore, network.rrdns (against
dnsmasq as the name server) and rore-peeraddr."""
import json
import os
import socket
import subprocess
import time

from admind_client import call, check, finish, ok

# Signatures published from the plug-ins' own method lists.
out = subprocess.run(["cbus", "list", "-v", "rore*"], capture_output=True, text=True).stdout
for m in ("getNetworkDevices", "getWirelessDevices", "getHostHints", "getBoardJSON", "getDHCPLeases",
          "getDUIDHints", "getFeatures", "getSwctlFeatures", "getSwctlPortState", "getTimezones",
          "getRealtimeStats"):
    check(f'"{m}"' in out, f"method {m} listed")
check(call("rore", "getRealtimeStats", {"mode": 5})[0] == 2, "argument type checked from the list")

# rore-rpc
devs = ok("rore-rpc", "getNetworkDevices")
lo = devs.get("lo", {})
check(lo.get("flags", {}).get("loopback") is True and lo.get("ifindex") == 1, f"lo {lo}")
check({"address": "127.0.0.1", "netmask": "255.0.0.0"} in lo.get("ipaddrs", []), f"lo addresses {lo}")
check(isinstance(lo.get("stats", {}).get("rx_bytes"), int), "stats")
check(ok("rore-rpc", "getBoardJSON") == json.load(open("/etc/board.json")), "board.json")
check(ok("rore-rpc", "getWirelessDevices") == {}, "no radios")

now = int(time.time())
open("/tmp/dhcp.leases", "w").write(f"{now + 600} 02:00:00:00:00:01 192.168.1.100 laptop 01:02:00:00:00:00:01\n"
                                    "0 02:00:00:00:00:02 192.168.1.101 * *\n")
os.makedirs("/tmp/hosts", exist_ok=True)
open("/tmp/hosts/cdhcpd", "w").write(
    f"# br-lan 000100012a2b3c4d020000000003 1 phone {now + 300} 80 128 fd00::10/128 fd00::11/128\n"
    "# br-lan 0004aabbccdd 2 - -1 81 128 fd00::12/128\n")
leases = ok("rore-rpc", "getDHCPLeases")
v4 = leases.get("dhcp_leases", [])
check(len(v4) == 2 and v4[0]["hostname"] == "laptop" and v4[0]["macaddr"] == "02:00:00:00:00:01"
      and 590 <= v4[0]["expires"] <= 600 and v4[1]["expires"] is False and "hostname" not in v4[1], f"v4 {v4}")
v6 = leases.get("dhcp6_leases", [])
check(len(v6) == 2 and v6[0]["ip6addr"] == "fd00::10" and v6[0]["ip6addrs"] == ["fd00::10/128", "fd00::11/128"]
      and v6[0]["macaddr"] == "02:00:00:00:00:03" and v6[0]["hostname"] == "phone" and v6[1]["expires"] is False,
      f"v6 {v6}")
hints = ok("rore-rpc", "getHostHints")
check(hints.get("02:00:00:00:00:01") == {"name": "laptop", "ipaddrs": ["192.168.1.100"], "ip6addrs": []},
      f"host hints {hints}")
check(hints.get("02:00:00:00:00:03", {}).get("ip6addrs") == ["fd00::10"], "v6 host hint")
duids = ok("rore-rpc", "getDUIDHints")
check(duids.get("000100012a2b3c4d020000000003") == {"hostname": "phone", "macaddr": "02:00:00:00:00:03",
                                                    "ip6addr": "fd00::10"}, f"duid hints {duids}")

# rore
feat = ok("rore", "getFeatures")
check(feat.get("cdhcpd") is True and feat.get("ipv6") is True and "firewall" in feat, f"features {feat}")
# This kernel registers no switch (and has no "switch" family at all).
for m in ("getSwctlFeatures", "getSwctlPortState"):
    check(call("rore", m, {"switch": "switch0"})[0] == 4, f"{m} without a switch")
# A switch as the tool describes one (its format is checked against the
# kernel framework in the kernel bed).
if os.path.exists("/sbin/swctl"):
    os.rename("/sbin/swctl", "/sbin/swctl.real")
open("/sbin/swctl", "w").write(r"""#!/bin/sh
echo "$*" >>/tmp/swctl.args
[ "$2" = "switch0" ] || { echo "swctl: $2: Invalid argument" >&2; exit 1; }
case "$3" in
help) printf '%b\n' 'switch0: alias eth0, chip "Bed switch", 7 ports (CPU port 6), 128 VLANs' \
	'global attributes:' '\tenable_vlan (int): Enable VLAN mode' '\tenable_mirror_rx (int): Mirror' \
	'\tapply (none): Activate changes in the hardware' 'port attributes:' '\tpvid (int): Primary VLAN ID' \
	'\tlink (link): Get port link information' 'vlan attributes:' '\tvid (int): VLAN ID' \
	'\tports (ports): VLAN port mapping' ;;
show) printf '%b\n' 'switch0: alias eth0, chip "Bed switch", 7 ports (CPU port 6), 128 VLANs' \
	'global:' '\tenable_vlan: 1' 'port 0:' '\tpvid: 1' '\tlink: up speed 1000 full autoneg' \
	'port 3:' '\tlink: down' 'port 4:' '\tlink: up speed 100 half' 'vlan 1:' '\tports: 0 6t' ;;
esac
""")
os.chmod("/sbin/swctl", 0o755)
f = ok("rore", "getSwctlFeatures", {"switch": "switch0"})
check(f == {"switch_title": "Bed switch", "num_vlans": 128, "min_vid": 1, "vid_option": "vid",
            "vlan_option": "enable_vlan", "mirror_option": True}, f"switch features {f}")
p = ok("rore", "getSwctlPortState", {"switch": "switch0"})
check(p == {"result": [{"port": 0, "link": True, "speed": 1000, "duplex": True},
                       {"port": 3, "link": False, "speed": 0, "duplex": False},
                       {"port": 4, "link": True, "speed": 100, "duplex": False}]}, f"port state {p}")
check(call("rore", "getSwctlFeatures", {"switch": "switch9; reboot"})[0] == 4, "unknown switch")
check("dev switch9; reboot help\n" in open("/tmp/swctl.args").read(), "switch passed as one argument")
# The zone table of rore.sys.zoneinfo, the active zone named by the first
# system section's zonename.
subprocess.run(["cfg", "set", "system.@system[0].zonename=Europe/Berlin"], check=True)
subprocess.run(["cfg", "commit", "system"], check=True)
zones = ok("rore", "getTimezones")
check(len(zones) == 445, f"{len(zones)} zones")
check(zones.get("Asia/Shanghai") == {"tzstring": "CST-8", "active": False}, f"Shanghai {zones.get('Asia/Shanghai')}")
check(zones.get("America/Argentina/Buenos Aires", {}).get("tzstring") == "<-03>3", "zone names with spaces")
check(zones.get("Europe/Berlin") == {"tzstring": "CET-1CEST,M3.5.0,M10.5.0/3", "active": True},
      f"active zone {zones.get('Europe/Berlin')}")
check([z for z, v in zones.items() if v["active"]] == ["Europe/Berlin"], "one active zone")
if os.path.exists("/usr/sbin/rore-bwc"):
    # The sampler itself (tested with its own component): a list of rows.
    r = ok("rore", "getRealtimeStats", {"mode": "load"})
    check(isinstance(r.get("result"), list), f"sampler rows {r}")
    os.rename("/usr/sbin/rore-bwc", "/usr/sbin/rore-bwc.real")
check(ok("rore", "getRealtimeStats", {"mode": "load"}) == {"error": "No such file or directory"}, "no sampler")
check(ok("rore", "getRealtimeStats", {"mode": "bogus"}) == {"error": "Invalid mode"}, "invalid mode")
for body, want in [
    ('echo "[ 1700000000, 12, 3, 40, 5 ],"; echo "[ 1700000001, 13, 4, 41, 6 ]"',
     {"result": [[1700000000.0, 12.0, 3.0, 40.0, 5.0], [1700000001.0, 13.0, 4.0, 41.0, 6.0]]}),
    ('echo "[ 1, 2 ]"; echo "]"; echo "[ 3 ]"', {"error": "Unexpected JSON data"}),
    ('echo "[ 1, 2"', {"error": "Incomplete JSON data"}),
]:
    open("/usr/sbin/rore-bwc", "w").write("#!/bin/sh\necho \"$*\" >/tmp/bwc.args\n" + body + "\n")
    os.chmod("/usr/sbin/rore-bwc", 0o755)
    r = ok("rore", "getRealtimeStats", {"mode": "interface", "device": "br-lan; reboot"})
    if want is None:
        check("error" in r, f"trailing comma: {r}")
    else:
        check(r == want, f"realtime {body}: {r}")
check(open("/tmp/bwc.args").read() == "-i br-lan; reboot\n", "device passed as one argument")
ok("rore", "getRealtimeStats", {"mode": "conntrack"})
check(open("/tmp/bwc.args").read() == "-c\n", "conntrack mode")

# network.rrdns against dnsmasq answering PTR queries for its host records.
dns = subprocess.Popen(["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port=5353", "--listen-address=127.0.0.1",
                        "--bind-interfaces", "--user=root", "--pid-file=/tmp/dnsmasq-test.pid",
                        "--host-record=printer.lan,192.168.1.50", "--host-record=nas.lan,fd00::5",
                        "--log-facility=/tmp/dnsmasq-test.log"])
time.sleep(0.5)
start = time.time()
r = ok("network.rrdns", "lookup", {"addrs": ["192.168.1.50", "fd00::5", "10.9.9.9", "bogus"],
                                   "server": "127.0.0.1", "port": 5353, "timeout": 2000})
check(r == {"192.168.1.50": "printer.lan", "fd00::5": "nas.lan"}, f"rrdns {r}")
r = ok("network.rrdns", "lookup", {"addrs": ["192.168.1.50", "fd00::5"], "server": "127.0.0.1", "port": 5353,
                                   "limit": 1})
check(r == {"192.168.1.50": "printer.lan"}, f"limit {r}")
dns.terminate()
dns.wait()
# A server that never answers: the time limit holds.
mute = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
mute.bind(("127.0.0.1", 5354))
start = time.time()
r = ok("network.rrdns", "lookup", {"addrs": ["192.168.1.50"], "server": "127.0.0.1", "port": 5354, "timeout": 300})
took = time.time() - start
check(r == {} and took < 1.5, f"mute server: {r} after {took:.2f} s")
check(call("network.rrdns", "lookup", {"addrs": "x"})[0] == 2, "addrs must be an array")

# rore-peeraddr as the CGI exec gateway runs it.
env = dict(os.environ, REMOTE_ADDR="192.168.1.2", SERVER_ADDR="192.168.1.1")
p = subprocess.run(["/usr/libexec/rore-peeraddr"], capture_output=True, text=True, env=env)
try:
    r = json.loads(p.stdout)
except ValueError:
    r = {}
check(r.get("remote_addr") == "192.168.1.2" and r.get("server_addr") == "192.168.1.1", f"peeraddr {p.stdout}")
check(r.get("inbound_devices") == ["br-lan"] and r.get("inbound_interfaces") == ["lan"], f"peeraddr {r}")
finish("plugins")
