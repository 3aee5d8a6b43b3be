"""DELABLE out before extraction, ADDABLE in after everything passed; KEEPAV
spares a ZIP with an "AV" mark."""
import pytest

from boardlib import Board, fake_archive

DEL = "*.BAK"
ADD = "C:\\BBS\\AD.TXT"
AV_LINE = "      File has a valid \"AV\". No files added."
REMOVE_LOG = "      Removing Configured Files"
ADD_LOG = "      Adding Configured files to Archive"


def files_board(tmp_path, keepav=None, **more):
    board = Board(tmp_path)
    board.configure(DELABLE=DEL, ADDABLE=ADD, KEEPAV=keepav, **more)
    return board


def removes_and_adds(board, tool, remove_sw, add_sw, up):
    tails = board.tails(tool)
    return (remove_sw + up + " " + DEL in tails, add_sw + up + " " + ADD in tails)


@pytest.mark.parametrize("av, keepav, changed", [
    (True, "Y", False),
    (True, None, True),     # unconfigured protects nothing
    (True, "y", True),      # nor a small letter
    (False, "Y", True),
    (False, None, True),
])
def test_keepav_table(tmp_path, av, keepav, changed):
    board = files_board(tmp_path, keepav)
    up = board.upload("T.ZIP", fake_archive("zip", {"A.TXT": b"a"}, av=av))
    r = board.run(up)
    assert r.code == 0
    assert removes_and_adds(board, "ZIP", " -d ", " -a ", up) == (changed, changed)
    log = board.run_log()
    assert REMOVE_LOG in log and ADD_LOG in log
    assert (AV_LINE in log) == (not changed)
    lines = r.out.splitlines()
    assert "Removing configured files from archive" in lines
    assert "Adding Configured Files to Archive" in lines
    # The removal comes before the workspace is made, the addition after the scans.
    names = [c["role"] + c["tail"][:4] for c in board.calls()]
    if changed:
        assert names.index("ZIP -d ") < names.index("UNZIP -d ")
        assert names.index("ZIP -a ") > max(i for i, n in enumerate(names) if n.startswith("SCAN"))


def test_arj_with_a_marked_zip_inside_is_still_changed(tmp_path):
    # The mark comes from an inner ZIP; the rule is for ZIP uploads only.
    board = files_board(tmp_path, "Y")
    up = board.upload("T.ARJ", fake_archive("arj", {"IN.ZIP": fake_archive("zip", {}, av=True)}))
    assert board.run(up).code == 0
    assert removes_and_adds(board, "ARJ", " d ", " a -e ", up) == (True, True)
    assert board.tails("ZIP") == [" -z IN.ZIP"]   # only the inner strip


def test_marked_zip_inside_a_zip_keeps_its_additions_out(tmp_path):
    # av_present never goes back to "NO": the upload counts as marked.
    board = files_board(tmp_path, "Y")
    up = board.upload("T.ZIP", fake_archive("zip", {"IN.ZIP": fake_archive("zip", {}, av=True)}))
    assert board.run(up).code == 0
    assert removes_and_adds(board, "ZIP", " -d ", " -a ", up) == (True, False)
    assert AV_LINE in board.run_log()


def test_upload_kind_is_recognised_again_before_adding(tmp_path):
    board = files_board(tmp_path)
    up = board.upload("T.ZIP", fake_archive("zip", {"IN.ARJ": fake_archive("arj", {})}))
    assert board.run(up).code == 0
    assert board.tails("ZIP")[-1] == " -a " + up + " " + ADD
    assert not any(t.startswith(" a -e ") for t in board.tails("ARJ"))


@pytest.mark.parametrize("kind, name, tool, remove_sw, add_sw", [
    ("arj", "T.ARJ", "ARJ", " d ", " a -e "),
    ("pak", "T.PAK", "PAK", " d ", " a /wn "),
    ("arc", "T.ARC", "ARC", " d ", " a "),
    ("lha", "T.LZH", "LHA", " d ", " a "),
    ("hyp", "T.HYP", "HYPER", " -d ", " -a "),
])
def test_commands_by_kind(tmp_path, kind, name, tool, remove_sw, add_sw):
    board = files_board(tmp_path)
    up = board.upload(name, fake_archive(kind, {}))
    assert board.run(up).code == 0
    assert removes_and_adds(board, tool, remove_sw, add_sw, up) == (True, True)


def test_unconfigured_settings_write_nothing(tmp_path):
    board = Board(tmp_path)
    up = board.upload("T.ZIP", fake_archive("zip", {}))
    r = board.run(up)
    assert r.code == 0
    log = board.run_log()
    assert REMOVE_LOG not in log and ADD_LOG not in log
    assert "configured files" not in r.out.lower()
    assert [t for t in board.tails("ZIP") if t.startswith((" -d", " -a"))] == []


def test_picture_gets_the_lines_and_no_command(tmp_path):
    board = files_board(tmp_path)
    up = board.upload("PIC.GIF", fake_archive("gif", crc_rc=10))
    r = board.run(up)
    assert r.code == 0
    log = board.run_log()
    assert REMOVE_LOG in log and ADD_LOG in log
    assert [c["role"] for c in board.calls()] == ["GIFTEST", "SCAN"]


def test_names_with_blanks_stay_one_argument(tmp_path):
    board = files_board(tmp_path)
    up = board.upload("MY FILE.ZIP", fake_archive("zip", {}))
    assert board.run(up).code == 0
    argvs = [c["argv"] for c in board.calls("ZIP") if c["argv"][0] in ("-d", "-a")]
    assert argvs == [["-d", up, DEL], ["-a", up, ADD]]
