"""Every rewrite of an upload (comment, removal, addition) is made on a copy and
tested as the integrity test tests the upload; only a sound copy replaces the
upload. Here the archivers break what they write: a wrapper around the real
tool cuts short every archive it leaves in the rewrite directory."""
import os
import subprocess
import zipfile
from pathlib import Path

import pytest

from kitlib import STAMP, build, kit_board, source_tree

BREAKER = r'''#!/usr/bin/python3
import os, sys
from pathlib import Path
tool = os.path.basename(sys.argv[0])
rc = os.spawnv(os.P_WAIT, "/usr/bin/" + tool, [tool] + sys.argv[1:])
for a in sys.argv[1:]:
    p = Path(a) if a.startswith("/") else Path.cwd() / a
    if "/.vokw/" in str(p) and p.is_file() and p.name.startswith("A."):
        data = p.read_bytes()
        p.write_bytes(data[:len(data) * 3 // 5])  # cut short, as a full disk leaves it
sys.exit(rc)
'''

# kind: (the tool that rewrites, file name, reference test)
KINDS = {
    "zip": ("zip", "T.ZIP", ["unzip", "-tqq"]),
    "arj": ("arj", "T.ARJ", ["arj", "t", "-y"]),
    "lha": ("jlha", "T.LZH", ["lhasa", "t"]),
    "arc": ("arc", "T.ARC", ["nomarch", "-t"]),
}


def breaking(tmp_path, tool):
    d = tmp_path / "breaking"
    d.mkdir()
    (d / tool).write_text(BREAKER)
    (d / tool).chmod(0o755)
    return {"VOK_KIT_TIMEOUT": "60", "PATH": f"{d}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


def names(kind, path):
    if kind == "zip":
        return zipfile.ZipFile(path).namelist()
    if kind == "arc":
        out = subprocess.run(["nomarch", "-lU", str(path)], capture_output=True).stdout
        return [l.split("\t")[0].strip() for l in out.decode("latin-1").splitlines()]
    out = subprocess.run(["7z", "l", "-slt", "-ba", str(path)], capture_output=True).stdout
    return [l[7:] for l in out.decode("latin-1").splitlines() if l.startswith("Path = ")]


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_removal_that_breaks_the_archive_leaves_the_upload_as_it_came(tmp_path, kind):
    tool, name, reference = KINDS[kind]
    b = kit_board(tmp_path, DELABLE="*.BAK")
    src = source_tree(tmp_path / "src")
    (src / "ADVERT.BAK").write_bytes(b"buy now\r\n" * 20)
    up = build(kind, b.host("C:\\UP") / name, src, ["README.TXT", "ADVERT.BAK"])
    if kind == "zip":
        # The kit stamps a ZIP's comment itself: the stamp is there already.
        with zipfile.ZipFile(up, "a") as z:
            z.comment = STAMP.encode()
    before = up.read_bytes()

    r = run_with(b, "C:\\UP\\" + name, breaking(tmp_path, tool))
    assert r.code == 0, r.out
    assert up.read_bytes() == before
    assert any(n.upper().endswith("ADVERT.BAK") for n in names(kind, up))
    assert subprocess.run([*reference, str(up)], capture_output=True).returncode == 0
    assert any("the rewritten archive failed its test" in l for l in b.run_log()), r.out
    assert list(Path(b.host("C:\\UP")).iterdir()) == [up]  # no rewrite left behind


def test_an_addition_that_breaks_the_archive_leaves_the_upload_as_it_came(tmp_path):
    add = tmp_path / "c" / "BBS" / "BOARD.NFO"
    b = kit_board(tmp_path, ADDABLE="C:\\BBS\\BOARD.NFO")
    add.write_bytes(b"Downloaded from the test board\r\n")
    up = build("zip", b.host("C:\\UP") / "T.ZIP", source_tree(tmp_path / "src"))
    assert run_with(b, "C:\\UP\\T.ZIP", {}).code == 0
    assert "BOARD.NFO" in zipfile.ZipFile(up).namelist()  # a sound addition is kept
    up = build("zip", b.host("C:\\UP") / "U.ZIP", source_tree(tmp_path / "src2"))
    with zipfile.ZipFile(up, "a") as z:
        z.comment = STAMP.encode()
    before = up.read_bytes()
    r = run_with(b, "C:\\UP\\U.ZIP", breaking(tmp_path, "zip"))
    assert r.code == 0, r.out
    assert up.read_bytes() == before


def run_with(b, dos_path, env):
    return b.run(dos_path, "0", env={"VOK_KIT_TIMEOUT": "60", **env}, timeout=180)
