#!/usr/bin/python3
"""DHCPv6 SARR throughput of cdhcpd, Kea (memfile) and dnsmasq, side by side.

    sudo bench/dhcpv6/run.py [BUILD_DIR]            (default: build)

Each server runs in its own namespace pair with a /64 on the server link;
perfdhcp (kea-admin) drives Solicit-Advertise-Request-Reply exchanges from
the client namespace.

1. Rate steps: the offered rate goes up step by step (BENCH_RATES, BENCH_SECS
   seconds each, BENCH_CLIENTS distinct clients) until more than 2.5 % of
   the exchanges are late. "Late" is perfdhcp's own drop count: a Solicit
   or Request without its answer within the drop time (-d 1, one second),
   summed over both exchange kinds and divided by the messages sent. A
   server's sustained rate is the exchange rate perfdhcp measured at the
   last step still under the limit; its Pss_Anon is read right after that
   step, with every binding of the step still held. Each step starts a
   fresh server. cdhcpd runs twice: as a device runs it (lease file for the
   name service) and without the lease file.
2. Binding growth: cdhcpd alone with 100, 300, 1000 and 3000 clients on
   one interface and 100 and 10,000 over four, at a fixed rate (BENCH_GROWTH_RATE,
   150/s in all, for BENCH_GROWTH_SECS, 10 s), with and without the lease
   file; CPU time of the daemon (utime+stime from /proc/PID/stat) per
   completed exchange (Reply received), after a warm-up pass of 4n
   exchanges at 1000/s that gives nearly every client its binding. Every
   perfdhcp run of a size uses the same clients (fixed base MAC and DUID),
   so the bindings held are the n clients' own (counted in the lease file).
Run by hand as root (not a test) after a build; bounded in time, and every
namespace and server goes away at the end."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
if len(sys.argv) > 1:
    os.environ["VANE_BUILD"] = os.path.abspath(sys.argv[1])
os.environ.setdefault("VANE_SOURCE", TOP)
os.environ.setdefault("VANE_BUILD", os.path.join(TOP, "build"))
os.environ.setdefault("VANE_ROOT", os.path.join(os.environ["VANE_BUILD"], "root"))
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


LIMIT = 0.025
TICK = os.sysconf("SC_CLK_TCK")


def pss_anon(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            m = re.search(r"^Pss_Anon:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else None
    except OSError:
        return None


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def client_base(k):
    """perfdhcp's base MAC and DUID-LLT for client group k: the same clients
    in every run (the DUID's time field is fixed, not the clock's)."""
    mac = "00:0c:%02x:02:03:04" % (k + 1)
    return ["-b", "mac=" + mac, "-b", "duid=0001000132c41fd6" + mac.replace(":", "")]


def perfdhcp(c, secs, rate, clients, group=0):
    r = c.run(["perfdhcp", "-6", "-l", "c0", "-r", str(rate), "-R", str(clients), "-p", str(secs),
               "-d", "1", "-d", "1"] + client_base(group),
              capture_output=True, text=True, timeout=secs + 30)
    text = r.stdout + r.stderr

    def grab(name):
        return [int(v) for v in re.findall(r"^\s*" + re.escape(name) + r":\s*(\d+)", text, re.M)]
    sent, received, drops = grab("sent packets"), grab("received packets"), grab("drops")
    m = re.search(r"^Rate: ([\d.]+) 4-way exchanges/second", text, re.M)
    if len(sent) < 2 or len(drops) < 2:
        raise RuntimeError("perfdhcp output not understood:\n" + text)
    return {"rate": float(m.group(1)) if m else 0.0, "sent": sent, "received": received,
            "drops": drops, "late": sum(drops) / max(sum(sent), 1), "replies": received[1]}, text


def setup(tag):
    r, c = Netns(tag + "s"), Netns(tag + "c")
    r.__enter__()
    try:
        c.__enter__()
    except BaseException:
        r.__exit__(None, None, None)
        raise
    veth(r, "r0", c, "c0")
    r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
    return r, c


def pid_named(ns, comm):
    for p in ns.pids():
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == comm:
                    return p
        except OSError:
            pass
    return None


LEASEFILE = "\toption leasefile '/tmp/hosts/cdhcpd'\n"


@contextlib.contextmanager
def server_cdhcpd(tmp, leasefile=True):
    r, c = setup("bcd")
    try:
        lf = LEASEFILE if leasefile else ""
        with H.Device(r, CONF % {"leasefile": lf}, {"interface": [H.iface_entry("lan", "r0")]}) as dev:
            time.sleep(1)
            yield c, dev.pid()
    finally:
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


@contextlib.contextmanager
def server_kea(tmp):
    r, c = setup("bke")
    conf = {"Dhcp6": {"interfaces-config": {"interfaces": ["r0"]},
                      "multi-threading": {"enable-multi-threading": False},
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
    p = None
    try:
        p = r.popen(["kea-dhcp6", "-c", path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        if p.poll() is not None:
            raise RuntimeError("kea-dhcp6 did not start")
        yield c, pid_named(r, "kea-dhcp6") or p.pid
    finally:
        if p:
            p.terminate()
            p.wait(10)
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


@contextlib.contextmanager
def server_dnsmasq(tmp):
    r, c = setup("bdm")
    p = None
    try:
        p = r.popen(["dnsmasq", "-k", "-C", "/dev/null", "--port=0", "--interface=r0", "--bind-interfaces",
                     "--dhcp-range=2001:db8:1::1000,2001:db8:1::ffff,64,1h", "--dhcp-authoritative",
                     "--dhcp-leasefile=" + os.path.join(tmp, "dm.leases"),
                     "--pid-file=" + os.path.join(tmp, "dm.pid"),
                     "--user=root", "--log-facility=" + os.path.join(tmp, "dm.log")],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        if p.poll() is not None:
            raise RuntimeError("dnsmasq did not start")
        yield c, pid_named(r, "dnsmasq") or p.pid
    finally:
        if p:
            p.terminate()
            p.wait(10)
        c.__exit__(None, None, None)
        r.__exit__(None, None, None)


# cdhcpd as a device runs it (lease file for the name service written on
# every loop turn that answered something) and without the lease file.
SERVERS = (("cdhcpd", server_cdhcpd),
           ("cdhcpd-nolf", lambda tmp: server_cdhcpd(tmp, leasefile=False)),
           ("kea", server_kea), ("dnsmasq", server_dnsmasq))


def rate_steps(tmp, secs, rates, clients):
    """Returns {server: (sustained rate, offered rate, late, Pss_Anon kB)}."""
    result = {}
    for name, server in SERVERS:
        best = None
        for rate in rates:
            # A fresh server for every step: bindings of earlier steps would
            # otherwise pile up (each perfdhcp run brings clients of its own).
            with server(tmp) as (c, pid):
                res, text = perfdhcp(c, secs, rate, clients)
                mem = pss_anon(pid)
            print("  %-11s offered %6d/s  done %9.1f/s  late %6.2f %%  (drops %s of %s)  Pss_Anon %s kB" % (
                name, rate, res["rate"], 100 * res["late"], res["drops"], res["sent"], mem), flush=True)
            if os.environ.get("BENCH_VERBOSE"):
                print(text)
            if res["late"] > LIMIT:
                break
            best = (res["rate"], rate, res["late"], mem)
        result[name] = best
    return result


@contextlib.contextmanager
def server_cdhcpd_multi(tmp, k, leasefile=True):
    """cdhcpd serving k interfaces (lan0..), each with a client namespace
    of its own; yields the client namespaces and the daemon's pid."""
    r = Netns("bcmr")
    r.__enter__()
    clients = []
    try:
        conf = CONF.split("config dhcp")[0] % {"leasefile": LEASEFILE if leasefile else ""}
        entries = []
        for i in range(k):
            c = Netns("bcm%d" % i)
            c.__enter__()
            clients.append(c)
            veth(r, "r%d" % i, c, "c0")
            r.run(["ip", "addr", "add", "2001:db8:%x::1/64" % (i + 1), "dev", "r%d" % i, "nodad"], check=True)
            conf += ("config dhcp 'lan%d'\n\toption interface 'lan%d'\n\toption dhcpv6 'server'\n"
                     "\toption dhcpv6_pd '0'\n\n" % (i, i))
            entries.append(H.iface_entry("lan%d" % i, "r%d" % i))
        with H.Device(r, conf, {"interface": entries}) as dev:
            time.sleep(1)
            yield clients, dev.pid()
    finally:
        for c in clients:
            c.__exit__(None, None, None)
        r.__exit__(None, None, None)


def perfdhcp_all(clients, secs, rate, n):
    """perfdhcp on every client namespace at once, rate/len(clients) each,
    n/len(clients) clients each (group i on namespace i)."""
    import concurrent.futures
    k = len(clients)
    with concurrent.futures.ThreadPoolExecutor(k) as ex:
        futs = [ex.submit(perfdhcp, c, secs, max(1, rate // k), max(1, n // k), i) for i, c in enumerate(clients)]
        res = [f.result()[0] for f in futs]
    return {"replies": sum(x["replies"] for x in res), "late": sum(x["late"] for x in res) / k}


def binding_growth(tmp, secs, rate, counts, leasefile, interfaces=1, warm_rate=1000):
    """CPU per exchange with n bindings held (n clients warmed up first),
    spread over `interfaces` interfaces."""
    rows = []
    for n in counts:
        with server_cdhcpd_multi(tmp, interfaces, leasefile) as (clients, pid):
            # Warm-up: perfdhcp picks clients at random; 4n exchanges give
            # nearly every one of the n clients its binding.
            perfdhcp_all(clients, max(2, -(-4 * n // warm_rate) + 1), warm_rate, n)
            held = held_bindings(pid)
            time.sleep(1)
            cpu0 = cpu_seconds(pid)
            res = perfdhcp_all(clients, secs, rate, n)
            cpu = cpu_seconds(pid) - cpu0
            us = 1e6 * cpu / max(res["replies"], 1)
            print("  %5d clients on %d interface(s), %5s bindings held: %6d exchanges, late %.2f %%, "
                  "CPU %.2f s, %.1f us per exchange, Pss_Anon %s kB" % (
                      n, interfaces, held, res["replies"], 100 * res["late"], cpu, us, pss_anon(pid)), flush=True)
            rows.append((n, us))
    return rows


def held_bindings(pid):
    """Bindings in the lease file (None without one)."""
    try:
        with open("/proc/%d/root/tmp/hosts/cdhcpd" % pid) as f:
            return sum(1 for line in f if line.startswith("# "))
    except OSError:
        return None


def main():
    if os.geteuid() != 0:
        sys.exit("bench/dhcpv6/run.py: needs root")
    secs = int(os.environ.get("BENCH_SECS", "5"))
    rates = [int(v) for v in os.environ.get("BENCH_RATES", "250,500,1000,1500,2000,2500,3000,4000,5000,6000,8000,10000,12000,16000").split(",")]
    clients = int(os.environ.get("BENCH_CLIENTS", "2000"))
    tmp = tempfile.mkdtemp(prefix="vane-bench-dhcpv6.")
    try:
        print("1. SARR rate steps, %d s each, %d clients, late = drops over 1 s / sent, limit %.1f %%" % (
            secs, clients, 100 * LIMIT), flush=True)
        only = os.environ.get("BENCH_ONLY", "")
        res = rate_steps(tmp, secs, rates, clients) if only != "growth" else {}
        print("%-11s %12s %10s %8s %14s" % ("server", "sustained/s", "offered/s", "late %", "Pss_Anon kB"))
        for name, best in res.items():
            if best is None:
                print("%-11s already late at the first step" % name)
            else:
                print("%-11s %12.1f %10d %8.2f %14s" % (name, best[0], best[1], 100 * best[2], best[3]))
        cd, kea = res.get("cdhcpd"), res.get("kea")
        if cd and kea and cd[3] and kea[3]:
            print("goal (cdhcpd rate >= Kea's, Pss_Anon < 1/10 of Kea's): rate %s, memory %s" % (
                "met" if cd[0] >= kea[0] or cd[1] >= kea[1] else "NOT met",
                "met" if cd[3] * 10 < kea[3] else "NOT met"))
        # Offered rates every size keeps up with (the lease file costs more
        # per exchange the more bindings it lists).
        if only == "rates":
            return
        rate = int(os.environ.get("BENCH_GROWTH_RATE", "150"))
        gsecs = int(os.environ.get("BENCH_GROWTH_SECS", "10"))
        for leasefile in (True, False):
            print("2. cdhcpd%s CPU per exchange by number of bindings (%d/s, %d s)" % (
                "" if leasefile else " without lease file", rate, gsecs), flush=True)
            rows = binding_growth(tmp, gsecs, rate, (100, 300, 1000, 3000), leasefile)
            # The same rate over four interfaces costs more per exchange by
            # itself (fewer messages per wake-up): 100 clients over four is
            # the base for 10,000 over four.
            rows += binding_growth(tmp, gsecs, rate, (100, 10000), leasefile, interfaces=4)
            print("   3,000 / 100 on one interface: %.2fx; 10,000 / 100 on four: %.2fx; "
                  "10,000 on four / 100 on one: %.2fx (goal: within 1.5x)" % (
                      rows[3][1] / rows[0][1], rows[5][1] / rows[4][1], rows[5][1] / rows[0][1]), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
