"""The virus scan of the workspace and of an untestable upload alone."""

import pytest

from boardlib import (Board, SELF_SIGINT, VIRUS, fake_archive, in_order, install_script_tool,
                      snapshot)

TREE = " /a /nomem /noexpire /nobreak /nopause /sub"
ALONE = " /a /nomem /nopause /noexpire /nobreak"
BEGIN = "      Beginning Scan with McAfee's ViruScan"
CLEARED = "      Temp Disk Space Cleared"


def failed_line(path):
    return "      " + path + " failed the Scan portion of VOK Quorvex."


def assert_workspace_scan_failed(board, path, r):
    assert r.code == 10
    lines = board.run_log()
    assert lines[lines.index(BEGIN):] == [BEGIN, failed_line(path), CLEARED]
    assert in_order(r.out.splitlines(), [
        "Beginning Scan With ViruScan", path + " has failed the Scan portion of VOK Quorvex.",
        "Clearing Temporary Workspace", "Testing of " + path + " is complete. "])
    assert "All VOK Quorvex activity is complete. " not in r.out
    assert board.files("C:\\UP") == []
    assert board.files("C:\\SYSOP") == ["TEST.VIR"]
    assert board.files("D:\\") == []


def test_clean_workspace(board):
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"clean"}))
    r = board.run(path)
    assert r.code == 0
    (scan,) = board.calls("SCAN")
    assert scan["tail"] == " D:\\VOKTEMP.$$$" + TREE
    assert scan["cwd"] == str(board.drives["D"] / "VOKTEMP.$$$")
    assert BEGIN in board.run_log()


def test_virus_in_the_workspace(board):
    path = board.upload("TEST.ZIP", fake_archive("zip", {"SUB\\BAD.COM": b"x" + VIRUS}))
    assert_workspace_scan_failed(board, path, board.run(path))


@pytest.mark.parametrize("how", ["missing", "unconfigured", "ctrl-break"])
def test_scanner_that_cannot_judge_fails_the_upload(tmp_path, how):
    board = Board(tmp_path)
    if how == "missing":
        board.configure(SCANPATH="C:\\TOOLS\\NOSCAN.EXE")
    elif how == "unconfigured":
        board.configure(SCANPATH=None)
    else:
        install_script_tool(board, "SCAN.EXE", SELF_SIGINT)
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"clean"}))
    assert_workspace_scan_failed(board, path, board.run(path))
    # The same scanner fails an upload scanned alone as well.
    alone = board.upload("README.TXT", b"plain text, no archive\r\n" * 10)
    r = board.run(alone)
    assert r.code == 10
    assert board.files("C:\\SYSOP") == ["README.VIR", "TEST.VIR"]


def test_local_run_ignores_hang_up_and_restart(board):
    board.configure(DROPGOOF="Y", REBOPT="Y")
    path = board.upload("TEST.ZIP", fake_archive("zip", {"BAD.COM": VIRUS}))
    assert_workspace_scan_failed(board, path, board.run(path, timeout=20))


def test_scan_alone_clean(board):
    path = board.upload("README.TXT", b"plain text\r\n" * 20)
    r = board.run(path)
    assert r.code == 0
    (scan,) = board.calls("SCAN")
    assert scan["tail"] == " C:\\UP\\README.TXT" + ALONE
    assert scan["cwd"] == str(board.drives["C"])
    assert board.run_log() == []  # this path logs nothing of its own
    assert in_order(r.out.splitlines(), [
        "This file Type has not been configured for testing",
        "C:\\UP\\README.TXT will simply be virus scanned"])
    assert "Clearing Temporary Workspace" not in r.out
    assert board.files("C:\\UP") == ["README.TXT"]
    assert board.files("D:\\") == []


def test_scan_alone_infected(board):
    """Moved as ".VIR"; the clearing stage runs but, with no workspace,
    deletes nothing anywhere."""
    for letter in ("C", "D"):
        (board.drives[letter] / "SENTINEL.TXT").write_bytes(b"stay")
    (board.drives["D"] / "VOKTEMP.$$$").mkdir()  # not this run's: left alone
    (board.drives["D"] / "VOKTEMP.$$$" / "OLD.TXT").write_bytes(b"old")
    data = b"plain text " + VIRUS
    path = board.upload("README.TXT", data)
    before = {l: snapshot(board.drives[l]) for l in ("D", "E")}
    r = board.run(path)
    assert r.code == 10
    assert board.run_log() == [failed_line(path), CLEARED]
    assert in_order(r.out.splitlines(), [
        "This file Type has not been configured for testing",
        path + " has failed the Scan portion of VOK Quorvex.", "Clearing Temporary Workspace"])
    assert (board.host("C:\\SYSOP") / "README.VIR").read_bytes() == data
    assert board.files("C:\\UP") == []
    assert (board.drives["C"] / "SENTINEL.TXT").exists()
    assert {l: snapshot(board.drives[l]) for l in ("D", "E")} == before
