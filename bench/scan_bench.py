#!/usr/bin/python3
"""Whole VOKQUO runs with the real kit in three scanner setups, side by side:
clamscan with the kit's tiny database, clamscan with a large generated one,
and clamd with the same large one. The large database is made here (hash
and body signatures of random bytes; never stored, never downloaded) and
removed afterwards.

    bench/scan_bench.py [BUILD_DIR] [SIGNATURES] [RUNS]

SIGNATURES defaults to 4 million (the real database holds about 8 million);
RUNS (default 5) is the number of runs per upload with the fast setups;
clamscan with the large database runs each upload once. Last, one scan of
1 and of 200 files through the daemon: SCAN.EXE's own client against Debian's
clamdscan started per scan (--fdpass --multiscan), which it could have used.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_board import kit_board

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
sigs = int(sys.argv[2]) if len(sys.argv) > 2 else 4_000_000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
bin_dir = build / "bin"
root = Path(tempfile.mkdtemp(prefix="vokscanbench."))


def make_large_db(where):
    """Three quarters MD5 hash signatures, a quarter 16-byte body signatures."""
    where.mkdir()
    shutil.copy(bin_dir / "kit" / "vok.ndb", where / "vok.ndb")
    hashes = sigs * 3 // 4
    chunk = 100_000
    with open(where / "bench.hdb", "w") as f:
        for start in range(0, hashes, chunk):
            blob = os.urandom(16 * min(chunk, hashes - start)).hex()
            f.write("".join(f"{blob[i * 32:i * 32 + 32]}:{1000 + (start + i) % 90000}:Vok.Bench.H{start + i}\n"
                            for i in range(min(chunk, hashes - start))))
    bodies = sigs - hashes
    with open(where / "bench.ndb", "w") as f:
        for start in range(0, bodies, chunk):
            blob = os.urandom(16 * min(chunk, bodies - start)).hex()
            f.write("".join(f"Vok.Bench.B{start + i}:0:*:{blob[i * 32:i * 32 + 32]}\n"
                            for i in range(min(chunk, bodies - start))))
    return sum(p.stat().st_size for p in where.iterdir())


def quiet(*cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdin=subprocess.DEVNULL, capture_output=True)


def make_uploads():
    """name -> bytes: one file, 200 files, and the demo's nested upload (a ZIP
    holding an ARJ archive: one scan per nesting level)."""
    src = root / "src"
    out = {}
    one = src / "one"
    one.mkdir(parents=True)
    (one / "README.TXT").write_bytes(b"Read me first.\r\n" * 40)
    quiet("zip", "-q", "-X", str(src / "ONE.ZIP"), "README.TXT", cwd=one)
    many = src / "many"
    many.mkdir()
    for i in range(200):
        (many / f"F{i:03d}.TXT").write_bytes(f"line {i} of text\r\n".encode() * 40)
    quiet("zip", "-q", "-X", str(src / "MANY.ZIP"), *sorted(os.listdir(many)), cwd=many)
    inner = src / "inner"
    inner.mkdir()
    (inner / "DATA.TXT").write_bytes("".join(f"{i}\n" for i in range(1, 3001)).encode())
    outer = src / "outer"
    outer.mkdir()
    (outer / "README.TXT").write_bytes(b"Read me first.\r\n" * 6)
    quiet("arj", "a", "-y", str(outer / "INNER.ARJ"), "DATA.TXT", cwd=inner)
    quiet("zip", "-q", "-X", str(src / "NESTED.ZIP"), "README.TXT", "INNER.ARJ", cwd=outer)
    for n in ("ONE.ZIP", "MANY.ZIP", "NESTED.ZIP"):
        out[n] = (src / n).read_bytes()
    return out


def ping(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(path)
            s.sendall(b"zPING\0")
            return s.recv(16) == b"PONG\0"
    except OSError:
        return False


def start_clamd(db):
    cdir = root / "clamd"
    cdir.mkdir()
    sock = str(cdir / "clamd.sock")
    conf = cdir / "clamd.conf"
    conf.write_text(f"LocalSocket {sock}\nDatabaseDirectory {db}\nForeground yes\n"
                    f"LogFile {cdir}/clamd.log\nAlertExceedsMax yes\nAlertEncrypted yes\nMaxFileSize 2147483647\n"
                    "MaxScanSize 4095M\nMaxRecursion 100\nMaxFiles 100000\n")
    t0 = time.monotonic()
    clamd_exe = shutil.which("clamd", path=os.environ.get("PATH", "") + ":/usr/sbin") or "clamd"
    proc = subprocess.Popen([clamd_exe, "-c", str(conf)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not ping(sock):
        if proc.poll() is not None:
            sys.exit("clamd did not start:\n" + (cdir / "clamd.log").read_text()[-2000:])
        time.sleep(0.05)
    return proc, {"VOK_CLAMD": f"unix:{sock}", "VOK_CLAMD_CONF": str(conf)}, time.monotonic() - t0


def time_runs(c, exe, env, name, data, n):
    times = []
    for _ in range(n):
        (c / "UP" / name).write_bytes(data)
        t0 = time.monotonic()
        p = subprocess.run([str(exe), f"C:\\UP\\{name}"], env=env, cwd=c,
                           stdin=subprocess.DEVNULL, capture_output=True)
        times.append(time.monotonic() - t0)
        out = p.stdout.decode("cp437")
        if p.returncode != 0 or "not used" in out:
            sys.exit(f"{name} ended with {p.returncode}:\n{out[-2000:]}")
    return statistics.median(times)


clamd = None
try:
    c, d, exe, base = kit_board(root, bin_dir, logsize=100000000,
                                settings=["ARJPATH=K:\\KIT\\ARJ.EXE"])
    uploads = make_uploads()
    t0 = time.monotonic()
    size = make_large_db(root / "large")
    print(f"large database: {sigs} signatures, {size / 1e6:.0f} MB, made in "
          f"{time.monotonic() - t0:.1f} s")
    clamd, clamd_env, load = start_clamd(root / "large")
    print(f"clamd loaded it in {load:.1f} s")
    setups = [("clamscan + tiny db", base, runs),
              ("clamscan + large db", {**base, "VOK_SCAN_DB": str(root / "large")}, 1),
              ("clamd + large db", {**base, **clamd_env}, runs)]
    results = {}
    for label, env, n in setups:
        for name, data in uploads.items():
            results[(label, name)] = time_runs(c, exe, env, name, data, n)
    print(f"\n{'whole run':<12}" + "".join(f"{label:>22}" for label, _, _ in setups) +
          f"{'clamd/tiny':>12}")
    for name in uploads:
        row = [results[(label, name)] for label, _, _ in setups]
        print(f"{name:<12}" + "".join(f"{t * 1000:>19.0f} ms" for t in row) +
              f"{row[2] / row[0]:>11.2f}x")
    if shutil.which("clamdscan"):
        print("\none scan through clamd    SCAN.EXE (own client)    clamdscan --fdpass --multiscan")
        for n in (1, 200):
            tree = root / f"tree{n}"
            tree.mkdir()
            for i in range(n):
                (tree / f"F{i:03d}.TXT").write_bytes(f"line {i} of text\r\n".encode() * 40)
            own, other = [], []
            for _ in range(max(runs, 10)):
                for cmd, into in (([str(bin_dir / "kit" / "SCAN.EXE"), str(tree), "/sub"], own),
                                  (["clamdscan", "--fdpass", "--multiscan", "--no-summary",
                                    "-c", clamd_env["VOK_CLAMD_CONF"], str(tree)], other)):
                    t0 = time.monotonic()
                    p = subprocess.run(cmd, env={**base, **clamd_env}, capture_output=True)
                    into.append(time.monotonic() - t0)
                    if p.returncode != 0:
                        sys.exit(f"{cmd[0]} ended with {p.returncode}: {p.stdout[-500:]}")
            print(f"{n:>4} files {statistics.median(own) * 1000:>22.1f} ms"
                  f"{statistics.median(other) * 1000:>28.1f} ms")
finally:
    if clamd is not None:
        clamd.send_signal(signal.SIGTERM)
        try:
            clamd.wait(30)
        except subprocess.TimeoutExpired:
            clamd.kill()
    shutil.rmtree(root, ignore_errors=True)
