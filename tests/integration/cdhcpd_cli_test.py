"""cdhcpd's command line, start-up refusals and the `dhcp` bus object's
replies, and the first-boot defaults script, each on the device's file tree
(tools/sandbox)."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdhcpd_harness as H  # noqa: E402
from vanetest import Netns, veth, wait_for  # noqa: E402

USAGE = ("== /usr/sbin/cdhcpd Usage ==\n\n"
         "  -h, --help   Print this help\n"
         "  -l level     Specify log level 0..7 (default 4)\n")


def sandbox(cmd, tmp):
    return subprocess.run([H.SANDBOX, "--root", H.ROOT, "--net", "--bind", tmp, "--", "sh", "-c", cmd],
                          capture_output=True, text=True, timeout=60)


def check_command_line(tmp, failures):
    # (name, shell command, exit status, stdout, text in stderr)
    cases = [
        ("help", "/usr/sbin/cdhcpd -h", 0, USAGE, ""),
        ("log level 9 is 1", "/usr/sbin/cdhcpd -l 9 -h", 0, None, "Log level set to 1\n"),
        ("log level 12 is 4", "/usr/sbin/cdhcpd -l 12 -h", 0, None, "Log level set to 4\n"),
        ("not root", "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/sbin/cdhcpd", 2, "",
         "Must be run as root!"),
        ("unknown option", "/usr/sbin/cdhcpd -x", 1, "", "== /usr/sbin/cdhcpd Usage =="),
    ]
    for name, cmd, rc, out, err in cases:
        r = sandbox(cmd, tmp)
        if r.returncode != rc:
            failures.append("%s: exit %d, expected %d (%s)" % (name, r.returncode, rc, r.stderr))
        if out is not None and r.stdout != out:
            failures.append("%s: stdout %r, expected %r" % (name, r.stdout, out))
        if err and err not in r.stderr:
            failures.append("%s: stderr %r lacks %r" % (name, r.stderr, err))


CONF = """
config cdhcpd 'cdhcpd'
	option maindhcp '1'
	option loglevel '7'
	option leasefile '/tmp/hosts/sub/cdhcpd'

config dhcp 'lan'
	option interface 'lan'
	option dhcpv4 'server'
	option dhcpv6 'server'
	option ra 'server'

config dhcp 'ghost'
	option interface 'ghost'
	option dhcpv6 'server'
	option dhcpv4 'server'

config host
	option mac '02:00:00:00:00:01'
	option ip '192.168.1.123'
	option name 'known'
"""


def check_bus(failures):
    with Netns("cdbr") as r, Netns("cdbc") as c:
        veth(r, "r0", c, "c0")
        r.run(["ip", "addr", "add", "2001:db8:1::1/64", "dev", "r0", "nodad"], check=True)
        with H.Device(r, CONF, {"interface": [H.iface_entry("lan", "r0")]}) as dev:
            dev.wait_log("Sending a RA on lan", 5)
            want = {"device": {"r0": {"leases": []}}}
            for method in ("ipv4leases", "ipv6leases"):
                rc, reply = dev.call("dhcp", method)
                if rc != 0 or reply != want:
                    failures.append("%s: %r %r, expected %r" % (method, rc, reply, want))
            cases = [
                ({"mac": "02:00:00:00:00:02", "ip": "192.168.1.7", "name": "new"}, 0),
                ({"duid": "000300010200000000ff", "hostid": "1a2b"}, 0),
                ({"mac": "zz:00"}, 2),
                ({"name": "-bad", "mac": "02:00:00:00:00:03"}, 2),
                ({"hostid": "123456789a"}, 2),
                ({"leasetime": "5x"}, 2),
                ({"duid": "0g"}, 2),
            ]
            for args, rc in cases:
                got, text = dev.call("dhcp", "add_lease", args)
                if got != rc:
                    failures.append("add_lease %r: %r %r, expected %d" % (args, got, text, rc))
                if rc == 2 and "Invalid argument" not in str(text):
                    failures.append("add_lease %r: %r" % (args, text))
            leasedir = "/proc/%d/root/tmp/hosts/sub" % dev.pid()
            if not os.path.isdir(leasedir):
                failures.append("lease file directory not created")
            pid = dev.pid()
            os.kill(pid, 15)
            if not wait_for(lambda: dev.proc.poll() is not None, 5):
                failures.append("SIGTERM did not end cdhcpd")
            elif dev.proc.returncode != 0:
                failures.append("cdhcpd ended with %d on SIGTERM" % dev.proc.returncode)


def check_first_boot(tmp, failures):
    dnsmasq = os.path.exists("/usr/sbin/dnsmasq")
    main = "0" if dnsmasq else "1"
    shipped = "config dhcp 'lan'\n\toption interface 'lan'\n\toption start '100'\n\toption limit '150'\n\toption leasetime '12h'\n\nconfig dhcp 'wan'\n\toption interface 'wan'\n\toption ignore '1'\n"
    static = '{"network": {"lan": {"device": "eth0", "protocol": "static"}}}'
    dhcp = '{"network": {"lan": {"device": "eth0", "protocol": "dhcp"}}}'
    lan_server = ["dhcp.lan.dhcpv4='server'", "dhcp.lan.dhcpv6='server'", "dhcp.lan.ra='server'",
                  "dhcp.lan.ra_slaac='1'", "dhcp.lan.ra_flags='managed-config' 'other-config'"]
    common = ["dhcp.cdhcpd=cdhcpd", "dhcp.cdhcpd.maindhcp='%s'" % main,
              "dhcp.cdhcpd.leasefile='/tmp/hosts/cdhcpd'",
              "dhcp.cdhcpd.leasetrigger='/usr/sbin/cdhcpd-update'", "dhcp.cdhcpd.loglevel='4'"]
    # (name, board.json, /etc/config/dhcp or None, lines expected in `cfg show dhcp`, lines not expected)
    cases = [
        ("static LAN, shipped file", static, shipped, common + lan_server + ["dhcp.wan.ignore='1'"],
         ["dhcp.lan.domain='lan'"]),
        ("static LAN, no file", static, None,
         common + lan_server + ["dhcp.lan=dhcp", "dhcp.lan.interface='lan'", "dhcp.lan.start='100'",
                                "dhcp.lan.limit='150'", "dhcp.lan.leasetime='12h'", "dhcp.lan.domain='lan'"], []),
        ("dhcp LAN", dhcp, shipped, common + ["dhcp.lan.dhcpv4='disabled'", "dhcp.lan.dhcpv6='disabled'",
                                              "dhcp.lan.ra='disabled'"], []),
        ("no board file", None, shipped, common + ["dhcp.lan.ra='disabled'"], []),
        ("already set up", static, "config cdhcpd 'cdhcpd'\n\toption loglevel '7'\n",
         ["dhcp.cdhcpd.loglevel='7'"], ["dhcp.lan=dhcp", "dhcp.cdhcpd.leasefile='/tmp/hosts/cdhcpd'"]),
    ]
    script = os.path.join(H.SOURCE, "package/network/services/cdhcpd/files/etc/cfg-defaults/15_cdhcpd")
    for name, board, initial, want, unwanted in cases:
        with open(os.path.join(tmp, "board.json"), "w") as f:
            f.write(board or "")
        cmd = ""
        cmd += "cp %s/board.json /etc/board.json; " % tmp if board else "rm -f /etc/board.json; "
        if initial is None:
            cmd += "rm -f /etc/config/dhcp; "
        else:
            with open(os.path.join(tmp, "dhcp"), "w") as f:
                f.write(initial)
            cmd += "cp %s/dhcp /etc/config/dhcp; " % tmp
        cmd += "sh /etc/cfg-defaults/15_cdhcpd && cfg show dhcp"
        r = sandbox(cmd, tmp)
        if r.returncode != 0:
            failures.append("%s: exit %d: %s" % (name, r.returncode, r.stderr))
            continue
        lines = r.stdout.splitlines()
        for w in want:
            if w not in lines:
                failures.append("%s: no %r in\n%s" % (name, w, r.stdout))
        for u in unwanted:
            if u in lines:
                failures.append("%s: unexpected %r in\n%s" % (name, u, r.stdout))
    if not os.access(script, os.X_OK):
        failures.append("15_cdhcpd is not executable")


def check_init_script(tmp, failures):
    """The init script describes one respawned instance without arguments,
    reloads by the supervisor's default signal and on `dhcp` changes, and
    starts at 35, stops at 85. The bus tool is replaced by a recorder."""
    import json
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    calls = os.path.join(tmp, "calls")
    with open(os.path.join(bindir, "cbus"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >>%s\n" % calls)
    os.chmod(os.path.join(bindir, "cbus"), 0o755)
    r = sandbox("PATH=%s:$PATH; /etc/init.d/cdhcpd start && /etc/init.d/cdhcpd reload && "
                "/etc/init.d/cdhcpd enable && ls /etc/rc.d && /etc/init.d/cdhcpd enabled" % bindir, tmp)
    if r.returncode != 0:
        failures.append("init script: exit %d %s" % (r.returncode, r.stderr))
    links = r.stdout.split()
    for link in ("S35cdhcpd", "K85cdhcpd"):
        if link not in links:
            failures.append("init script: no /etc/rc.d/%s (%r)" % (link, links))
    try:
        with open(calls) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    if len(lines) != 2 or not lines[0].startswith("call service set ") or \
            lines[1] != 'call service signal {"name":"cdhcpd"}':
        failures.append("init script bus calls: %r" % lines)
        return
    desc = json.loads(lines[0][len("call service set "):])
    inst = list(desc.get("instances", {}).values())
    if len(inst) != 1 or inst[0].get("command") != ["/usr/sbin/cdhcpd"] or "respawn" not in inst[0]:
        failures.append("init script instance: %r" % desc)
    want = [["config.change", ["if", ["eq", "package", "dhcp"], ["run_script", "/etc/init.d/cdhcpd", "reload"]], 1000]]
    if desc.get("triggers") != want:
        failures.append("init script triggers: %r" % desc.get("triggers"))


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 0
    failures = []
    tmp = tempfile.mkdtemp(prefix="vane-cdhcpd-cli.")
    try:
        check_command_line(tmp, failures)
        check_bus(failures)
        check_first_boot(tmp, failures)
        check_init_script(tmp, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
