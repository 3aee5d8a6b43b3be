"""BBSDIR, SYSOPDIR and HACKLIST given as host paths (beginning with "/") mean
those directories, mapped or not: the log lands in BBSDIR, and a failed
upload is moved (not copied) into SYSOPDIR. Settings a sysop may get wrong
(numbers out of range, a byte order mark, SYSOPDIR on the upload directory)
never pass an infected upload."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from boardlib import Board, VIRUS, fake_archive, oracle
from kitlib import evil_zip, kit_board


@pytest.fixture
def host_dirs():
    """Short host directories (settings hold 40 characters), SYSOPDIR on
    another file system where the machine has one."""
    made = []

    def make(base):
        d = Path(tempfile.mkdtemp(prefix="vok", dir=base))
        made.append(d)
        return d
    bbs = make("/tmp") / "a bbs"  # a host path may hold a blank
    bbs.mkdir()
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else "/tmp"
    sysop = make(shm)
    yield bbs, sysop
    for d in made:
        shutil.rmtree(d, ignore_errors=True)


CASES = [
    # id, upload name, data, exit code, name it gets in SYSOPDIR
    ("hack list", "CRACK.ZIP", fake_archive("zip", {"A.TXT": b"a"}), 4, "CRACK.ZIP"),
    ("virus", "EVIL.TXT", b"text " + VIRUS, 10, "EVIL.VIR"),
]


@pytest.mark.parametrize("name,data,code,quarantined", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_host_form_directories(tmp_path, host_dirs, name, data, code, quarantined):
    bbs, sysop = host_dirs
    (bbs / "HACK.LST").write_bytes(b"CRACK\r\n")
    # A full log, so the rotation runs in host form too.
    (bbs / "VOKQUO.LOG").write_bytes(b"old line\r\n" * 20)
    board = Board(tmp_path, settings={"BBSDIR": str(bbs), "SYSOPDIR": str(sysop),
                                      "HACKLIST": str(bbs / "HACK.LST"), "LOGSIZE": "100"})
    up = board.upload(name, data)
    r = board.run(up)
    assert r.code == code, r.out
    assert sorted(os.listdir(sysop)) == [quarantined]
    assert (sysop / quarantined).read_bytes() == data
    assert board.files("C:\\UP") == []  # moved, not copied
    assert (bbs / "VOKQUO.OLD").read_bytes() == b"old line\r\n" * 20
    log = (bbs / "VOKQUO.LOG").read_bytes().decode("cp437").split("\r\n")
    assert log[3] == "TESTING----> " + up + " <---- ON " + log[3].split(" ON ")[1]
    assert not any("\\" in n for n in os.listdir(bbs) + os.listdir(board.drives["C"]))
    assert sorted(os.listdir(bbs)) == ["HACK.LST", "VOKQUO.JSONL", "VOKQUO.LOG", "VOKQUO.OLD"]


# --- settings a sysop may get wrong ------------------------------------------

# Host settings a sysop may get wrong, each in the environment and in a
# vokhost.conf written with a byte order mark and CR LF line ends.
ODD_SETTINGS = [
    {"VOK_EXTRACT_MAX": "0"}, {"VOK_EXTRACT_MAX": "-1"},
    {"VOK_EXTRACT_MAX": "99999999999999999999999"}, {"VOK_EXTRACT_MAX": " 5M"},
    {"VOK_EXEC_TIMEOUT": "0"}, {"VOK_EXEC_TIMEOUT": "-1"},
    {"VOK_EXEC_TIMEOUT": "99999999999999999999"}, {"VOK_KIT_TIMEOUT": "0"},
    {"VOK_KIT_TIMEOUT": "-1"}, {"VOK_KIT_TIMEOUT": "1e9"},
    {"VOK_SCAN_DB": '"/no/such.ndb"'}, {"VOK_SCAN_DB": ""}, {"VOK_SCAN_DB": "/dev/null"},
    {"VOK_CONTRACT": " exit"}, {"VOK_CONTRACT": "EXIT\r"}, {"VOK_EXTRACT_ENTRIES": "0"},
]


@pytest.mark.parametrize("where", ["env", "conf"])
def test_odd_host_settings_never_pass_an_infected_upload(tmp_path, where):
    for i, setting in enumerate(ODD_SETTINGS):
        root = tmp_path / str(i)
        root.mkdir()
        b = kit_board(root)
        up = evil_zip(b)
        env = {"VOK_KIT_TIMEOUT": "60", **setting} if where == "env" else {"VOK_KIT_TIMEOUT": "60"}
        if where == "conf":
            conf = root / "vokhost.conf"
            conf.write_bytes(b"\xef\xbb\xbf# the sysop's settings\r\n" + b"".join(
                f"{k}={v}\r\n".encode() for k, v in setting.items()))
            env = {k: v for k, v in env.items() if k not in setting}
            env["VOK_HOST_CONF"] = str(conf)
        r = b.run("C:\\UP\\EVIL.ZIP", "0", env=env, timeout=180)
        oracle(r, up)


def test_a_host_map_file_with_a_byte_order_mark_keeps_its_first_line(tmp_path):
    """Saved by a Windows editor: the mark must not cost the board its
    contract, or a presence board would take a damaged infected upload left
    in place."""
    b = kit_board(tmp_path)
    up = evil_zip(b)
    data = bytearray(up.read_bytes())
    # Spoil the clean entry's packed bytes: the archive fails its test.
    off = data.index(b"README.TXT") + len("README.TXT") + 5
    data[off:off + 8] = b"\xff" * 8
    up.write_bytes(bytes(data))
    conf = tmp_path / "vokhost.conf"
    conf.write_bytes(b"\xef\xbb\xbfVOK_CONTRACT=presence\r\nVOK_KIT_TIMEOUT=60\r\n")
    r = b.run("C:\\UP\\EVIL.ZIP", "0", env={"VOK_HOST_CONF": str(conf)}, timeout=180)
    assert r.code != 0, r.out
    assert not up.exists(), (r.code, r.out[-1500:])
    c = b.run("--check", env={"VOK_HOST_CONF": str(conf)}, timeout=120)
    assert "FAIL host map file" not in c.out and "ok VOK_CONTRACT presence" in c.out, c.out


@pytest.mark.parametrize("value", ["2147484", "99999999999"])
def test_a_huge_kit_time_limit_is_no_instant_kill(tmp_path, value):
    """Seconds past what milliseconds hold in an int once wrapped into a
    deadline already gone: every tool was killed at its start."""
    b = kit_board(tmp_path)
    up = evil_zip(b, "GOOD.ZIP", evil=False)
    r = b.run("C:\\UP\\GOOD.ZIP", "0", env={"VOK_KIT_TIMEOUT": value}, timeout=180)
    assert r.code == 0 and up.exists(), r.out[-1500:]


@pytest.mark.parametrize("sysopdir", ["C:\\UP", "c:\\up\\"])
def test_a_sysopdir_that_is_the_upload_directory(tmp_path, sysopdir):
    """Fails safe (the upload leaves its path), and the check says the
    rejects would sit where callers take files."""
    b = kit_board(tmp_path, SYSOPDIR=sysopdir)
    up = evil_zip(b)
    r = b.run("C:\\UP\\EVIL.ZIP", "0", env={"VOK_KIT_TIMEOUT": "60", "VOK_CONTRACT": "presence"},
              timeout=180)
    assert r.code == 10 and not up.exists(), r.out[-1500:]
    c = b.run("--check", "C:\\UP\\NEW.ZIP", timeout=120)
    assert c.code == 1 and "FAIL parameter 1 C:\\UP\\NEW.ZIP: its directory is SYSOPDIR" in c.out, c.out
    c = b.run("--check", str(b.host("C:\\UP") / "NEW.ZIP"), timeout=120)
    assert c.code == 1 and "its directory is SYSOPDIR" in c.out, c.out
