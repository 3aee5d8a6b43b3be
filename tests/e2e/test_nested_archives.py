"""Archives inside the upload with the real kit: the scanner passes over
what it has scanned clean in the run, but never over a file that has taken
such a file's place, and a cap on the archives inside one upload ends a
larger one as an upload that cannot be extracted."""
import calendar
import io
import os
import shutil
import subprocess
import zipfile

import pytest

from boardlib import oracle
from kitlib import EVIL, KIT, README, Drives, eicar, kit_board, zip_bytes

# 1990-01-01 12:00: the date every member below carries.
WHEN = (1990, 1, 1, 12, 0, 0)
WHEN_EPOCH = calendar.timegm(WHEN)


def dated_zip(members):
    """A stored ZIP whose members (name -> bytes) all bear one date."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, data in members.items():
            z.writestr(zipfile.ZipInfo(name, WHEN), data)
    return buf.getvalue()


def run(b, dos_path, **env):
    return b.run(dos_path, "0", env={"VOK_KIT_TIMEOUT": "60", **env}, timeout=240)


def crunched_dated_arc(where, name, data):
    """An ARC made by arc, its one member crunched (the scanner reads no ARC)
    and dated as the members below."""
    where.mkdir()
    (where / name).write_bytes(data)
    os.utime(where / name, (WHEN_EPOCH, WHEN_EPOCH))
    subprocess.run(["arc", "aw", "A.ARC", name], cwd=where, check=True, capture_output=True)
    return (where / "A.ARC").read_bytes()


def test_a_file_in_a_scanned_files_place_is_scanned(tmp_path):
    # The plain files are scanned clean, then deleted unrecognised; the inner
    # archive's file takes their size and date, and likely an inode of
    # theirs. Only the change time tells it from them.
    decoys = {f"D{i:03d}.TXT": b"x" * len(EVIL) for i in range(200)}
    inner = crunched_dated_arc(tmp_path / "arc", "EVIL.COM", EVIL)
    assert eicar() not in inner
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    up.write_bytes(dated_zip({**decoys, "INNER.ARC": inner}))
    r = run(b, "C:\\UP\\X.ZIP")
    oracle(r, up)
    assert r.code == 10, r.out
    assert "EVIL.COM" in r.out


def nested_chain(depth, last):
    data = last
    for k in range(depth):
        data = zip_bytes({f"L{k}.ZIP": data, "README.TXT": README})
    return data


# (inner archives, how they lie)
OVER_THE_CAP = {
    "side by side": lambda: zip_bytes({f"IN{i}.ZIP": zip_bytes({"R.TXT": README})
                                       for i in range(5)}),
    "nested": lambda: nested_chain(5, zip_bytes({"R.TXT": README})),
}


@pytest.mark.parametrize("case", sorted(OVER_THE_CAP))
def test_more_archives_than_the_cap_cannot_be_extracted(tmp_path, case):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    up.write_bytes(OVER_THE_CAP[case]())
    r = run(b, "C:\\UP\\X.ZIP", VOK_EXTRACT_ARCHIVES="3")
    assert r.code == 0, r.out
    assert b.files("C:\\SYSOP") == ["X.ZIP"]
    assert "Unable to expand" in r.out
    assert any("VOK_EXTRACT_ARCHIVES, 3" in line for line in b.log()), b.log()
    assert b.workspaces() == []


def test_as_many_archives_as_the_cap_pass(tmp_path):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    up.write_bytes(zip_bytes({"A.ZIP": zip_bytes({"B.ZIP": zip_bytes({"R.TXT": README})}),
                              "C.ZIP": zip_bytes({"R.TXT": README})}))
    r = run(b, "C:\\UP\\X.ZIP", VOK_EXTRACT_ARCHIVES="3")
    assert r.code == 0, r.out
    assert up.exists(), r.out
    # The cap is a host setting, also from vokhost.conf.
    (b.host("C:\\") / "vokhost.conf").write_text("VOK_EXTRACT_ARCHIVES=2\n")
    r = b.run("C:\\UP\\X.ZIP", "0", env={"VOK_HOST_CONF": str(b.host("C:\\") / "vokhost.conf")},
              timeout=240)
    assert r.code == 0 and not up.exists(), r.out
    assert b.files("C:\\SYSOP") == ["X.ZIP"]


def test_what_was_scanned_before_never_spares_the_canary(tmp_path):
    # Two scans of one tree in one run: all was found clean the first time,
    # yet the second still proves its scanner, and a scanner that reads
    # nothing is caught there too.
    d = Drives(tmp_path)
    for name in ("A.TXT", "B.TXT"):
        (d.ws / name).write_bytes(README)
    record = os.open(d.ws, os.O_TMPFILE | os.O_RDWR, 0o600)
    blind = tmp_path / "blind"
    blind.mkdir()
    (blind / "clamscan").write_text("#!/bin/sh\ncat >/dev/null\nexit 0\n")
    (blind / "clamscan").chmod(0o755)
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "TMPDIR": str(tmp_path / "tmp"),
           "LANG": "C", "VOK_DRIVE_D": str(d.d), "VOK_WORKSPACE": str(d.ws),
           "VOK_SCAN_RECORD": f"{record}:{os.fstat(record).st_ino}", "VOK_KIT_TIMEOUT": "60"}

    def scan(path=None):
        return subprocess.run([str(KIT / "SCAN.EXE"), "D:\\WS", "/sub"], cwd=d.ws,
                              env={**env, **({"PATH": path, "VOK_SCANNER": "clamscan"} if path else {})},
                              pass_fds=(record,), capture_output=True, timeout=120)

    first = scan()
    assert first.returncode == 0, first.stdout
    assert os.fstat(record).st_size > 64, "nothing was remembered"
    again = scan(f"{blind}:{os.environ['PATH']}")
    assert again.returncode != 0, again.stdout
    assert b"scanner did not scan" in again.stdout
    assert scan().returncode == 0
    os.close(record)


def listing_clamscan(tmp_path):
    """clamscan behind a wrapper that writes down each file it is handed,
    one scan after another ("--" between them)."""
    wrap = tmp_path / "listing"
    wrap.mkdir()
    lists = tmp_path / "LISTS"
    (wrap / "clamscan").write_text(f"""#!/bin/sh
list=$(mktemp)
cat > "$list"
cat "$list" >> {lists}
echo -- >> {lists}
exec {shutil.which("clamscan")} "$@" < "$list"
""")
    (wrap / "clamscan").chmod(0o755)
    return f"{wrap}:{os.environ['PATH']}", lists


def test_an_inner_archives_files_are_scanned_once(tmp_path):
    """The first scan's look opens the inner ZIP and scans what it holds; the
    files the tester extracts from it later hold the same bytes and are not
    scanned again. A file of other bytes in the same place is."""
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    up.write_bytes(zip_bytes({"IN.ZIP": zip_bytes({"A.TXT": README, "B.TXT": b"bee\r\n"}),
                              "C.TXT": README + b"sea\r\n"}))
    path, lists = listing_clamscan(tmp_path)
    r = run(b, "C:\\UP\\X.ZIP", PATH=path, VOK_SCANNER="clamscan")
    assert r.code == 0 and up.exists(), r.out
    scans = [s.split() for s in lists.read_text().split("--\n") if s.strip()]
    assert len(scans) >= 2, scans  # the workspace, then the inner ZIP's files
    handed = [os.path.basename(p) for s in scans for p in s]
    assert handed.count("A.TXT") == 1 and handed.count("B.TXT") == 1, scans
    assert "A.TXT" in [os.path.basename(p) for p in scans[0]], scans


def test_an_inner_file_unlike_what_the_look_saw_is_scanned(tmp_path):
    """Two inner ZIPs hold a file of one name: the second's bytes differ
    (the test string), so no digest of the first spares it."""
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    up.write_bytes(zip_bytes({"ONE.ZIP": zip_bytes({"A.COM": README}),
                              "TWO.ZIP": zip_bytes({"A.COM": EVIL})}))
    r = run(b, "C:\\UP\\X.ZIP")
    oracle(r, up)
    assert r.code == 10, r.out
