"""The JSON-RPC gateway at /cbus/: request checks, batches, error codes and
messages, `list` with and without names, the session check through `session`
`access`, and cbus_rpc_session added by the gateway only."""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../../../tests/lib"))
import webdtest  # noqa: E402
from webdtest import call  # noqa: E402

SID = "0123456789abcdef0123456789abcdef"
LOW = "fedcba9876543210fedcba9876543210"
SESSIONS = {
    SID: {"cbus": {"gwtest": ["*"], "session": ["access"]}},
    LOW: {"cbus": {"gwtest": ["status"]}},
    "00000000000000000000000000000000": {"cbus": {"gwtest": ["echo"]}},
}


def err(code, message, id=None):
    r = {"jsonrpc": "2.0", "error": {"code": code, "message": message}}
    if id is not None:
        r["id"] = id
    return r


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = webdtest.Server(SESSIONS, options={"cbus_timeout": "2"}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def test_request_checks(self):
        cases = [
            ("method missing", {"jsonrpc": "2.0", "id": 1}, err(-32600, "Invalid request")),
            ("method not a string", {"jsonrpc": "2.0", "id": 1, "method": 3}, err(-32600, "Invalid request")),
            ("wrong version", {"jsonrpc": "1.0", "id": 1, "method": "list"}, err(-32600, "Invalid request")),
            ("no id", {"jsonrpc": "2.0", "method": "list"}, err(-32600, "Invalid request")),
            ("unknown method", {"jsonrpc": "2.0", "id": 7, "method": "frob"}, err(-32601, "Method not found", 7)),
            ("call without params", {"jsonrpc": "2.0", "id": 2, "method": "call"},
             err(-32600, "Invalid parameters")),
            ("call with two params", {"jsonrpc": "2.0", "id": 2, "method": "call", "params": [SID, "gwtest"]},
             err(-32600, "Invalid parameters")),
            ("argument not an object", call(SID, "gwtest", "echo", [1], id=3), err(-32602, "Invalid parameters", 3)),
            ("argument with the session", call(SID, "gwtest", "echo", {"cbus_rpc_session": LOW}, id=4),
             err(-32602, "Invalid parameters", 4)),
            ("unknown session", call("f" * 32, "gwtest", "echo", {}, id=5), err(-32002, "Access denied", 5)),
            ("method not granted", call(LOW, "gwtest", "echo", {}, id=6), err(-32002, "Access denied", 6)),
            ("list with a non-string", {"jsonrpc": "2.0", "id": 8, "method": "list", "params": ["gwtest", 1]},
             err(-32602, "Invalid parameters", 8)),
        ]
        for name, req, expected in cases:
            status, reply = self.srv.rpc(req)
            self.assertEqual(status, 200, name)
            self.assertEqual(reply, expected, name)

    def test_parse_errors(self):
        for body in [b"", b"{", b"nul", b"\"text\"", b"42", b"{} x", b"\xff\xfe"]:
            status, reply = self.srv.rpc(body)
            self.assertEqual(status, 200, body)
            self.assertEqual(reply, err(-32700, "Parse error"), body)

    def test_call_adds_the_session(self):
        status, reply = self.srv.rpc(call(SID, "gwtest", "echo", {"a": [1, "x"], "b": {"c": True}}, id="q"))
        self.assertEqual(status, 200)
        self.assertEqual(reply, {"jsonrpc": "2.0", "id": "q",
                                 "result": [0, {"a": [1, "x"], "b": {"c": True}, "cbus_rpc_session": SID}]})
        # Without an argument object the session still arrives; the default
        # session is just a session.
        z = "0" * 32
        status, reply = self.srv.rpc(call(z, "gwtest", "echo", id=None))
        self.assertEqual(reply["result"], [0, {"cbus_rpc_session": z}])
        self.assertIsNone(reply["id"])

    def test_statuses(self):
        cases = [({"code": 0}, [0]), ({"code": 4}, [4]), ({"code": 6}, [6]), ({"code": 2}, [2])]
        for arg, result in cases:
            status, reply = self.srv.rpc(call(LOW, "gwtest", "status", arg))
            self.assertEqual(reply["result"], result, arg)
        # A granted object that is not on the bus.
        status, reply = self.srv.rpc(call(SID, "gwtest", "status", {"code": 0}))
        self.assertEqual(reply["result"], [0])
        status, reply = self.srv.rpc(call(SID, "gwtest.none", "x", {}))
        self.assertEqual(reply, err(-32002, "Access denied", 1))

    def test_batch(self):
        batch = [
            call(SID, "gwtest", "echo", {"n": 1}, id=1),
            {"jsonrpc": "2.0", "method": "call"},
            {"jsonrpc": "2.0", "id": 3, "method": "list", "params": ["gwtest"]},
            call(LOW, "gwtest", "echo", {}, id=4),
            "junk",
        ]
        status, reply = self.srv.rpc(batch)
        self.assertEqual(status, 200)
        self.assertEqual(len(reply), 5)
        self.assertEqual(reply[0], {"jsonrpc": "2.0", "id": 1, "result": [0, {"n": 1, "cbus_rpc_session": SID}]})
        self.assertEqual(reply[1], err(-32600, "Invalid request"))
        self.assertEqual(reply[2]["id"], 3)
        self.assertIn("gwtest", reply[2]["result"])
        self.assertEqual(reply[3], err(-32002, "Access denied", 4))
        self.assertEqual(reply[4], err(-32600, "Invalid request"))
        self.assertEqual(self.srv.rpc([]), (200, []))

    def test_list(self):
        status, reply = self.srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})
        self.assertIn("session", reply["result"])
        self.assertIn("gwtest", reply["result"])
        status, reply2 = self.srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list", "params": []})
        self.assertEqual(reply2, reply)
        status, reply = self.srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list",
                                      "params": ["gwtest", "no.such.object"]})
        self.assertEqual(reply["result"], {"gwtest": {
            "echo": {},
            "status": {"code": "number"},
            "types": {"a": "array", "o": "object", "s": "string", "n": "number", "b": "boolean",
                      "d": "double", "l": "unknown"},
            "sleep": {"ms": "number"},
        }})

    def test_bus_timeout_and_other_clients(self):
        # A call that outlasts the gateway's limit answers "Timeout" (7);
        # meanwhile other requests are served.
        out = {}

        def slow():
            out["slow"] = self.srv.rpc(call(SID, "gwtest", "sleep", {"ms": 4000}))

        t = threading.Thread(target=slow)
        t.start()
        time.sleep(0.2)
        started = time.time()
        status, reply = self.srv.rpc(call(SID, "gwtest", "echo", {}))
        self.assertEqual(reply["result"][0], 0)
        self.assertLess(time.time() - started, 2.5)
        t.join()
        self.assertEqual(out["slow"][1]["result"], [7])

    def test_http_errors(self):
        srv = self.srv
        # Other methods than POST, and bodies larger than the gateway takes.
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=5)
        c.request("GET", "/cbus/")
        r = c.getresponse()
        r.read()
        self.assertEqual(r.status, 405)
        self.assertEqual(r.getheader("Allow"), "POST")
        c.close()
        # The answer comes before the body is sent.
        out = srv.raw(b"POST /cbus/ HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 413 "), out)
        self.assertIn(b"Connection: close\r\n", out)
        out = srv.raw(b"POST /cbus/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10000000\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 413 "), out)
        # curl asks before a large body and gets the go-ahead.
        import subprocess
        body = b'{"jsonrpc":"2.0","id":1,"method":"list","params":["' + b"x" * 200000 + b'"]}'
        p = subprocess.run(["curl", "-s", "-H", "Expect: 100-continue", "--data-binary", "@-", srv.url("/cbus/")],
                           input=body, capture_output=True)
        self.assertEqual(json.loads(p.stdout), {"jsonrpc": "2.0", "id": 1, "result": {}})
        # The gateway path without the trailing slash is the same gateway.
        status, reply = srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"}, path="/cbus")
        self.assertEqual(status, 200)

    def test_bus_restart(self):
        # The gateway connects again after losing the bus.
        self.assertEqual(self.srv.rpc(call(SID, "gwtest", "echo", {}))[1]["result"][0], 0)
        self.srv.restart_bus()
        time.sleep(0.2)
        self.assertEqual(self.srv.rpc(call(SID, "gwtest", "echo", {}))[1]["result"][0], 0)
        self.assertIn("gwtest", self.srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})[1]["result"])
        # Objects published anew (new ids) on the same bus are found again.
        self.srv.restart_objects()
        self.assertEqual(self.srv.rpc(call(SID, "gwtest", "echo", {"x": 1}))[1]["result"],
                         [0, {"x": 1, "cbus_rpc_session": SID}])
        # A method's own "not found" is its answer, not a reason to ask twice.
        self.assertEqual(self.srv.rpc(call(SID, "gwtest", "status", {"code": 4}))[1]["result"], [4])


if __name__ == "__main__":
    unittest.main()
