"""The SSH server's glue on the sandboxed device, with Debian's dropbear and
the OpenSSH client: host keys made once and kept, the command line built
from each option, key logins, password logins refused when switched off,
`killclients`, `stop` and `shutdown`, and the failsafe hook."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tests", "lib"))
import vanetest  # noqa: E402

SHIPPED = open(os.path.join(HERE, "..", "files", "etc", "config", "dropbear")).read()


def read(path):
    with open(path) as f:
        return f.read()


def dropbear_commands(service_list):
    """The command lines of the `dropbear` service's instances."""
    services = json.loads(service_list)
    insts = services.get("dropbear", {}).get("instances", {})
    return [insts[k]["command"] for k in sorted(insts)]


class CommandLine(unittest.TestCase):
    """Each section becomes the command line its options ask for."""

    base = ["/usr/sbin/dropbear", "-F", "-P", "/var/run/dropbear.1.pid"]
    cases = [
        # name, section options, expected arguments after the pid file (None: no instance)
        ("shipped", SHIPPED, ["-p", "192.168.1.1:22", "-p", "[fd00:1234:5678::1]:22", "-K", "300", "-T", "3"]),
        ("all addresses and switches",
         "config dropbear\n\toption PasswordAuth 'off'\n\toption GatewayPorts '1'\n\toption RootPasswordAuth '0'\n"
         "\toption RootLogin '0'\n\toption BannerFile '/etc/banner'\n\toption Port '2222'\n\toption IdleTimeout '60'\n"
         "\toption SSHKeepAlive '0'\n\toption MaxAuthTries '0'\n\toption RecvWindowSize '65536'\n",
         ["-s", "-a", "-g", "-w", "-b", "/etc/banner", "-p", "2222", "-I", "60", "-W", "65536"]),
        ("window too large", "config dropbear\n\toption RecvWindowSize '2000000'\n",
         ["-p", "22", "-K", "300", "-T", "3"]),
        ("extra keys keep the default ones",
         "config dropbear\n\tlist keyfile '/etc/extra_key'\n\tlist keyfile '/etc/empty_key'\n",
         ["-r", "/etc/extra_key", "-r", "/etc/dropbear/dropbear_ed25519_host_key",
          "-r", "/etc/dropbear/dropbear_ecdsa_host_key", "-r", "/etc/dropbear/dropbear_rsa_host_key",
          "-p", "22", "-K", "300", "-T", "3"]),
        ("disabled", "config dropbear\n\toption enable 'off'\n", None),
        ("missing extra key", "config dropbear\n\tlist keyfile '/etc/missing_key'\n", None),
        ("invalid port", "config dropbear\n\toption Port 'ssh'\n", None),
        ("interface without addresses", "config dropbear\n\toption Interface 'nowhere'\n", None),
    ]

    def test_options(self):
        for name, conf, args in self.cases:
            with self.subTest(name):
                tmp = tempfile.mkdtemp(prefix="dropbear-cmd.")
                self.addCleanup(shutil.rmtree, tmp, True)
                dev = vanetest.Device(tmp)
                dev.put("/etc/config/dropbear", conf)
                dev.put("/etc/config/network", vanetest.fixed_ula_network(dev))
                dev.put("/etc/banner", "hello\n")
                dev.put("/etc/empty_key", "")
                # Sections bound to the LAN start with its interface event.
                r = dev.run("dropbearkey -t ed25519 -f /etc/extra_key >/dev/null 2>&1; sleep 3; "
                            "/etc/init.d/dropbear reload >%s/reload.out 2>&1; sleep 1; "
                            "cbus call service list >%s/list; logread >%s/log 2>/dev/null; ls -ld /etc/dropbear >%s/dir"
                            % (tmp, tmp, tmp, tmp))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                cmds = dropbear_commands(read(os.path.join(tmp, "list")))
                if args is None:
                    self.assertEqual(cmds, [])
                else:
                    self.assertEqual(cmds, [self.base + args])
                self.assertTrue(read(os.path.join(tmp, "dir")).startswith("drwx------"))
                if name in ("invalid port", "missing extra key"):
                    self.assertIn("validation failed", read(os.path.join(tmp, "reload.out")))
                if name == "interface without addresses":
                    self.assertIn("interface nowhere has no physdev or physdev has no suitable ip",
                                  read(os.path.join(tmp, "reload.out")))


class ManyAddresses(unittest.TestCase):
    def test_ten_listeners_a_server(self):
        tmp = tempfile.mkdtemp(prefix="dropbear-many.")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = vanetest.Device(tmp)
        extra = ["fd00:1:2::%x" % (0xa0 + i) for i in range(11)]
        network = vanetest.fixed_ula_network(dev).replace(
            "option ip6assign '60'", "option ip6assign '60'\n" + "".join("\tlist ip6addr '%s/64'\n" % a for a in extra))
        dev.put("/etc/config/network", network)
        dev.put("/etc/config/dropbear", SHIPPED)
        r = dev.run("sleep 4; /etc/init.d/dropbear reload; sleep 1; cbus call service list >%s/list" % tmp)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cmds = dropbear_commands(read(os.path.join(tmp, "list")))
        listeners = [[c[i + 1] for i, w in enumerate(c) if w == "-p"] for c in cmds]
        self.assertEqual([len(l) for l in listeners], [10, 3], cmds)
        self.assertEqual([c[3] for c in cmds], ["/var/run/dropbear.1.pid", "/var/run/dropbear.2.pid"])
        want = {"192.168.1.1:22", "[fd00:1234:5678::1]:22"} | {"[%s]:22" % a for a in extra}
        self.assertEqual(set(listeners[0] + listeners[1]), want)


class HostKeys(unittest.TestCase):
    def test_made_once_an_empty_one_again_valid_ones_kept(self):
        tmp = tempfile.mkdtemp(prefix="dropbear-keys.")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = vanetest.Device(tmp)
        dev.put("/etc/config/dropbear", "config dropbear\n")
        out = os.path.join(tmp, "k")
        r = dev.run("sleep 2; mkdir -p %s/1 %s/2; cp /etc/dropbear/* %s/1/; : >/etc/dropbear/dropbear_rsa_host_key; "
                    "/etc/init.d/dropbear restart; sleep 1; cp /etc/dropbear/* %s/2/" % (out, out, out, out))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        first = sorted(os.listdir(os.path.join(out, "1")))
        self.assertEqual(first, ["dropbear_ecdsa_host_key", "dropbear_ed25519_host_key", "dropbear_rsa_host_key"])
        for k in ("dropbear_ecdsa_host_key", "dropbear_ed25519_host_key"):
            self.assertEqual(open(os.path.join(out, "1", k), "rb").read(),
                             open(os.path.join(out, "2", k), "rb").read(), k)
        rsa2 = open(os.path.join(out, "2", "dropbear_rsa_host_key"), "rb").read()
        self.assertGreater(len(rsa2), 0)
        self.assertNotEqual(open(os.path.join(out, "1", "dropbear_rsa_host_key"), "rb").read(), rsa2)


class Logins(unittest.TestCase):
    """An OpenSSH client on the LAN logs in to the device's server."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dropbear-login.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.devns = vanetest.Netns("dbdev").__enter__()
        self.addCleanup(self.devns.delete)
        self.client = vanetest.Netns("dbcli").__enter__()
        self.addCleanup(self.client.delete)
        vanetest.veth(self.devns, "eth0", self.client, "lan0")
        self.client.run(["ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"], check=True)
        self.key = os.path.join(self.tmp, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.key], check=True)

    def boot(self, conf):
        dev = vanetest.Device(self.tmp, netns=self.devns)
        dev.put("/etc/config/dropbear", conf)
        dev.put("/root/.ssh/authorized_keys", read(self.key + ".pub"), 0o600)
        dev.serve(self, "until [ -s /var/run/dropbear.1.pid ]; do sleep 0.1; done", pre="chmod 700 /root /root/.ssh")
        self.dev = dev
        return dev

    def ssh(self, *cmd, key=True, extra=(), **kw):
        argv = ["ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR"] + list(extra)
        argv += ["-i", self.key] if key else ["-o", "PreferredAuthentications=password,keyboard-interactive"]
        return argv + ["root@192.168.1.1"] + list(cmd)

    def test_key_login_and_password_methods(self):
        self.boot("config dropbear\n\toption PasswordAuth 'off'\n\toption Interface 'lan'\n")
        r = self.client.run(self.ssh("echo", "logged-in", "as", "$(id -un)"), capture_output=True, text=True,
                            timeout=30)
        self.assertEqual(r.stdout.strip(), "logged-in as root", r.stderr)
        r = self.client.run(self.ssh("true", key=False), capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Permission denied (publickey)", r.stderr)

    def test_password_method_offered_when_on(self):
        self.boot(SHIPPED)
        r = self.client.run(self.ssh("true", key=False), capture_output=True, text=True, timeout=30)
        self.assertIn("Permission denied (publickey,password)", r.stderr)

    def test_killclients_stop_and_shutdown(self):
        self.boot(SHIPPED)
        mark = "sleep 300 # first-session"
        first = self.client.popen(self.ssh(mark), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(first.kill)
        self.assertTrue(vanetest.wait_for(
            lambda: self.devns.run(["pgrep", "-f", "first-session"], capture_output=True).returncode == 0, 15))
        # killclients from a second login: the first connection goes, the
        # caller's own and the server stay.
        r = self.client.run(self.ssh("/etc/init.d/dropbear killclients; echo still-here"),
                            capture_output=True, text=True, timeout=30)
        self.assertIn("still-here", r.stdout, r.stderr)
        self.assertRegex(r.stdout, r"/etc/init.d/dropbear: Killing [0-9]+\.\.\.")
        self.assertIsNotNone(first.wait(10))
        self.assertEqual(self.client.run(self.ssh("true"), timeout=30).returncode, 0)

        # stop ends the server but not a connection; shutdown ends them all.
        second = self.client.popen(self.ssh("sleep 300 # second-session"), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(second.kill)
        self.assertTrue(vanetest.wait_for(
            lambda: self.devns.run(["pgrep", "-f", "second-session"], capture_output=True).returncode == 0, 15))
        rc, out = self.dev.call("cat /var/run/dropbear.1.pid")
        server = out.strip()
        self.assertTrue(server.isdigit(), out)
        self.dev.call("/etc/init.d/dropbear stop")
        self.assertTrue(vanetest.wait_for(lambda: self.dev.call("kill -0 %s" % server)[0] != 0, 10))
        self.assertIsNone(second.poll())
        self.dev.call("/etc/init.d/dropbear shutdown")
        self.assertIsNotNone(second.wait(10))


class Failsafe(unittest.TestCase):
    def test_hook_starts_a_server_with_a_key_of_its_own(self):
        tmp = tempfile.mkdtemp(prefix="dropbear-failsafe.")
        self.addCleanup(shutil.rmtree, tmp, True)
        root = vanetest.Device(tmp).root
        sandbox = os.path.join(vanetest.Device(tmp).tools, "sandbox")
        script = ("boot_hook_add() { hooks=\"$hooks $1:$2\"; }; . /lib/preinit/99_10_failsafe_dropbear; "
                  "echo \"hooks:$hooks\"; failsafe_dropbear; sleep 1; "
                  "dropbearkey -y -f /tmp/dropbear_failsafe_host_key | grep -c ssh-rsa; "
                  "pgrep -a dropbear; grep -c ':0016 ' /proc/net/tcp /proc/net/tcp6")
        r = subprocess.run([sandbox, "--root", root, "--net", "--", "/bin/sh", "-c", script],
                           capture_output=True, text=True, timeout=60)
        self.assertIn("hooks: failsafe:failsafe_dropbear", r.stdout)
        self.assertIn("dropbear -r /tmp/dropbear_failsafe_host_key", r.stdout, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn("1", lines)  # one RSA public key


if __name__ == "__main__":
    unittest.main()
