#!/usr/bin/env python3
"""sweep.py TOOL: one container of members read ahead (stored and
compressed, around a piece's size), a byte changed at every offset of the
wrappers and at steps through the payloads, and cut at steps through all of
it; each run at 2, 8 and 64 threads against the run of one."""
import os
import random
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import gen  # noqa: E402

tool = os.path.abspath(sys.argv[1])
gen.BAD_REF_ODDS[0] = 0
rng = random.Random(1)
tree = [gen.node("a", False, size=300000), gen.node("d", True, [
    gen.node("b", False, size=600000, compressed=True), gen.node("c", False, size=262145)]),
    gen.node("e", False, size=262144 * 3 + 7, compressed=True), gen.node("f", False, size=100)]
meta = {}
base = gen.build(rng, tree, meta)
cases = []
for m in meta["members"]:
    for off in list(range(0, 48)) + list(range(48, m["size"], 4099)) + [m["size"] - 1]:
        b = bytearray(base)
        b[m["file_at"] + off] ^= 0x5A
        cases.append(("flip %s+%d" % (m["name"], off), bytes(b)))
# A stream spoiled near its start, its digest made again: the stream's own fault.
import hashlib  # noqa: E402
for m in meta["members"]:
    if not m["compressed"]:
        continue
    for off in range(40, 40 + 900, 3):
        b = bytearray(base)
        b[m["file_at"] + off] = 0xFF
        at = m["file_at"]
        b[at + 16:at + 32] = hashlib.md5(b[at + 32:at + m["size"]]).digest()
        cases.append(("stream %s+%d" % (m["name"], off), bytes(b)))
for cut in range(meta["members"][0]["file_at"], len(base), 8191):
    cases.append(("cut %d" % cut, base[:cut]))


def one(case):
    label, data = case
    work = tempfile.mkdtemp(prefix="sweep.")
    c = os.path.join(work, "c.bin")
    with open(c, "wb") as fh:
        fh.write(data)
    ref = compare.run(tool, c, "1", work, "file")
    bad = [t for t in ("2", "8", "64") if compare.run(tool, c, t, work, "file") != ref]
    os.system("rm -rf " + work)
    return label, bad, ref[2]


with ThreadPoolExecutor(3) as ex:
    results = list(ex.map(one, cases))
faults = {}
for label, bad, err in results:
    faults[err] = faults.get(err, 0) + 1
    if bad:
        print("DIFF", label, bad)
print("swept", len(results), "containers,", sum(1 for r in results if r[1]), "differ", faults)
