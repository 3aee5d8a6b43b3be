#!/usr/bin/python3
"""Zip bombs against the extraction budget: 900 MiB of zeros in one entry and
in 900 entries of 1 MiB, each about 0.9 MB packed. For each cap, the kit's
UNZIP.EXE extracts into an empty directory, then a whole VOKQUO run tests the
bomb as an upload. Prints the bytes written and the time.

    bench/bomb_bench.py [BUILD_DIR] [MIB]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_board import kit_board

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from kitlib import bomb_zip  # noqa: E402  (the bombs the tests use)

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
mib = int(sys.argv[2]) if len(sys.argv) > 2 else 900
bin_dir = build / "bin"
MiB = 1 << 20


def written(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        total += sum(os.lstat(os.path.join(dirpath, f)).st_size for f in files)
    return total


root = Path(tempfile.mkdtemp(prefix="vokbomb."))
try:
    c, d, exe, base = kit_board(root, bin_dir)
    bombs = {"one entry": root / "ONE.ZIP", f"{mib} entries": root / "MANY.ZIP"}
    bomb_zip(bombs["one entry"], [("BOMB.BIN", mib)])
    bomb_zip(bombs[f"{mib} entries"], [(f"B{i:04d}.BIN", 1) for i in range(mib)])
    caps = [("VOK_FREE_D=64 MiB", {"VOK_FREE_D": str(64 * MiB)}),
            ("VOK_EXTRACT_MAX=64 MiB", {"VOK_EXTRACT_MAX": str(64 * MiB)}),
            (f"no cap below {mib} MiB", {"VOK_EXTRACT_MAX": str(2 * mib * MiB)})]
    print(f"{'bomb':>13} {'packed':>9}  {'cap':<22} {'kit: written':>13} {'time':>8}"
          f"  {'whole run':>9}  verdict")
    for label, archive in bombs.items():
        for cap, extra in caps:
            out = d / "OUT"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            env = {**base, **extra, "VOK_CMDTAIL": f" -d {archive}"}
            t0 = time.monotonic()
            p = subprocess.run([str(bin_dir / "kit" / "UNZIP.EXE"), "-d", str(archive)], cwd=out,
                               env=env, capture_output=True)
            kit_s = time.monotonic() - t0
            kit_w = written(out)
            shutil.rmtree(out)

            shutil.copy2(archive, c / "UP" / "BOMB.ZIP")
            t0 = time.monotonic()
            r = subprocess.run([str(exe), "C:\\UP\\BOMB.ZIP"], env={**base, **extra}, cwd=c,
                               stdin=subprocess.DEVNULL, capture_output=True)
            run_s = time.monotonic() - t0
            moved = (c / "SYSOP" / "BOMB.ZIP").exists()
            verdict = f"exit {r.returncode}, " + ("with the sysop" if moved else "passed")
            for f in (c / "SYSOP").iterdir():
                f.unlink()
            (c / "UP" / "BOMB.ZIP").unlink(missing_ok=True)
            print(f"{label:>13} {archive.stat().st_size / 1e6:>6.2f} MB  {cap:<22}"
                  f" {kit_w / MiB:>9.1f} MiB {kit_s:>7.2f}s  {run_s:>8.2f}s  {verdict}"
                  f" (kit exit {p.returncode})")
finally:
    shutil.rmtree(root, ignore_errors=True)
