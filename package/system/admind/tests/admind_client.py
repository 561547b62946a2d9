"""Helpers for checks that run inside the device: bus calls through the
`cbus` tool, the Lua binding, and small assertions."""
import json
import os
import subprocess
import sys

DEFAULT = "0" * 32
failures = []


def call(obj, method, args=None, timeout=30):
    """(status, reply) of one call made with the cbus tool."""
    cmd = ["cbus", "-t", str(timeout), "call", obj, method]
    if args is not None:
        cmd.append(json.dumps(args))
    p = subprocess.run(cmd, capture_output=True, text=True)
    out = p.stdout.strip()
    return p.returncode, (json.loads(out) if out else None)


def ok(obj, method, args=None):
    rc, reply = call(obj, method, args)
    check(rc == 0, f"{obj} {method} {args}: status {rc}")
    return reply or {}


def lua(script):
    """Runs a Lua 5.1 chunk with the bus binding as `conn`; returns stdout."""
    pre = 'local cbus = require "cbus"; local conn = assert(cbus.connect());\n'
    env = dict(os.environ, LUA_CPATH="/usr/lib/lua/?.so;;", LUA_PATH="/usr/lib/lua/?.lua;;")
    p = subprocess.run(["/usr/bin/lua", "-e", pre + script], capture_output=True, text=True, env=env)
    check(p.returncode == 0, f"lua failed: {p.stderr}")
    return p.stdout


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def login(user="root", password="", timeout=300):
    reply = ok("session", "login", {"username": user, "password": password, "timeout": timeout})
    return reply.get("cbus_rpc_session")


def finish(name):
    if failures:
        print(f"{name}: {len(failures)} failed", file=sys.stderr)
        sys.exit(1)
    print(f"{name}: passed")
