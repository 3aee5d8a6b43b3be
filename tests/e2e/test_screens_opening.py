"""The caller's opening screen as a real terminal emulator (tmux) draws it."""
from callerlib import Screen, Terminal

MISSING = "C:\\UP\\NOPE.ZIP"
LABELS = ["CRC Tests", "Expanding", "Scanning", "Imbedded Scan", "Clearing"]
BLUE, LIGHT_GREY, DARK_GREY, LIGHT_BLUE, YELLOW, WHITE = 1, 7, 8, 9, 14, 15

# The three logo drawings, told apart by the product name on row 11:
# (first column, text, colour of each letter).
PRODUCT_NAMES = [
    (27, "QUOrvex", [WHITE] * 3 + [LIGHT_GREY] * 4),
    (22, "QUOrvex", [YELLOW] * 3 + [12] * 4),
    (22, "QuoRVEX", [LIGHT_GREY] * 7),
]


def caller_screen(board, tmp_path):
    term = Terminal(answer="now")
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    return Screen.of(bytes(term.data), tmp_path)


def drawing_of(screen):
    found = []
    for i, (col, text, colours) in enumerate(PRODUCT_NAMES):
        cells = [screen.cell(11, col + k) for k in range(7)]
        if "".join(c.ch for c in cells) == text and [c.fg for c in cells] == colours:
            found.append(i)
    assert len(found) == 1, screen.text(11)
    return found[0]


def check_panel(s, top, caption, shadow_from=52):
    # Caption box, its caption, and the frame it opens into.
    assert (s.cell(top, 36).ch, s.cell(top, 36).fg) == ("┌", LIGHT_BLUE)
    assert (s.cell(top, 51).ch, s.cell(top, 51).fg) == ("┐", BLUE)
    assert s.text(top + 1, 38, 37 + len(caption)) == caption
    assert all(s.cell(top + 1, 38 + k).fg == WHITE for k in range(len(caption)))
    assert s.text(top + 2, 36, 36) == "├" and s.text(top + 2, 51, 51) == "┴"
    assert s.text(top + 2, 77, 78) == "─┐" and s.text(top + 4, 78, 78) == "┤"
    assert s.text(top + 10, 36, 36) == "└" and s.text(top + 10, 78, 78) == "┘"
    # Frame sides on the heading row and the five status rows.
    for r in [top + 3] + list(range(top + 5, top + 10)):
        assert (s.cell(r, 36).ch, s.cell(r, 36).fg) == ("│", LIGHT_BLUE), r
        assert (s.cell(r, 78).ch, s.cell(r, 78).fg) == ("│", BLUE), r
    # Headings, dark grey on light grey.
    for col, word in ((54, "Working"), (66, "Pass/Fail")):
        assert s.text(top + 3, col, col + len(word) - 1) == word
        assert all((s.cell(top + 3, col + k).fg, s.cell(top + 3, col + k).bg) ==
                   (DARK_GREY, LIGHT_GREY) for k in range(len(word)))
    # Field columns stay blank.
    assert s.text(top + 3, 38, 51).strip() == ""
    # Labels and lamps: every lamp a lower half block on light grey, dark.
    for i, label in enumerate(LABELS):
        r = top + 5 + i
        assert s.text(r, 38, 37 + len(label)) == label
        assert all(s.cell(r, 38 + k).fg == WHITE for k in range(len(label)))
        for col in (56, 57, 58, 67, 68, 72, 73):
            c = s.cell(r, col)
            assert (c.ch, c.fg, c.bg) == ("▄", 0, LIGHT_GREY), (r, col)
        # Housing edges: lit on the left, dark grey on the right.
        assert s.cell(r, 52).fg == WHITE and s.cell(r, 64).fg == WHITE
        assert s.cell(r, 62).fg == DARK_GREY and s.cell(r, 76).fg == DARK_GREY
    # Shadow under the housings.
    for col in range(shadow_from, 77):
        c = s.cell(top + 11, col)
        assert (c.ch, c.fg) == ("▀", LIGHT_GREY if col in (52, 64) else DARK_GREY), col


def panel_cells(s):
    """Columns 36-78 of rows 2-24; a blank's foreground does not show."""
    return [[(c.ch, None if c.ch == " " else c.fg, c.bg) for c in s.rows[r][35:78]]
            for r in range(1, 24)]


def test_opening_screen_cells(board, tmp_path):
    s = caller_screen(board, tmp_path)
    check_panel(s, 2, "Main")
    check_panel(s, 13, "Imbedded", shadow_from=60)  # the message line covers the rest
    # The product label.
    assert s.text(17, 6, 30) == "┌ VOK Quorvex V.4 (tm)──┐"
    assert all(s.cell(17, c).fg == LIGHT_GREY for c in range(8, 28))
    assert s.text(18, 6, 30) == "└" + "─" * 23 + "┘"
    assert s.cell(18, 6).fg == DARK_GREY and s.cell(18, 30).fg == WHITE
    # Caption, board name, the message line; the logo stays in its corner.
    assert s.text(13, 11, 33) == "Now testing your upload"
    assert s.cell(13, 11).fg == YELLOW
    assert s.text(14, 1, 14) == "The Test Board" and s.cell(14, 1).fg == WHITE
    assert s.text(24, 1, 59) == "File to be tested was not found... Please inform the sysop."
    drawing_of(s)
    assert s.text(1).strip() == ""


def test_panels_are_the_same_whatever_the_drawing(board, tmp_path):
    # The drawing is chosen at random: run until two differ (the second run
    # shows one two times in three; twelve runs miss it once in 10^5).
    seen = {}
    for _ in range(12):
        s = caller_screen(board, tmp_path)
        seen.setdefault(drawing_of(s), s)
        if len(seen) == 2:
            break
    assert len(seen) == 2
    a, b = seen.values()
    assert panel_cells(a) == panel_cells(b)
