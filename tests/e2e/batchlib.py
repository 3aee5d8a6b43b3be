"""VOKTERM on a board: the assistant's copy of VOKTERM.EXE, batch boards (fake
tools or the real kit) with C:\\DL sorted into C:\\PASSED and C:\\FAILED, its
--report, and nodes of one board testing at once beside a batch
(`run_nodes`, which bench/concurrent_runs.py repeats)."""
import csv
import re
import shutil
import struct
import subprocess
import time

from boardlib import BIN, Board, fake_archive
from kitlib import KIT_SETTINGS, build, eicar, source_tree


class Assistant:
    """VOKTERM.EXE on a board, in C:\\VOKTERM."""

    def __init__(self, board, **settings):
        self.board = board
        self.dir = board.drives["C"] / "VOKTERM"
        self.dir.mkdir(exist_ok=True)
        self.exe = self.dir / "VOKTERM.EXE"
        shutil.copy2(BIN / "VOKTERM.EXE", self.exe)
        if settings:
            self.configure(**settings)

    def configure(self, **fields):
        subprocess.run([str(BIN / "vokpatch"), str(self.exe),
                        *[f"{k}={v}" for k, v in fields.items()]], check=True,
                       capture_output=True)

    def seal(self):
        """(expected size, block offset) from the seal record behind the fields."""
        data = self.exe.read_bytes()
        at = data.find(b"VOKSEAL\0")
        while at >= 0:  # the magic also lies in the code's constants
            size, offset = struct.unpack_from("<QQ", data, at + 8)
            if offset + 168 == at:
                return size, offset
            at = data.find(b"VOKSEAL\0", at + 1)
        raise AssertionError("no seal record")

    def fields(self):
        """The four fields as stored: 42 bytes each."""
        data = self.exe.read_bytes()
        _, offset = self.seal()
        return [data[offset + 42 * i: offset + 42 * (i + 1)] for i in range(4)]

    def run(self, *args, keys=None, env=None, path="/usr/bin:/bin", cwd=None, timeout=60):
        e = {"VOK_PAUSE_SCALE": "0", "PATH": path}
        e.update(env or {})
        kw = {"stdin": None, "input": keys} if keys is not None else {}
        return self.board.run(*args, exe=self.exe, cwd=cwd or self.dir, env=e,
                              timeout=timeout, **kw)


def field(value):
    """The configured record form, as the installer writes it."""
    v = value.encode("cp437")
    return b"\x29" + v + b"\xf9" * (40 - len(v)) + b" "


def good(name="README.TXT"):
    return fake_archive("zip", {name: b"hello"})


DIRS = ("DL", "PASSED", "FAILED")


def batch_board(root, **term_settings):
    root.mkdir(exist_ok=True)
    b = Board(root)
    for d in DIRS:
        (b.drives["C"] / d).mkdir()
    settings = dict(CONFIGURE="C:\\VOKQUO\\VOKQUO.EXE", SOURCEDIR="C:\\DL",
                    PASSINDIR="C:\\PASSED", FAILINGDIR="C:\\FAILED")
    settings.update(term_settings)
    return b, Assistant(b, **settings)


def report(path):
    with open(path, newline="", encoding="cp437") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["name", "exit_code", "verdict", "place", "seconds", "signatures"]
    for r in rows[1:]:
        assert float(r[4]) >= 0
    return {r[0]: tuple(r[1:4]) for r in rows[1:]}


def report_signatures(path):
    """The report's signatures column by file name."""
    with open(path, newline="", encoding="cp437") as f:
        rows = list(csv.reader(f))
    return {r[0]: r[5] for r in rows[1:]}


# --- nodes of one board at once ------------------------------------------------

KINDS = ["zip", "arj", "lha"]


EXT = {"zip": "ZIP", "arj": "ARJ", "lha": "LZH"}


INNER_KIND = {"zip": "arj", "arj": "lha", "lha": "zip"}


SEPARATOR = "* - " * 19 + "* "


def _uploads(tmp_path, b, nodes, batch_files):
    """Alternately infected and clean uploads of every kind, some with the
    EICAR file inside an inner archive; returns {dos path: infected}."""
    work = tmp_path / "make"
    plain = source_tree(work / "plain")
    evil = source_tree(work / "evil")
    (evil / "EVIL.COM").write_bytes(eicar())
    made = {}

    def make(where, name, kind, infected, nested):
        src = evil if infected else plain
        names = ["README.TXT", "SUB/INNER.TXT"] + (["EVIL.COM"] if infected else [])
        if nested:
            inner_kind = INNER_KIND[kind]
            inner = "INNER." + EXT[inner_kind]
            build(inner_kind, src / inner, src, names)
            names = ["README.TXT", inner]
        host = b.host(where) / name
        host.parent.mkdir(parents=True, exist_ok=True)
        build(kind, host, src, names)
        made[where + "\\" + name] = infected

    for i in range(nodes):
        kind = KINDS[i % len(KINDS)]
        infected = i % 2 == 0
        make("C:\\UP", f"{'EVIL' if infected else 'GOOD'}{i}.{EXT[kind]}", kind, infected,
             nested=i % 4 >= 2)
    for i in range(batch_files):
        kind = KINDS[i % len(KINDS)]
        infected = i % 3 == 1
        make("C:\\DL", f"{'BEVIL' if infected else 'BGOOD'}{i}.{EXT[kind]}", kind, infected,
             nested=i % 2 == 1)
    return made


def kit_batch_board(root):
    """A real-kit board with a VOKTERM batch set on C:\\DL, sorting into
    C:\\PASSED and C:\\FAILED."""
    b = Board(root)
    b.drives["K"] = BIN
    b.configure(**KIT_SETTINGS, LOGSIZE="100000000")
    for d in ("DL", "PASSED", "FAILED"):
        (b.drives["C"] / d).mkdir()
    term = Assistant(b, CONFIGURE="C:\\VOKQUO\\VOKQUO.EXE", SOURCEDIR="C:\\DL",
                     PASSINDIR="C:\\PASSED", FAILINGDIR="C:\\FAILED")
    return b, term


def run_nodes(tmp_path, nodes=8, batch_files=3, delays=None, timeout=300):
    """Starts `nodes` testers and one VOKTERM batch at once (each after its
    delay in seconds) and returns what went wrong, as a list of texts."""
    b, term = kit_batch_board(tmp_path)
    made = _uploads(tmp_path, b, nodes, batch_files)
    testers = [p for p in made if p.startswith("C:\\UP\\")]
    delays = delays or [0.0] * (len(testers) + 1)
    env = b.env({"VOK_KIT_TIMEOUT": "120", "VOK_PAUSE_SCALE": "0"})

    jobs = [(d, [str(b.exe), p, "0"], p) for d, p in zip(delays, testers)]
    jobs.append((delays[-1], [str(term.exe)], "VOKTERM"))
    t0 = time.monotonic()
    procs = []
    consoles = tmp_path / "consoles"
    consoles.mkdir()
    for delay, cmd, what in sorted(jobs, key=lambda j: j[0]):
        time.sleep(max(0.0, t0 + delay - time.monotonic()))
        with open(consoles / what.rsplit("\\", 1)[-1], "wb") as out:
            procs.append((what, subprocess.Popen(cmd, env=env, cwd=str(b.drives["C"]),
                                                 stdin=subprocess.DEVNULL, stdout=out,
                                                 stderr=subprocess.STDOUT)))
    codes = {what: p.wait(timeout=timeout) for what, p in procs}

    problems = []
    sysop = set(b.files("C:\\SYSOP"))
    for path, infected in made.items():
        name = path.rsplit("\\", 1)[1]
        vir = name.split(".")[0] + ".VIR"
        at_path = b.host(path).exists()
        if infected:
            if path in codes and codes[path] != 10:
                problems.append(f"{path} (infected) ended {codes[path]}: " +
                                _console_tail(consoles, path))
            if at_path:
                problems.append(f"{path} (infected) still in place")
            if vir not in sysop:
                problems.append(f"{path} (infected) not quarantined as {vir}")
            if name in b.files("C:\\PASSED"):
                problems.append(f"{path} (infected) sorted as passed")
        else:
            if path in codes and codes[path] != 0:
                problems.append(f"{path} (clean) ended {codes[path]}: " +
                                _console_tail(consoles, path))
            where = path if path in codes else "C:\\PASSED\\" + name
            if not b.host(where).exists():
                problems.append(f"{path} (clean) not at {where}")
            if vir in sysop:
                problems.append(f"{path} (clean) quarantined")
    if codes["VOKTERM"] != 0:
        problems.append(f"VOKTERM ended {codes['VOKTERM']}")
    left = b.files("C:\\DL") + b.files("C:\\FAILED")
    if left:
        problems.append(f"batch left {left}")
    if b.workspaces():
        problems.append(f"workspaces left: {b.workspaces()}")
    problems += log_problems(b, made)
    return problems


def _console_tail(consoles, path):
    text = (consoles / path.rsplit("\\", 1)[-1]).read_bytes().decode("cp437", "replace")
    return " | ".join(l for l in text.splitlines()[-12:] if l.strip())


def log_problems(b, made):
    """Every line whole, and every run's header and closing line there once."""
    lines = b.log()
    out = []
    for line in lines:
        if not (line in (" ", SEPARATOR) or line.startswith("TESTING----> ")
                or line.startswith("   ")):
            out.append(f"broken log line {line!r}")
    tested = [m.group(1) for l in lines if (m := re.match(r"TESTING----> (.*) <---- ON ", l))]
    if sorted(tested) != sorted(made):
        out.append(f"log headers {sorted(tested)}")
    cleared = lines.count("      Temp Disk Space Cleared")
    if cleared != len(made):
        out.append(f"{cleared} clearing lines for {len(made)} runs")
    return out
