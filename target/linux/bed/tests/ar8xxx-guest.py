#!/usr/bin/python3
"""Runs in the x86_64 bed guest after bed-ar8xxx-model.ko and bed-netmodel.ko
(dtb=x86-ar8xxx.dtb) loaded: drives the AR8xxx switches with the swctl tool,
reads the models' register state and the AR8216's attached device, and
prints one JSON document of what it saw.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time

SWCTL = sys.argv[1] if len(sys.argv) > 1 else "/bed/swctl"
DBG = "/sys/kernel/debug/bed-ar8xxx/"


def swctl(*args):
    p = subprocess.run([SWCTL] + list(args), capture_output=True, text=True)
    return {"rc": p.returncode, "out": p.stdout.strip(), "err": p.stderr.strip()}


def model(name, what):
    with open(DBG + name + "/" + what) as f:
        return f.read()


def regs(name):
    return {int(a, 16): int(v, 16) for a, v in (l.split() for l in model(name, "regs").splitlines())}


def vtu(name):
    return {int(a): int(v, 16) for a, v in (l.split() for l in model(name, "vtu").splitlines())}


def captures(name):
    return int(re.search(r"captures (\d+)", model(name, "stats")).group(1))


def main():
    out = {"list": swctl("list")}
    switches = {}
    for line in out["list"]["out"].splitlines():
        m = re.match(r'(switch\d+): alias (\S+), chip "([^"]+)", (\d+) ports \(CPU port (\d+)\), (\d+) VLANs', line)
        if m:
            switches[m.group(2)] = {"dev": m.group(1), "chip": m.group(3), "ports": int(m.group(4)),
                                    "cpu": int(m.group(5)), "vlans": int(m.group(6))}
    out["switches"] = switches
    steps = {}

    def run(key, alias, *args):
        steps[key] = swctl("dev", switches[alias]["dev"], *args)

    a = "bed-ar8327:10"
    if a in switches:
        run("help", a, "help")
        c0 = captures("bed-ar8327")
        run("mib-1", a, "port", "1", "get", "mib")
        time.sleep(1.0)
        run("mib-2", a, "port", "1", "get", "mib")
        out["polled"] = captures("bed-ar8327") - c0
        for key, args in [
            ("vlan-on", ["set", "enable_vlan", "1"]),
            ("vid-1", ["vlan", "1", "set", "vid", "100"]),
            ("ports-1", ["vlan", "1", "set", "ports", "0t", "1", "2"]),
            ("vid-2", ["vlan", "2", "set", "vid", "4094"]),
            ("ports-2", ["vlan", "2", "set", "ports", "0t", "3"]),
            ("vid-4095", ["vlan", "3", "set", "vid", "4095"]),
            ("vlan-4096", ["vlan", "4096", "set", "vid", "7"]),
            ("pvid-big", ["port", "1", "set", "pvid", "4096"]),
            ("port-7", ["port", "7", "get", "pvid"]),
            ("prio", ["port", "1", "set", "vlan_prio", "5"]),
            ("prio-8", ["port", "1", "set", "vlan_prio", "8"]),
            ("mirror-rx", ["set", "enable_mirror_rx", "1"]),
            ("mirror-mon", ["set", "mirror_monitor_port", "6"]),
            ("mirror-src", ["set", "mirror_source_port", "2"]),
            ("mirror-mon-7", ["set", "mirror_monitor_port", "7"]),
            ("age", ["set", "arl_age_time", "300"]),
            ("apply", ["set", "apply"]),
            ("get-ports-1", ["vlan", "1", "get", "ports"]),
            ("get-ports-2", ["vlan", "2", "get", "ports"]),
            ("get-vid-2", ["vlan", "2", "get", "vid"]),
            ("get-pvid-1", ["port", "1", "get", "pvid"]),
            ("get-pvid-3", ["port", "3", "get", "pvid"]),
            ("link-1", ["port", "1", "get", "link"]),
            ("link-2", ["port", "2", "get", "link"]),
            ("link-3", ["port", "3", "get", "link"]),
            ("eee-off", ["port", "2", "set", "enable_eee", "0"]),
            ("link-2-noeee", ["port", "2", "get", "link"]),
            ("arl", ["get", "arl_table"]),
            ("igmp", ["port", "2", "set", "igmp_snooping", "1"]),
            ("igmp-get", ["port", "2", "get", "igmp_snooping"]),
            ("poll-off", ["set", "ar8xxx_mib_poll_interval", "0"]),
            ("reset-mibs", ["set", "reset_mibs"]),
            ("mib-after-reset", ["port", "1", "get", "mib"]),
            ("mib-type", ["set", "ar8xxx_mib_type", "1"]),
            ("mib-type-2", ["set", "ar8xxx_mib_type", "2"]),
            ("reset-mib-1", ["port", "1", "set", "reset_mib"]),
            ("mib-extended", ["port", "1", "get", "mib"]),
            ("reset-mib-7", ["port", "7", "set", "reset_mib"]),
        ]:
            run(key, a, *args)
        out["regs8327"] = regs("bed-ar8327")
        out["vtu8327"] = vtu("bed-ar8327")
        c1 = captures("bed-ar8327")
        time.sleep(0.6)
        out["polled-off"] = captures("bed-ar8327") - c1
        out["phy8327"] = model("bed-ar8327", "phy")
        out["log8327"] = model("bed-ar8327", "log")

    a = "bed-ar8216"
    if a in switches:
        # nothing of the stack's own on the wire: only the test's frames
        with open("/proc/sys/net/ipv6/conf/bed-ar8216/disable_ipv6", "w") as f:
            f.write("1\n")
        subprocess.run(["ip", "link", "set", "bed-ar8216", "up"], check=False)
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        s.bind(("bed-ar8216", 0))
        frame = bytes.fromhex("ffffffffffff020000000099" "0800") + bytes(46)
        tagged = bytes.fromhex("ffffffffffff0200000000aa" "8100" "a123" "0800") + bytes(42)

        def tx():
            s.send(frame)
            time.sleep(0.1)
            return model("bed-ar8216", "tx").strip()

        def rx(data):
            with open(DBG + "bed-ar8216/rx", "w") as f:
                f.write(data.hex() + "\n")
            return model("bed-ar8216", "rx").strip()

        out["hdr-off-tx"] = tx()
        out["hdr-off-rx"] = rx(tagged)
        for key, args in [
            ("vid-4095", ["vlan", "1", "set", "vid", "4095"]),
            ("vid-5", ["vlan", "1", "set", "vid", "5"]),
            ("ports-1", ["vlan", "1", "set", "ports", "0t", "1"]),
            ("ports-2", ["vlan", "2", "set", "ports", "0t", "2t"]),
            ("apply-off", ["set", "apply"]),
        ]:
            run("8216-" + key, a, *args)
        out["regs8216-off"] = regs("bed-ar8216")
        run("8216-vlan-on", a, "set", "enable_vlan", "1")
        run("8216-apply", a, "set", "apply")
        out["regs8216"] = regs("bed-ar8216")
        out["vtu8216"] = vtu("bed-ar8216")
        out["hdr-on-tx"] = tx()
        # from port 1 (untagged member of VLAN index 1, VID 5), and from tagged port 2
        out["hdr-on-rx"] = rx(bytes([0x01, 0x00]) + tagged)
        out["hdr-on-rx-tagged"] = rx(bytes([0x02, 0x00]) + tagged)
        run("8216-mib", a, "port", "1", "get", "mib")

    for name in ("bed-ar8229", "bed-ar7240", "bed-ar8236", "bed-ar8316", "bed-ar8337"):
        out["log-" + name] = model(name, "log")
        out["phy-" + name] = model(name, "phy")
    # found by its PHYs: the driver takes addresses 0, 3 and 4 only
    out["bound8216"] = [os.path.exists("/sys/bus/mdio_bus/devices/bed-ar8216:%02x/driver" % a)
                        for a in range(5)]
    out["steps"] = steps
    genl = json.loads(subprocess.run(["/usr/bin/python3", "/bed/genl_switch.py"],
                                     capture_output=True, text=True).stdout or "{}")
    genl["switches"] = [sw for sw in genl.get("switches", [])
                        if sw.get("chip") in ("Atheros AR8327", "Atheros AR8216")]
    out["genl"] = genl

    # the AR8327 goes while its counters are polled every 20 ms: polling ends with it
    a = "bed-ar8327:10"
    if a in switches:
        run("poll-fast", a, "set", "ar8xxx_mib_poll_interval", "20")
        time.sleep(0.3)
        with open("/sys/bus/mdio_bus/drivers/ar8xxx-switch/unbind", "w") as f:
            f.write(a + "\n")
        c0 = captures("bed-ar8327")
        time.sleep(0.5)
        out["polled-after-unbind"] = captures("bed-ar8327") - c0
        out["list-after-unbind"] = swctl("list")
    json.dump(out, sys.stdout)
    print()


if __name__ == "__main__":
    main()
