#!/usr/bin/python3
"""Round trips of rore.jsonc checked with Python's json module.

    json_oracle.py gen SEED COUNT OUT    writes COUNT documents, one a line
    json_oracle.py check DOCS PRINTED    compares the printed texts (plain
                                         and pretty form of each document,
                                         each ended by a NUL) with the
                                         documents; prints "ok N" or the
                                         mismatches

The comparison allows for what the Lua side cannot keep: a null inside an
object or at the end of an array disappears, an empty object reads back as
an empty array, and numbers are doubles.
"""
import json
import random
import sys

ALPHABET = (
    [chr(c) for c in range(0x20, 0x7f)] + ["\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f"]
    + ["é", "ß", "€", "中", "\u2028", "\ufeff", "😀", "\U0010ffff", "\U00010000"]
)


def rand_string(rng, keys=False):
    n = rng.choice([0, 1, 2, 5, 10, 30])
    chars = [rng.choice(ALPHABET) for _ in range(n)]
    s = "".join(chars)
    return s.replace("\x00", "") if keys else s


def rand_number(rng):
    r = rng.random()
    if r < 0.2:
        return rng.randint(-1000, 1000)
    if r < 0.35:  # big integers within what json-c holds
        return rng.choice([2 ** 53, 2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1, 2 ** 63,
                           rng.randint(-2 ** 63, 2 ** 64 - 1)])
    if r < 0.5:
        return rng.choice([0.1, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, 1e21, 1e-7, 123456.789])
    if r < 0.7:
        return rng.uniform(-1e6, 1e6)
    return rng.random() * 10 ** rng.randint(-300, 300)


def rand_value(rng, depth):
    r = rng.random()
    if depth > 0 and r < 0.3:
        return [rand_value(rng, depth - 1) for _ in range(rng.randint(0, 6))]
    if depth > 0 and r < 0.55:
        return {rand_string(rng, keys=True): rand_value(rng, depth - 1) for _ in range(rng.randint(0, 6))}
    r = rng.random()
    if r < 0.35:
        return rand_string(rng)
    if r < 0.75:
        return rand_number(rng)
    return rng.choice([True, False, None])


def deep(rng, depth):
    v = rand_value(rng, 0)
    for _ in range(depth):
        v = [v] if rng.random() < 0.5 else {rand_string(rng, keys=True): v}
    return v


def gen(seed, count, out):
    rng = random.Random(seed)
    with open(out, "w", encoding="utf-8") as f:
        for i in range(count):
            v = deep(rng, rng.randint(20, 30)) if i % 10 == 0 else rand_value(rng, 5)
            text = json.dumps(v, ensure_ascii=rng.random() < 0.5,
                              separators=rng.choice([(",", ":"), (", ", ": ")]))
            f.write(text + "\n")


def norm(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, list):
        items = [norm(x) for x in v]
        while items and items[-1] is None:
            items.pop()
        return items if items else "<empty>"
    if isinstance(v, dict):
        items = {k: norm(x) for k, x in v.items() if x is not None}
        return items if items else "<empty>"
    raise TypeError(type(v))


def check(docs, printed):
    with open(docs, encoding="utf-8") as f:
        want = [json.loads(line) for line in f]
    with open(printed, encoding="utf-8", errors="surrogateescape") as f:
        got = f.read().split("\0")[:-1]
    bad = []
    if len(got) != 2 * len(want):
        bad.append(f"expected {2 * len(want)} printed lines, got {len(got)}")
    for i, w in enumerate(want):
        for j, form in ((2 * i, "plain"), (2 * i + 1, "pretty")):
            if j >= len(got):
                break
            try:
                g = json.loads(got[j])
            except ValueError as e:
                bad.append(f"document {i + 1} ({form}): not JSON: {e}")
                continue
            if norm(g) != norm(w):
                bad.append(f"document {i + 1} ({form}): {json.dumps(w)[:200]} printed as {got[j][:200]}")
    if bad:
        print("\n".join(bad[:20]))
    else:
        print(f"ok {len(want)}")


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        check(sys.argv[2], sys.argv[3])
