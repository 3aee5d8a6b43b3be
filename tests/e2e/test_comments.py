"""Comment replacement: the stamp piped through the interpreter's echo, then
HEADFILE where the archiver reads a comment file."""
import pytest

from boardlib import Board, fake_archive

STAMP = "Tested By VOK Quorvex Version 5.0"
HEAD = "C:\\BBS\\HEAD.TXT"


def recording_shell(board):
    """COMSPEC as a fake that only records what the interpreter was given
    (named by its DOS path: a program path is cut at 79 characters)."""
    board.install_fake_tool("COMMAND.COM")
    return {"COMSPEC": "C:\\TOOLS\\COMMAND.COM"}


def comment_board(tmp_path, headfile=HEAD):
    board = Board(tmp_path)
    if headfile:
        board.configure(HEADFILE=headfile)
        board.host(HEAD).write_bytes(b"Welcome to The Test Board\r\n")
    return board


STRIP = " /c echo " + STAMP + "|"


@pytest.mark.parametrize("kind, name, shell, arj", [
    ("zip", "T.ZIP",
     [STRIP + "C:\\TOOLS\\ZIP.EXE -z C:\\UP\\T.ZIP > nul",
      " /c C:\\TOOLS\\ZIP.EXE -z C:\\UP\\T.ZIP<" + HEAD], []),
    ("arj", "T.ARJ", [STRIP + "C:\\TOOLS\\ARJ.EXE c C:\\UP\\T.ARJ -z > nul"],
     [" c C:\\UP\\T.ARJ -z" + HEAD]),
    ("pak", "T.PAK", [STRIP + "C:\\TOOLS\\PAK.EXE h C:\\UP\\T.PAK > nul"] * 2, []),
    ("arc", "T.ARC", [STRIP + "C:\\TOOLS\\ARC.COM x C:\\UP\\T.ARC > nul"] * 2, []),
    ("lha", "T.LZH", [], []),
    ("hyp", "T.HYP", [], []),
])
def test_commands_by_kind(tmp_path, kind, name, shell, arj):
    board = comment_board(tmp_path)
    up = board.upload(name, fake_archive(kind, {}))
    r = board.run(up, env=recording_shell(board))
    assert r.code == 0
    assert board.tails("COMMAND") == shell
    assert [t for t in board.tails("ARJ") if t.startswith(" c ")] == arj
    log = board.run_log()
    assert log[:2] == ["      Stripping Old Comment ", "      Adding Proprietary Comment"]
    lines = r.out.splitlines()
    assert lines.index("Stripping Old Comment ") < lines.index("Adding New Comment")


def test_no_headfile_no_new_comment(tmp_path):
    board = comment_board(tmp_path, headfile=None)
    up = board.upload("T.ZIP", fake_archive("zip", {}))
    r = board.run(up, env=recording_shell(board))
    assert r.code == 0
    assert board.tails("COMMAND") == [STRIP + "C:\\TOOLS\\ZIP.EXE -z C:\\UP\\T.ZIP > nul"]
    assert "      Adding Proprietary Comment" not in board.run_log()
    assert "Adding New Comment" not in r.out


def test_stamp_and_headfile_reach_the_archiver_through_the_interpreter(tmp_path):
    board = comment_board(tmp_path)
    up = board.upload("T.ZIP", fake_archive("zip", {}))
    assert board.run(up).code == 0
    strip, new = board.calls("ZIP")[:2]
    assert strip["argv"] == ["-z", "C:\\UP\\T.ZIP"]
    assert strip["stdin"].rstrip("\r\n") == STAMP
    assert new["argv"] == ["-z", "C:\\UP\\T.ZIP"]
    assert new["stdin"] == "Welcome to The Test Board\r\n"


def test_inner_archive_gets_only_the_stripping(tmp_path):
    board = comment_board(tmp_path)
    up = board.upload("T.ZIP", fake_archive("zip", {"IN.ARJ": fake_archive("arj", {})}))
    assert board.run(up).code == 0
    arj = board.calls("ARJ")
    assert arj[0]["argv"] == ["c", "IN.ARJ", "-z"] and arj[0]["stdin"].startswith(STAMP)
    assert [c["argv"][0] for c in arj] == ["c", "t", "x"]   # no board comment inside


@pytest.mark.parametrize("name", ["MY FILE.ZIP", "A;B.ZIP", "X$(id).ZIP", "TAB\tX.ZIP"])
def test_names_reach_the_archiver_whole(tmp_path, name):
    board = comment_board(tmp_path)
    up = board.upload(name, fake_archive("zip", {}))
    assert board.run(up).code == 0
    strip, new = board.calls("ZIP")[:2]
    assert strip["argv"] == ["-z", "C:\\UP\\" + name]
    assert new["argv"] == ["-z", "C:\\UP\\" + name]
    assert strip["stdin"].startswith(STAMP)
    assert new["stdin"].startswith("Welcome")
