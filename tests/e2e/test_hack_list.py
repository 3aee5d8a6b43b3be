"""The hack list: the upload's base name, in capitals, against whole lines."""
import pytest

from boardlib import Board, fake_archive
from callerlib import run_with_caller

LIST = "C:\\BBS\\HACK.LST"


def hack_board(tmp_path, contents):
    board = Board(tmp_path)
    board.configure(HACKLIST=LIST)
    board.host(LIST).write_bytes(contents)
    return board


@pytest.mark.parametrize("contents, name, where, listed", [
    (b"CRACK\r\n", "crack.zip", "C:\\UP", True),
    (b"CRACK\r\n", "CRACK.ARJ", "E:\\FILES\\NEW", True),       # any directory, any drive
    (b"WAREZ\r\nCRACK.ZIP\r\n", "crack.zip", "C:\\UP", False),  # an extension never matches
    (b"crack\r\n", "crack.zip", "C:\\UP", False),               # nor small letters
    (b"CRACK \r\n", "crack.zip", "C:\\UP", False),              # a blank belongs to the line
    (b"TOOL\r\n", "TOOL.V2.ZIP", "C:\\UP", True),              # cut at the first dot
    (b"README\r\n", "README", "C:\\UP", True),                  # no extension at all
    (b"A\r\nB\r\nCRACK", "crack.zip", "C:\\UP", True),          # last line without its end
    (b"A\r\nB\r\n\x1aCRACK\r\n", "crack.zip", "C:\\UP", False), # nothing after Ctrl-Z
    (b"A\nCRACK\n", "crack.zip", "C:\\UP", True),               # LF-ended lines from the host
    (b"", "crack.zip", "C:\\UP", False),
    (b"\r\n\r\n", ".ZIP", "C:\\UP", False),                     # empty lines match nothing
])
def test_hack_list_table(tmp_path, contents, name, where, listed):
    board = hack_board(tmp_path, contents)
    up = board.upload(name, fake_archive("zip", {}), where=where)
    r = board.run(up)
    if listed:
        assert r.code == 4
        assert board.run_log()[0] == "      " + up + " is present in the hack list."
        assert up + " is present in the hack list." in r.out.splitlines()
        assert board.calls() == []                   # nothing is tested
        assert not board.host(up).exists()
        assert board.files("C:\\SYSOP")             # moved there, ".VOK" rule of rejection
        assert board.workspaces() == []
    else:
        assert r.code == 0
        assert not any("hack list" in l for l in board.run_log())
        assert "hack list" not in r.out
        assert board.host(up).exists()


@pytest.mark.parametrize("value", ["", "X"])
def test_short_setting_switches_the_check_off(tmp_path, value):
    board = Board(tmp_path)
    board.configure(HACKLIST=value)
    up = board.upload("CRACK.ZIP", fake_archive("zip", {}))
    assert board.run(up).code == 0


@pytest.mark.parametrize("value", ["C:\\BBS\\NONE.LST", "C:\\BBS", None])
def test_list_that_cannot_be_read_ends_with_io_error(tmp_path, value):
    # None: the unconfigured field, its key name and blanks, names no file.
    board = Board(tmp_path)
    board.configure(HACKLIST=value)
    up = board.upload("CRACK.ZIP", fake_archive("zip", {}))
    r = board.run(up)
    assert r.code in (2, 3, 5)
    assert "I/O error" in r.out
    assert board.calls() == []
    assert board.host(up).exists()
    assert board.run_log() == []


HACK_TEXTS = (
    b"That file has the same name as a file \n\r"
    b"marked by the sysop for rejection. For this reason the file\n\r"
    b"will not be tested. It has been moved to an area available\n\r"
    b"only to the sysop.\n\r"
    b"The sysop has rejected this file for a\n\r"
    b"reason. I suggest that you inform the sysop that you have\n\r"
    b"uploaded this file and perhaps find out why he/she has rejected\n\r"
    b"it. It is possible that that file is dangerous.\n\r")


@pytest.mark.parametrize("ansi", [True, False])
def test_caller_gets_eight_plain_texts(tmp_path, ansi):
    board = hack_board(tmp_path, b"CRACK\r\n")
    up = board.upload("crack.zip", fake_archive("zip", {}))
    r, stream = run_with_caller(board, up, ansi=ansi)
    assert r.code == 4
    assert stream.endswith(HACK_TEXTS)
    assert b"\x1b[5;38H\x1b[0;1;33m" not in stream     # nothing of a test was shown


def test_local_run_sends_nothing_and_does_not_wait(tmp_path):
    board = hack_board(tmp_path, b"CRACK\r\n")
    up = board.upload("crack.zip", fake_archive("zip", {}))
    r = board.run(up)
    assert r.code == 4 and r.seconds < 5
