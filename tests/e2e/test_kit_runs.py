"""Whole runs of the tester with the kit's stand-ins over Debian's real tools:
the board names its tools K:\\KIT\\UNZIP.EXE-style, drive K being the folder
that holds kit/."""
import os
import random
import shutil
import subprocess
import zipfile

import pytest

from kitlib import (Drives, GIF, KIT_SETTINGS, STAMP, arj_comment, build, damage, eicar, kit_board,
                    make_arj, make_lha, make_zip, names_7z, run, source_tree)

# Binary content that no signature test takes for an archive (a first byte
# of 00h rules out every test but the LHA one, whose bytes it lacks).
DEEP_BIN = b"\x00" + random.Random(400).randbytes(399)


def gone_workspace(b):
    return b.workspaces() == []


KINDS = ["zip", "arj", "lha", "arc", "pak"]


@pytest.mark.parametrize("kind", KINDS)
def test_clean_upload_passes_and_stays(tmp_path, kind):
    b = kit_board(tmp_path)
    up = build(kind, b.host("C:\\UP") / "GOOD.UPL", source_tree(tmp_path / "src"))
    r = run(b, "C:\\UP\\GOOD.UPL")
    assert r.code == 0, r.out
    assert up.exists() and gone_workspace(b)
    assert "      Expanding The Archive." in b.run_log()
    if kind == "zip":
        assert zipfile.ZipFile(up).comment == STAMP.encode()
    if kind == "arj":
        assert arj_comment(up) == STAMP


@pytest.mark.parametrize("kind", KINDS)
def test_damaged_upload_fails_the_crc_test(tmp_path, kind):
    b = kit_board(tmp_path)
    up = build(kind, b.host("C:\\UP") / "BAD.UPL", source_tree(tmp_path / "src"))
    damage(up)
    r = run(b, "C:\\UP\\BAD.UPL")
    assert r.code == 15, r.out
    assert "      Failed CRC test" in b.run_log()


def nested(tmp_path, outer_kind, inner_kind, payload):
    """An upload of outer_kind holding README.TXT and INNER (inner_kind) that
    holds the payload files."""
    inner_src = tmp_path / "inner_src"
    inner_src.mkdir()
    for n, data in payload.items():
        (inner_src / n).write_bytes(data)
    outer_src = tmp_path / "outer_src"
    outer_src.mkdir()
    (outer_src / "README.TXT").write_bytes(b"Read me first.\r\n")
    inner_name = {"zip": "INNER.ZIP", "arj": "INNER.ARJ", "lha": "INNER.LZH"}[inner_kind]
    build(inner_kind, outer_src / inner_name, inner_src, list(payload))
    return outer_src, ["README.TXT", inner_name]


@pytest.mark.parametrize("outer,inner", [("zip", "arj"), ("arj", "lha"), ("lha", "zip")])
def test_nested_archive_passes(tmp_path, outer, inner):
    b = kit_board(tmp_path)
    # Past the 100 bytes recognition needs, also after packing.
    src, names = nested(tmp_path, outer, inner, {"DEEP.BIN": DEEP_BIN})
    build(outer, b.host("C:\\UP") / "NEST.UPL", src, names)
    r = run(b, "C:\\UP\\NEST.UPL")
    assert r.code == 0, r.out
    log = b.run_log()
    assert any(l.endswith(" was found Internally and is being tested") for l in log), log
    assert gone_workspace(b)


@pytest.mark.parametrize("depth", [1, 2])
def test_eicar_string_in_the_upload_fails_the_scan(tmp_path, depth):
    b = kit_board(tmp_path)
    if depth == 1:
        src = tmp_path / "src"
        src.mkdir()
        (src / "EVIL.COM").write_bytes(eicar())
        (src / "README.TXT").write_bytes(b"hello\r\n")
        build("zip", b.host("C:\\UP") / "EVIL.ZIP", src, ["README.TXT", "EVIL.COM"])
    else:
        src, names = nested(tmp_path, "zip", "arj", {"EVIL.COM": eicar()})
        build("zip", b.host("C:\\UP") / "EVIL.ZIP", src, names)
    r = run(b, "C:\\UP\\EVIL.ZIP")
    assert r.code == 10, r.out
    assert b.host("C:\\SYSOP\\EVIL.VIR").exists()
    assert not b.host("C:\\UP\\EVIL.ZIP").exists()
    assert gone_workspace(b)


@pytest.mark.parametrize("kind", ["zip", "arj"])
def test_head_file_and_configured_files(tmp_path, kind):
    b = kit_board(tmp_path)
    bbs = b.host("C:\\BBS")
    (bbs / "HEAD.TXT").write_bytes(b"Welcome to The Test Board\r\n")
    (bbs / "ADD").mkdir()
    (bbs / "ADD" / "BOARD.NFO").write_bytes(b"Downloaded from The Test Board\r\n")
    b.configure(HEADFILE="C:\\BBS\\HEAD.TXT", DELABLE="*.BAK", ADDABLE="C:\\BBS\\ADD\\BOARD.NFO")
    src = source_tree(tmp_path / "src")
    (src / "OLD.BAK").write_bytes(b"old\r\n")
    up = build(kind, b.host("C:\\UP") / "X.UPL", src, ["README.TXT", "OLD.BAK"])
    r = run(b, "C:\\UP\\X.UPL")
    assert r.code == 0, r.out
    names = sorted(zipfile.ZipFile(up).namelist()) if kind == "zip" else names_7z(up, "arj")
    assert names == ["BOARD.NFO", "README.TXT"]
    if kind == "zip":
        assert zipfile.ZipFile(up).comment == b"Welcome to The Test Board"
    else:
        assert arj_comment(up).replace("\r", "") == "Welcome to The Test Board"


def test_pictures_images_and_plain_files(tmp_path):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP")
    (up / "PIC.GIF").write_bytes(GIF + b"\0" * 200)  # past the 100 bytes recognition reads
    subprocess.run(["dskform", "-type", "tele", "-format", "pcw180", "DISK.TD0"], cwd=up,
                   check=True, capture_output=True)
    (up / "NOTE.TXT").write_bytes(b"just text\r\n")
    (up / "X.HYP").write_bytes(b"\x1a\x00\x00%" + b"." * 200)
    for name in ("PIC.GIF", "DISK.TD0", "NOTE.TXT", "X.HYP"):
        r = run(b, "C:\\UP\\" + name)
        assert r.code == 0, (name, r.out)
        assert (up / name).exists()
    (up / "EVIL.TXT").write_bytes(b"text " + eicar())
    assert run(b, "C:\\UP\\EVIL.TXT").code == 10
    assert b.host("C:\\SYSOP\\EVIL.VIR").exists()


HOSTILE = {
    "zip-names": lambda p, out: make_zip(p, [("README.TXT", b"ok"), ("../../E1.TXT", b"x"),
                                             ("..\\..\\E2.TXT", b"x"), (str(out / "ABS.TXT"), b"x")]),
    "zip-symlink": lambda p, out: make_zip(p, [("README.TXT", b"ok"), ("LNK", ("link", str(out))),
                                               ("LNK/THROUGH.TXT", b"x"),
                                               ("PW", ("link", "/etc/passwd"))]),
    "lha-symlink": lambda p, out: make_lha(p, [("README.TXT", b"ok"), ("LNK", ("link", str(out))),
                                               ("LNK/THROUGH.TXT", b"x"), ("UP", ("link", "../..")),
                                               ("UP/E3.TXT", b"x")]),
    "arj-names": lambda p, out: make_arj(p, [("README.TXT", b"ok"), ("A/../../../E4.TXT", b"x"),
                                             ("..\\E5.TXT", b"x")]),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_upload_writes_nothing_outside(tmp_path, case):
    b = kit_board(tmp_path)
    out = tmp_path / "outside"
    out.mkdir()
    HOSTILE[case](b.host("C:\\UP") / "HOSTILE.UPL", out)
    tops = sorted(os.listdir(tmp_path))
    r = run(b, "C:\\UP\\HOSTILE.UPL")
    assert r.code in (0, 15), r.out
    assert sorted(os.listdir(tmp_path)) == tops
    assert os.listdir(out) == []
    escaped = {"E1.TXT", "E2.TXT", "E3.TXT", "E4.TXT", "E5.TXT", "ABS.TXT", "THROUGH.TXT"}
    for dirpath, dirs, files in os.walk(tmp_path):
        assert not escaped & set(dirs + files), dirpath
    # The upload either passed or went to the sysop as one that cannot be
    # extracted; it never vanished.
    assert b.files("C:\\UP") == ["HOSTILE.UPL"] or b.files("C:\\SYSOP") != []


def test_encrypted_zip_fails_its_test_without_a_prompt(tmp_path):
    b = kit_board(tmp_path)
    src = source_tree(tmp_path / "src")
    subprocess.run(["zip", "-q", "-P", "secret", str(b.host("C:\\UP") / "ENC.ZIP"), "README.TXT"],
                   cwd=src, check=True, stdin=subprocess.DEVNULL)
    r = run(b, "C:\\UP\\ENC.ZIP")
    assert r.code == 15, r.out


# --- LHA archives as jlha writes them, sound and damaged ---------------------

WORDS = (b"alpha ", b"beta ", b"gamma\r\n", b"delta ")
JLHA_METHOD = {"lh0": "z", "lh5": "o5", "lh6": "o6", "lh7": "o7"}


def jlha_upload(path, method, inner, seed, head=b""):
    """An LHA that jlha packs with `method`, holding IN.<inner> (made here,
    stored) that holds A.TXT: `head` and words drawn from `seed`. Fixed
    dates make the same archive on every run."""
    work = path.parent / (path.name + ".src")
    work.mkdir()
    r = random.Random(seed)
    data = head + b"".join(r.choice(WORDS) for _ in range(1500))
    name = "IN." + inner.upper()
    if inner == "zip":
        with zipfile.ZipFile(work / name, "w") as z:
            z.writestr(zipfile.ZipInfo("A.TXT", (2020, 1, 1, 0, 0, 0)), data)
    else:
        (make_arj if inner == "arj" else make_lha)(work / name, [("A.TXT", data)])
    os.utime(work / name, (1600000000, 1600000000))
    subprocess.run(["jlha", "aq" + JLHA_METHOD[method], "O.LZH", name], cwd=work, check=True)
    data = (work / "O.LZH").read_bytes()
    shutil.rmtree(work)
    assert data[2:7].decode() == "-" + method + "-" and data[20] == 2  # one level-2 member
    path.write_bytes(data)
    return path


def lha_damage(path, how):
    """Damage to the one member of a level-2 LHA, whose packed data ends just
    before the end mark."""
    data = bytearray(path.read_bytes())
    packed = int.from_bytes(data[7:11], "little")
    start = len(data) - 1 - packed
    if how == "packed byte":
        data[start + packed // 2] ^= 0x55
    elif how == "cut in the data":
        data = data[:start + packed // 2]
    elif how == "cut at the last byte":
        data = data[:len(data) - 2]
    elif how == "header size":
        data[1] ^= 0xFF
    path.write_bytes(bytes(data))


# (method, inner kind, seed): the seeds are ones whose packed data lsar's
# own LHA decoder fails although lhasa and 7z unpack it whole.
SOUND_LHA = [("lh0", "zip", 0), ("lh0", "arj", 0), ("lh0", "lha", 0),
             ("lh5", "zip", 0), ("lh5", "arj", 4), ("lh5", "arj", 8), ("lh5", "lha", 0),
             ("lh6", "zip", 0), ("lh6", "arj", 1), ("lh6", "lha", 2),
             ("lh7", "zip", 0), ("lh7", "arj", 1), ("lh7", "lha", 2)]
LHA_DAMAGE = ["packed byte", "cut in the data", "cut at the last byte", "header size"]
# Each damage on one archive of each method, one lsar's decoder fails among them.
LHA_CASES = [(*a, None) for a in SOUND_LHA] + [
    (*a, how) for a in [("lh0", "arj", 0), ("lh5", "arj", 4), ("lh6", "arj", 1), ("lh7", "lha", 2)]
    for how in LHA_DAMAGE]


@pytest.mark.parametrize("method, inner, seed, damage", LHA_CASES)
def test_lha_test_passes_sound_archives_and_fails_damaged_ones(tmp_path, method, inner, seed,
                                                               damage):
    d = Drives(tmp_path)
    up = jlha_upload(d.c / "UP" / "T.LZH", method, inner, seed)
    if damage:
        lha_damage(up, damage)
    p = d.kit("LHA.EXE", " t C:\\UP\\T.LZH")
    assert (p.returncode == 0) == (damage is None), p.stdout + p.stderr


def test_sound_lha_holding_an_infected_arj_is_tested_and_fails_the_scan(tmp_path):
    b = kit_board(tmp_path)
    up = jlha_upload(b.host("C:\\UP") / "EVIL.LZH", "lh5", "arj", 2, head=eicar() + b"\r\n")
    r = run(b, "C:\\UP\\EVIL.LZH")
    assert not (r.code == 0 and up.exists()), r.out
    assert r.code == 10, r.out
    assert "      Failed CRC test" not in b.run_log()
    assert b.host("C:\\SYSOP\\EVIL.VIR").exists()
