"""The client of bench/rore-views, run inside the device:
    client.py TMP REQUESTS
One keep-alive connection to webd; every request is timed from sending to
the last byte of the answer."""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

tmp, n = sys.argv[1], int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=30)


def request(method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    return r.status, r.getheaders(), data


def pct(times):
    times = sorted(times)
    return times[len(times) // 2] * 1000, times[int(len(times) * 0.95) - 1] * 1000


def one(method, path, body, headers, expect):
    t = time.perf_counter()
    status, _, data = request(method, path, body, headers)
    took = time.perf_counter() - t
    if status != expect:
        raise SystemExit("%s %s: %d %s" % (method, path, status, data[:300]))
    return took


def timed(method, path, body=None, headers=None, expect=200, before=None):
    """p50 and p95 of the request and of the floor, sent alternately so that
    both see the same load on the machine."""
    times, floor = [], []
    for _ in range(n):
        floor.append(one("GET", "/cgi-bin/floor", None, None, 200))
        if before:
            before()
        times.append(one(method, path, body, headers, expect))
    return pct(times), pct(floor)


def clear_caches():
    for name in os.listdir("/tmp"):
        if name.startswith("rore-indexcache"):
            os.unlink(os.path.join("/tmp", name))
    shutil.rmtree("/tmp/rore-modulecache", ignore_errors=True)


# Log in: the cookie, then the form token from the page environment.
status, headers, _ = request("POST", "/cgi-bin/rore/", "rore_username=root&rore_password=bench",
                             {"Content-Type": "application/x-www-form-urlencoded"})
cookie = dict(headers)["Set-Cookie"].split(";")[0]
sid = cookie.split("=", 1)[1]
auth = {"Cookie": cookie}
_, _, page = request("GET", "/cgi-bin/rore/admin/status/overview", headers=auth)
token = json.loads(re.search(rb"L = new RoRE\((.*)\);\n", page).group(1))["token"]

def row(what, measured):
    p, f = measured
    print("%-40s p50 %6.2f ms  p95 %6.2f ms   floor p50 %5.2f ms  p95 %5.2f ms   p50 %.2fx the floor" % (
        what, p[0], p[1], f[0], f[1], p[0] / f[0]), flush=True)


print("floor: a bare Lua CGI printing ok, sent alternately with each kind")
row("login page (403 with the form)", timed("GET", "/cgi-bin/rore/", expect=403))
row("menu JSON, warm caches", timed("GET", "/cgi-bin/rore/admin/menu", headers=auth))
row("translations (de)", timed("GET", "/cgi-bin/rore/admin/translations/de"))
row("view skeleton, warm caches", timed("GET", "/cgi-bin/rore/admin/status/bench", headers=auth))
row("status page (template), warm caches", timed("GET", "/cgi-bin/rore/admin/status/overview", headers=auth))
row("menu JSON, cold caches", timed("GET", "/cgi-bin/rore/admin/menu", headers=auth, before=clear_caches))
row("view skeleton, cold caches", timed("GET", "/cgi-bin/rore/admin/status/bench", headers=auth, before=clear_caches))

# apply with rollback + confirm, a change staged before each pair.
counter = [0]


def stage():
    counter[0] += 1
    # An anonymous section's name follows its content: asked every time.
    _, _, d = request("POST", "/cbus/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [
        sid, "cfg", "get", {"config": "system", "type": "system"}]}), {"Content-Type": "application/json"})
    section = sorted(json.loads(d)["result"][1]["values"])[0]
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [
        sid, "cfg", "set", {"config": "system", "section": section, "values": {"hostname": "bench%d" % counter[0]}}]})
    s, _, d = request("POST", "/cbus/", body, {"Content-Type": "application/json"})
    assert s == 200 and json.loads(d)["result"][0] == 0, d


q = "?" + urllib.parse.urlencode({"sid": sid, "token": token})
times, floor = [], []
for _ in range(max(n // 4, 10)):
    stage()
    floor.append(one("GET", "/cgi-bin/floor", None, None, 200))
    t = time.perf_counter()
    s, _, d = request("POST", "/cgi-bin/rore/admin/cfg/apply_rollback" + q, headers=auth)
    assert s == 200, (s, d)
    rb = json.loads(d)["token"]
    s, _, d = request("POST", "/cgi-bin/rore/admin/cfg/confirm?token=" + rb)
    assert s == 200, (s, d)
    times.append(time.perf_counter() - t)
row("apply with rollback + confirm", (pct(times), pct(floor)))


# One request's Lua process: Pss_Anon at its end.
# The environment webd gives a GET of the logged-in session.
def cgi_env(path_info):
    return {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
            "SCRIPT_NAME": "/cgi-bin/rore", "PATH_INFO": path_info, "DOCUMENT_ROOT": "/www",
            "HTTP_COOKIE": cookie, "REMOTE_ADDR": "127.0.0.1", "SERVER_PROTOCOL": "HTTP/1.1", "CONTENT_LENGTH": "0"}


def memory(path_info):
    p = subprocess.run(["lua", os.path.join(tmp, "mem.lua")], env=cgi_env(path_info), capture_output=True, text=True,
                       cwd="/www/cgi-bin")
    m = re.search(r"PSS (\d+)", p.stderr)
    return m.group(1) if m else "? (%s)" % p.stderr[-300:]


print("one request's Lua process, Pss_Anon at its end: skeleton %s kB, menu %s kB, floor-sized bare lua %s kB" % (
    memory("/admin/status/bench"), memory("/admin/menu"),
    subprocess.run(["lua", "-e", "for l in io.lines('/proc/self/smaps_rollup') do "
                    "local k = l:match('^Pss_Anon:%s+(%d+)') if k then print(k) end end"],
                   capture_output=True, text=True).stdout.strip()))


# The CPU of one request as instructions in user space (callgrind counts
# them the same whatever the load of the machine), warm caches, the CGI
# program run as webd runs it; valgrind is not one of the tree's
# dependencies, so this is left out without it.
def instructions(program, path_info):
    p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", program],
                       env=cgi_env(path_info), capture_output=True, text=True, cwd="/www/cgi-bin")
    m = re.search(r"Collected : (\d+)", p.stderr)
    return "%.1fM" % (int(m.group(1)) / 1e6) if m else "?"


if shutil.which("valgrind"):
    print("instructions of one request (user space, callgrind): skeleton %s, menu %s, the floor %s" % (
        instructions("/www/cgi-bin/rore", "/admin/status/bench"), instructions("/www/cgi-bin/rore", "/admin/menu"),
        instructions("/www/cgi-bin/floor", "/")))
else:
    print("instructions of one request: valgrind is not installed")
