"""Hostile uploads against the imbedded sweep and the wipe, with the kit's
real tools: names beginning with ".", and inner archives that will not
unpack. One oracle: an upload carrying the EICAR string never ends 0 while it
is still in the upload area."""
import subprocess

import pytest

from boardlib import oracle
from kitlib import EVIL, README, crunched_arc, eicar, kit_board, make_arj, run


def zip_upload(b, name, src):
    """Zips the tree below `src` (dot names included) into C:\\UP\\name."""
    up = b.host("C:\\UP") / name
    subprocess.run(["zip", "-qr", str(up), "."], cwd=src, check=True)
    return up


def scratch_names(b):
    return sorted(p.name for p in b.drives["D"].rglob("*"))


@pytest.mark.parametrize("evil", [True, False], ids=["infected", "clean"])
def test_inner_archive_behind_a_dot_name_is_tested(tmp_path, evil):
    """The scanner looks into the ARC on its first pass; a clean one is then
    found by the sweep and tested like any other."""
    b = kit_board(tmp_path)
    src = tmp_path / "src"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    crunched_arc(src / ".X.ARC", {"EVIL.COM" if evil else "FINE.TXT": EVIL if evil else README,
                                  "OK.TXT": README})
    up = zip_upload(b, "DOT.ZIP", src)
    r = run(b, "C:\\UP\\DOT.ZIP")
    if evil:
        oracle(r, up)
        assert r.code == 10, r.out
        assert b.files("C:\\SYSOP") == ["DOT.VIR"]
    else:
        assert r.code == 0 and up.exists(), r.out
        assert "   .X.ARC was found Internally and is being tested" in b.run_log()
    assert scratch_names(b) == []


def test_dot_directory_goes_with_the_workspace(tmp_path):
    # Left behind, its infected file would fail every later clean upload.
    b = kit_board(tmp_path)
    src = tmp_path / "src"
    (src / ".D" / ".E").mkdir(parents=True)
    (src / ".D" / "EVIL.COM").write_bytes(EVIL)
    (src / ".D" / ".E" / ".X").write_bytes(README)
    (src / "README.TXT").write_bytes(README)
    up = zip_upload(b, "DOTDIR.ZIP", src)
    r = run(b, "C:\\UP\\DOTDIR.ZIP")
    oracle(r, up)
    assert r.code == 10, r.out
    assert scratch_names(b) == []

    clean = tmp_path / "clean"
    clean.mkdir()
    (clean / "README.TXT").write_bytes(README)
    up2 = zip_upload(b, "CLEAN.ZIP", clean)
    r = run(b, "C:\\UP\\CLEAN.ZIP")
    assert r.code == 0, r.out
    assert up2.exists()


def test_stale_workspace_with_dot_names_is_wiped_before_extraction(tmp_path):
    b = kit_board(tmp_path)
    stale = b.drives["D"] / "VOKTEMP.$$$"
    (stale / ".D" / "inttemp.$$$").mkdir(parents=True)
    (stale / ".D" / "inttemp.$$$" / "EVIL.COM").write_bytes(EVIL)
    (stale / ".X").write_bytes(eicar())
    (stale / ".D").chmod(0o555)
    clean = tmp_path / "clean"
    clean.mkdir()
    (clean / "README.TXT").write_bytes(README)
    up = zip_upload(b, "CLEAN.ZIP", clean)
    r = run(b, "C:\\UP\\CLEAN.ZIP")
    assert r.code == 0, r.out
    assert up.exists()
    assert "EVIL.COM" not in scratch_names(b) and ".X" not in scratch_names(b)


def arc_with_a_dots_entry(path):
    # arc tests the ".." entry well, and cannot write it.
    crunched_arc(path, {"EVIL.COM": EVIL, "OK.TXT": README}, rename={"EVIL.COM": ".."})


def arj_leaving_its_directory(path):
    # The kit refuses the whole archive before extracting anything.
    make_arj(path, [("OK.TXT", README), ("..\\UP.TXT", b"clean text\r\n" * 10)])


@pytest.mark.parametrize("inner,make", [("X.ARC", arc_with_a_dots_entry),
                                        ("X.ARJ", arj_leaving_its_directory)],
                         ids=["arc-dots-entry", "arj-refused"])
def test_inner_archive_that_cannot_be_extracted_fails_the_upload(tmp_path, inner, make):
    b = kit_board(tmp_path)
    src = tmp_path / "src"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    make(src / inner)
    up = zip_upload(b, "BAD.ZIP", src)
    r = run(b, "C:\\UP\\BAD.ZIP")
    oracle(r, up)
    # The upload's own way out when it cannot be extracted.
    assert r.code == 0, r.out
    assert b.files("C:\\UP") == []
    (moved,) = b.files("C:\\SYSOP")
    assert moved.startswith("BAD.")
    log = b.run_log()
    assert log[-2:] == ["      Unable to expand C:\\UP\\BAD.ZIP", "      Temp Disk Space Cleared"]
    assert scratch_names(b) == []
