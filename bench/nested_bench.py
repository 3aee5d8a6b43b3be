#!/usr/bin/python3
"""Many small ZIPs inside one ZIP, through the whole tester with the real kit:
each inner archive costs its own tool calls (comment, test, extraction, a
scan of the workspace), so the time of a run should grow in proportion to
their number. Prints each size's median wall time, the time per inner
archive, and the 1,200 / 300 ratio against its goal (at most 4.4).

Then chains of stored archives one inside the next (RAR in RAR, LHA in RAR
in LHA ..., RAR in ZIP in RAR ...): each inner archive's bytes lie in every outer one, where
the scanner finds them again, so these show whether a level costs the same
at any depth.

    bench/nested_bench.py [--build DIR] [--sizes 100,300,...] [--runs N]
                          [--depths 8,12,24] [--chains rar,rar-lha,rar-zip] [--chains-only]

VOK_EXTRACT_ARCHIVES is raised past the largest size, which the default cap
would end.
"""
import argparse
import io
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from bench_board import kit_board

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from kitlib import lha_member, rar_bytes  # noqa: E402  (the hand-made archives the tests use)


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def nested(n):
    inner = zip_of([("README.TXT", b"a small text\r\n" * 4)])
    return zip_of([(f"IN{i:05d}.ZIP", inner) for i in range(n)])


def chain(kinds, depth):
    """`depth` stored archives, each holding the next and a text file; the
    kinds taken in turn from `kinds`, the outermost first."""
    data, name = b"a small text\r\n" * 4, "README.TXT"
    for level in reversed(range(depth)):
        kind = kinds[level % len(kinds)]
        note = (f"L{level:02d}.TXT", b"level %d\r\n" % level)
        if kind == "rar":
            data = rar_bytes([(name, data), note])
        elif kind == "zip":
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
                z.writestr(name, data)
                z.writestr(*note)
            data = buf.getvalue()
        else:
            data = lha_member(name, data, 1) + lha_member(*note, 1) + b"\0"
        name = f"IN{level:02d}." + {"rar": "RAR", "zip": "ZIP", "lha": "LZH"}[kind]
    return name, data


def run_once(exe, env, c, up):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    p = subprocess.run([str(exe), "C:\\UP\\" + up.name], env=env, cwd=c,
                       stdin=subprocess.DEVNULL, capture_output=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    if p.returncode != 0 or not up.exists():
        sys.exit(f"{up.name}: the tester ended {p.returncode}:\n{p.stdout.decode('cp437')[-1500:]}")
    return wall, cpu


CHAINS = {"rar": ("stored RAR in RAR", ["rar"]), "rar-lha": ("stored LHA in RAR in LHA", ["rar", "lha"]),
          "rar-zip": ("stored RAR in ZIP in RAR", ["rar", "zip"])}


def chains(exe, env, c, depths, runs, which):
    print("| chain | levels | upload | wall (median) | per level | CPU (median) |")
    print("|---|---|---|---|---|---|")
    for what, kinds in (CHAINS[k] for k in which):
        for depth in depths:
            name, data = chain(kinds, depth)
            up = c / "UP" / name
            w, c_ = [], []
            for _ in range(runs):
                up.write_bytes(data)
                wall, cpu = run_once(exe, env, c, up)
                w.append(wall)
                c_.append(cpu)
            up.unlink()
            wall, cpu = statistics.median(w), statistics.median(c_)
            print(f"| {what} | {depth} | {len(data)} B | {wall:.2f} s | {wall / depth * 1000:.0f} ms | "
                  f"{cpu:.2f} s |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--sizes", default="100,300,600,1200,2500,5000")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--depths", default="8,12,24")
    ap.add_argument("--chains-only", action="store_true")
    ap.add_argument("--chains", default=",".join(CHAINS), help="which chains: " + ", ".join(CHAINS))
    args = ap.parse_args()
    bin_dir = Path(args.build).resolve() / "bin"
    sizes = [int(s) for s in args.sizes.split(",")]
    root = Path(tempfile.mkdtemp(prefix="voknested."))
    c, _, exe, env = kit_board(root, bin_dir)
    env["VOK_EXTRACT_ARCHIVES"] = str(max(sizes) + 1)
    if args.chains_only:
        chains(exe, env, c, [int(d) for d in args.depths.split(",")], args.runs, args.chains.split(","))
        return
    up = c / "UP" / "NEST.ZIP"
    walls, cpus = {}, {}
    print("| inner ZIPs | upload | wall (median) | per inner archive | CPU (median) | per inner archive |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        data = nested(n)
        w, c_ = [], []
        for _ in range(args.runs if n <= 1200 else 1):
            up.write_bytes(data)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.perf_counter()
            p = subprocess.run([str(exe), "C:\\UP\\NEST.ZIP"], env=env, cwd=c,
                               stdin=subprocess.DEVNULL, capture_output=True)
            w.append(time.perf_counter() - t0)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            c_.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
            if p.returncode != 0 or not up.exists():
                sys.exit(f"{n} inner ZIPs: the tester ended {p.returncode}:\n"
                         f"{p.stdout.decode('cp437')[-1500:]}")
        walls[n], cpus[n] = statistics.median(w), statistics.median(c_)
        print(f"| {n} | {len(data) // 1024} KiB | {walls[n]:.2f} s | {walls[n] / n * 1000:.1f} ms | "
              f"{cpus[n]:.2f} s | {cpus[n] / n * 1000:.1f} ms |", flush=True)
    if 300 in walls and 1200 in walls:
        for what, m in (("wall", walls), ("CPU", cpus)):
            r = m[1200] / m[300]
            print(f"1,200 / 300 inner ZIPs, {what}: {r:.2f} times "
                  f"(goal <= 4.4: {'met' if r <= 4.4 else 'missed'})")
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        print(f"CPU per inner archive at {lo}: {cpus[lo] / lo * 1000:.1f} ms, at {hi}: "
              f"{cpus[hi] / hi * 1000:.1f} ms")
    print()
    chains(exe, env, c, [int(d) for d in args.depths.split(",")], args.runs, args.chains.split(","))

if __name__ == "__main__":
    main()
