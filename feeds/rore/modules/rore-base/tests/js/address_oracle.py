#!/usr/bin/python3
"""Candidate address texts with Python ipaddress's verdicts, as JSON: each
entry names the text, whether it is an IPv4 / IPv6 address, an IPv4 / IPv6
CIDR (address, '/', prefix length), an IPv4 address with an optional
contiguous dotted netmask, and the parsed 16-bit groups / bytes."""
import ipaddress
import json
import random

rnd = random.Random(4711)


def v4():
    return '.'.join(str(rnd.randrange(256)) for _ in range(4))


def v6():
    a = ipaddress.IPv6Address(rnd.getrandbits(128) & ~((1 << rnd.randrange(0, 96)) - 1))
    return rnd.choice([a.compressed, a.exploded, str(a).upper()])


cands = ['0.0.0.0', '255.255.255.255', '1.2.3.4', '01.2.3.4', '1.2.3', '1.2.3.4.5', '256.1.1.1', '1.2.3.-4',
         '1..2.3', ' 1.2.3.4', '1.2.3.4 ', '1.2.3.a', '', '.', '::', '::1', '1::', '1:2:3:4:5:6:7:8', '1:2:3:4:5:6:7:8:9',
         '1:2:3:4:5:6:7::', '::2:3:4:5:6:7:8', '1::2::3', ':1::', '1:::2', '12345::', 'g::', '::ffff:1.2.3.4',
         '::1.2.3.4', '1:2:3:4:5:6:1.2.3.4', '1:2:3:4:5:6:7:1.2.3.4', 'fe80::1%eth0', 'FE80::ABCD', '0:0:0:0:0:0:0:0',
         '1.2.3.4/24', '1.2.3.4/0', '1.2.3.4/32', '1.2.3.4/33', '1.2.3.4/024', '1.2.3.4/', '1.2.3.4/255.255.255.0',
         '1.2.3.4/255.0.255.0', '1.2.3.4/0.0.0.255', '1.2.3.4/255.255.255.255', '1.2.3.4/0.0.0.0', '1.2.3.4/a',
         '::/0', '::1/128', '::1/129', '2001:db8::/32', '2001:db8::1/64/1', '10.0.0.1/8', '1.2.3.4/24/1']
for _ in range(150):
    cands.append(v4())
    cands.append(v6())
for _ in range(60):
    cands.append(v4() + '/' + str(rnd.randrange(40)))
    cands.append(v6() + '/' + str(rnd.randrange(140)))
    m = (0xffffffff << (32 - rnd.randrange(33))) & 0xffffffff
    if rnd.random() < 0.3:
        m ^= 1 << rnd.randrange(32)
    cands.append(v4() + '/' + str(ipaddress.IPv4Address(m)))
    s = list(v6())
    s[rnd.randrange(len(s))] = rnd.choice(':g.x0')
    cands.append(''.join(s))
    s = list(v4())
    s[rnd.randrange(len(s))] = rnd.choice('.:9a')
    cands.append(''.join(s))


def addr4(s):
    try:
        return list(ipaddress.IPv4Address(s).packed)
    except ValueError:
        return None


def addr6(s):
    if '%' in s:  # scoped addresses are not configuration values
        return None
    try:
        p = ipaddress.IPv6Address(s).packed
        return [p[i] * 256 + p[i + 1] for i in range(0, 16, 2)]
    except ValueError:
        return None


def prefix(p, width):
    return p.isdigit() and p.isascii() and int(p) <= width


def contiguous(m):
    inv = (~m) & 0xffffffff
    return (inv & (inv + 1)) == 0


out = []
for s in cands:
    a, _, p = s.partition('/')
    has = '/' in s
    m4 = addr4(p) if has else None
    out.append({
        's': s,
        'ip4': addr4(s),
        'ip6': addr6(s),
        'cidr4': has and addr4(a) is not None and prefix(p, 32),
        'cidr6': has and addr6(a) is not None and prefix(p, 128),
        'ipmask4': addr4(a) is not None and (not has or (m4 is not None and contiguous(int.from_bytes(bytes(m4), 'big')))),
    })
print(json.dumps(out))
