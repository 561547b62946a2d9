#!/usr/bin/python3
"""Configuration-change tracking on the sandboxed device: the cfgtrack
table's triggers as the supervisor lists them, commits running their reload
actions once after the quiet period (directly and through `affects`),
/sbin/rore-reload with its lock, the `lock` tool, and the sampler's rows
through the RPC daemon's `rore` `getRealtimeStats`."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tests", "lib"))
import vanetest  # noqa: E402

# Stand-ins for scripts this image does not ship, recording each run in the
# test's directory: the LED script (not supervised) and the block mounter.
LED = """#!/bin/sh /etc/rc.common
START=96
reload() {
	cut -d ' ' -f 1 /proc/uptime >>%(tmp)s/led.at
	echo reload >>%(tmp)s/led.log
}
"""
BLOCK = """#!/bin/sh
cut -d ' ' -f 1 /proc/uptime >>%(tmp)s/block.at
echo "start $*" >>%(tmp)s/block.log
[ -e %(tmp)s/block.slow ] && sleep 1
echo "end $*" >>%(tmp)s/block.log
exit $(cat %(tmp)s/block.status 2>/dev/null || echo 0)
"""
# A supervised script: cfgtrack leaves it to register its own triggers.
SUPERVISED = """#!/bin/sh /etc/rc.common
START=60
USE_SVCD=1
reload_service() {
	echo reload >>%(tmp)s/olsrd.log
}
"""


def trigger(package, *words):
    return ["config.change", ["if", ["eq", "package", package], ["run_script"] + list(words)], 1000]


def raise_event(package):
    return ["/bin/cbus", "call", "service", "event", '{"type":"config.change","data":{"package":"%s"}}' % package]


# The shipped table's triggers on this image (with the stand-ins), in order.
SHIPPED = [
    trigger("dhcp", *raise_event("network")),
    trigger("network", *raise_event("wireless")),
    trigger("rore-splash", *raise_event("firewall")),
    trigger("qos", *raise_event("firewall")),
    trigger("miniupnpd", *raise_event("firewall")),
    trigger("cdhcpd", *raise_event("dhcp")),
    trigger("fstab", "/sbin/block", "mount"),
    trigger("system", "/etc/init.d/led", "reload"),
    trigger("rore_statistics", *raise_event("system")),
    trigger("dhcp", *raise_event("system")),
]


class Cfgtrack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root")
        cls.tmp = tempfile.mkdtemp(prefix="cfgtrack.")
        dev = cls.dev = vanetest.Device(cls.tmp)
        for f in ("etc/init.d/cfgtrack", "sbin/rore-reload", "bin/lock", "usr/sbin/rore-bwc", "sbin/admind"):
            if not os.path.exists(os.path.join(dev.root, f)):
                shutil.rmtree(cls.tmp, True)
                raise unittest.SkipTest(f + " is not built")
        dev.put("/etc/init.d/led", LED % {"tmp": cls.tmp}, 0o755)
        dev.put("/etc/init.d/olsrd", SUPERVISED % {"tmp": cls.tmp}, 0o755)
        dev.put("/usr/sbin/block", BLOCK % {"tmp": cls.tmp}, 0o755)
        try:
            cls.proc = cls.dev.boot()
        except RuntimeError:
            cls.cleanup()
            raise

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.tmp, True)

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop(cls.proc)
        cls.cleanup()

    def sh(self, cmd, want=0):
        rc, out = self.dev.call(cmd)
        if want is not None:
            self.assertEqual(rc, want, "%s: %s" % (cmd, out))
        return out

    def lines(self, name):
        try:
            with open(os.path.join(self.tmp, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def triggers(self):
        out = self.sh("cbus call service list '{\"name\":\"cfgtrack\",\"verbose\":true}'")
        return json.loads(out)["cfgtrack"].get("triggers", [])

    def commit(self, package, option, values):
        """One commit per value, each announced as a change at once; the
        device's uptime just before the last announcement (the event is sent
        no earlier)."""
        out = self.sh("; ".join("cfg set %s.%s=%s && cfg commit %s && cut -d ' ' -f 1 /proc/uptime && reload_config"
                                % (package, option, v, package) for v in values))
        return float(out.split()[-1])

    def test_1_shipped_triggers(self):
        vanetest.assert_json(self.triggers(), SHIPPED)
        log = self.sh("logread | grep cfgtrack: | sed 's/.*cfgtrack: //'").splitlines()
        for line in ("Setting up /etc/config/system reload trigger for non-svcd /etc/init.d/led",
                     "Setting up non-init /etc/config/fstab reload handler: /sbin/block mount",
                     "Setting up /etc/config/network reload dependency on /etc/config/dhcp"):
            self.assertIn(line, log)
        # Supervised, missing and disabled scripts get none.
        self.assertFalse([x for x in log if "olsrd" in x or "dnsmasq" in x], log)

    def test_2_commit_reloads_once_after_the_quiet_period(self):
        for package, option, values, logname, want in (
                ("system", "@system[0].hostname", ("a", "b", "c"), "led.log", ["reload"]),
                ("fstab", "@global[0].anon_mount", ("1", "0"), "block.log", ["start mount", "end mount"])):
            if package == "fstab":
                n = len(self.lines(logname))
                made = self.sh("[ -e /etc/config/fstab ] || { echo 'config global' >/etc/config/fstab; "
                               "reload_config; echo made; }")
                # The new file is a change of its own: let its reload pass
                # first, or its line is taken for the commits' below.
                if "made" in made:
                    vanetest.wait_for(lambda: len(self.lines(logname)) > n, 10)
            before = len(self.lines(logname))
            last = self.commit(package, option, values)
            self.assertTrue(vanetest.wait_for(lambda: len(self.lines(logname)) > before, 10), package)
            # Both times are the device's uptime, in hundredths.
            ran = float(self.lines(logname.replace(".log", ".at"))[-1])
            self.assertGreaterEqual(ran - last, 0.99, "%s: ran before the quiet period ended" % package)
            time.sleep(2)
            self.assertEqual(self.lines(logname)[before:], want, package)

    def test_3_affects_raise_changes(self):
        # dhcp raises system (the LED script) and network (then wireless).
        before = len(self.lines("led.log"))
        self.sh("cbus subscribe service >%s/notes 2>&1 & echo $! >%s/listen.pid" % (self.tmp, self.tmp))
        time.sleep(0.5)
        self.commit("dhcp", "@dnsmasq[0].localservice", ("0",))
        # The supervisor runs one trigger at a time: the forwarder's and the
        # network daemon's reloads come first.
        self.assertTrue(vanetest.wait_for(lambda: len(self.lines("led.log")) > before, 40))
        time.sleep(2.5)
        self.sh("kill $(cat %s/listen.pid)" % self.tmp)
        self.assertEqual(self.lines("led.log")[before:], ["reload"])
        with open(os.path.join(self.tmp, "notes")) as f:
            notes = f.read()
        for package in ("dhcp", "network", "system", "wireless"):
            self.assertIn('"package":"%s"' % package, notes.replace(" ", "").replace("\t", ""), notes)

    def test_4_reload_registers_the_current_table(self):
        self.sh("cfg add cfgtrack olsr >/dev/null && cfg set cfgtrack.@olsr[-1].exec='/bin/true now' && "
                "cfg commit cfgtrack && reload_config")
        time.sleep(1.5)
        # A change of the table does not reload the service by itself ...
        self.assertNotIn(trigger("olsr", "/bin/true", "now"), self.triggers())
        self.sh("/etc/init.d/cfgtrack reload")
        self.assertIn(trigger("olsr", "/bin/true", "now"), self.triggers())
        self.sh("cfg delete cfgtrack.@olsr[-1] && cfg commit cfgtrack && /etc/init.d/cfgtrack reload")
        vanetest.assert_json(self.triggers(), SHIPPED)

    def test_5_rore_reload(self):
        self.sh("rm -f %s/block.log %s/block.status" % (self.tmp, self.tmp))
        for args, status, out in (
                ("system fstab nosuch", None, "Reloading system... Reloading fstab... "),
                ("", None, ""),
                # A `test` status that is not met.
                ("fstab", "3", "Reloading fstab... !!! Failed to reload fstab !!!\n"),
                ("fstab", "0", "Reloading fstab... ")):
            if status is not None:
                self.sh("cfg set cfgtrack.@fstab[0].test=0 && cfg commit cfgtrack && echo %s >%s/block.status"
                        % (status, self.tmp))
            self.assertEqual(self.sh("rore-reload " + args), out, args)
            self.sh("[ ! -e /var/run/rore-reload-status ]")
        self.assertIn("reload", self.lines("led.log"))
        # Two runs at once take turns.
        self.sh("rm -f %s/block.log; touch %s/block.slow" % (self.tmp, self.tmp))
        self.sh("rore-reload fstab >/dev/null & rore-reload fstab >/dev/null & wait")
        self.assertEqual(self.lines("block.log"), ["start mount", "end mount"] * 2)
        self.sh("rm -f %s/block.slow; cfg delete cfgtrack.@fstab[0].test; cfg commit cfgtrack" % self.tmp)

    def test_6_lock_tool(self):
        f = "/tmp/lk"
        self.sh("lock %s" % f)
        holder = self.sh("cat %s" % f).strip()
        self.sh("kill -0 %s" % holder)
        self.sh("lock -n %s" % f, want=1)
        self.sh("lock -s -n %s" % f, want=1)
        # lock -w waits until the holder goes.
        self.sh("(sleep 1; lock -u %s) & start=$(cut -d. -f1 /proc/uptime); lock -w %s; "
                "[ $(($(cut -d. -f1 /proc/uptime) - start)) -le 3 ]" % (f, f))
        self.sh("lock -n %s && lock -u %s" % (f, f))
        # A pid that is not a holder is not signalled.
        other = self.sh("sleep 30 >/dev/null 2>&1 & echo $!").strip()
        self.sh("echo %s >%s && lock -u %s && kill -0 %s && kill %s" % (other, f, f, other, other))
        # Shared locks go together.
        self.sh("lock -s %s && lock -s -n %s" % (f, f))
        err = self.sh("lock 2>&1", want=1)
        self.assertIn("Usage: lock", err)

    def test_7_realtime_stats_through_admind(self):
        call = "cbus call rore getRealtimeStats '%s'"
        self.sh(call % '{"mode":"load"}')
        time.sleep(2.5)
        r = json.loads(self.sh(call % '{"mode":"load"}'))["result"]
        direct = json.loads("[" + self.sh("rore-bwc -l") + "]")
        self.assertGreaterEqual(len(r), 2)
        # The same rows, each number a double (a value like 12.0).
        self.assertEqual(r, [[float(x) for x in row] for row in direct[:len(r)]])
        for mode, device, width in (("interface", "br-lan", 5), ("conntrack", None, 4)):
            args = {"mode": mode}
            if device:
                args["device"] = device
            self.sh(call % json.dumps(args))
            time.sleep(1.5)
            rows = json.loads(self.sh(call % json.dumps(args)))["result"]
            self.assertTrue(rows, mode)
            self.assertTrue(all(len(x) == width for x in rows), rows)
            self.assertEqual([x[0] for x in rows], sorted(set(x[0] for x in rows)))
        # No radio here: no rows; a refused name: none either.
        self.assertEqual(json.loads(self.sh(call % '{"mode":"wireless","device":"wlan0"}')), {"result": []})
        self.assertEqual(json.loads(self.sh(call % '{"mode":"interface","device":"../load"}')), {"result": []})


if __name__ == "__main__":
    unittest.main(verbosity=2)
