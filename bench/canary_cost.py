#!/usr/bin/python3
"""What the scanner's canaries cost: every scan also scans the test string
alone and in a small stored ZIP, and fails unless both are reported.

    bench/canary_cost.py [BUILD_DIR] [PAIRS]

clamscan: one run with the kit's options over an upload's files, with and
without the two canaries in its file list, alternated in PAIRS pairs (default
15), for a tree of 1 and of 200 small files. clamd (when Debian's clamd is
installed): the two extra sessions SCAN.EXE opens after a clean answer, one
canary each, against a daemon started here with the kit's database. Then
SCAN.EXE's whole run on the same trees, for scale. Medians in milliseconds:
CPU time of the process tree for clamscan and SCAN.EXE, wall time for the
clamd sessions (the daemon's work is not ours to count).
"""
import os
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
kit = build / "bin" / "kit"
db = kit / "vok.ndb"
root = Path(tempfile.mkdtemp(prefix="vokcanary."))


def test_string():
    # Put together here, as the kit does, so this file never holds it whole.
    return (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + b"EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")


def canaries(where):
    where.mkdir()
    (where / "CANARY.COM").write_bytes(test_string())
    with zipfile.ZipFile(where / "CANARY.ZIP", "w", zipfile.ZIP_STORED) as z:
        z.writestr("CANARY.COM", test_string())
    return [where / "CANARY.COM", where / "CANARY.ZIP"]


def tree(n):
    d = root / f"tree{n}"
    d.mkdir()
    for i in range(n):
        (d / f"F{i:04d}.TXT").write_bytes(b"Nothing to see here.\r\n" * 50)
    return d


def cpu_ms(argv, **kw):
    """The CPU time (user and system) of one child: steadier than the wall
    clock on a busy machine."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, capture_output=True, **kw)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime) * 1000


def clamscan(files, tmp):
    argv = ["clamscan", "--no-summary", "--infected", "--stdout", "--alert-encrypted",
            f"--tempdir={tmp}", "-d", str(db), "--alert-exceeds-max", "--file-list=/dev/stdin"]
    return cpu_ms(argv, input="".join(f"{f}\n" for f in files).encode())


def paired(a, b):
    xs, ys = [], []
    a(), b()  # warm-up
    for i in range(pairs):
        if i % 2:
            ys.append(b()); xs.append(a())
        else:
            xs.append(a()); ys.append(b())
    return statistics.median(xs), statistics.median(ys)


def row(name, base, more):
    print(f"{name:44s} {base:9.1f} {more:9.1f} {more - base:+8.1f} ({(more / base - 1) * 100:+.1f}%)")


def clamd_sessions(sock, files):
    """One IDSESSION per file, as SCAN.EXE opens for each canary."""
    t0 = time.monotonic()
    for f in files:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        s.sendall(b"zIDSESSION\0zFILDES\0")
        fd = os.open(f, os.O_RDONLY)
        socket.send_fds(s, [b"\0"], [fd])
        os.close(fd)
        reply = b""
        while not reply.endswith(b"\0"):
            got = s.recv(4096)
            if not got:
                break
            reply += got
        s.sendall(b"zEND\0")
        s.close()
        assert b"FOUND" in reply, reply
    return (time.monotonic() - t0) * 1000


def start_clamd():
    clamd = shutil.which("clamd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if not clamd:
        return None, None
    dbdir = root / "db"
    dbdir.mkdir()
    shutil.copy(db, dbdir / "vok.ndb")
    sock = str(root / "clamd.sock")
    conf = root / "clamd.conf"
    conf.write_text(f"LocalSocket {sock}\nDatabaseDirectory {dbdir}\nForeground yes\n"
                    f"TemporaryDirectory {root}\nLogFile {root / 'clamd.log'}\n")
    p = subprocess.Popen([clamd, "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(sock):
            return p, sock
        time.sleep(0.05)
    p.kill()
    return None, None


def main():
    tmp = root / "t"
    tmp.mkdir()
    cans = canaries(root / "c")
    print(f"{'':44s} {'without':>9s} {'with':>9s} {'cost':>8s}")
    for n in (1, 200):
        files = sorted(tree(n).iterdir())
        base, more = paired(lambda: clamscan(files, tmp), lambda: clamscan(files + cans, tmp))
        row(f"clamscan, {n} file(s), kit database", base, more)
    p, sock = start_clamd()
    if p:
        try:
            cost = statistics.median(clamd_sessions(sock, cans) for _ in range(pairs))
            print(f"{'clamd, the two canary sessions':44s} {'':9s} {'':9s} {cost:+8.1f}")
        finally:
            p.terminate()
            p.wait()
    env = {"PATH": os.environ["PATH"], "TMPDIR": str(root)}
    for n in (1, 200):
        d = root / f"tree{n}"
        runs = [cpu_ms([str(kit / "SCAN.EXE"), str(d), "/sub"], env=env) for _ in range(pairs)]
        print(f"{f'SCAN.EXE whole, {n} file(s)':44s} {statistics.median(runs):9.1f}")
    shutil.rmtree(root)


if __name__ == "__main__":
    main()
