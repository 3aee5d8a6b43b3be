"""vokcmd, the command interpreter COMSPEC names, driven as the programs drive
it: the command arrives in VOK_CMDTAIL (" /c ..."), drive C is a temporary
directory, and the programs it starts are the recording fake tool."""
import json
import os
import resource
import shutil
import signal
import subprocess

import pytest

from boardlib import BIN, FAKE_TOOL

VOKCMD = str(BIN / "vokcmd")
STAMP = "Tested By VOK Quorvex Version 5.0"


class Drive:
    def __init__(self, root):
        self.root = root
        self.c = root / "c"
        for d in ("BBS", "SYSOP", "UP", "TOOLS"):
            (self.c / d).mkdir(parents=True)
        self.tmp = root / "tmp"
        self.tmp.mkdir()
        self.calls_file = root / "calls.jsonl"
        self.calls_file.touch()
        for name in ("ZIP.EXE", "SCAN.EXE"):
            self.tool(name)

    def tool(self, name, where=None):
        target = (where or self.c / "TOOLS") / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(FAKE_TOOL, target)
        target.chmod(0o755)
        return target

    def run(self, tail=None, argv=(), cwd=None, env=None, preexec_fn=None):
        e = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C",
            "TMPDIR": str(self.tmp),
            "VOK_DRIVE_C": str(self.c),
            "VOK_FAKE_CALLS": str(self.calls_file),
            "VOK_FAKE_DIR": str(self.c / "TOOLS"),
        }
        if tail is not None:
            e["VOK_CMDTAIL"] = tail
        e.update(env or {})
        return subprocess.run([VOKCMD, *argv], env=e, cwd=str(cwd or self.c),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                              preexec_fn=preexec_fn)

    def calls(self):
        return [json.loads(l) for l in self.calls_file.read_text().splitlines() if l]

    def names(self, sub):
        return sorted(p.name for p in (self.c / sub).iterdir())


@pytest.fixture
def drive(tmp_path):
    return Drive(tmp_path)


def test_copy_reports_keeps_the_date_and_replaces_a_target(drive):
    src = drive.c / "UP" / "FILE.ZIP"
    src.write_bytes(b"PK new upload")
    os.utime(src, (1_000_000_000, 1_000_000_000))
    (drive.c / "SYSOP" / "FILE.ZIP").write_bytes(b"an older copy, longer than the new one")

    r = drive.run(" /c copy C:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"        1 file(s) copied\r\n", b"")
    target = drive.c / "SYSOP" / "FILE.ZIP"
    assert target.read_bytes() == b"PK new upload"
    assert target.stat().st_mtime == 1_000_000_000
    assert src.exists()

    # Into a directory, in lower case, through a pipe-free ">nul": no report.
    r = drive.run(" /c copy c:\\up\\file.zip C:\\BBS>nul")
    assert (r.returncode, r.stdout) == (0, b"")
    assert drive.names("BBS") == ["FILE.ZIP"]
    assert drive.names("SYSOP") == ["FILE.ZIP"]  # no temporary file left behind


@pytest.mark.parametrize("tail, report", [
    (" /c copy C:\\UP\\NONE.ZIP C:\\SYSOP\\NONE.ZIP", b"File not found - C:\\UP\\NONE.ZIP\r\n"),
    (" /c copy C:\\UP C:\\SYSOP\\X.ZIP", b"File not found - C:\\UP\r\n"),
    (" /c copy C:\\UP\\FILE.ZIP C:\\NODIR\\FILE.ZIP", b"Path not found - C:\\NODIR\\FILE.ZIP\r\n"),
    (" /c copy C:\\UP\\FILE.ZIP Q:\\FILE.ZIP", b"Invalid drive specification\r\n"),
    (" /c copy C:\\UP\\FILE.ZIP C:\\UP", b"File cannot be copied onto itself\r\n"),
])
def test_failed_copy_reports_and_leaves_no_target(drive, tail, report):
    (drive.c / "UP" / "FILE.ZIP").write_bytes(b"PK")
    r = drive.run(tail)
    assert r.returncode == 1
    assert r.stdout == report + b"        0 file(s) copied\r\n"
    assert drive.names("SYSOP") == []
    assert drive.names("UP") == ["FILE.ZIP"]


def test_copy_honours_the_drives_free_space_cap(drive):
    (drive.c / "UP" / "FILE.ZIP").write_bytes(b"PK" * 50)
    full = drive.run(" /c copy C:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP", env={"VOK_FREE_C": "99"})
    assert full.returncode == 1
    assert full.stdout == b"Insufficient disk space\r\n        0 file(s) copied\r\n"
    assert drive.names("SYSOP") == []
    fits = drive.run(" /c copy C:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP", env={"VOK_FREE_C": "100"})
    assert fits.returncode == 0
    assert drive.names("SYSOP") == ["FILE.ZIP"]


def test_copy_that_fails_while_writing_leaves_the_old_target_and_no_temp(drive):
    (drive.c / "UP" / "BIG.ZIP").write_bytes(b"x" * 200_000)
    old = drive.c / "SYSOP" / "BIG.ZIP"
    old.write_bytes(b"old")

    def small_files():  # writes past 64 KB fail with EFBIG instead of killing the copy
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    r = drive.run(" /c copy C:\\UP\\BIG.ZIP C:\\SYSOP", preexec_fn=small_files)
    assert r.returncode == 1
    assert r.stdout.endswith(b"        0 file(s) copied\r\n")
    assert b"1 file(s)" not in r.stdout
    assert old.read_bytes() == b"old"
    assert drive.names("SYSOP") == ["BIG.ZIP"]


def test_copy_refuses_a_read_only_target(drive):
    (drive.c / "UP" / "FILE.ZIP").write_bytes(b"new")
    ro = drive.c / "SYSOP" / "FILE.ZIP"
    ro.write_bytes(b"kept")
    ro.chmod(0o444)
    r = drive.run(" /c copy C:\\UP\\FILE.ZIP C:\\SYSOP\\FILE.ZIP")
    assert r.returncode == 1
    assert r.stdout.startswith(b"Access denied")
    assert ro.read_bytes() == b"kept"


def test_ren_renames_in_place_and_never_replaces(drive):
    log = drive.c / "BBS" / "VOKQUO.LOG"
    log.write_text("this run")
    r = drive.run(" /c REN C:\\BBS\\VOKQUO.LOG VOKQUO.OLD >nul")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert drive.names("BBS") == ["VOKQUO.OLD"]

    log.write_text("next run")
    r = drive.run(" /c rename c:\\bbs\\vokquo.log VOKQUO.OLD")
    assert r.returncode == 1
    assert r.stdout == b"Duplicate file name or file not found\r\n"
    assert (drive.c / "BBS" / "VOKQUO.OLD").read_text() == "this run"
    assert log.read_text() == "next run"

    r = drive.run(" /c REN C:\\BBS\\VOKQUO.LOG C:\\SYSOP\\ELSEWHERE.LOG")  # no path in the new name
    assert r.returncode == 1
    assert drive.names("SYSOP") == []


def test_echo_through_a_pipe_into_a_program(drive):
    r = drive.run(f" /c echo {STAMP}|C:\\TOOLS\\ZIP.EXE -z C:\\UP\\FILE.ZIP > nul")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    [call] = drive.calls()
    assert call["role"] == "ZIP"
    assert call["stdin"] == STAMP + "\r\n"
    assert call["tail"] == " -z C:\\UP\\FILE.ZIP"
    assert call["argv"] == ["-z", "C:\\UP\\FILE.ZIP"]
    assert list(drive.tmp.iterdir()) == []  # the pipe's file is gone


def test_input_redirection_feeds_a_program(drive):
    (drive.c / "BBS" / "HEAD.TXT").write_bytes(b"Welcome to the board\r\nline two\r\n")
    r = drive.run(" /c C:\\TOOLS\\ZIP.EXE -z C:\\UP\\FILE.ZIP<C:\\BBS\\HEAD.TXT")
    assert r.returncode == 0
    [call] = drive.calls()
    assert call["stdin"] == "Welcome to the board\r\nline two\r\n"
    assert call["tail"] == " -z C:\\UP\\FILE.ZIP"


def test_output_redirection_to_files_and_nul(drive):
    assert drive.run(" /c echo hello>C:\\OUT.TXT").returncode == 0
    assert drive.run(" /c ECHO again >> C:\\OUT.TXT").returncode == 0
    assert (drive.c / "OUT.TXT").read_bytes() == b"hello\r\nagain \r\n"
    r = drive.run(" /c echo gone > NUL:")
    assert (r.returncode, r.stdout) == (0, b"")
    r = drive.run(" /c echo.")
    assert r.stdout == b"\r\n"


def test_quoted_names_reach_the_program_whole(drive):
    odd = drive.c / "UP" / "A B|C.ZIP"
    odd.write_bytes(b"PK")
    r = drive.run(' /c C:\\TOOLS\\ZIP.EXE -z "C:\\UP\\A B|C.ZIP" > nul')
    assert r.returncode == 0
    [call] = drive.calls()
    assert call["argv"] == ["-z", "C:\\UP\\A B|C.ZIP"]
    assert call["stdin"] == ""

    r = drive.run(' /c copy "C:\\UP\\A B|C.ZIP" "C:\\SYSOP\\SAY ""HI"".ZIP"')
    assert r.returncode == 0
    assert drive.names("SYSOP") == ['SAY "HI".ZIP']


def test_programs_are_found_by_path_name_and_along_path(drive):
    bindir = drive.root / "hostbin"
    drive.tool("SCAN.EXE", bindir)
    # tmp_path makes the PATH entry's host name longer than EXEC's 79
    # characters; mapped as drive D it runs by its short DOS name.
    on_d = {"PATH": f"/usr/bin:{bindir}", "VOK_DRIVE_D": str(bindir)}
    # A DOS path in lower case, a bare name in the current directory (.EXE
    # added), a bare name along the host PATH, and a host path.
    assert drive.run(" /c c:\\tools\\zip.exe -t lower").returncode == 0
    assert drive.run(" /c zip -t here", cwd=drive.c / "TOOLS").returncode == 0
    assert drive.run(" /c scan -t path", env=on_d).returncode == 0
    assert drive.run(f" /c {drive.c}/TOOLS/ZIP.EXE -t host").returncode == 0
    assert [c["argv"] for c in drive.calls()] == [
        ["-t", "lower"], ["-t", "here"], ["-t", "path"], ["-t", "host"]]
    assert [c["role"] for c in drive.calls()] == ["ZIP", "ZIP", "SCAN", "ZIP"]

    deep = drive.root / ("x" * 80)
    drive.tool("LONG.EXE", deep)
    r = drive.run(" /c long", env={"PATH": str(deep)})
    assert r.returncode == 1
    assert b"79 characters" in r.stderr

    r = drive.run(" /c nosuchtool -t x")
    assert r.returncode == 1
    assert b"Bad command or file name" in r.stderr


def test_exit_code_is_the_last_programs(drive):
    (drive.c / "TOOLS" / "ZIP.rc").write_text("7")
    r = drive.run(" /c C:\\TOOLS\\ZIP.EXE -t x")
    assert r.returncode == 7
    r = drive.run(" /c C:\\TOOLS\\ZIP.EXE -t x | C:\\TOOLS\\SCAN.EXE C:\\UP")
    assert r.returncode == 0
    r = drive.run(" /c C:\\TOOLS\\SCAN.EXE C:\\UP | C:\\TOOLS\\ZIP.EXE -t x")
    assert r.returncode == 7


def test_a_child_ended_by_ctrl_break_ends_the_interpreter_so(drive):
    breaker = drive.c / "TOOLS" / "BREAK.EXE"
    breaker.write_text("#!/bin/sh\nkill -INT $$\n")
    breaker.chmod(0o755)
    r = drive.run(" /c C:\\TOOLS\\BREAK.EXE")
    assert r.returncode == -signal.SIGINT


def test_command_from_arguments_when_started_by_hand(drive):
    (drive.c / "UP" / "A.ZIP").write_bytes(b"PK")
    r = drive.run(argv=["/c", "copy", "C:\\UP\\A.ZIP", "C:\\SYSOP"])
    assert (r.returncode, r.stdout) == (0, b"        1 file(s) copied\r\n")
    r = drive.run(argv=["/C", "echo x | C:\\TOOLS\\ZIP.EXE -z A"])
    assert drive.calls()[-1]["stdin"] == "x \r\n"


@pytest.mark.parametrize("tail", [
    " /c C:\\TOOLS\\ZIP.EXE a >C:\\OUT.TXT | C:\\TOOLS\\ZIP.EXE b | C:\\TOOLS\\ZIP.EXE c",
    " /c C:\\TOOLS\\ZIP.EXE \"C:\\UP\\A B >C:\\OUT.TXT",
    " /c C:\\TOOLS\\ZIP.EXE a >C:\\OUT.TXT <",
    " /c echo a >C:\\OUT.TXT |",
    " /c | C:\\TOOLS\\ZIP.EXE a >C:\\OUT.TXT",
    " /c    ",
    " C:\\TOOLS\\ZIP.EXE a >C:\\OUT.TXT",
    "",
])
def test_a_bad_line_runs_nothing(drive, tail):
    r = drive.run(tail)
    assert r.returncode != 0
    assert r.stderr.strip() != b""
    assert drive.calls() == []
    assert not (drive.c / "OUT.TXT").exists()
