"""Start-up, the command-line check, and the activity log."""

import pytest

from boardlib import Board

SEPARATOR = "* - " * 19 + "* "
SYNTAX_CONSOLE = [
    "Proper syntax is VOKQUO.EXE {drive:\\path\\filename.ext}",
    "ie. C:\\UTILS\\VOKQUO.EXE D:\\TOTEST\\TESTABLE.ZIP",
]
SYNTAX_LOG = [
    "Error in the filename supplied... must specify complete path ",
    "   and filename for the file that you wish to be tested.",
    "Please check the settings used to create the command line for this program",
]


def header(name, date):
    return [" ", SEPARATOR, " ", f"TESTING----> {name} <---- ON {date}"]


def test_unconfigured_block_refuses_and_logs_nothing(tmp_path):
    b = Board(tmp_path)
    b.unconfigure()
    r = b.run("C:\\UP\\X.ZIP")
    assert r.code == 0
    assert r.out.splitlines()[-2:] == [
        "NOT CONFIGURED",
        "Please read the documentation before attempting to run this tester.",
    ]
    assert b.log() is None
    assert b.calls() == []


@pytest.mark.parametrize("args, shown", [
    ((), ""),
    (("TEST.ZIP",), "TEST.ZIP"),
    (("C:TEST.ZIP",), "C:TEST.ZIP"),
    (("\\\\SRV\\C:\\UP\\X.ZIP",), "\\\\SRV\\C:\\UP\\X.ZIP"),
    (("",), ""),
])
def test_bad_command_line(board, args, shown):
    r = board.run(*args, faketime="2026-12-01 10:00:00")
    assert r.code == 0
    assert board.log() == header(shown, "12/1/2026") + SYNTAX_LOG
    lines = r.out.splitlines()
    assert lines[-2:] == SYNTAX_CONSOLE
    assert board.calls() == []


def test_header_date_has_no_leading_zeros(board):
    board.run("C:\\UP\\NONE.ZIP", faketime="2027-03-07 23:59:00")
    assert board.log()[3] == "TESTING----> C:\\UP\\NONE.ZIP <---- ON 3/7/2027"


def test_missing_upload(board):
    path = "C:\\UP\\GONE.ZIP"
    r = board.run(path)
    assert r.code == 0
    assert board.run_log() == [path + " Does Not Exist!"]
    assert r.out.splitlines()[-1] == path + " Does Not Exist!"
    assert board.calls() == []


# An upload that is there but cannot be opened for reading and writing is
# never left in place with 0, under any contract. The real kit, so the
# infected upload would pass if it were tested.
# (contract, SYSOPDIR takes it, code, where it ends)
UNOPENABLE = [
    (None, True, 0, "C:\\SYSOP\\RO.ZIP"),
    (None, "another drive", 0, "C:\\SYSOP\\RO.ZIP"),
    ("exit", True, 1, "C:\\SYSOP\\RO.ZIP"),
    ("presence", True, 0, "C:\\SYSOP\\RO.ZIP"),
    (None, False, 5, "C:\\UP\\RO.ZIP"),
    ("presence", False, 5, "C:\\UP\\RO.ZIP"),
]


@pytest.mark.parametrize("contract, movable, code, ends", UNOPENABLE)
def test_read_only_upload_is_kept_from_callers(tmp_path, contract, movable, code, ends):
    from kitlib import eicar, kit_board
    import io
    import zipfile
    b = kit_board(tmp_path)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("EVIL.COM", eicar())
    path = b.upload("RO.ZIP", buf.getvalue(),
                    where="E:\\UP" if movable == "another drive" else "C:\\UP")
    b.host(path).chmod(0o444)
    if not movable:  # nowhere to move it, nor a new name beside it
        b.configure(SYSOPDIR="C:\\NOWHERE")
        for ext in ["VOK"] + [f"V{i:02}" for i in range(1, 100)]:
            b.upload("RO." + ext, b"taken")
    r = b.run(path, "0", env={"VOK_CONTRACT": contract}, timeout=120)
    assert r.code == code, r.out
    assert not (r.code == 0 and b.host(path).exists())
    assert b.host(ends).exists()
    assert b.host(path).exists() == (code == 5)
    assert path + " Does Not Exist!" not in b.run_log()
    assert b.run_log()[0] == "   " + path + " cannot be opened for testing (DOS error 5)"
    assert b.calls() == []


def test_host_form_upload_path_is_rewritten(board):
    board.upload("HOST.ZIP", b"x")
    host = str(board.host("C:\\UP\\HOST.ZIP"))
    board.run(host)
    assert board.log()[3].startswith("TESTING----> C:\\UP\\HOST.ZIP <---- ON ")


# size of the log before the run, LOGSIZE, whether it rotates
ROTATION = [
    (101, "100", True),    # one byte over
    (100, "100", False),   # exactly at the limit
    (0, "0", False),       # nothing to rotate
    (5, "0", True),        # LOGSIZE 0: any log that is not empty
    (0, "-1", True),       # negative: even an empty log
    (5, "LOGSIZE", True),  # not a number counts as 0
]


@pytest.mark.parametrize("size, logsize, rotates", ROTATION)
def test_log_rotation(tmp_path, size, logsize, rotates):
    b = Board(tmp_path, settings={"LOGSIZE": logsize} if logsize != "LOGSIZE" else None)
    if logsize == "LOGSIZE":
        b.configure(LOGSIZE=None)
    old = b.log_path().with_name("VOKQUO.OLD")
    old.write_bytes(b"previous rotation\r\n")
    before = (b"y" * (size - 2) + b"\r\n") if size >= 2 else b"z" * size
    b.log_path().write_bytes(before)
    r = b.run("C:\\UP\\NONE.ZIP")
    assert r.code == 0
    if rotates:
        assert old.read_bytes() == before
        assert b.log()[:4] == header("C:\\UP\\NONE.ZIP", b.log()[3].split(" ON ")[1])
    else:
        assert old.read_bytes() == b"previous rotation\r\n"
        assert b.log_path().read_bytes().startswith(before)
    if rotates:
        assert len(b.log()) == 5  # the header and the missing-upload line


def test_log_created_when_missing(board):
    assert not board.log_path().exists()
    board.run("C:\\UP\\NONE.ZIP")
    assert board.log()[:3] == [" ", SEPARATOR, " "]


def test_missing_bbsdir_goes_on_and_says_so(board):
    board.configure(BBSDIR="C:\\NOWHERE")
    r = board.run("C:\\UP\\NONE.ZIP")
    assert r.code == 0
    said = [l for l in r.out.splitlines() if "unavailable" in l]
    assert said == ["Activity log C:\\NOWHERE\\VOKQUO.LOG is unavailable; this run is not logged.",
                    "Audit trail C:\\NOWHERE\\VOKQUO.JSONL is unavailable (DOS error 3); "
                    "this run has no record."]
    assert r.out.splitlines()[-1] == "C:\\UP\\NONE.ZIP Does Not Exist!"


def test_control_characters_in_the_path_never_reach_the_log(board):
    board.run("C:\\UP\\EVIL\r\nFAKE LINE\x1b[2J.ZIP")
    log = board.log_path().read_bytes()
    assert b"\x1b" not in log
    assert board.log()[3].startswith("TESTING----> C:\\UP\\EVIL??FAKE LINE?[2J.ZIP <---- ON ")


def test_the_testers_lines_reach_the_console_before_a_tools_own(board):
    from boardlib import fake_archive, install_script_tool
    install_script_tool(board, "UNZIP.EXE", "print('UNZIP SAYS HELLO', flush=True)\nsys.exit(1)")
    path = board.upload("T.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = board.run(path)
    assert r.code == 15
    lines = r.out.splitlines()
    assert lines.index("Performing CRC Test") < lines.index("UNZIP SAYS HELLO")
