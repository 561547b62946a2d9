"""busybox_env: run shell code the way the device does, under BusyBox sh with
BusyBox's applets first on PATH (/usr/bin/python3).

    env = busybox_env.BusyBox(tmpdir)          # installs the applet links once
    env.path(extra_dirs_before=[...], after=[...]) -> PATH text
    env.sh                                      # the BusyBox "sh" link
    env.run(script, env={...}, path=[...])      # subprocess.run of sh -c script
"""

import os
import shutil
import subprocess


class BusyBox:
    def __init__(self, tmpdir):
        busybox = shutil.which("busybox", path="/bin:/usr/bin:/sbin:/usr/sbin")
        if not busybox:
            raise RuntimeError("busybox is not installed")
        self.bindir = os.path.join(tmpdir, "busybox-bin")
        os.makedirs(self.bindir, exist_ok=True)
        subprocess.run([busybox, "--install", "-s", self.bindir], check=True)
        self.sh = os.path.join(self.bindir, "sh")

    def path(self, before=(), after=()):
        return ":".join(list(before) + [self.bindir] + list(after))

    def run(self, script, env=None, before=(), after=(), args=(), **kw):
        e = {"PATH": self.path(before, after), "LC_ALL": "C", "HOME": "/nonexistent"}
        e.update(env or {})
        return subprocess.run([self.sh, "-c", script, "sh"] + list(args), env=e,
                              capture_output=True, **kw)
