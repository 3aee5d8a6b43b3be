"""The kit's stand-ins over Debian's real archivers and ClamAV, called the way
the tester calls them: a DOS command tail (argv and VOK_CMDTAIL), the drive
map, and the host directory of the DOS current directory as cwd."""
import subprocess
import zipfile

import pytest

from kitlib import (FILE_OPTS, GIF, STAMP, TREE_OPTS, arj_comment, build, call, damage, eicar,
                    names_7z, source_tree)


# (kind, stand-in and test tail, stand-in and extraction tail, files expected)
KINDS = {
    "zip": ("UNZIP.EXE", "-t", "UNZIP.EXE", "-d", ["README.TXT", "SUB", "SUB/INNER.TXT"]),
    "arj": ("ARJ.EXE", "t", "ARJ.EXE", "x -y", ["README.TXT", "SUB", "SUB/INNER.TXT"]),
    "lha": ("LHA.EXE", "t", "LHA.EXE", "x", ["README.TXT", "SUB", "SUB/INNER.TXT"]),
    "arc": ("UNARC.COM", "-t", "UNARC.COM", "-rx", ["README.TXT"]),
    "pak": ("PAK.EXE", "t", "PAK.EXE", "e /wn", ["README.TXT"]),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_clean_archive_tests_and_extracts_with_its_tree(drives, kind):
    test_role, test_sw, x_role, x_sw, expected = KINDS[kind]
    build(kind, drives.c / "UP" / "GOOD.ARC", source_tree(drives.root / "src"))
    p = drives.kit(test_role, f" {test_sw} C:\\UP\\GOOD.ARC")
    assert p.returncode == 0, p.stdout + p.stderr
    before = drives.outside()
    p = drives.kit(x_role, f" {x_sw} C:\\UP\\GOOD.ARC")
    assert p.returncode == 0, p.stdout + p.stderr
    # lhasa gives names from DOS archives in small letters; DOS lookup ignores case.
    assert [n.upper() for n in drives.extracted()] == expected
    readme = next(p for p in drives.ws.iterdir() if p.name.upper() == "README.TXT")
    assert readme.read_bytes() == b"Read me first.\r\n" * 40
    assert drives.outside() == before


def test_inner_archive_by_relative_name_without_extension(drives):
    """An inner archive comes as "..\\NAME"; zip and arj add their own
    extension to a name without one, so the stand-ins must not let them."""
    src = source_tree(drives.root / "src")
    build("zip", drives.ws / "INNER", src)
    build("arj", drives.ws / "DEEP", src)
    inner = drives.ws / "inttemp.$$$"
    inner.mkdir()
    assert drives.kit("UNZIP.EXE", " -t INNER").returncode == 0
    p = drives.kit("ZIP.EXE", " -z INNER", stdin=(STAMP + "\r\n").encode())
    assert p.returncode == 0, p.stdout + p.stderr
    assert zipfile.ZipFile(drives.ws / "INNER").comment == STAMP.encode()
    assert drives.kit("ARJ.EXE", " t DEEP").returncode == 0
    assert drives.kit("UNZIP.EXE", " -d ..\\INNER", cwd=inner).returncode == 0
    assert (inner / "SUB" / "INNER.TXT").exists()
    assert not (drives.ws / "INNER.zip").exists() and not (drives.ws / "DEEP.arj").exists()


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_damaged_archive_fails_its_test(drives, kind):
    test_role, test_sw, *_ = KINDS[kind]
    path = build(kind, drives.c / "UP" / "BAD.ARC", source_tree(drives.root / "src"))
    damage(path)
    p = drives.kit(test_role, f" {test_sw} C:\\UP\\BAD.ARC")
    assert p.returncode not in (0, 5), p.stdout + p.stderr


@pytest.mark.parametrize("role,tail", [("LHA.EXE", "t"), ("UNARC.COM", "-t"), ("PAK.EXE", "t")])
@pytest.mark.parametrize("content", ["junk", "zip", "empty"])
def test_tester_refuses_what_is_not_its_kind(drives, role, tail, content):
    """lhasa passes junk and ZIPs, nomarch an archive with no entry."""
    f = drives.c / "UP" / "X.BIN"
    if content == "junk":
        f.write_bytes(bytes(range(256)) * 8)
    elif content == "zip":
        build("zip", f, source_tree(drives.root / "src"))
    else:
        f.write_bytes(b"\x1a\x00")
    assert drives.kit(role, f" {tail} C:\\UP\\X.BIN").returncode != 0


def test_encrypted_zip_fails_without_asking(drives):
    src = source_tree(drives.root / "src")
    call(["zip", "-q", "-P", "secret", str(drives.c / "UP" / "ENC.ZIP"), "README.TXT"], src)
    before = drives.outside()
    assert drives.kit("UNZIP.EXE", " -t C:\\UP\\ENC.ZIP", timeout=30).returncode == 1
    assert drives.kit("UNZIP.EXE", " -d C:\\UP\\ENC.ZIP", timeout=30).returncode == 1
    assert drives.extracted() == []
    assert drives.outside() == before


# --- comments ------------------------------------------------------------------


def test_zip_comment_stamp_and_head_file(drives):
    src = source_tree(drives.root / "src")
    z = build("zip", drives.c / "UP" / "X.ZIP", src)
    p = drives.kit("ZIP.EXE", " -z C:\\UP\\X.ZIP", stdin=(STAMP + "\r\n").encode())
    assert p.returncode == 0, p.stdout + p.stderr
    assert zipfile.ZipFile(z).comment == STAMP.encode()
    head = b"*** The Test Board ***\r\nCall again!\r\n"
    p = drives.kit("ZIP.EXE", " -z C:\\UP\\X.ZIP", stdin=head)
    assert p.returncode == 0
    assert zipfile.ZipFile(z).comment == b"*** The Test Board ***\r\nCall again!"
    assert drives.kit("UNZIP.EXE", " -t C:\\UP\\X.ZIP").returncode == 0


def test_arj_comment_stamp_and_head_file(drives):
    a = build("arj", drives.c / "UP" / "X.ARJ", source_tree(drives.root / "src"))
    p = drives.kit("ARJ.EXE", " c C:\\UP\\X.ARJ -z", stdin=(STAMP + "\r\n").encode())
    assert p.returncode == 0, p.stdout + p.stderr
    assert arj_comment(a) == STAMP
    (drives.c / "BBS" / "HEAD.TXT").write_bytes(b"Board line one\r\nBoard line two\r\n")
    p = drives.kit("ARJ.EXE", " c C:\\UP\\X.ARJ -zC:\\BBS\\HEAD.TXT")
    assert p.returncode == 0, p.stdout + p.stderr
    assert arj_comment(a).replace("\r", "") == "Board line one\nBoard line two"
    assert drives.kit("ARJ.EXE", " t C:\\UP\\X.ARJ").returncode == 0


@pytest.mark.parametrize("role,tail", [("ARC.COM", "x"), ("PAK.EXE", "h")])
def test_arc_and_pak_comment_commands_leave_the_archive(drives, role, tail):
    a = build("pak" if role == "PAK.EXE" else "arc", drives.c / "UP" / "X.ARC",
              source_tree(drives.root / "src"))
    before = a.read_bytes()
    p = drives.kit(role, f" {tail} C:\\UP\\X.ARC", stdin=(STAMP + "\r\n").encode())
    assert p.returncode == 0
    assert a.read_bytes() == before
    assert drives.extracted() == []  # "arc x" would have extracted


def test_comment_on_read_only_archive_changes_nothing(drives):
    z = build("zip", drives.c / "UP" / "RO.ZIP", source_tree(drives.root / "src"))
    z.chmod(0o444)
    before = z.read_bytes()
    p = drives.kit("ZIP.EXE", " -z C:\\UP\\RO.ZIP", stdin=(STAMP + "\r\n").encode())
    assert p.returncode != 0
    assert z.read_bytes() == before


# --- configured files ----------------------------------------------------------


def arc_names(path):
    out = subprocess.run(["nomarch", "-lU", str(path)], capture_output=True, check=True).stdout
    return sorted(l.split("\t")[0].strip() for l in out.decode("latin-1").splitlines() if "\t" in l)


def add_dir(drives):
    add = drives.c / "BBS" / "ADD"
    add.mkdir()
    (add / "BOARD.TXT").write_bytes(b"Downloaded from The Test Board\r\n")
    (add / "ADS.TXT").write_bytes(b"Call us\r\n")
    (add / "LINK.TXT").symlink_to("/etc/hostname")
    return add


# kind: (stand-in, delete tail, add tail, lister)
EDITS = {
    "zip": ("ZIP.EXE", "-d", "-a", lambda p: sorted(zipfile.ZipFile(p).namelist())),
    "arj": ("ARJ.EXE", "d", "a -e", lambda p: names_7z(p, "arj")),
    "lha": ("LHA.EXE", "d", "a", lambda p: names_7z(p, "lzh")),
    "arc": ("ARC.COM", "d", "a", arc_names),
    "pak": ("PAK.EXE", "d", "a /wn", arc_names),
}


@pytest.mark.parametrize("kind", sorted(EDITS))
def test_configured_files_removed_and_added(drives, kind):
    role, d_sw, a_sw, names = EDITS[kind]
    src = source_tree(drives.root / "src")
    (src / "ADVERT.BAK").write_bytes(b"buy now\r\n")
    a = build(kind, drives.c / "UP" / "X.ARC", src, ["README.TXT", "SUB/INNER.TXT", "ADVERT.BAK"])
    assert any(n.upper() == "ADVERT.BAK" for n in names(a))

    p = drives.kit(role, f" {d_sw} C:\\UP\\X.ARC *.bak")
    assert p.returncode == 0, p.stdout + p.stderr
    after = names(a)
    assert not any(n.upper().endswith(".BAK") for n in after)
    assert any(n.upper() == "README.TXT" for n in after)

    add_dir(drives)
    p = drives.kit(role, f" {a_sw} C:\\UP\\X.ARC C:\\BBS\\ADD\\*.TXT")
    assert p.returncode == 0, p.stdout + p.stderr
    after = [n.upper() for n in names(a)]
    assert "BOARD.TXT" in after and "ADS.TXT" in after
    assert "LINK.TXT" not in after  # a link on the board is not followed
    assert not any("/" in n and n.startswith("C/") for n in after)  # names without their path


def test_arc_delete_never_creates_an_archive(drives):
    p = drives.kit("ARC.COM", " d C:\\UP\\NONE.ARC X.TXT")
    assert p.returncode != 0
    assert not (drives.c / "UP" / "NONE.ARC").exists()


# --- the scanner ---------------------------------------------------------------


def test_scan_tree_and_file(drives):
    (drives.ws / "SUB").mkdir()
    (drives.ws / "CLEAN.TXT").write_bytes(b"nothing here\r\n")
    assert drives.kit("SCAN.EXE", " D:\\WS" + TREE_OPTS).returncode == 0
    (drives.ws / "SUB" / "EVIL.COM").write_bytes(eicar())
    p = drives.kit("SCAN.EXE", " D:\\WS" + TREE_OPTS)
    assert p.returncode != 0
    assert b"EVIL.COM" in p.stdout
    up = drives.c / "UP" / "EVIL.TXT"
    up.write_bytes(b"header\r\n" + eicar() + b"\r\ntrailer")
    assert drives.kit("SCAN.EXE", " C:\\UP\\EVIL.TXT" + FILE_OPTS).returncode != 0
    assert drives.kit("SCAN.EXE", " C:\\UP\\NOPE.TXT" + FILE_OPTS).returncode != 0


def test_scan_finds_the_string_one_archive_deep(drives):
    src = drives.root / "src"
    src.mkdir()
    (src / "EVIL.COM").write_bytes(eicar())
    call(["zip", "-q", str(drives.ws / "INNER.ZIP"), "EVIL.COM"], src)
    assert drives.kit("SCAN.EXE", " D:\\WS" + TREE_OPTS).returncode != 0


def test_scan_does_not_follow_links(drives):
    elsewhere = drives.root / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "EVIL.COM").write_bytes(eicar())
    (drives.ws / "LINK").symlink_to(elsewhere)
    (drives.ws / "LINK.COM").symlink_to(elsewhere / "EVIL.COM")
    assert drives.kit("SCAN.EXE", " D:\\WS" + TREE_OPTS).returncode == 0


# --- pictures, disk images, HYPER ----------------------------------------------


def test_gif_checker(drives):
    (drives.c / "UP" / "OK.GIF").write_bytes(GIF)
    (drives.c / "UP" / "BAD.GIF").write_bytes(GIF[:20])
    assert drives.kit("GIFTEST.EXE", " -t C:\\UP\\OK.GIF").returncode in (0, 10)
    assert drives.kit("GIFTEST.EXE", " -t C:\\UP\\BAD.GIF").returncode not in (0, 5, 10)
    assert drives.extracted() == []  # no side files


def test_teledisk_checker(drives):
    call(["dskform", "-type", "tele", "-format", "pcw180", "DISK.TD0"], drives.c / "UP")
    assert drives.kit("TDCHECK.EXE", " -t C:\\UP\\DISK.TD0").returncode == 0
    (drives.c / "UP" / "BAD.TD0").write_bytes(b"XD" + (drives.c / "UP" / "DISK.TD0").read_bytes()[2:])
    assert drives.kit("TDCHECK.EXE", " -t C:\\UP\\BAD.TD0").returncode not in (0, 5)


def test_hyper_says_it_cannot(drives):
    (drives.c / "UP" / "X.HYP").write_bytes(b"\x1a\x00\x00%" + b"." * 200)
    for tail in (" -v C:\\UP\\X.HYP", " -xpo C:\\UP\\X.HYP"):
        p = drives.kit("HYPER.EXE", tail)
        assert p.returncode not in (0, 5)
        assert b"HYPER" in p.stdout


@pytest.mark.parametrize("kind", ["arj", "lha"])
def test_self_extracting_archives(drives, kind):
    """A DOS program with the archive behind it: "MZ", and for LHA "LHA" at 36."""
    plain = build(kind, drives.root / "plain", source_tree(drives.root / "src"))
    stub = b"MZ" + b"\0" * 34 + b"LHA" + b"\0" * 2000 if kind == "lha" else b"MZ" + b"\0" * 3000
    (drives.c / "UP" / "SFX.EXE").write_bytes(stub + plain.read_bytes())
    role, t, x = ("ARJ.EXE", "t", "x -y") if kind == "arj" else ("LHA.EXE", "t", "x")
    assert drives.kit(role, f" {t} C:\\UP\\SFX.EXE").returncode == 0
    assert drives.kit(role, f" {x} C:\\UP\\SFX.EXE").returncode == 0
    assert "README.TXT" in [n.upper() for n in drives.extracted()]
    (drives.c / "UP" / "JUNK.EXE").write_bytes(stub + bytes(range(256)) * 10)
    assert drives.kit(role, f" {t} C:\\UP\\JUNK.EXE").returncode != 0
