#!/usr/bin/python3
"""rozud6a beside dhcpcd and dhclient -6, all talking to one Kea 2.2.

    sudo bench/rozud6a/run.py [BUILD_DIR] [--many N]      (default: build, N 1000)

1. Per client (BENCH_ROUNDS rounds, clients interleaved): each client asks
   for an address and a prefix on its own veth into Kea's bridge. Measured:
   time from start to bound (Kea's lease file holds the client's lease with
   a lifetime; rozud6a's own random delays are 0-1 s before the Solicit,
   the first collection window of 1-1.1 s, 0-1 s before the Request), CPU
   time of the client process (/proc/PID/schedstat, scripts excluded: every
   client runs /bin/true as its script) and Pss_Anon at bound; then
   BENCH_RENEW_SECS seconds of renewals with T1 = 2 s (the renewals of
   about an hour at a T1 of two minutes) and the CPU and Pss_Anon after them.
2. Many clients: N rozud6a processes on N macvlans of one veth (one client
   namespace) against Kea with T1 = 20 s; Kea's received messages per
   second (its statistics over the control socket) and its CPU per second,
   for BENCH_MANY_SECS seconds from the first start, show how the clients'
   random delays and timers spread the load.
Run by hand as root after a build (not a test); everything it starts stays
in its namespaces and temporary directory and goes away at the end."""

import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
MANY = 1000
if "--many" in sys.argv:
    MANY = int(sys.argv[sys.argv.index("--many") + 1])
    args = [a for a in args if a != str(MANY)]
if args:
    os.environ["VANE_BUILD"] = os.path.abspath(args[0])
os.environ.setdefault("VANE_SOURCE", TOP)
os.environ.setdefault("VANE_BUILD", os.path.join(TOP, "build"))
os.environ.setdefault("VANE_ROOT", os.path.join(os.environ["VANE_BUILD"], "root"))
sys.path.insert(0, os.path.join(TOP, "tests", "integration"))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import rozud6a_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
RENEW_SECS = int(os.environ.get("BENCH_RENEW_SECS", "60"))
MANY_SECS = int(os.environ.get("BENCH_MANY_SECS", "90"))


def cpu_ns(pid):
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return None


def pss_anon_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            m = re.search(r"^Pss_Anon:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else None
    except OSError:
        return None


def children(pid):
    """Every descendant of pid (ip netns exec and sandbox wrappers)."""
    out = []
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, t)) as f:
                for c in f.read().split():
                    out.append(int(c))
                    out += children(int(c))
    except OSError:
        pass
    return out


def find_pids(proc, comm):
    """The processes named comm started by proc (dhcpcd runs several)."""
    out = []
    for p in [proc.pid] + children(proc.pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == comm:
                    out.append(p)
        except OSError:
            pass
    return out


def find_pid(proc, comm):
    pids = find_pids(proc, comm)
    return pids[0] if pids else None


def total(fn, pids):
    vals = [fn(p) for p in pids]
    return sum(v for v in vals if v is not None) if pids and any(v is not None for v in vals) else None


def kea_subnet(t1, pool=("2001:db8:1::100", "2001:db8:1::ffff")):
    return {"subnet": "2001:db8:1::/64", "interface": "br0",
            "renew-timer": t1, "rebind-timer": int(t1 * 1.6), "preferred-lifetime": t1 * 2,
            "valid-lifetime": t1 * 3,
            "pools": [{"pool": "%s-%s" % pool}],
            "pd-pools": [{"prefix": "2001:db8:100::", "prefix-len": 40, "delegated-len": 60}],
            "option-data": [{"name": "dns-servers", "data": "2001:db8::53"}]}


def kea_conf(tmp, t1, sock=None, name="kea"):
    conf = H.kea_config(tmp, "br0", kea_subnet(t1), name=name)
    d = conf["Dhcp6"]
    d["loggers"][0]["severity"] = "INFO"
    for k in ("renew-timer", "rebind-timer", "preferred-lifetime", "valid-lifetime"):
        d.pop(k, None)
    if sock:
        d["control-socket"] = {"socket-type": "unix", "socket-name": sock}
    return conf


def bound_in_kea(kea, mac):
    """True once Kea's lease file holds a live address lease for mac."""
    for r in kea.leases():
        if r.get("hwaddr") == mac and r.get("lease_type") == "0" and r.get("valid_lifetime") != "0":
            return True
    return False


def lladdr(mac):
    b = bytes.fromhex(mac.replace(":", ""))
    eui = bytes([b[0] ^ 2]) + b[1:3] + b"\xff\xfe" + b[3:]
    return str(ipaddress.IPv6Address(b"\xfe\x80" + bytes(6) + eui))


def mac_of(ns, ifname):
    out = ns.run(["ip", "-j", "link", "show", "dev", ifname], capture_output=True, text=True).stdout
    return json.loads(out)[0]["address"]


CLIENTS = {
    "rozud6a": lambda tmp, ifname: [H.CLIENT, "-P60", "-s", "/bin/true", "-f", ifname],
    "dhcpcd": lambda tmp, ifname: ["dhcpcd", "-6", "-B", "-d", "-t", "15", "-c", "/bin/true",
                                   "-f", os.path.join(tmp, "dhcpcd.conf"), ifname],
    "dhclient": lambda tmp, ifname: ["dhclient", "-6", "-d", "-N", "-P", "-cf", os.path.join(tmp, "dhclient.conf"),
                                     "-lf", os.path.join(tmp, "dhclient-%s-%d.leases" % (ifname, time.monotonic_ns())),
                                     "-pf", os.path.join(tmp, "dhclient-%s.pid" % ifname),
                                     "-sf", "/bin/true", ifname],
}


def run_one(name, c, ifname, tmp, kea, sandboxed):
    mac = mac_of(c, ifname)
    cmd = CLIENTS[name](tmp, ifname)
    if sandboxed:
        # dhcpcd writes under /var/lib and /var/run: the device tree keeps it.
        cmd = [os.path.join(TOP, "tools", "sandbox"), "--root", os.environ["VANE_ROOT"], "--netns", c.name,
               "--bind", tmp, "--", "/bin/sh", "-c", 'mkdir -p /var/lib/dhcpcd && exec "$0" "$@"'] + cmd
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        proc = c.popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    pid = None
    ok = wait_for(lambda: bound_in_kea(kea, mac), 20, 0.005)
    bound = time.monotonic() - start
    time.sleep(0.3)  # the client finishes its reply handling
    pids = find_pids(proc, name)
    cpu = total(cpu_ns, pids)
    res = {"bound_s": bound if ok else None, "cpu_bound_us": cpu / 1000 if cpu is not None else None,
           "pss_bound_kb": total(pss_anon_kb, pids), "proc": proc, "pids": pids}
    return res


def stop(res):
    p = res["proc"]
    for pid in res["pids"]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if p.poll() is None:
        p.kill()
    p.wait()


def per_client(tmp):
    with open(os.path.join(tmp, "dhcpcd.conf"), "w") as f:
        f.write("ipv6only\nnoipv6rs\nnohook resolv.conf\nduid\noption dhcp6_name_servers\n"
                "ia_na 1\nia_pd 2/::/60 -\n")
    with open(os.path.join(tmp, "dhclient.conf"), "w") as f:
        f.write("timeout 15;\n")
    results = {n: [] for n in CLIENTS}
    with Netns("bs") as s, Netns("bc") as c:
        s.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
        s.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "br0", "nodad"], check=True)
        s.run(["ip", "link", "set", "br0", "up"], check=True)
        names = list(CLIENTS)
        H.wait_link(s, "br0")
        with H.Kea(s, tmp, kea_conf(tmp, 2)) as kea:
            for rnd in range(ROUNDS):
                for i, n in enumerate(names):
                    # A fresh link (and so a fresh MAC and DUID) for every run.
                    cif, sif = "c%dr%d" % (i, rnd), "p%dr%d" % (i, rnd)
                    veth(c, cif, s, sif)
                    s.run(["ip", "link", "set", sif, "master", "br0"], check=True)
                    H.wait_link(c, cif)
                    H.wait_link(s, sif)
                    time.sleep(0.2)  # the bridge port forwards
                    res = run_one(n, c, cif, tmp, kea, n == "dhcpcd")
                    # Renewals: T1 2 s for RENEW_SECS seconds (on the last round only).
                    if rnd == ROUNDS - 1 and res["pids"]:
                        c0 = total(cpu_ns, res["pids"])
                        time.sleep(RENEW_SECS)
                        c1 = total(cpu_ns, res["pids"])
                        res["cpu_renew_us"] = (c1 - c0) / 1000 if c0 is not None and c1 is not None else None
                        res["pss_renew_kb"] = total(pss_anon_kb, res["pids"])
                    stop(res)
                    results[n].append(res)
                    c.run(["ip", "link", "del", cif], check=False)
    return results


def kea_stats(sock):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(sock)
        s.sendall(json.dumps({"command": "statistic-get", "arguments": {"name": "pkt6-received"}}).encode())
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
        r = json.loads(data)
        return r["arguments"]["pkt6-received"][0][0]
    except (OSError, ValueError, KeyError, IndexError):
        return None
    finally:
        s.close()


def many(tmp, n):
    series = []
    with Netns("ms") as s, Netns("mc") as c:
        s.run(["ip", "link", "add", "br0", "type", "bridge"], check=True)
        s.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "br0", "nodad"], check=True)
        s.run(["ip", "link", "set", "br0", "up"], check=True)
        veth(c, "up0", s, "pm")
        s.run(["ip", "link", "set", "pm", "master", "br0"], check=True)
        batch = "\n".join("link add link up0 name m%d type macvlan mode bridge\nlink set m%d up" % (i, i)
                          for i in range(n))
        c.run(["ip", "-batch", "-"], input=batch, text=True, check=True)
        H.wait_link(c, "m%d" % (n - 1), 20)
        sock = os.path.join(tmp, "kea-ctrl.sock")
        with H.Kea(s, tmp, kea_conf(tmp, 20, sock, "kea-many"), name="kea-many") as kea:
            kea_pid = kea.proc.pid  # ip netns exec runs Kea in its own place
            procs = []
            last_rx, last_cpu = kea_stats(sock) or 0, cpu_ns(kea_pid) or 0
            start = time.monotonic()
            spawned = []

            def spawn():
                for i in range(n):
                    procs.append(c.popen([H.CLIENT, "-s", "/bin/true", "-f", "m%d" % i],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                spawned.append(time.monotonic() - start)
            th = threading.Thread(target=spawn)
            th.start()
            t_next = start + 1
            while time.monotonic() - start < MANY_SECS:
                time.sleep(max(0, t_next - time.monotonic()))
                rx, cpu = kea_stats(sock), cpu_ns(kea_pid)
                bound = sum(1 for r in {x["address"]: x for x in kea.leases()}.values()
                            if r["valid_lifetime"] != "0" and r["lease_type"] == "0")
                series.append((round(t_next - start), (rx or 0) - last_rx, ((cpu or 0) - last_cpu) / 1e6, bound))
                last_rx, last_cpu = rx or last_rx, cpu or last_cpu
                t_next += 1
            th.join()
            started = spawned[0] if spawned else None
            mem = [pss_anon_kb(find_pid(p, "rozud6a") or 0) for p in procs[:50]]
            for p in procs:
                p.send_signal(signal.SIGKILL)
            for p in procs:
                p.wait()
    return started, series, [m for m in mem if m]


def fmt(vals, unit, scale=1.0):
    vals = [v for v in vals if v is not None]
    if not vals:
        return "-"
    return "%.1f %s (median of %d; %.1f-%.1f)" % (statistics.median(vals) * scale, unit, len(vals),
                                                  min(vals) * scale, max(vals) * scale)


def main():
    if os.geteuid() != 0:
        sys.exit("run as root")
    tmp = tempfile.mkdtemp(prefix="vane-bench-rozud6a.")
    os.chmod(tmp, 0o755)
    try:
        results = per_client(tmp)
        print("## per client: address and /60 from Kea, %d rounds, renewals for %d s at T1 2 s"
              % (ROUNDS, RENEW_SECS))
        for n, rs in results.items():
            print("%-9s bound after %s, CPU to bound %s, Pss_Anon %s" %
                  (n, fmt([r["bound_s"] for r in rs], "s"), fmt([r["cpu_bound_us"] for r in rs], "us"),
                   fmt([r["pss_bound_kb"] for r in rs], "kB")))
            last = rs[-1]
            print("%-9s renewals: CPU %s us over %d s, Pss_Anon after them %s kB" %
                  ("", "%.0f" % last["cpu_renew_us"] if last.get("cpu_renew_us") is not None else "-", RENEW_SECS,
                   last.get("pss_renew_kb")))
        if MANY:
            started, series, mem = many(tmp, MANY)
            print("## %d rozud6a clients on macvlans, Kea T1 20 s (all started within %.1f s)" % (MANY, started))
            print("Pss_Anon of the first %d: %s" % (len(mem), fmt(mem, "kB")))
            print("second  Kea rx/s  Kea CPU ms/s  bound")
            for sec, rx, cpu, bound in series:
                print("%6d  %8d  %12.1f  %5d" % (sec, rx, cpu, bound))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
