"""A command line that the 126-character cut would end inside a file name is
never run: what is left could name another file. The step fails as if its
tool had failed."""
import pytest

from boardlib import Board, VIRUS, fake_archive
from kitlib import eicar

UP = "C:\\UP\\"


def long_name(ext, total=130):
    """A name that makes the DOS path `total` characters long."""
    return "A" * (total - len(UP) - len(ext)) + ext


# The upload's first 122 characters are what " -t " + path keeps after the cut.
@pytest.mark.parametrize("ext, decoy, code", [
    (".ZIP", True, 15),    # the integrity test fails; the decoy is never tested
    (".ZIP", False, 15),
    (".TXT", True, 10),    # scanned alone: the scan fails
    (".TXT", False, 10),
])
def test_long_path_is_never_cut(tmp_path, ext, decoy, code):
    board = Board(tmp_path)
    name = long_name(ext)
    data = fake_archive("zip", {"EVIL.COM": eicar() + VIRUS}) if ext == ".ZIP" \
        else b"text " + eicar() + VIRUS
    path = board.upload(name, data)
    assert len(path) == 130
    decoy_name = path[:122][len(UP):]
    clean = fake_archive("zip", {"A.TXT": b"clean"})
    if decoy:
        board.upload(decoy_name, clean)
    r = board.run(path)
    assert r.code == code
    # No tool was handed a cut name.
    for call in board.calls():
        assert all(not a.startswith(path[:122]) or a == path for a in call["argv"]), call
    assert not (r.code == 0 and name in board.files("C:\\UP"))
    if decoy:
        assert board.host(UP + decoy_name).read_bytes() == clean
    # The upload is never lost: in place, or moved out of its name.
    kept = [board.host(d) / n for d in ("C:\\UP", "C:\\SYSOP") for n in board.files(d)]
    assert data in [p.read_bytes() for p in kept]


def test_long_inner_names_are_never_cut(board):
    """Inside the upload a bare name without an extension is a file name too:
    no tool is handed a cut-off piece of an inner name, which could name a
    sibling (here a name of 130 characters beside one of its first 122)."""
    evil = fake_archive("zip", {"EVIL.COM": eicar() + VIRUS})
    decoy = fake_archive("zip", {"A.TXT": b"clean"})
    names = ["A" * 130, "A" * 122]
    path = board.upload("TEST.ZIP", fake_archive("zip", dict(zip(names, [evil, decoy]))))
    r = board.run(path)
    assert not (r.code == 0 and "TEST.ZIP" in board.files("C:\\UP")), r.code
    for call in board.calls():
        for arg in call["argv"]:
            base = arg.split("\\")[-1]
            cut = base not in names and any(n.startswith(base) for n in names)
            assert not (base and cut), (call["role"], call["argv"])
