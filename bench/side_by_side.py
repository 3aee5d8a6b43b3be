#!/usr/bin/python3
"""The tester's own cost, side by side with the limit.

Each row runs the tester (or the batch assistant, or the wipe) and a plain
shell script that makes the same tool calls directly with Debian's real kit:
`zip -z`, `unzip -t`, `unzip -o` into a directory, `clamscan -r` with the
kit's options, `rm -rf`. Runs are paired and alternated (A B, B A, ...) after
a warm-up; each row prints both wall medians and the median of the pair
ratios with their [min..max], the same for the CPU time of each whole process
tree (steadier on a busy machine), against the row's goal.

    bench/side_by_side.py [--build DIR] [--runs N] [--rows a,b,...] [--list]
                          [--profile ROW,...] [--term-sizes 200,...] [--jobs-files N]
                          [--emit DIR] [--against DIR]

--emit DIR writes, for each chosen upload row, a script that runs the tester
and one that runs the plain script (each putting its upload back first) and
prints the farm-bench line that pairs them.

--against DIR pairs, for each chosen upload row, this build's tester with
the tester of another build (say, main's before a change), in place of the
plain script: the change's own cost or gain, run against run.

--profile shows, for an upload row, each program's own CPU in the tester's
run and in the plain script's (recorded as each process exits; a tool the
kit confines with Landlock cannot write its record and is missing), and the
tester's own system calls.

The rows of 500 and 5,000 files and the tree hold many copies of one text,
which the kit's scanner scans once; the rows KEYu hold as many files, each
unlike the others.

Each upload row KEY also has a row KEY+outside: the tester against a plain
script whose first scan also takes the upload's bytes outside its entries,
raw, as the kit's scanner cuts them (build/bench/vok_outside_cut), so the
tester's own cost and the scan's are shown apart. The row zip100k runs a
clean ZIP of 100,000 files once and says whether it passes.

Also printed: VOKTERM's own CPU per file with a stand-in tester that passes
at once (its pauses scaled away, VOK_PAUSE_SCALE=0), the tester's own peak
memory against the number of entries, and, where VOKTERM takes --jobs, the
parallel batch against the serial one.
"""
import argparse
import io
import os
import random
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

COMMENT = "Tested By VOK Quorvex Version 5.0"
TEXT = b"line of text\r\n" * 40


def timed(argv, **kw):
    """Wall and CPU seconds (the whole process tree's user and system time) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    p = subprocess.run(argv, **kw)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return p, (wall, cpu)


def rand_bytes(seed, n):
    # Fixed, and no archive signature at the front.
    return b"DATA" + random.Random(seed).randbytes(n - 4)


def make_zip(entries):
    """entries: (name, bytes) pairs; a name ending in "/" is a directory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def flat(n, data=lambda i: TEXT):
    return [(f"F{i:05d}.TXT", data(i)) for i in range(n)]


# name: (label, goal, entries of the upload, inner ZIPs to handle)
def upload_rows():
    inner = [(f"INNER{k}.ZIP", make_zip(flat(100))) for k in range(3)]
    chain = []
    path = ""
    for d in range(60):
        path += f"D{d:02d}/"
        chain.append((path + "F.TXT", TEXT))
    tree = [(f"D{d:03d}/F{i:02d}.TXT", TEXT) for d in range(200) for i in range(50)]
    # The rows above hold many copies of one text, which a scanner may scan
    # once; in these every file differs.
    unique = lambda i: b"file %d\r\n" % i + TEXT
    tree_u = [(f"D{d:03d}/F{i:02d}.TXT", unique(d * 50 + i)) for d in range(200) for i in range(50)]
    return {
        "zip200": ("5 MB ZIP, 200 files", 1.05,
                   [(f"F{i:04d}.DAT", rand_bytes(i, 25000)) for i in range(200)]),
        "zip500": ("500 files", 1.05, flat(500)),
        "zip5000": ("5,000 files", 1.05, flat(5000)),
        "inner3": ("3 inner ZIPs", 1.10, flat(50) + inner),
        "chain60": ("a chain of 60 directories", 1.3, chain),
        "tree10k": ("10,000 files in 200 directories", 1.10, tree),
        "zip500u": ("500 files, each unlike the others", 1.05, flat(500, unique)),
        "zip5000u": ("5,000 files, each unlike the others", 1.05, flat(5000, unique)),
        "tree10ku": ("10,000 files in 200 directories, each unlike the others", 1.10, tree_u),
    }


class Bench:
    def __init__(self, build, root):
        self.build = build
        self.bin = build / "bin"
        self.root = root
        self.c, self.d = root / "c", root / "d"
        for p in (self.c / "BBS", self.c / "SYSOP", self.c / "UP", self.d):
            p.mkdir(parents=True)
        self.exe = self.c / "VOKQUO.EXE"
        shutil.copy2(self.bin / "VOKQUO.EXE", self.exe)
        subprocess.run([str(self.bin / "vokpatch"), str(self.exe), "BOARDNAME=Bench", "COMPORT=0",
                        "BBSDIR=C:\\BBS", "SYSOPDIR=C:\\SYSOP", "FIRSTTEMP=D",
                        "LOGSIZE=10000000", "HACKLIST=", "ZIPPATH=K:\\KIT\\ZIP.EXE",
                        "UNZIPPATH=K:\\KIT\\UNZIP.EXE", "SCANPATH=K:\\KIT\\SCAN.EXE"],
                       check=True, capture_output=True)
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C", "NO_COLOR": "1", "TMPDIR": str(root),
                    "HOME": str(root), "COMSPEC": str(self.bin / "vokcmd"),
                    "VOK_DRIVE_C": str(self.c), "VOK_DRIVE_D": str(self.d),
                    "VOK_DRIVE_K": str(self.bin)}
        self.clam_opts = self.kit_scan_options()

    def kit_scan_options(self):
        """The options the kit hands clamscan, read off one small run through
        clamscan (the kit's libclamav takes the same), so the plain script
        scans the way the kit does (minus its file list: the plain script
        lets clamscan walk with -r)."""
        (self.c / "UP" / "TEST.ZIP").write_bytes(make_zip(flat(2)))
        trace = self.root / "probe.trace"
        subprocess.run(["strace", "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-o",
                        str(trace), str(self.exe), "C:\\UP\\TEST.ZIP"],
                       env={**self.env, "VOK_SCANNER": "clamscan"},
                       cwd=self.c, stdin=subprocess.DEVNULL, capture_output=True, check=False)
        for line in trace.read_text().splitlines():
            m = re.search(r'execve\("[^"]*/clamscan", \[(.*?)\]', line)
            if not m:
                continue
            args = [a.encode().decode("unicode_escape") for a in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))]
            opts = []
            for a in args[1:]:
                if a == "--":
                    break
                if a.startswith("--file-list") or a in ("-r", "-f"):
                    continue
                # The kit's scan makes its own temporary directory and
                # removes it; the plain script gets one of its own.
                if a.startswith("--tempdir="):
                    tmp = self.root / "clamtmp"
                    tmp.mkdir(exist_ok=True)
                    a = f"--tempdir={tmp}"
                opts.append(a)
            return opts
        sys.exit("the kit's scanner was not seen: is SCANPATH wired?")

    # --- one upload row ------------------------------------------------------
    def plain_script(self, upload, inner_names, entries, also_scan=()):
        """The same tool calls as the tester makes, straight; the first scan
        also takes the files `also_scan` (the upload's outside bytes)."""
        ws = self.root / "plainws"
        q = shlex.quote
        # clamscan -r enters 15 directory levels unless told: the kit's scan
        # names every file, however deep.
        clam = " ".join(["clamscan", *map(q, self.clam_opts), "-r", "--max-dir-recursion=100",
                         "--", q(str(ws))])
        lines = ["set -e", f"mkdir {q(str(ws))}"]

        def one(archive, into, extra=()):
            lines.append(f"echo {q(COMMENT)} | zip -q -z {q(archive)} >/dev/null")
            lines.append(f"unzip -tqq -P '' {q(archive)}")
            lines.append(f"mkdir -p {q(into)} && cd {q(into)} && unzip -oqq -P '' {q(archive)}")
            lines.append(" ".join([clam, *(q(str(f)) for f in extra)]))

        one(str(upload), str(ws), also_scan)
        if inner_names:
            # The tester deletes what it cannot test before it opens the inner
            # archives, so their scans read only what is left.
            rest = [q(n) for n, _ in entries if not n.endswith(".ZIP")]
            lines.append(f"cd {q(str(ws))} && rm -f {' '.join(rest)}")
        for name in inner_names:
            one(str(ws / name), str(ws / "inttemp.$$$"))
            lines.append(f"rm -rf {q(str(ws / 'inttemp.$$$'))}")
        lines.append(f"cd / && rm -rf {q(str(ws))}")
        return "\n".join(lines) + "\n"

    def outside_bytes(self, data):
        """The upload's outside bytes and seams as the kit's scanner cuts them
        (made once, outside the timing)."""
        src = self.root / "CUTSRC.ZIP"
        src.write_bytes(data)
        cut, seams = self.root / "OUTSIDE.BIN", self.root / "SEAMS.BIN"
        for f in (cut, seams):
            f.unlink(missing_ok=True)
        subprocess.run([str(self.build / "bench" / "vok_outside_cut"), str(src), str(cut),
                        str(seams)], check=True)
        return [f for f in (cut, seams) if f.exists()]

    def upload_pair(self, data, inner_names, entries, outside=False):
        up = self.c / "UP" / "TEST.ZIP"
        plain_up = self.root / "PLAIN.ZIP"
        script = self.root / "plain.sh"
        also = self.outside_bytes(data) if outside else ()
        script.write_text(self.plain_script(plain_up, inner_names, entries, also))

        def tester():
            up.write_bytes(data)
            p, t = timed([str(self.exe), "C:\\UP\\TEST.ZIP"], env=self.env, cwd=self.c,
                         stdin=subprocess.DEVNULL, capture_output=True)
            if p.returncode != 0:
                sys.exit(f"tester ended {p.returncode}:\n{p.stdout.decode('cp437')[-1500:]}")
            return t

        def plain():
            plain_up.write_bytes(data)
            p, t = timed(["/bin/sh", str(script)], env=self.env, cwd=self.root,
                         stdin=subprocess.DEVNULL, capture_output=True)
            if p.returncode != 0:
                sys.exit(f"plain script ended {p.returncode}: {p.stderr.decode()[-1500:]}")
            return t

        return tester, plain

    def emit(self, where, key, data, inner_names, entries, outside=False):
        """Two scripts for farm-bench: KEY.tester.sh and KEY.plain.sh, each
        putting its upload back first, as the pairs above do."""
        where.mkdir(parents=True, exist_ok=True)
        tmpl = where / f"{key}.zip"
        tmpl.write_bytes(data)
        plain_up = where / f"{key}.PLAIN.ZIP"
        also = self.outside_bytes(data) if outside else ()
        if also:
            kept = []
            for f in also:
                dst = where / f"{key}.{f.name}"
                shutil.copy(f, dst)
                kept.append(dst)
            also = kept
        body = self.plain_script(plain_up, inner_names, entries, also)
        body = body.replace(str(self.root / "plainws"), str(where / f"{key}.ws"))
        q = shlex.quote
        (where / f"{key}.plain.sh").write_text(
            f"cp {q(str(tmpl))} {q(str(plain_up))}\nexec 3>&1 >/dev/null 2>&1\n" + body)
        env = " ".join(f"{k}={q(v)}" for k, v in self.env.items())
        (where / f"{key}.tester.sh").write_text(
            f"cp {q(str(tmpl))} {q(str(self.c / 'UP' / 'TEST.ZIP'))}\ncd {q(str(self.c))}\n"
            f"exec env -i {env} {q(str(self.exe))} 'C:\\UP\\TEST.ZIP' </dev/null >/dev/null 2>&1\n")

    # --- the wipe --------------------------------------------------------------
    def wipe_pair(self, dos_attrs):
        tmpl = self.root / "wipetmpl"
        if tmpl.exists():
            shutil.rmtree(tmpl)
        for dd in range(100):
            sub = tmpl / f"D{dd:03d}"
            sub.mkdir(parents=True)
            for i in range(100):
                f = sub / f"F{i:03d}.TXT"
                f.write_bytes(b"x")
                if dos_attrs:
                    os.setxattr(f, "user.vok.dosattr", b"\x20")
        target = self.d / "WIPE"
        wiper = self.build / "bench" / "vok_wipe_run"

        def fresh():
            if target.exists():
                shutil.rmtree(target)
            subprocess.run(["cp", "-a", str(tmpl), str(target)], check=True)

        def ours():
            fresh()
            _, t = timed([str(wiper), "D:\\WIPE"], env=self.env, cwd=self.d, check=True)
            if target.exists():
                sys.exit("wipe_tree left the tree")
            return t

        def rm():
            fresh()
            return timed(["rm", "-rf", str(target)], check=True)[1]

        return ours, rm

    # --- memory ----------------------------------------------------------------
    def exit_records(self, argv, **kw):
        """Runs argv with a preloaded hook that makes every process, as it exits,
        append its name, own CPU seconds and own peak memory (KiB) to a file;
        returns those records."""
        shim = self.root / "exitrec.so"
        if not shim.exists():
            src = self.root / "exitrec.c"
            src.write_text(r'''
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
__attribute__((destructor)) static void record(void) {
  const char* out = getenv("VOK_BENCH_REC");
  char comm[64] = "";
  FILE* f = fopen("/proc/self/comm", "r");
  if (!out || !f) return;
  if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
  fclose(f);
  comm[strcspn(comm, "\n")] = 0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  /* VmHWM, not ru_maxrss: that one outlives exec and shows the parent's size. */
  long hwm = 0;
  char line[256];
  if ((f = fopen("/proc/self/status", "r"))) {
    while (fgets(line, sizeof line, f))
      if (strncmp(line, "VmHWM:", 6) == 0) hwm = atol(line + 6);
    fclose(f);
  }
  FILE* o = fopen(out, "a");
  if (!o) return;
  fprintf(o, "%s %ld.%06ld %ld.%06ld %ld\n", comm, (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec,
          (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec, hwm);
  fclose(o);
}
''')
            subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", str(shim), str(src)], check=True)
        rec = self.root / "exit.rec"
        rec.unlink(missing_ok=True)
        env = dict(kw.pop("env", self.env), LD_PRELOAD=str(shim), VOK_BENCH_REC=str(rec))
        subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, **kw)
        out = []
        for line in rec.read_text().splitlines() if rec.exists() else []:
            name, user, sys_, rss = line.rsplit(" ", 3)
            out.append((name, float(user) + float(sys_), int(rss)))
        return out

    def peak_kb(self, data):
        """The tester's own peak resident size (not its children's)."""
        (self.c / "UP" / "TEST.ZIP").write_bytes(data)
        recs = self.exit_records([str(self.exe), "C:\\UP\\TEST.ZIP"], cwd=self.c)
        own = [rss for name, _, rss in recs if name.startswith("VOKQUO.EXE")]
        return own[0] if own else None

    # --- the batch assistant -----------------------------------------------------
    def vokterm(self, files, jobs=None, real=False):
        """VOKTERM over `files` uploads; (its own CPU seconds, wall seconds). With
        `real` the uploads are small ZIPs and the tester is VOKQUO.EXE with the
        kit, else a stand-in that passes every file at once."""
        base = self.root / "term"
        if base.exists():
            shutil.rmtree(base)
        c = base / "c"
        for p in ("DL", "PASSED", "FAILED", "VOKTERM", "BBS", "SYSOP"):
            (c / p).mkdir(parents=True)
        upload = make_zip(flat(3)) if real else b"x" * 10
        for i in range(files):
            (c / "DL" / f"U{i:05d}.ZIP").write_bytes(upload)
        tester = "/bin/true"
        if real:
            shutil.copy2(self.exe, c / "VOKQUO.EXE")
            tester = "C:\\VOKQUO.EXE"
        exe = c / "VOKTERM" / "VOKTERM.EXE"
        shutil.copy2(self.bin / "VOKTERM.EXE", exe)
        subprocess.run([str(self.bin / "vokpatch"), str(exe), f"CONFIGURE={tester}",
                        "SOURCEDIR=C:\\DL", "PASSINDIR=C:\\PASSED", "FAILINGDIR=C:\\FAILED"],
                       check=True, capture_output=True)
        env = dict(self.env, VOK_DRIVE_C=str(c), VOK_PAUSE_SCALE="0")
        args = [str(exe)] + (["--jobs", str(jobs)] if jobs else [])
        t0 = time.perf_counter()
        with open(os.devnull, "wb") as null:
            p = subprocess.Popen(args, env=env, cwd=c / "VOKTERM", stdin=subprocess.DEVNULL,
                                 stdout=null, stderr=null)
            # Wait without reaping: the zombie still tells its own CPU time.
            os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
            wall = time.perf_counter() - t0
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            p.wait()
        left = len(list((c / "DL").iterdir()))
        if left:
            sys.exit(f"VOKTERM left {left} files in SOURCEDIR")
        return own, wall

    def takes_jobs(self):
        p = subprocess.run([str(self.bin / "VOKTERM.EXE"), "--help"], capture_output=True,
                           env=self.env, stdin=subprocess.DEVNULL)
        return b"--jobs" in p.stdout + p.stderr


def profile(b, data, key, inner, entries):
    """Where one run's CPU goes, program by program, the tester's and the plain
    script's, then the tester's own system calls."""
    def by_program(recs):
        total, count = {}, {}
        for name, cpu, _ in recs:
            total[name] = total.get(name, 0.0) + cpu
            count[name] = count.get(name, 0) + 1
        return total, count

    up = b.c / "UP" / "TEST.ZIP"
    up.write_bytes(data)
    t_tot, t_cnt = by_program(b.exit_records([str(b.exe), "C:\\UP\\TEST.ZIP"], cwd=b.c))
    plain_up = b.root / "PLAIN.ZIP"
    plain_up.write_bytes(data)
    script = b.root / "plain.sh"
    script.write_text(b.plain_script(plain_up, inner, entries))
    p_tot, p_cnt = by_program(b.exit_records(["/bin/sh", str(script)], cwd=b.root))
    print(f"\nprofile of {key}: CPU by program (each its own, children apart)")
    print("  program          tester run            plain script")
    for name in sorted(set(t_tot) | set(p_tot), key=lambda n: -max(t_tot.get(n, 0), p_tot.get(n, 0))):
        tt = f"{t_cnt.get(name, 0):4d} x {t_tot.get(name, 0) * 1000:8.1f} ms"
        pp = f"{p_cnt.get(name, 0):4d} x {p_tot.get(name, 0) * 1000:8.1f} ms"
        print(f"  {name:14s} {tt}   {pp}")
    print(f"  total          {sum(t_tot.values()) * 1000:15.1f} ms   {sum(p_tot.values()) * 1000:15.1f} ms")
    up.write_bytes(data)
    counts = b.root / "profile.counts"
    subprocess.run(["strace", "-c", "-o", str(counts), str(b.exe), "C:\\UP\\TEST.ZIP"],
                   env=b.env, cwd=b.c, stdin=subprocess.DEVNULL, capture_output=True)
    lines = counts.read_text().splitlines()
    rows = [ln.split() for ln in lines if re.match(r"\s*\d", ln)]
    rows = [r for r in rows if len(r) >= 5 and r[-1] != "total"]
    rows.sort(key=lambda r: -int(r[3]))
    total_calls = sum(int(r[3]) for r in rows)
    print(f"  the tester's own system calls: {total_calls}, most made:")
    for r in rows[:8]:
        print(f"    {r[-1]:18s} {int(r[3]):8d}")


def paired(a, b, runs):
    """Medians of A and B, wall and CPU, and the pair ratios of each."""
    a(), b()  # warm-up
    pairs = []
    for i in range(runs):
        if i % 2 == 0:
            x, y = a(), b()
        else:
            y, x = b(), a()
        pairs.append((x, y))
    med = statistics.median
    return {
        "a": med(x[0] for x, _ in pairs), "b": med(y[0] for _, y in pairs),
        "wall": [x[0] / y[0] for x, y in pairs],
        "cpu": [x[1] / y[1] for x, y in pairs if y[1] > 0],
        "a_cpu": med(x[1] for x, _ in pairs), "b_cpu": med(y[1] for _, y in pairs),
    }


def fmt_s(t):
    return f"{t * 1000:.0f} ms" if t < 10 else f"{t:.2f} s"


def fmt_r(ratios):
    return f"{statistics.median(ratios):.2f} [{min(ratios):.2f}..{max(ratios):.2f}]"


def row(label, m, goal):
    r = statistics.median(m["wall"])
    if goal is None:
        verdict, goal_text = "-", "-"
    else:
        verdict = "met" if r <= goal else f"missed by {(r / goal - 1) * 100:.0f}%"
        goal_text = f"<= {goal}"
    print(f"| {label} | {fmt_s(m['a'])} | {fmt_s(m['b'])} | {fmt_r(m['wall'])} | "
          f"{fmt_s(m['a_cpu'])} / {fmt_s(m['b_cpu'])} = {fmt_r(m['cpu'])} | {goal_text} | {verdict} |",
          flush=True)


def clean_100k(b):
    """A clean ZIP of 100,000 small files: does it pass, and in what time."""
    data = make_zip(flat(100000, lambda i: b"x"))
    up = b.c / "UP" / "TEST.ZIP"
    up.write_bytes(data)
    p, (wall, _) = timed([str(b.exe), "C:\\UP\\TEST.ZIP"], env=b.env, cwd=b.c,
                         stdin=subprocess.DEVNULL, capture_output=True)
    passed = p.returncode == 0 and up.exists()
    found = [ln for ln in p.stdout.decode("cp437").splitlines() if "FOUND" in ln][:1]
    print(f"\nA clean ZIP of 100,000 files ({len(data) // 1024} KiB): "
          f"{'passes' if passed else 'fails'} in {fmt_s(wall)} (exit {p.returncode}"
          f"{', ' + found[0] if found else ''}; goal: passes)", flush=True)


def against(build, other, uploads, chosen, runs):
    """This build's tester (A) and another build's (B) over the same uploads."""
    root = Path(tempfile.mkdtemp(prefix="vokside."))
    try:
        a, b = Bench(build, root / "a"), Bench(other, root / "b")
        print(f"{os.cpu_count()} CPUs, {runs} paired runs a row after a warm-up; "
              f"A = {build}, B = {other}\n")
        print("| work | A | B | wall ratio [min..max] | CPU, A / B = ratio | goal | wall |")
        print("|---|---|---|---|---|---|---|")
        for key, (label, _, entries) in uploads.items():
            if key not in chosen:
                continue
            data = make_zip(entries)
            inner = [n for n, _ in entries if n.endswith(".ZIP")]
            ta, _ = a.upload_pair(data, inner, entries)
            tb, _ = b.upload_pair(data, inner, entries)
            row(label, paired(ta, tb, runs), None)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rows", default="")
    ap.add_argument("--term-sizes", default="200,1000,5000,10000")
    ap.add_argument("--jobs-files", type=int, default=2000)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--profile", default="", help="upload rows to profile after timing them")
    ap.add_argument("--against", default="", help="pair each chosen upload row's tester with "
                    "the tester of this other build, instead of the plain script")
    ap.add_argument("--emit", default="", help="write each chosen upload row's two scripts "
                    "(KEY.tester.sh, KEY.plain.sh) into this directory for farm-bench, and "
                    "keep the board there; nothing is timed")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    uploads = upload_rows()
    names = (list(uploads) + [k + "+outside" for k in uploads] +
             ["wipe", "wipe_attrs", "vokterm", "memory", "zip100k", "jobs"])
    if args.list:
        print("\n".join(names))
        return
    chosen = [r for r in args.rows.split(",") if r] or names
    if args.emit:
        where = Path(args.emit).resolve()
        b = Bench(build, where / "board")
        for key, (label, goal, entries) in uploads.items():
            for k, outside in ((key, False), (key + "+outside", True)):
                if k in chosen:
                    data = make_zip(entries)
                    inner = [n for n, _ in entries if n.endswith(".ZIP")]
                    b.emit(where, k, data, inner, entries, outside)
                    print(f"farm-bench --vs 'sh {where}/{k}.plain.sh' -- sh {where}/{k}.tester.sh"
                          f"   # {label}{', plain + outside bytes' if outside else ''}, goal {goal}")
        return
    if args.against:
        against(build, Path(args.against).resolve(), uploads, chosen, args.runs)
        return
    root = Path(tempfile.mkdtemp(prefix="vokside."))
    try:
        b = Bench(build, root)
        print(f"{os.cpu_count()} CPUs, {args.runs} paired runs a row after a warm-up\n")
        print("| work | tester | plain script | wall ratio [min..max] | CPU, tester / plain = ratio"
              " | goal | wall |")
        print("|---|---|---|---|---|---|---|")
        for key, (label, goal, entries) in uploads.items():
            if key not in chosen:
                continue
            data = make_zip(entries)
            inner = [n for n, _ in entries if n.endswith(".ZIP")]
            row(label, paired(*b.upload_pair(data, inner, entries), args.runs), goal)
            if key in args.profile.split(","):
                profile(b, data, key, inner, entries)
        # The tester against a plain script that also scans the upload's
        # outside bytes, raw, as the kit cuts them: what is left is the
        # tester's own cost, the rows above less that is the scan's.
        for key, (label, goal, entries) in uploads.items():
            if key + "+outside" not in chosen:
                continue
            data = make_zip(entries)
            inner = [n for n, _ in entries if n.endswith(".ZIP")]
            row(label + ", plain script + outside bytes",
                paired(*b.upload_pair(data, inner, entries, outside=True), args.runs), None)
        for key, attrs, goal in (("wipe", False, 1.1), ("wipe_attrs", True, 1.2)):
            if key in chosen:
                label = "wipe_tree, 10,000 files in 100 directories" + (
                    " with DOS attributes" if attrs else "")
                row(label, paired(*b.wipe_pair(attrs), args.runs), goal)
        if "vokterm" in chosen:
            print("\nVOKTERM's own cost per file (stand-in tester that passes at once; goal <= 2 ms):")
            for n in (int(x) for x in args.term_sizes.split(",")):
                reps = 3 if n <= 1000 else 1
                own = statistics.median(b.vokterm(n)[0] for _ in range(reps))
                per = own / n * 1000
                print(f"  {n:6d} files: {per:.2f} ms own CPU per file"
                      f" ({'met' if per <= 2 else 'missed'})", flush=True)
        if "memory" in chosen:
            print("\nThe tester's own peak memory by entries in one directory"
                  " (goal: flat, at most 8 MiB at 100,000):")
            for n in (500, 5000, 20000, 100000):
                kb = b.peak_kb(make_zip(flat(n, lambda i: b"x")))
                print(f"  {n:6d} entries: {kb} KiB" if kb else f"  {n:6d} entries: not measured",
                      flush=True)
        if "zip100k" in chosen:
            clean_100k(b)
        if "jobs" in chosen:
            if not b.takes_jobs():
                print("\nParallel batch: this VOKTERM takes no --jobs; not measured.")
            else:
                n = args.jobs_files
                cpus = os.cpu_count()
                _, serial = b.vokterm(n, real=True)
                _, parallel = b.vokterm(n, jobs=cpus, real=True)
                speedup = serial / parallel
                goal = 0.7 * cpus
                print(f"\nParallel batch, {n} small uploads with the real tester: serial "
                      f"{fmt_s(serial)}, --jobs {cpus} {fmt_s(parallel)}: {speedup:.1f} times "
                      f"(goal >= {goal:.1f}: {'met' if speedup >= goal else 'missed'})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
