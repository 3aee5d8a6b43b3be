"""Nodes of one board testing at once: one drive map, one scratch drive, one
log, the real kit, and a VOKTERM batch beside them. No run may see another's
workspace: every infected upload ends 10 and is quarantined, every clean one
passes and stays.

`run_nodes` is also what bench/concurrent_runs.py repeats."""
import fcntl
import os
import random
import re
import subprocess
import time

import pytest

from conftest import Board, BIN
from test_kit_runs import KIT_SETTINGS
from test_kit_tools import build, eicar, source_tree
from test_vokterm_batch import Assistant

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


def batch_board(root):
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
    b, term = batch_board(tmp_path)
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
    problems += _log_problems(b, made)
    return problems


def _console_tail(consoles, path):
    text = (consoles / path.rsplit("\\", 1)[-1]).read_bytes().decode("cp437", "replace")
    return " | ".join(l for l in text.splitlines()[-12:] if l.strip())


def _log_problems(b, made):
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


def test_nodes_at_once_never_share_a_workspace(tmp_path):
    assert run_nodes(tmp_path) == []


def test_nodes_at_staggered_starts(tmp_path):
    rnd = random.Random(8)
    assert run_nodes(tmp_path, delays=[rnd.uniform(0, 0.5) for _ in range(9)]) == []


def test_nodes_starting_together_rotate_the_log_once(tmp_path):
    """A full log and twelve runs starting at once: it is rotated once, whole,
    and the fresh log holds every line of every run."""
    from conftest import fake_archive
    b = Board(tmp_path, settings={"LOGSIZE": "19999"})
    old = b"old line\r\n" * 2000
    b.log_path().write_bytes(old)
    paths = [b.upload(f"T{i}.ZIP", fake_archive("zip", {"A.TXT": b"a"})) for i in range(12)]
    env = b.env()
    # Every run waits at one gate (a lock we hold), so all of them find the log full.
    gate = tmp_path / "gate"
    gate.touch()
    with open(gate) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        procs = [subprocess.Popen(["flock", "-s", str(gate), str(b.exe), p, "0"], env=env,
                                  cwd=str(b.drives["C"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for p in paths]
        time.sleep(0.5)
    assert [p.wait(timeout=120) for p in procs] == [0] * len(paths)
    assert (b.log_path().parent / "VOKQUO.OLD").read_bytes() == old
    assert _log_problems(b, dict.fromkeys(paths, False)) == []
