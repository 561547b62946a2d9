"""The support library on the booted device: the busted specs of device/
(rore.model.cfg against the real admind, the release file, the module cache
switched on by the configuration) run inside it, where they read and write
the device's files."""
import hashlib
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
from vanetest import Device  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))


def host_accounts():
    return hashlib.md5(b"".join(open(f, "rb").read() for f in ("/etc/passwd", "/etc/shadow", "/etc/group"))).digest()


before = host_accounts()
with tempfile.TemporaryDirectory(prefix="rore-cfg.") as tmp:
    dev = Device(tmp)
    busted = os.path.join(os.environ["VANE_SOURCE"], "tests", "lib", "run-busted")
    r = dev.run("%s / %s" % (busted, os.path.join(here, "device")), timeout=240)
    print(r.stdout)
    print(r.stderr[-4000:], file=sys.stderr)
    if r.returncode != 0:
        print(dev.log()[-3000:], file=sys.stderr)
    if host_accounts() != before:
        print("the host's account files changed", file=sys.stderr)
        sys.exit(1)
    sys.exit(r.returncode)
