"""The local title screen, in a terminal whose own colours (the start
attribute) are white on blue."""
import pytest

from callerlib import Screen, Terminal

BLACK, LIGHT_GREY, LIGHT_BLUE, LIGHT_GREEN, LIGHT_CYAN, LIGHT_RED, WHITE = 0, 7, 9, 10, 11, 12, 15
START = (None, None)  # the terminal's own colours
ANSI_CONSOLE = {"NO_COLOR": None, "VOK_CONSOLE": "ansi"}


def title_screen(board, tmp_path, path, remote):
    term = Terminal(answer="now") if remote else None
    r = board.run(path, "1" if remote else "0", env=ANSI_CONSOLE, caller=term)
    assert r.code == 0
    return Screen.of(r.out.encode("cp437"), tmp_path, style="fg=white,bg=blue")


def colours(s, row, start, end):
    return {(s.cell(row, c).fg, s.cell(row, c).bg) for c in range(start, end + 1)}


def blank_in_start_colours(s, row, start=1, end=80):
    return all((s.cell(row, c).ch, s.cell(row, c).fg, s.cell(row, c).bg) == (" ",) + START
               for c in range(start, end + 1))


def check_logo(s):
    for row in range(3, 12):
        assert blank_in_start_colours(s, row, 1, 10), row
        assert blank_in_start_colours(s, row, 69, 80), row
        # The letters' band: light grey bodies, black between them.
        assert {s.cell(row, c).bg for c in range(11, 69)} <= {BLACK, LIGHT_GREY}, row
    # Raised letters: the O's outline one cell in from its edge, white on
    # the upper and left sides, black on the lower and right ones.
    o_left, o_right = 32, 47
    assert (s.cell(4, o_left).ch, s.cell(4, o_left).fg) == ("┌", WHITE)
    assert all((s.cell(4, c).ch, s.cell(4, c).fg) == ("─", WHITE) for c in range(33, 47))
    assert all((s.cell(10, c).ch, s.cell(10, c).fg) == ("─", BLACK) for c in range(33, 47))
    for row in range(5, 10):
        assert (s.cell(row, o_left).ch, s.cell(row, o_left).fg) == ("│", WHITE)
        assert (s.cell(row, o_right).ch, s.cell(row, o_right).fg) == ("│", BLACK)
        assert s.cell(row, o_left - 1).bg == LIGHT_GREY  # the body around the outline
    # The V's slanted strokes and the rounded edges in half blocks.
    assert (s.cell(5, 13).ch, s.cell(5, 13).fg) == ("\\", WHITE)
    assert (s.cell(5, 26).ch, s.cell(5, 26).fg) == ("/", BLACK)
    assert all((s.cell(3, c).ch, s.cell(3, c).fg, s.cell(3, c).bg) == ("▄", LIGHT_GREY, BLACK)
               for c in range(32, 48))
    assert all(s.cell(11, c).ch == "▀" for c in range(32, 48))
    # Nothing but the single-line strokes, slants and half blocks.
    drawn = {s.cell(row, c).ch for row in range(3, 12) for c in range(11, 69)}
    assert drawn <= set(" ─│┌┐└┘/\\▄▀"), drawn - set(" ─│┌┐└┘/\\▄▀")


@pytest.mark.parametrize("remote, name", [
    (False, "NOPE.ZIP"),
    (True, "NOPE.ZIP"),
    (False, "A" * 63 + ".ZIP"),   # a path of 73 characters: "Testing  " goes on to row 18
])
def test_title_screen(board, tmp_path, remote, name):
    path = "C:\\UP\\" + name
    s = title_screen(board, tmp_path, path, remote)
    assert blank_in_start_colours(s, 1) and blank_in_start_colours(s, 2)
    check_logo(s)
    assert blank_in_start_colours(s, 12)
    # QUORVEX from column 25, the blanks before it written in black.
    assert s.text(13, 1, 55) == " " * 24 + "Q    U    O    R    V    E    X"
    assert colours(s, 13, 25, 55) == {(LIGHT_RED, BLACK)}
    assert {s.cell(13, c).bg for c in range(1, 25)} == {BLACK}
    assert blank_in_start_colours(s, 13, 56, 80)
    assert blank_in_start_colours(s, 14)
    assert s.text(15, 35, 45) == "Version 5.0" and colours(s, 15, 35, 45) == {(LIGHT_CYAN, BLACK)}
    assert blank_in_start_colours(s, 15, 46, 80)
    assert blank_in_start_colours(s, 16)
    line = "Testing  " + path
    shown = s.text(17) + (s.text(18) if len(line) > 80 else "")
    assert shown.rstrip() == line
    assert colours(s, 17, 1, min(80, len(line))) == {(LIGHT_BLUE, BLACK)}
    row = 18 if len(line) <= 80 else 19
    if len(line) <= 80:
        assert blank_in_start_colours(s, 17, len(line) + 1, 80)
    if remote:
        assert s.text(row).rstrip() == "Sending user's opening screen"
        assert colours(s, row, 1, 29) == {(LIGHT_GREEN, BLACK)}
        row += 1
    message = path + " Does Not Exist!"
    assert (s.text(row) + s.text(row + 1)).rstrip() == message  # wraps when long


def test_control_characters_of_the_path_are_shown_as_question_marks(board):
    r = board.run("C:\\UP\\A\x1b[2JB.ZIP", "0")
    assert "Testing  C:\\UP\\A?[2JB.ZIP" in r.out.splitlines()
    assert "\x1b" not in r.out
