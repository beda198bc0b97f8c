#!/usr/bin/env python3
"""long_paths.py OUT NAME_LEN ROUNDS: a stored member of 300 KiB, then ROUNDS
times 15 nested directories that all share one name of NAME_LEN bytes (one
string in the table), then a second member of 300 KiB. The string table is
NAME_LEN bytes; the walk's path reaches 15 * NAME_LEN bytes."""
import hashlib
import random
import struct
import sys

out, name_len, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(3)


def member(n):
    payload = rng.randbytes(n - 32)
    return b"IMD5" + struct.pack(">I", len(payload)) + b"\0" * 8 + hashlib.md5(payload).digest() + payload


strings = bytearray(b"\0") + b"m1\0" + b"m2\0"
long_at = len(strings)
strings += b"x" * name_len + b"\0"
nodes = []  # (type, name_offset, data_offset, size)
nodes.append([0x0000, 1, 0, 300 << 10])
for r in range(rounds):
    first = len(nodes) + 1  # index of this round's first directory
    for d in range(15):
        nodes.append([0x0100, long_at, 0, first + 15])
nodes.append([0x0000, 4, 0, 300 << 10])
num = len(nodes) + 1
header_size = num * 12 + len(strings)
data_offset = (0x20 + header_size + 31) // 32 * 32
strings += b"\0" * (data_offset - 0x20 - header_size)
header_size = num * 12 + len(strings)
m1, m2 = member(300 << 10), member(300 << 10)
nodes[0][2] = data_offset
nodes[-1][2] = data_offset + len(m1)
table = struct.pack(">HHII", 0x0100, 0, 0, num) + b"".join(struct.pack(">HHII", *n) for n in nodes)
archive = struct.pack(">IIII", 0x55AA382D, 0x20, header_size, data_offset) + b"\0" * 16 + table + strings
assert len(archive) == data_offset
with open(out, "wb") as f:
    f.write(b"\0" * 1536 + archive + m1 + m2)
