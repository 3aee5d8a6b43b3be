"""The installer on a real terminal: tmux, 80 by 25, keys typed as a person
would, the screen read back cell by cell."""
import shutil
import subprocess
import time

import pytest

from boardlib import Board
from batchlib import Assistant, field

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

TESTER = "C:\\VOKQUO\\VOKQUO.EXE"


class Tmux:
    def __init__(self, tmp_path, env):
        conf = tmp_path / "tmux.conf"
        conf.write_text("set -g status off\nset -g remain-on-exit on\n")
        self.base = ["tmux", "-S", str(tmp_path / "tmux.sock"), "-f", str(conf)]
        self.env = env

    def tmux(self, *args):
        return subprocess.run(self.base + list(args), env=self.env, capture_output=True,
                              check=True, timeout=10).stdout.decode()

    def start(self, cwd, *argv):
        self.tmux("new-session", "-d", "-x", "80", "-y", "25", "-c", str(cwd), *argv)

    def screen(self):
        rows = self.tmux("capture-pane", "-p", "-t", "0").split("\n")
        rows = (rows + [""] * 25)[:25]
        return [r.ljust(80) for r in rows]

    def wait_for(self, text, row=None, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            s = self.screen()
            if any(text in r for r in (s if row is None else [s[row - 1]])):
                return s
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never showed:\n" + "\n".join(s))
            time.sleep(0.05)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "0", "-l", text)
        self.keys("Enter")

    def kill(self):
        subprocess.run(self.base + ["kill-server"], env=self.env, capture_output=True)


def at(screen, x, y, text):
    """The text on the screen at column x, row y (1-based)."""
    return screen[y - 1][x - 1:x - 1 + len(text)]


@pytest.fixture
def tmux_term(tmp_path):
    board = Board(tmp_path)
    for d in ("DL", "PASSED", "FAILED"):
        (board.drives["C"] / d).mkdir()
    term = Assistant(board)
    env = board.env({"VOK_PAUSE_SCALE": "0", "LANG": "C.UTF-8", "TERM": "xterm",
                     "NO_COLOR": None, "VOK_CONSOLE": None,
                     "PATH": "/usr/bin:" + str(board.drives["C"] / "VOKQUO") + ":/bin"})
    t = Tmux(tmp_path, env)
    yield board, term, t
    t.kill()


def test_installer_screens_on_a_terminal(tmux_term):
    board, term, t = tmux_term
    t.start(term.dir, str(term.exe), "C")
    s = t.wait_for("Any other key will abort the installation.")

    # The background frame (rows 1-25, columns 1-79) and the panels' corners.
    assert at(s, 1, 1, "╔═") == "╔═" and at(s, 78, 1, "═╗") == "═╗"
    assert at(s, 1, 25, "╚") == "╚" and at(s, 79, 25, "╝") == "╝"
    assert at(s, 80, 1, " ") == " "
    assert at(s, 12, 2, "╔") == "╔" and at(s, 70, 4, "╝") == "╝"      # title panel
    assert at(s, 71, 5, "╝") == "╝"                                     # its shadow
    assert at(s, 3, 6, "╔") == "╔" and at(s, 77, 23, "╝") == "╝"       # text panel
    assert at(s, 23, 7, "╔") == "╔" and at(s, 56, 9, "╝") == "╝"       # label panel
    assert at(s, 4, 24, "╚") == "╚" and at(s, 78, 24, "╝") == "╝"      # one-row shadow
    title = "Welcome to VOK Quorvex's Terminal Assistant INSTALL"
    assert at(s, 14, 3, title) == title
    assert at(s, 25, 8, " Product Installation / Setup") == " Product Installation / Setup"
    # The window of columns 4-76 from row 12.
    first = "   This installation program will modify your `VOKTERM.EXE`."
    assert at(s, 4, 12, first) == first
    assert at(s, 4, 17, " Most problems") == " Most problems"
    assert at(s, 4, 19, " Please press \"C\" to continue.") == " Please press \"C\" to continue."
    assert at(s, 4, 20, " Any other key") == " Any other key"

    t.keys("c")
    s = t.wait_for("Is this the copy of VOKQUO.EXE to use?")
    assert at(s, 4, 8, " VOKQUO.EXE...") == " VOKQUO.EXE..."
    located = " I have located " + TESTER + "."
    assert at(s, 4, 10, located) == located
    assert at(s, 3, 10, "║") == "║" and at(s, 77, 10, "║") == "║"  # the panel around the window
    t.keys("Enter")
    t.wait_for("Input test Directory")
    t.type("c:\\dl")
    t.wait_for("Input FAILED Directory")
    t.type("C:\\FAILED")
    t.wait_for("Input PASSED Directory")
    t.type("C:\\PASSX\b\bSED")  # a typing slip taken back
    s = t.wait_for("Press [enter] or letter to correct --->")

    rows = {8: " A-- VOKQUO.EXE path       -- " + TESTER,
            10: " B-- TEST directory        -- c:\\dl",
            12: " C-- PASSED FILE directory -- C:\\PASSED",
            14: " D-- FAILED FILE directory -- C:\\FAILED",
            18: "If any of the above is incorrect, Enter the corresponding letter",
            19: "Pressing [enter] will complete the installation.",
            20: "Press [enter] or letter to correct ---> "}
    for y, text in rows.items():
        assert at(s, 4, y, text) == text, y
    assert at(s, 1, 1, "╔") == "╔" and at(s, 3, 15, "║") == "║"

    # A cursor key is an extended key, not the letters of its sequence ("A").
    t.keys("Up")
    time.sleep(0.3)
    s = t.wait_for("Press [enter] or letter to correct --->", row=20)
    assert "Is this the copy" not in "\n".join(s)
    t.keys("Enter")
    deadline = time.monotonic() + 10
    while term.fields()[1] != field("C:\\DL") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert term.fields() == [field(TESTER), field("C:\\DL"), field("C:\\PASSED"),
                             field("C:\\FAILED")]
