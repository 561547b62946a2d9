#!/usr/bin/python3
"""DHCPv6 SARR throughput of cdhcpd, Kea (memfile) and dnsmasq, side by side.

    sudo bench/dhcpv6/run.py [seconds] [rate] [clients]

Each server runs in its own namespace pair with a /64 on the server link;
perfdhcp (kea-admin) drives Solicit-Advertise-Request-Reply exchanges from
the client namespace. Prints perfdhcp's exchange figures and each server's
Pss_Anon after the run. Run by hand (not a test); build first
(VANE_BUILD/VANE_ROOT point at the build tree)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "lib"))
import cdhcpd_harness as H  # noqa: E402
from vanetest import Netns, veth  # noqa: E402

CONF = """
config cdhcpd 'cdhcpd'
	option loglevel '3'
%(leasefile)s
config dhcp 'lan'
	option interface 'lan'
	option dhcpv6 'server'
	option dhcpv6_pd '0'
"""


def pss_anon(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            m = re.search(r"^Pss_Anon:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else None
    except OSError:
        return None


def perfdhcp(c, secs, rate, clients):
    r = c.run(["perfdhcp", "-6", "-l", "c0", "-r", str(rate), "-R", str(clients), "-p", str(secs)],
              capture_output=True, text=True, timeout=secs + 30)
    text = r.stdout + r.stderr
    def grab(name):
        m = re.findall(r"^\s*" + re.escape(name) + r":\s*(\S+)", text, re.M)
        return m
    return {"sent": grab("sent packets"), "received": grab("received packets"),
            "drops": grab("drops"), "rate": re.findall(r"^Rate: ([\d.]+) 4-way exchanges/second", text, re.M)
            or re.findall(r"^Rate: (.*)$", text, re.M),
            "avg delay": grab("avg delay")}, text


def setup(tag):
    r, c = Netns(tag + "s"), Netns(tag + "c")
    r.__enter__()
    c.__enter__()
    veth(r, "r0", c, "c0")
    r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
    return r, c


def run_cdhcpd(secs, rate, clients):
    r, c = setup("bcd")
    try:
        lf = "" if os.environ.get("BENCH_NO_LEASEFILE") else "\toption leasefile '/tmp/hosts/cdhcpd'\n"
        with H.Device(r, CONF % {"leasefile": lf}, {"interface": [H.iface_entry("lan", "r0")]}) as dev:
            time.sleep(1)
            res, text = perfdhcp(c, secs, rate, clients)
            return res, pss_anon(dev.pid()), text
    finally:
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


def run_kea(secs, rate, clients, tmp):
    r, c = setup("bke")
    conf = {"Dhcp6": {"interfaces-config": {"interfaces": ["r0"]},
                      "lease-database": {"type": "memfile", "persist": False},
                      "data-directory": tmp, "server-id": {"type": "LL", "persist": False},
                      "subnet6": [{"id": 1, "subnet": "2001:db8:1::/64", "interface": "r0",
                                   "pools": [{"pool": "2001:db8:1::1000-2001:db8:1::ffff"}]}],
                      "loggers": [{"name": "kea-dhcp6", "severity": "ERROR",
                                   "output_options": [{"output": os.path.join(tmp, "kea.log")}]}]}}
    path = os.path.join(tmp, "kea.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    env = dict(os.environ, KEA_PIDFILE_DIR=tmp, KEA_LOCKFILE_DIR=tmp)
    p = r.popen(["kea-dhcp6", "-c", path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        res, text = perfdhcp(c, secs, rate, clients)
        pid = [q for q in r.pids()]
        return res, pss_anon(pid[0]) if pid else None, text
    finally:
        p.terminate()
        p.wait(10)
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


def run_dnsmasq(secs, rate, clients, tmp):
    r, c = setup("bdm")
    p = r.popen(["dnsmasq", "-k", "-C", "/dev/null", "--port=0", "--interface=r0", "--bind-interfaces",
                 "--dhcp-range=2001:db8:1::1000,2001:db8:1::ffff,64,1h", "--dhcp-authoritative",
                 "--dhcp-leasefile=" + os.path.join(tmp, "dm.leases"), "--pid-file=" + os.path.join(tmp, "dm.pid"),
                 "--user=root", "--log-facility=" + os.path.join(tmp, "dm.log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        res, text = perfdhcp(c, secs, rate, clients)
        pid = [q for q in r.pids()]
        return res, pss_anon(pid[0]) if pid else None, text
    finally:
        p.terminate()
        p.wait(10)
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


def main():
    secs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rate = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    clients = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    tmp = tempfile.mkdtemp(prefix="vane-bench-dhcpv6.")
    try:
        for name, fn in (("cdhcpd", lambda: run_cdhcpd(secs, rate, clients)),
                         ("kea (memfile)", lambda: run_kea(secs, rate, clients, tmp)),
                         ("dnsmasq", lambda: run_dnsmasq(secs, rate, clients, tmp))):
            res, mem, text = fn()
            print("%-14s %s  Pss_Anon %s kB" % (name, json.dumps(res), mem))
            if os.environ.get("BENCH_VERBOSE"):
                print(text)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
