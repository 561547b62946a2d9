#!/usr/bin/python3
"""Expected results for rore.ip prefix arithmetic, computed with Python's
ipaddress module over generated cases.

    ipaddress_oracle.py SEED COUNT

One tab-separated line per case:
    a  b  host  network  last  netmask  minhost  maxhost  contains
    compare  add  add_ok  sub  sub_ok  linklocal  rfc1918  mapped4
where a and b are "address/prefix" texts (the prefix sometimes written as a
netmask) and "-" stands for "nothing".
"""
import ipaddress
import random
import sys

V4_EDGES = [
    "0.0.0.0", "255.255.255.255", "10.0.0.0", "10.255.255.255", "9.255.255.255",
    "11.0.0.0", "172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0",
    "192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0",
    "169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0",
    "127.0.0.1", "224.0.0.1", "0.0.0.1", "255.255.255.254", "1.2.3.255",
]
V6_EDGES = [
    "::", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::", "fe80::1",
    "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fec0::", "fe7f:ffff::",
    "::ffff:0:0", "::ffff:10.1.2.3", "::ffff:255.255.255.255", "::fffe:ffff:ffff",
    "::1:0:0:0", "2001:db8::", "::ffff", "::1.2.3.4", "ff02::1",
    "2001:db8:0:0:1:0:0:1", "2001:0:0:1::1",
]
V4_PREFIXES = [0, 1, 7, 8, 12, 16, 24, 30, 31, 32]
V6_PREFIXES = [0, 1, 10, 32, 48, 63, 64, 65, 96, 104, 120, 127, 128]


def rand_addr(rng, v6):
    bits = 128 if v6 else 32
    r = rng.random()
    if r < 0.3:
        text = rng.choice(V6_EDGES if v6 else V4_EDGES)
        a = ipaddress.ip_address(text)
        if rng.random() < 0.3:  # near an edge
            n = int(a) + rng.choice([-1, 1, 256, -256])
            if 0 <= n < 2 ** bits:
                a = ipaddress.ip_address(n) if not v6 else ipaddress.IPv6Address(n)
        return a
    if v6 and r < 0.45:  # IPv4-mapped
        return ipaddress.IPv6Address((0xFFFF << 32) | rng.getrandbits(32))
    if v6 and r < 0.55:  # link-local
        return ipaddress.IPv6Address((0xFE80 << 112) | rng.getrandbits(64))
    n = rng.getrandbits(bits)
    return ipaddress.IPv6Address(n) if v6 else ipaddress.IPv4Address(n)


def rand_prefix(rng, v6):
    full = 128 if v6 else 32
    if rng.random() < 0.6:
        return rng.choice(V6_PREFIXES if v6 else V4_PREFIXES)
    return rng.randint(0, full)


def addr_text(rng, a):
    if a.version == 6:
        r = rng.random()
        if r < 0.2:
            return a.exploded
        if r < 0.3:
            return a.exploded.upper()
    return str(a)


def prefix_text(rng, a, p):
    if rng.random() < 0.25:  # as a netmask
        zero = "0.0.0.0" if a.version == 4 else "::"
        return str(ipaddress.ip_network(f"{zero}/{p}").netmask)
    return str(p)


def canon(a):
    """Text the way the firmware prints it: RFC 5952, mapped in dotted form."""
    if a.version == 6 and a.ipv4_mapped is not None:
        return "::ffff:" + str(a.ipv4_mapped)
    return str(a)


def same_family_addr(a, n):
    return ipaddress.IPv4Address(n) if a.version == 4 else ipaddress.IPv6Address(n)


RFC1918 = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16")]


def case(rng):
    v6 = rng.random() < 0.5
    a = rand_addr(rng, v6)
    p = rand_prefix(rng, v6)
    bv6 = v6 if rng.random() < 0.9 else not v6
    # b is often inside a's network, so that containment is tested both ways
    if bv6 == v6 and rng.random() < 0.5:
        net = ipaddress.ip_network((a, p), strict=False)
        b = same_family_addr(a, int(net.network_address) + rng.randrange(net.num_addresses))
        q = rng.randint(p, 128 if v6 else 32) if rng.random() < 0.8 else rand_prefix(rng, v6)
    else:
        b = rand_addr(rng, bv6)
        q = rand_prefix(rng, bv6)
    full = 128 if v6 else 32
    net = ipaddress.ip_network((a, p), strict=False)
    first, last = net.network_address, net.broadcast_address
    minhost = same_family_addr(a, int(first) + 1) if p < full else first
    maxhost = same_family_addr(a, int(last) - 1) if (a.version == 4 and p < 32) else last

    bnet = ipaddress.ip_network((b, q), strict=False)
    contains = a.version == b.version and bnet.subnet_of(net)
    if a.version != b.version:
        compare = -1 if a.version < b.version else 1
    else:
        compare = (int(a) > int(b)) - (int(a) < int(b))

    if a.version == b.version:
        s = int(a) + int(b)
        add, add_ok = (s, True) if s < 2 ** full else (2 ** full - 1, False)
        d = int(a) - int(b)
        sub, sub_ok = (d, True) if d >= 0 else (0, False)
        add, sub = same_family_addr(a, add), same_family_addr(a, sub)
    else:
        add, add_ok, sub, sub_ok = a, False, a, False

    if a.version == 6 and a.ipv4_mapped is not None:
        m = str(a.ipv4_mapped) + ("" if p >= 32 else f"/{p}")
    else:
        m = "-"
    rfc1918 = a.version == 4 and any(a in n for n in RFC1918)
    fields = [
        f"{addr_text(rng, a)}/{prefix_text(rng, a, p)}",
        f"{addr_text(rng, b)}/{q}",
        canon(a), canon(first), canon(last), canon(net.netmask), canon(minhost), canon(maxhost),
        "1" if contains else "0", str(compare),
        canon(add), "1" if add_ok else "0", canon(sub), "1" if sub_ok else "0",
        "1" if a.is_link_local else "0", "1" if rfc1918 else "0", m,
    ]
    return "\t".join(fields)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    out = sys.stdout
    for _ in range(count):
        out.write(case(rng) + "\n")


if __name__ == "__main__":
    main()
