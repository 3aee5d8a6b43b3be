"""What the caller sees of the integrity test, the scratch drive, the
extraction, the scan and the clearing: ANSI marks on a pty, plain lines for a
terminal that ignores the probe, and the hang-up on a socket."""
import pytest

from boardlib import Board, VIRUS, fake_archive
from callerlib import run_with_caller, run_with_socket_caller

E = b"\x1b["
L3, L2 = b"\xdc" * 3, b"\xdc" * 2


def name_field(name):
    return E + b"5;38H" + E + b"0;1;33m" + name


def working(row):
    return E + b"%d;56H" % row + E + b"1;36;47;5m" + L3 + E + b"0m"


def passed(row, park=False):
    return (E + b"%d;56H" % row + E + b"34;47m" + L3 + E + b"%d;67H" % row + L2 +
            (E + b"24;1H" if park else b"") + E + b"0m")


def failed(row, fail_lamp=b"31;47;5m"):
    return (E + b"%d;56H" % row + E + b"34;47m" + L3 + E + b"%d;72H" % row + E + fail_lamp + L2 +
            E + b"24;1H" + E + b"0m")


UNDEFINED = E + b"16;38HUndefined"
SEARCHING = E + b"16;38H" + E + b"0;1;5mSearching..." + E + b"0m"
GREEN10 = E + b"10;56H" + E + b"1;32;47m" + L3 + E + b"0m"
CLEARING = (passed(10) + E + b"11;56H" + E + b"0;1;36;47;5m" + L3 +
            E + b"16;38H" + E + b"0;1;33m  Finished  " +
            E + b"11;56H" + E + b"0;34;47m" + L3 + E + b"11;67H" + E + b"34;47m" + L2 + E + b"0m" +
            E + b"24;1H")
UPLOAD_CRC = name_field(b"TEST.ZIP") + UNDEFINED + working(7)


def tail_from(stream, start):
    return stream[stream.index(start):]


ANSI_CASES = [
    # id, name, data, env, exit code, the caller's stream from the name field on
    ("crc failed", "TEST.ZIP", fake_archive("zip", crc_rc=1), {}, 15,
     UPLOAD_CRC + failed(7, b"31;5m")),
    ("disk error", "TEST.ZIP", fake_archive("zip", crc_rc=5), {}, 5,
     UPLOAD_CRC + failed(7, b"31;5m")),
    ("no room", "TEST.ZIP", fake_archive("zip"), {"VOK_FREE_D": "0"}, 0,
     UPLOAD_CRC + passed(7) + E + b"24;1H" + E + b"31mThere is insufficient space to test this file." +
     E + b"24;1H" + E + b"31mThe file has been saved for later testing."),
    ("cannot expand", "TEST.ZIP", fake_archive("zip", {"A.TXT": b"a"}, extract_rc=1), {}, 0,
     UPLOAD_CRC + passed(7) + working(8) + failed(8) + CLEARING),
    ("virus", "TEST.ZIP", fake_archive("zip", {"BAD.COM": VIRUS}), {}, 10,
     UPLOAD_CRC + passed(7) + working(8) + passed(8, park=True) + working(9) + failed(9) +
     CLEARING),
    ("gif checker passes", "PIC.GIF", fake_archive("gif", crc_rc=10), {}, 0,
     name_field(b"PIC.GIF") + UNDEFINED + working(7) + passed(7) + working(8) +
     passed(8, park=True) + working(9) + passed(9) + SEARCHING + GREEN10 + CLEARING),
    ("scan alone", "README.TXT", b"plain text\r\n" * 20, {}, 0,
     name_field(b"README.TXT") + E + b"9;56H" + E + b"1;36;47;5m" + L3 + E + b"24;1H" + E + b"0m" +
     E + b"9;56H" + E + b"1;34;47m" + L3 + E + b"9;67H" + L2 + E + b"24;1H" + E + b"0m"),
    ("scan alone virus", "README.TXT", b"text " + VIRUS, {}, 10,
     name_field(b"README.TXT") + E + b"9;56H" + E + b"1;36;47;5m" + L3 + E + b"24;1H" + E + b"0m" +
     failed(9) + CLEARING),
]


@pytest.mark.parametrize("name,data,env,code,expected", [c[1:] for c in ANSI_CASES],
                         ids=[c[0] for c in ANSI_CASES])
def test_ansi_caller(tmp_path, name, data, env, code, expected):
    board = Board(tmp_path)
    path = board.upload(name, data)
    r, stream = run_with_caller(board, path, env=env)
    assert r.code == code
    assert tail_from(stream, name_field(name.encode())) == expected


PLAIN_CASES = [
    ("gif checker passes", "PIC.GIF", fake_archive("gif", crc_rc=10), {}, 0,
     b"Performing CRC test on PIC.GIF.\n\r" b"Giftest has passed the file.\n\r"
     b"Expanding the file.\n\r" b"Beginning Virus Scan.\n\r" b"Passed Virus Scan.\n\r"
     b"Clearing Temporary disk space\n\r" b"Testing Finished.\n\r"),
    ("crc failed", "TEST.ZIP", fake_archive("zip", crc_rc=7), {}, 15,
     b"Performing CRC test on TEST.ZIP.\n\r" b"File Has failed the CRC test.\n\r"),
    ("no room", "TEST.ZIP", fake_archive("zip"), {"VOK_FREE_D": "0"}, 0,
     b"Performing CRC test on TEST.ZIP.\n\r"
     b"Insufficient space to test this file. Please inform the SYSOP.\n\r"),
    ("cannot expand", "TEST.ZIP", fake_archive("zip", extract_rc=1), {}, 0,
     b"Performing CRC test on TEST.ZIP.\n\r" b"Expanding the file.\n\r"
     b"Unable to expand the file\n\r"
     b"Clearing Temporary disk space\n\r" b"Testing Finished.\n\r"),
    ("virus", "TEST.ZIP", fake_archive("zip", {"BAD.COM": VIRUS}), {}, 10,
     b"Performing CRC test on TEST.ZIP.\n\r" b"Expanding the file.\n\r"
     b"Beginning Virus Scan.\n\r" b"File has failed the Virus Scan\n\r"
     b"Clearing Temporary disk space\n\r" b"Testing Finished.\n\r"),
    ("scan alone", "README.TXT", b"plain text\r\n" * 20, {}, 0,
     b"This \"type\" will be virus scanned only.\n\r" b"File test complete.\n\r"),
    ("scan alone virus", "README.TXT", b"text " + VIRUS, {}, 10,
     b"This \"type\" will be virus scanned only.\n\r" b"File has failed the Virus Scan\n\r"
     b"Clearing Temporary disk space\n\r" b"Testing Finished.\n\r"),
]


@pytest.mark.parametrize("name,data,env,code,expected", [c[1:] for c in PLAIN_CASES],
                         ids=[c[0] for c in PLAIN_CASES])
def test_plain_caller(tmp_path, name, data, env, code, expected):
    board = Board(tmp_path)
    path = board.upload(name, data)
    r, stream = run_with_caller(board, path, env=env, ansi=False)
    assert r.code == code
    assert tail_from(stream, expected[:20]) == expected


HANG_UP_CASES = [
    # id, settings, upload, exit code, hung up
    ("virus, DROPGOOF Y", {"DROPGOOF": "Y"}, "virus", 10, True),
    ("virus, DROPGOOF y", {"DROPGOOF": "y"}, "virus", 10, False),
    ("virus, REBOPT Y only", {"REBOPT": "Y"}, "virus", 10, False),
    ("virus, both", {"DROPGOOF": "Y", "REBOPT": "Y"}, "virus", 10, True),
    ("scanned alone, DROPGOOF Y", {"DROPGOOF": "Y"}, "alone", 10, True),
    ("clean, DROPGOOF Y", {"DROPGOOF": "Y", "REBOPT": "Y"}, "clean", 0, False),
]


@pytest.mark.parametrize("settings,what,code,hung_up", [c[1:] for c in HANG_UP_CASES],
                         ids=[c[0] for c in HANG_UP_CASES])
def test_hang_up_after_a_virus(tmp_path, settings, what, code, hung_up):
    board = Board(tmp_path, settings=settings)
    if what == "alone":
        path = board.upload("README.TXT", b"text " + VIRUS)
    else:
        entries = {"BAD.COM": VIRUS} if what == "virus" else {"A.TXT": b"a"}
        path = board.upload("TEST.ZIP", fake_archive("zip", entries))
    r, stream, shut = run_with_socket_caller(board, path)
    assert r.code == code
    assert shut == hung_up
    if code == 10:
        # The caller was told everything before the line went down.
        assert stream.endswith(CLEARING)
        assert board.files("C:\\SYSOP") == [path.rsplit("\\", 1)[1].split(".")[0] + ".VIR"]


def test_hang_up_and_restart_on_a_pty_caller(board):
    """A pty has no modem lines: the DTR drop does nothing there, the restart
    returns on this host, and the run ends with 10 all the same."""
    board.configure(DROPGOOF="Y", REBOPT="Y")
    path = board.upload("TEST.ZIP", fake_archive("zip", {"BAD.COM": VIRUS}))
    r, stream = run_with_caller(board, path)
    assert r.code == 10
    assert stream.endswith(CLEARING)
    assert board.files("C:\\SYSOP") == ["TEST.VIR"]
