"""The date limit: one entry at the top of the workspace recent enough passes."""
import calendar

import pytest

from boardlib import Board, fake_archive
from callerlib import run_with_caller


def t(y, m, d):
    return calendar.timegm((y, m, d, 12, 0, 0, 0, 0, 0))


def f(date, data=b"x"):
    return {"data": data, "mtime": t(*date)}


def dated_board(tmp_path, limit):
    board = Board(tmp_path)
    board.configure(DATELIMIT=limit)
    return board


TOO_OLD_LOG = "      C:\\UP\\OLD.ZIP is too old to be tested."


def assert_too_old(board, r, up):
    assert r.code == 3
    assert TOO_OLD_LOG in board.run_log()
    assert up + " is too old to be tested." in r.out.splitlines()
    assert not board.host(up).exists()
    assert board.files("C:\\SYSOP")
    assert board.calls("SCAN") == []                       # before the virus scan
    assert board.workspaces() == []  # cleared


@pytest.mark.parametrize("limit, today, entries, passes", [
    ("D 01/15/1990", "2026-01-15", {"A.TXT": (1990, 1, 15), "B.TXT": (1989, 6, 1)}, True),
    ("D-01-15-1990", "2026-01-15", {"A.TXT": (1990, 1, 14), "B.TXT": (1989, 6, 1)}, False),
    ("D 12/31/1990", "2026-01-15", {"A.TXT": (1991, 1, 1)}, True),
    ("D 01/15/1990", "2026-01-15", {"A.TXT": (1990, 2, 1)}, True),
    ("A 30", "1994-03-31", {"A.TXT": (1994, 3, 1)}, True),     # 30 days
    ("A 30", "1994-03-31", {"A.TXT": (1994, 2, 28)}, False),   # 33 by the rough count
    ("A 30", "1994-03-31", {"A.TXT": (1999, 1, 1)}, True),     # from the future
    ("A 30 ", "1994-03-31", {"A.TXT": (1994, 3, 31)}, True),   # unreadable: today only
    ("A 30 ", "1994-03-31", {"A.TXT": (1994, 3, 30)}, False),
    ("D 01/15/19x0", "2026-01-15", {"A.TXT": (1980, 1, 1)}, True),  # unreadable year
    ("X 01/15/1990", "2026-01-15", {"A.TXT": (2026, 1, 15)}, False),  # neither D nor A
    ("d 01/15/1990", "2026-01-15", {"A.TXT": (2026, 1, 15)}, False),
    ("AB", "2026-01-15", {"A.TXT": (1980, 1, 1)}, True),       # two characters: skipped
    ("D 01/15/1990", "2026-01-15", {}, False),                  # nothing extracted
])
def test_date_limit_table(tmp_path, limit, today, entries, passes):
    board = dated_board(tmp_path, limit)
    up = board.upload("OLD.ZIP", fake_archive("zip", {n: f(d) for n, d in entries.items()}))
    r = board.run(up, faketime=today + " 12:00:00")
    if passes:
        assert r.code == 0
        assert TOO_OLD_LOG not in board.run_log()
        assert board.host(up).exists()
    else:
        assert_too_old(board, r, up)


def test_top_level_only_and_dot_names_skipped(tmp_path):
    board = dated_board(tmp_path, "D 01/01/2000")
    up = board.upload("OLD.ZIP", fake_archive("zip", {
        "SUB": {"dir": True, "mtime": t(1995, 1, 1)},
        "SUB/NEW.TXT": f((2020, 1, 1)),       # inside a subdirectory: not looked at
        ".NEW": f((2020, 1, 1)),              # a dot-name: not looked at
        "OLD.TXT": f((1990, 1, 1)),
    }))
    assert_too_old(board, board.run(up, faketime="2026-01-15 12:00:00"), up)


def test_subdirectory_counts_with_its_own_date(tmp_path):
    board = dated_board(tmp_path, "D 01/01/2000")
    up = board.upload("OLD.ZIP", fake_archive("zip", {
        "SUB": {"dir": True, "mtime": t(2001, 1, 1)},
        "SUB/OLD.TXT": f((1990, 1, 1)),
        "OLD.TXT": f((1990, 1, 1)),
    }))
    assert board.run(up, faketime="2026-01-15 12:00:00").code == 0


def test_hidden_and_read_only_entries_count(tmp_path):
    board = dated_board(tmp_path, "D 01/01/2000")
    up = board.upload("OLD.ZIP", fake_archive("zip", {
        "RO.TXT": {"data": b"r", "mtime": t(2001, 1, 1), "mode": 0o444},
        "OLD.TXT": f((1990, 1, 1)),
    }))
    assert board.run(up, faketime="2026-01-15 12:00:00").code == 0


def test_pictures_skip_the_check(tmp_path):
    board = dated_board(tmp_path, "D 01/01/2030")
    up = board.upload("PIC.GIF", fake_archive("gif", crc_rc=10))
    assert board.run(up, faketime="2026-01-15 12:00:00").code == 0


def test_unconfigured_limit_reads_as_zeros(tmp_path):
    # The key name and its blanks: a "D" form whose numbers do not read, so
    # every entry passes, but an empty workspace still fails.
    board = dated_board(tmp_path, None)
    up = board.upload("OLD.ZIP", fake_archive("zip", {"A.TXT": f((1980, 1, 1))}))
    assert board.run(up, faketime="2026-01-15 12:00:00").code == 0
    board.calls_file.write_text("")
    empty = board.upload("OLD.ZIP", fake_archive("zip", {}))
    assert_too_old(board, board.run(empty, faketime="2026-01-15 12:00:00"), empty)


OLD_TEXTS = (b"File was too old to be accepted by this BBS.\n\r"
             b"This file has been moved to a directory for the sysop to view later.\n\r"
             b"Please leave the sysop a note so that he/she can manually \n\r"
             b"validate your file.\n\r")


@pytest.mark.parametrize("ansi", [True, False])
def test_caller_gets_four_plain_texts_after_the_clearing(tmp_path, ansi):
    board = dated_board(tmp_path, "D 01/01/2000")
    up = board.upload("OLD.ZIP", fake_archive("zip", {"A.TXT": f((1990, 1, 1))}))
    r, stream = run_with_caller(board, up, ansi=ansi, faketime="2026-01-15 12:00:00")
    assert r.code == 3
    assert stream.endswith(OLD_TEXTS)
    cleared = b"\x1b[24;1H" if ansi else b"Testing Finished.\n\r"
    assert stream[:-len(OLD_TEXTS)].endswith(cleared)
