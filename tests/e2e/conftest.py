"""Fixtures shared by the end-to-end tests. The harness itself lives in
modules of its own, which tests import:

    boardlib   a temporary board with fake tools (Board, fake_archive, oracle)
    callerlib  the caller's terminal on the link, and the screen it draws
    kitlib     the kit over Debian's real tools, archives, a real clamd
    batchlib   VOKTERM batches, and nodes testing at once
"""
import pytest

from boardlib import Board
from callerlib import Terminal
from kitlib import Clamd, Drives


@pytest.fixture
def board(tmp_path):
    return Board(tmp_path)


@pytest.fixture
def terminal():
    """Terminal(...) factory; every terminal made is closed after the test."""
    made = []

    def make(*args, **kw):
        t = Terminal(*args, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.close()


@pytest.fixture
def drives(tmp_path):
    """C: a board (BBS, UP), D: scratch with a workspace D:\\WS, for calling
    the kit's stand-ins one at a time."""
    return Drives(tmp_path)


@pytest.fixture
def clamd(tmp_path):
    started = []

    def start(**limits):
        d = Clamd(tmp_path, **limits)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()
