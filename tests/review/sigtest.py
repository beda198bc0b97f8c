#!/usr/bin/env python3
"""Stop signals at random moments, over a slow pipe, at random thread counts.

sigtest.py TOOL FIRST_SEED COUNT [JOBS]

For each container (unique names) the run of one thread, from the file, is
the reference. A second run is fed through a pipe in small pieces and sent
SIGINT, SIGTERM or SIGKILL after a random number of them. After it: every
entry whose listing line is complete stands as in the reference; the entry
after them may stand (SIGKILL: maybe incomplete, if it was read whole);
nothing after it stands, and no hidden name is left.
"""
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import gen  # noqa: E402


def complete_entries(out):
    lines = out.split(b"\n")
    # the last element is what follows the last line feed: unfinished
    whole = lines[:-1]
    n = 0
    for l in whole[2:]:
        if l.endswith(b"/") or l.endswith(b")"):
            n += 1
        else:
            break
    return n


def one(args):
    tool, seed = args
    rng = random.Random(seed * 7919)
    work = tempfile.mkdtemp(prefix="sig%d." % seed)
    try:
        b, meta = gen.make(seed, sound=True)
        nodes = meta["nodes"]
        if len(set(p for p, _ in nodes)) != len(nodes):
            return seed, "skip", []
        c = os.path.join(work, "c.bin")
        with open(c, "wb") as fh:
            fh.write(b)
        rc, rout, rerr, ref = compare.run(tool, c, "1", work, "file")
        threads = rng.choice(["1", "2", "8", "64", None])
        sig = rng.choice([signal.SIGINT, signal.SIGTERM, signal.SIGKILL])
        out = os.path.join(work, "out")
        shutil.rmtree(out, ignore_errors=True)
        env = dict(os.environ)
        env.pop("BUNDLE_NUM_THREADS", None)
        if threads:
            env["BUNDLE_NUM_THREADS"] = threads
        p = subprocess.Popen([tool, "/dev/stdin", out], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env, cwd=work,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        at = 0
        stop_at = rng.randrange(0, len(b))
        sent = False
        try:
            while at < len(b):
                n = rng.choice([1, 100, 4096, 65536, 300000])
                p.stdin.write(b[at:at + n])
                p.stdin.flush()
                at += n
                if at >= stop_at and not sent:
                    time.sleep(rng.choice([0, 0.001, 0.02]))
                    p.send_signal(sig)
                    sent = True
                    break
                if rng.randrange(4) == 0:
                    time.sleep(0.001)
        except BrokenPipeError:
            pass
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        sout = p.stdout.read()
        serr = p.stderr.read()
        prc = p.wait()
        problems = []
        tree = compare.snapshot(out) or {}
        hidden = [k for k in tree if os.path.basename(k).startswith(".unwrap-bundle")]
        if hidden:
            problems.append(("hidden", hidden))
        if prc == -sig or prc != rc:
            k = complete_entries(sout)
            for i, (path, is_dir) in enumerate(nodes):
                have = tree.get(path)
                want = ref.get(path)
                if i < k:
                    if have != want:
                        problems.append(("listed but not as reference", path, have, want))
                elif i == k:
                    if have is not None and have != want and not (sig == signal.SIGKILL and not is_dir):
                        problems.append(("in progress and wrong", path, have, want))
                else:
                    if have is not None:
                        problems.append(("after the one in progress", i, k, path))
            if prc != -sig:
                problems.append(("status", prc, rc, serr[-100:]))
        else:
            # The run ended before the signal took: the reference's outcome.
            if (prc, sout, serr, tree) != (rc, rout, rerr, ref):
                problems.append(("ended unlike the reference", prc, rc, serr[-100:], rerr[-100:]))
        return seed, (threads, sig.name, stop_at, len(b), "hit" if prc == -sig else "done"), problems
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    tool = os.path.abspath(sys.argv[1])
    first, count = int(sys.argv[2]), int(sys.argv[3])
    jobs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    bad = 0
    hits = 0
    with multiprocessing.Pool(jobs) as pool:
        for seed, how, problems in pool.imap_unordered(one, [(tool, s) for s in range(first, first + count)]):
            hits += how != "skip" and how[-1] == "hit"
            if problems:
                bad += 1
                print("PROBLEM seed", seed, how, problems[:3], flush=True)
    print("signalled", count, "runs,", hits, "interrupted,", bad, "with problems")


if __name__ == "__main__":
    main()
