#!/usr/bin/env python3
"""Runs unwrap-bundle over generated containers at several thread counts and
compares each run with the run of one thread: stdout, stderr, status and the
output tree (hidden names included).

compare.py TOOL FIRST_SEED COUNT [JOBS] [--pipe]
"""
import hashlib
import resource
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

COUNTS = ["1", "2", "8", "64", None]


def snapshot(root):
    out = {}
    if not os.path.lexists(root):
        return None
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.relpath(p, root)] = "dir"
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha1(fh.read()).hexdigest()
    return out


def limits():
    if os.environ.get("FSIZE"):
        n = int(os.environ["FSIZE"])
        resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))
    if os.environ.get("ASLIMIT"):
        n = int(os.environ["ASLIMIT"])
        resource.setrlimit(resource.RLIMIT_AS, (n, n))


def run(tool, container, threads, work, how):
    out = os.path.join(os.environ.get("OUT_ROOT", work), "out")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ)
    env.pop("BUNDLE_NUM_THREADS", None)
    if threads is not None:
        env["BUNDLE_NUM_THREADS"] = threads
    if how == "pipe":
        feeder = os.environ.get("FEEDER")
        # FEEDER: a program that writes the file FEED_CHUNK bytes per write
        feed = [feeder, container, os.environ.get("FEED_CHUNK", "1")] if feeder else ["cat", container]
        cat = subprocess.Popen(feed, stdout=subprocess.PIPE)
        p = subprocess.run([tool, "/dev/stdin", out], stdin=cat.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, cwd=work,
                           preexec_fn=limits)
        cat.stdout.close()
        cat.wait()
    else:
        p = subprocess.run([tool, container, out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, cwd=work)
    return (p.returncode, p.stdout, p.stderr, snapshot(out))


def one(args):
    tool, seed, how = args
    work = tempfile.mkdtemp(prefix="cmp%d." % seed, dir=os.environ.get("CMP_TMP", "/tmp"))
    try:
        b, meta = gen.make(seed)
        c = os.path.join(work, "c.bin")
        with open(c, "wb") as fh:
            fh.write(b)
        base = run(tool, c, "1", work, how)
        bad = []
        for t in COUNTS[1:]:
            r = run(tool, c, t, work, how)
            if r != base:
                what = [n for n, x, y in zip(["rc", "stdout", "stderr", "tree"], r, base) if x != y]
                bad.append((t, what, r[0], r[2][-200:], base[0], base[2][-200:]))
        return seed, meta.get("spoil"), base[0], base[2].decode(errors="replace").strip(), bad
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    tool = os.path.abspath(sys.argv[1])
    first = int(sys.argv[2])
    count = int(sys.argv[3])
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    how = "pipe" if "--pipe" in sys.argv else "file"
    faults = {}
    failures = 0
    with multiprocessing.Pool(jobs) as pool:
        for seed, sp, rc, err, bad in pool.imap_unordered(one, [(tool, s, how) for s in range(first, first + count)]):
            faults[err or "ok"] = faults.get(err or "ok", 0) + 1
            if bad:
                failures += 1
                print("DIFF seed", seed, sp, bad, flush=True)
    print("compared", count, "containers,", failures, "differ;", how)
    for k, v in sorted(faults.items(), key=lambda kv: -kv[1])[:30]:
        print("  %5d %s" % (v, k[:100]))


if __name__ == "__main__":
    main()
