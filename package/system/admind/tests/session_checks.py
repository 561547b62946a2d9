"""Sessions through the cbus tool and the Lua binding: login against the
device's account files, values, access tables, time-outs and destroy."""
import re
import subprocess
import time

from admind_client import DEFAULT, call, check, finish, login, lua, ok

# root ships without a password: only the empty one matches.
sid = login()
check(sid and re.fullmatch(r"[0-9a-f]{32}", sid) and sid != DEFAULT, f"session id {sid!r}")

for args, status in [
    ({"username": "root", "password": "wrong"}, 6),
    ({"username": "nosuchuser", "password": ""}, 6),
    ({"username": "daemon", "password": ""}, 6),  # locked service account
    ({"username": "root"}, 2),
    ({"password": ""}, 2),
    ({"username": "root", "password": "", "timeout": "10"}, 2),
]:
    rc, _ = call("session", "login", args)
    check(rc == status, f"login {args}: {rc}, wanted {status}")

# A password set with the device's own tools: the shadow hash is used.
subprocess.run(["chpasswd"], input="root:s3cret\n", text=True, check=True)
check(open("/etc/shadow").read().startswith("root:$"), "chpasswd wrote the device's shadow file")
check(call("session", "login", {"username": "root", "password": ""})[0] == 6, "empty password after passwd")
full = login("root", "s3cret", 600)
check(full is not None, "login with the new password")

reply = ok("session", "login", {"username": "root", "password": "s3cret", "timeout": 42})
check(reply.get("timeout") == 42 and reply.get("expires") == 42, f"timeout in reply {reply}")
check(reply.get("data") == {"username": "root"}, f"data {reply.get('data')}")
acls = reply.get("acls", {})
check(acls.get("access-group", {}).get("rore-base") == ["read", "write"], f"groups {acls.get('access-group')}")
check("getBoardJSON" in acls.get("cbus", {}).get("rore-rpc", []), "cbus table in acls")

# A read-only operator: its own account with a crypt hash in the admind package.
viewer_hash = subprocess.run(["openssl", "passwd", "-6", "-salt", "v1ewerSa", "look"],
                             capture_output=True, text=True).stdout.strip()
subprocess.run(["cfg", "batch"], stdout=subprocess.DEVNULL, input=f"""add admind account
set admind.@account[-1].username=viewer
set admind.@account[-1].password='{viewer_hash}'
add_list admind.@account[-1].read=rore-base
add_list admind.@account[-1].read=rore-base-network-status
commit admind
""", text=True, check=True)
viewer = login("viewer", "look")
check(viewer is not None, "viewer login")

# access with object and function, by scope
for s, scope, obj, fn, want in [
    (full, None, "file", "list", True),
    (full, "cbus", "cfg", "set", True),
    (full, "cfg", "network", "write", True),
    (full, "file", "/bin/ping", "exec", True),
    (viewer, None, "file", "list", True),
    (viewer, None, "cfg", "set", False),          # write part of rore-base not granted
    (viewer, "cfg", "network", "read", True),
    (viewer, "cfg", "network", "write", False),
    (viewer, "cfg", "firewall", "read", False),
    (viewer, "file", "/etc/passwd", "list", True),   # "/*" pattern
    (viewer, "file", "/etc/rore-uploads/x", "write", False),
    (viewer, "cgi-xfer", "upload", "write", False),
    (full, "cgi-xfer", "upload", "write", True),
    (DEFAULT, None, "rore", "getFeatures", True),
    (full, "access-group", "rore-base", "write", True),
    (viewer, "access-group", "rore-base", "read", True),
    (viewer, "access-group", "rore-base", "write", False),
    (viewer, "access-group", "rore-mod-network-config", "read", False),
    (DEFAULT, None, "session", "login", True),
    (DEFAULT, None, "cfg", "get", False),
]:
    args = {"cbus_rpc_session": s, "object": obj, "function": fn}
    if scope:
        args["scope"] = scope
    check(ok("session", "access", args).get("access") is want, f"access {scope} {obj} {fn} for {s[:4]}")

table = ok("session", "access", {"cbus_rpc_session": viewer})
check(table.get("access-group", {}).get("rore-base") == ["read"], f"viewer groups {table.get('access-group')}")
check("rore-mod-network-config" not in table.get("access-group", {}), "viewer has no config group")
check(table.get("cfg", {}).get("network") == ["read"], f"viewer cfg table {table.get('cfg')}")
check(call("session", "access", {"cbus_rpc_session": "f" * 32})[0] == 4, "access on an unknown session")
check(call("session", "access", {"cbus_rpc_session": full, "object": "file"})[0] == 2, "object without function")

# values: get all / by key, set, an empty table replaces
ok("session", "set", {"cbus_rpc_session": full, "values": {"token": "t0k", "rec": {"a": 1, "b": "x"}}})
vals = ok("session", "get", {"cbus_rpc_session": full})["values"]
check(vals == {"username": "root", "token": "t0k", "rec": {"a": 1, "b": "x"}}, f"values {vals}")
ok("session", "set", {"cbus_rpc_session": full, "values": {"rec": {}}})
vals = ok("session", "get", {"cbus_rpc_session": full, "keys": ["rec", "nope"]})["values"]
check(vals == {"rec": {}}, f"empty table replaces: {vals}")
check(call("session", "set", {"cbus_rpc_session": full})[0] == 2, "set without values")
check(call("session", "get", {"cbus_rpc_session": "1" * 32})[0] == 4, "get of an unknown session")
check(call("session", "get", {})[0] == 2, "get without a session")

# The default session exists from the start and takes values.
ok("session", "set", {"cbus_rpc_session": DEFAULT, "values": {"rollback": {"token": "x"}}})
check(ok("session", "get", {"cbus_rpc_session": DEFAULT})["values"] == {"rollback": {"token": "x"}}, "default values")
check(call("session", "destroy", {"cbus_rpc_session": DEFAULT})[0] == 6, "the default session stays")

# Inactivity time-out, renewed on every use.
short = login("root", "s3cret", 2)
for _ in range(3):
    time.sleep(1.2)
    check(call("session", "get", {"cbus_rpc_session": short})[0] == 0, "use renews the time-out")
time.sleep(2.6)
check(call("session", "get", {"cbus_rpc_session": short})[0] == 4, "expired after the time-out")

ok("session", "destroy", {"cbus_rpc_session": viewer})
check(call("session", "get", {"cbus_rpc_session": viewer})[0] == 4, "destroyed")
check(call("session", "destroy", {"cbus_rpc_session": viewer})[0] == 4, "destroyed twice")

# The Lua binding as the web runtime uses it.
out = lua("""
local r = conn:call("session", "login", {username = "root", password = "s3cret", timeout = 3600})
assert(#r.cbus_rpc_session == 32)
conn:call("session", "set", {cbus_rpc_session = r.cbus_rpc_session, values = {token = "abc"}})
local v = conn:call("session", "get", {cbus_rpc_session = r.cbus_rpc_session, keys = {"token"}})
local a = conn:call("session", "access", {cbus_rpc_session = r.cbus_rpc_session, scope = "cfg",
  object = "wireless", ["function"] = "write"})
local x, status = conn:call("session", "login", {username = "root", password = "bad"})
print(v.values.token, tostring(a.access), tostring(x), status)
""")
check(out.split() == ["abc", "true", "nil", "6"], f"lua client: {out!r}")

finish("session")
