#!/usr/bin/env python3
"""Hostile container generator for comparing thread counts.

gen.py SEED OUT [--json META]: writes one container, sound or spoiled, whose
members straddle the sizes where reading changes (a piece of 256 KiB, the
16 MiB of the line of members read ahead), with names that collide between
files and directories.
"""
import hashlib
import json
import os
import random
import struct
import sys

PIECE = 256 << 10
AHEAD = 16 << 20
WRAP = 32
NAMES = ["a", "b", "c", "d.txt", "e"]
NAMES_POOL = [0]
BAD_REF_ODDS = [20]


def lz_prefix(rng):
    # 512 groups of 8 literals: 4096 bytes out, after which any byte string
    # is a sound stream (every reference reaches at most 4096 back).
    out = bytearray()
    for _ in range(512):
        out.append(0)
        out += rng.randbytes(8)
    return bytes(out)


def payload_of(rng, n, compressed, bad_ref=False):
    """A payload of exactly n bytes."""
    if not compressed or n < 8:
        data = rng.randbytes(n)
        if n >= 4 and data[:4] == b"LZ77":
            data = b"XZ77" + data[4:]
        return data
    head = b"LZ77" + struct.pack(">I", rng.randrange(1 << 32))
    body_n = n - 8
    if bad_ref:
        # The first group: a reference reaching back before the start.
        body = bytes([0x80, 0x0F, 0xFF]) + rng.randbytes(max(0, body_n - 3))
        return head + body[:body_n]
    pre = lz_prefix(rng)
    if body_n <= len(pre):
        # Literals only, cut short: still sound.
        return head + pre[:body_n]
    return head + pre + rng.randbytes(body_n - len(pre))


def pick_size(rng, big_left):
    k = rng.randrange(100)
    if k < 45:
        return rng.randrange(0, 3000)
    if k < 60:
        return rng.randrange(3000, PIECE)
    edge = [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE, 2 * PIECE + 1, AHEAD - 1, AHEAD, AHEAD + 1,
            AHEAD - PIECE, AHEAD - PIECE + 1]
    if k < 70 and big_left[0] > 0:
        s = rng.choice(edge)
        if s > 4 * PIECE:
            big_left[0] -= 1
        return s
    if k < 97:
        return rng.randrange(PIECE + 1, 3 * (1 << 20))
    if big_left[0] > 0:
        big_left[0] -= 1
        return rng.randrange(4 << 20, 20 << 20)
    return rng.randrange(PIECE + 1, 2 * (1 << 20))


class node:
    def __init__(self, name, is_dir, children=None, size=0, compressed=False):
        self.name = name
        self.is_dir = is_dir
        self.children = children or []
        self.size = size  # member length, wrapper included
        self.compressed = compressed
        self.gap = 0
        self.spoil = None


def random_tree(rng, depth, big_left, count):
    out = []
    n = rng.randrange(0, 8 if depth == 1 else 5)
    for _ in range(n):
        if count[0] <= 0:
            break
        count[0] -= 1
        name = rng.choice(NAMES) if NAMES_POOL[0] == 0 else "n%d" % rng.randrange(NAMES_POOL[0])
        if depth < 4 and rng.randrange(4) == 0:
            out.append(node(name, True, random_tree(rng, depth + 1, big_left, count)))
        else:
            size = pick_size(rng, big_left)
            m = node(name, False, size=max(size, 0), compressed=rng.randrange(2) == 0)
            if rng.randrange(8) == 0:
                m.gap = rng.randrange(0, 33)
            out.append(m)
    return out


def flatten(tree, out):
    for n in tree:
        out.append(n)
        if n.is_dir:
            flatten(n.children, out)


def build(rng, tree, meta):
    nodes = []  # (node, index)
    flatten(tree, nodes)
    num = len(nodes) + 1
    strings = bytearray(b"\0")
    name_off = {}
    for n in nodes:
        name_off[id(n)] = len(strings)
        strings += n.name.encode() + b"\0"
    header_size = num * 12 + len(strings)
    data_offset = (0x20 + header_size + 31) // 32 * 32
    strings += b"\0" * (data_offset - 0x20 - header_size)
    header_size = num * 12 + len(strings)
    # Members
    data = bytearray()
    at = data_offset
    table = bytearray()
    table += struct.pack(">HHII", 0x0100, 0, 0, num)
    index = {}
    for i, n in enumerate(nodes):
        index[id(n)] = i + 1

    def end_index(n):
        last = n
        while last.is_dir and last.children:
            last = last.children[-1]
        return index[id(last)] + 1

    members = []
    for n in nodes:
        if n.is_dir:
            table += struct.pack(">HHII", 0x0100, name_off[id(n)], 0, end_index(n))
            continue
        gap = n.gap
        data += b"\0" * gap
        at += gap
        size = n.size
        if size < WRAP:
            member = rng.randbytes(size)
            if size >= 4 and rng.randrange(2) == 0:
                member = b"IMD5" + member[4:]
        else:
            bad_ref = n.compressed and BAD_REF_ODDS[0] > 0 and rng.randrange(BAD_REF_ODDS[0]) == 0
            payload = payload_of(rng, size - WRAP, n.compressed, bad_ref)
            md5 = hashlib.md5(payload).digest()
            member = b"IMD5" + struct.pack(">I", len(payload)) + b"\0" * 8 + md5 + payload
        members.append({"file_at": 1536 + at, "size": size, "name": n.name,
                        "compressed": n.compressed})
        table += struct.pack(">HHII", 0x0000, name_off[id(n)], at, size)
        data += member
        at += size
    archive = struct.pack(">IIII", 0x55AA382D, 0x20, header_size, data_offset) + b"\0" * 16
    archive += table + strings
    assert len(archive) == data_offset
    archive += data
    header = bytearray(rng.randbytes(1536))
    meta["members"] = members
    paths = []

    def walk(ts, prefix):
        for n in ts:
            paths.append((prefix + n.name, n.is_dir))
            if n.is_dir:
                walk(n.children, prefix + n.name + "/")
    walk(tree, "")
    meta["nodes"] = paths
    return bytes(header) + archive


def spoil(rng, b, meta):
    b = bytearray(b)
    members = meta["members"]
    big = [m for m in members if m["size"] > PIECE]
    k = rng.randrange(12)
    meta["spoil"] = "none"
    if k < 3 or k >= 10 or not members:
        pass
    elif k < 6:
        # Bytes changed inside a member, a large one mostly.
        m = rng.choice(big) if big and rng.randrange(4) else rng.choice(members)
        if m["size"] == 0:
            return bytes(b)
        where = rng.choice(["tag", "size", "md5", "payload", "any"])
        off = {"tag": rng.randrange(0, 4), "size": rng.randrange(4, 8),
               "md5": rng.randrange(16, 32)}.get(where, rng.randrange(0, m["size"]))
        off = min(off, m["size"] - 1)
        b[m["file_at"] + off] ^= 1 + rng.randrange(255)
        meta["spoil"] = "flip %s+%d" % (m["name"], off)
    elif k < 8:
        # Cut short, inside a large member mostly.
        if big and rng.randrange(4):
            m = rng.choice(big)
            cut = m["file_at"] + rng.randrange(0, m["size"])
        else:
            cut = rng.randrange(0, len(b))
        del b[cut:]
        meta["spoil"] = "cut %d" % cut
    else:
        for _ in range(1 + rng.randrange(3)):
            off = rng.randrange(0, len(b))
            b[off] ^= 1 + rng.randrange(255)
        meta["spoil"] = "random flips"
    return bytes(b)


def make(seed, sound=False):
    rng = random.Random(seed)
    NAMES_POOL[0] = rng.choice([0, 0, 1000000]) if not sound else 1000000
    big_left = [rng.randrange(0, 3)]
    count = [rng.randrange(1, 40)]
    tree = random_tree(rng, 1, big_left, count)
    meta = {"seed": seed}
    b = build(rng, tree, meta)
    if not sound:
        b = spoil(rng, b, meta)
    return b, meta


if __name__ == "__main__":
    seed = int(sys.argv[1])
    b, meta = make(seed)
    with open(sys.argv[2], "wb") as f:
        f.write(b)
    if len(sys.argv) > 3:
        print(json.dumps(meta))
