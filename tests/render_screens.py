#!/usr/bin/python3
"""Renders the tester's screens to PNG with ansilove, to look at them.

    tests/render_screens.py OUTDIR [BUILD_DIR]

Runs the real VOKQUO.EXE on a temporary board with a caller on a pty until
all three logo drawings of the caller's opening screen have come up (the
drawing is chosen at random), and once more for the local title screen.
Writes OUTDIR/opening-0.ans ... opening-2.ans, OUTDIR/local.ans and a .png
beside each."""
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent


def product_name_row(data):
    """Characters of row 11, columns 22-33, after the bytes are drawn (a
    small interpreter of the cursor moves the screen uses)."""
    row, col = 1, 1
    cells = {}
    for m in re.finditer(rb"\x1b\[([0-9;]*)([A-Za-z])|([^\x1b])", data, re.S):
        if m.group(3) is not None:
            ch = m.group(3)
            if ch in b"\r\n\b":
                continue
            cells[(row, col)] = ch.decode("cp437")
            col += 1
        elif m.group(2) == b"H":
            row, col = (int(x) for x in m.group(1).split(b";"))
        elif m.group(2) == b"C":
            col += int(m.group(1) or b"1")
    return "".join(cells.get((11, c), " ") for c in range(22, 34))


def drawing_of(data):
    name = product_name_row(data)
    if name.startswith("QuoRVEX"):
        return 2
    if name.startswith("QUOrvex"):
        return 1
    if name[5:] == "QUOrvex":
        return 0
    raise SystemExit("unknown drawing: " + repr(name))


def bold_for_bright(data):
    """ansilove knows bright colours only as bold: SGR 90-97 become 1;30-37."""
    def sgr(m):
        codes = []
        for c in m.group(1).split(b";"):
            n = int(c or b"0")
            codes += [b"1", str(n - 60).encode()] if 90 <= n <= 97 else [c]
        return b"\x1b[" + b";".join(codes) + b"m"
    return re.sub(rb"\x1b\[([0-9;]*)m", sgr, data)


def ansilove(path):
    subprocess.run(["ansilove", "-q", "-r", "-o", str(path.with_suffix(".png")), str(path)],
                   check=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    if len(sys.argv) > 2:
        os.environ["VOK_BUILD"] = str(Path(sys.argv[2]).resolve())
    sys.path.insert(0, str(HERE / "e2e"))
    from boardlib import Board  # the end-to-end harness
    from callerlib import Terminal

    with tempfile.TemporaryDirectory() as tmp:
        board = Board(tmp)
        found = {}
        for _ in range(40):
            term = Terminal(answer="now")
            board.run("C:\\UP\\NOPE.ZIP", "1", caller=term)
            data = bytes(term.data)
            found.setdefault(drawing_of(data), data)
            if len(found) == 3:
                break
        for n, data in sorted(found.items()):
            p = out / f"opening-{n}.ans"
            p.write_bytes(data)
            ansilove(p)
            print(p.with_suffix(".png"))
        r = board.run("C:\\UP\\NOPE.ZIP", "0", env={"NO_COLOR": None, "VOK_CONSOLE": "ansi"})
        p = out / "local.ans"
        p.write_bytes(bold_for_bright(r.out.encode("cp437")))
        ansilove(p)
        print(p.with_suffix(".png"))
    if len(found) < 3:
        raise SystemExit("not every drawing came up")


if __name__ == "__main__":
    main()
