#!/usr/bin/python3
"""Writes a corpus of JSON documents and Python's own written forms of each.

Every record holds an input text (spaced, escaped and with repeated keys in
ways a reader must cope with) and what json.dumps makes of json.loads(input)
in the four forms the tool writes. The C++ reader and writer must agree with
these bytes exactly.

Output framing, repeated per document: for each of the five texts, its
length in bytes in decimal, a line feed, then the bytes.
"""
import json
import random
import struct
import sys

CHARS = (
    [chr(c) for c in range(0x20)]
    + list('"\\/\x7f')
    + list("abcXYZ 09-_.:{}[],")
    + list("客厅主卧次卧书房餐厅温控器地暖")
    + ["é", "ß", "Ж", "€", "\u2028", "\u2029", "\ufeff", "\uffff", "😀", "𝄞", "\U0010ffff"]
)
DOUBLES = [21.0, 1e-05, 1e16, 1e15, 0.1, 5e-324, -0.0, 0.0, 1.7976931348623157e308,
           123.456, -2.5, 1e-4, 0.001, 1e22, 2.2250738585072014e-308, 100.0, 9007199254740993.0]
INTS = [0, -1, 1, 52045, -8, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64, 10**30, -10**40]


def rnd_text(r):
    n = r.choice([0, 1, 2, 5, 12, 13, 30])
    return "".join(r.choice(CHARS) for _ in range(n))


def rnd_double(r):
    if r.random() < 0.5:
        return r.choice(DOUBLES)
    while True:
        d = struct.unpack("<d", struct.pack("<Q", r.getrandbits(64)))[0]
        if d == d and d not in (float("inf"), float("-inf")):
            return d


def rnd_value(r, depth):
    k = r.random()
    if depth > 4 or k < 0.35:
        return r.choice([
            lambda: None, lambda: True, lambda: False,
            lambda: r.choice(INTS), lambda: r.randint(-10**6, 10**6),
            lambda: rnd_double(r), lambda: rnd_text(r), lambda: rnd_text(r),
        ])()
    if k < 0.65:
        return [rnd_value(r, depth + 1) for _ in range(r.randint(0, 4))]
    # An object as a list of pairs, so that keys may repeat.
    pairs = [(rnd_text(r) if r.random() < 0.3 else r.choice(["$id", "$type", "ID", "name", "52045", "-8", "a"]),
              rnd_value(r, depth + 1)) for _ in range(r.randint(0, 5))]
    if pairs and r.random() < 0.3:
        pairs.insert(r.randint(0, len(pairs)), (r.choice(pairs)[0], rnd_value(r, depth + 1)))
    return ("obj", pairs)


def ws(r):
    return r.choice(["", "", "", " ", "\n", "\t ", "\r\n  "])


def enc_text(r, s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        pick = r.random()
        if ch == '"' or ch == "\\" or c < 0x20 or (pick < 0.2):
            if ch == "/" and pick < 0.5:
                out.append("\\/")
            elif c > 0xFFFF:
                c -= 0x10000
                out.append("\\u%04x\\u%04X" % (0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF)))
            elif ch in '"\\' and pick < 0.6:
                out.append("\\" + ch)
            else:
                out.append("\\u%04x" % c if pick < 0.1 else "\\u%04X" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def enc(r, v):
    if isinstance(v, tuple):
        return "{" + ws(r) + ("," + ws(r)).join(
            enc_text(r, k) + ws(r) + ":" + ws(r) + enc(r, x) for k, x in v[1]) + ws(r) + "}"
    if isinstance(v, list):
        return "[" + ws(r) + ("," + ws(r)).join(enc(r, x) for x in v) + ws(r) + "]"
    if isinstance(v, str):
        return enc_text(r, v)
    if isinstance(v, float):
        t = repr(v)
        if r.random() < 0.2 and "e" in t:
            t = t.replace("e", "E")
        return t
    return json.dumps(v)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    r = random.Random(seed)
    out = sys.stdout.buffer
    for _ in range(count):
        text = ws(r) + enc(r, rnd_value(r, 0)) + ws(r)
        doc = json.loads(text)
        forms = [
            text,
            json.dumps(doc, ensure_ascii=False, separators=(",", ":")),
            json.dumps(doc, ensure_ascii=False, separators=(", ", ": ")),
            json.dumps(doc, ensure_ascii=False, indent=1),
            json.dumps(doc, ensure_ascii=True, separators=(",", ":")),
        ]
        for f in forms:
            b = f.encode("utf-8")
            out.write(b"%d\n" % len(b))
            out.write(b)


if __name__ == "__main__":
    main()
