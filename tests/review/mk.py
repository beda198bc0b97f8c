#!/usr/bin/env python3
"""mk.py OUT ENTRY...: a container of the entries given, in order.

An entry is NAME:SIZE[:lz] for a member of SIZE bytes (wrapper included),
stored or compressed, NAME/ to enter a directory and .. to leave it.
SIZE may be given as 3M, 300K.
"""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402


def size_of(s):
    mult = {"K": 1 << 10, "M": 1 << 20}
    if s[-1] in mult:
        return int(float(s[:-1]) * mult[s[-1]])
    return int(s)


def tree_of(args):
    root = []
    stack = [root]
    for a in args:
        if a == "..":
            stack.pop()
        elif a.endswith("/"):
            d = gen.node(a[:-1], True)
            stack[-1].append(d)
            stack.append(d.children)
        else:
            parts = a.split(":")
            stack[-1].append(gen.node(parts[0], False, size=size_of(parts[1]),
                                      compressed=len(parts) > 2 and parts[2] == "lz"))
    return root


if __name__ == "__main__":
    rng = random.Random(7)
    b = gen.build(rng, tree_of(sys.argv[2:]), {})
    with open(sys.argv[1], "wb") as f:
        f.write(b)
