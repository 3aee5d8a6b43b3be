"""A temporary board with mapped drives, a configured copy of VOKQUO.EXE, the
real command interpreter, and fake tools that record what they were given.

    board = Board(tmp_path)            # or the `board` fixture
    path = board.upload("TEST.ZIP", fake_archive("zip", {"README.TXT": b"hi"}))
    r = board.run(path)                # r.code, r.out (console), r.err
    board.log()                        # VOKQUO.LOG lines
    board.calls("UNZIP")               # what the fake unzip received
"""
import base64
import json
import os
import re
import shutil
import stat
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VOK_BUILD", REPO / "build")).resolve()
BIN = BUILD / "bin"
FAKE_TOOL = Path(__file__).with_name("fake_tool.py")


def tester_binary():
    """VOKQUO.EXE without its debug sections, made once a build: every board
    gets a copy of its own (its settings are written into it), and thousands
    of 14 MB copies fill a disk. The original where objcopy cannot strip."""
    src = BIN / "VOKQUO.EXE"
    out = BUILD / "e2e" / "VOKQUO.EXE"
    try:
        if out.stat().st_mtime_ns >= src.stat().st_mtime_ns:
            return out
    except FileNotFoundError:
        pass
    out.parent.mkdir(exist_ok=True)
    part = out.with_name(f"VOKQUO.{os.getpid()}.part")
    if subprocess.run(["objcopy", "--strip-debug", str(src), str(part)],
                      capture_output=True).returncode != 0:
        part.unlink(missing_ok=True)
        return src
    shutil.copystat(src, part)
    os.replace(part, out)  # whole, whichever worker is first
    return out

VIRUS = b"FAKE-VIRUS-SIGNATURE-FOR-TESTS"

# Fake tools by role, as the board's tool settings name them.
TOOL_FILES = {
    "ZIPPATH": "ZIP.EXE", "UNZIPPATH": "UNZIP.EXE", "SCANPATH": "SCAN.EXE",
    "LHAPATH": "LHA.EXE", "ARJPATH": "ARJ.EXE", "PAKPATH": "PAK.EXE",
    "HYPERPATH": "HYPER.EXE", "TDCHKPATH": "TDCHECK.EXE", "ARCPATH": "ARC.COM",
    "UNARCPATH": "UNARC.COM", "GIFPATH": "GIFTEST.EXE",
}

DEFAULT_SETTINGS = {
    "BOARDNAME": "The Test Board",
    "COMPORT": "0",
    "BBSDIR": "C:\\BBS",
    "FIRSTTEMP": "D",
    "SYSOPDIR": "C:\\SYSOP",
    "LOGSIZE": "1000000",
    "HACKLIST": "",
    "DATELIMIT": "",
    **{key: "C:\\TOOLS\\" + name for key, name in TOOL_FILES.items()},
}


def fake_archive(kind, entries=None, crc_rc=0, extract_rc=0, av=False, pad=200):
    """Bytes the recogniser takes for `kind` and the fake tools can unpack.

    entries: name -> bytes (a nested fake archive is just bytes), or
    name -> dict(data=bytes, mtime=epoch, mode=0o444) , or name -> None for a directory;
    also dict(dir=True, mtime=..., mode=...), dict(symlink=target), dict(fifo=True)."""
    meta = {"crc_rc": crc_rc, "extract_rc": extract_rc, "entries": {}}
    for name, v in (entries or {}).items():
        if v is None:
            meta["entries"][name] = {"dir": True}
            continue
        if isinstance(v, dict):
            # Other keys pass to the fake extractor as they are: mtime, mode,
            # dir=True, symlink=target, fifo=True.
            spec = {k: x for k, x in v.items() if k != "data"}
            if "data" in v:
                spec["data"] = base64.b64encode(v["data"]).decode()
        else:
            spec = {"data": base64.b64encode(v).decode()}
        meta["entries"][name] = spec
    body = b"<<VOKFAKE:" + base64.b64encode(json.dumps(meta).encode()) + b":VOKFAKE>>"
    body += b"." * pad
    if kind == "zip":
        head = b"PK\x03\x04\x14\x00\x00" + (b"\x02" if av else b"\x00")
        return head + body
    if kind == "arj":
        return b"\x60\xea" + b"\x00" * 6 + body + b"\x60\xea\x00\x00"
    if kind == "lha":
        return b"\x00\x00-lh5-" + body
    if kind == "pak":
        return b"\x1a\x0a\x00\x00" + body + b"\xfe\x00"
    if kind == "arc":
        return b"\x1a\x08\x00\x00" + body + b"\x00\x00"
    if kind == "hyp":
        return b"\x1a\x00\x00%" + body + b"\x00\x00"
    if kind in ("gif", "td0", "non"):
        return b"\x00\x00\x00\x00" + body
    raise ValueError(kind)


@dataclass
class Result:
    code: int
    out: str   # local console, CP437 decoded
    err: str
    seconds: float


class Board:
    """A board on a temporary host directory: drive C (BBS, SYSOP, UP, TOOLS,
    VOKQUO), drive D (scratch) and drive E (a second upload drive)."""

    def __init__(self, root, drives=("C", "D", "E"), settings=None):
        self.root = Path(root)
        self.drives = {}
        for letter in drives:
            self.add_drive(letter)
        c = self.drives["C"]
        for d in ("BBS", "SYSOP", "UP", "TOOLS", "VOKQUO"):
            (c / d).mkdir(exist_ok=True)
        self.tool_dir = c / "TOOLS"
        self.calls_file = self.root / "calls.jsonl"
        self.calls_file.touch()
        for name in TOOL_FILES.values():
            self.install_fake_tool(name)
        self.exe = c / "VOKQUO" / "VOKQUO.EXE"
        shutil.copy2(tester_binary(), self.exe)
        self.settings = dict(DEFAULT_SETTINGS)
        if settings:
            self.settings.update(settings)
        self.configure(**self.settings)

    # --- layout -----------------------------------------------------------
    def add_drive(self, letter):
        p = self.root / letter.lower()
        p.mkdir(exist_ok=True)
        self.drives[letter] = p
        return p

    def host(self, dos_path):
        """Host path of a DOS path (case as given; no lookup)."""
        letter, rest = dos_path[0].upper(), dos_path[2:].lstrip("\\")
        return self.drives[letter].joinpath(*[x for x in rest.split("\\") if x])

    def install_fake_tool(self, name, drive_dir=None):
        target = (drive_dir or self.tool_dir) / name
        shutil.copy(FAKE_TOOL, target)
        target.chmod(0o755)
        return target

    def set_tool_rc(self, role, code):
        (self.tool_dir / (role.upper() + ".rc")).write_text(str(code))

    def upload(self, name, data, where="C:\\UP"):
        p = self.host(where) / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        return where.rstrip("\\") + "\\" + name

    # --- settings ---------------------------------------------------------
    def configure(self, **fields):
        args = []
        for k, v in fields.items():
            if v is None:
                args += ["--clear", k]
            else:
                args.append(f"{k}={v}")
        if args:
            subprocess.run([str(BIN / "vokpatch"), str(self.exe), *args], check=True,
                           capture_output=True)
        self.settings.update(fields)

    def unconfigure(self):
        keys = [k for k in self.settings]
        args = []
        for k in keys:
            args += ["--clear", k]
        subprocess.run([str(BIN / "vokpatch"), str(self.exe), *args], check=True,
                       capture_output=True)

    # --- running ----------------------------------------------------------
    def env(self, extra=None):
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.root),
            "TMPDIR": str(self.root),
            "LANG": "C",
            "TZ": os.environ.get("TZ", "UTC"),
            "NO_COLOR": "1",
            "COMSPEC": str(BIN / "vokcmd"),
            "VOK_FAKE_CALLS": str(self.calls_file),
            "VOK_FAKE_DIR": str(self.tool_dir),
        }
        # A sanitizer build's own settings travel with it.
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                e[k] = os.environ[k]
        for letter, p in self.drives.items():
            e["VOK_DRIVE_" + letter] = str(p)
        if extra:
            e.update({k: v for k, v in extra.items() if v is not None})
            for k in [k for k, v in extra.items() if v is None]:
                e.pop(k, None)
        return e

    def run(self, *args, env=None, timeout=60, cwd=None, exe=None, faketime=None,
            caller=None, **kw):
        """caller: a Terminal; its port variable and descriptor go to the run,
        and it is closed when the run ends (its .data is then complete)."""
        cmd = [str(exe or self.exe), *args]
        if faketime:  # a date, or faketime's own arguments as a list
            cmd = ["faketime", *([faketime] if isinstance(faketime, str) else faketime), *cmd]
        if caller is not None:
            env = {**(env or {}), **caller.env}
            kw["pass_fds"] = tuple(kw.get("pass_fds", ())) + caller.pass_fds
        t0 = time.monotonic()
        try:
            p = subprocess.run(cmd, env=self.env(env), cwd=str(cwd or self.drives["C"]),
                               stdin=kw.pop("stdin", subprocess.DEVNULL), capture_output=True,
                               timeout=timeout, **kw)
        finally:
            if caller is not None:
                caller.close()
        return Result(p.returncode, p.stdout.decode("cp437"), p.stderr.decode("cp437"),
                      time.monotonic() - t0)

    # --- looking ----------------------------------------------------------
    def log_path(self):
        return self.host(self.settings["BBSDIR"]) / "VOKQUO.LOG"

    def log(self):
        """The log's lines (CR LF ended, CP437)."""
        p = self.log_path()
        if not p.exists():
            return None
        data = p.read_bytes().decode("cp437")
        assert data == "" or data.endswith("\r\n"), "log line without CR LF"
        lines = data.split("\r\n")
        return lines[:-1]

    def run_log(self):
        """The lines of the last run, after its four-line header."""
        lines = self.log()
        idx = max(i for i, l in enumerate(lines) if l.startswith("TESTING----> "))
        return lines[idx + 1:]

    def calls(self, role=None):
        """The tools' calls; a cwd in a run's own workspace directory reads as
        the workspace's DOS name."""
        out = [json.loads(l) for l in self.calls_file.read_text().splitlines() if l]
        for c in out:
            c["cwd"] = workspace_as_named(c.get("cwd"))
        return [c for c in out if role is None or c["role"] == role.upper()]

    def workspaces(self):
        """Every workspace directory left on any drive, a run's own or plain."""
        return sorted(str(p) for d in self.drives.values() if d.is_dir()
                      for p in d.iterdir() if p.name.upper().startswith("VOKTEMP.$$$"))

    def tails(self, role=None):
        return [c["tail"] for c in self.calls(role)]

    def files(self, dos_dir):
        p = self.host(dos_dir)
        return sorted(x.name for x in p.iterdir()) if p.exists() else None


def oracle(r, up):
    """The one oracle of the hostile tests: an upload holding the antivirus
    test string never ends 0 while still in place."""
    assert not (r.code == 0 and up.exists()), "an infected upload passed:\n" + r.out[-1500:]


_RUN_WORKSPACE = re.compile(r"(/VOKTEMP\.\$\$\$)\.[0-9]+-[0-9a-f]+(?=/|$)")


def workspace_as_named(host_path):
    """A host path in a run's own workspace (VOKTEMP.$$$.<tag>) with the tag
    taken off."""
    return _RUN_WORKSPACE.sub(r"\1", host_path) if isinstance(host_path, str) else host_path


def snapshot(path):
    """Every path below `path` with its type, size and mtime, to prove nothing changed."""
    out = {}
    for dirpath, dirs, files in os.walk(path, followlinks=False):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out[os.path.relpath(p, path)] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
    return out


# --- generic helpers for stage tests ------------------------------------------

XATTR = "user.vok.dosattr"  # where the host layer keeps hidden, system and archive


def set_dos_attr(path, attr):
    """Give a host file DOS attributes: read-only as the owner's write bit,
    hidden/system/archive in the host layer's extended attribute."""
    path = Path(path)
    mode = path.lstat().st_mode & 0o7777
    os.setxattr(path, XATTR, bytes([attr & 0x26]), follow_symlinks=False)
    path.chmod(mode & ~stat.S_IWUSR if attr & 0x01 else mode | stat.S_IWUSR)


def install_script_tool(board, name, body):
    """A tool (under C:\\TOOLS) that runs the given Python body instead of the
    fake tool; it still records its call like the fake tools do."""
    target = board.tool_dir / name
    target.write_text(
        "#!/usr/bin/python3\n"
        "import json, os, signal, sys\n"
        "with open(os.environ['VOK_FAKE_CALLS'], 'a') as f:\n"
        f"    f.write(json.dumps({{'role': {os.path.splitext(name)[0].upper()!r}, "
        "'argv': sys.argv[1:], 'tail': os.environ.get('VOK_CMDTAIL'), "
        "'cwd': os.getcwd(), 'stdin': ''}) + '\\n')\n" + body + "\n")
    target.chmod(0o755)
    return target


# Kills the tool itself with SIGINT, as Ctrl-Break would.
SELF_SIGINT = "signal.signal(signal.SIGINT, signal.SIG_DFL)\nos.kill(os.getpid(), signal.SIGINT)"


def in_order(lines, expected):
    """True when `expected` appear in `lines` in this order (other lines may lie between)."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


def wait_for(what, seconds=30):
    """Polls `what` until it is true; fails the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def readme_block(marker):
    """The indented block of the README that begins with, or follows, the line
    holding `marker`."""
    lines = (REPO / "README.md").read_text().splitlines()
    at = next(i for i, l in enumerate(lines) if marker in l)
    block, i = [], at if lines[at].startswith("    ") else at + 1
    while i < len(lines) and not lines[i].strip():
        i += 1
    while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
        block.append(lines[i][4:])
        i += 1
    while block and not block[-1].strip():
        block.pop()
    return block
