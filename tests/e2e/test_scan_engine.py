"""ClamAV inside SCAN.EXE answers as clamscan does. Each upload below is
scanned twice with the real library and the real clamscan (VOK_SCANNER),
and the two must agree on the code and on every signature named: the
engine's options are ours, clamscan's are ClamAV's own."""
import base64
import binascii
import bz2
import gzip
import io
import re
import subprocess
import tarfile
import zipfile
import zlib

import pytest

from kitlib import EVIL, README, Drives, eicar, zip_bytes


def zipped(name, data, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        z.writestr(name, data)
    return buf.getvalue()


def tar_bz2(name, data):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return bz2.compress(buf.getvalue())


def encrypted_zip(tmp_path):
    src = tmp_path / "enc"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    subprocess.run(["zip", "-q", "-P", "secret", "E.ZIP", "README.TXT"], cwd=src, check=True)
    return (src / "E.ZIP").read_bytes()


def mail(data):
    body = base64.encodebytes(data).decode()
    return ("From: a@b\r\nTo: c@d\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\n"
            "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"a.com\"\r\n\r\n" + body +
            "\r\n--XX--\r\n").encode()


def pdf(data):
    """A PDF whose one stream is the data, packed (the kit reads no PDF)."""
    packed = zlib.compress(data)
    return (b"%PDF-1.4\n1 0 obj\n<</Type/Catalog/Pages 2 0 R>>\nendobj\n"
            b"2 0 obj\n<</Type/Pages/Kids[]/Count 0>>\nendobj\n"
            b"3 0 obj\n<</Length " + str(len(packed)).encode() + b"/Filter/FlateDecode>>\nstream\n" +
            packed + b"\nendstream\nendobj\ntrailer\n<</Root 1 0 R>>\n%%EOF\n")


def uuencoded(data):
    return (b"begin 644 A.COM\n" + b"".join(binascii.b2a_uu(data[i:i + 45])
                                           for i in range(0, len(data), 45)) + b"`\nend\n")


def encrypted_7z(tmp_path):
    src = tmp_path / "enc7"
    src.mkdir()
    (src / "README.TXT").write_bytes(README)
    subprocess.run(["7z", "a", "-psecret", "-mhe=on", "E.7Z", "README.TXT"], cwd=src, check=True,
                   capture_output=True)
    return (src / "E.7Z").read_bytes()


CASES = {
    "clean": lambda t: README,
    "empty": lambda t: b"",
    "bare": lambda t: EVIL,
    "zip": lambda t: zipped("A.COM", EVIL),
    "zip-in-zip": lambda t: zipped("IN.ZIP", zipped("A.COM", EVIL), zipfile.ZIP_STORED),
    "gzip": lambda t: gzip.compress(EVIL),
    "tar-bz2": lambda t: tar_bz2("A.COM", EVIL),
    "encrypted": encrypted_zip,
    "mail": lambda t: mail(EVIL),
    "mail-clean": lambda t: mail(README),
    "in-the-middle": lambda t: README * 50 + eicar() + README * 50,
    "pdf-stream": lambda t: pdf(EVIL),
    "pdf-clean": lambda t: pdf(README),
    "uuencoded": lambda t: uuencoded(EVIL),
    "encrypted-7z": encrypted_7z,
    # Past the size the look reads into memory: scanned where it is mapped.
    "mail-mapped": lambda t: mail(bytes(range(256)) * 1100 + EVIL),
}


def scan(d, dos, **env):
    p = d.kit("SCAN.EXE", dos + " /sub", env=env)
    out = p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")
    names = sorted(re.findall(r": (\S+) FOUND", out))
    return p.returncode, names, out


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_engine_answers_as_clamscan_does(tmp_path, case):
    d = Drives(tmp_path)
    (d.ws / "CASE").mkdir()
    (d.ws / "CASE" / "UPLOAD.DAT").write_bytes(CASES[case](tmp_path))
    code, names, out = scan(d, "D:\\WS\\CASE")
    want_code, want_names, want_out = scan(d, "D:\\WS\\CASE", VOK_SCANNER="clamscan")
    assert (code, names) == (want_code, want_names), (out, want_out)
    if case in ("clean", "empty", "mail-clean", "pdf-clean"):
        assert code == 0, out
    else:
        assert code != 0, out


def test_a_database_that_will_not_load_fails_the_scan(tmp_path):
    """Neither scanner scans: the engine says why, clamscan is tried, and the
    scan fails; it never passes."""
    d = Drives(tmp_path)
    (d.ws / "A.TXT").write_bytes(README)
    bad = tmp_path / "bad.ndb"
    bad.write_text("this is no signature\n")
    code, _, out = scan(d, "D:\\WS", VOK_SCAN_DB=str(bad))
    assert code != 0, out
    assert "libclamav" in out and "scanning with clamscan" in out, out


def test_a_scanner_setting_not_understood_is_said_and_the_scan_goes_on(tmp_path):
    d = Drives(tmp_path)
    (d.ws / "A.COM").write_bytes(EVIL)
    code, names, out = scan(d, "D:\\WS", VOK_SCANNER="clamscn")
    assert "VOK_SCANNER=clamscn is not understood" in out, out
    assert code == 1 and names, out


@pytest.mark.parametrize("where", [1, 2, 5])
def test_copies_of_one_file_spare_no_file_that_differs(tmp_path, where):
    """Many files alike at both ends: copies of the same bytes are scanned
    once, but the one holding the test string in its middle is found."""
    d = Drives(tmp_path)
    pad = b"A" * 100
    same = pad + b"B" * len(eicar()) + pad
    for i in range(8):
        body = pad + eicar() + pad if i == where else same
        (d.ws / f"F{i}.TXT").write_bytes(body)
    code, names, out = scan(d, "D:\\WS")
    assert code == 1 and len(names) == 1 and f"F{where}.TXT" in out, out
