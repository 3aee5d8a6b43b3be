"""The extraction of the upload (and of archives found inside it) into the
current directory, with the kind's tool and switch."""
import json

import pytest

from boardlib import Board, SELF_SIGINT, fake_archive, in_order, install_script_tool

KINDS = [
    # kind, name, tester role and tail switch, extractor role and tail switch
    ("zip", "TEST.ZIP", "UNZIP", " -t ", "UNZIP", " -d "),
    ("arj", "TEST.ARJ", "ARJ", " t ", "ARJ", " x -y "),
    ("pak", "TEST.PAK", "PAK", " t ", "PAK", " e /wn "),
    ("arc", "TEST.ARC", "UNARC", " -t ", "UNARC", " -rx "),
    ("lha", "TEST.LZH", "LHA", " t ", "LHA", " x "),
    ("hyp", "TEST.HYP", "HYPER", " -v ", "HYPER", " -xpo "),
]


@pytest.mark.parametrize("kind,name,tester,tsw,extractor,xsw", KINDS, ids=[k[0] for k in KINDS])
def test_passed_run_of_every_archive_kind(tmp_path, kind, name, tester, tsw, extractor, xsw):
    board = Board(tmp_path)
    path = board.upload(name, fake_archive(kind, {"README.TXT": b"hello"}))
    r = board.run(path)
    assert r.code == 0, r.out
    calls = board.calls()
    test_calls = [c for c in calls if c["role"] == tester and c["tail"] == tsw + path]
    assert len(test_calls) == 1 and test_calls[0]["cwd"] == str(board.drives["C"])
    x_calls = [c for c in calls if c["role"] == extractor and c["tail"] == xsw + path]
    assert len(x_calls) == 1
    assert x_calls[0]["cwd"] == str(board.drives["D"] / "VOKTEMP.$$$")
    assert in_order(board.run_log(), [
        "      Commencing CRC test", "      Expanding The Archive.",
        "      Beginning Scan with McAfee's ViruScan", "      Temp Disk Space Cleared"])
    assert "Extracting The Files From the Archive" in r.out
    assert board.files("D:\\") == []
    assert board.files("C:\\UP") == [name]


@pytest.mark.parametrize("kind,name,checker", [("gif", "PIC.GIF", "GIFTEST"),
                                               ("td0", "DISK.TD0", "TDCHECK")])
def test_picture_or_disk_image_runs_no_extractor(tmp_path, kind, name, checker):
    board = Board(tmp_path)
    path = board.upload(name, fake_archive(kind, {"NOT.TXT": b"never unpacked"}))
    r = board.run(path)
    assert r.code == 0
    assert [c["role"] for c in board.calls()] == [checker, "SCAN"]
    assert "      Expanding The Archive." in board.run_log()
    assert board.files("C:\\UP") == [name]
    assert board.files("D:\\") == []


def expansion_failed(board, path, r):
    assert r.code == 0
    lines = board.run_log()
    assert lines[lines.index("      Expanding The Archive."):] == [
        "      Expanding The Archive.", "      Unable to expand " + path,
        "      Temp Disk Space Cleared"]
    assert "Unable to expand " + path in r.out
    assert board.calls("SCAN") == []
    assert board.files("C:\\UP") == []
    assert board.files("C:\\SYSOP") == ["TEST.ZIP"]
    assert board.files("D:\\") == []


def test_extraction_failure_moves_the_upload(board):
    # What the tool managed to unpack before it failed is wiped with the rest.
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A\\B\\PART.TXT": b"p"}, extract_rc=2))
    expansion_failed(board, path, board.run(path))


def test_extractor_ended_by_ctrl_break(board):
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    install_script_tool(board, "UNZIP.EXE",
                        "if sys.argv[1] == '-d':\n" + "\n".join("    " + l for l in SELF_SIGINT.split("\n")))
    expansion_failed(board, path, board.run(path))


def test_inner_archive_is_extracted_beside_itself_and_deleted(board):
    """A found archive unpacks from "..\\" into the inner directory and is
    deleted before the workspace is scanned again."""
    inner = fake_archive("arj", {"INSIDE.TXT": b"x"})
    path = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ARJ": inner}))
    listing = board.root / "scans.jsonl"
    # A scanner that records what the workspace holds each time it looks.
    install_script_tool(board, "SCAN.EXE", f"""
root = os.environ["VOK_DRIVE_" + sys.argv[1][0]] + "/" + sys.argv[1][3:] + "." + os.environ["VOK_WORKSPACE_TAG"]
seen = sorted(os.path.relpath(os.path.join(d, n), root) for d, _, ns in os.walk(root) for n in ns)
with open({str(listing)!r}, "a") as f:
    f.write(json.dumps(seen) + "\\n")
""")
    r = board.run(path)
    assert r.code == 0, r.out
    (x,) = [c for c in board.calls("ARJ") if c["argv"][0] == "x"]
    assert x["tail"] == " x -y ..\\INNER.ARJ"
    assert x["cwd"] == str(board.drives["D"] / "VOKTEMP.$$$" / "inttemp.$$$")
    scans = [json.loads(l) for l in listing.read_text().splitlines()]
    assert scans[0] == ["INNER.ARJ"]
    assert scans[1] == ["inttemp.$$$/INSIDE.TXT"]  # the inner archive is gone
    assert board.files("D:\\") == []
