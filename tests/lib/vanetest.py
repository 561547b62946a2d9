"""vanetest: helpers shared by the Python tests (run them with /usr/bin/python3,
the interpreter that has Debian's scapy and unicorn).

    sys.path.insert(0, "<source>/tests/lib"); import vanetest

Namespaces (root only; names are unique per run, nothing on the host changes):
    with vanetest.Netns("dhcp") as ns:      # lo up, IPv6 DAD off
        ns.run(["ip", "addr"])              # subprocess.run inside it
        p = ns.popen([...])                 # subprocess.Popen inside it
        with ns.entered():                  # this thread inside it: sockets
            ...                             # (scapy too) opened here belong to it
    vanetest.veth(ns1, "a0", ns2, "b0")     # veth pair between two namespaces
    Leaving the block kills what still runs in the namespace and deletes it.

JSON:
    json_diff(actual, expected) -> list of "path: difference" lines ([] = equal)
    assert_json(actual, expected)           AssertionError listing the differences
    json_subset(actual, expected) -> list   only the keys that expected names

Waiting:
    wait_for(predicate, timeout=5.0, interval=0.05) -> bool

The sandboxed device (tools/sandbox + tools/device-init over the staging root):
    dev = vanetest.Device(tmp, netns=ns)    # tmp: the test's own directory
    dev.put("/etc/config/dhcp", text)       # files laid over / before the boot
    fixed_ula_network(dev)                  # the shipped network, ULA prefix TEST_ULA
    p = dev.start("COMMAND")                # boots, runs COMMAND, stops (Popen)
    out = dev.run("COMMAND", timeout=60)    # the same, waiting: CompletedProcess
    (pre="SHELL" runs after the files are laid, before the boot)
    p = dev.boot()                          # start(wait_cmd()), once it runs commands
    dev.stop(p)                             # done(), then waits (kills after 30 s)
    dev.serve(test, "SHELL CONDITION")      # boots for a unittest, until it holds
    The command sees tmp at the same path; dev.done() ends a command that
    waits with dev.wait_cmd(), and dev.call("CMD") -> (status, output) runs
    a command on the device meanwhile; nothing is left on the host.
"""

import ctypes
import json
import os
import signal
import shutil
import subprocess
import tempfile
import time
from contextlib import contextmanager

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Netns:
    """A uniquely named network namespace, removed when the block ends."""

    def __init__(self, tag="t"):
        self.name = "vt-%s-%s" % (tag, os.urandom(4).hex())

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            self.run(["sh", "-c",
                      "echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad && "
                      "echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad && "
                      "ip link set lo up"], check=True)
        except BaseException:
            self.delete()
            raise
        return self

    def __exit__(self, *exc):
        self.delete()
        return False

    def _cmd(self, cmd):
        return ["ip", "netns", "exec", self.name] + list(cmd)

    def run(self, cmd, **kw):
        """subprocess.run(cmd) inside the namespace."""
        return subprocess.run(self._cmd(cmd), **kw)

    def popen(self, cmd, **kw):
        """subprocess.Popen(cmd) inside the namespace."""
        return subprocess.Popen(self._cmd(cmd), **kw)

    @contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            _setns(target)
            yield self
        finally:
            _setns(own)
            os.close(own)
            os.close(target)

    def pids(self):
        out = subprocess.run(["ip", "netns", "pids", self.name],
                             capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]

    def delete(self):
        if not os.path.exists("/run/netns/" + self.name):
            return
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def veth(ns1, if1, ns2, if2):
    """A veth pair if1 (in ns1) - if2 (in ns2), made inside them, both up."""
    subprocess.run(["ip", "-n", ns1.name, "link", "add", if1, "type", "veth",
                    "peer", "name", if2, "netns", ns2.name], check=True)
    subprocess.run(["ip", "-n", ns1.name, "link", "set", if1, "up"], check=True)
    subprocess.run(["ip", "-n", ns2.name, "link", "set", if2, "up"], check=True)


def _type_name(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def _diff(a, e, path, out, subset):
    ta, te = _type_name(a), _type_name(e)
    if ta != te:
        out.append("%s: %s %s, expected %s %s" % (path or "/", ta, json.dumps(a), te, json.dumps(e)))
    elif te == "object":
        for k in e:
            if k not in a:
                out.append("%s/%s: missing" % (path, k))
            else:
                _diff(a[k], e[k], "%s/%s" % (path, k), out, subset)
        if not subset:
            for k in a:
                if k not in e:
                    out.append("%s/%s: unexpected %s" % (path, k, json.dumps(a[k])))
    elif te == "array":
        if len(a) != len(e):
            out.append("%s: %d elements, expected %d" % (path or "/", len(a), len(e)))
        for i, (x, y) in enumerate(zip(a, e)):
            _diff(x, y, "%s/%d" % (path, i), out, subset)
    elif a != e:
        out.append("%s: %s, expected %s" % (path or "/", json.dumps(a), json.dumps(e)))


def json_diff(actual, expected):
    """The differences between two JSON values (texts or parsed values)."""
    if isinstance(actual, (str, bytes)):
        actual = json.loads(actual)
    if isinstance(expected, (str, bytes)):
        expected = json.loads(expected)
    out = []
    _diff(actual, expected, "", out, False)
    return out


def json_subset(actual, expected):
    """Like json_diff, but members of actual that expected leaves out are fine."""
    if isinstance(actual, (str, bytes)):
        actual = json.loads(actual)
    if isinstance(expected, (str, bytes)):
        expected = json.loads(expected)
    out = []
    _diff(actual, expected, "", out, True)
    return out


def assert_json(actual, expected, subset=False):
    diffs = (json_subset if subset else json_diff)(actual, expected)
    if diffs:
        raise AssertionError("JSON differs:\n  " + "\n  ".join(diffs))


def browser_env(home):
    """The environment for a browser a test starts: Chromium keeps a profile
    and a crash database under the home directory even with a temporary
    profile, so it gets the test's own directory instead of the host's."""
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"))


def web_device(test, tag, password, pre=None, files=None, setup=None):
    """Boots the sandboxed device for a browser test `test` in a namespace
    of its own (cleaned up with the test): `files` ({path: text}) laid
    over its tree, `setup(ns)` run in the namespace before the boot, `pre`
    run on the device before its start-up, root's password set and the web
    server answering. Returns (device, namespace, temporary directory)."""
    for exe in ("/usr/bin/chromium", "/usr/bin/node"):
        if not os.path.exists(exe):
            test.skipTest(exe + " is missing")
    tmp = tempfile.mkdtemp(prefix="rore-%s-" % tag)
    test.addCleanup(shutil.rmtree, tmp, True)
    ns = Netns(tag)
    ns.__enter__()
    test.addCleanup(ns.__exit__, None, None, None)
    dev = Device(tmp, netns=ns)
    if not os.path.exists(os.path.join(dev.root, "usr/lib/lua/rore/dispatcher.lua")):
        test.skipTest("the web interface is not built")
    for path, text in (files or {}).items():
        dev.put(path, text)
    if setup:
        setup(ns)
    p = dev.boot(timeout=120, pre=pre)
    test.addCleanup(dev.stop, p)
    rc, out = dev.call("echo 'root:%s' | chpasswd" % password)
    test.assertEqual(rc, 0, out)

    def up():
        r = ns.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                    "http://127.0.0.1/cgi-bin/rore/"], capture_output=True, timeout=30)
        return r.stdout == b"403"
    test.assertTrue(wait_for(up, 30, 0.2), dev.log()[-2000:])
    return dev, ns, tmp


def wait_for(predicate, timeout=5.0, interval=0.05):
    """Calls predicate until it returns true; False after timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(interval)


# The ULA prefix the tests give the device instead of the random one made at
# its first boot, so that the LAN's addresses are known in advance.
TEST_ULA = "fd00:1234:5678::/48"


def fixed_ula_network(dev):
    """The staging root's network package with the ULA prefix of TEST_ULA."""
    with open(os.path.join(dev.root, "etc", "config", "network")) as f:
        text = f.read()
    return text + "\nconfig globals 'globals'\n\toption ula_prefix '%s'\n" % TEST_ULA


class Device:
    """The sandboxed device booted through its supervisor, with files of the
    test laid over its tree first."""

    def __init__(self, tmp, netns=None):
        src = os.environ.get("VANE_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.tools = os.path.join(src, "tools")
        self.root = os.environ.get("VANE_ROOT") or os.path.join(os.environ.get("VANE_BUILD", os.path.join(src, "build")), "root")
        self.tmp = tmp
        self.netns = netns
        self.overlay = os.path.join(tmp, "overlay")
        os.makedirs(self.overlay, exist_ok=True)
        self.flag = os.path.join(tmp, "device-done")

    def put(self, path, text, mode=0o644):
        full = os.path.join(self.overlay, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        os.chmod(full, mode)

    def wait_cmd(self):
        """A shell command that waits until done() is called, running each
        command handed to it by call() meanwhile."""
        job = os.path.join(self.tmp, "device-job")
        return ("while [ ! -e {f} ]; do if [ -e {j}.sh ]; then sh {j}.sh >{j}.out 2>&1; "
                "echo $? >{j}.rc; rm -f {j}.sh; fi; sleep 0.05; done").format(f=self.flag, j=job)

    def call(self, command, timeout=120):
        """Runs command on the device started with wait_cmd(); returns
        (status, output)."""
        job = os.path.join(self.tmp, "device-job")
        for suffix in (".rc", ".out"):
            if os.path.exists(job + suffix):
                os.unlink(job + suffix)
        with open(job + ".tmp", "w") as f:
            f.write(command + "\n")
        os.rename(job + ".tmp", job + ".sh")
        if not wait_for(lambda: os.path.exists(job + ".rc"), timeout):
            raise TimeoutError("the device did not run %r" % command)
        time.sleep(0.05)
        with open(job + ".out") as f:
            out = f.read()
        with open(job + ".rc") as f:
            return int(f.read().strip() or 1), out

    def done(self):
        open(self.flag, "w").close()

    def boot(self, timeout=90, pre=None):
        """Boots the device waiting for commands (wait_cmd); returns the
        Popen once call() works. RuntimeError (device stopped) when it does
        not come up in time or ends."""
        p = self.start(self.wait_cmd(), pre=pre)

        def up():
            if p.poll() is not None:
                return True
            try:
                return self.call("true", timeout=1)[0] == 0
            except TimeoutError:
                return False
        if not wait_for(up, timeout) or p.poll() is not None:
            log = self.log()
            self.stop(p)
            raise RuntimeError("the device did not start: " + log[-2000:])
        return p

    def stop(self, p):
        """Ends a device started with boot() or start(wait_cmd())."""
        self.done()
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def _argv(self, command, pre):
        net = ["--netns", self.netns.name] if self.netns else ["--net"]
        boot = "cp -a %s/. / && %s && exec %s/device-init \"$0\"" % (self.overlay, pre or ":", self.tools)
        return [os.path.join(self.tools, "sandbox"), "--root", self.root] + net + \
            ["--bind", self.tmp, "--", "/bin/sh", "-c", boot, command]

    def start(self, command, pre=None, **kw):
        """Boots the device in the background; its output goes to log()."""
        kw.setdefault("stderr", subprocess.STDOUT)
        if "stdout" in kw:
            return subprocess.Popen(self._argv(command, pre), text=True, **kw)
        # The child holds the log open; this process's copy closes at once.
        with open(os.path.join(self.tmp, "device.log"), "w") as log:
            return subprocess.Popen(self._argv(command, pre), text=True, stdout=log, **kw)

    def serve(self, test, ready, pre=None, timeout=60):
        """Boots the device for a unittest `test` and returns once the shell
        condition `ready` holds on it; the device then runs call()s until
        the test's clean-up stops it. Fails the test when it ends early."""
        flag = os.path.join(self.tmp, "device-ready")
        p = self.start("%s; touch %s; %s" % (ready, flag, self.wait_cmd()), pre=pre)
        test.addCleanup(self.stop, p)
        if not wait_for(lambda: os.path.exists(flag) or p.poll() is not None, timeout):
            test.fail("the device was not ready in %d s: %s" % (timeout, self.log()[-2000:]))
        if p.poll() is not None:
            test.fail("the device ended: " + self.log()[-2000:])
        return p

    def log(self):
        try:
            with open(os.path.join(self.tmp, "device.log")) as f:
                return f.read()
        except OSError:
            return ""

    def run(self, command, pre=None, timeout=120):
        return subprocess.run(self._argv(command, pre), capture_output=True, text=True, timeout=timeout)
