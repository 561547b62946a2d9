#!/usr/bin/python3
"""get_mac_label_dt, get_dt_led and the pre-init board identity under
BusyBox sh, over a /proc/device-tree made from the board's own device tree
(compiled with dtc, unpacked like the kernel shows it) and variations of it.

    devicetree_test.py  (VANE_ROOT = the staging root, VANE_SOURCE = the tree)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["VANE_SOURCE"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import busybox_env  # noqa: E402
import dtb2fs  # noqa: E402

ROOT = os.environ["VANE_ROOT"]
DTS = os.path.join(SOURCE, "boot-stub", "dts", "qca9563_voridu_ruz225-e3.dts")
ETH = "ahb/eth@19000000"
MAC = bytes([0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef])


def rm(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


# (label, change to the tree (dt directory -> None), shell code, output, status)
CASES = [
    ("the board's LEDs", None,
     "for l in boot running failsafe upgrade; do get_dt_led $l; done", 
     "green:status\ngreen:status\namber:status\namber:status\n", 0),
    ("no such LED alias", None, "get_dt_led nosuch", "", 1),
    ("label missing: chan-name",
     lambda dt: (rm(dt + "/leds/status_amber/label"),
                 put(dt + "/leds/status_amber/chan-name", b"amber:chan\0")),
     "get_dt_led failsafe", "amber:chan\n", 0),
    ("label and chan-name missing: the node's name",
     lambda dt: rm(dt + "/leds/status_green/label"),
     "get_dt_led boot", "status_green\n", 0),
    ("alias names a missing node",
     lambda dt: put(dt + "/aliases/led-boot", b"/leds/gone\0"),
     "get_dt_led boot", "", 1),
    ("alias that climbs out of the tree",
     lambda dt: put(dt + "/aliases/led-boot", b"/leds/../../..\0"),
     "get_dt_led boot", "", 1),
    ("LED name that is a path", None, "get_dt_led ../aliases/led-boot", "", 1),
    ("label MAC from the run-time mac-address",
     lambda dt: put(dt + "/" + ETH + "/mac-address", MAC),
     "get_mac_label_dt", "00:1a:2b:c3:d4:ef\n", 0),
    ("label MAC from local-mac-address",
     lambda dt: put(dt + "/" + ETH + "/local-mac-address", MAC[::-1]),
     "get_mac_label_dt", "ef:d4:c3:2b:1a:00\n", 0),
    ("mac-address wins over local-mac-address",
     lambda dt: (put(dt + "/" + ETH + "/mac-address", MAC),
                 put(dt + "/" + ETH + "/local-mac-address", b"\xff" * 6)),
     "get_mac_label_dt", "00:1a:2b:c3:d4:ef\n", 0),
    ("a mac-address of the wrong size is passed over",
     lambda dt: (put(dt + "/" + ETH + "/mac-address", MAC + b"\0"),
                 put(dt + "/" + ETH + "/local-mac-address", b"\x02" * 6)),
     "get_mac_label_dt", "02:02:02:02:02:02\n", 0),
    ("no MAC property yet (the shipped tree only names the flash cell)", None,
     "get_mac_label_dt", "", 1),
    ("no label-mac-device alias",
     lambda dt: (put(dt + "/" + ETH + "/mac-address", MAC), rm(dt + "/aliases/label-mac-device")),
     "get_mac_label_dt", "", 1),
    ("no device tree at all", lambda dt: rm(dt),
     "get_dt_led boot; echo $?; get_mac_label_dt; echo $?", "1\n1\n", 0),
]


class DeviceTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dtc"):
            raise unittest.SkipTest("dtc is not installed")
        cls.t = tempfile.TemporaryDirectory(prefix="vane-dt.")
        cls.bb = busybox_env.BusyBox(cls.t.name)
        dtb = os.path.join(cls.t.name, "board.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, DTS], check=True)
        with open(dtb, "rb") as f:
            cls.blob = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.t.cleanup()

    def fresh_root(self):
        root = tempfile.mkdtemp(dir=self.t.name)
        os.makedirs(root + "/proc")
        os.makedirs(root + "/tmp")
        os.symlink(ROOT + "/lib", root + "/lib")
        os.symlink(ROOT + "/usr", root + "/usr")
        dtb2fs.unpack(self.blob, root + "/proc/device-tree")
        return root

    def sh(self, root, code):
        return self.bb.run(". %s/lib/functions.sh\n%s" % (root, code),
                           env={"VANE_TESTROOT": root})

    def test_cases(self):
        for label, change, code, out, rc in CASES:
            with self.subTest(label):
                root = self.fresh_root()
                if change:
                    change(root + "/proc/device-tree")
                r = self.sh(root, code)
                self.assertEqual((r.stdout.decode(), r.returncode), (out, rc), r.stderr)

    def test_tree_matches_fdtget(self):
        # the fixture itself: what the helpers read is what the blob holds
        root = self.fresh_root()
        blob = os.path.join(self.t.name, "board.dtb")
        for node, prop in (("/aliases", "led-boot"), ("/leds/status_amber", "label"), ("/", "model")):
            want = subprocess.run(["fdtget", blob, node, prop], capture_output=True,
                                  text=True, check=True).stdout.strip()
            with open(root + "/proc/device-tree" + node.rstrip("/") + "/" + prop, "rb") as f:
                self.assertEqual(f.read(), want.encode() + b"\0")

    def test_sysinfo(self):
        hook = ". %s/lib/preinit/02_sysinfo; do_sysinfo_dt; echo rc $?" % ROOT
        root = self.fresh_root()
        r = self.sh(root, hook + "; cat /dev/null; board_name")
        self.assertEqual(r.stdout.decode(), "rc 0\nvoridu,ruz225-e3\n", r.stderr)
        with open(root + "/tmp/sysinfo/model") as f:
            self.assertEqual(f.read(), "TP-Link DOZ225 v3\n")
        with open(root + "/tmp/sysinfo/board_name") as f:
            self.assertEqual(f.read(), "voridu,ruz225-e3\n")
        # existing files are kept
        put(root + "/tmp/sysinfo/board_name", b"other,board\n")
        os.unlink(root + "/tmp/sysinfo/model")
        put(root + "/proc/device-tree/model", b"Changed\0")
        r = self.sh(root, hook + "; board_name; cat $VANE_TESTROOT/tmp/sysinfo/model")
        self.assertEqual(r.stdout.decode(), "rc 0\nother,board\nChanged\n", r.stderr)
        # without a device tree nothing is written
        root = self.fresh_root()
        rm(root + "/proc/device-tree")
        r = self.sh(root, hook + "; board_name; ls $VANE_TESTROOT/tmp")
        self.assertEqual(r.stdout.decode(), "rc 0\ngeneric\n", r.stderr)
        # registered with the pre-init hooks when they exist
        r = self.bb.run("boot_hook_add() { echo \"hook $1 $2\"; }; . %s/lib/preinit/02_sysinfo" % ROOT)
        self.assertEqual(r.stdout.decode(), "hook preinit_main do_sysinfo_dt\n")


if __name__ == "__main__":
    unittest.main()
