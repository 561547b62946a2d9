#!/usr/bin/python3
"""An independent client of the generic-netlink family "switch": plain
sockets and struct, nothing of the swctl tool. Run in the bed guest; prints
one JSON document with what it read:

    genl_switch.py            the dump, every attribute list and value of
                              every switch, a few refused requests
"""

import errno
import json
import os
import socket
import struct
import sys

NETLINK_GENERIC = 16
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID = 1
CTRL_ATTR_FAMILY_NAME = 2
NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK, NLM_F_DUMP = 1, 2, 4, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3

SWITCH_ID, DEVICE_NAME, ALIAS, CHIP_NAME, VLAN_COUNT, PORTS, PORT_MAP, CPU_PORT = range(2, 10)
ATTR_ID, ATTR_TYPE, ATTR_NAME, PORT_INDEX, VLAN_INDEX = range(10, 15)
VALUE_INT, VALUE_STRING, VALUE_PORTS, VALUE_LINK, ATTR_DESCRIPTION, PORT_ENTRY = range(15, 21)
LINK_FLAGS = {1: "up", 2: "full_duplex", 3: "autoneg", 4: "tx_pause", 5: "rx_pause",
              7: "eee100", 8: "eee1000"}
TYPES = {1: "int", 2: "string", 3: "ports", 4: "link", 5: "none"}


def attrs(data):
    """(type without flags, nested flag, payload) for each attribute."""
    out = []
    off = 0
    while off + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, off)
        if length < 4 or off + length > len(data):
            raise ValueError("attribute overruns its message")
        out.append((kind & 0x3FFF, bool(kind & 0x8000), data[off + 4:off + length]))
        off += (length + 3) & ~3
    return out


def attr(kind, payload):
    return struct.pack("=HH", 4 + len(payload), kind) + payload + b"\0" * (-len(payload) % 4)


def u32(kind, value):
    return attr(kind, struct.pack("=I", value))


def text(payload):
    return payload.split(b"\0", 1)[0].decode()


class Client:
    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
        self.sock.bind((0, 0))
        self.seq = 1
        reply = self.request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY,
                             attr(CTRL_ATTR_FAMILY_NAME, b"switch\0"), version=1)
        self.family = None
        for kind, _, payload in reply[0][2]:
            if kind == CTRL_ATTR_FAMILY_ID:
                self.family = struct.unpack("=H", payload[:2])[0]

    def request(self, family, cmd, payload=b"", flags=0, version=1):
        """Sends one request; gives [(cmd, flags, attributes)] of the replies,
        raises OSError with the kernel's error."""
        seq = self.seq
        self.seq += 1
        body = struct.pack("=BBH", cmd, version, 0) + payload
        msg = struct.pack("=IHHII", 16 + len(body), family,
                          NLM_F_REQUEST | NLM_F_ACK | flags, seq, 0) + body
        self.sock.send(msg)
        replies = []
        while True:
            data = self.sock.recv(65536)
            off = 0
            while off + 16 <= len(data):
                length, kind, mflags, rseq, _ = struct.unpack_from("=IHHII", data, off)
                chunk = data[off + 16:off + length]
                off += (length + 3) & ~3
                if rseq != seq:
                    continue
                if kind == NLMSG_ERROR:
                    code = struct.unpack_from("=i", chunk)[0]
                    if code:
                        raise OSError(-code, os.strerror(-code))
                    return replies
                if kind == NLMSG_DONE:
                    return replies
                gcmd = chunk[0]
                replies.append((gcmd, mflags, attrs(chunk[4:])))

    def call(self, cmd, payload=b"", flags=0):
        return self.request(self.family, cmd, payload, flags)


def decode_value(found):
    out = {}
    for kind, nested, payload in found:
        if kind == VALUE_INT:
            out["int"] = struct.unpack("=I", payload)[0]
        elif kind == VALUE_STRING:
            out["string"] = text(payload)
        elif kind == VALUE_PORTS:
            ports = out.setdefault("ports", [])
            for pk, pn, pp in attrs(payload):
                entry = {}
                for ek, _, ep in attrs(pp):
                    if ek == 1:
                        entry["port"] = struct.unpack("=I", ep)[0]
                    elif ek == 2:
                        entry["tagged"] = True
                ports.append(entry)
            out["nested"] = nested
        elif kind == VALUE_LINK:
            link = {}
            for lk, _, lp in attrs(payload):
                if lk == 6:
                    link["speed"] = struct.unpack("=I", lp)[0]
                elif lk in LINK_FLAGS:
                    link[LINK_FLAGS[lk]] = True
            out["link"] = link
            out["nested"] = nested
    return out


def main():
    c = Client()
    result = {"family": c.family, "switches": []}
    dump = c.call(1, flags=NLM_F_DUMP)
    for cmd, flags, found in dump:
        sw = {"cmd": cmd, "multi": bool(flags & NLM_F_MULTI), "portmap": []}
        for kind, nested, payload in found:
            if kind in (SWITCH_ID, VLAN_COUNT, PORTS, CPU_PORT):
                sw[{SWITCH_ID: "id", VLAN_COUNT: "vlans", PORTS: "ports",
                    CPU_PORT: "cpu_port"}[kind]] = struct.unpack("=I", payload)[0]
            elif kind in (DEVICE_NAME, ALIAS, CHIP_NAME):
                sw[{DEVICE_NAME: "devname", ALIAS: "alias", CHIP_NAME: "chip"}[kind]] = text(payload)
            elif kind == PORT_MAP:
                sw["portmap_nested"] = nested
                for _, _, entry in attrs(payload):
                    e = {}
                    for ek, _, ep in attrs(entry):
                        if ek == 1:
                            e["segment"] = text(ep)
                        elif ek == 2:
                            e["virt"] = struct.unpack("=I", ep)[0]
                    sw["portmap"].append(e)
        result["switches"].append(sw)

    for sw in result["switches"]:
        sid = u32(SWITCH_ID, sw["id"])
        for scope, cmd, index_attr, count in (("global", 3, None, 1), ("port", 6, PORT_INDEX, sw["ports"]),
                                              ("vlan", 9, VLAN_INDEX, sw["vlans"])):
            listing = []
            for lcmd, lflags, found in c.call(cmd, sid):
                d = {"cmd": lcmd, "multi": bool(lflags & NLM_F_MULTI)}
                for kind, _, payload in found:
                    if kind in (ATTR_ID, ATTR_TYPE):
                        d["id" if kind == ATTR_ID else "type"] = struct.unpack("=I", payload)[0]
                    elif kind in (ATTR_NAME, ATTR_DESCRIPTION):
                        d["name" if kind == ATTR_NAME else "description"] = text(payload)
                listing.append(d)
            sw[scope + "_attrs"] = listing
            values = {}
            for index in range(min(count, 8)):
                for d in listing:
                    if d["type"] == 5:
                        continue
                    payload = sid + u32(ATTR_ID, d["id"])
                    if index_attr:
                        payload += u32(index_attr, index)
                    try:
                        got = c.call(cmd + 1, payload)
                        values["%d/%s" % (index, d["name"])] = {
                            "cmd": got[0][0], "flags": got[0][1], **decode_value(got[0][2])}
                    except OSError as e:
                        values["%d/%s" % (index, d["name"])] = {"error": e.errno}
            sw[scope + "_values"] = values

    # requests the kernel refuses
    refused = {}
    probes = {
        "no-id": (3, b""),
        "unknown-id": (3, u32(SWITCH_ID, 999)),
    }
    if result["switches"]:
        sw = result["switches"][0]
        sid = u32(SWITCH_ID, sw["id"])
        probes["reset-get"] = (4, sid + u32(ATTR_ID, 0x1001))
        probes["port-out-of-range"] = (7, sid + u32(ATTR_ID, 0x1000) + u32(PORT_INDEX, sw["ports"]))
        probes["no-attr-id"] = (4, sid)
        probes["set-int-missing"] = (5, sid + u32(ATTR_ID, 0))
        probes["ports-too-far"] = (11, sid + u32(ATTR_ID, 0x1000) + u32(VLAN_INDEX, 1) +
                                   attr(0x8000 | VALUE_PORTS,
                                        attr(0x8000 | PORT_ENTRY, u32(1, sw["ports"]))))
        probes["entry-no-number"] = (11, sid + u32(ATTR_ID, 0x1000) + u32(VLAN_INDEX, 1) +
                                     attr(0x8000 | VALUE_PORTS, attr(0x8000 | PORT_ENTRY, b"")))
        probes["link-no-speed"] = (8, sid + u32(ATTR_ID, 0x1001) + u32(PORT_INDEX, 0) +
                                   attr(0x8000 | VALUE_LINK, attr(3, b"")))
    for name, (cmd, payload) in probes.items():
        try:
            c.call(cmd, payload)
            refused[name] = 0
        except OSError as e:
            refused[name] = e.errno
    result["refused"] = refused
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        print(json.dumps({"error": errno.errorcode.get(e.errno, str(e.errno))}))
