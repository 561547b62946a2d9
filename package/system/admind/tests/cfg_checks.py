"""Configuration staged per session: reads, every change method, changes,
revert, commit, and apply with rollback (confirm, time-out, one pending
device-wide, carried out after a restart)."""
import os
import stat
import subprocess
import time

from admind_client import DEFAULT, call, check, finish, login, lua, ok

# Comments and odd spacing: a rollback must give these bytes back.
T1 = """# shipped by the test
config box 'one'
	option colour   'red'
	list tag 'a'
	list tag 'b'

config box
	option colour 'blue'
config other 'x'
"""
T2 = "config box 'k'\n\toption v '1'\n"
open("/etc/config/t1", "w").write(T1)
open("/etc/config/t2", "w").write(T2)
# The test's own packages, granted to a group of their own (root holds every group).
open("/usr/share/admind/acl.d/test.json", "w").write(
    '{"test-boxes": {"read": {"cfg": ["t1", "t2"]}, "write": {"cfg": ["t1", "t2"]}}}')
subprocess.run(["cfg", "batch"], stdout=subprocess.DEVNULL, check=True, text=True, input=f"""add admind account
set admind.@account[-1].username=viewer
set admind.@account[-1].password='{subprocess.run(["openssl", "passwd", "-6", "-salt", "abcdefgh", "v"],
                                                  capture_output=True, text=True).stdout.strip()}'
add_list admind.@account[-1].read=rore-base
add_list admind.@account[-1].read=rore-base-network-status
commit admind
""")

a, b = login(), login()
viewer = login("viewer", "v")


def get(sid, **kw):
    kw["cbus_rpc_session"] = sid
    return call("cfg", "get", kw)


def changes(sid, config=None):
    args = {"cbus_rpc_session": sid}
    if config:
        args["config"] = config
    return ok("cfg", "changes", args).get("changes")


# Reads: an option, a list, a section, a whole package, by type and match.
check(get(a, config="t1", section="one", option="colour") == (0, {"value": "red"}), "option")
check(get(a, config="t1", section="one", option="tag") == (0, {"value": ["a", "b"]}), "list option")
sec = get(a, config="t1", section="one")[1]["values"]
check(sec == {".anonymous": False, ".type": "box", ".name": "one", ".index": 0, "colour": "red", "tag": ["a", "b"]},
      f"section {sec}")
allv = get(a, config="t1")[1]["values"]
check(len(allv) == 3 and allv["x"][".index"] == 2, f"package {allv}")
anon = [n for n, s in allv.items() if s[".anonymous"]]
check(len(anon) == 1, "one anonymous section")
boxes = get(a, config="t1", type="box", match={"colour": "blue"})[1]["values"]
check(list(boxes) == anon, f"type+match {boxes}")
check(call("cfg", "get", {"config": "nope"})[0] == 4, "missing package, local call")
# The shipped groups grant root every package (the legacy forms' full-access
# group): a missing one is not found; a session without the right is refused.
for args, status in [({"config": "nope"}, 4), ({"config": "t1", "section": "zz"}, 4),
                     ({"config": "t1", "section": "one", "option": "zz"}, 4), ({"config": "../etc"}, 2), ({}, 2)]:
    check(get(a, **args)[0] == status, f"get {args}: {get(a, **args)[0]}")
check(call("cfg", "get", {"config": "t1", "cbus_rpc_session": "ab" * 16})[0] == 6, "unknown session")
check(call("cfg", "get", {"config": "t1"})[0] == 0, "local call without a session")

# A staged change is seen by its own session only, and the file stays.
ok("cfg", "set", {"config": "t1", "section": "one", "values": {"colour": "green", "n": 5, "on": True},
                  "cbus_rpc_session": a})
check(get(a, config="t1", section="one", option="colour")[1] == {"value": "green"}, "own change visible")
check(get(a, config="t1", section="one", option="n")[1] == {"value": "5"}, "number stored as text")
check(get(b, config="t1", section="one", option="colour")[1] == {"value": "red"}, "other session unchanged")
check(open("/etc/config/t1").read() == T1, "file untouched while staged")
check(changes(b) == {}, f"no changes for b: {changes(b)}")
check(changes(a, "t1") == {"t1": [["set", "one", "colour", "green"], ["set", "one", "n", "5"],
                                   ["set", "one", "on", "1"]]}, f"changes {changes(a)}")
d = f"/var/run/admind/{a}"
check(stat.S_IMODE(os.stat("/var/run/admind").st_mode) == 0o700, "run dir 0700")
check(stat.S_IMODE(os.stat(d).st_mode) == 0o700, "session dir 0700")
check(stat.S_IMODE(os.stat(f"{d}/t1").st_mode) == 0o600, "delta file 0600")

# Every change method; then revert drops them all.
r = ok("cfg", "add", {"config": "t1", "type": "box", "values": {"colour": "white", "tag": ["p", "q"]},
                      "cbus_rpc_session": a})
new = r.get("section")
check(new and get(a, config="t1", section=new, option="tag")[1] == {"value": ["p", "q"]}, f"anonymous add {r}")
check(ok("cfg", "add", {"config": "t1", "type": "box", "name": "named", "cbus_rpc_session": a}) ==
      {"section": "named"}, "named add")
ok("cfg", "set", {"config": "t1", "section": "one", "values": {"tag": [], "colour": ""}, "cbus_rpc_session": a})
check(get(a, config="t1", section="one")[1]["values"].keys() >= {"n"} and
      "tag" not in get(a, config="t1", section="one")[1]["values"], "empty values remove options")
ok("cfg", "delete", {"config": "t1", "type": "box", "match": {"colour": "blue"}, "cbus_rpc_session": a})
check(anon[0] not in get(a, config="t1")[1]["values"], "delete by type and match")
ok("cfg", "delete", {"config": "t1", "section": "one", "option": "n", "cbus_rpc_session": a})
ok("cfg", "rename", {"config": "t1", "section": "x", "name": "y", "cbus_rpc_session": a})
check(get(a, config="t1", section="y")[0] == 0, "rename")
ok("cfg", "order", {"config": "t1", "sections": ["y", "named"], "cbus_rpc_session": a})
idx = {n: s[".index"] for n, s in get(a, config="t1")[1]["values"].items()}
check(idx["y"] == 0 and idx["named"] == 1, f"order {idx}")
ops = [c[0] for c in changes(a)["t1"]]
check({"add", "set", "remove", "rename", "order"} <= set(ops), f"change kinds {ops}")
for args, status in [({"config": "t1", "section": "nope", "values": {"a": "b"}}, 4),
                     ({"config": "t1", "section": "y", "values": {"bad name": "b"}}, 2),
                     ({"config": "t1", "section": "y"}, 2)]:
    args["cbus_rpc_session"] = a
    check(call("cfg", "set", args)[0] == status, f"set {args}")
ok("cfg", "revert", {"config": "t1", "cbus_rpc_session": a})
check(changes(a) == {} and get(a, config="t1", section="one", option="colour")[1] == {"value": "red"}, "revert")

# Read-only groups: reading allowed, staging refused.
check(get(viewer, config="network")[0] == 0, "viewer reads network")
check(get(viewer, config="t1")[0] == 6, "viewer may not read t1")
check(get(viewer, config="nope")[0] == 6, "viewer may not read a package it has no right to, present or not")
check(call("cfg", "set", {"config": "network", "section": "lan", "values": {"mtu": "1400"},
                          "cbus_rpc_session": viewer})[0] == 6, "viewer may not write")

# Commit writes the file and announces the package.
mon = subprocess.Popen(["cbus", "subscribe", "service"], stdout=subprocess.PIPE, text=True)
time.sleep(0.5)
ok("cfg", "set", {"config": "t2", "section": "k", "values": {"v": "2"}, "cbus_rpc_session": b})
ok("cfg", "commit", {"config": "t2", "cbus_rpc_session": b})
check("option v '2'" in open("/etc/config/t2").read(), "commit wrote the file")
check(changes(b) == {}, "nothing staged after commit")

# apply: nothing staged answers 5.
check(call("cfg", "apply", {"rollback": True, "timeout": 5, "cbus_rpc_session": a})[0] == 5, "apply with nothing")

# apply with rollback, confirmed.
ok("cfg", "set", {"config": "t1", "section": "one", "values": {"colour": "black"}, "cbus_rpc_session": a})
ok("cfg", "apply", {"rollback": True, "timeout": 3, "cbus_rpc_session": a})
check("black" in open("/etc/config/t1").read(), "apply committed")
ok("cfg", "set", {"config": "t2", "section": "k", "values": {"v": "3"}, "cbus_rpc_session": b})
check(call("cfg", "apply", {"rollback": True, "timeout": 3, "cbus_rpc_session": b})[0] == 6,
      "a second rollback apply is refused")
check(call("cfg", "confirm", {"cbus_rpc_session": b})[0] == 6, "confirm by another session")
ok("cfg", "confirm", {"cbus_rpc_session": a})
check(call("cfg", "confirm", {"cbus_rpc_session": a})[0] == 5, "nothing left to confirm")
time.sleep(3.5)
check("black" in open("/etc/config/t1").read(), "confirmed change stays")
ok("cfg", "revert", {"config": "t2", "cbus_rpc_session": b})

# apply with rollback, not confirmed: t1 comes back byte for byte; t2,
# committed meanwhile outside the apply, keeps its change.
open("/etc/config/t1", "w").write(T1)
ok("cfg", "set", {"config": "t1", "section": "one", "values": {"colour": "pink"}, "cbus_rpc_session": a})
ok("cfg", "apply", {"rollback": True, "timeout": 2, "cbus_rpc_session": a})
check("pink" in open("/etc/config/t1").read(), "applied")
ok("cfg", "set", {"config": "t2", "section": "k", "values": {"v": "4"}, "cbus_rpc_session": b})
ok("cfg", "commit", {"config": "t2", "cbus_rpc_session": b})
time.sleep(3)
check(open("/etc/config/t1").read() == T1, "rolled back byte for byte")
check("option v '4'" in open("/etc/config/t2").read(), "the rollback left t2 alone")
check(not os.path.exists("/var/run/admind/rollback"), "snapshot removed")

# rollback at once.
ok("cfg", "set", {"config": "t1", "section": "one", "values": {"colour": "grey"}, "cbus_rpc_session": b})
ok("cfg", "apply", {"rollback": True, "timeout": 60, "cbus_rpc_session": b})
ok("cfg", "rollback", {"cbus_rpc_session": b})
check(open("/etc/config/t1").read() == T1, "rollback method")

# Pending across a restart: carried out at its deadline, and at once when
# the deadline passed while the daemon was down.
for down in (0, 3):
    s = login()
    ok("cfg", "set", {"config": "t1", "section": "one", "values": {"colour": f"c{down}"}, "cbus_rpc_session": s})
    ok("cfg", "apply", {"rollback": True, "timeout": 2, "cbus_rpc_session": s})
    subprocess.run(["/etc/init.d/admind", "stop"], check=True)
    time.sleep(down)
    check(f"c{down}" in open("/etc/config/t1").read(), "still applied while down")
    subprocess.run(["/etc/init.d/admind", "start"], check=True)
    subprocess.run(["cbus", "-t", "10", "wait_for", "cfg"], check=True)
    time.sleep(3 if down == 0 else 1)
    check(open("/etc/config/t1").read() == T1, f"rolled back after a restart (down {down} s)")

mon.terminate()
events = mon.communicate()[0]
for pkg in ("t1", "t2"):
    check(f'"package": "{pkg}"' in events or f'"package":"{pkg}"' in events, f"config.change for {pkg}: {events[:300]}")
check(events.count('"t1"') >= 4, f"t1 announced on apply and rollback: {events.count(chr(34) + 't1' + chr(34))}")

# The Lua binding as the web runtime's configuration model uses it.
out = lua("""
local s = conn:call("session", "login", {username = "root", password = "", timeout = 60}).cbus_rpc_session
conn:call("cfg", "set", {config = "t2", section = "k", values = {v = "lua"}, cbus_rpc_session = s})
local r = conn:call("cfg", "get", {config = "t2", section = "k", option = "v", cbus_rpc_session = s})
local c = conn:call("cfg", "changes", {cbus_rpc_session = s})
print(r.value, c.changes.t2[1][1], c.changes.t2[1][4])
""")
check(out.split() == ["lua", "set", "lua"], f"lua: {out!r}")
finish("cfg")
