"""VOKTERM's installer, scripted through standard input: it finds the tester,
asks for the three directories, shows them for correction and writes them
into its own executable, which the next start reads back."""
import os

import pytest

from boardlib import Board
from batchlib import Assistant, field

WELCOME = "Welcome to VOK Quorvex's Terminal Assistant INSTALL"
MODIFIED = [" VOKTERM.EXE has been modified!!!", "",
            " As a result, this configuration program will not be able",
            " to modify the necessary information.", "",
            " If the file has been \"PkLited\", \"Unliting\" it should solve",
            " this problem. Otherwise extract the original \"VOKTERM.EXE\"",
            " from the distribution archive and try again.", "",
            " Press any key to exit...  "]
UNCONFIGURED = [b"\x29" + k.encode() + b" " * (41 - len(k))
                for k in ("CONFIGURE", "SOURCEDIR", "PASSINDIR", "FAILINGDIR")]
TESTER = "C:\\VOKQUO\\VOKQUO.EXE"


@pytest.fixture
def setup(tmp_path):
    b = Board(tmp_path)
    for d in ("DL", "PASSED", "FAILED", "OTHER"):
        (b.drives["C"] / d).mkdir()
    a = Assistant(b)
    # The tester is found along PATH (host directories, ":"-separated).
    a.path = "/usr/bin:" + str(b.drives["C"] / "VOKQUO") + ":/bin"
    return b, a


def install(term, keys, **kw):
    kw.setdefault("path", term.path)
    return term.run("C", keys=keys.encode("cp437"), **kw)


def review(conf, source, passed, failed):
    return [" A-- VOKQUO.EXE path       -- " + conf, "",
            " B-- TEST directory        -- " + source, "",
            " C-- PASSED FILE directory -- " + passed, "",
            " D-- FAILED FILE directory -- " + failed]


def contains_run(lines, run):
    """True when `run` appears in `lines` as consecutive lines."""
    return any(lines[i:i + len(run)] == run for i in range(len(lines) - len(run) + 1))


def test_normal_path_writes_the_block_and_the_next_start_reads_it(setup):
    board, term = setup
    before = term.exe.stat()
    size, offset = term.seal()
    assert size == before.st_size
    r = install(term, "C\nc:\\dl\nc:\\failed\nc:\\passed\n\n")
    assert r.code == 0
    lines = r.out.splitlines()
    assert lines[0] == WELCOME
    assert contains_run(lines, ["", " VOKQUO.EXE...", "", " I have located " + TESTER + ".",
                                " Is this the copy of VOKQUO.EXE to use?"])
    assert contains_run(lines, [
        "", " Please enter the FULL path to the directory to be tested.",
        " ie. C:\\DOWNLOAD  (No ending \"\\\")", "", "",
        " Input test Directory---\u00bb: c:\\dl"])
    assert contains_run(lines, [
        "", " Please enter the FULL path to the directory",
        " Into which to move files FAILED by VOK Quorvex.", "",
        " ie. C:\\FAILED  (No ending \"\\\")", "", "",
        " Input FAILED Directory---\u00bb: c:\\failed"])
    assert contains_run(lines, [
        "", " Please enter the FULL path to the directory ",
        " Into which to move files PASSED by VOK Quorvex.", "",
        " ie. C:\\PASSED  (No ending \"\\\")", "", "",
        " Input PASSED Directory---\u00bb: c:\\passed"])
    assert contains_run(lines, review(TESTER, "c:\\dl", "c:\\passed", "c:\\failed") + [
        "", "", "",
        "If any of the above is incorrect, Enter the corresponding letter",
        "Pressing [enter] will complete the installation.",
        "Press [enter] or letter to correct ---> "])

    assert term.fields() == [field(TESTER), field("C:\\DL"), field("C:\\PASSED"),
                             field("C:\\FAILED")]
    after = term.exe.stat()
    assert after.st_size == before.st_size
    assert after.st_mode == before.st_mode
    assert after.st_ino != before.st_ino  # a new copy renamed into place
    assert sorted(os.listdir(term.dir)) == ["VOKTERM.EXE"]

    again = term.run()
    assert again.code == 0
    assert again.out.splitlines()[2:4] == ["Beginning operation on all files in C:\\DL",
                                           "C:\\DL contains 0 files to be tested."]


def test_tester_in_the_current_directory_gets_its_full_path(setup):
    board, term = setup
    (term.dir / "VOKQUO.EXE").write_bytes((board.drives["C"] / "VOKQUO" / "VOKQUO.EXE").read_bytes())
    r = install(term, "C\nC:\\DL\nC:\\FAILED\nC:\\PASSED\n\n", path="/usr/bin:/bin")
    assert " I have located C:\\VOKTERM\\VOKQUO.EXE." in r.out.splitlines()
    assert term.fields()[0] == field("C:\\VOKTERM\\VOKQUO.EXE")


def test_no_then_a_path_without_a_dot_starts_the_locator_again(setup):
    board, term = setup
    r = install(term, "C" + "n" + "C:\\VOKQUO\n" + "x" + "y" + "C:\\DL\nC:\\FAILED\nC:\\PASSED\n\n")
    lines = r.out.splitlines()
    assert contains_run(lines, [" [Y,n] ", " Please enter the full path and filename to VOKQUO.EXE",
                                " ie. C:\\VOKQUO\\VOKQUO.EXE", " C:\\VOKQUO",
                                " REQUIRES *FULL* PATH AND FILENAME.", "",
                                " Press any key to continue..."])
    # Started over from the search along PATH: a second confirmation.
    assert lines.count(" I have located " + TESTER + ".") == 2
    assert term.fields()[0] == field(TESTER)


def test_no_then_a_full_path_is_kept_as_entered(setup):
    board, term = setup
    (board.drives["E"] / "T").mkdir()
    (board.drives["E"] / "T" / "VOKQUO.EXE").write_bytes(b"another copy")
    r = install(term, "CN" + "e:\\t\\vokquo.exe\n" + "C:\\DL\nC:\\FAILED\nC:\\PASSED\n\n")
    assert contains_run(r.out.splitlines(), review("e:\\t\\vokquo.exe", "C:\\DL", "C:\\PASSED",
                                                   "C:\\FAILED"))
    assert term.fields()[0] == field("E:\\T\\VOKQUO.EXE")


def test_no_then_a_path_that_is_not_there(setup):
    board, term = setup
    r = install(term, "CN" + "C:\\NONE\\VOKQUO.EXE\n" + "k" + "\n" +
                "C:\\DL\nC:\\FAILED\nC:\\PASSED\n\n")
    assert contains_run(r.out.splitlines(), ["", " VOKQUO.EXE was NOT FOUND at that location!!!",
                                             " Press any key to continue"])
    assert term.fields()[0] == field(TESTER)


def test_tester_not_found_asks_for_it(setup):
    board, term = setup
    r = install(term, "C" + "C:\\VOKQUO\\VOKQUO.EXE\n" + "\n" + "C:\\DL\nC:\\FAILED\nC:\\PASSED\n\n",
                path="/usr/bin:/bin")
    lines = r.out.splitlines()
    assert contains_run(lines, ["", " Unable to locate \"VOKQUO.EXE\"", "",
                                " Enter the full path and filename to VOKQUO.EXE",
                                " ie. C:\\VOKQUO\\VOKQUO.EXE", " C:\\VOKQUO\\VOKQUO.EXE"])
    assert " I have located " + TESTER + "." in lines
    assert term.fields()[0] == field(TESTER)


def test_directory_checks_in_their_order_then_a_correct_entry(setup):
    board, term = setup
    keys = ("C\n" + "C:\\DL\\\n" + "k" + "C:\\NOPE\n" + "k" + "\n" + "k" + "C:\\DL\n" +
            "C:\\FAILED\nC:\\PASSED\n\n")
    r = install(term, keys)
    lines = r.out.splitlines()
    assert contains_run(lines, ["", " Please enter it again without the ending \"\\\"", "",
                                " Press any key to continue..."])
    assert contains_run(lines, ["", " C:\\NOPE is invalid or does not exist.",
                                " Please check your spelling...", "", "",
                                " Press any key to continue..."])
    assert contains_run(lines, ["", " You MUST make a valid entry in this area.", "",
                                " Press any key to continue..."])
    assert lines.index(" Please enter it again without the ending \"\\\"") < \
        lines.index(" C:\\NOPE is invalid or does not exist.") < \
        lines.index(" You MUST make a valid entry in this area.")
    assert contains_run(lines, review(TESTER, "C:\\DL", "C:\\PASSED", "C:\\FAILED"))
    assert term.fields()[1] == field("C:\\DL")


def test_correction_on_the_review_screen_is_saved(setup):
    board, term = setup
    r = install(term, "C\nC:\\DL\nC:\\FAILED\nC:\\PASSED\n" + "z" + "c" + "C:\\OTHER\n" + "\n")
    lines = r.out.splitlines()
    assert contains_run(lines, review(TESTER, "C:\\DL", "C:\\PASSED", "C:\\FAILED"))
    assert contains_run(lines, review(TESTER, "C:\\DL", "C:\\OTHER", "C:\\FAILED"))
    # "z" did nothing but show the review again.
    assert lines.count(" A-- VOKQUO.EXE path       -- " + TESTER) == 3
    assert term.fields()[2] == field("C:\\OTHER")
    again = term.run("x")
    assert again.code == 0  # configured now: the usage screen, not the installer
    assert "Enter \"VOKTERM.EXE C\" to configure the program." in again.out.splitlines()


def test_entries_longer_than_forty_characters_are_refused(setup):
    board, term = setup
    deep = "C:\\" + "\\".join(["DIRECTORY"] * 4) + "X"
    assert len(deep) > 40
    board.host(deep).mkdir(parents=True)
    r = install(term, "C\n" + deep + "\n" + "k" + "C:\\DL\nC:\\FAILED\nC:\\PASSED\n\n")
    lines = r.out.splitlines()
    assert " That entry is longer than 40 characters and cannot be stored." in lines
    assert term.fields()[1] == field("C:\\DL")


def test_modified_executable_is_left_alone(setup):
    board, term = setup
    with open(term.exe, "ab") as f:
        f.write(b"\0")
    data = term.exe.read_bytes()
    r = install(term, "x")
    assert r.code == 0
    assert r.out.splitlines()[:10] == MODIFIED
    assert WELCOME not in r.out
    assert term.exe.read_bytes() == data


def test_no_vokterm_in_the_current_directory_shows_the_modified_screen(setup):
    board, term = setup
    r = install(term, "x", cwd=board.drives["C"] / "DL")
    assert r.out.splitlines()[:10] == MODIFIED


@pytest.mark.parametrize("keys", ["x", "", "C", "C\nC:\\DL\n"])
def test_abort_or_end_of_input_leaves_the_file_untouched(setup, keys):
    board, term = setup
    data = term.exe.read_bytes()
    r = install(term, keys, timeout=20)
    assert r.code == 0
    assert r.out.splitlines()[0] == WELCOME
    assert term.exe.read_bytes() == data
    assert sorted(os.listdir(term.dir)) == ["VOKTERM.EXE"]


def test_unconfigured_runs_the_installer_whatever_the_parameters(setup):
    board, term = setup
    r = term.run("X", "Y", keys=b"q")
    assert r.out.splitlines()[0] == WELCOME


@pytest.mark.parametrize("how", ["read-only file", "directory takes no new file"])
def test_executable_that_cannot_be_written_shows_the_modified_screen_first(setup, how):
    """Nothing is asked when the answers could not be saved."""
    board, term = setup
    if how == "read-only file":
        term.exe.chmod(0o555)  # the read-only attribute
    else:
        if os.geteuid() == 0:
            pytest.skip("root writes into any directory")
        term.dir.chmod(0o555)
    data = term.exe.read_bytes()
    try:
        r = install(term, "C\nC:\\DL\nC:\\FAILED\nC:\\PASSED\n\n")
    finally:
        term.dir.chmod(0o755)
    assert r.code == 0
    assert r.out.splitlines()[:10] == MODIFIED
    assert WELCOME not in r.out and "VOKQUO.EXE" not in r.out
    assert term.exe.read_bytes() == data


def test_started_outside_the_drive_map_says_so(setup, tmp_path):
    """A sound copy in a directory no drive maps is not called modified."""
    board, term = setup
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    copy = outside / "VOKTERM.EXE"
    copy.write_bytes(term.exe.read_bytes())
    copy.chmod(0o755)
    r = board.run("C", exe=copy, cwd=outside, input=b"x", stdin=None,
                  env={"VOK_PAUSE_SCALE": "0", "PATH": "/usr/bin:/bin"})
    assert r.code == 0
    lines = r.out.splitlines()
    assert lines[0] == " VOKTERM.EXE cannot be found from here!!!"
    assert " The current directory, " + str(outside) + "," in lines
    assert "modified" not in r.out and WELCOME not in r.out
    assert copy.read_bytes() == term.exe.read_bytes()
