"""Where a failed upload ends up. Two failures drive it: no scratch drive with
room (".VOK", no workspace) and a virus in an upload scanned alone (".VIR")."""
import pytest

from boardlib import Board, VIRUS, fake_archive

OLD = b"an earlier quarantined file"
NO_ROOM = "   There is Insufficient Drive Space to Test this File"


def reject_lines(board, trigger, upload):
    """The log lines written by the rejection itself."""
    lines = board.run_log()
    if trigger == "vok":
        return lines[lines.index(NO_ROOM) + 1:]
    start = lines.index("      " + upload + " failed the Scan portion of VOK Quorvex.")
    return lines[start + 1:lines.index("      Temp Disk Space Cleared")]


def already(t):
    return f"      {t} already exists."


def unable(u, t):
    return f'      Unable to "MOVE" {u} to {t}'


def renamed(u, n):
    return f"      {u} was renamed to {n}"


def moved(u, t):
    return f'      {u} was "MOVED" to {t}'


CASES = [
    # id, trigger, upload, SYSOPDIR, files already there, where it ends, log lines
    ("same drive", "vok", "C:\\UP\\TEST.ZIP", "C:\\SYSOP", [], "C:\\SYSOP\\TEST.ZIP", []),
    ("same drive vir", "vir", "C:\\UP\\TEST.TXT", "C:\\SYSOP", [], "C:\\SYSOP\\TEST.VIR", []),
    ("own name taken", "vok", "C:\\UP\\TEST.ZIP", "C:\\SYSOP", ["C:\\SYSOP\\TEST.ZIP"],
     "C:\\SYSOP\\TEST.VOK",
     [already("C:\\SYSOP\\TEST.ZIP"), unable("C:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.ZIP"),
      renamed("C:\\UP\\TEST.ZIP", "TEST.VOK")]),
    # SYSOPDIR's names taken: a spare name there, never a name beside the
    # upload (a board that imports its upload directory would offer it),
    # never a delete.
    ("both taken: a spare name", "vok", "C:\\UP\\TEST.ZIP", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK"], "C:\\SYSOP\\TEST.V01",
     [already("C:\\SYSOP\\TEST.ZIP"), unable("C:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.ZIP"),
      renamed("C:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.V01")]),
    ("all taken: the next spare name", "vok", "C:\\UP\\TEST.ZIP", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK", "C:\\UP\\TEST.VOK", "C:\\SYSOP\\TEST.V01"],
     "C:\\SYSOP\\TEST.V02",
     [already("C:\\SYSOP\\TEST.ZIP"), unable("C:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.ZIP"),
      renamed("C:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.V02")]),
    ("vir all taken: a spare name", "vir", "C:\\UP\\TEST.TXT", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.VIR", "C:\\UP\\TEST.VIR"], "C:\\SYSOP\\TEST.V01",
     [already("C:\\SYSOP\\TEST.VIR"), unable("C:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.VIR"),
      renamed("C:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.V01")]),
    ("every spare taken: in place", "vir", "C:\\UP\\TEST.TXT", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.VIR"] + ["C:\\SYSOP\\TEST.V%02d" % i for i in range(1, 100)],
     "C:\\UP\\TEST.VIR",
     [already("C:\\SYSOP\\TEST.VIR"), unable("C:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.VIR"),
      renamed("C:\\UP\\TEST.TXT", "TEST.VIR")]),
    # SYSOPDIR missing, or refusing the move: the upload still leaves its name.
    ("sysop missing: in place", "vok", "C:\\UP\\TEST.ZIP", "C:\\NOSYSOP", [],
     "C:\\UP\\TEST.VOK",
     [unable("C:\\UP\\TEST.ZIP", "C:\\NOSYSOP"), renamed("C:\\UP\\TEST.ZIP", "TEST.VOK")]),
    ("sysop a file, in place taken", "vir", "C:\\UP\\TEST.TXT", "C:\\SYSOP\\AFILE",
     ["C:\\SYSOP\\AFILE", "C:\\UP\\TEST.VIR"], "C:\\UP\\TEST.V01",
     [unable("C:\\UP\\TEST.TXT", "C:\\SYSOP\\AFILE"), renamed("C:\\UP\\TEST.TXT", "TEST.V01")]),
    # A second infected upload of a name SYSOPDIR holds.
    ("vir taken: a spare name", "vir", "C:\\UP\\TEST.TXT", "C:\\SYSOP", ["C:\\SYSOP\\TEST.VIR"],
     "C:\\SYSOP\\TEST.V01",
     [already("C:\\SYSOP\\TEST.VIR"), unable("C:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.VIR"),
      renamed("C:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.V01")]),
    ("other drive: copy", "vok", "E:\\UP\\TEST.ZIP", "C:\\SYSOP", [], "C:\\SYSOP\\TEST.ZIP",
     [moved("E:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.ZIP")]),
    ("other drive vir", "vir", "E:\\UP\\TEST.TXT", "C:\\SYSOP", [], "C:\\SYSOP\\TEST.VIR",
     [moved("E:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.VIR")]),
    ("no such drive: in place", "vok", "E:\\UP\\TEST.ZIP", "Q:\\SYSOP", [], "E:\\UP\\TEST.VOK",
     [unable("E:\\UP\\TEST.ZIP", "Q:\\SYSOP"), renamed("E:\\UP\\TEST.ZIP", "TEST.VOK")]),
    ("small sysop letter: copy", "vok", "C:\\UP\\TEST.ZIP", "c:\\SYSOP", [],
     "C:\\SYSOP\\TEST.ZIP", [moved("C:\\UP\\TEST.ZIP", "c:\\SYSOP\\TEST.ZIP")]),
    ("small upload letter: same drive", "vok", "c:\\UP\\TEST.ZIP", "C:\\SYSOP", [],
     "C:\\SYSOP\\TEST.ZIP", []),
    ("no extension", "vok", "C:\\UP\\README", "C:\\SYSOP", [], "C:\\SYSOP\\README", []),
    ("no extension taken", "vok", "C:\\UP\\README", "C:\\SYSOP", ["C:\\SYSOP\\README"],
     "C:\\SYSOP\\README.VOK",
     [already("C:\\SYSOP\\README"), unable("C:\\UP\\README", "C:\\SYSOP\\README"),
      renamed("C:\\UP\\README", "README.VOK")]),
    ("long name kept whole", "vok", "C:\\UP\\LONGNAME1.ZIP", "C:\\SYSOP",
     ["C:\\SYSOP\\LONGNAME.ZIP", "C:\\SYSOP\\LONGNAME2.ZIP"], "C:\\SYSOP\\LONGNAME1.ZIP", []),
    # A copy would overwrite what SYSOPDIR already holds: it takes the new
    # extension instead, and a spare name when both are taken.
    ("other drive, own name taken", "vok", "E:\\UP\\TEST.ZIP", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.ZIP"], "C:\\SYSOP\\TEST.VOK",
     [already("C:\\SYSOP\\TEST.ZIP"), moved("E:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK")]),
    ("other drive, both taken", "vok", "E:\\UP\\TEST.ZIP", "C:\\SYSOP",
     ["C:\\SYSOP\\TEST.ZIP", "C:\\SYSOP\\TEST.VOK"], "C:\\SYSOP\\TEST.V01",
     [already("C:\\SYSOP\\TEST.ZIP"), moved("E:\\UP\\TEST.ZIP", "C:\\SYSOP\\TEST.V01")]),
    ("other drive vir taken", "vir", "E:\\UP\\TEST.TXT", "C:\\SYSOP", ["C:\\SYSOP\\TEST.VIR"],
     "C:\\SYSOP\\TEST.V01",
     [already("C:\\SYSOP\\TEST.VIR"), moved("E:\\UP\\TEST.TXT", "C:\\SYSOP\\TEST.V01")]),
    ("other drive, sysop missing", "vok", "E:\\UP\\TEST.ZIP", "C:\\NOSYSOP", [],
     "E:\\UP\\TEST.VOK",
     [unable("E:\\UP\\TEST.ZIP", "C:\\NOSYSOP"), renamed("E:\\UP\\TEST.ZIP", "TEST.VOK")]),
]


@pytest.mark.parametrize("trigger,upload,sysop,existing,final,lines",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rejected_upload_ends_up(tmp_path, trigger, upload, sysop, existing, final, lines):
    board = Board(tmp_path, settings={"SYSOPDIR": sysop})
    data = fake_archive("zip", {"A.TXT": b"a"}) if trigger == "vok" else b"text " + VIRUS
    where, name = upload.rsplit("\\", 1)
    board.upload(name, data, where=where.upper())
    for f in existing:
        board.host(f).write_bytes(OLD)
    r = board.run(upload, env={"VOK_FREE_D": "0"})
    assert r.code == (0 if trigger == "vok" else 10)
    assert reject_lines(board, trigger, upload) == lines
    assert not board.host(upload).exists()
    assert board.host(final).read_bytes() == data
    for f in existing:
        assert board.host(f).read_bytes() == OLD, f
    assert board.files("D:\\") == []


def test_copy_report_reaches_the_console(tmp_path):
    board = Board(tmp_path)
    path = board.upload("TEST.ZIP", fake_archive("zip"), where="E:\\UP")
    r = board.run(path, env={"VOK_FREE_D": "0"})
    assert "1 file(s) copied" in r.out
    assert board.files("C:\\SYSOP") == ["TEST.ZIP"]
