"""vokpatch on the real executables: listing, writing and clearing fields of
a copy of VOKQUO.EXE, refusals that leave the file untouched, and the seal of
a VOKTERM-sized block in a running program."""
import os
import shutil
import struct
import subprocess

import pytest

from boardlib import BIN

VOKPATCH = str(BIN / "vokpatch")
FILL = b"\xf9"


def patch(*args):
    return subprocess.run([VOKPATCH, *map(os.fsencode, args)], capture_output=True, timeout=30)


def section(path, name=".vokcfg"):
    """(file offset, size) of a section, read from the ELF64 section headers."""
    data = path.read_bytes()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def sh(i):
        return struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
    strtab = sh(shstrndx)
    for i in range(shnum):
        s = sh(i)
        at = strtab[4] + s[0]
        if data[at:data.index(b"\0", at)] == name.encode():
            return s[4], s[5]
    return None


@pytest.fixture
def exe(tmp_path):
    p = tmp_path / "VOKQUO.EXE"
    shutil.copy2(BIN / "VOKQUO.EXE", p)
    return p


def test_list_write_and_clear(exe):
    r = patch(exe)
    assert r.returncode == 0
    lines = r.stdout.decode("cp437").splitlines()
    assert len(lines) == 27
    assert lines[0] == "BOARDNAME (unconfigured)"
    assert lines[26] == "HACKLIST (unconfigured)"

    mode = exe.stat().st_mode
    r = patch(exe, "BOARDNAME=My Board", "BBSDIR=c:\\bbs", "HACKLIST=", "--clear", "COMPORT",
              "ZIPPATH=" + "Z" * 40)
    assert (r.returncode, r.stderr) == (0, b"")
    assert exe.stat().st_mode == mode
    lines = patch(exe).stdout.decode("cp437").splitlines()
    assert lines[:4] == ["BOARDNAME=My Board", "COMPORT (unconfigured)", "BBSDIR=c:\\bbs",
                         "ZIPPATH=" + "Z" * 40]
    assert lines[26] == "HACKLIST="

    offset, size = section(exe)
    assert size == 27 * 42
    block = exe.read_bytes()[offset:offset + size]
    assert block[:42] == b"\x29My Board" + FILL * 32 + b" "
    assert block[3 * 42:4 * 42] == b"\x29" + b"Z" * 40 + b" "

    r = patch(exe, "--clear", "BOARDNAME", "--clear", "BBSDIR", "--clear", "HACKLIST",
              "--clear", "ZIPPATH")
    assert r.returncode == 0
    assert exe.read_bytes() == (BIN / "VOKQUO.EXE").read_bytes()
    assert [p.name for p in exe.parent.iterdir()] == ["VOKQUO.EXE"]


@pytest.mark.parametrize("args, message", [
    (["BOARDNAME=" + "x" * 41], "is 41 characters long"),
    (["BOARDNAME=ok", "NOSUCH=1"], "unknown key \"NOSUCH\"; this block knows BOARDNAME COMPORT"),
    (["SOURCEDIR=C:\\UP"], "unknown key \"SOURCEDIR\""),
    ([b"BOARDNAME=a\xf9b"], "F9h"),
    (["--seal"], "no room for a seal record"),
    (["BOARDNAME"], "is not KEY=VALUE"),
])
def test_refusals_leave_the_file_untouched(exe, args, message):
    before = exe.read_bytes()
    r = patch(exe, *args)
    assert r.returncode != 0
    assert message in r.stderr.decode("latin-1")
    assert exe.read_bytes() == before
    assert [p.name for p in exe.parent.iterdir()] == ["VOKQUO.EXE"]


def test_refuses_files_without_a_block(tmp_path):
    script = tmp_path / "run.sh"
    script.write_text("#!/bin/sh\n")
    r = patch(script, "BOARDNAME=x")
    assert r.returncode != 0 and b"not an ELF file" in r.stderr
    plain = tmp_path / "sleep"
    shutil.copy2("/bin/sleep", plain)
    r = patch(plain)
    assert r.returncode != 0 and b"no .vokcfg section" in r.stderr
    r = patch(tmp_path / "missing.exe")
    assert r.returncode != 0 and b"cannot read" in r.stderr


def test_seal_and_edit_a_running_program(tmp_path):
    # A real ELF with a VOKTERM-sized block, busy running while it is patched:
    # Linux refuses writes to it, so only a new copy renamed into place works.
    fields = b"".join(b"\x29" + k.ljust(41).encode()
                      for k in ("CONFIGURE", "SOURCEDIR", "PASSINDIR", "FAILINGDIR"))
    blob = tmp_path / "block.bin"
    blob.write_bytes(fields + b"\0" * 24)
    prog = tmp_path / "VOKTERM.EXE"
    subprocess.run(["objcopy", "--add-section", f".vokcfg={blob}", "/bin/sleep", str(prog)],
                   check=True)
    prog.chmod(0o755)
    running = subprocess.Popen([str(prog), "30"])
    try:
        r = patch("--seal", prog, "SOURCEDIR=C:\\UP")
        assert (r.returncode, r.stderr) == (0, b"")
    finally:
        running.kill()
        running.wait()
    offset, size = section(prog)
    data = prog.read_bytes()
    magic, expected_size, block_offset = struct.unpack_from("<8sQQ", data, offset + 168)
    assert magic == b"VOKSEAL\0"
    assert (expected_size, block_offset) == (len(data), offset)
    assert prog.stat().st_mode & 0o777 == 0o755
    assert patch(prog).stdout.decode().splitlines() == [
        "CONFIGURE (unconfigured)", "SOURCEDIR=C:\\UP", "PASSINDIR (unconfigured)",
        "FAILINGDIR (unconfigured)"]
