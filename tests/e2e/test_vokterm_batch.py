"""VOKTERM's batch run: the real VOKQUO.EXE over every file of SOURCEDIR, each
file sorted into PASSINDIR or FAILINGDIR afterwards, and its usage screen.

`Assistant` (batchlib) puts a copy of VOKTERM.EXE on the board in
C:\\VOKTERM and runs it from there, with the two-second pauses scaled away
(VOK_PAUSE_SCALE=0)."""

import pytest

from boardlib import BIN, Board, fake_archive, in_order
from batchlib import Assistant, good

TITLE = "VOK Quorvex's Terminal Assistant"
MOVED_BY_TESTER = ["VOK Quorvex Failed the file and has already moved it",
                   "Check your VOKQUO.LOG for an explanation"]
KEYS = ("CONFIGURE", "SOURCEDIR", "PASSINDIR", "FAILINGDIR")


@pytest.fixture
def batch(tmp_path):
    b = Board(tmp_path)
    for d in ("DL", "PASSED", "FAILED"):
        (b.drives["C"] / d).mkdir()
    a = Assistant(b, CONFIGURE="C:\\VOKQUO\\VOKQUO.EXE", SOURCEDIR="C:\\DL",
                  PASSINDIR="C:\\PASSED", FAILINGDIR="C:\\FAILED")
    return b, a


def log_uploads(board):
    """Upload paths in the order the tester's log shows them."""
    return [l.split("TESTING----> ")[1].split(" <----")[0]
            for l in (board.log() or []) if l.startswith("TESTING----> ")]


def test_three_passing_files(batch):
    board, term = batch
    for n in ("C.ZIP", "A.ZIP", "B.ZIP"):
        board.upload(n, good(), where="C:\\DL")
    r = term.run()
    assert r.code == 0
    lines = r.out.splitlines()
    assert lines[:4] == [TITLE, "", "Beginning operation on all files in C:\\DL",
                         "C:\\DL contains 3 files to be tested."]
    assert in_order(lines, [
        "A.ZIP is 1 of 3 files to be tested.", "A.ZIP has passed testing by VOK Quorvex.",
        "B.ZIP is 2 of 3 files to be tested.", "B.ZIP has passed testing by VOK Quorvex.",
        "C.ZIP is 3 of 3 files to be tested.", "C.ZIP has passed testing by VOK Quorvex."])
    assert board.files("C:\\PASSED") == ["A.ZIP", "B.ZIP", "C.ZIP"]
    assert board.files("C:\\DL") == []
    assert log_uploads(board) == ["C:\\DL\\A.ZIP", "C:\\DL\\B.ZIP", "C:\\DL\\C.ZIP"]


def test_one_file(batch):
    board, term = batch
    board.upload("ONLY.ZIP", good(), where="C:\\DL")
    r = term.run()
    lines = r.out.splitlines()
    assert "C:\\DL contains 1 file to be tested." in lines
    assert in_order(lines, ["ONLY.ZIP is the only file to be tested.",
                               "ONLY.ZIP has passed testing by VOK Quorvex."])
    assert board.files("C:\\PASSED") == ["ONLY.ZIP"]


@pytest.mark.parametrize("source, count", [("C:\\DL", 0), ("C:\\NOWHERE", -2)])
def test_nothing_to_test(batch, source, count):
    board, term = batch
    term.configure(SOURCEDIR=source)
    r = term.run()
    assert r.code == 0
    assert r.out.splitlines() == [TITLE, "", "Beginning operation on all files in " + source,
                                  f"{source} contains {count} files to be tested."]
    assert board.log() is None  # the tester never ran


def test_hack_listed_file_moved_away_by_the_tester(batch):
    board, term = batch
    (board.host("C:\\BBS") / "HACK.LST").write_bytes(b"EVIL\r\n")
    board.configure(HACKLIST="C:\\BBS\\HACK.LST")
    board.upload("EVIL.ZIP", good(), where="C:\\DL")
    r = term.run()
    assert in_order(r.out.splitlines(), ["EVIL.ZIP is the only file to be tested.",
                                            *MOVED_BY_TESTER])
    assert "has passed" not in r.out
    assert board.files("C:\\DL") == []
    assert board.files("C:\\FAILED") == []
    assert any(n.upper().startswith("EVIL") for n in board.files("C:\\SYSOP"))


def test_crc_failure_left_in_place_is_sorted_to_failingdir(batch):
    board, term = batch
    board.upload("BAD.ZIP", fake_archive("zip", {"X.TXT": b"x"}, crc_rc=1), where="C:\\DL")
    board.upload("OK.ZIP", good(), where="C:\\DL")
    r = term.run()
    lines = r.out.splitlines()
    i = lines.index("BAD.ZIP is 1 of 2 files to be tested.")
    j = lines.index("OK.ZIP is 2 of 2 files to be tested.")
    # Sorted without a word of its own: only the tester's lines lie between.
    assert not any(l in MOVED_BY_TESTER or "has passed" in l or "has failed and moved" in l
                   for l in lines[i + 1:j])
    assert board.files("C:\\FAILED") == ["BAD.ZIP"]
    assert board.files("C:\\PASSED") == ["OK.ZIP"]
    assert board.files("C:\\DL") == []


def test_name_clash_in_passindir_keeps_the_older_copy(batch):
    board, term = batch
    board.upload("SAME.ZIP", b"the older copy", where="C:\\PASSED")
    board.upload("SAME.ZIP", good(), where="C:\\DL")
    r = term.run()
    assert "SAME.ZIP has passed testing by VOK Quorvex." in r.out.splitlines()
    assert board.files("C:\\DL") == []
    assert (board.host("C:\\PASSED") / "SAME.ZIP").read_bytes() == b"the older copy"


def test_passindir_on_another_drive(batch):
    board, term = batch
    (board.drives["E"] / "PASSED").mkdir()
    term.configure(PASSINDIR="E:\\PASSED")
    board.upload("FAR.ZIP", good(), where="C:\\DL")
    r = term.run()
    assert "FAR.ZIP has passed testing by VOK Quorvex." in r.out.splitlines()
    assert board.files("E:\\PASSED") == ["FAR.ZIP"]
    assert board.files("C:\\DL") == []


@pytest.mark.parametrize("how", ["full", "no directory"])
def test_copy_to_other_drive_fails_file_goes_to_source_root(batch, how):
    board, term = batch
    env = {}
    if how == "full":
        (board.drives["E"] / "PASSED").mkdir()
        env["VOK_FREE_E"] = "0"
    term.configure(PASSINDIR="E:\\PASSED")
    data = good()
    board.upload("FULL.ZIP", data, where="C:\\DL")
    r = term.run(env=env)
    assert "FULL.ZIP has passed testing by VOK Quorvex." in r.out.splitlines()
    assert board.files("C:\\DL") == []
    assert (board.drives["C"] / "FULL.ZIP").read_bytes() == data
    assert not (board.drives["E"] / "PASSED" / "FULL.ZIP").exists()


def test_subdirectory_is_counted_and_handed_to_the_tester(batch):
    board, term = batch
    (board.drives["C"] / "DL" / "SUB").mkdir()
    board.upload("A.ZIP", good(), where="C:\\DL")
    r = term.run()
    lines = r.out.splitlines()
    assert "C:\\DL contains 2 files to be tested." in lines
    assert in_order(lines, ["A.ZIP is 1 of 2 files to be tested.",
                               "A.ZIP has passed testing by VOK Quorvex.",
                               "SUB is 2 of 2 files to be tested."])
    assert log_uploads(board) == ["C:\\DL\\A.ZIP", "C:\\DL\\SUB"]
    # Whatever the tester made of it, a directory cannot be sorted: it stays.
    assert board.files("C:\\DL") == ["SUB"]
    assert board.files("C:\\PASSED") == ["A.ZIP"]


def test_file_that_cannot_leave_sourcedir_is_tested_at_every_step(batch):
    board, term = batch
    term.configure(PASSINDIR="C:\\NOSUCH")  # the rename has nowhere to go
    board.upload("A.ZIP", good(), where="C:\\DL")
    board.upload("B.ZIP", good(), where="C:\\DL")
    r = term.run()
    lines = r.out.splitlines()
    assert in_order(lines, ["A.ZIP is 1 of 2 files to be tested.",
                               "A.ZIP has passed testing by VOK Quorvex.",
                               "A.ZIP is 2 of 2 files to be tested.",
                               "A.ZIP has passed testing by VOK Quorvex."])
    assert "B.ZIP" not in r.out
    assert log_uploads(board) == ["C:\\DL\\A.ZIP", "C:\\DL\\A.ZIP"]
    assert board.files("C:\\DL") == ["A.ZIP", "B.ZIP"]


def test_pass_after_the_tester_moved_the_file_writes_no_pass_line(batch):
    board, term = batch
    # No scratch drive with room: the tester moves the upload away and ends with 0.
    board.upload("ROOM.ZIP", good(), where="C:\\DL")
    r = term.run(env={"VOK_FREE_D": "0"})
    lines = r.out.splitlines()
    assert in_order(lines, ["ROOM.ZIP is the only file to be tested.",
                               "VOK Quorvex has failed and moved C:\\DL\\ROOM.ZIP",
                               "Please see your VOKQUO.LOG for an explanation."])
    assert "has passed" not in r.out
    assert board.files("C:\\PASSED") == []


def test_tester_gets_the_full_path_and_a_local_port(batch):
    board, term = batch
    board.install_fake_tool("FAKEQUO.EXE")
    term.configure(CONFIGURE="C:\\TOOLS\\FAKEQUO.EXE")
    board.upload("A.ZIP", b"a", where="C:\\DL")
    board.upload("B.ZIP", b"b", where="C:\\DL")
    board.set_tool_rc("FAKEQUO", 1)  # failed, and left in place
    r = term.run()
    assert board.tails("FAKEQUO") == [" C:\\DL\\A.ZIP 0", " C:\\DL\\B.ZIP 0"]
    assert board.files("C:\\FAILED") == ["A.ZIP", "B.ZIP"]
    assert not any(l in MOVED_BY_TESTER for l in r.out.splitlines())


@pytest.mark.parametrize("jobs", [(), ("--jobs", "2")])
@pytest.mark.parametrize("tester, ends", [
    ("VOKQUO.EXE", "C:\\SYSOP"),   # the real one moves it away and ends 0
    ("FAKEQUO.EXE", "C:\\FAILED"),  # one that fails it and leaves it there
])
def test_read_only_file_is_never_taken_for_moved_or_passed(batch, tester, ends, jobs):
    from kitlib import KIT_SETTINGS, eicar
    board, term = batch
    board.drives["K"] = BIN
    board.configure(**KIT_SETTINGS)
    if tester == "FAKEQUO.EXE":
        board.install_fake_tool(tester)
        board.set_tool_rc("FAKEQUO", 5)
        term.configure(CONFIGURE="C:\\TOOLS\\" + tester)
    board.upload("RO.ZIP", fake_archive("zip", {"EVIL.COM": eicar()}), where="C:\\DL")
    board.host("C:\\DL\\RO.ZIP").chmod(0o444)
    r = term.run(*jobs)
    assert r.code == 0
    assert "has passed" not in r.out
    assert board.files("C:\\DL") == [] and board.files("C:\\PASSED") == []
    assert board.files(ends) == ["RO.ZIP"]
    serial_fake = tester == "FAKEQUO.EXE" and not jobs
    assert not (serial_fake and any(l in MOVED_BY_TESTER for l in r.out.splitlines())), r.out


def test_tester_that_cannot_start_sends_files_to_failingdir(batch):
    board, term = batch
    term.configure(CONFIGURE="C:\\VOKQUO\\MISSING.EXE")
    board.upload("A.ZIP", good(), where="C:\\DL")
    r = term.run()
    assert r.code == 0
    assert board.files("C:\\FAILED") == ["A.ZIP"]


def test_blank_in_a_host_name_reaches_the_tester_whole(batch):
    board, term = batch
    board.upload("MY FILE.ZIP", good(), where="C:\\DL")
    r = term.run()
    assert "MY FILE.ZIP has passed testing by VOK Quorvex." in r.out.splitlines()
    assert log_uploads(board) == ["C:\\DL\\MY FILE.ZIP"]
    assert board.files("C:\\PASSED") == ["MY FILE.ZIP"]


@pytest.mark.parametrize("args", [("X",), ("CC",), ("/?", "C")])
def test_usage_screen(batch, args):
    board, term = batch
    board.upload("A.ZIP", good(), where="C:\\DL")
    r = term.run(*args)
    assert r.code == 0
    assert r.out.splitlines() == [
        TITLE, "",
        'This program accepts only a single parameter of "C"',
        'Enter "VOKTERM.EXE C" to configure the program.',
        'Enter "VOKTERM.EXE" to run the program']
    assert board.files("C:\\DL") == ["A.ZIP"]
