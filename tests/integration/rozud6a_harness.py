"""rozud6a_harness: the DHCPv6 client and its peers in a test's namespaces.

    with Netns("c") as c, Netns("s") as s:
        veth(c, "c0", s, "s0")
        with Kea(s, tmp, subnet_config) as kea, Client(c, "c0", tmp, ["-P0"]) as cl:
            env = cl.wait_state("bound")          # the script's variables
            kea.leases()                          # Kea's lease file as dicts

The client runs with a recording status script: every call leaves one file
with the state and the variables the client set, written whole (a script
ended by a newer call leaves nothing behind). Kea and radvd keep every file
in the test's temporary directory.
"""

import csv
import glob
import json
import os
import signal
import subprocess
import sys
import time

SOURCE = os.environ.get("VANE_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VANE_BUILD") or os.path.join(SOURCE, "build")
ROOT = os.environ.get("VANE_ROOT") or os.path.join(BUILD, "root")
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

CLIENT = os.path.join(ROOT, "usr", "sbin", "rozud6a")

for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, lambda num, frame: sys.exit(128 + num))

VARS = ("SERVER RDNSS SNTP_IP NTP_IP NTP_FQDN SIP_IP DOMAINS SIP_DOMAIN AFTR CER MAPE MAPT LW4O6 "
        "PREFIXES ADDRESSES RA_ADDRESSES RA_ROUTES RA_DNS RA_DOMAINS RA_HOPLIMIT RA_MTU "
        "RA_REACHABLE RA_RETRANSMIT PASSTHRU").split()

RECORDER = r"""#!/bin/sh
# $1 interface, $2 state: one file per call, renamed into place when whole.
d=%(dir)s
n=$(date +%%s%%N)
{
	echo "state=$2"
	echo "iface=$1"
	env | grep -E '^(%(vars)s|OPTION_[0-9]+)='
} >"$d/.$n.$$"
mv "$d/.$n.$$" "$d/$n.$$"
"""


def _die_with_parent():
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def skip_unless_ready(*programs):
    if os.geteuid() != 0:
        print("SKIP: needs root")
        sys.exit(0)
    for p in (CLIENT,) + programs:
        if not (os.path.exists(p) or any(os.path.exists(os.path.join(d, p))
                                         for d in os.environ.get("PATH", "").split(":"))):
            print("SKIP: %s is missing" % p)
            sys.exit(0)


class Client:
    """rozud6a on `ifname` in namespace `ns` with a recording script."""

    def __init__(self, ns, ifname, tmp, args=(), tag="c", script=None):
        self.ns = ns
        self.ifname = ifname
        self.dir = os.path.join(tmp, "calls-" + tag)
        os.makedirs(self.dir, exist_ok=True)
        self.log_path = os.path.join(tmp, "rozud6a-%s.log" % tag)
        self.script = script or os.path.join(tmp, "record-%s.sh" % tag)
        if not script:
            with open(self.script, "w") as f:
                f.write(RECORDER % {"dir": self.dir, "vars": "|".join(VARS)})
            os.chmod(self.script, 0o755)
        self.args = list(args)
        self.proc = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop(signal.SIGKILL)
        return False

    def start(self):
        wait_link(self.ns, self.ifname)
        log = open(self.log_path, "a")
        self.proc = self.ns.popen([CLIENT, "-e", "-v", "-s", self.script] + self.args + [self.ifname],
                                  stdout=log, stderr=log, preexec_fn=_die_with_parent)

    def stop(self, sig=signal.SIGTERM, timeout=10, calls=0):
        """Signals the client and waits for its end (and, with calls, until
        that many more script calls have finished)."""
        before = len(self.calls())
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if calls:
            vanetest.wait_for(lambda: len(self.calls()) >= before + calls, 5)
        return self.proc.returncode if self.proc else None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def calls(self):
        """Every finished script call, oldest first: (state, {variable: value})."""
        out = []
        for path in sorted(glob.glob(os.path.join(self.dir, "[0-9]*")),
                           key=lambda p: int(os.path.basename(p).split(".")[0])):
            env = {}
            with open(path, errors="replace") as f:
                for line in f.read().splitlines():
                    k, _, v = line.partition("=")
                    env[k] = v
            out.append((env.pop("state", ""), env))
        return out

    def states(self):
        return [s for s, _ in self.calls()]

    def wait_state(self, state, timeout=20, since=0, check=None):
        """The variables of the first call with `state` after the first `since`
        calls (and for which check(env) holds)."""
        found = []

        def look():
            for s, env in self.calls()[since:]:
                if s == state and (check is None or check(env)):
                    found.append(env)
                    return True
            return False
        if not vanetest.wait_for(look, timeout, 0.1):
            raise AssertionError("no %r call within %ss; calls %s\nlog:\n%s"
                                 % (state, timeout, self.states(), self.log()[-4000:]))
        return found[0]

    def wait_log(self, text, timeout=10, since=0):
        if not vanetest.wait_for(lambda: text in self.log()[since:], timeout, 0.1):
            raise AssertionError("no %r in the client log within %ss:\n%s"
                                 % (text, timeout, self.log()[-4000:]))


def link_local(ns, ifname, timeout=5):
    """The interface's link-local address (waiting for it to appear)."""
    found = []

    def look():
        out = ns.run(["ip", "-j", "-6", "addr", "show", "dev", ifname],
                     capture_output=True, text=True).stdout
        for link in json.loads(out or "[]"):
            for a in link.get("addr_info", []):
                if a.get("scope") == "link" and a.get("local"):
                    found.append(a["local"])
                    return True
        return False
    if not vanetest.wait_for(look, timeout):
        raise AssertionError("%s has no link-local address" % ifname)
    return found[0]


def wait_link(ns, ifname, timeout=5):
    """Waits until the interface carries traffic (carrier and link-local)."""
    def up():
        out = ns.run(["ip", "-j", "link", "show", "dev", ifname], capture_output=True, text=True).stdout
        return any("LOWER_UP" in l.get("flags", []) for l in json.loads(out or "[]"))
    if not vanetest.wait_for(up, timeout):
        raise AssertionError("%s has no carrier" % ifname)
    link_local(ns, ifname, timeout)


def kea_config(tmp, ifname, subnet, extra=None, name="kea"):
    """A Kea 2.2 DHCPv6 configuration that keeps everything under tmp."""
    conf = {
        "interfaces-config": {"interfaces": [ifname]},
        "data-directory": tmp,
        "server-id": {"type": "LL", "persist": False},
        "lease-database": {"type": "memfile", "persist": True, "lfc-interval": 0,
                           "name": os.path.join(tmp, name + "-leases6.csv")},
        "preferred-lifetime": 3000, "valid-lifetime": 4000,
        "renew-timer": 1000, "rebind-timer": 2000,
        "subnet6": [dict({"interface": ifname}, **subnet)],
        "loggers": [{"name": "kea-dhcp6", "severity": "DEBUG", "debuglevel": 99,
                     "output_options": [{"output": os.path.join(tmp, name + ".log")}]}],
    }
    conf.update(extra or {})
    return {"Dhcp6": conf}


class Kea:
    """kea-dhcp6 in namespace `ns` with `config` (see kea_config)."""

    def __init__(self, ns, tmp, config, name="kea"):
        self.ns = ns
        self.tmp = tmp
        self.name = name
        self.conf = os.path.join(tmp, name + ".json")
        self.config = config
        self.proc = None

    def env(self):
        return dict(os.environ, KEA_PIDFILE_DIR=self.tmp, KEA_LOCKFILE_DIR=self.tmp)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        for ifname in self.config["Dhcp6"]["interfaces-config"]["interfaces"]:
            wait_link(self.ns, ifname.split("/")[0])
        with open(self.conf, "w") as f:
            json.dump(self.config, f, indent=1)
        check = self.ns.run(["kea-dhcp6", "-t", self.conf], env=self.env(), capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError("Kea refuses its configuration:\n" + check.stdout + check.stderr)
        out = open(os.path.join(self.tmp, self.name + ".out"), "a")
        self.proc = self.ns.popen(["kea-dhcp6", "-c", self.conf], env=self.env(), stdout=out, stderr=out,
                                  preexec_fn=_die_with_parent)
        if not vanetest.wait_for(lambda: "DHCP6_STARTED" in self.log(), 10):
            raise AssertionError("Kea did not start:\n" + self.log())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log(self):
        try:
            with open(os.path.join(self.tmp, self.name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def leases(self):
        """Every line of the lease file (later lines update earlier ones)."""
        try:
            with open(os.path.join(self.tmp, self.name + "-leases6.csv")) as f:
                return list(csv.DictReader(f))
        except OSError:
            return []

    def current(self):
        """The last record of each leased address or prefix."""
        out = {}
        for r in self.leases():
            out["%s/%s" % (r["address"], r["prefix_len"])] = r
        return out


class Radvd:
    def __init__(self, ns, tmp, conf, name="radvd"):
        self.ns, self.tmp, self.name = ns, tmp, name
        self.conf = os.path.join(tmp, name + ".conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def __enter__(self):
        self.ns.run(["sh", "-c", "echo 1 >/proc/sys/net/ipv6/conf/all/forwarding"], check=True)
        log = os.path.join(self.tmp, self.name + ".log")
        self.proc = self.ns.popen(["radvd", "-n", "-C", self.conf, "-p", os.path.join(self.tmp, self.name + ".pid"),
                                   "-m", "logfile", "-l", log, "-u", "root"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=_die_with_parent)
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        return False


def addr_entries(text):
    """'a/len,pref,valid[,k=v...]' entries -> {a/len: [pref, valid, extras...]}."""
    out = {}
    for e in (text or "").split():
        parts = e.split(",")
        out[parts[0]] = parts[1:]
    return out


class Checks:
    """Named checks; the test's exit status and closing line come from here."""

    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, name, cond, detail=""):
        if cond:
            self.passed += 1
            print("ok: " + name)
        else:
            self.failed.append(name)
            print("FAIL: %s %s" % (name, detail))

    def run(self, name, fn, *args):
        """Runs a case; an exception fails it without stopping the others."""
        try:
            fn(self, *args)
        except Exception as e:  # noqa: BLE001 - any failure of the case
            import traceback
            traceback.print_exc()
            self.failed.append(name)
            print("FAIL: %s: %s" % (name, e))

    def finish(self):
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        sys.exit(1 if self.failed else 0)
