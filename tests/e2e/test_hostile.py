"""Hostile uploads: whatever the extraction leaves in the workspace, the run
ends with a defined code in bounded time, touches nothing outside the board's
drives, runs only the commands the stages build, keeps raw control bytes of
names out of the log and the console, and leaves the upload in place or in
SYSOPDIR."""
import os
import re

import pytest

from boardlib import Board, VIRUS, fake_archive, snapshot
from callerlib import run_with_caller

# Entries that must never reach a tool: links and FIFOs.
NEVER_TESTED = ("LINK.ZIP", "LDIR", "ABS.TXT", "PIPE", "P2.ARJ")
SCAN_TAIL = " D:\\VOKTEMP.$$$ /a /nomem /noexpire /nobreak /nopause /sub"
# (role, first argument): every tool call the stages may make for these uploads.
BUILT = {("ZIP", "-z"), ("UNZIP", "-t"), ("UNZIP", "-d"), ("ARJ", "c"), ("ARJ", "t"),
         ("ARJ", "x"), ("GIFTEST", "-t"), ("SCAN", "D:\\VOKTEMP.$$$")}


def zip_of(entries, **kw):
    return fake_archive("zip", entries, **kw)


def deep(levels, leaf):
    return "/".join(["L%02d" % i for i in range(levels)] + [leaf])


def outside_entries(outside):
    return {
        "LINK.ZIP": {"symlink": str(outside / "TARGET.ZIP")},
        "LDIR": {"symlink": str(outside)},
        "ABS.TXT": {"symlink": str(outside / "PRECIOUS.TXT")},
        "KEEP.TXT": b"k",
    }


def case_table(outside):
    inner = zip_of({"B.TXT": b"b"})
    return {
        "blanks": zip_of({"MY FILE.TXT": b"a", "MY INNER.ZIP": zip_of({"B C.TXT": b"c"})}),
        "quotes": zip_of({'SAY"HI".ZIP': inner, 'A"B.TXT': b"a", "'Q'.ZIP": inner}),
        "operators": zip_of({"A|B.ZIP": inner, "C<D>E.TXT": b"x", "F>NUL.ZIP": inner}),
        "semicolon": zip_of({"A;B.ZIP": zip_of({"X;rm -rf ~.TXT": b"x"})}),
        "substitution": zip_of({"$(touch PWNED).ZIP": inner, "`touch PWNED`.TXT": b"x",
                                "%COMSPEC%.ZIP": inner}),
        "control": zip_of({"\x01A.ZIP": inner, "L1\nL2.TXT": b"x", "\rFORGED.ZIP": inner,
                           "DEL\x7f.TXT": b"x"}),
        "escape": zip_of({"\x1b[2J\x1b[31mX.ZIP": zip_of({"\x1b]0;T\x07.TXT": b"x"}),
                          "\x1b[6n.TXT": b"x"}),
        "symlink": zip_of(outside_entries(outside)),
        "symlink inside": zip_of({"IN.ZIP": zip_of(outside_entries(outside))}),
        "read-only dir": zip_of({"RO": {"dir": True, "mode": 0o555},
                                 "RO/A.TXT": {"data": b"a", "mode": 0o444},
                                 "RO/IN.ZIP": inner,
                                 "RO/SUB": {"dir": True, "mode": 0o555},
                                 "RO/SUB/B.TXT": b"b"}),
        "fifo": zip_of({"PIPE.ZIP": {"fifo": True}, "PIPE.TXT": {"fifo": True},
                        "IN.ZIP": zip_of({"P2.ARJ": {"fifo": True}})}),
        "60 levels": zip_of({deep(60, "F.TXT"): b"f", deep(60, "IN.ZIP"): inner,
                             deep(30, "HALF.TXT"): b"h"}),
        "empty": zip_of({}),
        "empty inside": zip_of({"IN.ZIP": zip_of({})}),
        "dot names": zip_of({".HIDDEN.ZIP": inner, ".DIR": None, ".DIR/IN.ZIP": inner,
                             ".DIR/.X": b"x", "...": b"dots", "..A": b"x"}),
        "stored dirs inside": zip_of({"IN.ZIP": zip_of({"D1": None, "D1/D2": None,
                                                        "D1/D2/X.ZIP": inner,
                                                        "D1/T.TXT": b"t"})}),
    }


CASES = list(case_table(__import__("pathlib").Path("/x")).keys())


def control_free(text):
    return not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", text)


@pytest.mark.parametrize("case", CASES)
def test_hostile_upload(tmp_path, case):
    (tmp_path / "board").mkdir()
    board = Board(tmp_path / "board")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "TARGET.ZIP").write_bytes(zip_of({"T.TXT": b"t"}))
    (outside / "PRECIOUS.TXT").write_bytes(b"keep me")
    before_outside = snapshot(outside)
    before_top = sorted(os.listdir(tmp_path))
    data = case_table(outside)[case]
    up = board.upload("HOSTILE.ZIP", data)

    r, stream = run_with_caller(board, up, timeout=120)

    # Every case is content a clean upload may carry: it passes.
    assert r.code == 0, (r.code, r.out[-500:])
    assert r.seconds < 60
    # Nothing outside the board's drives changed, nothing was left behind.
    assert snapshot(outside) == before_outside
    assert sorted(os.listdir(tmp_path)) == before_top
    for dirpath, dirs, files in os.walk(tmp_path):
        assert "PWNED" not in files and "PWNED" not in dirs
    # Only commands the stages build, each name one argument.
    for c in board.calls():
        assert (c["role"], c["argv"][0]) in BUILT, c
        if c["role"] == "SCAN":
            assert c["tail"] == SCAN_TAIL
        elif c["argv"][:2] == ["x", "-y"]:
            assert len(c["argv"]) == 3, c
        else:
            assert len(c["argv"]) == 2, c
        assert not any(n in a for a in c["argv"] for n in NEVER_TESTED), c
    # The log and the console hold no raw control byte of any name.
    log = board.log()
    assert all(control_free(l) for l in log)
    assert control_free(r.out.replace("\n", " "))
    # An ANSI caller gets marks and fields only: take every control sequence
    # the screens use away, and no control byte may be left.
    rest = re.sub(rb"\x1b\[[0-9;]*[HmJCsun]", b"", stream).replace(b"\b", b"")
    assert not re.search(rb"[\x00-\x1f\x7f]", rest), rest
    # The upload is in place or in SYSOPDIR.
    assert board.host(up).exists()
    assert board.workspaces() == []


def test_sixty_levels_are_all_searched(tmp_path):
    board = Board(tmp_path)
    up = board.upload("T.ZIP", zip_of({deep(60, "IN.ZIP"): zip_of({"X.ZIP": zip_of({})})}))
    assert board.run(up).code == 0
    tests = [c for c in board.calls("UNZIP") if c["argv"][0] == "-t"][1:]
    assert [c["argv"][1] for c in tests] == ["IN.ZIP", "X.ZIP"]
    assert tests[1]["cwd"].endswith(deep(60, "inttemp.$$$"))


def test_hostile_names_reach_tools_in_their_shown_form(tmp_path):
    board = Board(tmp_path)
    up = board.upload("T.ZIP", zip_of({"MY INNER.ZIP": zip_of({}), 'Q"A|B.ZIP': zip_of({}),
                                       "\x1b[2JE.ZIP": zip_of({})}))
    assert board.run(up).code == 0
    tested = [c["argv"][1] for c in board.calls("UNZIP") if c["argv"][0] == "-t"][1:]
    assert tested == ["MY INNER.ZIP", "Q_A_B.ZIP", "_[2JE.ZIP"]
    found = [l for l in board.run_log() if "was found Internally" in l]
    assert found == ["   " + n + " was found Internally and is being tested" for n in tested]


def test_upload_name_with_control_characters(tmp_path):
    # A board on the host may hand over any name; the log and console show
    # its control characters as "?".
    board = Board(tmp_path)
    host = board.drives["C"] / "UP" / "E\x1b[2JV\nIL.ZIP"
    host.write_bytes(zip_of({"A.TXT": b"a"}))
    r, stream = run_with_caller(board, str(host), ansi=False)
    assert r.code == 0
    assert all(control_free(l) for l in board.log())
    assert "TESTING----> C:\\UP\\E_[2JV_IL.ZIP <---- ON " in board.log()[3]
    assert control_free(r.out.replace("\n", " "))
    assert b"Performing CRC test on E_[2JV_IL.ZIP.\n\r" in stream
    texts = stream.replace(b"\x1b[6n\b\b\b\b", b"").replace(b"\n\r", b" ")
    assert control_free(texts.decode("cp437"))


def test_virus_behind_hostile_names_is_still_found(tmp_path):
    board = Board(tmp_path)
    up = board.upload("T.ZIP", zip_of({"A B;$(x).ZIP": zip_of({"\x1b[2J.COM": VIRUS})}))
    r = board.run(up)
    assert r.code == 10
    assert board.files("C:\\SYSOP") == ["T.VIR"]
