"""7z, RAR, tar (plain, gzip, bzip2, xz) and CAB uploads are archives: each is
recognised by its signature, tested by the tool that extracts it, extracted
into the workspace, date-limited and swept for archives inside like the DOS
kinds. The archives come from the real writers (7z, GNU tar, gcab); RAR, which
nothing on Debian writes, from make_rar. VOK_KINDS=dos brings back the scan of
the upload alone."""
import gzip
import os
import time

import pytest

from boardlib import oracle
from kitlib import (README, TODAY_KINDS, build, call, damage, eicar, kit_board, make_rar, run,
                    zip_bytes)

KINDS = list(TODAY_KINDS)
NOTHING = b"Nothing to see here.\r\n" * 50
OLD = time.mktime((1990, 6, 1, 12, 0, 0, 0, 0, -1))


def damaged_zip():
    data = bytearray(zip_bytes({"README.TXT": README}))
    data[len(data) // 3] ^= 0x55
    return bytes(data)


def upload(tmp_path, b, kind, files, mtime=None, name=None):
    """C:\\UP\\<name> of `kind`, holding `files` (name -> bytes)."""
    src = tmp_path / "src"
    src.mkdir()
    for n, data in files.items():
        p = src / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        if mtime:
            os.utime(p, (mtime, mtime))
    for d in [p for p in src.rglob("*") if p.is_dir()]:
        if mtime:
            os.utime(d, (mtime, mtime))
    name = name or TODAY_KINDS[kind]
    return build(kind, b.host("C:\\UP") / name, src, list(files)), "C:\\UP\\" + name


def hurt(kind, path):
    """A damaged archive: a plain tar keeps checksums of its headers only, a
    CAB's packed data lies at its end, behind the names."""
    if kind in ("tar", "cab"):
        data = bytearray(path.read_bytes())
        data[0 if kind == "tar" else -5] ^= 0x55
        path.write_bytes(bytes(data))
    else:
        damage(path)


SOUND = {"README.TXT": README, "SUB/INNER.TXT": NOTHING}
# (id, files, damaged, exit code)
CASES = [
    ("sound", SOUND, False, 0),
    ("damaged", SOUND, True, 15),
    ("eicar", {"README.TXT": README, "EVIL.COM": eicar() + NOTHING}, False, 10),
    ("zip-holding-eicar", {"README.TXT": README, "INNER.ZIP": zip_bytes({"EVIL.COM": eicar()})},
     False, 10),
    # Only the sweep of what was extracted can find this one.
    ("damaged-zip-inside", {"README.TXT": README, "INNER.ZIP": damaged_zip()}, False, 1),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("kind", KINDS)
def test_upload_is_tested_extracted_and_swept(tmp_path, kind, case):
    _, files, damaged, code = case
    b = kit_board(tmp_path)
    up, dos = upload(tmp_path, b, kind, files)
    if damaged:
        hurt(kind, up)
    r = run(b, dos)
    assert r.code == code, r.out
    log = b.run_log()
    if code == 0:
        assert up.exists() and b.workspaces() == []
        assert "      Expanding The Archive." in log
    elif code == 15:
        assert "      Failed CRC test" in log and up.exists()
    elif code == 10:
        oracle(r, up)
        assert b.files("C:\\SYSOP") == [up.stem + ".VIR"], r.out
    else:
        assert "   INNER.ZIP was found Internally and is being tested" in log, log
        assert "      Failed CRC test" in log


@pytest.mark.parametrize("kind", KINDS)
def test_found_inside_a_zip_it_is_tested_and_extracted(tmp_path, kind):
    """A ZIP holding a sound archive of the kind that holds a ZIP: both are
    found in turn; the same archive damaged fails the inner test."""
    b = kit_board(tmp_path)
    inner, _ = upload(tmp_path, b, kind, {"README.TXT": README,
                                           "DEEP.ZIP": zip_bytes({"DEEP.TXT": NOTHING})})
    name = TODAY_KINDS[kind].replace("X.", "IN.")
    sound = inner.read_bytes()
    hurt(kind, inner)
    hurt_bytes = inner.read_bytes()
    inner.unlink()
    for data, code in ((sound, 0), (hurt_bytes, 1)):
        up = b.host("C:\\UP") / "OUTER.ZIP"
        up.write_bytes(zip_bytes({"README.TXT": README, name: data}))
        r = run(b, "C:\\UP\\OUTER.ZIP")
        assert r.code == code, r.out
        log = b.run_log()
        assert f"   {name} was found Internally and is being tested" in log, log
        assert ("   DEEP.ZIP was found Internally and is being tested" in log) == (code == 0), log


@pytest.mark.parametrize("kind", KINDS)
def test_date_limit_applies_to_what_was_extracted(tmp_path, kind):
    # No directory: a kind without directory entries (CAB) would make one now.
    b = kit_board(tmp_path, DATELIMIT="D 01/01/2000")
    up, dos = upload(tmp_path, b, kind, {"README.TXT": README, "OTHER.TXT": NOTHING}, mtime=OLD)
    r = run(b, dos)
    assert r.code == 3, r.out
    assert not up.exists() and b.files("C:\\SYSOP")
    assert f"      {dos} is too old to be tested." in b.run_log()


@pytest.mark.parametrize("kind", KINDS)
def test_with_vok_kinds_dos_the_upload_is_only_scanned(tmp_path, kind):
    """The old way: no archiver runs, the scanner alone sees the upload."""
    b = kit_board(tmp_path)
    up, dos = upload(tmp_path, b, kind, SOUND)
    r = b.run(dos, "0", env={"VOK_KINDS": "dos", "VOK_KIT_TIMEOUT": "60"}, timeout=180)
    assert r.code == 0, r.out
    assert "This file Type has not been configured for testing" in r.out
    assert "      Commencing CRC test" not in b.run_log()


def test_small_compressed_file_is_extracted_as_the_file_it_holds(tmp_path):
    """A gzip of one file that is no tar (here under a tar's block size)
    comes out as that file, so the string inside is found."""
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "EVIL.GZ"
    up.write_bytes(gzip.compress(eicar()))
    assert up.stat().st_size < 512
    r = run(b, "C:\\UP\\EVIL.GZ")
    assert r.code == 10, r.out
    oracle(r, up)


# --- tools named by host settings ---------------------------------------------

def test_tools_come_from_host_settings_beside_scanpath_by_default(board):
    """A fake board: SCANPATH's directory holds no stand-in, so RAR uploads are
    only scanned; a UNRAR.EXE there is taken; VOK_TOOL_RAR names another."""
    up = board.host("C:\\UP") / "X.RAR"
    make_rar(up, [("README.TXT", README)])
    r = board.run("C:\\UP\\X.RAR", "0")
    assert r.code == 0 and "This file Type has not been configured for testing" in r.out
    board.install_fake_tool("UNRAR.EXE")
    assert board.run("C:\\UP\\X.RAR", "0").code == 0
    assert board.tails("UNRAR") == [" t C:\\UP\\X.RAR", " x C:\\UP\\X.RAR"]
    (board.tool_dir / "ALT").mkdir()
    board.install_fake_tool("MYRAR.EXE", board.tool_dir / "ALT")
    assert board.run("C:\\UP\\X.RAR", "0", env={"VOK_TOOL_RAR": "C:\\TOOLS\\ALT\\MYRAR.EXE"}).code == 0
    assert board.tails("MYRAR") == [" t C:\\UP\\X.RAR", " x C:\\UP\\X.RAR"]
    # Set but empty: that kind alone is off.
    calls = len(board.calls())
    r = board.run("C:\\UP\\X.RAR", "0", env={"VOK_TOOL_RAR": ""})
    assert "This file Type has not been configured for testing" in r.out
    assert [c["role"] for c in board.calls()[calls:]] == ["SCAN"]


CHECKS = [
    ({}, ["ok VOK_TOOL_7Z (unset: beside SCANPATH) K:\\KIT\\7Z.EXE is ",
          "ok VOK_TOOL_RAR (unset: beside SCANPATH) K:\\KIT\\UNRAR.EXE is ",
          "ok VOK_TOOL_TAR (unset: beside SCANPATH) K:\\KIT\\TAR.EXE is ",
          "ok VOK_TOOL_CAB (unset: beside SCANPATH) K:\\KIT\\UNCAB.EXE is "], 0),
    ({"VOK_KINDS": "dos"}, ["ok VOK_KINDS dos: 7z, rar, tar and cab uploads are only scanned"], 0),
    ({"VOK_KINDS": "none"}, ["FAIL VOK_KINDS=none is neither dos nor all"], 1),
    ({"VOK_TOOL_CAB": ""}, ["ok VOK_TOOL_CAB is empty: cab uploads are only scanned"], 0),
    ({"VOK_TOOL_TAR": "K:\\KIT\\NOTAR.EXE"}, ["FAIL VOK_TOOL_TAR K:\\KIT\\NOTAR.EXE cannot be run"], 1),
    ({"VOK_TOOL_7Z": "K:\\7Z.COM"}, ["FAIL VOK_TOOL_7Z K:\\7Z.COM lacks \".EXE\" past position 6"], 1),
]


@pytest.mark.parametrize("env, lines, code", CHECKS, ids=["default", "dos", "bad-kinds", "empty",
                                                          "missing", "no-exe"])
def test_check_reports_each_tool(tmp_path, env, lines, code):
    b = kit_board(tmp_path)
    r = b.run("--check", env=env)
    got = r.out.splitlines()
    for want in lines:
        assert any(l.startswith(want) for l in got), (want, r.out)
    assert r.code == code, r.out


def test_check_on_a_board_without_the_stand_ins_says_they_are_only_scanned(board):
    r = board.run("--check")
    assert ("ok VOK_TOOL_RAR is unset and SCANPATH's directory holds no UNRAR.EXE: rar uploads "
            "are only scanned") in r.out, r.out


# xz allows only zeros after its stream: a padded .txz is no sound archive to it.
PADDED = {k: 0 for k in KINDS if k != "txz"} | {"txz": 15}


@pytest.mark.parametrize("kind", KINDS)
def test_xmodem_padding_after_the_archive(tmp_path, kind):
    """An XMODEM upload ends in ^Z bytes up to its last 128-byte block; a
    sound archive still passes, all of it extracted."""
    b = kit_board(tmp_path)
    up, dos = upload(tmp_path, b, kind, {"README.TXT": README,
                                         "INNER.ZIP": zip_bytes({"DEEP.TXT": NOTHING})})
    with open(up, "ab") as f:
        f.write(b"\x1a" * (128 - up.stat().st_size % 128 or 128))
    r = run(b, dos)
    assert r.code == PADDED[kind], r.out
    if r.code == 0:
        assert "   INNER.ZIP was found Internally and is being tested" in b.run_log()


@pytest.mark.parametrize("value", ["dos", "DOS", "dos\r", " dos", "", "all", "off"])
@pytest.mark.parametrize("kind", ["rar", "txz"])
def test_odd_vok_kinds_never_pass_an_infected_upload(tmp_path, kind, value):
    b = kit_board(tmp_path)
    up, dos = upload(tmp_path, b, kind, {"README.TXT": README, "EVIL.COM": eicar() + NOTHING})
    r = b.run(dos, "0", env={"VOK_KINDS": value, "VOK_KIT_TIMEOUT": "60"}, timeout=180)
    oracle(r, up)
    assert ("This file Type has not been configured for testing" in r.out) == (value == "dos")


# --- every method and form the writers have ---------------------------------

def seven(*switches):
    return lambda src, out, names: call(["7z", "a", "-bd", "-t7z", *switches, str(out), *names], src)


def tar_as(*switches):
    return lambda src, out, names: call(["tar", "-c", *switches, "-f", str(out), *names], src)


def rar_of(version):
    return lambda src, out, names: make_rar(
        out, [(n, (src / n).read_bytes(), (src / n).stat().st_mtime) for n in names], version)


# (id, writer(src, archive, names), exit code of the sound archive)
FORMS = [
    ("7z-copy", seven("-m0=Copy"), 0),
    ("7z-lzma", seven("-m0=LZMA"), 0),
    ("7z-ppmd", seven("-m0=PPMd"), 0),
    ("7z-bzip2", seven("-m0=BZip2"), 0),
    ("7z-deflate", seven("-m0=Deflate"), 0),
    ("7z-not-solid", seven("-ms=off"), 0),
    ("7z-bcj-filter", seven("-mf=BCJ"), 0),
    # No password is given: contents that cannot be read fail the test.
    ("7z-encrypted", seven("-pSECRET"), 15),
    ("7z-encrypted-names", seven("-pSECRET", "-mhe=on"), 15),
    ("rar-5", rar_of(5), 0),
    ("cab-stored", lambda src, out, names: call(["gcab", "-c", str(out), *names], src), 0),
    ("tar-gnu", tar_as("--format=gnu"), 0),
    ("tar-pax", tar_as("--format=pax"), 0),
    ("tgz-v7", tar_as("--format=v7", "-z"), 0),
    ("tgz-best", tar_as("-I", "gzip -9"), 0),
    ("tbz-fast", tar_as("-I", "bzip2 -1"), 0),
    ("txz-extreme", tar_as("-I", "xz -9e"), 0),
]


@pytest.mark.parametrize("form", FORMS, ids=[f[0] for f in FORMS])
def test_every_form_the_writers_make(tmp_path, form):
    _, writer, code = form
    b = kit_board(tmp_path)
    src = tmp_path / "src"
    (src / "SUB").mkdir(parents=True)
    for n, data in SOUND.items():
        (src / n).write_bytes(data)
    up = b.host("C:\\UP") / "FORM.UPL"
    writer(src, up, list(SOUND))
    for damaged in (False, True):
        if damaged:
            if code:
                break
            data = bytearray(up.read_bytes())
            at = data.find(b"Read me first.")
            at = at + 5 if at >= 0 else len(data) // 2
            if data[257:262] == b"ustar":
                at = 0  # a plain tar has checksums of its headers only
            data[at] ^= 0x55
            up.write_bytes(bytes(data))
        r = run(b, "C:\\UP\\FORM.UPL")
        assert r.code == (15 if damaged else code), r.out
        assert "      Commencing CRC test" in b.run_log()
