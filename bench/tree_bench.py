#!/usr/bin/python3
"""The tester's own cost on deep and wide trees, side by side with a plain
script that makes the same tool calls directly (zip -z, unzip -t, unzip -o
into a directory, clamscan -r with the kit's database, rm -rf). Runs are
paired and alternated; prints the medians and the ratio of the medians with
the [min..max] of the pair ratios.

    bench/tree_bench.py [BUILD_DIR] [RUNS] [ROW ...]

Rows: chain (60 nested directories, one file each) and wide (10,000 files in
200 directories). The wipe alone is timed by vok_bench (bench/wipe_bench.cc).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
wanted = sys.argv[3:] or ["chain", "wide"]
bin_dir = build / "bin"
STAMP = "Tested By VOK Quorvex Version 5.0"


def chain(src):
    d = src
    for i in range(60):
        d = d / ("LEVEL%02d" % i)
        d.mkdir()
        (d / "FILE.TXT").write_bytes(b"level %d\r\n" % i * 20)


def wide(src):
    for i in range(200):
        d = src / ("DIR%03d" % i)
        d.mkdir()
        for j in range(50):
            (d / ("F%02d.TXT" % j)).write_bytes(b"text %d %d\r\n" % (i, j) * 8)


ROWS = {"chain": ("a chain of 60 directories", chain, 1.5),
        "wide": ("10,000 files in 200 directories", wide, 1.2)}


def tester_run(env, exe, c, master):
    shutil.copy2(master, c / "UP" / "TEST.ZIP")
    t0 = time.monotonic()
    p = subprocess.run([str(exe), "C:\\UP\\TEST.ZIP", "0"], env=env, cwd=c,
                       stdin=subprocess.DEVNULL, capture_output=True)
    t = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit(f"tester ended with {p.returncode}:\n{p.stdout.decode('cp437')[-2000:]}")
    return t


def plain_run(root, master):
    up, ws = root / "PLAIN.ZIP", root / "plainws"
    shutil.copy2(master, up)
    q = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    subprocess.run(["zip", "-q", "-z", str(up)], input=STAMP.encode(), check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["unzip", "-tqq", str(up)], **q)
    ws.mkdir()
    subprocess.run(["unzip", "-oqq", str(up), "-d", str(ws)], **q)
    subprocess.run(["clamscan", "--no-summary", "--infected", "--follow-dir-symlinks=0",
                    "--follow-file-symlinks=0", "-d", str(bin_dir / "kit" / "vok.ndb"), "-r",
                    "--", str(ws)], **q)
    subprocess.run(["rm", "-rf", str(ws)], **q)
    return time.monotonic() - t0


def bench(row):
    title, make, goal = ROWS[row]
    root = Path(tempfile.mkdtemp(prefix="voktree."))
    try:
        c, d, src = root / "c", root / "d", root / "src"
        for p in (c / "BBS", c / "SYSOP", c / "UP", d, src):
            p.mkdir(parents=True)
        exe = c / "VOKQUO.EXE"
        shutil.copy2(bin_dir / "VOKQUO.EXE", exe)
        subprocess.run([str(bin_dir / "vokpatch"), str(exe), "BOARDNAME=Bench", "COMPORT=0",
                        "BBSDIR=C:\\BBS", "SYSOPDIR=C:\\SYSOP", "FIRSTTEMP=D",
                        "LOGSIZE=10000000", "HACKLIST=", "ZIPPATH=K:\\KIT\\ZIP.EXE",
                        "UNZIPPATH=K:\\KIT\\UNZIP.EXE", "SCANPATH=K:\\KIT\\SCAN.EXE"],
                       check=True, capture_output=True)
        make(src)
        master = root / "MASTER.ZIP"
        subprocess.run(["zip", "-qr", str(master), "."], cwd=src, check=True)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C", "NO_COLOR": "1", "TMPDIR": str(root),
               "COMSPEC": str(bin_dir / "vokcmd"), "VOK_DRIVE_C": str(c),
               "VOK_DRIVE_D": str(d), "VOK_DRIVE_K": str(bin_dir)}
        tester_run(env, exe, c, master)  # warm the caches once
        plain_run(root, master)
        ts, ps = [], []
        for i in range(runs):
            if i % 2:
                ps.append(plain_run(root, master))
                ts.append(tester_run(env, exe, c, master))
            else:
                ts.append(tester_run(env, exe, c, master))
                ps.append(plain_run(root, master))
        pairs = [t / p for t, p in zip(ts, ps)]
        ratio = statistics.median(ts) / statistics.median(ps)
        print(f"{title}: tester {statistics.median(ts) * 1000:.0f} ms, plain "
              f"{statistics.median(ps) * 1000:.0f} ms, ratio {ratio:.2f} "
              f"[{min(pairs):.2f}..{max(pairs):.2f}], goal <= {goal}"
              f"{'' if ratio <= goal else '  MISSED'}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


for row in wanted:
    bench(row)
