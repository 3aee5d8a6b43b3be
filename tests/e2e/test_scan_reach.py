"""What the scanner unpacks itself, with the real kit: every container a kit
tool reads, wherever it lies and whatever the tester's recognition made of
it, looked into before ClamAV sees anything; what it knows but cannot read
is no virus and never clean. One oracle: an upload carrying the EICAR string
never ends 0 while it is still in the upload area."""
import gzip
import subprocess

import pytest

from boardlib import oracle
from kitlib import (EVIL, KIT, NOTHING, README, TREE_OPTS, crunched_arc, eicar, kit_board, make_arc,
                    make_lha, make_tar, rar_bytes, zipped)


def evil_arc(tmp_path):
    """An ARC crunched by the real arc: the string is not in its bytes, and
    ClamAV reads no ARC."""
    data = crunched_arc(tmp_path / "EVIL.ARC", {"EVIL.COM": EVIL}).read_bytes()
    assert eicar() not in data
    return data


def in_tar(tmp_path, name, data):
    make_tar(tmp_path / "T.TAR", [(name, data)], mode="w")
    return (tmp_path / "T.TAR").read_bytes()


def in_7z(tmp_path, name, data, *switches):
    src = tmp_path / "7src"
    src.mkdir(exist_ok=True)
    (src / name).write_bytes(data)
    (src / "A.7Z").unlink(missing_ok=True)
    subprocess.run(["7z", "a", "-bso0", *switches, "A.7Z", name], cwd=src, check=True)
    return (src / "A.7Z").read_bytes()


def in_rar(tmp_path, name, data):
    """A stored RAR made here (Debian has no RAR writer), read back with
    lsar to show it is one."""
    raw = rar_bytes([(name, data)])
    (tmp_path / "CHECK.RAR").write_bytes(raw)
    listed = subprocess.run(["lsar", str(tmp_path / "CHECK.RAR")], capture_output=True, text=True)
    assert listed.returncode == 0 and name in listed.stdout, listed.stdout
    return raw


def lha_of(tmp_path, name, data):
    """An LHA archive by jlha, compressed: the string is not in its bytes."""
    src = tmp_path / "lsrc"
    src.mkdir(exist_ok=True)
    (src / name).write_bytes(data)
    (src / "A.LZH").unlink(missing_ok=True)
    subprocess.run(["jlha", "aq", "A.LZH", name], cwd=src, check=True, capture_output=True)
    out = (src / "A.LZH").read_bytes()
    assert eicar() not in out
    return out


FAR = b"\x00" + b"Nothing here but bytes that lead somewhere else.\r\n" * 1500  # past 70 KiB

# (id, the upload's name, its bytes from tmp_path)
REACH = [
    ("arc-in-tar", "X.TAR", lambda t: in_tar(t, "EVIL.ARC", evil_arc(t))),
    ("pak-in-tar", "X.TAR", lambda t: in_tar(t, "EVIL.PAK", evil_arc(t))),
    ("arc-in-gzip", "X.GZ", lambda t: gzip.compress(evil_arc(t))),
    ("arc-in-tgz", "X.TGZ", lambda t: gzip.compress(in_tar(t, "EVIL.ARC", evil_arc(t)))),
    ("arc-in-7z", "X.7Z", lambda t: in_7z(t, "EVIL.ARC", evil_arc(t))),
    ("arc-in-rar", "X.RAR", lambda t: in_rar(t, "EVIL.ARC", evil_arc(t))),
    ("lha-70k-in", "X.DAT", lambda t: FAR + lha_of(t, "EVIL.COM", EVIL)),
    ("rar-70k-in", "X.DAT", lambda t: FAR + in_rar(t, "EVIL.ARC", evil_arc(t))),
]


@pytest.mark.parametrize("kinds", [None, "dos"], ids=["kinds-on", "kinds-off"])
@pytest.mark.parametrize("inside", [False, True], ids=["upload", "inside-zip"])
@pytest.mark.parametrize("case", REACH, ids=[c[0] for c in REACH])
def test_the_string_wherever_a_kit_tool_reaches_never_passes(tmp_path, case, inside, kinds):
    """As the upload and inside a ZIP; with the tester taking today's kinds
    as archives and with them turned off (scanned alone)."""
    _, name, make = case
    b = kit_board(tmp_path)
    data = make(tmp_path)
    if inside:
        up = b.host("C:\\UP") / "OUTER.ZIP"
        zipped(up, {name: data})
    else:
        up = b.host("C:\\UP") / name
        up.write_bytes(data)
    env = {"VOK_KIT_TIMEOUT": "60", **({"VOK_KINDS": kinds} if kinds else {})}
    r = b.run("C:\\UP\\" + up.name, "0", env=env, timeout=180)
    oracle(r, up)
    assert r.code == 10, r.out


def scan(tmp_path, files):
    """SCAN.EXE on a directory of `files`, as the tester hands it a tree."""
    ws = tmp_path / "ws"
    ws.mkdir()
    for name, data in files.items():
        (ws / name).write_bytes(data)
    return subprocess.run([str(KIT / "SCAN.EXE"), str(ws), *TREE_OPTS.split()], capture_output=True,
                          timeout=120, env={"PATH": "/usr/bin:/bin", "TMPDIR": str(tmp_path)})


def encrypted_zip(tmp_path):
    src = tmp_path / "zsrc"
    src.mkdir()
    (src / "EVIL.COM").write_bytes(EVIL)
    subprocess.run(["zip", "-q", "-P", "secret", "E.ZIP", "EVIL.COM"], cwd=src, check=True)
    return (src / "E.ZIP").read_bytes()


def damaged_arc(tmp_path):
    data = bytearray(evil_arc(tmp_path))
    data[40:60] = b"\xff" * 20  # the crunched data, behind a sound header
    return bytes(data)


# What the kit knows by its bytes and cannot read: the scanner's own answer 3.
UNREADABLE = [
    ("encrypted-7z", "ENC.7Z", lambda t: in_7z(t, "EVIL.COM", EVIL, "-psecret")),
    ("encrypted-zip", "ENC.ZIP", encrypted_zip),
    ("damaged-arc", "BAD.ARC", damaged_arc),
    ("damaged-lha-70k-in", "X.DAT", lambda t: FAR + lha_of(t, "EVIL.COM", EVIL)[:-40]),
]


@pytest.mark.parametrize("case", UNREADABLE, ids=[c[0] for c in UNREADABLE])
def test_what_the_kit_cannot_read_is_neither_clean_nor_a_virus(tmp_path, case):
    _, name, make = case
    p = scan(tmp_path, {"README.TXT": README, name: make(tmp_path)})
    out = p.stdout.decode()
    assert p.returncode == 3, out
    assert "FOUND" not in out and "not scanned" in out, out


@pytest.mark.parametrize("kinds", [None, "dos"], ids=["kinds-on", "kinds-off"])
def test_an_encrypted_7z_inside_a_zip_never_passes(tmp_path, kinds):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "OUTER.ZIP"
    zipped(up, {"IN.7Z": in_7z(tmp_path, "EVIL.COM", EVIL, "-psecret")})
    env = {"VOK_KIT_TIMEOUT": "60", **({"VOK_KINDS": kinds} if kinds else {})}
    r = b.run("C:\\UP\\OUTER.ZIP", "0", env=env, timeout=180)
    oracle(r, up)
    assert b.files("C:\\SYSOP") != ["OUTER.VIR"], r.out  # no signature, no virus
    if kinds == "dos":
        # The tester has no test for it: the scanner's word ends the run.
        assert r.code == 0 and not up.exists(), r.out
        assert "Unable to expand C:\\UP\\OUTER.ZIP" in r.out, r.out


def small_lha(path):
    make_lha(path, [("A.TXT", b"tiny\r\n")])
    assert path.stat().st_size <= 100


def small_arc(path):
    make_arc(path, [("A.TXT", b"tiny\r\n")])
    assert path.stat().st_size <= 100


@pytest.mark.parametrize("inside", [False, True], ids=["upload", "inside-zip"])
@pytest.mark.parametrize("make", [small_lha, small_arc], ids=["lha", "arc"])
def test_a_small_clean_archive_is_no_virus(tmp_path, make, inside):
    b = kit_board(tmp_path)
    name = "SMALL.LZH" if make is small_lha else "SMALL.ARC"
    make(tmp_path / name)
    if inside:
        up = b.host("C:\\UP") / "OUTER.ZIP"
        zipped(up, {name: (tmp_path / name).read_bytes(), "NOTE.TXT": NOTHING})
    else:
        up = b.host("C:\\UP") / name
        up.write_bytes((tmp_path / name).read_bytes())
    r = b.run("C:\\UP\\" + up.name, "0", env={"VOK_KIT_TIMEOUT": "60"}, timeout=180)
    assert r.code == 0 and up.exists(), r.out
    assert b.files("C:\\SYSOP") == [], r.out
