"""Archives found inside the upload: sweeps from the deepest leaf upward, an
inner directory per found archive, a scan of the whole workspace after each."""
import os
from pathlib import Path

from boardlib import Board, VIRUS, fake_archive
from callerlib import run_with_caller

SCAN_TAIL = " D:\\VOKTEMP.$$$ /a /nomem /noexpire /nobreak /nopause /sub"


def steps(board):
    """(role, tail, cwd below drive D) of every tool call after the upload's own scan."""
    out = []
    for c in board.calls():
        cwd = os.path.relpath(c["cwd"], board.drives["D"]) if c["cwd"].startswith(
            str(board.drives["D"])) else c["cwd"]
        out.append((c["role"], c["tail"], cwd))
    first_scan = next(i for i, s in enumerate(out) if s[0] == "SCAN")
    return out[first_scan + 1:]


def found_lines(board):
    return [l for l in board.run_log() if "was found Internally" in l]


def test_readme_and_inner_zip(board):
    inner = fake_archive("zip", {"B.TXT": b"b"})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"README.TXT": b"r", "INNER.ZIP": inner}))
    r = board.run(up)
    assert r.code == 0
    strip = steps(board)[0]
    assert strip[0] == "ZIP" and strip[1].startswith(" -z INNER.ZIP")
    assert board.calls("ZIP")[-1]["stdin"].startswith("Tested By VOK Quorvex Version 5.0")
    assert strip[2] == "VOKTEMP.$$$"
    assert [(s[0], s[1]) for s in steps(board)][1:] == [
        ("UNZIP", " -t INNER.ZIP"),
        ("UNZIP", " -d ..\\INNER.ZIP"),
        ("SCAN", SCAN_TAIL),
    ]
    roles = [(s[0], s[1], s[2]) for s in steps(board) if s[0] != "ZIP"]
    assert roles[0][2] == "VOKTEMP.$$$"
    assert roles[1][2] == os.path.join("VOKTEMP.$$$", "inttemp.$$$")  # extracted beside it
    assert found_lines(board) == ["   INNER.ZIP was found Internally and is being tested"]
    log = board.run_log()
    i = log.index("   INNER.ZIP was found Internally and is being tested")
    assert log[i + 1:i + 5] == ["      Stripping Old Comment ", "      Commencing CRC test",
                                "      Expanding The Archive.",
                                "      Beginning Scan with McAfee's ViruScan"]
    assert "INNER.ZIP was found internally" in r.out.splitlines()
    assert board.host(up).exists()
    assert board.workspaces() == []


def test_inner_zip_holding_arj_is_searched_in_a_second_inner_directory(board):
    deep = fake_archive("arj", {"C.TXT": b"c"})
    inner = fake_archive("zip", {"DEEP.ARJ": deep})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    assert board.run(up).code == 0
    assert len(board.calls("SCAN")) == 3
    arj = [(s[1], s[2]) for s in steps(board) if s[0] == "ARJ" and "x -y" in s[1]]
    assert arj == [(" x -y ..\\DEEP.ARJ",
                    os.path.join("VOKTEMP.$$$", "inttemp.$$$", "inttemp.$$$"))]
    assert [c["tail"] for c in board.calls("ARJ") if c["tail"].startswith(" t ")] == [
        " t DEEP.ARJ"]
    assert found_lines(board) == ["   INNER.ZIP was found Internally and is being tested",
                                  "   DEEP.ARJ was found Internally and is being tested"]


def test_arj_without_tools_is_scanned_alone_and_deleted(tmp_path):
    # Not extracted: what the scanner sees of it as a file decides (the fake
    # scanner sees nothing inside a fake archive; the kit's looks into the
    # kinds ClamAV cannot read).
    board = Board(tmp_path)
    board.configure(ARJPATH=None)
    inner = fake_archive("zip", {"DEEP.ARJ": fake_archive("arj", {"C.TXT": VIRUS})})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    assert board.run(up).code == 0
    assert [c["tail"] for c in board.calls("SCAN")][2:] == [
        " DEEP.ARJ /a /nomem /nopause /noexpire /nobreak"]
    assert board.calls("ARJ") == []
    assert found_lines(board) == ["   INNER.ZIP was found Internally and is being tested"]


def test_gif_inside_is_tested_and_deleted(board):
    gif = fake_archive("gif", crc_rc=10)
    up = board.upload("TEST.ZIP", fake_archive("zip", {"PIC.GIF": gif}))
    r = board.run(up)
    assert r.code == 0
    assert board.tails("GIFTEST") == [" -t PIC.GIF"]
    # Nothing is extracted from a picture, yet the workspace is scanned again.
    assert [s[0] for s in steps(board) if s[0] != "ZIP"] == ["GIFTEST", "SCAN"]
    assert found_lines(board) == ["   PIC.GIF was found Internally and is being tested"]


def test_subdirectory_is_swept_before_the_top(board):
    up = board.upload("TEST.ZIP", fake_archive("zip", {
        "SUB": None,
        "SUB/X.ZIP": fake_archive("zip", {"X.TXT": b"x"}),
        "Y.ZIP": fake_archive("zip", {"Y.TXT": b"y"}),
    }))
    assert board.run(up).code == 0
    tests = [(s[1], s[2]) for s in steps(board) if s[0] == "UNZIP" and s[1].startswith(" -t")]
    assert tests == [(" -t X.ZIP", os.path.join("VOKTEMP.$$$", "SUB")),
                     (" -t Y.ZIP", "VOKTEMP.$$$")]
    assert len(board.calls("SCAN")) == 3


def test_inner_crc_failure_leaves_workspace_for_the_next_run(board):
    bad = fake_archive("zip", {"B.TXT": b"b"}, crc_rc=7)
    up = board.upload("TEST.ZIP", fake_archive("zip", {"BAD.ZIP": bad, "KEEP.TXT": b"k"}))
    r = board.run(up)
    assert r.code == 1
    assert board.host(up).exists()                     # not moved
    (ws,) = map(Path, board.workspaces())  # the run's own, left behind
    assert ws.is_dir() and os.listdir(ws) == ["BAD.ZIP"]  # KEEP.TXT was already deleted
    assert board.run_log()[-1] == "      Failed CRC test"
    # The next run's workspace stage wipes the leftovers.
    up2 = board.upload("NEXT.ZIP", fake_archive("zip", {"N.TXT": b"n"}))
    assert board.run(up2).code == 0
    assert not ws.exists()


def test_inner_virus_moves_upload_as_vir_and_clears(board):
    inner = fake_archive("zip", {"EVIL.COM": VIRUS})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    r = board.run(up)
    assert r.code == 10
    assert not board.host(up).exists()
    assert board.files("C:\\SYSOP") == ["TEST.VIR"]
    assert board.workspaces() == []
    assert "      C:\\UP\\TEST.ZIP failed the Scan portion of VOK Quorvex." in board.run_log()


def test_empty_workspace_runs_no_sweep(board):
    up = board.upload("TEST.ZIP", fake_archive("zip", {}))
    assert board.run(up).code == 0
    assert steps(board) == []
    assert found_lines(board) == []


def test_plain_files_are_deleted_without_a_word(board):
    up = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"a", "B.DOC": b"b",
                                                       "OLD.LZH": b"x" * 300}))
    r = board.run(up)
    assert r.code == 0
    assert steps(board) == []
    assert found_lines(board) == []
    assert "was found" not in r.out


def test_stored_directories_inside_an_inner_archive_are_handled_in_place(board):
    # Inner directories may receive subdirectories: they are entered,
    # searched like an inner directory and removed; nothing hangs or escapes.
    inner = fake_archive("zip", {
        "DOCS": None,
        "DOCS/A.TXT": b"a",
        "DOCS/DEEP": None,
        "DOCS/DEEP/D.ZIP": fake_archive("zip", {"D.TXT": b"d"}),
    })
    up = board.upload("TEST.ZIP", fake_archive("zip", {"SUB": None, "SUB/INNER.ZIP": inner}))
    r = board.run(up, timeout=30)
    assert r.code == 0
    assert board.tails("UNZIP")[-2:] == [" -t D.ZIP", " -d ..\\D.ZIP"]
    d_test = [c for c in board.calls("UNZIP") if c["tail"] == " -t D.ZIP"][0]
    assert d_test["cwd"].endswith(os.path.join("SUB", "inttemp.$$$", "DOCS", "DEEP"))
    assert len(board.calls("SCAN")) == 3
    assert board.workspaces() == []


def test_leaf_that_stays_full_ends_with_io_error(board):
    # An inner archive whose extractor writes beside its own directory
    # leaves the sweep's leaf unremovable: an I/O error, never a loop.
    inner = fake_archive("zip", {"../LEFT.TXT": b"left"})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"SUB": None, "SUB/INNER.ZIP": inner}))
    r = board.run(up, timeout=30)
    assert r.code not in (0, 1, 3, 4, 10, 15)
    assert "I/O error" in r.out
    assert r.seconds < 20
    assert board.host(up).exists()


# --- what the caller sees ---------------------------------------------------

E = b"\x1b["
L3 = b"\xdc" * 3
L2 = b"\xdc" * 2


def working(row, colour=b"1;36;47;5"):
    return E + b"%d;56H" % row + E + colour + b"m" + L3 + E + b"0m"


def passed(row, park=False):
    return (E + b"%d;56H" % row + E + b"34;47m" + L3 + E + b"%d;67H" % row + L2 +
            (E + b"24;1H" if park else b"") + E + b"0m")


FINISHED = E + b"16;38H            " + E + b"16;38H" + E + b"1;33mFinished    " + E + b"0m"
SEARCHING = E + b"16;38H" + E + b"0;1;5mSearching..." + E + b"0m"
PANEL_RESET = (E + b"18;56H" + E + b"0;1;36;47;5m" + L3 + E + b"0;30;47m" + E + b"18;67H" + L2 +
               E + b"19;56H" + L3 + E + b"19;67H" + L2 +
               E + b"20;56H" + L3 + E + b"20;67H" + L2 +
               E + b"21;56H" + L3 + E + b"21;67H" + L2 +
               E + b"22;56H" + L3 + E + b"22;67H" + L2 + E + b"0m")
CLEARING = (E + b"11;56H" + E + b"0;1;36;47;5m" + L3 +
            E + b"16;38H" + E + b"0;1;33m  Finished  " +
            E + b"11;56H" + E + b"0;34;47m" + L3 + E + b"11;67H" + E + b"34;47m" + L2 + E + b"0m" +
            E + b"24;1H")


def test_ansi_stream_of_a_run_with_one_inner_archive(board):
    inner = fake_archive("zip", {"B.TXT": b"b"})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"README.TXT": b"r", "INNER.ZIP": inner}))
    r, stream = run_with_caller(board, up)
    assert r.code == 0
    expected = (
        # the upload's integrity test, extraction and scan
        E + b"5;38H" + E + b"0;1;33mTEST.ZIP" + E + b"16;38HUndefined" + working(7) + passed(7) +
        working(8) + passed(8, park=True) +
        working(9) + passed(9) + SEARCHING + working(10, b"1;32;47") +
        # the workspace's entries ".", "..", then the found archive
        FINISHED + FINISHED +
        E + b"16;38H            " + E + b"16;38H" + E + b"1;33mINNER.ZIP" + E + b"0m" +
        E + b"16;38H" + E + b"0;1;33mINNER.ZIP" + PANEL_RESET + passed(18) +
        working(19) + passed(19, park=True) +
        working(20) + passed(20) + SEARCHING + working(21) +
        passed(21) +
        FINISHED + FINISHED +          # "." and ".." of its inner directory
        working(22) + passed(22) +
        FINISHED +                     # after INNER.ZIP
        # clearing
        passed(21) + passed(10) + CLEARING)
    start = stream.index(E + b"5;38H")
    assert stream[start:] == expected


def test_plain_caller_hears_of_each_found_archive(board):
    inner = fake_archive("zip", {"B.TXT": b"b"})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    r, stream = run_with_caller(board, up, ansi=False)
    assert r.code == 0
    start = stream.index(b"Performing CRC test on TEST.ZIP")
    assert stream[start:] == (
        b"Performing CRC test on TEST.ZIP.\n\r" b"Expanding the file.\n\r"
        b"Beginning Virus Scan.\n\r" b"Passed Virus Scan.\n\r"
        b"INNER.ZIP was found internally and is being tested.\n\r"
        b"Performing CRC test on INNER.ZIP.\n\r" b"Expanding the file.\n\r"
        b"Beginning Virus Scan.\n\r" b"Passed Virus Scan.\n\r"
        b"Clearing Temporary disk space\n\r" b"Testing Finished.\n\r")


def test_inner_virus_shows_on_row_20(board):
    inner = fake_archive("zip", {"EVIL.COM": VIRUS})
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    r, stream = run_with_caller(board, up)
    assert r.code == 10
    failed20 = (E + b"20;56H" + E + b"34;47m" + L3 + E + b"20;72H" + E + b"31;47;5m" + L2 +
                E + b"24;1H" + E + b"0m")
    assert failed20 in stream
    assert E + b"9;72H" not in stream[stream.index(E + b"5;38H"):]
    assert stream.index(failed20) < stream.index(CLEARING)


def test_empty_workspace_leaves_the_imbedded_panel_dark(board):
    up = board.upload("TEST.ZIP", fake_archive("zip", {}))
    r, stream = run_with_caller(board, up)
    assert r.code == 0
    stream = stream[stream.index(E + b"5;38H"):]   # after the opening screen
    assert FINISHED not in stream
    assert E + b"21;" not in stream and E + b"18;" not in stream
    assert stream.endswith(working(10, b"1;32;47") + passed(10) + CLEARING)


def test_plain_files_only_still_mark_the_imbedded_pass(board):
    # One sweep ran: clearing marks row 21 although nothing was found.
    up = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"a", "B.TXT": b"b"}))
    r, stream = run_with_caller(board, up)
    assert r.code == 0
    stream = stream[stream.index(E + b"5;38H"):]
    assert FINISHED not in stream
    assert stream.endswith(working(10, b"1;32;47") + passed(21) + passed(10) + CLEARING)


def test_dot_names_are_walked_and_recognised_by_their_bytes(board):
    # DOS never held such names; on the host a ".DIR" left unwalked would
    # outlive every sweep, and a ".HIDDEN.ZIP" deleted unseen would hide
    # whatever it holds.
    up = board.upload("TEST.ZIP", fake_archive("zip", {
        ".DIR": None, ".DIR/IN.ZIP": fake_archive("zip", {}), ".DIR/.X": b"x",
        ".HIDDEN.ZIP": fake_archive("zip", {".B.ZIP": fake_archive("zip", {})})}))
    assert board.run(up, timeout=30).code == 0
    tests = [c for c in board.calls("UNZIP") if c["argv"][0] == "-t"][1:]
    assert [(c["argv"][1], os.path.basename(c["cwd"])) for c in tests] == [
        ("IN.ZIP", ".DIR"), (".HIDDEN.ZIP", "VOKTEMP.$$$"), (".B.ZIP", "inttemp.$$$")]
    assert not (board.drives["D"] / "VOKTEMP.$$$").exists()


def test_inner_archive_that_cannot_be_extracted_fails_the_upload(board):
    # What it held would never be scanned: the upload takes its own way out
    # for an archive that cannot be extracted, and the caller sees row 19 fail.
    inner = fake_archive("zip", {"B.TXT": b"b"}, extract_rc=1)
    up = board.upload("TEST.ZIP", fake_archive("zip", {"INNER.ZIP": inner}))
    r, stream = run_with_caller(board, up)
    assert r.code == 0
    failed19 = (E + b"19;56H" + E + b"34;47m" + L3 + E + b"19;72H" + E + b"31;47;5m" + L2 +
                E + b"24;1H" + E + b"0m")
    tail = stream[stream.index(working(19)):]
    assert tail == working(19) + failed19 + passed(21) + passed(10) + CLEARING
    assert board.run_log()[-3:] == ["      Expanding The Archive.", "      Unable to expand " + up,
                                    "      Temp Disk Space Cleared"]
    assert board.files("C:\\UP") == []
    assert board.files("C:\\SYSOP") == ["TEST.ZIP"]
    assert len(board.calls("SCAN")) == 1
    assert not (board.drives["D"] / "VOKTEMP.$$$").exists()


def test_sweeps_take_the_leaves_in_the_order_of_a_full_walk(board):
    # The walk is kept from sweep to sweep; the leaves must come in the order
    # that walking the whole tree before every sweep gives.
    tree = {"a": {"B": {}, "c": {"D": {}, "d2": {}}}, ".H": {}, "E": {"f": {}}, "Z9": {}}

    def entries(node, prefix):
        out = {prefix + "X.ZIP": fake_archive("zip", {})}
        for name, sub in node.items():
            out[prefix + name] = None
            out.update(entries(sub, prefix + name + "/"))
        return out

    def sweeps(node, path=()):
        # The last leaf, reached through the last subdirectory of each level
        # in find-first order, is handled and removed, until none is left.
        order = []
        while True:
            at, trail = node, list(path)
            parents = []
            while at:
                last = sorted(at, key=lambda n: (n.upper(), n))[-1]
                parents.append((at, last))
                at = at[last]
                trail.append(last)
            order.append("/".join(trail))
            if not parents:
                return order
            parent, last = parents[-1]
            del parent[last]

    up = board.upload("TEST.ZIP", fake_archive("zip", entries(tree, "")))
    assert board.run(up, timeout=60).code == 0
    ws = board.drives["D"] / "VOKTEMP.$$$"
    tested = [os.path.relpath(c["cwd"], ws) for c in board.calls("UNZIP") if c["argv"][0] == "-t"][1:]
    assert tested == [p or "." for p in sweeps(tree)]
