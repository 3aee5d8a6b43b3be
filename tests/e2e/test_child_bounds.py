"""Every child is bounded: a configured tool that never ends is ended with
whatever it started, after VOK_EXEC_TIMEOUT seconds, and its step fails."""
import os
import signal
import subprocess
import time

import pytest

from boardlib import BIN, Board, VIRUS, fake_archive
from kitlib import eicar


# Long enough for the fake tool (a Python script) to start and record its
# pids on a loaded machine: killed before that, it proves nothing.
LIMIT = "3"


def hung_pids(board):
    p = board.tool_dir / "hung.pids"
    return [int(x) for x in p.read_text().split()] if p.exists() else []


def running(pid):
    """Neither gone nor a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def assert_all_ended(pids):
    assert pids, "the hanging tool never started"
    deadline = time.monotonic() + 5
    while any(running(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [p for p in pids if running(p)] == []


# The judge hangs; the upload carries the EICAR string and the fake tools'
# virus marker, so a stage taken as passed would let a virus through.
@pytest.mark.parametrize("hang, code, left_in", [
    ("UNZIP:-t", 15, "C:\\UP"),    # the integrity test fails: upload in place, not 0
    ("UNZIP:-d", 0, "C:\\SYSOP"),  # cannot be extracted: moved as .VOK
    ("SCAN", 10, "C:\\SYSOP"),     # the scan fails: quarantined as .VIR
])
def test_hung_judge_fails_its_step(tmp_path, hang, code, left_in):
    board = Board(tmp_path)
    data = fake_archive("zip", {"EVIL.COM": eicar() + VIRUS})
    path = board.upload("TEST.ZIP", data)
    r = board.run(path, env={"VOK_EXEC_TIMEOUT": LIMIT, "VOK_FAKE_HANG": hang})
    assert r.code == code
    assert not (r.code == 0 and board.files("C:\\UP") == ["TEST.ZIP"])
    where = board.files(left_in)
    assert len(where) == 1 and where[0].startswith("TEST.")
    assert_all_ended(hung_pids(board))
    role = hang.split(":")[0]
    assert f"      C:\\TOOLS\\{role}.EXE ran past its time limit ({LIMIT} seconds) and was ended" \
        in board.run_log()


def test_hung_comment_tool_behind_the_interpreter(board):
    """The stamp goes through vokcmd: the tester ends the interpreter's group,
    and the interpreter ends its own child's, so nothing is left running."""
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"clean"}))
    r = board.run(path, env={"VOK_EXEC_TIMEOUT": LIMIT, "VOK_FAKE_HANG": "ZIP:-z"})
    assert r.code == 0  # the comment step's code is never read
    assert "      Stripping Old Comment " in board.run_log()
    assert_all_ended(hung_pids(board))


def test_vokcmd_bounds_its_own_children(board):
    env = board.env({"VOK_EXEC_TIMEOUT": LIMIT, "VOK_FAKE_HANG": "ZIP"})
    p = subprocess.run([str(BIN / "vokcmd"), "/c", "C:\\TOOLS\\ZIP.EXE", "-z", "X.ZIP"], env=env,
                       cwd=board.root, capture_output=True, timeout=30)
    assert p.returncode != 0
    assert b"VOK_EXEC_TIMEOUT" in p.stderr
    assert_all_ended(hung_pids(board))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_ended_tester_takes_its_children_along(board, sig):
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"clean"}))
    p = subprocess.Popen([str(board.exe), path], env=board.env({"VOK_FAKE_HANG": "SCAN"}),
                         cwd=board.drives["C"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while len(hung_pids(board)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        pids = hung_pids(board)
        p.send_signal(sig)
        assert p.wait(timeout=10) == -sig
    finally:
        p.kill()
        p.wait()
    assert_all_ended(pids)
    assert os.path.exists(board.host(path))  # the upload is not lost
