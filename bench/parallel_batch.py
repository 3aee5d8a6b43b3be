#!/usr/bin/python3
"""The unattended batch against the serial one: VOKTERM over small ZIP uploads
with the real tester and the kit (Debian's zip, unzip and clamscan), once
one after another (its pauses scaled away, VOK_PAUSE_SCALE=0) and once with
--jobs N. Prints both times, the ratio, and the goal of 0.7 x the cores that
were free (the idle share of the machine, sampled before each run).

    bench/parallel_batch.py [--build DIR] [--files 2000] [--jobs N]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def free_cores(seconds=2.0):
    def sample():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return v[3] + v[4], sum(v)  # idle + iowait, all
    i0, t0 = sample()
    time.sleep(seconds)
    i1, t1 = sample()
    return os.cpu_count() * (i1 - i0) / max(1, t1 - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--jobs", type=int, default=0, help="default: the cores free at the start")
    args = ap.parse_args()
    os.environ["VOK_BUILD"] = str(Path(args.build).resolve())
    sys.path.insert(0, str(REPO / "tests" / "e2e"))
    from batchlib import kit_batch_board as batch_board  # noqa: E402
    from kitlib import build, source_tree  # noqa: E402

    root = Path(tempfile.mkdtemp(prefix="vokjobs.", dir="/tmp"))
    try:
        src = source_tree(root / "src")
        build("zip", root / "SMALL.ZIP", src)
        upload = (root / "SMALL.ZIP").read_bytes()

        def timed(jobs, free):
            where = root / f"run{jobs}"
            where.mkdir()
            b, term = batch_board(where)
            for i in range(args.files):
                (b.drives["C"] / "DL" / f"U{i:05d}.ZIP").write_bytes(upload)
            opts = ["--jobs", str(jobs)] if jobs > 1 else []
            r = term.run(*opts, timeout=24 * 3600)
            passed = len(b.files("C:\\PASSED"))
            if r.code != 0 or passed != args.files:
                sys.exit(f"run with {jobs} jobs: exit {r.code}, {passed} of {args.files} passed\n"
                         + r.out[-2000:] + r.err[-2000:])
            shutil.rmtree(where)
            return r.seconds

        free = free_cores()
        jobs = args.jobs or max(1, int(free))
        print(f"{os.cpu_count()} cores, {free:.1f} free before the serial run; "
              f"{args.files} small ZIP uploads, real tester and kit", flush=True)
        serial = timed(1, free)
        print(f"  serial (no pauses): {serial:.1f} s, {serial / args.files * 1000:.0f} ms a file",
              flush=True)
        free2 = free_cores()
        parallel = timed(jobs, free2)
        ratio = serial / parallel
        cores = min(jobs, free2)
        goal = 0.7 * cores
        print(f"  --jobs {jobs} ({free2:.1f} cores free before it): {parallel:.1f} s, "
              f"{parallel / args.files * 1000:.0f} ms a file")
        print(f"  {ratio:.1f} times faster; goal >= 0.7 x {cores:.1f} = {goal:.1f}: "
              f"{'met' if ratio >= goal else 'missed'}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
