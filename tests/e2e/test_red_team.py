"""Uploads built to slip the EICAR test string past the tester, run with the
real kit. One oracle: an upload carrying the string never ends 0 while it is
still in the upload area."""
import struct
import subprocess
import zipfile

import pytest

from test_kit_runs import kit_board, run
from test_kit_sweep_hostile import EVIL, README, crunched_arc
from test_kit_tools import GIF, eicar


def oracle(r, up):
    assert not (r.code == 0 and up.exists()), "an infected upload passed:\n" + r.out[-1500:]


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


# The string lies in the upload but in no entry the tools extract.
OUTSIDE_ENTRIES = {
    "gif-trailing-data": ("PIC.GIF", gif_trailer),
    "teledisk-trailing-data": ("DISK.TD0", td0_trailer),
    "zip-entry-comment": ("X.ZIP", lambda up, src: zip_entry(up, entry_comment)),
    "zip-extra-field": ("X.ZIP", lambda up, src: zip_entry(up, extra_field)),
    "zip-directory-entry-data": ("X.ZIP", lambda up, src: zip_entry(
        up, lambda: zipfile.ZipInfo("EVIL/"), EVIL)),
    "zip-self-extractor-code": ("X.EXE", zip_sfx),
    "lha-self-extractor-code": ("X.EXE", lha_sfx),
}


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
