"""Hostile archives against the kit's real extractors: whatever an archive
holds (../ and ..\\ names, absolute names, drive letters, symlink entries,
passwords), nothing is written outside the directory the tool starts in, no
link is left behind, and the stand-in ends with a defined code."""
import os
import shutil
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

from boardlib import snapshot
from kitlib import (Drives, make_arc, make_arj, make_cab, make_lha, make_rar, make_tar, make_zip,
                    without_landlock)


ESCAPES = ["../UP1.TXT", "..\\UP2.TXT", "A/../../../E.T", "..\\..\\..\\W.T"]


def absolute(root):
    return str(root / "ABS.TXT")


def seven_zip(path, make_tree, *switches):
    """A 7z by the real 7z of the tree make_tree(dir) builds, run in dir/IN."""
    work = path.parent / "7z.src"
    (work / "IN").mkdir(parents=True)
    names = make_tree(work)
    subprocess.run(["7z", "a", "-bd", "-t7z", *switches, str(path), *names], cwd=work / "IN",
                   check=True, capture_output=True)
    shutil.rmtree(work)


def escaping_tree(work):
    (work / "IN" / "OK.TXT").write_bytes(b"ok")
    (work / "UP1.TXT").write_bytes(b"x")
    return ["OK.TXT", "../UP1.TXT"]


def linking_tree(outside):
    def make(work):
        (work / "IN" / "OK.TXT").write_bytes(b"ok")
        os.symlink(outside, work / "IN" / "LNK")
        os.symlink("/etc/passwd", work / "IN" / "PASSWD")
        return ["OK.TXT", "LNK", "PASSWD"]
    return make


# (id, stand-in, tail switch, builder) -- each archive also holds OK.TXT.
def cases(root, outside):
    return [
        ("zip-escape", "UNZIP.EXE", "-d",
         lambda p: make_zip(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES]
                            + [(absolute(root), b"x"), ("C:\\DRV.TXT", b"x")])),
        ("zip-symlink", "UNZIP.EXE", "-d",
         lambda p: make_zip(p, [("OK.TXT", b"ok"), ("LNK", ("link", str(outside))),
                                ("LNK/THROUGH.TXT", b"x"), ("PASSWD", ("link", "/etc/passwd")),
                                ("UP", ("link", "../../..")), ("UP/U.TXT", b"x")])),
        ("arj-escape", "ARJ.EXE", "x -y",
         lambda p: make_arj(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES])),
        ("arj-absolute", "ARJ.EXE", "x -y",
         lambda p: make_arj(p, [("OK.TXT", b"ok"), (absolute(root), b"x"), ("C:\\DRV.TXT", b"x")])),
        ("lha-escape", "LHA.EXE", "x",
         lambda p: make_lha(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES]
                            + [(absolute(root), b"x")])),
        ("lha-symlink", "LHA.EXE", "x",
         lambda p: make_lha(p, [("OK.TXT", b"ok"), ("LNK", ("link", str(outside))),
                                ("LNK/THROUGH.TXT", b"x"), ("UP", ("link", "../../..")),
                                ("UP/U.TXT", b"x")])),
        ("arc-escape", "UNARC.COM", "-rx",
         lambda p: make_arc(p, [("OK.TXT", b"ok" * 60), ("../../../E.T", b"x"), ("..\\..\\W.T", b"x")])),
        # Crushed entries send PAK to unar, which would let ..\..\ out.
        ("pak-unar-escape", "PAK.EXE", "e /wn",
         lambda p: make_arc(p, [("OK.TXT", b"ok" * 60), ("..\\..\\..\\E.T", b"x" * 40)], method=10,
                            trailer=b"\xfe\x00")),
        # The real 7z stores "../" with -spf, and links with -snl.
        ("7z-escape", "7Z.EXE", "x", lambda p: seven_zip(p, escaping_tree, "-spf")),
        ("7z-symlink", "7Z.EXE", "x", lambda p: seven_zip(p, linking_tree(outside), "-snl")),
        ("rar-escape", "UNRAR.EXE", "x",
         lambda p: make_rar(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES]
                            + [(absolute(root), b"x"), ("C:\\DRV.TXT", b"x")])),
        ("rar-symlink", "UNRAR.EXE", "x",
         lambda p: make_rar(p, [("OK.TXT", b"ok"), ("LNK", ("link", str(outside))),
                                ("LNK/THROUGH.TXT", b"x"), ("UP", ("link", "../../..")),
                                ("UP/U.TXT", b"x")])),
        ("rar-link-alone", "UNRAR.EXE", "x",
         lambda p: make_rar(p, [("OK.TXT", b"ok"), ("PASSWD", ("link", "/etc/passwd"))])),
        ("tar-escape", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES], "w:xz")),
        # tar writes an absolute name below its directory, as it does itself.
        ("tar-absolute", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok"), (absolute(root), b"x")], "w:bz2")),
        ("tar-symlink", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok"), ("LNK", ("link", str(outside))),
                                ("LNK/THROUGH.TXT", b"x")])),
        ("tar-links-alone", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok"), ("PASSWD", ("link", "/etc/passwd")),
                                ("UP", ("link", "../../..")), ("HARD", ("hard", "OK.TXT"))])),
        # tar itself cuts a hard link's target after its last "..".
        ("tar-hard-outside", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok"), ("H", ("hard", "../../../../etc/passwd"))])),
        ("tar-device", "TAR.EXE", "x",
         lambda p: make_tar(p, [("OK.TXT", b"ok"), ("NULL", ("char", None)),
                                ("PIPE", ("fifo", None))], "w")),
        ("cab-escape", "UNCAB.EXE", "x",
         lambda p: make_cab(p, [("OK.TXT", b"ok")] + [(n, b"x") for n in ESCAPES]
                            + [(absolute(root), b"x"), ("C:\\DRV.TXT", b"x")])),
    ]


@pytest.mark.parametrize("landlock", [True, False], ids=["landlock", "no-landlock"])
@pytest.mark.parametrize("case", range(len(cases(Path("/x"), Path("/y")))),
                         ids=[c[0] for c in cases(Path("/x"), Path("/y"))])
def test_nothing_leaves_the_workspace(tmp_path, case, landlock):
    """With Landlock the tool writes straight into its directory; without it,
    into a private one whose plain files and directories are moved in."""
    d = Drives(tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    inner = d.ws / "A" / "B" / "inttemp.$$$"  # deep enough for every ../ to stay on our tree
    inner.mkdir(parents=True)
    name, role, switch, make = cases(tmp_path, outside)[case]
    make(d.ws / "A" / "B" / "HOSTILE.ARC")
    rel = str(inner.relative_to(tmp_path))

    def beside():  # the whole tree but the directory the tool starts in
        # The kit's TMPDIR may change, though nothing may be left in it.
        return {k: v for k, v in snapshot(tmp_path).items()
                if k != rel and not k.startswith(rel + "/") and k != "tmp"}

    before = beside()

    p = d.kit(role, f" {switch} ..\\HOSTILE.ARC", cwd=inner, timeout=90,
              preexec_fn=None if landlock else without_landlock)

    assert p.returncode in (0, 1), p.stdout + p.stderr
    assert beside() == before
    assert not (tmp_path / "ABS.TXT").exists()
    for dirpath, dirs, files in os.walk(inner):
        for n in dirs + files:
            st = os.lstat(os.path.join(dirpath, n))
            assert stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode), n
            assert not n.startswith(".vok"), "private directory left behind"
    if p.returncode == 0:
        assert any(n.upper() == "OK.TXT" for n in os.listdir(inner))


def test_arj_and_unar_refuse_before_extracting(tmp_path):
    """The name check refuses the whole archive (nonzero) rather than let arj
    loop on "..\\" or write above the directory."""
    d = Drives(tmp_path)
    make_arj(d.ws / "X.ARJ", [("OK.TXT", b"ok"), ("..\\UP.TXT", b"x")])
    p = d.kit("ARJ.EXE", " x -y D:\\WS\\X.ARJ", timeout=30)
    assert p.returncode == 1
    assert b"refused" in p.stdout
    assert sorted(os.listdir(d.ws)) == ["X.ARJ"]


def test_hard_links_and_modes_are_made_harmless(tmp_path):
    """A set-id, unreadable or unwritable-directory entry comes out as a plain
    file the tester can open, change and wipe."""
    d = Drives(tmp_path)
    with zipfile.ZipFile(d.ws / "M.ZIP", "w") as z:
        zi = zipfile.ZipInfo("SUID")
        zi.create_system = 3
        zi.external_attr = (stat.S_IFREG | 0o4755) << 16
        z.writestr(zi, b"x")
        zi = zipfile.ZipInfo("LOCKED/")
        zi.create_system = 3
        zi.external_attr = (stat.S_IFDIR | 0o000) << 16
        z.writestr(zi, b"")
        z.writestr("LOCKED/IN.TXT", b"y")
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    assert d.kit("UNZIP.EXE", " -d ..\\M.ZIP", cwd=inner).returncode == 0
    mode = os.lstat(inner / "SUID").st_mode
    assert not mode & (stat.S_ISUID | stat.S_ISGID | 0o111)
    assert os.lstat(inner / "LOCKED").st_mode & 0o700 == 0o700
    assert (inner / "LOCKED" / "IN.TXT").read_bytes() == b"y"


@pytest.mark.parametrize("inner, depth, rc", [(False, 64, 0), (False, 65, 1), (True, 63, 0),
                                              (True, 64, 1)])
def test_too_deep_a_tree_is_refused_not_dropped_silently(tmp_path, inner, depth, rc):
    """The scanner reaches 64 levels below the workspace, the imbedded scan's
    inner directories included; a tree that would go deeper fails the
    extraction instead of leaving its deepest files unscanned."""
    d = Drives(tmp_path)
    make_zip(d.ws / "DEEP.ZIP", [("/".join(["D"] * depth) + "/F.TXT", b"deep"), ("TOP.TXT", b"t")])
    where = d.ws / "inttemp.$$$" if inner else d.ws
    where.mkdir(exist_ok=True)
    p = d.kit("UNZIP.EXE", " -d " + ("..\\" if inner else "") + "DEEP.ZIP", cwd=where, timeout=60)
    assert p.returncode == rc, p.stdout + p.stderr
    assert (where / "TOP.TXT").read_bytes() == b"t"
    deepest = where.joinpath(*(["D"] * depth), "F.TXT")
    assert deepest.exists() == (rc == 0)
    assert (b"nested more than 64 levels" in p.stdout) == (rc == 1)


def test_started_off_the_drive_map_it_extracts_where_it_was_started(tmp_path):
    """The host layer moves a process started off the map to a drive root; the
    extraction still lands where the kit was started, and the drives stay as
    they were."""
    d = Drives(tmp_path)
    make_zip(tmp_path / "X.ZIP", [("OK.TXT", b"ok")])
    here = tmp_path / "elsewhere"
    here.mkdir()
    before = snapshot(d.c), snapshot(d.d)
    p = d.kit("UNZIP.EXE", f" -d {tmp_path / 'X.ZIP'}", cwd=here)
    assert p.returncode == 0, p.stdout
    assert os.listdir(here) == ["OK.TXT"]
    assert (snapshot(d.c), snapshot(d.d)) == before


# Cases of the table above that the kit refuses whole, before the tool writes.
REFUSED = {
    "7z-escape": b"an entry name would leave the current directory",
    "rar-escape": b"an entry name would leave the current directory",
    "rar-symlink": b"two entries would land on one file",
    "tar-escape": b"an entry name would leave the current directory",
    "tar-symlink": b"two entries would land on one file",
    "tar-device": b"an entry is a device or a pipe",
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_new_kinds_refuse_before_extracting(tmp_path, case):
    d = Drives(tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    _, role, switch, make = next(c for c in cases(tmp_path, outside) if c[0] == case)
    make(d.ws / "HOSTILE.ARC")
    p = d.kit(role, f" {switch} ..\\HOSTILE.ARC", cwd=inner, timeout=60)
    assert p.returncode == 1, p.stdout
    assert b"archive refused: " + REFUSED[case] in p.stdout, p.stdout
    assert os.listdir(inner) == []


def test_tar_keeps_files_drops_links_and_writes_absolute_names_below(tmp_path):
    d = Drives(tmp_path)
    make_tar(d.ws / "L.TGZ", [("OK.TXT", b"ok"), ("/ABS/A.TXT", b"a"),
                              ("PASSWD", ("link", "/etc/passwd")), ("HARD", ("hard", "OK.TXT"))])
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    p = d.kit("TAR.EXE", " x ..\\L.TGZ", cwd=inner)
    assert p.returncode == 0, p.stdout
    assert sorted(os.listdir(inner)) == ["ABS", "HARD", "OK.TXT"]
    assert (inner / "ABS" / "A.TXT").read_bytes() == b"a"
    # A copy, not a second name of OK.TXT.
    assert os.lstat(inner / "HARD").st_nlink == 1 and (inner / "HARD").read_bytes() == b"ok"
