"""admind through the web server's bus gateway, with Python's requests and
http.client as the clients: logins, the default session, hostile file
paths and exec environments, a BusyBox applet granted by its own path."""
import http.client
import json
import os
import sys
import time

from admind_client import DEFAULT, check, finish

if not os.path.exists("/usr/sbin/webd"):
    print("SKIP: webd is not built")
    sys.exit(0)
import requests  # noqa: E402

URL = "http://127.0.0.1/cbus/"


def rpc(sid, obj, method, args=None):
    params = [sid, obj, method] + ([args] if args is not None else [])
    r = requests.post(URL, json={"jsonrpc": "2.0", "id": 7, "method": "call", "params": params}, timeout=20)
    reply = r.json()
    check(reply.get("id") == 7 and reply.get("jsonrpc") == "2.0", f"reply frame {reply}")
    return reply.get("result", reply.get("error"))


for _ in range(50):
    try:
        requests.get("http://127.0.0.1/", timeout=1)
        break
    except requests.RequestException:
        time.sleep(0.2)

os.makedirs("/tmp/granted", exist_ok=True)
open("/tmp/granted/a.txt", "w").write("inside\n")
open("/tmp/outside.txt", "w").write("outside\n")
if not os.path.islink("/tmp/granted/out"):
    os.symlink("/tmp/outside.txt", "/tmp/granted/out")
if not os.path.islink("/bin/ipcalc"):
    os.symlink("/bin/busybox", "/bin/ipcalc")
open("/usr/share/admind/acl.d/httptest.json", "w").write(json.dumps({"httptest": {
    "read": {"cbus": {"file": ["read", "list"]}, "file": {"/tmp/granted/*": ["read", "list"]}},
    "write": {"cbus": {"file": ["exec"]}, "file": {"/bin/ipcalc": ["exec"], "/bin/echo": ["exec"]}}}}))
os.system("cfg add admind account >/dev/null && cfg set admind.@account[-1].username=web && "
          "cfg set admind.@account[-1].password='$p$root' && cfg add_list admind.@account[-1].write=httptest && "
          "cfg commit admind")

# Login through the default session.
r = rpc(DEFAULT, "session", "login", {"username": "web", "password": "", "timeout": 600})
check(r[0] == 0 and len(r[1]["cbus_rpc_session"]) == 32, f"login {r}")
sid = r[1]["cbus_rpc_session"]
check(r[1]["acls"]["access-group"] == {"httptest": ["read", "write"]}, f"groups {r[1]['acls']}")
check(rpc(DEFAULT, "session", "login", {"username": "web", "password": "x"}) == [6], "wrong password")
check(rpc(DEFAULT, "cfg", "get", {"config": "system"}) == {"code": -32002, "message": "Access denied"},
      "the default session reads no configuration")
check(rpc(DEFAULT, "rore", "getFeatures")[0] == 0, "the login page's features")

# Hostile paths, through the gateway.
check(rpc(sid, "file", "read", {"path": "/tmp/granted/a.txt"}) == [0, {"data": "inside\n"}], "granted read")
for path in ("/tmp/granted/../outside.txt", "/tmp/granted/out", "/tmp/granted/./../../etc/shadow"):
    check(rpc(sid, "file", "read", {"path": path}) == [6], f"read {path} refused")
check(rpc(sid, "file", "list", {"path": "/tmp/granted/.."}) == [6], "list of the parent refused")

# exec: loader variables refused, the applet allowed by its own path.
for env in ({"LD_PRELOAD": "/tmp/x.so"}, {"LD_LIBRARY_PATH": "/tmp"}, {"PATH": "/tmp"}, {"IFS": "x"}):
    check(rpc(sid, "file", "exec", {"command": "/bin/echo", "params": ["x"], "env": env}) == [6], f"env {env}")
r = rpc(sid, "file", "exec", {"command": "ipcalc", "params": ["-b", "10.1.2.3/8"]})
check(r == [0, {"code": 0, "stdout": "BROADCAST=10.255.255.255\n"}], f"applet {r}")
check(rpc(sid, "file", "exec", {"command": "/bin/busybox", "params": ["id"]}) == [6], "busybox itself not granted")

# http.client: a batch on one kept-alive connection.
conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=20)
batch = [{"jsonrpc": "2.0", "id": i, "method": "call", "params": [sid, "file", "read", {"path": p}]}
         for i, p in enumerate(["/tmp/granted/a.txt", "/tmp/granted/../outside.txt"])]
for _ in range(2):
    conn.request("POST", "/cbus/", body=json.dumps(batch), headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    replies = json.loads(resp.read())
    check(resp.status == 200 and [x.get("result") for x in replies] == [[0, {"data": "inside\n"}], [6]],
          f"batch {replies}")
conn.close()

rpc(sid, "session", "destroy", {"cbus_rpc_session": sid})
finish("http")
