"""BBSDIR, SYSOPDIR and HACKLIST given as host paths (beginning with "/") mean
those directories, mapped or not: the log lands in BBSDIR, and a failed
upload is moved (not copied) into SYSOPDIR."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import VIRUS, Board, fake_archive


@pytest.fixture
def host_dirs():
    """Short host directories (settings hold 40 characters), SYSOPDIR on
    another file system where the machine has one."""
    made = []

    def make(base):
        d = Path(tempfile.mkdtemp(prefix="vok", dir=base))
        made.append(d)
        return d
    bbs = make("/tmp") / "a bbs"  # a host path may hold a blank
    bbs.mkdir()
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp"
    sysop = make(shm)
    yield bbs, sysop
    for d in made:
        shutil.rmtree(d, ignore_errors=True)


CASES = [
    # id, upload name, data, exit code, name it gets in SYSOPDIR
    ("hack list", "CRACK.ZIP", fake_archive("zip", {"A.TXT": b"a"}), 4, "CRACK.ZIP"),
    ("virus", "EVIL.TXT", b"text " + VIRUS, 10, "EVIL.VIR"),
]


@pytest.mark.parametrize("name,data,code,quarantined", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_host_form_directories(tmp_path, host_dirs, name, data, code, quarantined):
    bbs, sysop = host_dirs
    (bbs / "HACK.LST").write_bytes(b"CRACK\r\n")
    # A full log, so the rotation runs in host form too.
    (bbs / "VOKQUO.LOG").write_bytes(b"old line\r\n" * 20)
    board = Board(tmp_path, settings={"BBSDIR": str(bbs), "SYSOPDIR": str(sysop),
                                      "HACKLIST": str(bbs / "HACK.LST"), "LOGSIZE": "100"})
    up = board.upload(name, data)
    r = board.run(up)
    assert r.code == code, r.out
    assert sorted(os.listdir(sysop)) == [quarantined]
    assert (sysop / quarantined).read_bytes() == data
    assert board.files("C:\\UP") == []  # moved, not copied
    assert (bbs / "VOKQUO.OLD").read_bytes() == b"old line\r\n" * 20
    log = (bbs / "VOKQUO.LOG").read_bytes().decode("cp437").split("\r\n")
    assert log[3] == "TESTING----> " + up + " <---- ON " + log[3].split(" ON ")[1]
    assert not any("\\" in n for n in os.listdir(bbs) + os.listdir(board.drives["C"]))
    assert sorted(os.listdir(bbs)) == ["HACK.LST", "VOKQUO.LOG", "VOKQUO.OLD"]
