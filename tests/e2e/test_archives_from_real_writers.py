"""Archives as their writers make them (jlha at every header level and method
it writes, zip with and without ZIP64, arj, arc), and LHA forms no writer here
makes, built by hand and first proven by lhasa: each is judged as its own
reference tool judges it. A sound one passes, a damaged one fails its test,
and one holding the test string, or a ZIP that holds it, fails the scan."""
import shutil
import struct
import subprocess
import zipfile

import pytest

from boardlib import oracle
from kitlib import (Drives, call, crc16, damage, eicar, kit_board, lha_archive, lha_damage,
                    lha_member, run, without_landlock, zip_bytes)

README = b"Read me first: this archive was made for the tests.\r\n" * 30
INNER = b"Inner text, one level down.\r\n" * 30
EVIL = eicar() + b"\r\n" + b"padding line of text\r\n" * 40

JLHA = {"lh0": "z", "lh5": "o5", "lh6": "o6", "lh7": "o7"}


def jlha(level, method):
    """jlha's own archive: header `level`, `method`, a file below a directory."""
    def make(path, files):
        src = path.parent / (path.name + ".src")
        for name, data in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_bytes(data)
        call(["jlha", f"a{level}{JLHA[method]}", "O.LZH", *files], src)
        out = (src / "O.LZH").read_bytes()
        shutil.rmtree(src)
        assert out[2:7] == f"-{method}-".encode() and out[20] == level
        path.write_bytes(out)
    return make


def by_hand(level, method, directory="SUB/", front=b"", os_id=b"M"):
    """A hand-made LHA: the first file at the top, the others in `directory`."""
    def make(path, files):
        names = list(files)
        lha_archive(path, [lha_member(n, files[n], level, method, os_id=os_id,
                                      directory=None if i == 0 else directory)
                           for i, n in enumerate(names)], front=front)
    return make


def real(kind, *switches):
    """zip, arj or arc as Debian ships them, with `switches`."""
    def make(path, files):
        src = path.parent / (path.name + ".src")
        for name, data in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_bytes(data)
        if kind == "zip":
            call(["zip", "-q", *switches, "NEW.zip", *files], src)
        elif kind == "arj":
            call(["arj", "a", "-y", *switches, "NEW.arj", *files], src)
        else:  # arc keeps no directories
            call(["arc", "aw" if not switches else switches[0], "NEW.arc", *files], src)
        out = (src / ("NEW." + {"pak": "arc"}.get(kind, kind))).read_bytes()
        shutil.rmtree(src)
        path.write_bytes(out + (b"\xfe\x00" if kind == "pak" else b""))
    return make


def arc_files(files):
    return {n.split("/")[-1]: d for n, d in files.items()}


# A stub of another machine's self-extractor: an Amiga hunk file, an ELF program.
AMIGA = b"\x00\x00\x03\xf3" + bytes(1200)
ELF = b"\x7fELF\x02\x01\x01" + bytes(2000)

# id: (kind, writer, file name); every LHA form that lhasa reads.
FORMS = {
    **{f"jlha-l{lv}-{m}": ("lha", jlha(lv, m), "T.LZH") for lv in (0, 1, 2) for m in JLHA},
    "hand-l3-lh0": ("lha", by_hand(3, "-lh0-"), "T.LZH"),
    "hand-l1-lh1": ("lha", by_hand(1, "-lh1-"), "T.LZH"),
    "hand-l0-lh1": ("lha", by_hand(0, "-lh1-", directory=None), "T.LZH"),
    "hand-l0-lz4": ("lha", by_hand(0, "-lz4-", directory=None), "T.LZH"),
    "hand-l1-lz5": ("lha", by_hand(1, "-lz5-"), "T.LZH"),
    "hand-l2-lzs": ("lha", by_hand(2, "-lzs-"), "T.LZH"),
    "hand-l3-lz5": ("lha", by_hand(3, "-lz5-"), "T.LZH"),
    "hand-l2-pm0": ("lha", by_hand(2, "-pm0-"), "T.PMA"),
    "hand-l2-os9": ("lha", by_hand(2, "-lh0-", os_id=b"9"), "T.LZH"),
    "hand-leading-slash": ("lha", by_hand(2, "-lz5-", directory="/BBS/FILES/"), "T.LZH"),
    "hand-amiga-sfx": ("lha", by_hand(1, "-lzs-", front=AMIGA), "T.RUN"),
    "hand-elf-sfx": ("lha", by_hand(2, "-lz5-", front=ELF), "T.BIN"),
    "zip": ("zip", real("zip"), "T.ZIP"),
    "zip-stored": ("zip", real("zip", "-0"), "T.ZIP"),
    "zip64": ("zip", real("zip", "-fz"), "T.ZIP"),
    "arj-m1": ("arj", real("arj", "-m1"), "T.ARJ"),
    "arj-m4": ("arj", real("arj", "-m4"), "T.ARJ"),
    "arc": ("arc", real("arc"), "T.ARC"),
    # arc's squeeze breaks the CRC of what it packs (nomarch reads past it, lsar
    # does not): a PAK is made of stored entries.
    "pak": ("pak", real("pak", "asw"), "T.PAK"),
}
LHA_FORMS = [f for f, (kind, _, _) in FORMS.items() if kind == "lha"]


def made(form, path, files):
    kind, writer, _ = FORMS[form]
    writer(path, arc_files(files) if kind in ("arc", "pak") else files)
    return path


def lhasa(*args, cwd=None):
    return subprocess.run(["lhasa", *args], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)


def tree(top):
    return sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_file())


@pytest.mark.parametrize("form", LHA_FORMS)
def test_lhasa_passes_every_lha_form_and_the_kit_unpacks_it_as_lhasa_does(tmp_path, form):
    """lhasa itself tests the fixture clean and unpacks it whole first; then
    LHA.EXE's test passes it and its extraction writes what lhasa wrote."""
    d = Drives(tmp_path)
    up = made(form, d.c / "UP" / "T.LZH", {"README.TXT": README, "SUB/INNER.TXT": INNER})
    ref = tmp_path / "lhasa"
    ref.mkdir()
    assert lhasa("t", str(up)).returncode == 0
    assert lhasa("xf", str(up), cwd=ref).returncode == 0
    want = tree(ref)
    assert len(want) == 2 and {(ref / n).read_bytes() for n in want} == {README, INNER}

    p = d.kit("LHA.EXE", " t C:\\UP\\T.LZH")
    assert p.returncode == 0, p.stdout
    p = d.kit("LHA.EXE", " x C:\\UP\\T.LZH")
    assert p.returncode == 0, p.stdout
    assert tree(d.ws) == want


# How a header can be damaged where lhasa's own test stops without a word.
def cut_in_second_header(data):
    second = data.index(b"-lh", 8) - 2
    return data[:second + 9]


def second_header_garbled(data):
    second = data.index(b"-lh", 8) - 2
    return data[:second + 1] + bytes([data[second + 1] ^ 0xFF]) + data[second + 2:]


@pytest.mark.parametrize("how, why", [
    (cut_in_second_header, b"damaged"),
    (second_header_garbled, b"damaged"),
    (lambda data: b"not an archive at all\r\n" * 5, b"no member"),
])
def test_lha_test_fails_what_lhasa_alone_would_pass(tmp_path, how, why):
    d = Drives(tmp_path)
    up = made("jlha-l0-lh0", d.c / "UP" / "T.LZH", {"README.TXT": README, "SUB/INNER.TXT": INNER})
    up.write_bytes(how(up.read_bytes()))
    assert lhasa("t", str(up)).returncode == 0  # lhasa stops where it cannot read on
    p = d.kit("LHA.EXE", " t C:\\UP\\T.LZH")
    assert p.returncode == 1 and why in p.stdout, p.stdout


def damaged(form, path):
    if FORMS[form][0] == "lha":
        lha_damage(path)
    else:
        damage(path)


WHOLE_RUN_FORMS = ["jlha-l0-lh5", "jlha-l1-lh6", "jlha-l2-lh7", "hand-l3-lh0", "hand-l1-lh1", "hand-l1-lz5",
                   "hand-l2-lzs", "hand-l2-pm0", "hand-leading-slash", "hand-elf-sfx", "zip",
                   "zip64", "arj-m1", "arc", "pak"]
CONTENTS = {
    "sound": ({"README.TXT": README, "SUB/INNER.TXT": INNER}, 0),
    "damaged": ({"README.TXT": README, "SUB/INNER.TXT": INNER}, 15),
    "infected": ({"README.TXT": README, "SUB/EVIL.COM": EVIL}, 10),
    "infected-zip-inside": ({"README.TXT": README, "SUB/IN.ZIP": zip_bytes({"EVIL.COM": EVIL})}, 10),
}


@pytest.mark.parametrize("what", list(CONTENTS))
@pytest.mark.parametrize("form", WHOLE_RUN_FORMS)
def test_each_kind_as_its_writers_make_it_through_a_whole_run(tmp_path, form, what):
    files, code = CONTENTS[what]
    b = kit_board(tmp_path)
    name = FORMS[form][2]
    up = made(form, b.host("C:\\UP") / name, files)
    if what == "damaged":
        damaged(form, up)
    r = run(b, "C:\\UP\\" + name)
    if code == 10:
        oracle(r, up)
    assert r.code == code, r.out
    log = b.run_log()
    if code == 0:
        assert up.exists() and "      Expanding The Archive." in log
    if what == "damaged":
        assert "      Failed CRC test" in log
    if code == 10:
        assert "      Failed CRC test" not in log


def test_a_zip64_upload_with_extra_fields_gets_its_comment_and_keeps_its_entries(tmp_path):
    """The comment goes in without a rewrite of the entries: every byte before
    the end record stays as it came."""
    b = kit_board(tmp_path)
    up = made("zip64", b.host("C:\\UP") / "T.ZIP", {"README.TXT": README, "SUB/INNER.TXT": INNER})
    before = up.read_bytes()
    assert b"\x01\x00" in before and b"UT" in before  # ZIP64 and time extra fields
    r = run(b, "C:\\UP\\T.ZIP")
    assert r.code == 0, r.out
    after = up.read_bytes()
    end = before.rindex(b"PK\x05\x06")
    assert after[:end + 20] == before[:end + 20]
    assert zipfile.ZipFile(up).comment == b"Tested By VOK Quorvex Version 5.0"
    assert subprocess.run(["unzip", "-tqq", str(up)]).returncode == 0


def test_the_zip_comment_takes_dos_line_ends_and_replaces_the_old_one(tmp_path):
    d = Drives(tmp_path)
    up = d.c / "UP" / "T.ZIP"
    with zipfile.ZipFile(up, "w") as z:
        z.writestr("A.TXT", README)
        z.comment = b"PK\x05\x06 an old comment that holds an end record's signature" + bytes(18)
    p = d.kit("ZIP.EXE", " -z C:\\UP\\T.ZIP", stdin=b"first line\r\nsecond line\nthird\r\n")
    assert p.returncode == 0, p.stdout
    assert zipfile.ZipFile(up).comment == b"first line\r\nsecond line\r\nthird"
    assert subprocess.run(["unzip", "-tqq", str(up)]).returncode == 0


# --- archives of 100 bytes or less ------------------------------------------

def small_arc(name, data):
    """One stored ARC entry: 29 bytes of header, the data, 2 of end mark."""
    nm = name.encode()[:12].ljust(13, b"\0")
    return (bytes([0x1A, 2]) + nm + struct.pack("<IHHHI", len(data), 0x5221, 0, crc16(data), len(data))
            + data + b"\x1a\x00")


def test_a_small_lha_upload_is_tested_and_extracted_not_scanned_alone(tmp_path):
    b = kit_board(tmp_path)
    up = lha_archive(b.host("C:\\UP") / "TINY.LZH", [lha_member("HI.TXT", b"hello, board\r\n", 0)])
    assert len(up.read_bytes()) <= 100 and lhasa("t", str(up)).returncode == 0
    r = run(b, "C:\\UP\\TINY.LZH")
    assert r.code == 0, r.out
    assert up.exists()
    assert "LHA: archive tested, no errors" in r.out
    assert "      Expanding The Archive." in b.run_log()


@pytest.mark.parametrize("inner, code", [
    (small_arc("HI.TXT", b"hello, board\r\n"), 0),
    (small_arc("EVIL.COM", eicar()), 10),
    (small_arc("HI.TXT", b"hello, board\r\n")[:-9] + b"XXXXXXX\x1a\x00", 1),  # its CRC fails
], ids=["sound", "infected", "damaged"])
def test_a_small_arc_inside_an_upload_is_unpacked_not_deleted_unseen(tmp_path, inner, code):
    assert len(inner) <= 100
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "T.ZIP"
    up.write_bytes(zip_bytes({"README.TXT": README, "SMALL.ARC": inner}))
    r = run(b, "C:\\UP\\T.ZIP")
    if code == 10:
        oracle(r, up)
    assert r.code == code, r.out
    if code != 10:  # the scan before finds the string in plain sight
        assert "   SMALL.ARC was found Internally and is being tested" in b.run_log()


@pytest.mark.parametrize("form", ["jlha-l0-lh5", "hand-l3-lh0", "hand-l1-lh1", "hand-l2-lzs",
                                  "hand-l1-lz5"])
def test_configured_files_leave_lha_forms_other_tools_cannot_list(tmp_path, form):
    """Removal picks the names as lhasa reads them (7z lists none of the hand
    forms) and jlha rewrites the archive; lhasa then reads it whole."""
    d = Drives(tmp_path)
    up = made(form, d.c / "UP" / "T.LZH", {"README.TXT": README, "ADVERT.BAK": b"buy now\r\n" * 9,
                                           "SUB/INNER.TXT": INNER})
    p = d.kit("LHA.EXE", " d C:\\UP\\T.LZH *.BAK")
    assert p.returncode == 0, p.stdout
    listing = lhasa("l", str(up)).stdout.lower()
    assert b"advert.bak" not in listing and b"readme.txt" in listing and b"inner.txt" in listing
    assert lhasa("t", str(up)).returncode == 0


def zip_from_root(path, files):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            z.writestr(zipfile.ZipInfo("/" + name, (2020, 1, 1, 0, 0, 0)), data)


@pytest.mark.parametrize("landlock", [True, False], ids=["landlock", "no-landlock"])
@pytest.mark.parametrize("role, switch, make, names, code", [
    ("UNZIP.EXE", "-d", zip_from_root, ["README.TXT", "SUB/INNER.TXT"], 0),
    ("UNZIP.EXE", "-d", zip_from_root, ["README.TXT", "../UP.TXT"], 1),  # "/../UP.TXT"
    ("LHA.EXE", "x", by_hand(2, "-lh0-", directory="/ROOT/DIR/"), ["README.TXT", "INNER.TXT"], 0),
], ids=["zip", "zip-climbing", "lha"])
def test_names_from_the_root_land_below_the_workspace(tmp_path, role, switch, make, names, code,
                                                      landlock):
    """As unzip and lhasa write them: relative to where they extract. A name
    that climbs out after its leading "/" is still refused."""
    d = Drives(tmp_path)
    make(d.ws / "T.ARC", {n: README for n in names})
    before = d.outside()
    p = d.kit(role, f" {switch} D:\\WS\\T.ARC", preexec_fn=None if landlock else without_landlock)
    assert p.returncode == code, p.stdout
    assert d.outside() == before
    got = [n for n in d.extracted() if n.lower().endswith(".txt")]
    if code == 0:
        assert len(got) == 2 and all((d.ws / n).read_bytes() == README for n in got), got
    else:
        assert b"leave the current directory" in p.stdout and got == [], p.stdout
