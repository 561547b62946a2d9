#!/usr/bin/python3
"""The static files the device ships: the configuration packages load
strictly in the configuration tool with the values the rest of the system
relies on, the release file stays plain assignments that both the shell and
Lua read, os-release names the URLs first-boot scripts look for, and
board.json describes this board.

    shipped_test.py     (VANE_ROOT = the staging root, VANE_SOURCE = the tree)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import busybox_env  # noqa: E402

ROOT = os.environ["VANE_ROOT"]


def cfg_get(ref):
    r = subprocess.run([ROOT + "/sbin/cfg", "-s", "-c", ROOT + "/etc/config", "get", ref],
                       capture_output=True, text=True)
    return r.stdout.rstrip("\n") if r.returncode == 0 else None


class Shipped(unittest.TestCase):
    def test_configuration(self):
        for package in ("system", "network"):
            r = subprocess.run([ROOT + "/sbin/cfg", "-s", "-c", ROOT + "/etc/config", "show", package],
                               capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stderr), (0, ""), package)
        for ref, want in [
            ("network.lan", "interface"),
            ("network.lan.proto", "static"),
            ("network.lan.ipaddr", "192.168.1.1"),
            ("network.lan.netmask", "255.255.255.0"),
            ("network.lan.device", "br-lan"),
            ("network.@device[0].name", "br-lan"),
            ("network.@device[0].type", "bridge"),
            ("network.@device[0].ports", "eth0"),
            ("network.loopback.device", "lo"),
            ("system.@system[0].hostname", "Liriant"),
            ("system.@system[0].log_size", "64"),
            ("system.ntp", "timeserver"),
            ("system.ntp.enabled", "1"),
        ]:
            with self.subTest(ref):
                self.assertEqual(cfg_get(ref), want)

    def test_release_file(self):
        path = ROOT + "/etc/corvane_release"
        keys = ["DISTRIB_ID", "DISTRIB_RELEASE", "DISTRIB_REVISION", "DISTRIB_TARGET",
                "DISTRIB_ARCH", "DISTRIB_DESCRIPTION", "DISTRIB_TAINTS"]
        with open(path) as f:
            lines = f.read().splitlines()
        # plain NAME='value' lines only, so evaluating it runs nothing
        for line in lines:
            self.assertRegex(line, r"^[A-Z_]+='[^'\\$`]*'$")
        self.assertEqual([x.split("=")[0] for x in lines], keys)
        with tempfile.TemporaryDirectory(prefix="vane-shipped.") as t:
            bb = busybox_env.BusyBox(t)
            r = bb.run('. "$1"; printf "%s|%s|%s|%s\\n" "$DISTRIB_ID" "$DISTRIB_RELEASE" '
                       '"$DISTRIB_REVISION" "$DISTRIB_DESCRIPTION"', args=[path])
        dist_id, release, revision, description = r.stdout.decode().rstrip("\n").split("|")
        self.assertEqual(description, " ".join([dist_id, release, revision]))
        lua = shutil.which("lua5.1")
        if lua:
            r = subprocess.run([lua, "-e", "dofile(os.getenv('RELEASE')) io.write(DISTRIB_DESCRIPTION, "
                                "'|', DISTRIB_REVISION)"], capture_output=True, text=True,
                               env={"RELEASE": path})
            self.assertEqual(r.stdout, description + "|" + revision, r.stderr)

    def test_os_release(self):
        values = {}
        with open(ROOT + "/etc/os-release") as f:
            for line in f.read().splitlines():
                m = re.fullmatch(r'([A-Z_]+)="([^"\\$`]*)"', line)
                self.assertTrue(m, line)
                values[m.group(1)] = m.group(2)
        for key in ("NAME", "VERSION", "ID", "PRETTY_NAME", "HOME_URL", "BUG_URL",
                    "CORVANE_DEVICE_MANUFACTURER_URL"):
            self.assertIn(key, values)
        for key in ("HOME_URL", "BUG_URL", "CORVANE_DEVICE_MANUFACTURER_URL"):
            self.assertRegex(values[key], r"^https?://[a-z0-9.-]+(/|$)")

    def test_board_description(self):
        with open(ROOT + "/etc/board.json") as f:
            board = json.load(f)
        self.assertEqual(board["model"]["id"], "voridu,ruz225-e3")
        self.assertEqual(board["model"]["name"], "TP-Link DOZ225 v3")
        self.assertEqual(board["network"]["lan"], {"device": "eth0", "protocol": "static"})
        self.assertNotIn("switch", board)


if __name__ == "__main__":
    unittest.main()
