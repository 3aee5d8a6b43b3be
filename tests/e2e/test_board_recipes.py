"""Each board's recipe, run the way that board runs the tester: the README's
layout (VOKQUO.EXE and vokhost.conf in the board's directory, the kit on
drive K), the README's example settings, and the board's own command field,
splitting, standard streams and reading of the result. Uploads are real
archives; the scanner is the kit's ClamAV stand-in.

The oracle of every case: an upload holding the EICAR string is never
offered by the board."""
import json
import os
import pty
import shlex
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from boardlib import BIN, REPO, readme_block
from kitlib import eicar, zip_upload

README = (REPO / "README.md").read_text()


class SysopBoard:
    """The README's layout on a short temporary root: /srv/bbs becomes
    ROOT/bbs (drive C), the scratch drive ROOT/scratch (D), the kit K."""

    def __init__(self, contract, extra_conf=()):
        self.root = Path(tempfile.mkdtemp(prefix="vk", dir="/tmp"))
        self.bbs = self.root / "bbs"
        for d in ("BBS", "SYSOP", "UPLOADS"):
            (self.bbs / d).mkdir(parents=True)
        (self.root / "scratch").mkdir()
        self.exe = self.bbs / "VOKQUO.EXE"
        shutil.copy2(BIN / "VOKQUO.EXE", self.exe)
        # The README's example settings, word for word.
        cmd = " ".join(l.rstrip("\\").strip() for l in readme_block("build/bin/vokpatch /srv/bbs"))
        argv = shlex.split(cmd.replace("/srv/bbs/", str(self.bbs) + "/"))
        assert argv[0] == "build/bin/vokpatch"
        subprocess.run([str(BIN / "vokpatch"), *argv[1:]], check=True, capture_output=True)
        conf = [l.replace("/srv/bbs", str(self.bbs)).replace("/var/tmp/vok", str(self.root / "scratch"))
                .replace("/opt/vokquo/build/bin", str(BIN))
                for l in readme_block("vokhost.conf beside the executable:")]
        conf = [l for l in conf if not l.startswith("VOK_CONTRACT=")]
        conf += [f"VOK_CONTRACT={contract}", *extra_conf]
        (self.bbs / "vokhost.conf").write_text("\n".join(conf) + "\n")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        """A board's own environment: no drive map, no COMSPEC."""
        return {"PATH": "/usr/bin:/bin", "HOME": str(self.root), "LANG": "C", "TZ": "UTC",
                "VOK_KIT_TIMEOUT": "120", **extra}

    def upload(self, name, members):
        return zip_upload(self.bbs / "UPLOADS" / name, members)

    def log(self):
        p = self.bbs / "BBS" / "VOKQUO.LOG"
        return p.read_bytes().decode("cp437") if p.exists() else ""


@pytest.fixture
def sysop_board():
    made = []

    def make(contract, extra_conf=()):
        b = SysopBoard(contract, extra_conf)
        made.append(b)
        return b
    yield make
    for b in made:
        b.close()


CLEAN = {"README.TXT": b"Read me.\r\n" * 20, "DATA.BIN": bytes(range(256)) * 4}
# What every board must do with each kind of upload: offer it or not.
UPLOADS = [
    ("GOOD.ZIP", CLEAN, {}, True),
    ("EVIL.ZIP", {"README.TXT": b"Read me.\r\n", "EVIL.COM": None}, {}, False),
    ("ROOMLESS.ZIP", CLEAN, {"VOK_FREE_D": "1"}, False),  # passes by the table, moved away
    ("DAMAGED.ZIP", CLEAN, {}, False),
]
# The code each ends with under the exit and the presence contract.
CODES = {"GOOD.ZIP": (0, 0), "EVIL.ZIP": (10, 10), "ROOMLESS.ZIP": (1, 0), "DAMAGED.ZIP": (15, 15)}


def make_upload(board, name, members):
    members = {n: (eicar() if d is None else d) for n, d in members.items()}
    p = board.upload(name, members)
    if name == "DAMAGED.ZIP":
        data = bytearray(p.read_bytes())
        data[60] ^= 0xFF  # inside the first member's data: its CRC no longer holds
        p.write_bytes(bytes(data))
    return p


# --- Synchronet: file.ini [tester:N] cmd=, %f the full path, split at blanks ---

SYNCHRONET_CMD = "/srv/bbs/VOKQUO.EXE %f 0"


def synchronet_run(board, cmd_field, path, env):
    assert len(cmd_field) <= 100
    cmd = cmd_field.replace("/srv/bbs", str(board.bbs)).replace("%f", str(path))
    argv = ["sh", "-c", cmd] if any(c in cmd for c in '<>|;"') else cmd.split()
    with open(board.root / "sbbs.log", "ab") as err:
        code = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=err, env=env, timeout=300).returncode
    if code != 0 and path.exists():
        path.unlink()  # any other code deletes the upload
    return code == 0 and path.exists(), code


# --- Mystic: "Command Line" by /bin/sh -c, %3 the full path, the caller's pty on 0, 1, 2 ---

MYSTIC_CMD = "/srv/bbs/VOKQUO.EXE %3 1"


def mystic_run(board, cmd_field, path, env):
    assert len(cmd_field) <= 80
    cmd = cmd_field.replace("/srv/bbs", str(board.bbs)).replace("%3", str(path))
    master, slave = pty.openpty()
    got = bytearray()

    def caller():  # the caller's terminal: reads everything, answers the probe
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            got.extend(chunk)
            if b"\x1b[6n" in chunk:
                os.write(master, b"\x1b[1;1R")
    t = threading.Thread(target=caller, daemon=True)
    t.start()
    try:
        code = subprocess.run(["/bin/sh", "-c", cmd], stdin=slave, stdout=slave, stderr=slave,
                              env=env, timeout=300).returncode
    finally:
        os.close(slave)
        t.join(5)
        os.close(master)
    return code == 0, code, bytes(got)  # pass level 0, compared exactly


# --- WWIV 5: UPLOAD_CMD, %2 the directory, %3 the file name, by /bin/sh -c ---

WWIV_CMD = "/srv/bbs/VOKQUO.EXE %2/%3 0"


def wwiv_run(board, cmd_field, path, env):
    cmd = (cmd_field.replace("/srv/bbs", str(board.bbs))
           .replace("%2", str(path.parent) + "/").replace("%3", path.name))
    code = subprocess.run(["/bin/sh", "-c", cmd], stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=300).returncode
    return path.exists(), code  # only whether the file is still there counts


def test_recipe_command_lines_are_the_readmes():
    for cmd in (SYNCHRONET_CMD, MYSTIC_CMD, WWIV_CMD):
        assert cmd in README, cmd


@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_synchronet(sysop_board, name, members, env, offered):
    b = sysop_board("exit")
    path = make_upload(b, name, members)
    got, code = synchronet_run(b, SYNCHRONET_CMD, path, b.env(**env))
    assert (got, code) == (offered, CODES[name][0]), b.log()


@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_mystic(sysop_board, name, members, env, offered):
    b = sysop_board("exit", ["VOK_COM1=stdio"])
    path = make_upload(b, name, members)
    got, code, caller = mystic_run(b, MYSTIC_CMD, path, b.env(**env))
    assert (got, code) == (offered, CODES[name][0]), b.log()
    assert b"\x1b[6n" in caller  # the caller on the pty was asked for ANSI


@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_wwiv(sysop_board, name, members, env, offered):
    b = sysop_board("presence")
    path = make_upload(b, name, members)
    got, code = wwiv_run(b, WWIV_CMD, path, b.env(**env))
    assert (got, code) == (offered, CODES[name][1]), b.log()
    if not offered:  # nothing is lost: what did not pass waits for the sysop
        assert os.listdir(b.bbs / "SYSOP"), code


def test_readme_example_passes_check(sysop_board):
    b = sysop_board("exit")
    p = subprocess.run([str(b.exe), "--check", str(b.bbs / "UPLOADS" / "NEW.ZIP")],
                       capture_output=True, env=b.env(), timeout=300)
    assert p.returncode == 0, p.stdout.decode()


# --- ENiGMA½: a scheduled VOKTERM batch over the hidden incoming area ---------

FAKE_OPUTIL = """#!/usr/bin/python3
import json, os, sys
with open(os.environ["OPUTIL_CALLS"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def test_enigma_sweep(sysop_board, tmp_path):
    b = sysop_board("exit", ["VOK_DRIVE_F=" + str(tmp_path / "files"), "VOK_PAUSE_SCALE=0"])
    incoming, public = tmp_path / "files" / "incoming", tmp_path / "files" / "public"
    incoming.mkdir(parents=True)
    public.mkdir()
    (b.bbs / "FAILED").mkdir()
    term = b.bbs / "VOKTERM.EXE"
    shutil.copy2(BIN / "VOKTERM.EXE", term)
    # The README's VOKTERM settings.
    cmd = " ".join(l.rstrip("\\").strip() for l in readme_block("cp recipes/enigma-sweep"))
    argv = shlex.split(cmd.split("&&")[0] if "&&" in cmd else cmd)
    at = argv.index("/opt/vokquo/build/bin/vokpatch")
    subprocess.run([str(BIN / "vokpatch"), str(term), *argv[at + 2:]], check=True,
                   capture_output=True)
    shutil.copy2(REPO / "recipes" / "enigma-sweep", b.bbs / "enigma-sweep")
    enigma = tmp_path / "enigma"
    enigma.mkdir()
    (enigma / "oputil.js").write_text(FAKE_OPUTIL)
    (enigma / "oputil.js").chmod(0o755)
    calls = tmp_path / "oputil.jsonl"
    for name, members in [("GOOD.ZIP", CLEAN), ("EVIL.ZIP", {"EVIL.COM": None}),
                          ("DAMAGED.ZIP", CLEAN)]:
        p = make_upload(b, name, members)
        shutil.move(p, incoming / name)
    # One the tester cannot open for writing: kept for the sysop.
    (incoming / "LATER.ZIP").write_bytes(b"")
    (incoming / "LATER.ZIP").chmod(0o444)

    p = subprocess.run([str(b.bbs / "enigma-sweep")], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=600,
                       env=b.env(ENIGMA_DIR=str(enigma), INCOMING_DIR=str(incoming),
                                 OPUTIL_CALLS=str(calls)))
    assert p.returncode == 0, p.stderr
    assert sorted(os.listdir(public)) == ["GOOD.ZIP"]
    assert sorted(os.listdir(b.bbs / "FAILED")) == ["DAMAGED.ZIP"]
    assert os.listdir(incoming) == []
    assert "LATER.ZIP" in os.listdir(b.bbs / "SYSOP")
    assert [n for n in os.listdir(b.bbs / "SYSOP") if n.startswith("EVIL.")]
    got = [json.loads(l) for l in calls.read_text().splitlines()]
    assert got[-1] == ["fb", "scan", "public"]
    assert sorted(map(tuple, got[:-1])) == sorted(
        ("fb", "rm", "incoming:" + n) for n in ("DAMAGED.ZIP", "EVIL.ZIP", "GOOD.ZIP", "LATER.ZIP"))
