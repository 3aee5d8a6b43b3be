"""The host map file, the programs' host options, and VOKQUO.EXE --check on
boards wired right and wired wrong."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from boardlib import BIN, Board, REPO, fake_archive, install_script_tool, snapshot
from kitlib import KIT_SETTINGS, kit_board


def conf_board(tmp_path, lines):
    """A board whose drive map and COMSPEC come from vokhost.conf beside the
    executable, not from the environment."""
    b = Board(tmp_path)
    text = [f"VOK_DRIVE_{l}={p}" for l, p in b.drives.items()] + [f"COMSPEC={BIN / 'vokcmd'}"]
    (b.exe.parent / "vokhost.conf").write_text("\n".join(lines + text) + "\n")
    return b


def bare_env(b, **extra):
    """The board's environment without the drive map and COMSPEC."""
    return {**{f"VOK_DRIVE_{l}": None for l in b.drives}, "COMSPEC": None, **extra}


def record_env_scanner(b, name):
    install_script_tool(b, "SCAN.EXE", f"open(os.environ['VOK_FAKE_DIR'] + '/seen', 'a')"
                        f".write(str(os.environ.get({name!r})) + '\\n')\nsys.exit(0)")
    return b.tool_dir / "seen"


def test_host_map_file_wires_a_board_and_reaches_children(tmp_path):
    b = conf_board(tmp_path, ["# the scanner's database", "VOK_SCAN_DB=/from/the/file",
                              "", "NOT A SETTING", "VOK_UNKNOWN=1", "VOK_FREE_D=10"])
    seen = record_env_scanner(b, "VOK_SCAN_DB")
    b.upload("OK.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    # A host path: the drives come from the file. A variable set in the
    # environment wins (VOK_FREE_D=10 would leave no room); bad lines are ignored.
    r = b.run(str(b.host("C:\\UP\\OK.ZIP")), "0", env=bare_env(b, VOK_FREE_D="99999999"))
    assert r.code == 0, r.out
    assert seen.read_text() == "/from/the/file\n"
    assert b.files("C:\\UP") == ["OK.ZIP"]
    assert "TESTING----> C:\\UP\\OK.ZIP <---- ON" in b.log()[3]


def test_host_map_file_named_by_variable(tmp_path):
    b = conf_board(tmp_path, [])
    other = tmp_path / "elsewhere.conf"
    (b.exe.parent / "vokhost.conf").rename(other)
    b.upload("OK.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = b.run("C:\\UP\\OK.ZIP", "0", env=bare_env(b, VOK_HOST_CONF=str(other)))
    assert r.code == 0, r.out
    assert b.log() is not None


@pytest.mark.parametrize("program", ["VOKQUO.EXE", "vokcmd", "vokpatch"])
def test_help_and_version(tmp_path, program):
    for opt in ("--help", "--version"):
        p = subprocess.run([str(BIN / program), opt], capture_output=True, cwd=tmp_path,
                           env={"PATH": "/usr/bin:/bin", "VOK_DRIVE_C": str(tmp_path)})
        assert p.returncode == 0, (opt, p.stderr)
        assert p.stdout and not p.stderr
        if opt == "--version":
            assert p.stdout.decode().startswith(program + " ")
        else:
            assert b"Usage" in p.stdout


def test_options_are_never_upload_paths(board):
    r = board.run("--help")
    assert r.code == 0 and "Usage" in r.out
    assert board.log() is None and board.calls() == []
    r = board.run("--no-such-option")
    assert r.code == 2 and board.log() is None


# --- --check ------------------------------------------------------------------

def check(b, *args, env=None):
    r = b.run("--check", *args, env=env, timeout=120)
    lines = r.out.splitlines()
    assert lines and all(l.startswith(("ok ", "FAIL ")) for l in lines), r.out
    return r.code, [l for l in lines if l.startswith("FAIL ")], lines


def files_only(snap):
    """Paths and files; a directory's time changes with the probes of the check."""
    return {p: v if v[0] != 0o040000 else "dir" for p, v in snap.items()}


def test_check_of_a_sound_board_passes_and_tests_nothing(tmp_path):
    b = kit_board(tmp_path)
    before = files_only(snapshot(tmp_path))
    code, fails, lines = check(b, str(b.host("C:\\UP") / "NEW.ZIP"))
    assert code == 0, fails
    assert any("finds the EICAR test file" in l for l in lines)
    assert any(l.startswith("ok scratch drive D is writable, ") for l in lines)
    assert any("tested as C:\\UP\\NEW.ZIP" in l for l in lines)
    # No log, no workspace, nothing left on the scratch drive.
    assert files_only(snapshot(tmp_path)) == before


@pytest.mark.parametrize("mistake, env, settings, args, expect", [
    ("upload outside the map", {}, {}, ("/var/elsewhere/X.ZIP",), "outside every mapped drive"),
    ("no such upload directory", {}, {}, ("C:\\NOSUCH\\X.ZIP",), "its directory C:\\NOSUCH does not exist"),
    ("unmapped tool drive", {"VOK_DRIVE_K": None}, {}, (), "ZIPPATH K:\\KIT\\ZIP.EXE: drive K is not mapped"),
    ("missing scanner database", {"VOK_SCAN_DB": "/nonexistent/main.cvd"}, {}, (),
     "scanner fails a clean directory"),
    ("COMSPEC unset", {"COMSPEC": None}, {}, (), "COMSPEC is unset"),
    ("COMSPEC too long", {"COMSPEC": "/" + "x" * 80 + "/vokcmd"}, {}, (), "characters long"),
    ("HACKLIST unconfigured", {}, {"HACKLIST": None}, (), "HACKLIST is unconfigured"),
    ("HACKLIST missing", {}, {"HACKLIST": "C:\\BBS\\HACK.LST"}, (), "HACKLIST C:\\BBS\\HACK.LST cannot be read"),
    ("unmapped scratch drive", {"VOK_DRIVE_D": None}, {}, (), "scratch drive D is not mapped"),
    ("missing scratch directory", {"VOK_DRIVE_D": "/nonexistent/vok-scratch"}, {}, (),
     "scratch drive D: drive D's directory /nonexistent/vok-scratch does not exist"),
    ("missing SYSOPDIR", {}, {"SYSOPDIR": "C:\\NOSYSOP"}, (), "SYSOPDIR C:\\NOSYSOP does not exist"),
    ("tool name without .EXE far in", {}, {"UNZIPPATH": "K:\\UZ.EXE"}, (), "uploads are only scanned"),
    ("no such port", {"VOK_COM1": "/dev/no-such-tty"}, {}, (), "VOK_COM1=/dev/no-such-tty is no tty"),
    ("contract misspelt", {"VOK_CONTRACT": "presense"}, {}, (), "VOK_CONTRACT=presense is no contract"),
    ("bad date limit", {}, {"DATELIMIT": "X 1/1/1990"}, (), "DATELIMIT"),
    ("unconfigured", {}, {"BOARDNAME": None}, (), "settings block is unconfigured"),
])
def test_check_catches_wiring_mistakes(tmp_path, mistake, env, settings, args, expect):
    b = kit_board(tmp_path, **settings)
    code, fails, _ = check(b, *args, env=env)
    assert code == 1
    assert any(expect in f for f in fails), fails
    # Every FAIL says what to do after its colon.
    assert all(": " in f[5:] for f in fails)


def test_check_names_a_missing_directory_and_a_drive_mapped_too_deep(tmp_path):
    # The map names a scratch directory not made yet: it is missing, not unmapped.
    b = kit_board(tmp_path)
    code, fails, _ = check(b, env={"VOK_DRIVE_D": str(tmp_path / "not-yet")})
    assert code == 1
    assert not any("not mapped" in f for f in fails), fails
    assert any(f"mkdir -p {tmp_path / 'not-yet'}" in f for f in fails), fails
    # K mapped to kit/ itself: one drive-map line, not a line for every tool.
    code, fails, _ = check(b, env={"VOK_DRIVE_K": str(BIN / "kit")})
    assert code == 1
    assert len(fails) == 1, fails
    assert "drive K is mapped one level too deep" in fails[0]
    assert fails[0].endswith(f"VOK_DRIVE_K={BIN}")


def test_check_reports_host_map_file_lines(tmp_path):
    b = conf_board(tmp_path, ["VOK_DRIVE_K " + str(BIN), "VOK_COM9=stdio"])
    b.configure(**KIT_SETTINGS)
    code, fails, _ = check(b, env=bare_env(b, VOK_DRIVE_K=str(BIN)))
    assert code == 1
    assert [f.split(": ")[0] for f in fails] == [
        f"FAIL host map file {b.exe.parent / 'vokhost.conf'} line 1 \"VOK_DRIVE_K {BIN}\"",
        f"FAIL host map file {b.exe.parent / 'vokhost.conf'} line 2 \"VOK_COM9=stdio\"",
    ], fails


# --- what an unconfigured setting does, as the README's settings table says ---

@pytest.mark.parametrize("key, env, code, up, sysop", [
    ("SCANPATH", {}, 10, [], ["UP.VIR"]),          # the scanner cannot start: a finding
    ("FIRSTTEMP", {}, 0, [], ["UP.ZIP"]),          # no scratch drive: no room, moved
    ("SYSOPDIR", {"VOK_FREE_D": "0"}, 0, ["UP.VOK"], []),  # the move fails: renamed in place
    ("HACKLIST", {}, 2, ["UP.ZIP"], []),           # opened as a file: I/O error 2
    ("DATELIMIT", {}, 0, ["UP.ZIP"], []),          # the check runs, every date passes
    ("BBSDIR", {}, 0, ["UP.ZIP"], []),             # not logged
])
def test_unconfigured_settings(tmp_path, key, env, code, up, sysop):
    b = Board(tmp_path)
    b.configure(**{key: None})
    b.upload("UP.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = b.run("C:\\UP\\UP.ZIP", "0", env=env)
    assert r.code == code, r.out
    assert (b.files("C:\\UP"), b.files("C:\\SYSOP")) == (up, sysop)
    if key == "BBSDIR":
        assert b.files("C:\\BBS") == [] and "is unavailable; this run is not logged." in r.out


def test_unconfigured_logsize_rotates_every_run(board):
    board.configure(LOGSIZE=None)
    board.run("C:\\UP\\NONE.ZIP")
    board.run("C:\\UP\\OTHER.ZIP")
    assert board.files("C:\\BBS") == ["VOKQUO.JSONL", "VOKQUO.LOG", "VOKQUO.OLD", "VOKQUO.OLD.JSONL"]
    assert "OTHER.ZIP" in board.log()[3] and len(board.log()) == 5


def test_sample_host_map_file_is_well_formed(board):
    r = board.run("--check", env={"VOK_HOST_CONF": str(REPO / "packaging" / "vokhost.conf")})
    lines = [l for l in r.out.splitlines() if "host map file" in l]
    assert len(lines) == 1 and lines[0].startswith("ok host map file "), lines


def test_check_takes_host_form_directories(tmp_path):
    import tempfile
    short = Path(tempfile.mkdtemp(prefix="vk", dir="/tmp"))  # settings hold 40 characters
    try:
        b = kit_board(tmp_path)
        for d in ("BBS", "SYSOP"):
            (short / d).mkdir()
        b.configure(BBSDIR=str(short / "BBS"), SYSOPDIR=str(short / "SYSOP"))
        code, fails, lines = check(b)
        assert code == 0, fails
        assert f"ok BBSDIR {short / 'BBS'} is a writable directory" in lines
        assert sorted(p.name for p in short.rglob("*")) == ["BBS", "SYSOP"]
    finally:
        shutil.rmtree(short)


# --- a host map file that is no small regular file --------------------------

def fifo(tmp_path):
    p = tmp_path / "conf.fifo"
    os.mkfifo(p)
    return p


@pytest.mark.parametrize("what, make, why", [
    ("fifo", fifo, "not a regular file"),            # no writer: an open would wait for one
    ("endless", lambda _: Path("/dev/zero"), "not a regular file"),
    ("directory", lambda t: t, "a directory, not a file"),
    ("huge", lambda t: (t / "big.conf").write_bytes(b"# x\n" * (300 << 10)) and t / "big.conf",
     "larger than 1048576 bytes"),
])
def test_host_map_file_that_cannot_be_a_settings_file_is_refused(tmp_path, what, make, why):
    """The run neither hangs nor takes anything from it: a clean upload
    passes on the environment's settings; the check names the file."""
    b = Board(tmp_path)
    path = make(tmp_path)
    b.upload("OK.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = b.run("C:\\UP\\OK.ZIP", "0", env={"VOK_HOST_CONF": str(path)}, timeout=30)
    assert r.code == 0 and b.files("C:\\UP") == ["OK.ZIP"], r.out
    code, fails, _ = check(b, env={"VOK_HOST_CONF": str(path)})
    assert code == 1
    assert any(f.startswith(f"FAIL host map file {path} cannot be read ({why})") for f in fails), fails


def test_host_map_file_line_too_long_costs_that_line_only(tmp_path):
    """128 KiB in one value would stop every child's start if it reached the
    environment: that line is refused, the lines around it hold."""
    b = conf_board(tmp_path, ["VOK_SCAN_DB=/" + "x" * (128 << 10), "VOK_EXEC_TIMEOUT=600"])
    seen = record_env_scanner(b, "VOK_EXEC_TIMEOUT")
    b.upload("OK.ZIP", fake_archive("zip", {"A.TXT": b"a"}))
    r = b.run("C:\\UP\\OK.ZIP", "0", env=bare_env(b), timeout=30)
    assert r.code == 0 and b.files("C:\\UP") == ["OK.ZIP"], r.out
    assert seen.read_text() == "600\n"
    code, fails, _ = check(b, env=bare_env(b))
    assert code == 1
    assert any(f.startswith(f"FAIL host map file {b.exe.parent / 'vokhost.conf'} line 1 ")
               and "longer than 4096 characters" in f for f in fails), fails
