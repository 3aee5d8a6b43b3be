"""The scratch drive, the workspace on it, and its wipe."""
import fcntl
import os
import subprocess

import pytest

from boardlib import Board, VIRUS, fake_archive, in_order, set_dos_attr, snapshot

NO_ROOM = "   There is Insufficient Drive Space to Test this File"
R, H, S = 0x01, 0x02, 0x04


def workspace_drive(board):
    """The drive whose VOKTEMP.$$$ the extractor ran in."""
    (call,) = [c for c in board.calls("UNZIP") if c["argv"][0] == "-d"]
    for letter, root in board.drives.items():
        if call["cwd"] == str(root / "VOKTEMP.$$$"):
            return letter
    raise AssertionError(call["cwd"])


DATA = fake_archive("zip", {"A.TXT": b"a"})
SIZE = len(DATA)

CASES = [
    # id, FIRSTTEMP, SECTEMP, THIRDTEMP, free space caps, chosen drive (None: no room)
    ("first has room", "D", None, None, {"D": 2 * SIZE + 1}, "D"),
    ("exactly twice is too little", "D", None, None, {"D": 2 * SIZE}, None),
    ("second", "D", "E", None, {"D": 2 * SIZE, "E": 2 * SIZE + 1}, "E"),
    ("third", "D", "E", "C", {"D": 0, "E": 0}, "C"),
    ("C, C, D", "C", "C", "D", {"C": 0}, "D"),
    ("missing drive", "F", "D", None, {}, "D"),
    ("small letter is no drive", "D", "d", "E", {"D": 0}, "E"),
    ("K counts as the second again", "D", "D", "K", {"D": 0}, None),
    ("none with room", "D", "E", "C", {"C": 0, "D": 0, "E": 0}, None),
    ("drive C itself", "C", None, None, {}, "C"),
]


@pytest.mark.parametrize("first,second,third,free,chosen", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_drive_choice(tmp_path, first, second, third, free, chosen):
    board = Board(tmp_path, settings={"FIRSTTEMP": first, "SECTEMP": second,
                                      "THIRDTEMP": third})
    path = board.upload("TEST.ZIP", DATA)
    r = board.run(path, env={f"VOK_FREE_{k}": str(v) for k, v in free.items()})
    assert r.code == 0
    lines = board.run_log()
    if chosen is None:
        assert lines[-1] == NO_ROOM
        assert board.calls("UNZIP")[-1]["argv"][0] == "-t"  # nothing extracted
        assert board.files("C:\\SYSOP") == ["TEST.ZIP"]
        assert board.files("C:\\UP") == []
        assert "Clearing Temporary Workspace" not in r.out
    else:
        assert workspace_drive(board) == chosen
        assert board.tails("SCAN") == [f" {chosen}:\\VOKTEMP.$$$ /a /nomem /noexpire /nobreak /nopause /sub"]
        assert NO_ROOM not in lines
        assert board.files("C:\\UP") == ["TEST.ZIP"]
    for letter in board.drives:
        assert board.workspaces() == []


def test_stale_workspace_is_wiped_first(board, tmp_path):
    """A workspace left behind, with read-only, hidden and system files, deep
    subdirectories, odd host names and links pointing outside: all gone before
    the extraction (the scan would find the old virus), targets untouched."""
    outside = tmp_path / "outside"
    (outside / "deeper").mkdir(parents=True)
    (outside / "KEEP.TXT").write_bytes(b"keep me")
    (outside / "deeper" / "ALSO.TXT").write_bytes(b"and me")
    before = snapshot(outside)

    ws = board.drives["D"] / "VOKTEMP.$$$"
    deep = ws / "SUB1" / "SUB2" / "SUB3"
    deep.mkdir(parents=True)
    for name, attr in [("RO.TXT", R), ("HID.TXT", H), ("SYS.TXT", S), ("ALL.EXE", R | H | S),
                       ("PLAIN.TXT", 0x20), ("a long host name.with.dots", 0x20)]:
        (ws / name).write_bytes(b"old " + VIRUS)
        set_dos_attr(ws / name, attr)
    (deep / "DEEP.TXT").write_bytes(b"deep " + VIRUS)
    set_dos_attr(deep / "DEEP.TXT", R | H)
    set_dos_attr(ws / "SUB1", H | S)
    os.chmod(ws / "SUB1" / "SUB2", 0o555)  # a read-only directory
    os.symlink(outside, ws / "LINKDIR")
    os.symlink(outside / "KEEP.TXT", ws / "LINKFILE.TXT")
    os.symlink(outside, deep / "LINKDEEP")

    path = board.upload("TEST.ZIP", fake_archive("zip", {"NEW.TXT": b"clean"}))
    r = board.run(path)
    assert r.code == 0, r.out
    assert board.files("D:\\") == []
    assert snapshot(outside) == before
    assert (outside / "KEEP.TXT").read_bytes() == b"keep me"


def test_workspace_name_taken_by_a_file(board):
    """A plain file named VOKTEMP.$$$ is no run's workspace: it stays, and the
    run works in its own directory behind that name."""
    (board.drives["D"] / "VOKTEMP.$$$").write_bytes(b"not a directory")
    (board.drives["D"] / "OTHER.TXT").write_bytes(b"other")
    path = board.upload("TEST.ZIP", DATA)
    r = board.run(path)
    assert r.code == 0, r.out
    assert board.calls("SCAN")[0]["cwd"] == str(board.drives["D"] / "VOKTEMP.$$$")
    assert board.files("D:\\") == ["OTHER.TXT", "VOKTEMP.$$$"]
    assert (board.drives["D"] / "VOKTEMP.$$$").read_bytes() == b"not a directory"


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def test_stale_run_workspaces_go_live_ones_stay(board):
    """Only a workspace whose run is gone (its process ended and no one holds
    its lock) is wiped; a live run's, and anything not of the form, stay."""
    d = board.drives["D"]
    dead = dead_pid()
    cases = {  # name: (directory?, locked by us, kept)
        f"VOKTEMP.$$$.{dead}-0badf00d": (True, False, False),
        f"VOKTEMP.$$$.{dead}-00c0ffee": (True, True, True),        # held: its run lives on
        f"VOKTEMP.$$$.{os.getpid()}-0000beef": (True, False, True),  # its owner lives
        f"VOKTEMP.$$$.{dead}-0000cafe": (False, False, True),       # a file
        "VOKTEMP.$$$.OLD": (True, False, True),                   # not of the form
    }
    held = []
    for name, (is_dir, locked, _) in cases.items():
        if is_dir:
            (d / name / "SUB").mkdir(parents=True)
            (d / name / "SUB" / "OLD.TXT").write_bytes(b"old " + VIRUS)
            if locked:
                fd = os.open(d / name, os.O_RDONLY | os.O_DIRECTORY)
                fcntl.flock(fd, fcntl.LOCK_EX)
                held.append(fd)
        else:
            (d / name).write_bytes(b"a file")
    try:
        r = board.run(board.upload("TEST.ZIP", DATA))
    finally:
        for fd in held:
            os.close(fd)
    assert r.code == 0, r.out
    assert sorted(board.files("D:\\")) == sorted(n for n, c in cases.items() if c[2])
    for name, (is_dir, _, kept) in cases.items():
        if kept and is_dir:
            assert (d / name / "SUB" / "OLD.TXT").exists()


def test_clearing_after_a_passed_run(board):
    path = board.upload("TEST.ZIP", fake_archive("zip", {
        "TOP.TXT": b"t", "A\\B\\C\\D\\DEEP.TXT": b"d", "EMPTY": None}))
    r = board.run(path)
    assert r.code == 0
    assert board.run_log()[-1] == "      Temp Disk Space Cleared"
    assert in_order(r.out.splitlines(), [
        "Clearing Temporary Workspace", "Testing of C:\\UP\\TEST.ZIP is complete. ",
        "All VOK Quorvex activity is complete. "])
    assert board.files("D:\\") == []
    assert board.files("C:\\UP") == ["TEST.ZIP"]


def test_inherited_tag_is_not_the_runs_own(board):
    """A tester started from another run's environment makes its own
    workspace: the inherited tag's directory (here one holding a virus, owned
    by a live process) is neither used nor wiped."""
    theirs = board.drives["D"] / "VOKTEMP.$$$.1-00abcdef"
    theirs.mkdir()
    (theirs / "OLD.TXT").write_bytes(b"old " + VIRUS)
    r = board.run(board.upload("TEST.ZIP", DATA), env={"VOK_WORKSPACE_TAG": "1-00abcdef"})
    assert r.code == 0, r.out
    assert (theirs / "OLD.TXT").exists()
    assert board.workspaces() == [str(theirs)]
