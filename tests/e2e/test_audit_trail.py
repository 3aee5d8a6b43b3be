"""VOKQUO.JSONL: one whole JSON record per run beside the log, whatever the
run's end, and whole under many nodes at once."""
import hashlib
import json
import re
import subprocess
import time

import pytest

from boardlib import VIRUS, Board, fake_archive
from kitlib import build, eicar, kit_board, run, source_tree

ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")


def records(path):
    text = path.read_text(encoding="utf-8")
    assert text.endswith("\n")
    return [json.loads(l) for l in text.splitlines()]


def audit(b):
    return records(b.host("C:\\BBS") / "VOKQUO.JSONL")


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_a_passed_upload_is_recorded_as_it_lies(tmp_path):
    b = kit_board(tmp_path)
    up = build("zip", b.host("C:\\UP") / "GOOD.ZIP", source_tree(tmp_path / "src"))
    r = run(b, "C:\\UP\\GOOD.ZIP")
    assert r.code == 0, r.out
    [rec] = audit(b)
    assert ISO.match(rec["time"]), rec["time"]
    assert rec["node"]["port"] == "0" and rec["node"]["pid"] > 0
    assert rec["upload"] == {"dos": "C:\\UP\\GOOD.ZIP", "host": str(up)}
    assert rec["kind"] == "zip"
    # What the board now offers: the stamped archive, not the bytes as uploaded.
    assert rec["size"] == up.stat().st_size and rec["sha256"] == sha(up)
    assert rec["ended"] == {"where": "in place", "dos": "C:\\UP\\GOOD.ZIP", "host": str(up)}
    assert rec["exit"] == {"code": 0, "after_contract": 0}
    assert [s["step"] for s in rec["steps"]] == [
        "hack list", "kind", "integrity", "workspace", "extraction", "virus scan", "imbedded",
        "files added"]
    assert all(s["outcome"] == "passed" for s in rec["steps"])
    assert rec["findings"] == [] and rec["seconds"] > 0


def test_an_infected_upload_names_the_signature_and_where_it_went(tmp_path):
    b = kit_board(tmp_path)
    src = source_tree(tmp_path / "src")
    (src / "SUB" / "EVIL.COM").write_bytes(eicar())
    build("zip", b.host("C:\\UP") / "BAD.ZIP", src, names=("README.TXT", "SUB/EVIL.COM"))
    r = run(b, "C:\\UP\\BAD.ZIP")
    assert r.code == 10, r.out
    [rec] = audit(b)
    moved = b.host("C:\\SYSOP") / "BAD.VIR"
    assert rec["ended"] == {"where": "moved", "dos": "C:\\SYSOP\\BAD.VIR", "host": str(moved)}
    assert rec["sha256"] == sha(moved)
    assert rec["steps"][-1] == {"step": "virus scan", "outcome": "ended 10"}
    assert rec["findings"], rec
    assert all("EICAR" in f["signature"].upper() for f in rec["findings"]), rec["findings"]
    assert any(f["file"].endswith("EVIL.COM") for f in rec["findings"]), rec["findings"]


@pytest.mark.parametrize("setting, where", [
    ("off", None),
    ("HOST", "elsewhere/audit.jsonl"),
    ("C:\\SYSOP\\AUDIT.JSONL", "c/SYSOP/AUDIT.JSONL"),
])
def test_the_trail_moves_or_stops_by_setting(tmp_path, setting, where):
    b = Board(tmp_path)
    value = setting
    if setting == "HOST":
        (tmp_path / "elsewhere").mkdir()
        value = str(tmp_path / where)
    b.upload("A.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = b.run("C:\\UP\\A.ZIP", env={"VOK_AUDIT_LOG": value})
    assert r.code == 0
    assert not (b.host("C:\\BBS") / "VOKQUO.JSONL").exists()
    if where:
        [rec] = records(tmp_path / where)
        assert rec["upload"]["dos"] == "C:\\UP\\A.ZIP"


def test_the_trail_is_rotated_with_the_log(tmp_path):
    b = Board(tmp_path, settings={"LOGSIZE": "300"})
    names = ("ONE.ZIP", "TWO.ZIP", "THREE.ZIP", "FOUR.ZIP")
    for name in names:
        b.upload(name, fake_archive("zip", {"A.TXT": b"a"}))
        assert b.run("C:\\UP\\" + name).code == 0
    bbs = b.host("C:\\BBS")
    assert sorted(p.name for p in bbs.iterdir()) == [
        "VOKQUO.JSONL", "VOKQUO.LOG", "VOKQUO.OLD", "VOKQUO.OLD.JSONL"]
    # Each log and its trail tell of the same runs, and no run is in both.
    told = []
    for log, trail in (("VOKQUO.LOG", "VOKQUO.JSONL"), ("VOKQUO.OLD", "VOKQUO.OLD.JSONL")):
        in_log = re.findall(r"TESTING----> (\S+) <----", (bbs / log).read_text("cp437"))
        in_trail = [r["upload"]["dos"] for r in records(bbs / trail)]
        assert in_trail == in_log and in_trail
        told += in_trail
    assert len(set(told)) == len(told)


def test_sixteen_nodes_at_once_leave_sixteen_whole_records(tmp_path):
    b = Board(tmp_path)
    names = [f"N{i:02d}" + "X" * 40 + ".ZIP" for i in range(16)]
    for i, n in enumerate(names):
        b.upload(n, fake_archive("zip", {"A.TXT": b"a"}) if i % 2 else b"text " + VIRUS)
    procs = [subprocess.Popen([str(b.exe), "C:\\UP\\" + n, str(i % 8 + 1)], env=b.env(),
                              cwd=str(b.drives["C"]), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for i, n in enumerate(names)]
    deadline = time.monotonic() + 120
    for p in procs:
        p.wait(timeout=max(1, deadline - time.monotonic()))
    recs = audit(b)
    assert len(recs) == 16
    assert sorted(r["upload"]["dos"] for r in recs) == sorted("C:\\UP\\" + n for n in names)
    assert len({r["node"]["pid"] for r in recs}) == 16
    for r in recs:
        infected = int(r["upload"]["dos"][7:9]) % 2 == 0
        assert r["exit"]["code"] == (10 if infected else 0), r
        assert r["ended"]["where"] == ("moved" if infected else "in place"), r
