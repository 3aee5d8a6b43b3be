#!/usr/bin/python3
"""Stress: many testers at once on one drive map with the real kit, half of
the uploads infected, a VOKTERM batch beside them; repeated with random start
delays. Every infected upload must end 10 and be quarantined, every clean one
must pass; prints each repeat that went wrong and a summary.

    bench/concurrent_runs.py [BUILD_DIR] [REPEATS] [NODES]
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 50
nodes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
os.environ["VOK_BUILD"] = str(build)
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

from batchlib import run_nodes  # noqa: E402

rnd = random.Random(int(os.environ.get("SEED", "1")))
bad = 0
times = []
for i in range(repeats):
    root = Path(tempfile.mkdtemp(prefix="vokconc.", dir="/tmp"))
    try:
        # Half the repeats start every node at once, half spread them out.
        spread = 0.0 if i % 2 == 0 else rnd.uniform(0.05, 1.0)
        delays = [rnd.uniform(0, spread) for _ in range(nodes + 1)]
        t0 = time.monotonic()
        problems = run_nodes(root, nodes=nodes, delays=delays)
        times.append(time.monotonic() - t0)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if problems:
        bad += 1
        print(f"repeat {i + 1}: spread {spread:.2f} s:", *problems, sep="\n  ")
print(f"{repeats} repeats of {nodes} testers and a batch: {bad} went wrong; "
      f"median {statistics.median(times):.2f} s a repeat")
sys.exit(1 if bad else 0)
