#!/usr/bin/env python3
"""The module's check() and extract() over generated containers, at one
thread and at several, against each other and against unwrap-bundle.

pycompare.py PACKAGE_DIR TOOL FIRST_SEED COUNT [JOBS]
"""
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import gen  # noqa: E402

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import bundle
src, out, how = sys.argv[2], sys.argv[3], sys.argv[4]
def msg(f):
    try:
        f()
        return "ok"
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)
c = None
def opened():
    global c
    c = bundle.open(open(src, "rb").read() if how == "bytes" else src)
r = msg(opened)
print("open", r)
if c is not None:
    print("check", msg(c.check))
    print("extract", msg(lambda: c.extract(out)))
"""


def py_run(package, container, threads, work, how):
    out = os.path.join(work, "pyout")
    shutil.rmtree(out, ignore_errors=True)
    env = dict(os.environ)
    env.pop("BUNDLE_NUM_THREADS", None)
    if threads is not None:
        env["BUNDLE_NUM_THREADS"] = threads
    p = subprocess.run([sys.executable, "-c", CHILD, package, container, out, how],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=work)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"), \
        compare.snapshot(out)


def one(args):
    package, tool, seed = args
    work = tempfile.mkdtemp(prefix="pyc%d." % seed)
    try:
        b, meta = gen.make(seed)
        c = os.path.join(work, "c.bin")
        with open(c, "wb") as fh:
            fh.write(b)
        notes = []
        cli = compare.run(tool, c, "1", work, "file")
        for how in ("file", "bytes"):
            base = py_run(package, c, "1", work, how)
            for t in ("2", "8", None):
                r = py_run(package, c, t, work, how)
                if r != base:
                    notes.append(("threads", how, t, r[:3], base[:3]))
            # extract() leaves the tree unwrap-bundle leaves, header.imet included
            lines = dict(l.split(" ", 1) for l in base[1].splitlines() if " " in l)
            ex = lines.get("extract")
            cli_err = cli[2].decode(errors="replace").strip()
            if ex is not None:
                want = "ok" if cli[0] == 0 else cli_err
                got = ex if ex == "ok" else ex.split(": ", 1)[1]
                if got.startswith("[Errno "):
                    got = got.split("] ", 1)[1]
                if got != want or base[3] != cli[3]:
                    notes.append(("cli", how, ex, cli_err, base[3] == cli[3]))
        return seed, meta.get("spoil"), notes
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    package, tool = sys.argv[1], os.path.abspath(sys.argv[2])
    first, count = int(sys.argv[3]), int(sys.argv[4])
    jobs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    bad = 0
    with multiprocessing.Pool(jobs) as pool:
        for seed, sp, notes in pool.imap_unordered(one, [(package, tool, s) for s in range(first, first + count)]):
            if notes:
                bad += 1
                print("DIFF seed", seed, sp, notes, flush=True)
    print("compared", count, "containers in the module,", bad, "differ")


if __name__ == "__main__":
    main()
