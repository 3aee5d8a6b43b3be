"""VOKTERM's host options: the unattended batch (--jobs, --shard, --report)
with the real VOKQUO.EXE, its --check, --help and --version.

The unattended batch must leave every file where the serial batch leaves it;
it only runs testers side by side and reports."""
import os
import signal
import subprocess
import time

import pytest

from boardlib import BIN, Board, fake_archive, install_script_tool
from kitlib import KIT_SETTINGS, build, eicar, source_tree
from batchlib import Assistant, DIRS, batch_board, good, report


def fill(b):
    """A file of every road the serial batch knows."""
    (b.host("C:\\BBS") / "HACK.LST").write_bytes(b"EVIL\r\n")
    b.configure(HACKLIST="C:\\BBS\\HACK.LST")
    for n in ("A.ZIP", "B.ZIP", "C.ZIP", "MY FILE.ZIP"):
        b.upload(n, good(), where="C:\\DL")
    b.upload("BAD.ZIP", fake_archive("zip", {"X.TXT": b"x"}, crc_rc=1), where="C:\\DL")
    b.upload("EVIL.ZIP", good(), where="C:\\DL")
    b.upload("SAME.ZIP", good(), where="C:\\DL")
    b.upload("SAME.ZIP", b"the older copy", where="C:\\PASSED")
    (b.drives["C"] / "DL" / "SUB").mkdir()


def tree(b):
    return {d: b.files("C:\\" + d) for d in DIRS + ("SYSOP",)}


EXPECTED = {
    "A.ZIP": ("0", "passed", "C:\\PASSED\\A.ZIP"),
    "B.ZIP": ("0", "passed", "C:\\PASSED\\B.ZIP"),
    "C.ZIP": ("0", "passed", "C:\\PASSED\\C.ZIP"),
    "MY FILE.ZIP": ("0", "passed", "C:\\PASSED\\MY FILE.ZIP"),
    "BAD.ZIP": ("15", "failed", "C:\\FAILED\\BAD.ZIP"),
    "EVIL.ZIP": ("4", "failed", "moved by the tester"),
    "SAME.ZIP": ("0", "passed", "deleted, as C:\\PASSED\\SAME.ZIP was there"),
}


def test_parallel_batch_leaves_every_file_where_the_serial_one_does(tmp_path):
    serial, sterm = batch_board(tmp_path / "serial")
    fill(serial)
    assert sterm.run().code == 0
    par, pterm = batch_board(tmp_path / "par")
    fill(par)
    r = pterm.run("--jobs", "4", "--report", str(tmp_path / "r.csv"))
    assert r.code == 0, r.out + r.err
    assert tree(par) == tree(serial)
    assert tree(par)["DL"] == ["SUB"]  # a directory cannot be sorted: not tested
    assert (par.host("C:\\PASSED") / "SAME.ZIP").read_bytes() == b"the older copy"
    assert report(tmp_path / "r.csv") == EXPECTED
    lines = r.out.splitlines()
    assert "C:\\DL contains 7 files to be tested." in lines
    assert "7 of 7 done, 5 passed, 2 failed" in lines[-4]
    assert lines[-3].startswith("7 files tested in ") and lines[-3].endswith(
        ": 5 passed, 2 failed.")
    assert lines[-2:] == ["Check your VOKQUO.LOG for an explanation",
                          "Report written to " + str(tmp_path / "r.csv")]
    # No pauses, no per-file lines of the serial batch.
    assert not any(" is 1 of " in l or "has passed testing" in l for l in lines)


# A tester that passes only when all eight are running at once.
BARRIER = """import pathlib, time
d = pathlib.Path(os.environ['VOK_FAKE_DIR']) / 'started'
d.mkdir(exist_ok=True)
(d / str(os.getpid())).touch()
end = time.monotonic() + 20
while len(list(d.iterdir())) < 8 and time.monotonic() < end:
    time.sleep(0.02)
sys.exit(0 if len(list(d.iterdir())) >= 8 else 1)
"""


def test_parallel_batch_runs_testers_side_by_side(tmp_path):
    b, term = batch_board(tmp_path, CONFIGURE="C:\\TOOLS\\SLOWQUO.EXE")
    install_script_tool(b, "SLOWQUO.EXE", BARRIER)
    for i in range(8):
        b.upload(f"F{i}.ZIP", b"x", where="C:\\DL")
    r = term.run("--jobs=8", timeout=60)
    assert r.code == 0, r.err
    assert b.files("C:\\PASSED") == [f"F{i}.ZIP" for i in range(8)]
    assert sorted(b.tails("SLOWQUO")) == [f" C:\\DL\\F{i}.ZIP 0" for i in range(8)]


def test_copies_to_another_drive_while_testers_run(tmp_path):
    # Each copy runs the interpreter while other testers are still running.
    b, term = batch_board(tmp_path, PASSINDIR="E:\\PASSED")
    (b.drives["E"] / "PASSED").mkdir()
    for i in range(6):
        b.upload(f"F{i}.ZIP", good(), where="C:\\DL")
    r = term.run("--jobs", "3", "--report", str(tmp_path / "r.csv"))
    assert r.code == 0, r.out + r.err
    assert b.files("E:\\PASSED") == [f"F{i}.ZIP" for i in range(6)]
    assert b.files("C:\\DL") == []
    assert report(tmp_path / "r.csv") == {
        f"F{i}.ZIP": ("0", "passed", f"E:\\PASSED\\F{i}.ZIP") for i in range(6)}


def test_stopped_batch_leaves_the_untested_files_in_sourcedir(tmp_path):
    b, term = batch_board(tmp_path, CONFIGURE="C:\\TOOLS\\SLOWQUO.EXE")
    install_script_tool(b, "SLOWQUO.EXE", "import time\ntime.sleep(30)\n")
    for i in range(6):
        b.upload(f"F{i}.ZIP", b"x", where="C:\\DL")
    env = b.env({"VOK_PAUSE_SCALE": "0", "PATH": "/usr/bin:/bin"})
    p = subprocess.Popen([str(term.exe), "--jobs", "2", "--report", str(tmp_path / "r.csv")],
                         env=env, cwd=term.dir, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while len(b.calls("SLOWQUO")) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=20)
    assert p.returncode == 1
    assert b.files("C:\\DL") == [f"F{i}.ZIP" for i in range(6)]
    assert b.files("C:\\FAILED") == [] and b.files("C:\\PASSED") == []
    assert "Interrupted: 6 files were not tested" in out.decode("cp437")
    rows = report(tmp_path / "r.csv")
    assert {v[1] for v in rows.values()} == {"interrupted"}


def test_eicar_in_a_parallel_batch_is_never_passed(tmp_path):
    b, term = batch_board(tmp_path)
    b.drives["K"] = BIN
    b.configure(**KIT_SETTINGS)
    plain = source_tree(tmp_path / "plain")
    evil = source_tree(tmp_path / "evil")
    (evil / "EVIL.COM").write_bytes(eicar())
    for i in range(4):
        build("zip", b.host("C:\\DL") / f"GOOD{i}.ZIP", plain)
    build("zip", b.host("C:\\DL") / "VIRUS.ZIP", evil, ["README.TXT", "EVIL.COM"])
    r = term.run("--jobs", "5", "--report", str(tmp_path / "r.csv"),
                 env={"VOK_KIT_TIMEOUT": "120"}, timeout=300)
    assert r.code == 0, r.out + r.err
    rows = report(tmp_path / "r.csv")
    assert rows["VIRUS.ZIP"] == ("10", "failed", "moved by the tester")
    assert "VIRUS.ZIP" not in b.files("C:\\PASSED")
    assert "VIRUS.VIR" in b.files("C:\\SYSOP")
    assert b.files("C:\\PASSED") == [f"GOOD{i}.ZIP" for i in range(4)]


def test_two_shards_on_two_drive_maps_make_one_run(tmp_path):
    """Two hosts share the file base (drive F on both) and each has its own
    board drive and scratch drive; together they do what one run does."""
    def base(root):
        for d in DIRS:
            (root / d).mkdir(parents=True)
        for i in range(24):
            data = fake_archive("zip", {"X.TXT": b"x"}, crc_rc=1) if i % 5 == 0 else good()
            (root / "DL" / f"U{i:02d}.ZIP").write_bytes(data)

    def host(name, files):
        (tmp_path / name).mkdir()
        b = Board(tmp_path / name)
        b.drives["F"] = files
        return b, Assistant(b, CONFIGURE="C:\\VOKQUO\\VOKQUO.EXE", SOURCEDIR="F:\\DL",
                            PASSINDIR="F:\\PASSED", FAILINGDIR="F:\\FAILED")

    shared, alone = tmp_path / "shared", tmp_path / "alone"
    base(shared)
    base(alone)
    procs = []
    for k in (1, 2):
        b, term = host(f"host{k}", shared)
        env = b.env({"VOK_PAUSE_SCALE": "0", "PATH": "/usr/bin:/bin"})
        procs.append(subprocess.Popen(
            [str(term.exe), "--jobs", "3", "--shard", f"{k}/2", "--report",
             str(tmp_path / f"shard{k}.csv")], env=env, cwd=term.dir,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, out + err
    b, term = host("one", alone)
    assert term.run("--jobs", "3", "--report", str(tmp_path / "one.csv")).code == 0

    one = report(tmp_path / "one.csv")
    s1, s2 = report(tmp_path / "shard1.csv"), report(tmp_path / "shard2.csv")
    assert s1 and s2 and not set(s1) & set(s2)
    assert {**s1, **s2} == one
    assert len(one) == 24
    for d in DIRS:
        assert sorted(os.listdir(shared / d)) == sorted(os.listdir(alone / d)), d
    assert os.listdir(shared / "DL") == []


def test_help_and_version(batch):
    _, term = batch
    for args, want in ((["--help"], "--jobs N"), (["--version"], "VOKTERM.EXE 5.0\n")):
        r = term.run(*args)
        assert r.code == 0 and r.err == ""
        assert want in r.out


@pytest.mark.parametrize("args", [
    ["--jobs"], ["--jobs", "0"], ["--jobs", "x"], ["--shard", "3/2"], ["--shard", "0/2"],
    ["--shard", "1"], ["--report="], ["--jobs", "2", "--jobs", "3"], ["--check", "X"],
    ["--frobnicate"], ["--jobs", "2", "C"]])
def test_bad_host_options_test_nothing(batch, args):
    board, term = batch
    board.upload("A.ZIP", good(), where="C:\\DL")
    r = term.run(*args)
    assert r.code == 2 and "VOKTERM.EXE: " in r.err
    assert board.files("C:\\DL") == ["A.ZIP"] and board.log() is None


@pytest.fixture
def batch(tmp_path):
    return batch_board(tmp_path)


def check_lines(r):
    return [l for l in r.out.splitlines() if l.startswith(("ok ", "FAIL "))]


def test_check_of_a_wired_assistant(batch):
    board, term = batch
    r = term.run("--check")
    assert r.code == 0, r.out
    lines = check_lines(r)
    assert not [l for l in lines if l.startswith("FAIL")]
    for key in ("CONFIGURE C:\\VOKQUO\\VOKQUO.EXE is ", "SOURCEDIR C:\\DL ", "PASSINDIR C:\\PASSED ",
                "FAILINGDIR C:\\FAILED ", "COMSPEC "):
        assert any(l.startswith("ok " + key) for l in lines), key
    assert "(VOKQUO.EXE 5.0)" in r.out


@pytest.mark.parametrize("settings, env, fails", [
    ({"CONFIGURE": "C:\\VOKQUO\\NOSUCH.EXE"}, {}, "FAIL CONFIGURE C:\\VOKQUO\\NOSUCH.EXE cannot be run"),
    ({"CONFIGURE": "Q:\\VOKQUO.EXE"}, {}, "map drive Q with VOK_DRIVE_Q"),
    ({"SOURCEDIR": "C:\\NOWHERE"}, {}, "FAIL SOURCEDIR C:\\NOWHERE is not a directory"),
    ({"SOURCEDIR": "C:"}, {}, "FAIL SOURCEDIR C: is a drive root"),
    ({"PASSINDIR": "C:\\DL"}, {}, "FAIL SOURCEDIR C:\\DL is also PASSINDIR"),
    ({"PASSINDIR": "Q:\\PASSED"}, {}, "FAIL PASSINDIR Q:\\PASSED: drive Q is not mapped"),
    ({"FAILINGDIR": "C:\\DL\\A.ZIP"}, {}, "FAIL FAILINGDIR C:\\DL\\A.ZIP is not a directory"),
    ({}, {"COMSPEC": None}, "FAIL COMSPEC is unset: copies to a PASSINDIR or FAILINGDIR"),
])
def test_check_names_each_wiring_mistake(batch, settings, env, fails):
    board, term = batch
    board.upload("A.ZIP", good(), where="C:\\DL")
    term.configure(**settings)
    r = term.run("--check", env=env)
    assert r.code == 1
    assert any(fails in l for l in check_lines(r)), r.out
    assert board.files("C:\\DL") == ["A.ZIP"] and board.log() is None


def test_check_of_an_unconfigured_assistant(tmp_path):
    b = Board(tmp_path)
    term = Assistant(b)
    r = term.run("--check")
    assert r.code == 1
    fails = [l for l in check_lines(r) if l.startswith("FAIL")]
    assert [l.split()[1] for l in fails] == ["CONFIGURE", "SOURCEDIR", "PASSINDIR", "FAILINGDIR"]
    assert "VOKTERM.EXE C" in fails[0]
    r = term.run("--jobs", "2")
    assert r.code == 1 and "not configured" in r.err
