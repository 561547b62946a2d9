#!/usr/bin/python3
"""Buttons: the supervisor reads /etc/hotplug.json and the kernel-event
socket (multicast group 1) of the device's namespace; button events, sent
here as the button module sends them (uevent datagrams on a netlink socket),
run /etc/rc.button/<BUTTON> with the event's variables; a "pressed" script's
status arms the time-out. The shipped reset script answers as it must with
and without an overlay.

    svcd_button_test.py   (VANE_BUILD = the build tree, VANE_SOURCE = the tree)
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.environ["VANE_SOURCE"]
BUILD = os.environ["VANE_BUILD"]
ROOT = os.path.join(BUILD, "root")

# Sends one uevent as the button module does: "<action>@", then the variables.
SEND = textwrap.dedent("""\
    import socket, sys
    NETLINK_KOBJECT_UEVENT = 15
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
    s.bind((0, 0))
    parts = [sys.argv[1].encode() + b"@"] + [a.encode() for a in sys.argv[2:]]
    s.sendto(b"\\0".join(parts) + b"\\0", (0, 1))
    """)

# A button script that records each run and asks for a 2 s time-out.
PROBE = textwrap.dedent("""\
    #!/bin/sh
    echo "$ACTION $BUTTON ${SEEN-} ${SUBSYSTEM-} ${HOME-} path=$PATH" >>/tmp/probe.log
    [ "$ACTION" = pressed ] && exit 2
    exit 0
    """)

EVENTS = textwrap.dedent("""\
    set -e
    cp $T/probe /etc/rc.button/probe
    ev() { /usr/bin/python3 $T/send.py "$@"; }
    b() { ev "$1" HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin SUBSYSTEM=button ACTION="$1" BUTTON="$2" SEEN="$3" SEQNUM=7; }
    sleep 0.2
    # pressed, not released: the time-out runs after 2 s
    b pressed probe 0
    sleep 2.6
    # pressed and released at once: no time-out
    b pressed probe 4
    sleep 0.3
    b released probe 0
    # not button events, or names that are no plain word: nothing runs
    ev pressed SUBSYSTEM=button ACTION=pressed SEEN=0
    ev pressed SUBSYSTEM=gpio ACTION=pressed BUTTON=probe SEEN=0
    b pressed ../../tmp/evil 0
    printf '#!/bin/sh\\necho evil >>/tmp/probe.log\\n' >/tmp/evil; chmod +x /tmp/evil
    b pressed ../../tmp/evil 0
    sleep 2.6
    cat /tmp/probe.log
    # the shipped reset button: no overlay, then one
    b pressed reset 0
    sleep 0.3
    echo "reset-pressed $(ACTION=pressed sh /etc/rc.button/reset; echo $?)"
    mkdir -p /overlay && mount -t tmpfs ovl /overlay
    echo "reset-pressed-overlay $(ACTION=pressed sh /etc/rc.button/reset; echo $?)"
    ACTION=released SEEN=6 sh /etc/rc.button/reset 2>/dev/null; sleep 0.2
    echo "console: $(cat /dev/console 2>/dev/null)"
    ACTION=released SEEN=3 sh /etc/rc.button/reset; echo "released-3 $?"
    """)


@unittest.skipUnless(os.path.exists(os.path.join(ROOT, "sbin", "svcd")), "the device is not built")
class Buttons(unittest.TestCase):
    def test_button_events(self):
        with tempfile.TemporaryDirectory(prefix="vt-button.") as t:
            for name, text in (("send.py", SEND), ("probe", PROBE)):
                with open(os.path.join(t, name), "w") as f:
                    f.write(text)
            os.chmod(os.path.join(t, "probe"), 0o755)
            script = EVENTS.replace("$T", t)
            r = subprocess.run([os.path.join(SOURCE, "tools", "sandbox"), "--root", ROOT, "--net", "--bind", t,
                                "--", os.path.join(SOURCE, "tools", "device-init"), script],
                               capture_output=True, timeout=90)
            out = r.stdout.decode()
            self.assertEqual(r.returncode, 0, out + r.stderr.decode())
            lines = out.splitlines()
            path = "path=/usr/sbin:/usr/bin:/sbin:/bin"
            self.assertEqual(lines[:4], [
                "pressed probe 0 button / " + path,
                "timeout probe 2 button / " + path,
                "pressed probe 4 button / " + path,
                "released probe 0 button / " + path,
            ], out)
            self.assertNotIn("evil", out)
            self.assertIn("reset-pressed 0", lines)
            self.assertIn("reset-pressed-overlay 5", lines)
            self.assertIn("console: FACTORY RESET", lines)
            self.assertIn("released-3 0", lines)


PREINIT = textwrap.dedent("""\
    cat >/lib/preinit/50_probe <<'EOF'
    probe_main() { echo "main $(board_name)"; }
    probe_fs() { echo "failsafe hook"; }
    boot_hook_add preinit_main probe_main
    boot_hook_add failsafe probe_fs
    boot_hook_add preinit_main 'probe_main; touch /tmp/pwned' 2>/dev/null || echo "refused a command as a hook"
    EOF
    echo "-- plain"; PREINIT=1 /etc/preinit
    echo "-- failsafe"; rm -rf /tmp/sysinfo; PREINIT=1 FAILSAFE=1 /etc/preinit
    echo "-- without PREINIT"; /etc/preinit
    [ -e /tmp/pwned ] && echo pwned
    mkdir -p /tmp/mods/list /tmp/mods/ko
    printf '# comment\\n\\nprintk\\nno-such-module opt=1\\nbad/name\\n' >/tmp/mods/list/10-probe
    : >/tmp/mods/ko/fake_mod.ko
    printf 'fake_mod\\n' >/tmp/mods/list/20-fake
    MODLOADER_DIR=/tmp/mods/ko modloader /tmp/mods/list 2>&1; echo "modloader $?"
    modloader 2>&1; echo "modloader $?"
    """)


@unittest.skipUnless(os.path.exists(os.path.join(ROOT, "etc", "preinit")), "the device is not built")
class PreInit(unittest.TestCase):
    def test_hooks_failsafe_and_modules(self):
        r = subprocess.run([os.path.join(SOURCE, "tools", "sandbox"), "--root", ROOT, "--devicetree",
                            os.path.join(BUILD, "boot", "device-tree"), "--", "/bin/sh", "-c", PREINIT],
                           capture_output=True, timeout=60)
        # (insmod's own complaint differs between its versions)
        lines = [l for l in r.stdout.decode().splitlines() if not l.startswith("insmod:")]
        self.assertEqual(lines, [
            "-- plain", "refused a command as a hook", "main voridu,ruz225-e3",
            "-- failsafe", "refused a command as a hook", "main voridu,ruz225-e3", "- failsafe -", "failsafe hook",
            "-- without PREINIT",
            "modloader: no-such-module: not found in /tmp/mods/ko",
            "modloader: invalid module name 'bad/name'",
            "modloader: fake_mod: cannot be loaded",
            "modloader 1",
            "Usage: modloader <directory>...",
            "modloader 2"], r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
