"""Runs inside the booted device: curl sessions through webd -> /cbus ->
admind, and the exec and upload gateway (cgi-exec, cgi-upload)."""

import hashlib
import json
import os
import shlex
import subprocess
import sys
import time

DEFAULT = "0" * 32
BASE = "http://127.0.0.1"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def curl(*args, data=None):
    p = subprocess.run(["curl", "-s", "-S", "--max-time", "20"] + list(args), input=data,
                       capture_output=True)
    return p.stdout


def rpc(sid, obj, method, args=None):
    params = [sid, obj, method] + ([args] if args is not None else [])
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": params}).encode()
    out = curl("-H", "Content-Type: application/json", "--data-binary", "@-", BASE + "/cbus/", data=body)
    reply = json.loads(out)
    return reply.get("result", reply.get("error"))


def login(user, password, timeout=300):
    r = rpc(DEFAULT, "session", "login", {"username": user, "password": password, "timeout": timeout})
    check(r[0] == 0, "login %s: %r" % (user, r))
    return r[1]["cbus_rpc_session"] if r[0] == 0 else None


def sh(cmd):
    subprocess.run(["sh", "-c", cmd], check=True)


def add_account(user, password, groups_write=(), groups_read=()):
    hashed = subprocess.run(["openssl", "passwd", "-6", password], capture_output=True, text=True).stdout.strip()
    sh("cfg add admind account >/dev/null && cfg set admind.@account[-1].username=%s && "
       "cfg set %s" % (user, shlex.quote("admind.@account[-1].password=" + hashed)))
    for g in groups_read:
        sh("cfg add_list admind.@account[-1].read=%s" % g)
    for g in groups_write:
        sh("cfg add_list admind.@account[-1].write=%s" % g)
    sh("cfg commit admind")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


# webd is up and its gateway answers the browser's probe.
check(wait_for(lambda: curl("-o", "/dev/null", "-w", "%{http_code}", BASE + "/") != b"", 10), "webd is not up")
probe = curl("-H", "Content-Type: application/json", "-d", '{"jsonrpc":"2.0","id":1,"method":"list"}',
             BASE + "/cbus/")
check("session" in json.loads(probe)["result"], "list misses the session object: %r" % probe)

# Groups of this test: its own configuration package and an applet.
with open("/usr/share/admind/acl.d/webtest.json", "w") as f:
    json.dump({"webtest-cfg": {"write": {"cfg": ["webtest"]}},
               "webtest-applets": {"write": {"file": {"/tmp/applets/echo": ["exec"], "/bin/echo": ["exec"]}}}}, f)

# Logins: right and wrong passwords, accounts with fewer groups.
add_account("viewer", "view-pw", groups_read=["rore-base-network-status"])
add_account("operator", "op-pw", groups_write=["rore-base"])
add_account("diag", "diag-pw", groups_write=["rore-mod-network-diagnostics", "webtest-applets"])
root = login("root", "")
check(rpc(DEFAULT, "session", "login", {"username": "root", "password": "wrong"}) == [6], "wrong password")
check(rpc(DEFAULT, "session", "login", {"username": "viewer", "password": "nope"}) == [6], "wrong password")
viewer = login("viewer", "view-pw")
operator = login("operator", "op-pw")

# Access denied for a group without the right; granted where it has it.
check(rpc(viewer, "cfg", "set", {"config": "system", "section": "x", "values": {"a": "b"}}) ==
      {"code": -32002, "message": "Access denied"}, "viewer may not stage changes")
check(rpc(viewer, "network.interface", "dump")[0] == 0, "viewer reads the interface dump")
check(rpc("f" * 32, "cfg", "get", {"config": "system"}) == {"code": -32002, "message": "Access denied"},
      "an unknown session is refused")

original = b"# kept as it is, comments and all\nconfig item 'one'\n\toption value 'a'   # old\n"
with open("/etc/config/webtest", "wb") as f:
    f.write(original)

# Expiry after the inactivity time-out.
short = login("root", "", timeout=2)
r = rpc(short, "cfg", "get", {"config": "webtest"})
check(r[0] == 0, "fresh short session works: %r" % r)
time.sleep(3.2)
check(rpc(short, "cfg", "get", {"config": "webtest"}) == {"code": -32002, "message": "Access denied"},
      "an expired session is refused")

# A staged change is visible to its own session only.
other = login("root", "")
r = rpc(root, "cfg", "set", {"config": "webtest", "section": "one", "values": {"value": "b"}})
check(r == [0], "stage a change: %r" % r)
check(rpc(root, "cfg", "get", {"config": "webtest", "section": "one", "option": "value"}) == [0, {"value": "b"}],
      "the staging session sees its change")
check(rpc(other, "cfg", "get", {"config": "webtest", "section": "one", "option": "value"}) == [0, {"value": "a"}],
      "another session does not")
changes = rpc(root, "cfg", "changes", {"config": "webtest"})
check(changes[0] == 0 and changes[1]["changes"]["webtest"] == [["set", "one", "value", "b"]], repr(changes))

# apply -> confirm keeps the change.
check(rpc(root, "cfg", "apply", {"rollback": True, "timeout": 2}) == [0], "apply with rollback")
check(b"'b'" in read("/etc/config/webtest"), "applied")
check(rpc(root, "cfg", "confirm") == [0], "confirm")
time.sleep(2.5)
check(b"'b'" in read("/etc/config/webtest"), "a confirmed change stays")
committed = read("/etc/config/webtest")

# apply -> time-out -> rollback restores the file byte for byte and
# announces the package again; a second apply meanwhile is refused.
listener = subprocess.Popen(["cbus", "-t", "8", "subscribe", "service"], stdout=subprocess.PIPE, text=True)
time.sleep(0.3)
check(rpc(root, "cfg", "set", {"config": "webtest", "section": "one", "values": {"value": "c"}}) == [0], "stage")
check(rpc(root, "cfg", "apply", {"rollback": True, "timeout": 2}) == [0], "apply 2")
check(b"'c'" in read("/etc/config/webtest"), "applied c")
check(rpc(other, "cfg", "set", {"config": "webtest", "section": "one", "values": {"value": "d"}}) == [0], "stage d")
check(rpc(other, "cfg", "apply", {"rollback": True, "timeout": 30}) == [6], "second rollback apply refused")
check(wait_for(lambda: read("/etc/config/webtest") == committed, 6), "rolled back byte for byte: %r" %
      read("/etc/config/webtest"))
listener.wait()
notes = listener.stdout.read()
check(notes.count("webtest") >= 2, "config.change announced for the apply and the rollback: %r" % notes)
rpc(other, "cfg", "revert", {"config": "webtest"})

# A rollback still pending when admind stops is carried out after it starts again.
check(rpc(root, "cfg", "set", {"config": "webtest", "section": "one", "values": {"value": "e"}}) == [0], "stage e")
check(rpc(root, "cfg", "apply", {"rollback": True, "timeout": 3}) == [0], "apply 3")
check(b"'e'" in read("/etc/config/webtest"), "applied e")
pids = subprocess.run(["pidof", "admind"], capture_output=True, text=True).stdout.split()
for p in pids:
    os.kill(int(p), 15)
check(wait_for(lambda: read("/etc/config/webtest") == committed, 15),
      "the pending rollback was carried out after the restart")
check(wait_for(lambda: rpc(DEFAULT, "session", "login", {"username": "root", "password": ""})[0] == 0, 10),
      "admind is back")

# Sessions end with the daemon: log in again.
root = login("root", "")
viewer = login("viewer", "view-pw")
operator = login("operator", "op-pw")

# file exec through the gateway: loader variables are refused.
r = rpc(root, "file", "exec", {"command": "/bin/echo", "params": ["x"], "env": {"LD_PRELOAD": "/tmp/x.so"}})
check(r == [6], "LD_PRELOAD refused: %r" % r)
r = rpc(root, "file", "exec", {"command": "/bin/echo", "params": ["x"]})
check(r[0] == 0 and r[1]["stdout"] == "x\n", "plain exec: %r" % r)


# cgi-exec: no shell, the session's exec right on the program's path.
def cgi_exec(sid, command):
    out = subprocess.run(["curl", "-s", "-S", "-w", "\n%{http_code}", "--data-urlencode", "sessionid=" + sid,
                          "--data-urlencode", "command=" + command, BASE + "/cgi-bin/cgi-exec"],
                         capture_output=True, text=True).stdout
    body, _, code = out.rpartition("\n")
    return int(code), body


code, body = cgi_exec(root, "/bin/echo 'a  b' '$(id)' \"`id`\" ';reboot'")
check((code, body) == (200, "a  b $(id) `id` ;reboot\n"), "cgi-exec echo: %r" % ((code, body),))
check(cgi_exec(viewer, "/bin/echo hi")[0] == 403, "cgi-exec refused without the right")
check(cgi_exec("zz", "/bin/echo hi")[0] == 403, "cgi-exec refused for a malformed session")
check(cgi_exec(root, "'unclosed")[0] == 400, "unclosed quote")
# A BusyBox applet granted by its own path (a link to the one program).
os.makedirs("/tmp/applets", exist_ok=True)
if not os.path.islink("/tmp/applets/echo"):
    os.symlink("/bin/busybox", "/tmp/applets/echo")
diag = login("diag", "diag-pw")
check(cgi_exec(diag, "/tmp/applets/echo applet") == (200, "applet\n"), "applet by its own path")
check(cgi_exec(diag, "/bin/busybox echo x")[0] == 403, "the program behind the link is not granted")
check(cgi_exec(root, "echo bare") == (200, "bare\n"), "a bare name is looked up in /bin")

# cgi-upload: streamed to disk under the granted paths only.
os.makedirs("/etc/rore-uploads", exist_ok=True)
if not os.path.islink("/etc/rore-uploads/escape"):
    os.symlink("/etc", "/etc/rore-uploads/escape")
payload = os.urandom(3 * 1024 * 1024 + 17)
with open("/tmp/payload.bin", "wb") as f:
    f.write(payload)


def upload(sid, target):
    out = subprocess.run(["curl", "-s", "-S", "-w", "\n%{http_code}", "-F", "sessionid=" + sid, "-F",
                          "filename=" + target, "-F", "filedata=@/tmp/payload.bin",
                          BASE + "/cgi-bin/cgi-upload"], capture_output=True, text=True).stdout
    body, _, code = out.rpartition("\n")
    return int(code), body


code, body = upload(operator, "/etc/rore-uploads/up.bin")
check(code == 200 and json.loads(body) == {"size": len(payload), "checksum": hashlib.md5(payload).hexdigest()},
      "upload: %r" % ((code, body),))
check(os.path.exists("/etc/rore-uploads/up.bin") and read("/etc/rore-uploads/up.bin") == payload, "uploaded bytes")
shadow = read("/etc/shadow")
for target in ["/etc/rore-uploads/../shadow", "/etc/rore-uploads/escape/shadow", "/etc/shadow", "relative"]:
    code, _ = upload(operator, target)
    check(code in (400, 403), "upload to %s refused: %d" % (target, code))
check(read("/etc/shadow") == shadow, "shadow untouched")
check(upload(viewer, "/etc/rore-uploads/v.bin")[0] == 403, "upload without the upload right")
check(not [n for n in os.listdir("/etc/rore-uploads") if n.startswith(".")], "no temporary file left")

# A committed change of the webd package, once announced, restarts the
# server with it.
sh("cfg add_list webd.main.listen_http=127.0.0.1:8080 && cfg commit webd")
subprocess.run(["cbus", "call", "service", "event",
                json.dumps({"type": "config.change", "data": {"package": "webd"}})], check=True)
check(wait_for(lambda: curl("-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8080/cbus/") == b"405", 10),
      "webd restarted with the new listen address")

if failures:
    print("webd device checks: %d failed" % len(failures), file=sys.stderr)
    sys.exit(1)
print("webd device checks: passed")
