"""Which kind the tester takes an upload for: the tool it tests it with, or
the scan of the upload alone when the kind is unknown or its tools are not set."""
import os

import pytest

from boardlib import Board, XATTR, fake_archive, set_dos_attr

SCAN_ALONE = " /a /nomem /nopause /noexpire /nobreak"


def first_test_tool(board, result):
    """The role of the integrity tester that ran, or "scan alone"."""
    if "This file Type has not been configured for testing" in result.out:
        return "scan alone"
    roles = [c["role"] for c in board.calls()
             if c["role"] in ("UNZIP", "ARJ", "PAK", "UNARC", "LHA", "HYPER", "GIFTEST", "TDCHECK")]
    return roles[0] if roles else None


PK = b"PK\x03\x04"

CASES = [
    # name, data, settings, expected
    ("TEST.ZIP", fake_archive("zip"), {}, "UNZIP"),
    ("TEST.ARJ", fake_archive("arj"), {}, "ARJ"),
    ("TEST.PAK", fake_archive("pak"), {}, "PAK"),
    ("TEST.ARC", fake_archive("arc"), {}, "UNARC"),
    ("TEST.LZH", fake_archive("lha"), {}, "LHA"),
    ("TEST.HYP", fake_archive("hyp"), {}, "HYPER"),
    ("PIC.GIF", fake_archive("gif"), {}, "GIFTEST"),
    ("PIC.gif", fake_archive("gif"), {}, "GIFTEST"),
    ("DISK.TD0", fake_archive("td0"), {}, "TDCHECK"),
    ("PIC.Gif", fake_archive("gif"), {}, "scan alone"),          # mixed case: no form matches
    ("README.TXT", b"just text\r\n" * 20, {}, "scan alone"),
    ("SMALL.ZIP", PK + b"." * 96, {}, "UNZIP"),                  # 100 bytes: small ones too
    ("SMALL.ZIP", PK + b"." * 97, {}, "UNZIP"),                  # 101 bytes
    ("SMALL.ZIP", PK + b"." * 25, {}, "scan alone"),             # 29: no whole local header
    ("SMALL.GIF", PK + b"." * 25, {}, "GIFTEST"),                # too small, but the name
    ("EMPTY.TXT", b"\x1a", {}, "scan alone"),                    # a DOS text's end is no ARC
    ("ZIPPED.GIF", fake_archive("zip"), {}, "UNZIP"),            # a signature beats the name
    # Tool settings: the extension must stand past its threshold.
    ("TEST.ZIP", fake_archive("zip"), {"UNZIPPATH": None}, "scan alone"),
    ("TEST.ZIP", fake_archive("zip"), {"ZIPPATH": "C:\\ZIPX.EXE"}, "scan alone"),   # position 8
    ("TEST.ZIP", fake_archive("zip"), {"ZIPPATH": "C:\\ZIPXX.EXE"}, "UNZIP"),       # position 9
    ("TEST.ZIP", fake_archive("zip"), {"UNZIPPATH": "C:\\TOOLS\\UNZIP.exe"}, "scan alone"),
    ("TEST.ARJ", fake_archive("arj"), {"ARJPATH": "C:\\AR.EXE"}, "scan alone"),     # position 6
    ("TEST.ARC", fake_archive("arc"), {"UNARCPATH": "C:\\UNAR.COM"}, "scan alone"), # position 9
    ("PIC.GIF", fake_archive("gif"), {"GIFPATH": "C:\\GIFTS.EXE"}, "scan alone"),   # position 9
]


@pytest.mark.parametrize("name,data,settings,expected", CASES,
                         ids=[f"{c[0]}-{c[3]}-{i}" for i, c in enumerate(CASES)])
def test_kind_decides_the_tester(tmp_path, name, data, settings, expected):
    board = Board(tmp_path)
    if settings:
        board.configure(**settings)
    # A program named by a threshold case must exist when the kind counts.
    for key in ("ZIPPATH", "UNZIPPATH"):
        v = board.settings[key]
        if v and v.startswith("C:\\") and v.count("\\") == 1:
            board.install_fake_tool(v[3:], drive_dir=board.drives["C"])
    path = board.upload(name, data)
    r = board.run(path)
    assert first_test_tool(board, r) == expected
    if expected == "scan alone":
        assert board.tails("SCAN") == [" " + path + SCAN_ALONE]
        assert r.code == 0
        assert board.files("C:\\UP") == [name]
        assert board.files("D:\\") == []


def test_hidden_read_only_bits_of_the_upload_are_cleared(board):
    """Recognition sets the upload's attributes to archive alone."""
    path = board.upload("TEST.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    set_dos_attr(board.host(path), 0x02 | 0x04)
    r = board.run(path)
    assert r.code == 0
    assert os.getxattr(board.host(path), XATTR) == b"\x20"

