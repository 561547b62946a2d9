#!/usr/bin/python3
"""/sbin/wifi up against two mac80211_hwsim radios in the bed's x86_64
kernel: the `wireless` configuration (read through the device's shell
library and cfg tool) starts Debian's hostapd on radio0, found by its
device path; wpa_supplicant on the other radio joins it; a changed SSID and
a second up restart it; a disabled radio goes down; bad sections are
refused with a message and start nothing.

    KERNEL_BED=<build-bed OUT> CFG=<built cfg> WLINFO_TOOL=... python3 -m unittest test_wifi
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

SOURCE = os.environ["VANE_SOURCE"]
WIFI = os.path.join(SOURCE, "package", "network", "utils", "wlinfo", "files", "sbin", "wifi")
FUNCTIONS = os.path.join(SOURCE, "package", "base-files", "files", "lib", "functions.sh")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wireless(ssid, radio_disabled=0, extra=""):
    return ("""config wifi-device 'radio0'
	option type 'mac80211'
	option path 'virtual/mac80211_hwsim/hwsim0'
	option channel '6'
	option hwmode '11g'
	option htmode 'HT20'
	option country 'DE'
	option disabled '%d'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option network 'lan'
	option mode 'ap'
	option ssid '%s'
	option encryption 'psk2'
	option key 'bed-passphrase'

config wifi-iface 'guest'
	option device 'radio0'
	option mode 'ap'
	option ssid '%s-guest'
	option encryption 'none'
""" % (radio_disabled, ssid, ssid) + extra).encode()


BAD = """
config wifi-device 'radio9'
	option type 'mac80211'
	option phy 'phy1'

config wifi-iface 'bad_key'
	option device 'radio9'
	option mode 'ap'
	option ssid 'short-key'
	option encryption 'psk2'
	option key 'short'
"""

WPA_CONF = """network={
	ssid="%s"
	psk="bed-passphrase"
	key_mgmt=WPA-PSK
}
"""
IW = "/usr/sbin/iw"
SCRIPT = [
    "run /bin/busybox --install -s",
    "run /sbin/wifi up radio0",
    "until 30000 bed-one %s dev wlan0 info" % IW,
    "run %s dev" % IW,
    "run /bin/cat /var/run/hostapd-radio0.conf",
    "spawn /usr/sbin/wpa_supplicant -i wlan1 -D nl80211 -c /etc/bed/wpa-one.conf",
    "until 60000 bed-one %s dev wlan1 link" % IW,
    "run %s dev wlan1 link" % IW,
    # a new SSID, the same radio brought up again
    "run /bin/cp /etc/bed/wireless-two /etc/config/wireless",
    "run /sbin/wifi up radio0",
    "until 30000 bed-two %s dev wlan0 info" % IW,
    "run %s dev" % IW,
    "run /usr/bin/wlinfo wlan0",
    # the radio disabled: its hostapd and interfaces go
    "run /bin/cp /etc/bed/wireless-off /etc/config/wireless",
    "run /sbin/wifi up",
    "run %s dev" % IW,
    "run /bin/ls /var/run",
    # refused: a key too short, a radio that is not there, no action
    "run /bin/cp /etc/bed/wireless-bad /etc/config/wireless",
    "run /sbin/wifi up radio9",
    "run /sbin/wifi up nosuch",
    "run /sbin/wifi",
    "run %s dev" % IW,
]


class Wifi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = os.environ
        files = {
            "/etc/config/wireless": wireless("bed-one"),
            "/etc/bed/wireless-two": wireless("bed-two"),
            "/etc/bed/wireless-off": wireless("bed-two", radio_disabled=1),
            "/etc/bed/wireless-bad": wireless("bed-two", radio_disabled=1, extra=BAD),
            "/etc/bed/wpa-one.conf": (WPA_CONF % "bed-one").encode(),
            "/sbin/wifi": read(WIFI),
            "/lib/functions.sh": read(FUNCTIONS),
        }
        programs = ["/bin/busybox", "/usr/sbin/hostapd", "/usr/sbin/wpa_supplicant", IW,
                    env["CFG"] + "=/sbin/cfg", env["WLINFO_TOOL"] + "=/usr/bin/wlinfo"]
        bed = kernelbed.Bed(env["KERNEL_BED"], arch="x86")
        cls.run_ = bed.boot(SCRIPT, files=files, programs=programs, executable=["/sbin/wifi"],
                            timeout=300)
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.runs = [(w[0], int(w[1]), "" if w[2] == "-" else bytes.fromhex(w[2]).decode())
                    for w in cls.run_.lines("run")]
        cls.steps = [s[4:] for s in SCRIPT if s.startswith("run ")]

    def out(self, step, nth=0):
        i = [k for k, s in enumerate(self.steps) if s == step][nth]
        return self.runs[i][1], self.runs[i][2]

    def interfaces(self, nth):
        rc, text = self.out("%s dev" % IW, nth)
        return {m.group(1): m.group(2) for m in re.finditer(r"Interface (\S+)\n(?:\t+\S.*\n)*?\t+type (\S+)",
                                                            text + "\n")}

    def test_up_starts_the_access_points(self):
        rc, text = self.out("/sbin/wifi up radio0")
        self.assertEqual(rc, 0, text)
        self.assertNotIn("wifi:", text)
        self.assertEqual([w[1] for w in self.run_.lines("until")], ["0", "0", "0"])
        ifs = self.interfaces(0)
        self.assertEqual((ifs.get("wlan0"), ifs.get("wlan0-1")), ("AP", "AP"))
        rc, conf = self.out("/bin/cat /var/run/hostapd-radio0.conf")
        lines = conf.splitlines()
        for want in ("interface=wlan0", "driver=nl80211", "ssid=bed-one", "hw_mode=g", "channel=6",
                     "country_code=DE", "ieee80211n=1", "wpa=2", "wpa_key_mgmt=WPA-PSK",
                     "rsn_pairwise=CCMP", "wpa_passphrase=bed-passphrase", "bss=wlan0-1",
                     "ssid=bed-one-guest"):
            self.assertIn(want, lines)
        # the guest network is open: nothing of WPA after its bss= line
        guest = lines[lines.index("bss=wlan0-1"):]
        self.assertFalse([x for x in guest if x.startswith("wpa")])

    def test_station_joins(self):
        rc, text = self.out("%s dev wlan1 link" % IW)
        self.assertIn("SSID: bed-one", text)
        self.assertIn("freq: 2437", text)

    def test_up_again_restarts_with_the_new_settings(self):
        rc, text = self.out("/sbin/wifi up radio0", 1)
        self.assertEqual(rc, 0, text)
        rc, info = self.out("/usr/bin/wlinfo wlan0")
        facts = dict(line.split(" ", 1) for line in info.splitlines())
        self.assertEqual((facts["mode"], facts["ssid"], facts["channel"]), ("Master", "bed-two", "6"))
        self.assertEqual(self.interfaces(1).get("wlan0"), "AP")

    def test_disabled_radio_goes_down(self):
        rc, text = self.out("/sbin/wifi up")
        self.assertEqual(rc, 0, text)
        ifs = self.interfaces(2)
        self.assertNotIn("wlan0", ifs)
        self.assertNotIn("wlan0-1", ifs)
        self.assertIn("wlan1", ifs, "the other radio's station is left alone")
        rc, listing = self.out("/bin/ls /var/run")
        self.assertNotIn("hostapd-radio0.pid", listing.split())

    def test_refusals(self):
        rc, text = self.out("/sbin/wifi up radio9")
        self.assertEqual(rc, 1)
        self.assertIn("wifi: radio9: bad_key: the key must have 8 to 63 characters", text)
        rc, text = self.out("/sbin/wifi up nosuch")
        self.assertEqual((rc, text.strip()), (1, "wifi: nosuch: no such radio"))
        rc, text = self.out("/sbin/wifi")
        self.assertEqual((rc, text.strip()), (1, "usage: wifi up [radio...]"))
        self.assertNotIn("wlan0", self.interfaces(3))


if __name__ == "__main__":
    unittest.main()
