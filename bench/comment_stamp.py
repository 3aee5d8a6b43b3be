#!/usr/bin/python3
"""What the comment stamp costs: ZIP.EXE -z on one upload, against the bare
`zip -z` a plain script would run, and against another kit (an older build).

Each round gets a fresh copy of the upload (made outside the timing) and runs
the candidates in turn, alternating the order; medians of the wall time and of
the children's CPU time are printed per candidate.

    bench/comment_stamp.py [--build DIR] [--other-kit DIR] [--mb 5] [--runs 21]
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

STAMP = b"Tested By VOK Quorvex Version 5.0\r\n"


def upload(path, mb):
    """A ZIP of about `mb` MB: text that deflates, and bytes that do not."""
    r = random.Random(5)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(mb):
            z.writestr(f"DATA{i:03}.BIN", r.randbytes(1 << 20))
        z.writestr("README.TXT", b"Read me first.\r\n" * 2000)


def timed(argv, env, stdin):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(argv, env=env, input=stdin, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("VOK_BUILD", "build"))
    ap.add_argument("--other-kit", help="the bin/kit folder of another build")
    ap.add_argument("--mb", type=int, default=5)
    ap.add_argument("--runs", type=int, default=21)
    a = ap.parse_args()

    kits = {"kit": Path(a.build).resolve() / "bin" / "kit"}
    if a.other_kit:
        kits["other kit"] = Path(a.other_kit).resolve()
    work = Path(tempfile.mkdtemp(prefix="vokbench."))
    try:
        master = work / "MASTER.ZIP"
        upload(master, a.mb)
        up = work / "UP"
        up.mkdir()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": str(work), "LANG": "C",
               "VOK_DRIVE_C": str(work)}
        cands = {name: lambda k=k: [str(k / "ZIP.EXE"), "-z", "C:\\UP\\T.ZIP"]
                 for name, k in kits.items()}
        cands["zip -z"] = lambda: ["zip", "-q", "-z", str(up / "T.ZIP")]
        results = {n: ([], []) for n in cands}
        names = list(cands)
        for i in range(a.runs + 1):
            order = names if i % 2 else names[::-1]
            for n in order:
                target = up / "T.ZIP"
                if target.exists():
                    target.unlink()
                shutil.copyfile(master, target)
                os.sync()
                # DOS's echo ends the line with CR LF; Info-ZIP wants a bare LF.
                stamp = STAMP.replace(b"\r", b"") if n == "zip -z" else STAMP
                wall, cpu = timed(cands[n](), {**env, "VOK_CMDTAIL": " -z C:\\UP\\T.ZIP"}, stamp)
                assert zipfile.ZipFile(target).comment == STAMP.rstrip()
                if i:  # the first round warms the caches
                    results[n][0].append(wall)
                    results[n][1].append(cpu)
        size = master.stat().st_size
        print(f"ZIP.EXE -z on a {size / 1e6:.1f} MB upload, {a.runs} runs, medians:")
        for n in names:
            w, c = results[n]
            print(f"  {n:10} wall {statistics.median(w) * 1e3:7.1f} ms   "
                  f"cpu {statistics.median(c) * 1e3:7.1f} ms")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
