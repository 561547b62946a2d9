#!/usr/bin/python3
"""The board's device tree against what the kernel-side drivers read: every
node a driver binds, every property it reads, of the type it reads, and
every phandle resolving to a node of the kind the reader expects.

    BOARD_DTB=<compiled board tree> VANE_SOURCE=<tree> python3 -m unittest test_devicetree
"""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import dtb2fs  # noqa: E402

ETH0, ETH1 = "ahb/eth@19000000", "ahb/eth@1a000000"
SWITCH = ETH1 + "/mdio/switch@1f"
FLASH = "ahb/spi@1f000000/flash@0"
PARTS = FLASH + "/partitions"

MAC_COMPATIBLES = {"qca,ar7100-eth", "qca,ar7240-eth", "qca,ar7241-eth", "qca,ar7242-eth",
                   "qca,ar9130-eth", "qca,ar9330-eth", "qca,ar9340-eth", "qca,qca9530-eth",
                   "qca,qca9550-eth", "qca,qca9560-eth"}
MDIO_COMPATIBLES = {"qca,ar7240-mdio", "qca,ar9330-mdio", "qca,ar9340-mdio", "qca,ath79-mdio"}
USB_PHY_COMPATIBLES = {"qca,ar7100-usb-phy", "qca,ar7200-usb-phy"}


class BoardTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["BOARD_DTB"], "rb") as f:
            blob = f.read()
        cls.tmp = tempfile.TemporaryDirectory(prefix="board-dt-")
        cls.dt = os.path.join(cls.tmp.name, "dt")
        dtb2fs.unpack(blob, cls.dt)
        cls.by_phandle = {}
        for top, _, files in os.walk(cls.dt):
            if "phandle" in files:
                cls.by_phandle[cls.u32s(os.path.join(top, "phandle"))[0]] = os.path.relpath(top, cls.dt)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @staticmethod
    def u32s(path):
        with open(path, "rb") as f:
            data = f.read()
        return list(struct.unpack(">%dI" % (len(data) // 4), data))

    def raw(self, node, prop):
        path = os.path.join(self.dt, node, prop)
        self.assertTrue(os.path.isfile(path), "%s has no %s" % (node, prop))
        with open(path, "rb") as f:
            return f.read()

    def cells(self, node, prop, count=None):
        data = self.raw(node, prop)
        self.assertEqual(len(data) % 4, 0, "%s/%s is no cell list" % (node, prop))
        v = list(struct.unpack(">%dI" % (len(data) // 4), data))
        if count is not None:
            self.assertEqual(len(v), count, "%s/%s" % (node, prop))
        return v

    def strings(self, node, prop):
        data = self.raw(node, prop)
        self.assertTrue(data.endswith(b"\0"), "%s/%s is no string" % (node, prop))
        return data[:-1].decode().split("\0")

    def flag(self, node, prop):
        self.assertEqual(self.raw(node, prop), b"", "%s/%s is no flag" % (node, prop))

    def target(self, phandle):
        self.assertIn(phandle, self.by_phandle)
        return self.by_phandle[phandle]

    def references(self, node, prop, cells_name):
        """(target, args) of a phandle-with-arguments list, cell counts from the targets."""
        v, out = self.cells(node, prop), []
        while v:
            t = self.target(v[0])
            n = self.cells(t, cells_name, 1)[0] if cells_name else 0
            out.append((t, v[1:1 + n]))
            v = v[1 + n:]
        return out

    def test_mac_nodes(self):
        for node in (ETH0, ETH1):
            with self.subTest(node=node):
                compat = self.strings(node, "compatible")
                self.assertIn(compat[0], MAC_COMPATIBLES)
                self.assertIn("syscon", compat)
                self.assertEqual(len(self.cells(node, "reg")), 2)
                self.assertEqual(len(self.cells(node, "interrupts")), 1)
                self.assertEqual(self.strings(node, "reset-names"), ["mac", "mdio"])
                resets = self.references(node, "resets", "#reset-cells")
                self.assertEqual(len(resets), 2)
                for rst, _ in resets:
                    self.assertIn("qca,ar7100-reset", self.strings(rst, "compatible"))
                for clk, _ in self.references(node, "clocks", "#clock-cells"):
                    self.assertEqual(clk, "ahb/pll-controller@18050000")
                self.strings(node, "phy-mode")
        # the board's port: SGMII PHY, the SerDes fix-up, GMAC block, PLL
        self.assertEqual(self.strings(ETH0, "phy-mode"), ["sgmii"])
        self.flag(ETH0, "qca956x-serdes-fixup")
        gmac = self.references(ETH0 + "/gmac-config", "device", None)[0][0]
        self.assertEqual(self.strings(gmac, "compatible"), ["qca,qca9560-gmac", "syscon"])
        self.assertEqual(len(self.cells(gmac, "reg")), 2)
        self.assertEqual(len(self.cells(ETH0, "pll-data")), 3)
        self.assertEqual(len(self.cells(ETH0, "pll-reg")), 3)
        pll = self.references(ETH0, "pll-handle", None)[0][0]
        self.assertIn("qca,qca9560-pll", self.strings(pll, "compatible"))
        phy = self.references(ETH0, "phy-handle", None)[0][0]
        self.assertEqual(phy, ETH0 + "/mdio/ethernet-phy@4")
        self.assertEqual(self.cells(phy, "reg"), [4])
        # the MAC from flash: the info partition, offset 8
        phandle, offset = self.cells(ETH0, "mtd-mac-address", 2)
        self.assertEqual((self.strings(self.target(phandle), "label"), offset), (["info"], 8))

    def test_mdio_nodes(self):
        for mac in (ETH0, ETH1):
            node = mac + "/mdio"
            with self.subTest(node=node):
                self.assertIn(self.strings(node, "compatible")[0], MDIO_COMPATIBLES)
                regmap = self.references(node, "regmap", None)[0][0]
                self.assertEqual(regmap, mac)
                self.assertEqual(self.strings(node, "reset-names"), ["mdio"])
                self.references(node, "resets", "#reset-cells")
                self.assertEqual(self.cells(node, "#address-cells"), [1])
                self.assertEqual(self.cells(node, "#size-cells"), [0])
        self.flag(ETH1 + "/mdio", "builtin-switch")
        gpio, args = self.references(ETH0 + "/mdio", "reset-gpios", "#gpio-cells")[0]
        self.assertEqual((gpio, args), ("ahb/gpio@18040000", [11, 1]))

    def test_switch_node(self):
        self.assertEqual(self.strings(SWITCH, "compatible"), ["qca,ar8229"])
        self.assertEqual(self.cells(SWITCH, "reg"), [0x1f])
        self.flag(SWITCH, "qca,phy4-mii-enable")
        self.assertEqual(self.cells(SWITCH, "qca,mib-poll-interval"), [500])
        self.assertEqual(self.strings(SWITCH, "phy-mode"), ["gmii"])
        self.assertEqual(self.strings(ETH1, "status"), ["disabled"])

    def test_gpio_controller_and_keys(self):
        gpio = "ahb/gpio@18040000"
        self.flag(gpio, "gpio-controller")
        self.flag(gpio, "interrupt-controller")
        self.assertEqual(self.cells(gpio, "#gpio-cells"), [2])
        self.assertEqual(self.cells(gpio, "#interrupt-cells"), [2])
        self.assertEqual(self.cells(gpio, "ngpios"), [24])
        self.references(gpio, "interrupt-parent", None)
        self.assertEqual(self.strings("keys", "compatible"), ["gpio-keys"])
        key = "keys/reset"
        self.assertEqual(self.cells(key, "linux,code"), [0x198])
        self.assertEqual(self.cells(key, "debounce-interval"), [60])
        self.assertEqual(self.strings(key, "label"), ["Reset button"])
        self.assertEqual(self.references(key, "gpios", "#gpio-cells"), [(gpio, [2, 1])])
        self.assertFalse(os.path.exists(os.path.join(self.dt, key, "gpio-key,wakeup")))
        for led, line in (("leds/status_green", 7), ("leds/status_amber", 9)):
            self.assertEqual(self.references(led, "gpios", "#gpio-cells"), [(gpio, [line, 0])])

    def test_interrupt_and_clock_providers(self):
        for node in ("interrupt-controller", "ahb/interrupt-controller@18060010"):
            self.flag(node, "interrupt-controller")
            self.assertEqual(self.cells(node, "#interrupt-cells"), [1])
        self.assertEqual(self.cells("ahb/pll-controller@18050000", "#clock-cells"), [1])
        self.assertEqual(self.cells("ref", "clock-frequency"), [25000000])
        self.assertEqual(self.cells("ahb/reset-controller@1806001c", "#reset-cells"), [1])
        self.assertEqual(self.references("cpus/cpu@0", "clocks", "#clock-cells"),
                         [("ahb/pll-controller@18050000", [0])])

    def test_usb_phy(self):
        compat = self.strings("usb-phy", "compatible")
        self.assertTrue(USB_PHY_COMPATIBLES & set(compat), compat)
        names = self.strings("usb-phy", "reset-names")
        self.assertEqual(names[0], "usb-phy")
        self.assertEqual(len(self.references("usb-phy", "resets", "#reset-cells")), len(names))
        self.assertEqual(self.cells("usb-phy", "#phy-cells"), [0])
        for usb in ("ahb/usb@1b000000", "ahb/usb@1b400000"):
            self.assertEqual(self.references(usb, "phys", "#phy-cells"), [("usb-phy", [])])
            self.assertEqual(self.strings(usb, "status"), ["disabled"])

    def test_flash_partitions(self):
        self.assertEqual(self.strings(FLASH, "compatible"), ["jedec,spi-nor"])
        self.assertEqual(self.strings(PARTS, "compatible"), ["fixed-partitions"])
        layout = []
        for name in sorted(os.listdir(os.path.join(self.dt, PARTS))):
            node = PARTS + "/" + name
            if not os.path.isdir(os.path.join(self.dt, node)):
                continue
            off, size = self.cells(node, "reg", 2)
            compat = os.path.exists(os.path.join(self.dt, node, "compatible"))
            layout.append((off, size, self.strings(node, "label")[0],
                           self.strings(node, "compatible") if compat else None))
        layout.sort()
        self.assertEqual(layout, [
            (0x000000, 0x020000, "u-boot", None), (0x020000, 0x010000, "partition-table", None),
            (0x030000, 0x010000, "info", None), (0x040000, 0xD80000, "firmware", ["corvane,elf"]),
            (0xDC0000, 0x030000, "config", None), (0xF30000, 0x0C0000, "log", None),
            (0xFF0000, 0x010000, "art", None)])

    def test_radio(self):
        node = "ahb/wmac@18100000"
        self.assertEqual(self.strings(node, "compatible"), ["qca,qca9560-wmac"])
        phandle, offset = self.cells(node, "mtd-mac-address", 2)
        self.assertEqual((self.strings(self.target(phandle), "label"), offset), (["info"], 8))
        phandle, offset = self.cells(node, "mtd-cal-data", 2)
        self.assertEqual((self.strings(self.target(phandle), "label"), offset), (["art"], 0x1000))


if __name__ == "__main__":
    unittest.main()
