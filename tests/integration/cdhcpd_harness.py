"""cdhcpd_harness: runs cdhcpd with a private bus and a fake network
interface daemon inside tools/sandbox in a test's own namespace.

    with cdhcpd_harness.Device(ns, dhcp_conf, razura_state) as dev:
        dev.wait_log("Sending a RA on lan")
        dev.call("dhcp", "ipv6leases", {})      # reply as a Python object
        dev.set_razura(new_state)                # fake daemon notifies
        dev.reload()                             # SIGHUP

Everything the daemon writes (/etc/config, /var/run) stays in the sandbox;
its log (stderr) lands in the test's temporary directory. Leaving the block
stops the sandbox and with it every process started inside.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("VANE_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("VANE_BUILD") or os.path.join(SOURCE, "build")
ROOT = os.environ.get("VANE_ROOT") or os.path.join(BUILD, "root")
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

# A test ended by a signal still leaves its `with` blocks, so namespaces
# and sandboxes go away with it.
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, lambda num, frame: sys.exit(128 + num))

SANDBOX = os.path.join(SOURCE, "tools", "sandbox")
FAKE_RAZURA = os.path.join(BUILD, "tests", "lib", "fake-razura")
CBUS = os.path.join(ROOT, "bin", "cbus")


def iface_entry(name, device, prefixes=(), data=None, up=True):
    """One status table as the network daemon's dump lists it."""
    e = {"interface": name, "up": up, "ipv6-prefix": list(prefixes),
         "ipv6-address": [], "data": data or {}}
    if device:
        e["l3_device"] = device
    return e


def _die_with_parent():
    # Even a test killed outright takes its sandbox (and so cdhcpd) along.
    import ctypes
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Device:
    def __init__(self, ns, dhcp_conf, razura_state, args=()):
        self.ns = ns
        self.tmp = tempfile.mkdtemp(prefix="vane-cdhcpd.")
        self.dhcp_conf = dhcp_conf
        self.razura_state = razura_state
        self.args = list(args)
        self.proc = None
        self.log_path = os.path.join(self.tmp, "cdhcpd.log")

    def _write_state(self, state):
        tmp = os.path.join(self.tmp, "razura.json.new")
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.rename(tmp, os.path.join(self.tmp, "razura.json"))

    def __enter__(self):
        with open(os.path.join(self.tmp, "dhcp"), "w") as f:
            f.write(self.dhcp_conf)
        self._write_state(self.razura_state)
        script = os.path.join(self.tmp, "run.sh")
        with open(script, "w") as f:
            f.write("""#!/bin/sh
T=%(tmp)s
cp "$T/dhcp" /etc/config/dhcp
/sbin/cbusd >"$T/cbusd.log" 2>&1 &
i=0
while [ ! -S /var/run/cbus/cbus.sock ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
%(fake)s -f "$T/razura.json" >"$T/razura.log" 2>&1 &
i=0
while ! grep -q ready "$T/razura.log" && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
echo "$T" >/tmp/harness-dir
exec /usr/sbin/cdhcpd %(args)s 2>"$T/cdhcpd.log"
""" % {"tmp": self.tmp, "fake": FAKE_RAZURA, "args": " ".join(self.args)})
        os.chmod(script, 0o755)
        self.proc = subprocess.Popen(
            [SANDBOX, "--root", ROOT, "--netns", self.ns.name, "--bind", self.tmp,
             "--", "/bin/sh", script],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.tmp, "sandbox.log"), "w"),
            preexec_fn=_die_with_parent)
        if not vanetest.wait_for(lambda: self.pid() is not None, 15):
            self.__exit__(None, None, None)
            raise AssertionError("cdhcpd did not start: %s" % self.log())
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if exc and exc[0] is not None and os.environ.get("CDHCPD_TEST_KEEP"):
            print("kept", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def pid(self):
        """The host's process id of cdhcpd (None while it is not running)."""
        for p in self.ns.pids():
            try:
                with open("/proc/%d/comm" % p) as f:
                    if f.read().strip() == "cdhcpd":
                        return p
            except OSError:
                pass
        return None

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_mark(self):
        return len(self.log())

    def wait_log(self, text, timeout=5.0, since=0):
        ok = vanetest.wait_for(lambda: text in self.log()[since:], timeout)
        if not ok:
            raise AssertionError("no %r in the log within %ss:\n%s" % (text, timeout, self.log()[since:]))

    def count_log(self, text, since=0):
        return self.log()[since:].count(text)

    def socket(self):
        return "/proc/%d/root/var/run/cbus/cbus.sock" % self.pid()

    def call(self, obj, method, args=None):
        r = subprocess.run([CBUS, "-s", self.socket(), "call", obj, method, json.dumps(args or {})],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return r.returncode, r.stderr.strip()
        return 0, json.loads(r.stdout) if r.stdout.strip() else None

    def pid_of(self, comm):
        for p in self.ns.pids():
            try:
                with open("/proc/%d/comm" % p) as f:
                    if f.read().strip() == comm:
                        return p
            except OSError:
                pass
        return None

    def restart_razura(self, state):
        """Ends the fake network daemon and starts a new one inside the
        device (its object comes back under a new id)."""
        old = self.pid_of("fake-razura")
        if old:
            os.kill(old, signal.SIGTERM)
            vanetest.wait_for(lambda: self.pid_of("fake-razura") is None, 5)
        self._write_state(state)
        log = os.path.join(self.tmp, "razura2.log")
        subprocess.Popen(["nsenter", "--target", str(self.pid()), "--mount", "--net", "--pid", "--root",
                          "--wd", "sh", "-c", "exec %s -f %s/razura.json >%s 2>&1" % (FAKE_RAZURA, self.tmp, log)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        vanetest.wait_for(lambda: os.path.exists(log) and "ready" in open(log).read(), 5)

    def set_razura(self, state):
        self._write_state(state)

    def set_config(self, text):
        """Replaces the device's /etc/config/dhcp (then call reload())."""
        path = "/proc/%d/root/etc/config/dhcp" % self.pid()
        with open(path, "w") as f:
            f.write(text)

    def reload(self):
        os.kill(self.pid(), signal.SIGHUP)
