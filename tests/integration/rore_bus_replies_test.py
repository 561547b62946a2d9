#!/usr/bin/python3
"""The bus replies the browser framework's node suites fake, taken from the
live daemons of the sandboxed device (admind's `cfg`, razura's interface
dump and protocol handlers, rore-rpc's devices, radios, hints and board) and
compared with the recording those suites check their fakes against
(feeds/rore/modules/rore-base/tests/js/fixtures/device-replies.json): every
key of the recording is there with the same JSON type, so the fakes cannot
drift from the daemons unnoticed.

    RECORD=1 rore_bus_replies_test.py    writes the recording anew
"""

import json
import os
import re
import shlex
import shutil
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "lib"))
import vanetest  # noqa: E402

FIXTURE = os.path.join(SOURCE, "feeds/rore/modules/rore-base/tests/js/fixtures/device-replies.json")

CALLS = [
    ("cfg.get", "cfg", "get", {"config": "network"}),
    ("cfg.get.section", "cfg", "get", {"config": "network", "section": "lan"}),
    ("cfg.add", "cfg", "add", {"config": "network", "type": "device", "values": {"name": "br-test"}}),
    ("cfg.changes", "cfg", "changes", {}),
    ("network.interface.dump", "network.interface", "dump", {}),
    ("network.get_proto_handlers", "network", "get_proto_handlers", {}),
    ("rore-rpc.getNetworkDevices", "rore-rpc", "getNetworkDevices", {}),
    ("rore-rpc.getWirelessDevices", "rore-rpc", "getWirelessDevices", {}),
    ("rore-rpc.getHostHints", "rore-rpc", "getHostHints", {}),
    ("rore-rpc.getBoardJSON", "rore-rpc", "getBoardJSON", {}),
]


def shape(v):
    if isinstance(v, dict):
        return {k: shape(x) for k, x in v.items()}
    if isinstance(v, list):
        return [shape(v[0])] if v else []
    if isinstance(v, bool):
        return "boolean"
    if isinstance(v, (int, float)):
        return "number"
    if v is None:
        return "null"
    return "string"


def differences(recorded, live, path="$"):
    """Keys of the recorded shape that the live one lacks or types differently."""
    out = []
    if isinstance(recorded, dict):
        if not isinstance(live, dict):
            return ["%s: object expected" % path]
        for k, v in recorded.items():
            if k not in live:
                out.append("%s.%s: missing" % (path, k))
            else:
                out += differences(v, live[k], "%s.%s" % (path, k))
    elif isinstance(recorded, list):
        if not isinstance(live, list):
            return ["%s: array expected" % path]
        if recorded and live:
            out += differences(recorded[0], live[0], path + "[0]")
    elif recorded != live and live != "null":
        out.append("%s: %s, recorded %s" % (path, live, recorded))
    return out


class BusReplies(unittest.TestCase):
    def test_replies_match_the_recording(self):
        tmp = tempfile.mkdtemp(prefix="rore-replies-")
        self.addCleanup(shutil.rmtree, tmp, True)
        dev = vanetest.Device(tmp)
        if not os.path.exists(os.path.join(dev.root, "sbin/admind")):
            self.skipTest("admind is not built")
        p = dev.boot(timeout=120)
        self.addCleanup(dev.stop, p)
        # the recording was taken with lan and loopback up: wait for that
        def up():
            rc, out = dev.call("ifstatus lan; ifstatus loopback")
            return rc == 0 and len(re.findall(r'"up":\s*true', out)) == 2
        self.assertTrue(vanetest.wait_for(up, 60, 0.3), dev.log()[-2000:])
        replies = {}
        for name, obj, method, args in CALLS:
            rc, out = dev.call("cbus call %s %s %s" % (obj, method, shlex.quote(json.dumps(args))))
            self.assertEqual(rc, 0, "%s: %s" % (name, out))
            replies[name] = json.loads(out) if out.strip() else {}
        if os.environ.get("RECORD"):
            with open(FIXTURE, "w") as f:
                json.dump(replies, f, indent="\t", sort_keys=True)
                f.write("\n")
            return
        with open(FIXTURE) as f:
            recorded = json.load(f)
        diffs = []
        for name in recorded:
            diffs += [name + " " + d for d in differences(shape(recorded[name]), shape(replies.get(name)))]
        self.assertEqual(diffs, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
