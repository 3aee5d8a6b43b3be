"""A board laid out as the README's first board: its mkdir line, VOKQUO.EXE and
vokhost.conf in the board's directory (/srv/bbs), the README's example
settings word for word, the kit on drive K, on a short temporary root."""
import os
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

from boardlib import BIN, readme_block, tester_binary
from kitlib import eicar, zip_upload


def host_paths(line, board):
    return (line.replace("/srv/bbs", str(board.bbs)).replace("/var/tmp/vok", str(board.scratch))
            .replace("/opt/vokquo/build/bin", str(BIN)))


class SysopBoard:
    """/srv/bbs becomes ROOT/bbs (drive C), the scratch drive ROOT/scratch (D),
    the kit K (or `kit`, a folder holding a kit/ of its own). The directories
    are the ones the README's mkdir line makes."""

    def __init__(self, contract, extra_conf=(), kit=BIN):
        self.root = Path(tempfile.mkdtemp(prefix="vk", dir="/tmp"))
        self.bbs = self.root / "bbs"
        self.scratch = self.root / "scratch"
        (mkdir,) = readme_block("    mkdir -p /srv/bbs/BBS")
        argv = shlex.split(host_paths(mkdir, self))
        assert argv[:2] == ["mkdir", "-p"]
        subprocess.run(argv, check=True)
        self.made = [Path(d) for d in argv[2:]]
        self.exe = self.bbs / "VOKQUO.EXE"
        shutil.copy2(tester_binary(), self.exe)
        # The README's example settings, word for word.
        cmd = " ".join(l.rstrip("\\").strip() for l in readme_block("build/bin/vokpatch /srv/bbs"))
        argv = shlex.split(cmd.replace("/srv/bbs/", str(self.bbs) + "/"))
        assert argv[0] == "build/bin/vokpatch"
        subprocess.run([str(BIN / "vokpatch"), *argv[1:]], check=True, capture_output=True)
        conf = [host_paths(l, self) for l in readme_block("vokhost.conf beside the executable:")]
        conf = [l.replace("VOK_DRIVE_K=" + str(BIN), "VOK_DRIVE_K=" + str(kit)) for l in conf
                if not l.startswith("VOK_CONTRACT=")]
        conf += [f"VOK_CONTRACT={contract}", *extra_conf]
        (self.bbs / "vokhost.conf").write_text("\n".join(conf) + "\n")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, **extra):
        """A board's own environment: no drive map, no COMSPEC."""
        return {"PATH": "/usr/bin:/bin", "HOME": str(self.root), "LANG": "C", "TZ": "UTC",
                "VOK_KIT_TIMEOUT": "120", **extra}

    def upload(self, name, members, where="UPLOADS"):
        return zip_upload(self.bbs / where / name, members)

    def log(self):
        p = self.bbs / "BBS" / "VOKQUO.LOG"
        return p.read_bytes().decode("cp437") if p.exists() else ""

    def sysop(self):
        return sorted(os.listdir(self.bbs / "SYSOP"))

    def vokterm(self, **settings):
        """VOKTERM.EXE beside VOKQUO.EXE (it reads the same vokhost.conf),
        its settings written by vokpatch."""
        term = self.bbs / "VOKTERM.EXE"
        shutil.copy2(BIN / "VOKTERM.EXE", term)
        if settings:
            subprocess.run([str(BIN / "vokpatch"), str(term),
                            *[f"{k}={v}" for k, v in settings.items()]], check=True,
                           capture_output=True)
        return term


CLEAN = {"README.TXT": b"Read me.\r\n" * 20, "DATA.BIN": bytes(range(256)) * 4}
EVIL = {"README.TXT": b"Read me.\r\n", "EVIL.COM": None}


def make_upload(board, name, members, where="UPLOADS"):
    """A real zip of members (None stands for the EICAR string); DAMAGED.ZIP
    gets a byte of its first member's data flipped."""
    members = {n: (eicar() if d is None else d) for n, d in members.items()}
    p = board.upload(name, members, where)
    if name == "DAMAGED.ZIP":
        data = bytearray(p.read_bytes())
        data[60] ^= 0xFF  # inside the first member's data: its CRC no longer holds
        p.write_bytes(bytes(data))
    return p
