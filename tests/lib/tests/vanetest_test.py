#!/usr/bin/python3
"""The shared Python helpers: namespaces, entering one, JSON comparison."""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import vanetest  # noqa: E402


class JsonDiff(unittest.TestCase):
    def test_cases(self):
        cases = [
            ({"a": 1, "b": [1, {"c": "x"}]}, {"b": [1, {"c": "x"}], "a": 1}, []),
            ('{"a": 1}', {"a": 1}, []),
            ({"a": 1}, {"a": 2}, ["/a: 1, expected 2"]),
            ({"a": 1}, {"a": "1"}, ['/a: number 1, expected string "1"']),
            ({"a": True}, {"a": 1}, ["/a: boolean true, expected number 1"]),
            ({"a": None}, {"a": {}}, ["/a: null null, expected object {}"]),
            ({}, {"a": 1}, ["/a: missing"]),
            ({"a": 1, "z": 2}, {"a": 1}, ["/z: unexpected 2"]),
            ([1, 2], [1, 2, 3], ["/: 2 elements, expected 3"]),
            ([[1]], [[2]], ["/0/0: 1, expected 2"]),
        ]
        for actual, expected, diffs in cases:
            self.assertEqual(vanetest.json_diff(actual, expected), diffs, (actual, expected))

    def test_subset_and_assert(self):
        self.assertEqual(vanetest.json_subset({"a": 1, "z": 2}, {"a": 1}), [])
        self.assertEqual(vanetest.json_subset({"a": {"b": 1, "c": 2}}, {"a": {"b": 2}}), ["/a/b: 1, expected 2"])
        vanetest.assert_json('{"x":[]}', {"x": []})
        with self.assertRaises(AssertionError):
            vanetest.assert_json({"x": 1}, {"x": 2})


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Namespaces(unittest.TestCase):
    def test_veth_entered_and_cleanup(self):
        with vanetest.Netns("py") as a, vanetest.Netns("py") as b:
            self.assertNotEqual(a.name, b.name)
            vanetest.veth(a, "pa0", b, "pb0")
            a.run(["ip", "addr", "add", "fd00:5b::1/64", "dev", "pa0"], check=True)
            b.run(["ip", "addr", "add", "fd00:5b::2/64", "dev", "pb0"], check=True)
            with b.entered():
                srv = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                srv.bind(("fd00:5b::2", 40999))  # only exists inside b
            with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as outside:
                with self.assertRaises(OSError):
                    outside.bind(("fd00:5b::2", 40998))
            with a.entered(), socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as cli:
                cli.sendto(b"hello", ("fd00:5b::2", 40999))
            srv.settimeout(5)
            self.assertEqual(srv.recv(100), b"hello")
            srv.close()
            sleeper = b.popen(["sleep", "100"])
            self.assertTrue(vanetest.wait_for(lambda: sleeper.pid in b.pids() or b.pids(), 3))
        self.assertFalse(os.path.exists("/run/netns/" + a.name))
        self.assertFalse(os.path.exists("/run/netns/" + b.name))
        self.assertTrue(vanetest.wait_for(lambda: sleeper.poll() is not None, 3))

    def test_setup_failure_removes_namespace(self):
        ns = vanetest.Netns("py")
        with self.assertRaises(subprocess.CalledProcessError):
            with ns:
                ns.run(["false"], check=True)
        self.assertFalse(os.path.exists("/run/netns/" + ns.name))


if __name__ == "__main__":
    unittest.main()
