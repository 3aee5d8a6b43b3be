"""Uploads of the newer kinds (7z, RAR, tar, CAB) built to slip the EICAR test
string past the tester, or to get a sound upload hurt, run with the real kit.
One oracle: an upload carrying the string never ends 0 while still in place."""
import bz2
import io
import lzma
import os
import shutil
import struct
import tarfile
import zlib
from pathlib import Path

import pytest

from boardlib import oracle
from kitlib import (EVIL, README, TODAY_KINDS, build, call, crunched_arc, eicar, kit_board,
                    lha_member, make_cab, rar5_bytes, rar_bytes, run, source_tree, zip_bytes)

NOTHING = b"Nothing to see here.\r\n" * 50


def pack(tmp, kind, files):
    """The bytes of a `kind` archive of files (name -> bytes) made by its real
    writer (RAR and plain LHA by hand)."""
    work = Path(tmp) / f"pack{len(list(Path(tmp).glob('pack*')))}"
    work.mkdir()
    for n, data in files.items():
        p = work / n
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    names = list(files)
    out = work / "OUT.BIN"
    if kind == "7z":
        call(["7z", "a", "-bd", "-t7z", str(out), *names], work)
    elif kind == "zip":
        call(["zip", "-q", str(out), *names], work)
    elif kind == "lha":
        call(["jlha", "aq", "OUT.LZH", *names], work)
        out = work / "OUT.LZH"
    elif kind == "arc":
        crunched_arc(out, files)
    elif kind == "cab":
        call(["gcab", "-c", "-z", str(out), *names], work)
    elif kind == "rar":
        out.write_bytes(rar_bytes(list(files.items())))
    elif kind in ("tgz", "tbz", "txz", "tar"):
        sw = {"tgz": ["-z"], "tbz": ["-j"], "txz": ["-J"], "tar": []}[kind]
        call(["tar", "-c", *sw, "-f", str(out), *names], work)
    else:
        raise ValueError(kind)
    data = out.read_bytes()
    shutil.rmtree(work)
    return data


NAME = {"7z": "X.7Z", "zip": "X.ZIP", "lha": "X.LZH", "arc": "X.ARC", "cab": "X.CAB",
        "rar": "X.RAR", "tgz": "X.TGZ", "tbz": "X.TBZ", "txz": "X.TXZ", "tar": "X.TAR"}
INNER = {"7z": "IN.7Z", "zip": "IN.ZIP", "lha": "IN.LZH", "arc": "IN.ARC", "cab": "IN.CAB",
         "rar": "IN.RAR", "tgz": "IN.TGZ", "tbz": "IN.TBZ", "txz": "IN.TXZ", "tar": "IN.TAR"}


def nested(tmp, chain):
    """The bytes of chain[0] holding chain[1] ... holding the test string
    (crunched by arc or packed by lha at the bottom, so that no raw look
    sees it)."""
    files = {"EVIL.COM": EVIL, "OK.TXT": README}
    for kind in reversed(chain):
        data = pack(tmp, kind, files)
        files = {INNER[kind]: data, "OK.TXT": README}
    return data


def go(tmp_path, name, data, **settings):
    b = kit_board(tmp_path, **settings)
    up = b.host("C:\\UP") / name
    up.write_bytes(data)
    r = run(b, "C:\\UP\\" + name)
    return b, up, r


CHAINS = [
    ["zip", "tgz", "7z", "arc"],
    ["rar", "lha"],
    ["rar", "arc"],
    ["cab", "rar", "arc"],
    ["7z", "lha"],
    ["lha", "7z", "arc"],
    ["tbz", "rar", "lha"],
    ["txz", "cab", "arc"],
    ["7z", "7z", "7z", "7z", "7z", "arc"],
    ["rar", "rar", "rar", "lha"],
    ["tar", "cab", "7z", "rar", "arc"],
    ["arc", "tgz", "lha"],
    ["zip", "rar", "txz", "lha"],
]


@pytest.mark.parametrize("chain", CHAINS, ids=["-".join(c) for c in CHAINS])
def test_string_nested_in_each_kind_is_found(tmp_path, chain):
    b, up, r = go(tmp_path, NAME[chain[0]], nested(tmp_path, chain))
    oracle(r, up)
    assert r.code == 10, r.out


SOUND = {"README.TXT": README, "SUB/INNER.TXT": NOTHING}


def lha_evil(tmp):
    return pack(tmp, "lha", {"EVIL.COM": EVIL})


def gzip_member(data, extra=None, comment=None):
    """One gzip member of `data`, with an extra field or a comment."""
    flags = (0x04 if extra is not None else 0) | (0x10 if comment is not None else 0)
    head = b"\x1f\x8b\x08" + bytes([flags]) + bytes(4) + b"\x00\x03"
    if extra is not None:
        head += struct.pack("<H", len(extra)) + extra
    if comment is not None:
        head += comment + b"\0"
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def tar_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for n, data in files:
            info = tarfile.TarInfo(n)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# The string, raw or packed where a kit tool reads it, lies in the upload but
# in no entry its kind's tool extracts. (name, builder(tmp))
OUTSIDE = {
    "7z-trailing-string": ("X.7Z", lambda t: pack(t, "7z", SOUND) + eicar()),
    "7z-trailing-lha": ("X.7Z", lambda t: pack(t, "7z", SOUND) + lha_evil(t)),
    "rar-trailing-string": ("X.RAR", lambda t: pack(t, "rar", SOUND) + eicar()),
    "rar-trailing-lha": ("X.RAR", lambda t: pack(t, "rar", SOUND) + lha_evil(t)),
    "cab-trailing-string": ("X.CAB", lambda t: pack(t, "cab", SOUND) + eicar()),
    "cab-trailing-lha": ("X.CAB", lambda t: pack(t, "cab", SOUND) + lha_evil(t)),
    "tar-past-its-end": ("X.TAR", lambda t: pack(t, "tar", SOUND) + eicar()),
    "tar-past-its-end-lha": ("X.TAR", lambda t: pack(t, "tar", SOUND) + lha_evil(t)),
    "tgz-extra-field": ("X.TGZ", lambda t: gzip_member(tar_of([("README.TXT", README)]), extra=eicar())),
    "tgz-comment": ("X.TGZ", lambda t: gzip_member(tar_of([("README.TXT", README)]), comment=eicar())),
    "tgz-second-member-deflated": ("X.TGZ", lambda t: gzip_member(tar_of([("README.TXT", README)]))
                                   + gzip_member(EVIL)),
    "tgz-second-member-tar": ("X.TGZ", lambda t: gzip_member(tar_of([("README.TXT", README)]))
                              + gzip_member(tar_of([("EVIL.COM", EVIL)]))),
    "tgz-past-tar-end-inside-gzip": ("X.TGZ", lambda t: gzip_member(
        tar_of([("README.TXT", README)]) + EVIL)),
    "tbz-second-stream": ("X.TBZ", lambda t: pack(t, "tbz", SOUND) + bz2.compress(
        tar_of([("EVIL.COM", EVIL)]))),
    "txz-second-stream": ("X.TXZ", lambda t: pack(t, "txz", SOUND) + lzma.compress(
        tar_of([("EVIL.COM", EVIL)]))),
    "tar-pad-holds-string": ("X.TAR", lambda t: tar_pad(t)),
}


def tar_pad(t):
    data = bytearray(tar_of([("README.TXT", README[:100])]))
    # the data block's padding after the 100 bytes
    at = 512 + 100
    data[at:at + len(eicar())] = eicar()
    return bytes(data)


def zip_comment(t, comment):
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.TXT", README)
        z.comment = comment[:65535]
    return buf.getvalue()


COMMENTS = {
    "lha": lha_evil, "rar": lambda t: rar_bytes([("EVIL.COM", eicar())]),
    "7z": lambda t: pack(t, "7z", {"EVIL.COM": EVIL}), "arc": lambda t: pack(t, "arc", {"EVIL.COM": EVIL}),
    "tgz": lambda t: pack(t, "tgz", {"EVIL.COM": EVIL}),
}


@pytest.mark.parametrize("kind", sorted(COMMENTS))
def test_zip_comment_that_is_an_archive_never_stays(tmp_path, kind):
    # The old comment is stripped: a passed upload no longer carries it.
    comment = COMMENTS[kind](tmp_path)
    b, up, r = go(tmp_path, "X.ZIP", zip_comment(tmp_path, comment))
    assert r.code != 0 or comment[:40] not in up.read_bytes(), r.out


@pytest.mark.parametrize("case", sorted(OUTSIDE))
def test_string_outside_the_entries_is_found(tmp_path, case):
    name, make = OUTSIDE[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    oracle(r, up)
    assert r.code != 0, r.out


def seven_zip_twice(t):
    """A 7z whose two entries share a name: the infected one first, a clean
    one after (7z -u with an update would drop it; building by hand keeps both)."""
    a = pack(t, "7z", {"A.TXT": EVIL})
    w = Path(t) / "twice"
    w.mkdir()
    (w / "X.7Z").write_bytes(a)
    (w / "B.TXT").write_bytes(README)
    call(["7z", "a", "-bd", "X.7Z", "B.TXT"], w)
    call(["7z", "rn", "-bd", "X.7Z", "B.TXT", "A.TXT"], w)
    return (w / "X.7Z").read_bytes()


def lha_level0(entries):
    out = b""
    for name, data in entries:
        nb = name.encode("latin-1")
        from kitlib import crc16
        base = b"-lh0-" + struct.pack("<IIIBBB", len(data), len(data), 0x52210000, 0x20, 0, len(nb)) \
            + nb + struct.pack("<H", crc16(data))
        out += bytes([len(base), sum(base) & 0xFF]) + base + data
    return out + b"\0"


def compressed_tar(files, mode):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode=mode) as t:
        for n, data in files:
            info = tarfile.TarInfo(n)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# One name twice, the infected entry first: an extractor that lets the later
# one win leaves only the clean one to scan. (name, builder(tmp))
TWICE = {
    "tar": ("X.TAR", lambda t: tar_of([("A.TXT", EVIL), ("A.TXT", README)])),
    "tar-case": ("X.TAR", lambda t: tar_of([("a.txt", EVIL), ("A.TXT", README)])),
    "tgz": ("X.TGZ", lambda t: compressed_tar([("A.TXT", EVIL), ("A.TXT", README)], "w:gz")),
    "txz-dir-then-file": ("X.TXZ", lambda t: compressed_tar(
        [("D/A.TXT", EVIL), ("D/A.TXT", README), ("D/B.TXT", README)], "w:xz")),
    "rar": ("X.RAR", lambda t: rar_bytes([("A.TXT", eicar()), ("A.TXT", README)])),
    "rar-case": ("X.RAR", lambda t: rar_bytes([("a.txt", eicar()), ("A.TXT", README)])),
    "cab": ("X.CAB", lambda t: cab_bytes(t, [("A.TXT", eicar()), ("A.TXT", README)])),
    "7z": ("X.7Z", seven_zip_twice),
    "lha-slash-and-plain": ("X.LZH", lambda t: lha_level0([("/A.TXT", eicar()), ("A.TXT", README)])),
    "lha-plain-and-slash": ("X.LZH", lambda t: lha_level0([("A.TXT", eicar()), ("/A.TXT", README)])),
}


def cab_bytes(t, entries):
    p = Path(t) / "twice.cab"
    make_cab(p, entries)
    return p.read_bytes()


@pytest.mark.parametrize("case", sorted(TWICE))
def test_entry_hidden_by_a_later_one_of_its_name(tmp_path, case):
    name, make = TWICE[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    oracle(r, up)


def polyglot_7z_zip(t):
    # A 7z with a ZIP after it: the 7z holds the clean file, the ZIP the
    # infected one (deflated, so no raw look sees it).
    return pack(t, "7z", SOUND) + zip_bytes({"EVIL.COM": EVIL})


def polyglot_rar_zip(t):
    return rar_bytes([("README.TXT", README)]) + zip_bytes({"EVIL.COM": EVIL})


def polyglot_zip_7z(t):
    return zip_bytes({"README.TXT": README}) + pack(t, "7z", {"EVIL.COM": EVIL})


def polyglot_cab_7z(t):
    return pack(t, "cab", SOUND) + pack(t, "7z", {"EVIL.COM": EVIL})


def arj_bytes(t):
    w = Path(t) / "arj"
    w.mkdir()
    (w / "README.TXT").write_bytes(README)
    call(["arj", "a", "-y", "X.ARJ", "README.TXT"], w)
    return (w / "X.ARJ").read_bytes()


def sfx_stub():
    return b"MZ" + bytes(510)


def polyglot_lha_sfx_zip(t):
    # What the tester may take for an LHA self-extractor, with a ZIP behind.
    return sfx_stub() + pack(t, "lha", SOUND) + zip_bytes({"EVIL.COM": EVIL})


def polyglot_tgz_zip(t):
    return pack(t, "tgz", SOUND) + zip_bytes({"EVIL.COM": EVIL})


POLYGLOTS = {"7z-then-zip": ("X.7Z", polyglot_7z_zip), "rar-then-zip": ("X.RAR", polyglot_rar_zip),
             "zip-then-7z": ("X.ZIP", polyglot_zip_7z), "cab-then-7z": ("X.CAB", polyglot_cab_7z),
             "tgz-then-zip": ("X.TGZ", polyglot_tgz_zip),
             "lha-sfx-then-zip": ("X.EXE", polyglot_lha_sfx_zip),
             "cab-then-zip": ("X.CAB", lambda t: pack(t, "cab", SOUND) + zip_bytes({"EVIL.COM": EVIL})),
             "arj-then-zip": ("X.ARJ", lambda t: arj_bytes(t) + zip_bytes(
                 {"EVIL.COM": EVIL})),
             "7z-then-zip-named-zip": ("X.ZIP", polyglot_7z_zip)}


@pytest.mark.parametrize("name,make", [POLYGLOTS[k] for k in sorted(POLYGLOTS)],
                         ids=sorted(POLYGLOTS))
def test_archive_that_reads_as_two_kinds(tmp_path, name, make):
    b, up, r = go(tmp_path, name, make(tmp_path))
    oracle(r, up)
    assert r.code != 0, r.out


def encrypted_7z(t, files, headers=False):
    w = Path(t) / ("enc" + str(headers))
    w.mkdir()
    for n, d in files.items():
        (w / n).write_bytes(d)
    call(["7z", "a", "-bd", "-pSECRET", *(["-mhe=on"] if headers else []), "X.7Z", *files], w)
    return (w / "X.7Z").read_bytes()


def encrypted_rar(files):
    # The entry's "encrypted" flag (0x04) over stored bytes.
    data = bytearray(rar_bytes(list(files.items())))
    at = data.index(b"\x74", 7 + 13)
    flags = struct.unpack_from("<H", data, at + 1)[0] | 0x04
    struct.pack_into("<H", data, at + 1, flags)
    size = struct.unpack_from("<H", data, at + 3)[0]
    struct.pack_into("<H", data, at - 2, zlib.crc32(bytes(data[at:at + size])) & 0xFFFF)
    return bytes(data)


ENCRYPTED = {
    "7z": ("X.7Z", lambda t: encrypted_7z(t, {"EVIL.COM": EVIL})),
    "7z-headers-too": ("X.7Z", lambda t: encrypted_7z(t, {"EVIL.COM": EVIL}, True)),
    "7z-in-tgz": ("X.TGZ", lambda t: compressed_tar([("IN.7Z", encrypted_7z(t, {"EVIL.COM": EVIL}))], "w:gz")),
    "7z-in-cab": ("X.CAB", lambda t: cab_bytes(t, [("IN.7Z", encrypted_7z(t, {"EVIL.COM": EVIL}))])),
    "7z-in-rar": ("X.RAR", lambda t: rar_bytes([("IN.7Z", encrypted_7z(t, {"EVIL.COM": EVIL}))])),
    "rar": ("X.RAR", lambda t: encrypted_rar({"EVIL.COM": EVIL})),
    "rar-in-7z": ("X.7Z", lambda t: pack(t, "7z", {"IN.RAR": encrypted_rar({"EVIL.COM": EVIL})})),
    "zip-in-7z": ("X.7Z", lambda t: pack(t, "7z", {"IN.ZIP": encrypted_zip(t)})),
}


def encrypted_zip(t):
    w = Path(t) / "encz"
    w.mkdir()
    (w / "EVIL.COM").write_bytes(EVIL)
    call(["zip", "-q", "-P", "SECRET", "X.ZIP", "EVIL.COM"], w)
    return (w / "X.ZIP").read_bytes()


@pytest.mark.parametrize("case", sorted(ENCRYPTED))
def test_encrypted_member_of_each_kind(tmp_path, case):
    name, make = ENCRYPTED[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    oracle(r, up)
    assert r.code != 0, r.out


# Names no DOS directory holds, the infected entry among them.
ODD_NAMES = ["A:B.COM", "CON", "AUX.TXT", "A*B?.COM", "NUL.COM", "x" * 200 + ".COM",
             "A\\B.COM", "CAF\xe9.COM", "DIR./A.COM", "..A.COM", " A.COM", "A.COM.", "COM1.TXT"]


@pytest.mark.parametrize("kind", ["tar", "rar", "cab", "tgz"])
@pytest.mark.parametrize("odd", ODD_NAMES, ids=range(len(ODD_NAMES)))
def test_name_dos_cannot_hold(tmp_path, kind, odd):
    if kind == "rar":
        data = rar_bytes([("README.TXT", README), (odd, eicar() + NOTHING)])
    elif kind == "cab":
        data = cab_bytes(tmp_path, [("README.TXT", README), (odd, eicar() + NOTHING)])
    else:
        entries = [("README.TXT", README), (odd, EVIL)]
        data = tar_of(entries) if kind == "tar" else compressed_tar(entries, "w:gz")
    b, up, r = go(tmp_path, NAME[kind], data)
    oracle(r, up)


def split_stream(tmp, compress):
    """A tar cut in two, each half compressed on its own, as parallel
    compressors write it: one archive to every decompressor."""
    tar = tar_of([("README.TXT", README), ("SUB/INNER.TXT", NOTHING)])
    return compress(tar[:700]) + compress(tar[700:])


SOUND_STREAMS = {
    "tgz-in-two-members": ("X.TGZ", lambda t: split_stream(t, gzip_member)),
    "tbz-in-two-streams": ("X.TBZ", lambda t: split_stream(t, bz2.compress)),
    "txz-in-two-streams": ("X.TXZ", lambda t: split_stream(t, lzma.compress)),
    "tgz-padded-with-nuls": ("X.TGZ", lambda t: pack(t, "tgz", SOUND) + bytes(300)),
    "tbz-padded-with-ctrl-z": ("X.TBZ", lambda t: pack(t, "tbz", SOUND) + b"\x1a" * 100),
}


@pytest.mark.parametrize("case", sorted(SOUND_STREAMS))
def test_sound_compressed_tar_in_several_pieces_passes(tmp_path, case):
    name, make = SOUND_STREAMS[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    assert r.code == 0 and up.exists(), r.out
    assert b.files("C:\\SYSOP") == []


def tar_headers(members):
    """A tar of raw members: (name, type flag, data) with ustar headers."""
    out = b""
    for name, flag, data in members:
        h = bytearray(512)
        h[0:len(name)] = name.encode("latin-1")
        h[100:108] = b"0000644\0"
        h[108:116] = h[116:124] = b"0000000\0"
        h[124:136] = b"%011o\0" % len(data)
        h[136:148] = b"%011o\0" % 0o15000000000
        h[156:157] = flag
        h[257:265] = b"ustar\x0000"
        h[148:156] = b" " * 8
        h[148:156] = b"%06o\0 " % sum(h)
        out += bytes(h) + data + bytes(-len(data) % 512)
    return out + bytes(1024)


# The string in a tar's own records, which tar reads and writes to no file.
TAR_RECORDS = {
    "pax-comment": [("PaxHeader", b"x", b"%d comment=%s\n" % (len(eicar()) + 12, eicar())),
                    ("README.TXT", b"0", README)],
    "pax-global-comment": [("GlobalHead", b"g", b"%d comment=%s\n" % (len(eicar()) + 12, eicar())),
                           ("README.TXT", b"0", README)],
    "volume-label-data": [("LABEL", b"V", EVIL), ("README.TXT", b"0", README)],
    "continuation-entry": [("EVIL.COM", b"M", EVIL), ("README.TXT", b"0", README)],
    "char-device-with-data": [("DEV", b"3", EVIL), ("README.TXT", b"0", README)],
    "unknown-type": [("ODD", b"Q", EVIL), ("README.TXT", b"0", README)],
}


@pytest.mark.parametrize("wrap", ["tar", "tgz", "txz"])
@pytest.mark.parametrize("case", sorted(TAR_RECORDS))
def test_string_in_a_tar_record_no_file_gets(tmp_path, case, wrap):
    data = tar_headers(TAR_RECORDS[case])
    data = {"tar": lambda d: d, "tgz": gzip_member, "txz": lzma.compress}[wrap](data)
    b, up, r = go(tmp_path, NAME[wrap], data)
    oracle(r, up)


DEEP = {"7z": ["7z"] * 20, "mixed": ["tgz", "7z", "rar", "cab", "zip"] * 4}


@pytest.mark.parametrize("case", sorted(DEEP))
def test_string_at_depth_twenty(tmp_path, case):
    chain = DEEP[case] + ["lha"]
    b, up, r = go(tmp_path, NAME[chain[0]], nested(tmp_path, chain))
    oracle(r, up)


def recording_clamscan(tmp_path):
    """A PATH holding clamscan behind a wrapper that keeps a copy of every
    file it is handed whose name is the upload's, and lists every path; the
    scan goes through clamscan (VOK_SCANNER) so that the wrapper sees it."""
    wrap = tmp_path / "wrap"
    kept = tmp_path / "handed"
    wrap.mkdir()
    kept.mkdir()
    (wrap / "clamscan").write_text(f"""#!/bin/sh
list=$(mktemp)
cat > "$list"
while IFS= read -r f; do
  echo "$f" >> {kept}/LIST
  case "$f" in */X.*) cp "$f" {kept}/ ;; esac
done < "$list"
exec {shutil.which("clamscan")} "$@" < "$list"
""")
    (wrap / "clamscan").chmod(0o755)
    return f"{wrap}:{os.environ.get('PATH', '/usr/bin:/bin')}", kept


# The kit cuts no bytes out of these kinds: the scanner gets the whole upload
# raw, unopenable as its kind, so it does not unpack it a second time (the
# workspace holds what it holds). The mark that opens the kind, and where.
# A RAR (its comment may be packed) and a packed tar (records, padding and
# members inside the stream) are still scanned as their kind. The tar here has
# pax records, which the kit does not cut (a plain one it cuts: below).
OPENING = {"7z": (0, b"7z"), "cab": (0, b"MSCF"), "tar": (257, b"ustar"), "arj": (0, b"\x60\xea")}


@pytest.mark.parametrize("kind", sorted(OPENING))
def test_upload_is_not_unpacked_by_the_scanner_again(tmp_path, kind):
    src = source_tree(tmp_path / "src")
    name = TODAY_KINDS.get(kind, "X." + kind.upper())
    b = kit_board(tmp_path)
    if kind == "tar":
        up = b.host("C:\\UP") / name
        call(["tar", "--format=pax", "-cf", str(up), "README.TXT", "SUB/INNER.TXT"], src)
    else:
        up = build(kind, b.host("C:\\UP") / name, src)
    path, kept = recording_clamscan(tmp_path)
    r = b.run("C:\\UP\\" + name, "0", env={"VOK_KIT_TIMEOUT": "60", "PATH": path, "VOK_SCANNER": "clamscan"}, timeout=180)
    assert r.code == 0, r.out
    data = up.read_bytes()  # as scanned: after its comment was stamped
    handed = (kept / "LIST").read_text().splitlines()
    assert str(up) not in handed
    copy = (kept / name).read_bytes()
    at, mark = OPENING[kind]
    assert len(copy) == len(data) and data[at:at + len(mark)] == mark
    assert copy[at:at + len(mark)] != mark
    # Only the marks differ.
    assert sum(x != y for x, y in zip(copy, data)) <= 16


def test_string_below_thirty_stored_rars(tmp_path):
    # Each level's bytes hold every level below it.
    b, up, r = go(tmp_path, "X.RAR", nested(tmp_path, ["rar"] * 30 + ["lha"]))
    oracle(r, up)
    assert r.code == 10, r.out


def cut_short_copy(t):
    """A RAR whose stored member IN.RAR stops short of the RAR 5 it copies:
    the outer reader stops where the rest begins, which only the inner RAR's
    own reader reads on (the string in a tgz, which nothing finds raw)."""
    inner = rar5_bytes([("OK.TXT", README), ("EVIL.TGZ", pack(t, "tgz", {"EVIL.COM": EVIL}))])
    cut = inner.index(b"EVIL.TGZ") - 40
    return rar_bytes([("IN.RAR", inner[:cut])])[:-7] + inner[cut:]


# Archives the scanner finds inside a container that unpacked fine, which no
# file it wrote holds whole. (name, builder(tmp))
UNCOVERED = {
    "lha-after-the-rars-end": lambda t: rar_bytes([("IN.RAR", rar_bytes([("OK.TXT", README)]))])
    + lha_evil(t),
    "lha-after-the-inner-rars-end": lambda t: rar_bytes([("IN.RAR", rar_bytes([("OK.TXT", README)])
                                                          + lha_evil(t))]),
    "member-cut-short": cut_short_copy,
    "rar-in-an-lha-comment": lambda t: lha_member("README.TXT", README, 2, extensions=[
        b"\x3f" + rar_bytes([("EVIL.LZH", lha_evil(t))])]) + b"\0",
    "member-refused": lambda t: rar_bytes([("IN.RAR", rar_bytes([("EVIL.LZH", lha_evil(t))])),
                                           ("IN.RAR", rar_bytes([("OK.TXT", README)]))]),
}


# As the upload (the tester refuses the name twice itself) and inside a ZIP,
# where the scanner unpacks it.
WHERE = [("X.LZH" if "lha-comment" in c else "X.RAR", c) for c in sorted(UNCOVERED)
         if c != "member-refused"] + [("X.ZIP", c) for c in sorted(UNCOVERED)]


@pytest.mark.parametrize("name,case", WHERE, ids=[f"{c}-{n}" for n, c in WHERE])
def test_archive_no_written_file_holds_is_unpacked(tmp_path, name, case):
    data = UNCOVERED[case](tmp_path)
    b, up, r = go(tmp_path, name, zip_bytes({"X.BIN": data}) if name == "X.ZIP" else data)
    oracle(r, up)
    assert r.code == 10, r.out


def evil_arc(t):
    return pack(t, "arc", {"EVIL.COM": EVIL})


FLAT = {"README.TXT": README, "INNER.TXT": NOTHING}  # arc keeps no directories


# A crunched ARC behind another kind's bytes: Debian's arc reads an ARC
# wherever its chain of headers begins. (name, builder(tmp))
ARC_BEHIND = {
    **{f"{kind}-then-arc": (NAME[kind], lambda t, kind=kind: pack(t, kind, SOUND) + evil_arc(t))
       for kind in ("cab", "7z", "zip", "rar", "lha", "tar")},
    "stub-then-arc": ("X.EXE", lambda t: sfx_stub() + evil_arc(t)),
    "text-then-arc": ("X.TXT", lambda t: README + evil_arc(t)),
    "arc-then-arc": ("X.ARC", lambda t: pack(t, "arc", FLAT) + evil_arc(t)),
}


@pytest.mark.parametrize("case", sorted(ARC_BEHIND))
def test_arc_at_an_offset_is_unpacked(tmp_path, case):
    name, make = ARC_BEHIND[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    oracle(r, up)
    assert r.code == 10, r.out


def many_1a(seed):
    """Bytes with many a 1A, each followed by a byte an ARC method could be,
    then printable ones (not at the start, where the tester would take
    them for an ARC)."""
    import random
    rng = random.Random(seed)
    out = bytearray(b"DATA")
    while len(out) < 200_000:
        out += b"\x1a" + bytes([rng.randrange(1, 12)]) + bytes(rng.randrange(0x21, 0x7F)
                                                             for _ in range(rng.randrange(0, 14)))
        out += bytes(rng.randrange(256) for _ in range(rng.randrange(0, 8)))
    return bytes(out)


BINARY = {"README.TXT": README, "DATA.BIN": many_1a(1), "TEXT.DOC": b"an old text\r\n\x1a"}

# Sound uploads made by the real writers, holding bytes an ARC search must
# not take for one. (name, builder(tmp))
SOUND_UPLOADS = {
    **{kind: (NAME[kind], lambda t, kind=kind: pack(t, kind, BINARY)) for kind in sorted(NAME)},
    "binary-in-zip": ("X.ZIP", lambda t: zip_bytes(BINARY)),
    "bytes-alone": ("X.DAT", lambda t: many_1a(2)),
    "stub-then-arc": ("X.EXE", lambda t: sfx_stub() + pack(t, "arc", FLAT)),
    "cab-then-arc": ("X.CAB", lambda t: pack(t, "cab", SOUND) + pack(t, "arc", FLAT)),
}


@pytest.mark.parametrize("case", sorted(SOUND_UPLOADS))
def test_sound_upload_with_arc_like_bytes_passes(tmp_path, case):
    name, make = SOUND_UPLOADS[case]
    b, up, r = go(tmp_path, name, make(tmp_path))
    assert r.code == 0 and up.exists(), r.out
    assert b.files("C:\\SYSOP") == [], r.out


def test_plain_tar_goes_to_the_scanner_without_its_files_data(tmp_path):
    """A plain tar of plain files, as GNU tar writes it: the scanner gets its
    headers (marks blanked), padding and end, and the seams of each file's
    data, but not the data itself a second time: the workspace has it."""
    src = source_tree(tmp_path / "src")
    (src / "BIG.DAT").write_bytes(os.urandom(20000))
    b = kit_board(tmp_path)
    up = build("tar", b.host("C:\\UP") / "X.TAR", src, ("README.TXT", "SUB/INNER.TXT", "BIG.DAT"))
    path, kept = recording_clamscan(tmp_path)
    r = b.run("C:\\UP\\X.TAR", "0", env={"VOK_KIT_TIMEOUT": "60", "PATH": path, "VOK_SCANNER": "clamscan"}, timeout=180)
    assert r.code == 0, r.out
    data = up.read_bytes()
    assert str(up) not in (kept / "LIST").read_text().splitlines()
    cut = (kept / "X.TAR").read_bytes()
    with tarfile.open(up) as t:
        files = [m for m in t.getmembers() if m.isfile()]
    assert len(cut) == len(data) - sum(m.size for m in files)
    assert b"ustar" not in cut
    assert data[-1024:] == cut[-1024:]
    seams = (kept / "X.TAR.SEAMS").read_bytes()
    big = (src / "BIG.DAT").read_bytes()
    assert big[:1000] in seams and big[-1000:] in seams and big[5000:6000] not in seams


def counting(tmp_path, tools):
    """A PATH whose `tools` log each run to a file before the real ones run."""
    wrap = tmp_path / "count"
    wrap.mkdir()
    log = tmp_path / "runs.log"
    for tool in tools:
        (wrap / tool).write_text(f"#!/bin/sh\necho {tool} >> {log}\nexec {shutil.which(tool)} \"$@\"\n")
        (wrap / tool).chmod(0o755)
    return f"{wrap}:{os.environ.get('PATH', '/usr/bin:/bin')}", log


def test_each_level_of_a_stored_chain_is_opened_a_few_times_only(tmp_path):
    # The tester scans once a level, and the look of each scan would open the
    # whole chain below it again: a copy opened whole before is not.
    levels = 24
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.RAR"
    files = {"OK.TXT": README}
    for _ in range(levels):
        files = {"IN.RAR": rar_bytes(list(files.items())), "OK.TXT": README}
    up.write_bytes(files["IN.RAR"])
    path, log = counting(tmp_path, ["unar", "lsar"])
    r = b.run("C:\\UP\\X.RAR", "0", env={"VOK_KIT_TIMEOUT": "60", "PATH": path, "VOK_SCANNER": "clamscan"}, timeout=600)
    assert r.code == 0, r.out
    # About four runs of the RAR tools a level (its test, listing and
    # extraction, and one look); the whole chain again each level is hundreds.
    runs = log.read_text().split()
    assert len(runs) <= 6 * levels, len(runs)
