"""A scanner that did not scan cannot say clean: clamscan works in a
temporary directory of the scanner's own, an error line or a canary it did
not report voids its answer. With the real kit; one oracle: an upload
carrying the EICAR string never ends 0 while it is still in the upload
area."""
import os
import subprocess

import pytest

from boardlib import oracle
from kitlib import NOTHING, eicar, evil_zip, kit_board


def run(b, dos_path, **env):
    return b.run(dos_path, "0", env={"VOK_KIT_TIMEOUT": "60", **env}, timeout=180)


def bare_virus(b):
    up = b.host("C:\\UP") / "VIR.COM"
    up.write_bytes(eicar())
    return up


def mounted(where, options):
    """A small tmpfs at `where`, or a skip with the reason."""
    if os.geteuid() != 0:
        pytest.skip("a tmpfs of our own needs root")
    where.mkdir()
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)],
                       capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + p.stderr.strip())
    return where


def no_free_inodes(where):
    mounted(where, "size=1m,nr_inodes=16")
    n = 0
    while True:
        try:
            (where / f"F{n}").touch()
        except OSError:
            return where
        n += 1


def read_only(where):
    return mounted(where, "ro,size=1m")


def a_file(where):
    where.write_bytes(b"not a directory")
    return where


TMPDIRS = [("missing", lambda p: p), ("a-file", a_file), ("read-only", read_only),
           ("no-inodes", no_free_inodes)]


@pytest.fixture
def bad_tmpdir(tmp_path, request):
    where = request.param[1](tmp_path / "badtmp")
    yield where
    if os.path.ismount(where):
        subprocess.run(["umount", str(where)], check=False)


@pytest.mark.parametrize("bad_tmpdir", TMPDIRS, ids=[t[0] for t in TMPDIRS], indirect=True)
@pytest.mark.parametrize("upload", [bare_virus, evil_zip], ids=["bare", "zip"])
def test_a_broken_tmpdir_never_passes_a_virus(tmp_path, bad_tmpdir, upload):
    """clamscan alone answered clean here, having scanned nothing. Scanned
    alone, the scanner has nowhere to work and fails; a ZIP's workspace holds
    the scanner's own directory, and the string is found."""
    b = kit_board(tmp_path)
    up = upload(b)
    r = run(b, "C:\\UP\\" + up.name, TMPDIR=str(bad_tmpdir))
    oracle(r, up)
    assert r.code == 10, r.out
    if upload is evil_zip:
        assert "FOUND" in r.out, r.out


def fake_clamscan(tmp_path, body):
    """A clamscan first on PATH: `body` is its shell script."""
    bindir = tmp_path / "fakebin"
    bindir.mkdir()
    tool = bindir / "clamscan"
    tool.write_text("#!/bin/sh\n" + body + "\n")
    tool.chmod(0o755)
    return f"{bindir}:{os.environ['PATH']}"


SCANNERS = [
    # It reads nothing and answers clean.
    ("silent", lambda t: {"PATH": fake_clamscan(t, "cat >/dev/null; exit 0"),
                          "VOK_SCANNER": "clamscan"}),
    # As clamscan 1.4 does without its temporary directory.
    ("error-line", lambda t: {"PATH": fake_clamscan(
        t, "cat >/dev/null; echo \"LibClamAV Error: Can't create temporary directory\" >&2; exit 0"),
                              "VOK_SCANNER": "clamscan"}),
    # A database that does not know the test string.
    ("blind-database", lambda t: {"VOK_SCAN_DB": str(blind_db(t))}),
]


def blind_db(tmp_path):
    db = tmp_path / "blind.ndb"
    db.write_text("VOK.Other:0:*:" + b"NOT-THE-TEST-STRING-AT-ALL".hex() + "\n")
    return db


@pytest.mark.parametrize("case", SCANNERS, ids=[s[0] for s in SCANNERS])
@pytest.mark.parametrize("evil", [True, False], ids=["infected", "clean"])
def test_a_scan_that_missed_its_canary_is_void(tmp_path, case, evil):
    """Clean uploads fail too: nothing a void scan says is believed."""
    b = kit_board(tmp_path)
    up = evil_zip(b, evil=evil)
    r = run(b, "C:\\UP\\EVIL.ZIP", **case[1](tmp_path))
    oracle(r, up)
    assert r.code == 10 and not up.exists(), r.out
    assert "scanner did not scan" in r.out, r.out
    assert any("Scanner did not scan" in line for line in b.run_log()), b.run_log()
    assert "CANARY" not in r.out, r.out  # the canary's finding is never the upload's


def test_a_sound_scanner_passes_a_clean_upload_and_names_no_canary(tmp_path):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "CLEAN.TXT"
    up.write_bytes(NOTHING)
    r = run(b, "C:\\UP\\CLEAN.TXT")
    assert r.code == 0 and up.exists(), r.out
    assert "CANARY" not in r.out and "did not scan" not in r.out, r.out
