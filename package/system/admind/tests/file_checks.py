"""The file object: exec without a shell (bare names, the exec right on the
looked-up path, BusyBox applets, refused loader variables), and stat, list,
read, write and remove with folded paths and checked symbolic links."""
import os

from admind_client import call, check, finish, login, ok

os.makedirs("/tmp/granted/sub", exist_ok=True)
open("/tmp/granted/a.txt", "w").write("hello\n")
open("/tmp/secret", "w").write("no\n")
os.symlink("/tmp/secret", "/tmp/granted/out")        # leads out of the granted tree
os.symlink("/tmp/granted/a.txt", "/tmp/granted/in")  # stays inside
os.symlink("/bin/busybox", "/bin/ipcalc")       # a BusyBox applet
open("/usr/share/admind/acl.d/test.json", "w").write("""{
 "test-files": {
  "read": {"file": {"/tmp/granted/*": ["read", "list", "stat"], "/tmp/granted": ["list"]}},
  "write": {"file": {"/tmp/granted/*": ["write"], "/bin/ipcalc": ["exec"], "/tmp/run.sh": ["exec"]}}
 },
 "test-read-only": {"read": {"file": {"/tmp/granted/*": ["read"]}}}
}""")
open("/tmp/run.sh", "w").write("#!/bin/sh\necho \"$1|$2|$FOO\"\necho err >&2\nexit 3\n")
os.chmod("/tmp/run.sh", 0o755)
import subprocess
subprocess.run(["cfg", "batch"], stdout=subprocess.DEVNULL, check=True, text=True, input="""add admind account
set admind.@account[-1].username=reader
set admind.@account[-1].password='$p$root'
add_list admind.@account[-1].read=test-read-only
commit admind
""")
s = login()
reader = login("reader", "")


def f(method, sid=s, **kw):
    kw["cbus_rpc_session"] = sid
    return call("file", method, kw)


# exec: argv as given (no shell), exit code and both outputs.
rc, r = f("exec", command="/tmp/run.sh", params=["a b", "$(id)"], env={"FOO": "bar;x"})
check(rc == 0 and r == {"code": 3, "stdout": "a b|$(id)|bar;x\n", "stderr": "err\n"}, f"exec {rc} {r}")
# A bare applet name found in the program directories, granted by that path.
rc, r = f("exec", command="ipcalc", params=["-n", "192.168.1.77/24"])
check(rc == 0 and r.get("stdout") == "NETWORK=192.168.1.0\n", f"applet {rc} {r}")
for kw, status, what in [
    ({"command": "/bin/busybox", "params": ["id"]}, 6, "the applet's target is not granted"),
    ({"command": "/usr/../bin/ipcalc"}, 0, "folded path granted"),
    ({"command": "/tmp/granted/../run.sh"}, 0, "folded to a granted program"),
    ({"command": "/tmp/granted/../../bin/sh", "params": ["-c", "id"]}, 6, ".. out of the grant"),
    ({"command": "sh"}, 6, "bare name not granted"),
    ({"command": "no-such-program"}, 4, "unknown program"),
    ({"command": "tmp/run.sh"}, 2, "relative path"),
    ({"command": "/tmp/run.sh", "env": {"LD_PRELOAD": "/tmp/x.so"}}, 6, "LD_PRELOAD"),
    ({"command": "/tmp/run.sh", "env": {"LD_LIBRARY_PATH": "/tmp"}}, 6, "LD_LIBRARY_PATH"),
    ({"command": "/tmp/run.sh", "env": {"PATH": "/tmp"}}, 6, "PATH"),
    ({"command": "/tmp/run.sh", "env": {"IFS": "/"}}, 6, "IFS"),
    ({"command": "/tmp/run.sh", "env": {"BASH_ENV": "/tmp/x"}}, 6, "BASH_ENV"),
    ({"command": "/tmp/run.sh", "env": {"ENV": "/tmp/x"}}, 6, "ENV"),
    ({"command": "/tmp/run.sh", "params": [1]}, 2, "non-string parameter"),
]:
    rc, r = f("exec", **kw)
    check(rc == status, f"exec {what}: {rc}, wanted {status}")
check(f("exec", reader, command="/tmp/run.sh")[0] == 6, "no exec right")
check(call("file", "exec", {"command": "/tmp/run.sh"})[0] == 0, "local call unchecked")

# stat, list, read
rc, r = f("stat", path="/tmp/granted/a.txt")
check(rc == 0 and r["path"] == "/tmp/granted/a.txt" and r["type"] == "file" and r["size"] == 6, f"stat {r}")
rc, r = f("list", path="/tmp/granted")
names = {e["name"]: e["type"] for e in r.get("entries", [])}
check(names == {"a.txt": "file", "sub": "directory", "out": "symlink", "in": "symlink"}, f"list {names}")
check(f("read", path="/tmp/granted/a.txt") == (0, {"data": "hello\n"}), "read")
check(f("read", path="/tmp/granted/in") == (0, {"data": "hello\n"}), "link inside the grant")
for method, path, status, what in [
    ("read", "/tmp/granted/out", 6, "link out of the grant"),
    ("read", "/tmp/granted/../secret", 6, ".. out of the grant"),
    ("read", "/tmp/granted/sub/../../secret", 6, "nested .."),
    ("read", "/tmp/granted/./sub/../a.txt", 0, "folded inside"),
    ("read", "/tmp/granted/nope", 4, "missing file"),
    ("read", "granted/a.txt", 2, "relative path"),

    ("write", "/tmp/granted/out", 6, "write through a link out"),
]:
    kw = {"path": path}
    if method == "write":
        kw["data"] = "x"
    rc, _ = f(method, **kw)
    check(rc == status, f"{method} {what}: {rc}, wanted {status}")
check(f("list", reader, path="/tmp")[0] == 6, "list not granted")
check(f("stat", reader, path="/etc/shadow")[0] == 6, "stat not granted")
check(f("read", reader, path="/tmp/granted/a.txt")[0] == 0, "reader reads")
check(open("/tmp/secret").read() == "no\n", "the link target is untouched")

# write and remove need the write right
ok("file", "write", {"path": "/tmp/granted/new.txt", "data": "one\n", "cbus_rpc_session": s})
ok("file", "write", {"path": "/tmp/granted/new.txt", "data": "two\n", "append": True, "cbus_rpc_session": s})
check(open("/tmp/granted/new.txt").read() == "one\ntwo\n", "write and append")
check(f("write", reader, path="/tmp/granted/x", data="x")[0] == 6, "write without the right")
check(f("remove", reader, path="/tmp/granted/new.txt")[0] == 6, "remove needs write")
check(f("remove", path="/tmp/granted/../secret")[0] == 6, "remove out of the grant")
ok("file", "remove", {"path": "/tmp/granted/new.txt", "cbus_rpc_session": s})
check(not os.path.exists("/tmp/granted/new.txt"), "removed")
ok("file", "remove", {"path": "/tmp/granted/out", "cbus_rpc_session": s})
check(os.path.exists("/tmp/secret") and not os.path.lexists("/tmp/granted/out"), "remove takes the link, not its target")

finish("file")
