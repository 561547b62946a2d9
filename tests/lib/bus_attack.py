#!/usr/bin/python3
"""bus_attack.py: what a hostile local user does to the bus, for tests.

    bus_attack.py [-s SOCKET] [-u USER] [-t SECONDS] ATTACK [ARG]

Drops to USER (default "nobody") first, then runs one attack against the bus
socket for at most SECONDS (default 2) and exits 0 once it is over:

    flood OBJECT METHOD   calls OBJECT.METHOD as fast as the socket takes
                          them and never reads an answer
    partial               200 connections, each sending most of a message
                          announced as 1 MiB, then holding it unfinished
    connections           as many connections as the bus takes
    run COMMAND...        runs COMMAND as USER (no time limit)

It prints one line "ATTACK: <what the daemon let through>" at the end.
"""
import argparse
import os
import pwd
import select
import socket
import struct
import sys
import time

MSG_LOOKUP, MSG_INVOKE = 4, 5
ATTR_OBJPATH, ATTR_OBJID, ATTR_METHOD, ATTR_DATA = 2, 3, 4, 7
MAX_MSG = 1024 * 1024


def attr(aid, payload):
    raw = 4 + len(payload)
    pad = (4 - raw % 4) % 4
    return struct.pack(">I", (aid << 24) | raw) + payload + b"\0" * pad


def message(mtype, seq, attrs):
    body = b"".join(attrs)
    return struct.pack(">BBHI", 0, mtype, seq & 0xFFFF, 0) + struct.pack(">I", 4 + len(body)) + body


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def read_msg(s):
    """One whole message (type, attributes by id), blocking."""
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf
    hdr = exact(12)
    _, mtype, _, _ = struct.unpack(">BBHI", hdr[:8])
    (rlen,) = struct.unpack(">I", hdr[8:12])
    body = exact((rlen & 0xFFFFFF) - 4)
    attrs, pos = {}, 0
    while pos + 4 <= len(body):
        (h,) = struct.unpack(">I", body[pos:pos + 4])
        alen = h & 0xFFFFFF
        attrs[(h >> 24) & 0x7F] = body[pos + 4:pos + alen]
        pos += (alen + 3) & ~3
    return mtype, attrs


def lookup(path, obj):
    s = connect(path)
    read_msg(s)  # greeting
    s.sendall(message(MSG_LOOKUP, 1, [attr(ATTR_OBJPATH, obj.encode() + b"\0")]))
    while True:
        mtype, attrs = read_msg(s)
        if ATTR_OBJID in attrs:
            s.close()
            return struct.unpack(">I", attrs[ATTR_OBJID])[0]
        if mtype == 1:
            sys.exit("no object " + obj)


def flood(path, seconds, obj, method):
    oid = lookup(path, obj)
    s = connect(path)
    s.setblocking(False)
    calls = b"".join(message(MSG_INVOKE, i, [attr(ATTR_OBJID, struct.pack(">I", oid)),
                                            attr(ATTR_METHOD, method.encode() + b"\0"),
                                            attr(ATTR_DATA, b"")]) for i in range(256))
    sent, off, end = 0, 0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            n = s.send(calls[off:])
        except BlockingIOError:
            select.select([], [s], [], 0.01)
            continue
        except OSError:
            break
        sent += n
        off = (off + n) % len(calls)
    print("flood: %d bytes taken" % sent)
    s.close()


def partial(path, seconds):
    start = struct.pack(">BBHI", 0, 3, 1, 0) + struct.pack(">I", MAX_MSG - 8)
    start += b"\0" * (900 * 1024 - len(start))
    conns = []
    for _ in range(200):
        try:
            s = connect(path)
        except OSError:
            break
        s.setblocking(False)
        conns.append([s, 0])
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        moved = False
        for c in conns:
            if c[0] is None or c[1] >= len(start):
                continue
            try:
                n = c[0].send(start[c[1]:])
                c[1] += n
                moved = moved or n > 0
            except BlockingIOError:
                pass
            except OSError:
                c[0].close()
                c[0] = None
        if not moved:
            time.sleep(0.005)
    alive = 0
    for c in conns:
        if c[0] is None:
            continue
        try:
            # The greeting may still be there; end of file means dropped.
            c[0].recv(4096)
            alive += 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print("partial: %d of %d connections kept" % (alive, len(conns)))


def connections(path, seconds):
    conns, end = [], time.monotonic() + seconds
    while time.monotonic() < end and len(conns) < 500:
        try:
            s = connect(path)
        except OSError:
            time.sleep(0.01)
            continue
        conns.append(s)
    time.sleep(0.2)
    alive = 0
    for s in conns:
        s.setblocking(False)
        try:
            alive += 1 if s.recv(4096) else 0
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print("connections: %d of %d kept" % (alive, len(conns)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-s", default="/var/run/cbus/cbus.sock")
    ap.add_argument("-u", default="nobody")
    ap.add_argument("-t", type=float, default=2.0)
    ap.add_argument("attack", choices=["flood", "partial", "connections", "run"])
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    pw = pwd.getpwnam(a.u)
    os.setgroups([])
    os.setgid(pw.pw_gid)
    os.setuid(pw.pw_uid)
    if a.attack == "run":
        os.execvp(a.args[0], a.args)
    if a.attack == "flood":
        flood(a.s, a.t, *a.args)
    elif a.attack == "partial":
        partial(a.s, a.t)
    else:
        connections(a.s, a.t)


if __name__ == "__main__":
    main()
