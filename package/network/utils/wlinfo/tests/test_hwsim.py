#!/usr/bin/python3
"""libwlinfo, its tool and its Lua binding against two mac80211_hwsim radios
in the x86_64 bed kernel: Debian's hostapd runs a WPA2 access point on
wlan0, wpa_supplicant joins it on wlan1, and what the library reports is
compared with what iw reports in the same boot.

    KERNEL_BED=<build-bed OUT> WLINFO_TOOL=<built wlinfo> WLINFO_LUA=<built wlinfo.so>
        python3 -m unittest test_hwsim
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import kernelbed  # noqa: E402

SSID = "corvane-bed"
HOSTAPD_CONF = """interface=wlan0
driver=nl80211
ssid=%s
hw_mode=g
channel=6
ieee80211n=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=bed-passphrase
""" % SSID
WPA_CONF = """network={
	ssid="%s"
	psk="bed-passphrase"
	key_mgmt=WPA-PSK
	proto=RSN
}
""" % SSID
LUA = r"""
local w = require "wlinfo"
local t = w.type("wlan0")
print("type", t, w.type("lo"))
local q = w[t]
print("mode", q.mode("wlan0"), q.mode("wlan1"))
print("ssid", q.ssid("wlan0"))
print("channel", q.channel("wlan0"), q.frequency("wlan0"))
print("encryption", q.encryption("wlan1").description)
local modes = {}
for k in pairs(q.hwmodelist("radio0")) do modes[#modes + 1] = k end
table.sort(modes)
print("hwmodes", table.concat(modes, ","))
local n = 0
for mac, st in pairs(q.assoclist("wlan0")) do n = n + 1; print("assoc", mac, st.signal, st.tx.rate) end
print("freqs", #q.freqlist("radio0"))
print("missing", tostring(q.ssid("nosuchdev")), tostring(q.bitrate("lo")))
"""

TOOL = "/usr/bin/wlinfo"
IW = "/usr/sbin/iw"
SCRIPT = [
    "run /bin/busybox ip link set lo up",
    "spawn /usr/sbin/hostapd /etc/bed/hostapd.conf",
    "until 90000 %s %s dev wlan0 info" % (SSID, IW),
    "spawn /usr/sbin/wpa_supplicant -i wlan1 -D nl80211 -c /etc/bed/wpa.conf",
    "until 180000 Connected %s dev wlan1 link" % IW,
    "until 90000 Station %s dev wlan0 station dump" % IW,
    "run %s dev wlan1 link" % IW,
    "run %s wlan0" % TOOL,
    "run %s wlan1" % TOOL,
    "run %s dev wlan0 station dump" % IW,
    "run %s wlan0 assoclist" % TOOL,
    "run %s wlan1 scan" % TOOL,
    "run %s dev wlan1 scan dump" % IW,
    "run %s phy phy0 info" % IW,
    "run %s radio0 freqlist" % TOOL,
    "run %s radio0 txpowerlist" % TOOL,
    "run %s dev wlan0 info" % IW,
    "run %s phy0 countrylist" % TOOL,
    "run %s lo" % TOOL,
    "run /usr/bin/lua5.1 /etc/bed/check.lua",
]


class Hwsim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bed = kernelbed.Bed(os.environ["KERNEL_BED"], arch="x86")
        lua_mod = os.environ["WLINFO_LUA"]
        programs = ["/usr/sbin/hostapd", "/usr/sbin/wpa_supplicant", IW, "/bin/busybox",
                    "/usr/bin/lua5.1", os.environ["WLINFO_TOOL"] + "=" + TOOL,
                    lua_mod + "=/usr/local/lib/lua/5.1/wlinfo.so"]
        files = {"/etc/bed/hostapd.conf": HOSTAPD_CONF.encode(), "/etc/bed/wpa.conf": WPA_CONF.encode(),
                 "/etc/bed/check.lua": LUA.encode()}
        cls.run_ = bed.boot(SCRIPT, files=files, programs=programs, timeout=600)
        if not cls.run_.finished():
            print(cls.run_.console[-6000:])
        cls.out = {}
        for prog, rc, data in cls.run_.lines("run"):
            pass
        cls.runs = [(w[0], int(w[1]), "" if w[2] == "-" else bytes.fromhex(w[2]).decode())
                    for w in cls.run_.lines("run")]

    def output(self, index):
        prog, rc, text = self.runs[index]
        return rc, text

    def step(self, line):
        i = [s for s in SCRIPT if s.startswith("run ")].index("run " + line)
        return self.output(i)

    def info(self, dev):
        rc, text = self.step("%s %s" % (TOOL, dev))
        self.assertEqual(rc, 0, text)
        return dict(line.split(" ", 1) for line in text.splitlines())

    def test_station_joined(self):
        self.assertEqual([w[1] for w in self.run_.lines("until")], ["0", "0", "0"])
        rc, text = self.step("%s dev wlan1 link" % IW)
        self.assertIn("Connected to", text)
        self.assertIn("SSID: " + SSID, text)

    def test_interface_info_matches_iw(self):
        ap, sta = self.info("wlan0"), self.info("wlan1")
        rc, iw = self.step("%s dev wlan0 info" % IW)
        iw_mac = re.search(r"addr (\S+)", iw).group(1).upper()
        iw_txpower = int(float(re.search(r"txpower ([\d.]+) dBm", iw).group(1)))
        iw_freq = int(re.search(r"channel (\d+) \((\d+) MHz", iw).group(2))
        self.assertEqual((ap["type"], ap["mode"], ap["ssid"]), ("nl80211", "Master", SSID))
        self.assertEqual((ap["bssid"], int(ap["txpower"]), int(ap["frequency"]), int(ap["channel"])),
                         (iw_mac, iw_txpower, iw_freq, 6))
        self.assertEqual((sta["mode"], sta["ssid"], sta["bssid"]), ("Client", SSID, iw_mac))
        self.assertEqual(sta["encryption"], "WPA2 PSK (CCMP)")
        self.assertEqual(ap["phy"], "phy0")
        self.assertEqual(ap["quality_max"], "70")
        self.assertIn("country", ap)

    def test_assoclist_matches_station_dump(self):
        rc, iw = self.step("%s dev wlan0 station dump" % IW)
        iw_sta = {}
        for block in iw.split("Station ")[1:]:
            mac = block.split()[0].upper()
            sig = int(re.search(r"signal:\s+(-?\d+)", block).group(1))
            tx = float(re.search(r"tx bitrate:\s+([\d.]+) MBit/s", block).group(1))
            iw_sta[mac] = (sig, int(tx * 1000))
        rc, text = self.step("%s wlan0 assoclist" % TOOL)
        self.assertEqual(rc, 0, text)
        ours = {}
        for line in text.splitlines():
            f = line.split()
            kv = dict(zip(f[2::2], f[3::2]))
            ours[f[1]] = (int(kv["signal"]), int(kv["tx_rate"]))
        self.assertEqual(len(iw_sta), 1)
        self.assertEqual(ours, iw_sta)

    def test_scan_matches_iw(self):
        rc, text = self.step("%s wlan1 scan" % TOOL)
        self.assertEqual(rc, 0, text)
        ours = {}
        for line in text.splitlines():
            m = re.match(r"bss (\S+) mhz (\d+) channel (\d+) signal (-?\d+) .* encryption (.*) ssid (.*)$", line)
            ours[m.group(1)] = (int(m.group(2)), int(m.group(4)), m.group(6), m.group(5))
        rc, iw = self.step("%s dev wlan1 scan dump" % IW)
        theirs = {}
        for block in re.split(r"^BSS ", iw, flags=re.M)[1:]:
            mac = block[:17].upper()
            freq = int(re.search(r"freq: (\d+)", block).group(1))
            sig = int(float(re.search(r"signal: (-?[\d.]+) dBm", block).group(1)))
            ssid = re.search(r"SSID: (.*)", block).group(1)
            theirs[mac] = (freq, sig, ssid)
        self.assertTrue(theirs)
        self.assertEqual({k: v[:3] for k, v in ours.items()}, theirs)
        self.assertEqual({v[3] for v in ours.values()}, {"WPA2 PSK (CCMP)"})

    def test_freqlist_matches_phy_info(self):
        rc, iw = self.step("%s phy phy0 info" % IW)
        theirs = []
        for m in re.finditer(r"\* (\d+)(?:\.\d+)? MHz \[(\d+)\](.*)", iw):
            if "disabled" not in m.group(3):
                theirs.append((int(m.group(1)), int(m.group(2))))
        rc, text = self.step("%s radio0 freqlist" % TOOL)
        ours = [tuple(int(x) for x in line.split()[1:4:2]) for line in text.splitlines()]
        self.assertEqual(ours, theirs)

    def test_txpowerlist(self):
        rc, text = self.step("%s radio0 txpowerlist" % TOOL)
        rows = [tuple(int(x) for x in line.split()[1:4:2]) for line in text.splitlines()]
        self.assertEqual(rows[0], (0, 1))
        self.assertEqual(rows[10], (10, 10))
        self.assertEqual(rows[20], (20, 100))

    def test_countries_and_unknown_devices(self):
        rc, text = self.step("%s phy0 countrylist" % TOOL)
        self.assertIn("country DE Germany", text.splitlines())
        self.assertGreater(len(text.splitlines()), 200)
        rc, text = self.step("%s lo" % TOOL)
        self.assertEqual(rc, 1)

    def test_lua_binding(self):
        rc, text = self.step("/usr/bin/lua5.1 /etc/bed/check.lua")
        self.assertEqual(rc, 0, text)
        lines = dict(line.split("\t", 1) for line in text.splitlines() if not line.startswith("assoc"))
        self.assertEqual(lines["type"], "nl80211\tnil")
        self.assertEqual(lines["mode"], "Master\tClient")
        self.assertEqual(lines["ssid"], SSID)
        self.assertEqual(lines["channel"], "6\t2437")
        self.assertEqual(lines["encryption"], "WPA2 PSK (CCMP)")
        self.assertEqual(lines["hwmodes"], "a,ac,ax,b,g,n")
        self.assertEqual(lines["missing"], "nil\tnil")
        self.assertEqual(len([l for l in text.splitlines() if l.startswith("assoc")]), 1)


if __name__ == "__main__":
    unittest.main()
