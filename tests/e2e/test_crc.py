"""The integrity test of the upload: the tool's exit code decides."""
import pytest

from boardlib import Board, SELF_SIGINT, fake_archive, in_order, install_script_tool

COMMENCING = "      Commencing CRC test"
FAILED = "      Failed CRC test"
DISK = "      Failed CRC test due to disk error"

CASES = [
    # kind, name, tool's exit code, run's exit code (None: passed on), last log line
    ("zip", "TEST.ZIP", 0, None, None),
    ("zip", "TEST.ZIP", 1, 15, FAILED),
    ("zip", "TEST.ZIP", 7, 15, FAILED),
    ("zip", "TEST.ZIP", 5, 5, DISK),
    ("zip", "TEST.ZIP", 10, 15, FAILED),       # 10 passes only the GIF checker
    ("arj", "TEST.ARJ", 5, 5, DISK),
    ("gif", "PIC.GIF", 10, None, None),
    ("gif", "PIC.GIF", 0, None, None),
    ("gif", "PIC.GIF", 5, 5, DISK),
    ("gif", "PIC.GIF", 1, 15, FAILED),
    ("td0", "DISK.TD0", 10, 15, FAILED),
]


@pytest.mark.parametrize("kind,name,rc,code,last", CASES,
                         ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_tool_exit_code_decides(tmp_path, kind, name, rc, code, last):
    board = Board(tmp_path)
    data = fake_archive(kind, {"A.TXT": b"a"}, crc_rc=rc)
    path = board.upload(name, data)
    r = board.run(path)
    lines = board.run_log()
    assert COMMENCING in lines
    if code is None:
        assert r.code == 0
        assert FAILED not in lines and DISK not in lines
        assert "Performing CRC Test" in r.out
        return
    assert r.code == code
    assert lines[-2:] == [COMMENCING, last]
    assert ("File failed CRC Test due to disk error" if last == DISK else "File failed CRC Test") in r.out
    # The upload stays where it is; no workspace was made.
    assert board.host(path).read_bytes() == data
    assert board.files("D:\\") == []


@pytest.mark.parametrize("role,name,kind", [("UNZIP.EXE", "TEST.ZIP", "zip"),
                                            ("GIFTEST.EXE", "PIC.GIF", "gif")])
def test_tool_ended_by_ctrl_break_fails(tmp_path, role, name, kind):
    board = Board(tmp_path)
    install_script_tool(board, role, SELF_SIGINT)
    path = board.upload(name, fake_archive(kind))
    r = board.run(path)
    assert r.code == 15
    assert board.run_log()[-1] == FAILED


def test_command_tail_and_directory(board):
    path = board.upload("TEST.ZIP", fake_archive("zip"))
    assert board.run(path).code == 0
    (call,) = [c for c in board.calls("UNZIP") if c["argv"][0] == "-t"]
    assert call["tail"] == " -t C:\\UP\\TEST.ZIP"
    assert call["cwd"] == str(board.drives["C"])  # before the workspace exists


def test_name_with_a_blank_is_quoted(board):
    """A host path handed in by a Linux board may hold a blank: the tool
    still gets one argument naming the file."""
    board.upload("MY FILE.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    host = board.host("C:\\UP") / "MY FILE.ZIP"
    r = board.run(str(host))
    assert r.code == 0
    crc = [c for c in board.calls("UNZIP") if c["argv"][0] == "-t"][0]
    assert crc["tail"] == ' -t "C:\\UP\\MY FILE.ZIP"'
    assert crc["argv"] == ["-t", "C:\\UP\\MY FILE.ZIP"]
    assert in_order(board.run_log(), [COMMENCING, "      Expanding The Archive."])
