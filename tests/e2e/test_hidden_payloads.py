"""Uploads built to slip the EICAR test string past the tester, run with the
real kit. One oracle: an upload carrying the string never ends 0 while it is
still in the upload area."""
import bz2
import gzip
import io
import lzma
import random
import struct
import subprocess
import tarfile
import zipfile
import zlib

import pytest

from boardlib import oracle
from kitlib import EVIL, GIF, README, crunched_arc, eicar, kit_board, run, zipped


def made_by(tool_argv, src, name):
    subprocess.run([*tool_argv, name, "README.TXT"], cwd=src, check=True, capture_output=True)
    return (src / name).read_bytes()


def zip_entry(path, info_of, data=README):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.TXT", README)
        z.writestr(info_of(), data)


def entry_comment():
    zi = zipfile.ZipInfo("NOTE.TXT")
    zi.comment = eicar()
    return zi


def extra_field():
    zi = zipfile.ZipInfo("NOTE.TXT")
    zi.extra = struct.pack("<HH", 0xCAFE, len(eicar())) + eicar()
    return zi


def sfx(stub_size, marks):
    """A self-extractor's code: MZ, the string, and the kind's marks."""
    stub = bytearray(b"MZ" + b"\0" * (stub_size - 2))
    for at, b in marks:
        stub[at:at + len(b)] = b
    stub[200:200 + len(eicar())] = eicar()
    return bytes(stub)


def gif_trailer(up, src):
    up.write_bytes(GIF + b"\0" * 200 + eicar())


def gif_split_comment(up, src):
    # A comment block's sub-blocks cut the string in two; a reader joins them.
    e = eicar()
    comment = b"\x21\xfe" + bytes([32]) + e[:32] + bytes([len(e) - 32]) + e[32:] + b"\x00"
    up.write_bytes(GIF[:-1] + comment + b"\x3b" + b"\0" * 200)
    assert e not in up.read_bytes()


def td0_trailer(up, src):
    subprocess.run(["dskform", "-type", "tele", "-format", "pcw180", up.name], cwd=up.parent,
                   check=True, capture_output=True)
    up.write_bytes(up.read_bytes() + eicar())


def zip_sfx(up, src):
    # The stub is long enough for the zip rule of the recogniser; zip -A
    # moves the offsets past it.
    up.write_bytes(sfx(12784, []) + made_by(["zip", "-q"], src, "A.ZIP"))
    subprocess.run(["zip", "-qA", str(up)], check=True)


def lha_sfx(up, src):
    up.write_bytes(sfx(400, [(36, b"LHA")]) + made_by(["jlha", "aq"], src, "A.LZH"))


def across_stored_edge(up, src):
    # The string begins in the extra field and ends in a stored file's
    # first bytes: whole only in the upload.
    e = eicar()
    zi = zipfile.ZipInfo("NOTE.TXT")
    zi.extra = struct.pack("<HH", 0xCAFE, 34) + e[:34]
    with zipfile.ZipFile(up, "w", zipfile.ZIP_STORED) as z:
        z.writestr("README.TXT", README)
        z.writestr(zi, e[34:] + README)
    assert e in up.read_bytes()


def after_a_packed_stream(up, src):
    # Noise deflates to stored blocks, which the cut leaves out once the
    # stream ends where the entry says; unzip takes bytes past that end.
    noise = random.Random(5).randbytes(100000)
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    members = [(b"README.TXT", 0, README, README),
               (b"NOISE.DAT", 8, noise, packer.compress(noise) + packer.flush() + eicar())]
    local, central = b"", b""
    for name, method, data, packed in members:
        fields = struct.pack("<HHHHIIIHH", 0, method, 0, 0, zlib.crc32(data), len(packed),
                             len(data), len(name), 0)
        central += (b"PK\x01\x02" + struct.pack("<HH", 0x314, 20) + fields +
                    struct.pack("<HHHII", 0, 0, 0, 0o100644 << 16, len(local)) + name)
        local += b"PK\x03\x04" + struct.pack("<H", 20) + fields + name + packed
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 2, 2, len(central), len(local), 0)
    up.write_bytes(local + central + end)


def zip_in_an_lha_self_extractor(up, src):
    # A ZIP behind a stub that names LHA, the LHA in the ZIP's comment: the
    # tester extracts the LHA, so the ZIP's stored file, the string deep
    # inside it, is in no tree.
    subprocess.run(["jlha", "aq", "IN.LZH", "README.TXT"], cwd=src, check=True,
                   capture_output=True)
    with zipfile.ZipFile(up, "w", zipfile.ZIP_STORED) as z:
        z.writestr("BIG.DAT", b"A" * 5000 + eicar() + b"B" * 5000)
        z.comment = (src / "IN.LZH").read_bytes()
    up.write_bytes(sfx(400, [(36, b"LHA")]).replace(eicar(), bytes(len(eicar()))) + up.read_bytes())
    subprocess.run(["zip", "-qA", str(up)], check=True, capture_output=True)


def behind_a_second_end_record(up, src):
    # An end record's mark in an entry's comment: the directory could be
    # read two ways, so the upload is scanned whole.
    zi = zipfile.ZipInfo("NOTE.TXT")
    zi.comment = b"PK\x05\x06" + b"\0" * 18 + eicar()
    zip_entry(up, lambda: zi)


# The string lies in the upload but in no entry the tools extract.
OUTSIDE_ENTRIES = {
    "zip-string-across-a-stored-entry-edge": ("X.ZIP", across_stored_edge),
    "zip-second-end-record-in-the-comment": ("X.ZIP", behind_a_second_end_record),
    "zip-bytes-after-a-packed-stream": ("X.ZIP", after_a_packed_stream),
    "gif-trailing-data": ("PIC.GIF", gif_trailer),
    "teledisk-trailing-data": ("DISK.TD0", td0_trailer),
    "gif-comment-in-two-sub-blocks": ("PIC.GIF", gif_split_comment),
    "zip-entry-comment": ("X.ZIP", lambda up, src: zip_entry(up, entry_comment)),
    "zip-extra-field": ("X.ZIP", lambda up, src: zip_entry(up, extra_field)),
    "zip-directory-entry-data": ("X.ZIP", lambda up, src: zip_entry(
        up, lambda: zipfile.ZipInfo("EVIL/"), EVIL)),
    "zip-self-extractor-code": ("X.EXE", zip_sfx),
    "zip-in-an-lha-self-extractor": ("X.EXE", zip_in_an_lha_self_extractor),
    "lha-self-extractor-code": ("X.EXE", lha_sfx),
}


# The same ZIPs inside a ZIP: what lies outside their entries is in no tree
# either, and must still reach the scanner.
INNER_ZIPS = sorted(k for k, (name, _) in OUTSIDE_ENTRIES.items() if name == "X.ZIP")


@pytest.mark.parametrize("case", INNER_ZIPS)
def test_string_outside_an_inner_zips_entries_fails_the_scan(tmp_path, case):
    b = kit_board(tmp_path)
    _, make = OUTSIDE_ENTRIES[case]
    src = tmp_path / "src"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    inner = tmp_path / "IN.ZIP"
    make(inner, src)
    up = b.host("C:\\UP") / "X.ZIP"
    with zipfile.ZipFile(up, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.TXT", README)
        z.writestr("IN.ZIP", inner.read_bytes())
    r = run(b, "C:\\UP\\X.ZIP")
    oracle(r, up)
    assert r.code == 10, r.out


@pytest.mark.parametrize("case", sorted(OUTSIDE_ENTRIES))
def test_string_outside_every_entry_fails_the_scan(tmp_path, case):
    b = kit_board(tmp_path)
    name, make = OUTSIDE_ENTRIES[case]
    src = tmp_path / "src"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    up = b.host("C:\\UP") / name
    make(up, src)
    r = run(b, "C:\\UP\\" + name)
    oracle(r, up)
    assert r.code == 10, r.out
    assert b.files("C:\\SYSOP") == [name.split(".")[0] + ".VIR"]
    assert b.workspaces() == []


def zip_bytes(tmp_path, files):
    p = tmp_path / "made.zip"
    zipped(p, files)
    data = p.read_bytes()
    p.unlink()
    return data


def arc_bytes(tmp_path, files):
    p = tmp_path / "made.arc"
    crunched_arc(p, files)
    data = p.read_bytes()
    p.unlink()
    return data


# An ARC whose first entry's name has "%" second reads as a HYPER archive,
# which nothing on Debian tests: it is only scanned, and ClamAV reads no ARC.
HYP_LOOKING = {"H%EVIL.COM": EVIL, "OK.TXT": README}
NO_ARC_TOOLS = {"ARCPATH": None, "UNARCPATH": None}

# (upload name, settings, builder(tmp_path, upload path))
UNREAD_KINDS = {
    "arc-taken-for-hyper": ("X.ARC", {}, lambda t, up: crunched_arc(up, HYP_LOOKING)),
    "arc-without-its-tools": ("X.ARC", NO_ARC_TOOLS,
                              lambda t, up: crunched_arc(up, {"EVIL.COM": EVIL})),
    "inner-arc-taken-for-hyper": ("X.ZIP", {}, lambda t, up: zipped(
        up, {"IN.HYP": arc_bytes(t, HYP_LOOKING)})),
    "inner-arc-without-its-tools": ("X.ZIP", NO_ARC_TOOLS, lambda t, up: zipped(
        up, {"IN.ARC": arc_bytes(t, {"EVIL.COM": EVIL})})),
    "arc-in-arc-taken-for-hyper": ("X.ARC", {}, lambda t, up: crunched_arc(
        up, {"H%IN.ARC": arc_bytes(t, {"EVIL.COM": EVIL}), "OK.TXT": README})),
    # ClamAV reads the ZIP, not the ARC inside it.
    "arc-in-zip-without-its-tools": ("X.ZIP", {"ZIPPATH": None, "UNZIPPATH": None},
                                     lambda t, up: zipped(up, {"IN.ARC": arc_bytes(
                                         t, {"EVIL.COM": EVIL})})),
    "arc-in-zip-in-arc-taken-for-hyper": ("X.ARC", {}, lambda t, up: crunched_arc(
        up, {"H%IN.ZIP": zip_bytes(t, {"IN.ARC": arc_bytes(t, {"EVIL.COM": EVIL})}),
             "OK.TXT": README})),
}


@pytest.mark.parametrize("case", sorted(UNREAD_KINDS))
def test_archive_no_tool_tests_is_looked_into(tmp_path, case):
    name, settings, make = UNREAD_KINDS[case]
    b = kit_board(tmp_path)
    b.configure(**settings)
    up = b.host("C:\\UP") / name
    make(tmp_path, up)
    r = run(b, "C:\\UP\\" + name)
    oracle(r, up)
    assert r.code == 10, r.out
    assert b.files("C:\\SYSOP") == ["X.VIR"]
    assert b.workspaces() == []
    assert not list(tmp_path.rglob(".vokscan.*"))


def test_clean_archive_no_tool_tests_still_passes(tmp_path):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    zipped(up, {"IN.HYP": arc_bytes(tmp_path, {"H%OK.TXT": README})})
    crunched_arc(b.host("C:\\UP") / "Y.ARC", {"H%OK.TXT": README})
    for n in ("X.ZIP", "Y.ARC"):
        r = run(b, "C:\\UP\\" + n)
        assert r.code == 0, r.out
    assert b.files("C:\\UP") == ["X.ZIP", "Y.ARC"]
    assert not list(tmp_path.rglob(".vokscan.*"))


def arc_meeting_names(path):
    # nomarch writes "A/B.COM" as "A_B.COM": the clean entry would overwrite
    # the infected one, which ClamAV could not see inside the ARC.
    crunched_arc(path, {"AAA.COM": EVIL, "A_B.COM": README}, rename={"AAA.COM": "A/B.COM"})


@pytest.mark.parametrize("inner", [False, True], ids=["arc", "arc-in-zip"])
def test_arc_names_that_meet_once_written_cannot_be_extracted(tmp_path, inner):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.UPL"
    if inner:
        arc = tmp_path / "IN.ARC"
        arc_meeting_names(arc)
        zipped(up, {"IN.ARC": arc.read_bytes()})
    else:
        arc_meeting_names(up)
    r = run(b, "C:\\UP\\X.UPL")
    oracle(r, up)
    assert "      Unable to expand C:\\UP\\X.UPL" in b.run_log()
    assert b.files("C:\\UP") == [] and len(b.files("C:\\SYSOP")) == 1


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_through_clamd_too(tmp_path, clamd, kind):
    d = clamd()
    for case, make in [("zip-entry-comment", OUTSIDE_ENTRIES["zip-entry-comment"][1]),
                       ("lha-self-extractor-code", OUTSIDE_ENTRIES["lha-self-extractor-code"][1]),
                       ("arc-taken-for-hyper", lambda up, src: crunched_arc(up, HYP_LOOKING))]:
        (tmp_path / case).mkdir()
        b = kit_board(tmp_path / case)
        src = tmp_path / case / "src"
        src.mkdir()
        (src / "README.TXT").write_bytes(README)
        up = b.host("C:\\UP") / "X.UPL"
        make(up, src)
        r = b.run("C:\\UP\\X.UPL", "0", env=d.env(kind), timeout=120)
        oracle(r, up)
        assert r.code == 10, (case, r.out)
        assert "not used" not in r.out, (case, r.out)


def teledisk_with_split_string(path):
    """A sound Teledisk image (libdsk's own) with the string in one sector,
    whose literal run is then cut in two: the image reads the same, but the
    string no longer stands whole in its bytes."""
    e = eicar()
    raw = path.parent / "in.raw"
    raw.write_bytes(b"\xe5" * 512 * 18 + e + b"\0" * (512 - len(e)) + b"\xe5" * 512 * 341)
    subprocess.run(["dsktrans", "-itype", "raw", "-format", "pcw180", str(raw), "-otype", "tele",
                    str(path)], check=True, capture_output=True)
    raw.unlink()
    d = path.read_bytes()
    i = d.index(e)
    assert d[i - 3:i] == bytes([2, 0, len(e)])  # run-length coded: one literal run
    size = struct.unpack_from("<H", d, i - 5)[0]
    d = (d[:i - 5] + struct.pack("<H", size + 2) + bytes([2, 0, 32]) + e[:32] +
         bytes([0, len(e) - 32]) + e[32:] + d[i + len(e):])
    assert e not in d
    path.write_bytes(d)


@pytest.mark.parametrize("inner", [False, True], ids=["image", "image-in-zip"])
def test_teledisk_sectors_are_scanned(tmp_path, inner):
    b = kit_board(tmp_path)
    img = tmp_path / "DISK.TD0"
    teledisk_with_split_string(img)
    assert subprocess.run(["dskid", "-type", "tele", str(img)], capture_output=True).returncode == 0
    name = "X.ZIP" if inner else "DISK.TD0"
    up = b.host("C:\\UP") / name
    if inner:
        zipped(up, {"DISK.TD0": img.read_bytes()})
    else:
        up.write_bytes(img.read_bytes())
    r = run(b, "C:\\UP\\" + name)
    oracle(r, up)
    assert r.code == 10, r.out
    assert not list(tmp_path.rglob(".vokscan.*"))


def test_clean_teledisk_image_still_passes(tmp_path):
    b = kit_board(tmp_path)
    subprocess.run(["dskform", "-type", "tele", "-format", "pcw180", "DISK.TD0"],
                   cwd=b.host("C:\\UP"), check=True, capture_output=True)
    (b.host("C:\\UP") / "NOTE.TXT").write_bytes(b"TD is how this note begins\r\n" * 10)
    for n in ("DISK.TD0", "NOTE.TXT"):
        r = run(b, "C:\\UP\\" + n)
        assert r.code == 0, r.out
    assert b.files("C:\\UP") == ["DISK.TD0", "NOTE.TXT"]


def crunched_pair(tmp_path):
    """An ARC of noise and the crunched test string, over 512 bytes: it
    spans two sectors of a disk, and many sub-blocks of a GIF."""
    rnd = random.Random(1)
    arc = crunched_arc(tmp_path / "P.ARC", {"R.BIN": bytes(rnd.randrange(256) for _ in range(700)),
                                            "EVIL.COM": EVIL}).read_bytes()
    assert eicar() not in arc and len(arc) > 512
    return arc


def arc_behind_a_gif(tmp_path):
    return GIF + crunched_pair(tmp_path)


def arc_in_gif_comment_blocks(tmp_path):
    arc = crunched_pair(tmp_path)
    blocks = b"".join(bytes([len(arc[i:i + 200])]) + arc[i:i + 200] for i in range(0, len(arc), 200))
    return GIF[:-1] + b"\x21\xfe" + blocks + b"\x00\x3b"


def teledisk_holding(tmp_path, data):
    """A Teledisk image (libdsk's own) of a disk with `data` from sector 18."""
    raw, img = tmp_path / "in.raw", tmp_path / "A.TD0"
    raw.write_bytes(b"\xe5" * 512 * 18 + data + b"\xe5" * (512 * 342 - len(data)))
    subprocess.run(["dsktrans", "-itype", "raw", "-format", "pcw180", str(raw), "-otype", "tele",
                    str(img)], check=True, capture_output=True)
    raw.unlink()
    return img.read_bytes()


def tar_of(mode, name, data):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# What the scanner cannot read, whole in an image's other form (the disk's
# sectors, the GIF's blocks joined) or behind the picture: an archive it
# cannot open, or a file on the disk packed by gzip, bzip2 or xz.
IMAGE_ARCHIVES = {
    "gif-archive-behind-the-picture": ("PIC.GIF", arc_behind_a_gif),
    "gif-archive-across-comment-sub-blocks": ("PIC.GIF", arc_in_gif_comment_blocks),
    "teledisk-archive-across-sectors": (
        "DISK.TD0", lambda t: teledisk_holding(t, crunched_pair(t))),
    "teledisk-gzip-file": ("DISK.TD0", lambda t: teledisk_holding(t, gzip.compress(EVIL))),
    "teledisk-tar-bz2-file": (
        "DISK.TD0", lambda t: teledisk_holding(t, tar_of("w:bz2", "EVIL.COM", EVIL))),
    "teledisk-tar-xz-file": (
        "DISK.TD0", lambda t: teledisk_holding(t, tar_of("w:xz", "EVIL.COM", EVIL))),
}


@pytest.mark.parametrize("inner", [False, True], ids=["alone", "in-zip"])
@pytest.mark.parametrize("case", sorted(IMAGE_ARCHIVES))
def test_an_archive_in_an_image_is_looked_into(tmp_path, case, inner):
    name, make = IMAGE_ARCHIVES[case]
    data = make(tmp_path)
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / ("X.ZIP" if inner else name)
    if inner:
        zipped(up, {name: data})
    else:
        up.write_bytes(data)
    r = run(b, "C:\\UP\\" + up.name)
    oracle(r, up)
    assert r.code == 10, r.out


def test_a_disk_of_packed_files_still_passes(tmp_path):
    """Sound streams on a disk unpack; bytes that only begin like one are
    taken for what they are."""
    b = kit_board(tmp_path)
    for i, data in enumerate([gzip.compress(README), bz2.compress(README), lzma.compress(README),
                              b"\x1f\x8b\x08" + b"\0" * 300]):
        up = b.host("C:\\UP") / f"DISK{i}.TD0"
        up.write_bytes(teledisk_holding(tmp_path, data))
        r = run(b, "C:\\UP\\" + up.name)
        assert r.code == 0 and up.exists(), r.out


def lha_behind(tmp_path, junk):
    """An LHA archive of EVIL.COM behind other bytes: lhasa finds its first
    header up to 64 KiB in, ClamAV only at the start."""
    src = tmp_path / "lsrc"
    src.mkdir(exist_ok=True)
    (src / "EVIL.COM").write_bytes(EVIL)
    (src / "A.LZH").unlink(missing_ok=True)
    subprocess.run(["jlha", "aq", "A.LZH", "EVIL.COM"], cwd=src, check=True, capture_output=True)
    return junk + (src / "A.LZH").read_bytes()


JUNK = b"\x00" + b"This is not the start of anything.\r\n" * 20


@pytest.mark.parametrize("inner", [False, True], ids=["upload", "inside-zip"])
def test_lha_behind_other_bytes_is_unpacked_to_scan(tmp_path, inner):
    b = kit_board(tmp_path)
    data = lha_behind(tmp_path, JUNK)
    up = b.host("C:\\UP") / ("X.ZIP" if inner else "X.DAT")
    if inner:
        zipped(up, {"NOTE.DAT": data})
    else:
        up.write_bytes(data)
    r = run(b, "C:\\UP\\" + up.name)
    oracle(r, up)
    assert r.code == 10, r.out
    assert not list(tmp_path.rglob(".vokscan.*"))


def test_scan_killed_mid_unpack_leaves_nothing_the_next_scan_keeps(tmp_path):
    import signal
    import time
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ARC"
    crunched_arc(up, {"H%EVIL.COM": EVIL, "PAD.TXT": b"pad line\r\n" * (3 << 20)})
    p = subprocess.Popen([str(b.exe), "C:\\UP\\X.ARC", "0"], env=b.env(), cwd=str(b.drives["C"]),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not list(tmp_path.glob(".vokscan.*")) and p.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    p.send_signal(signal.SIGKILL)
    p.wait()
    assert up.exists()
    r = run(b, "C:\\UP\\X.ARC")
    oracle(r, up)
    assert r.code == 10, r.out
    assert not list(tmp_path.rglob(".vokscan.*"))
