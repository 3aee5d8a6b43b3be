#!/usr/bin/python3
"""Times whole VOKQUO runs with the real kit: a ZIP of many small files with a
nested ZIP inside, tested end to end (strip, comment, test, extract, scan,
imbedded scan, clearing). Prints the median wall time and the largest
resident size of the tester and its children.

    bench/whole_run.py [BUILD_DIR] [FILES] [RUNS]
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_board import kit_board

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
files = int(sys.argv[2]) if len(sys.argv) > 2 else 500
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
bin_dir = build / "bin"

root = Path(tempfile.mkdtemp(prefix="vokbench."))
try:
    c, d, exe, env = kit_board(root, bin_dir)
    (root / "src" / "in").mkdir(parents=True)
    src = root / "src"
    for i in range(files):
        (src / f"F{i:04d}.TXT").write_bytes(b"line of text\r\n" * 40)
    (src / "in" / "INNER.TXT").write_bytes(b"inner\r\n" * 100)
    subprocess.run(["zip", "-qj", str(src / "INNER.ZIP"), str(src / "in" / "INNER.TXT")], check=True)
    names = sorted(p.name for p in src.iterdir() if p.is_file())
    master = root / "MASTER.ZIP"
    subprocess.run(["zip", "-q", str(master), *names], cwd=src, check=True)

    times = []
    for _ in range(runs):
        shutil.copy2(master, c / "UP" / "TEST.ZIP")
        t0 = time.monotonic()
        p = subprocess.run([str(exe), "C:\\UP\\TEST.ZIP"], env=env, cwd=c,
                           stdin=subprocess.DEVNULL, capture_output=True)
        times.append(time.monotonic() - t0)
        if p.returncode != 0:
            sys.exit(f"run ended with {p.returncode}:\n{p.stdout.decode('cp437')[-2000:]}")
    rss_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"{files} files + nested ZIP, {runs} runs: median {statistics.median(times) * 1000:.0f} ms"
          f" (min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f}); "
          f"largest resident size {rss_kb / 1024:.1f} MiB")
finally:
    shutil.rmtree(root, ignore_errors=True)
