"""The end-to-end harness: a temporary board with mapped drives, a configured
copy of VOKQUO.EXE, the real command interpreter, and fake tools that record
what they were given.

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

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VOK_BUILD", REPO / "build")).resolve()
BIN = BUILD / "bin"
FAKE_TOOL = Path(__file__).with_name("fake_tool.py")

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
        shutil.copy2(BIN / "VOKQUO.EXE", self.exe)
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


@pytest.fixture
def board(tmp_path):
    return Board(tmp_path)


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


def run_with_caller(board, *args, ansi=True, port="1", **kw):
    """Runs the tester with a caller on a pty (VOK_COM<port>), answering the
    cursor-position probe when `ansi`. Returns (Result, bytes the caller got)."""
    import pty
    import threading
    master, slave = pty.openpty()
    import tty
    tty.setraw(master)
    got = bytearray()
    done = threading.Event()

    def reader():
        import select
        while True:
            r, _, _ = select.select([master], [], [], 0.05)
            if not r:
                if done.is_set():
                    return
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            before = bytes(got).count(b"\x1b[6n")
            got.extend(chunk)
            if ansi and bytes(got).count(b"\x1b[6n") > before:
                os.write(master, b"\x1b[1;1R")

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    env = dict(kw.pop("env", None) or {})
    env["VOK_COM" + port] = os.ttyname(slave)
    try:
        result = board.run(*args, port, env=env, **kw)
    finally:
        done.set()
        t.join(5)
        os.close(master)
        os.close(slave)
    return result, bytes(got)


def run_with_socket_caller(board, *args, ansi=True, port="1", **kw):
    """Runs the tester with a caller on one end of a socketpair (VOK_COM<port>
    = fd:N), answering the probe when `ansi`. Returns (Result, bytes the caller
    got, whether the tester shut the socket: its DTR drop). The test keeps its
    own copy of the tester's end open, so the tester's exit alone shows no EOF."""
    import select
    import socket
    import threading
    ours, theirs = socket.socketpair()
    got = bytearray()
    shut = threading.Event()
    done = threading.Event()

    def reader():
        while True:
            r, _, _ = select.select([ours], [], [], 0.05)
            if not r:
                if done.is_set():
                    return
                continue
            chunk = ours.recv(65536)
            if not chunk:
                shut.set()
                return
            before = bytes(got).count(b"\x1b[6n")
            got.extend(chunk)
            if ansi and bytes(got).count(b"\x1b[6n") > before:
                try:
                    ours.send(b"\x1b[1;1R")
                except OSError:
                    pass

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    env = dict(kw.pop("env", None) or {})
    env["VOK_COM" + port] = f"fd:{theirs.fileno()}"
    try:
        result = board.run(*args, port, env=env, pass_fds=(theirs.fileno(),), **kw)
    finally:
        done.set()
        t.join(5)
        theirs.close()
        ours.close()
    return result, bytes(got), shut.is_set()


# --- the caller's terminal and screens ----------------------------------------

CURSOR_REQUEST = b"\x1b[6n"
CURSOR_REPORT = b"\x1b[1;1R"


class Terminal:
    """The caller's terminal at the far end of the link. A thread records every
    byte it receives in .data and answers each cursor request "\\x1b[6n".

        term = Terminal()                      # a pty; answers at once
        r = board.run(path, "1", caller=term)  # "1": port digit, VOK_COM1
        term.data, term.requests

    answer        "now": a cursor report at once; a number: the report after
                  that many seconds; None: never; bytes: those bytes once,
                  right after the first request (a key pressed during the probe).
    transport     "pty": the tester gets the slave's path (the pty keeps its
                  cooked output until the tester changes it; echo is off);
                  "socket": one end of a socketpair, as fd:N;
                  "tcp": a port listening on 127.0.0.1 that the tester
                  connects to (tcp:127.0.0.1:PORT).
    suffix        options after the value ("+telnet", "+utf8", "+auto").
    report        the bytes of a cursor report (telnet commands may sit inside).
    greeting      bytes sent as soon as the line is up (telnet negotiation).
    stop_reading  None: reads everything; "answered": reads nothing more after
                  its first answer; an int: stops once it has that many bytes.
                  Unread bytes stay in the kernel, so the tester sees a caller
                  who stopped taking them. close() still collects them.
                  "hang up": closes its end right after its first answer.
    sndbuf        socket: SO_SNDBUF of the tester's end, so that a caller who
                  stops reading fills it soon; tcp: the caller's SO_RCVBUF.
    port          the N of VOK_COMN (1-8).
    """

    def __init__(self, answer="now", transport="pty", stop_reading=None, sndbuf=None, port=1,
                 suffix="", report=CURSOR_REPORT, greeting=b""):
        import socket
        import threading
        self.answer = answer
        self.report = report
        self.greeting = greeting
        self._listener = None
        self.stop_reading = stop_reading
        self.data = bytearray()
        self.closed = False
        self.hung_up = False
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._due = []  # (time, bytes) answers to send
        self._reading = True
        self._keyed = False
        self._scanned = 0
        if transport == "pty":
            import termios
            self._fd, self._far = os.openpty()
            # Cooked output (a "\n" left to the line would arrive as "\r\n"),
            # but no echo: a late answer must not come back once the tester
            # has given the line its modes back.
            attrs = termios.tcgetattr(self._far)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(self._far, termios.TCSANOW, attrs)
            self.env = {f"VOK_COM{port}": os.ttyname(self._far)}
            self.pass_fds = ()
            self._sock = None
        elif transport == "socket":
            self._sock, far = socket.socketpair()
            if sndbuf:
                far.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, sndbuf)
            self._fd = self._sock.fileno()
            self._far = far.detach()
            self.env = {f"VOK_COM{port}": f"fd:{self._far}"}
            self.pass_fds = (self._far,)
        elif transport == "tcp":
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if sndbuf:  # a small window: what the caller does not read stays unacknowledged
                self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, sndbuf)
            self._listener.bind(("127.0.0.1", 0))
            self._listener.listen(1)
            self._sock = None
            self._fd = self._far = None
            self.env = {f"VOK_COM{port}": "tcp:127.0.0.1:%d" % self._listener.getsockname()[1]}
            self.pass_fds = ()
        else:
            raise ValueError(transport)
        self.env = {k: v + suffix for k, v in self.env.items()}
        if self._fd is not None and greeting:
            self._send(greeting)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def requests(self):
        return bytes(self.data).count(CURSOR_REQUEST)

    def _send(self, b):
        try:
            os.write(self._fd, b)
        except OSError:
            pass

    def _take(self, chunk):
        with self._lock:
            self.data.extend(chunk)
            # Requests seen for the first time (one may straddle two reads).
            while True:
                i = self.data.find(CURSOR_REQUEST, self._scanned)
                if i < 0:
                    self._scanned = max(self._scanned, len(self.data) - len(CURSOR_REQUEST) + 1)
                    break
                self._scanned = i + len(CURSOR_REQUEST)
                self._request_seen()
            if isinstance(self.stop_reading, int) and len(self.data) >= self.stop_reading:
                self._reading = False

    def _request_seen(self):
        now = time.monotonic()
        if self.answer == "now":
            self._due.append((now, self.report))
        elif isinstance(self.answer, (int, float)) and not isinstance(self.answer, bool):
            self._due.append((now + self.answer, self.report))
        elif isinstance(self.answer, bytes) and not self._keyed:
            self._keyed = True
            self._due.append((now, self.answer))

    def _run(self):
        import select
        while not self._stop.is_set():
            if self._listener is not None and self._sock is None:
                if select.select([self._listener], [], [], 0.01)[0]:
                    self._sock, _ = self._listener.accept()
                    self._fd = self._sock.fileno()
                    if self.greeting:
                        self._send(self.greeting)
                continue
            now = time.monotonic()
            for item in [d for d in self._due if d[0] <= now]:
                self._due.remove(item)
                self._send(item[1])
                if self.stop_reading == "answered":
                    self._reading = False
                elif self.stop_reading == "hang up" and not self.hung_up:
                    self._hang_up()
            if not self._reading or self.hung_up:
                time.sleep(0.01)
                continue
            r, _, _ = select.select([self._fd], [], [], 0.01)
            if r:
                try:
                    chunk = os.read(self._fd, 65536)
                except OSError:  # EIO: no one holds the pty's far end
                    chunk = b""
                if not chunk:
                    time.sleep(0.01)
                    continue
                self._take(chunk)

    def _hang_up(self):
        self.hung_up = True
        if self._sock is not None:
            self._sock.close()
        else:
            os.close(self._fd)
            os.close(self._far)  # the tester's writes now fail with EIO
            self._far = None

    def close(self):
        """Ends the terminal after the run and collects what is still unread."""
        import select
        if self.closed:
            return
        self.closed = True
        self._stop.set()
        self._thread.join(5)
        if self._listener is not None:
            self._listener.close()
            if self._sock is None:  # the tester never connected
                return
        if self.hung_up:
            if self._far is not None:
                os.close(self._far)
            return
        if self._far is not None:
            os.close(self._far)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            r, _, _ = select.select([self._fd], [], [], 0.2)
            if not r:
                break
            try:
                chunk = os.read(self._fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.data.extend(chunk)
        if self._sock is not None:
            self._sock.close()
        else:
            os.close(self._fd)


@pytest.fixture
def terminal():
    """Terminal(...) factory; every terminal made is closed after the test."""
    made = []

    def make(*args, **kw):
        t = Terminal(*args, **kw)
        made.append(t)
        return t
    yield make
    for t in made:
        t.close()


# DOS colour numbers of the ANSI ones.
_DOS_OF_ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


@dataclass
class Cell:
    ch: str
    fg: object = None   # DOS colour 0-15; None: the terminal's default
    bg: object = None   # DOS colour 0-7; None: the terminal's default
    blink: bool = False


class Screen:
    """An 80x25 screen as a real terminal emulator (tmux) shows it.

        screen = Screen.of(data, tmp_path)             # caller bytes (CP437)
        screen = Screen.of(out, tmp_path, encoding="utf-8", style="fg=white,bg=blue")
        screen.cell(7, 56)   -> Cell("▄", fg=0, bg=7)  # row, column from 1
        screen.text(13)      -> the characters of row 13

    Colours are DOS numbers; "bold" with a colour 0-7 counts as its bright form,
    as BBS terminals draw it. style: tmux's window-style, the terminal's default
    colours (the DOS start attribute)."""

    def __init__(self, rows):
        self.rows = rows

    def cell(self, row, col):
        return self.rows[row - 1][col - 1]

    def text(self, row, start=1, end=80):
        return "".join(c.ch for c in self.rows[row - 1][start - 1:end])

    @classmethod
    def of(cls, data, tmp_path, encoding="cp437", style=None, cols=80, lines=25):
        import uuid
        work = Path(tmp_path) / ("tmux-" + uuid.uuid4().hex[:8])
        work.mkdir()
        feed = work / "feed"
        feed.write_bytes(bytes(data).decode(encoding).encode("utf-8"))
        sock = str(work / "sock")
        conf = work / "conf"
        conf.write_text("set -g status off\n" +
                        (f'set -g window-style "{style}"\n' if style else ""))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
               "TERM": "xterm-256color", "HOME": str(work)}
        tmux = ["tmux", "-S", sock]
        try:
            subprocess.run([*tmux, "-f", str(conf), "new-session", "-d", "-x", str(cols),
                            "-y", str(lines), "-s", "s",
                            # tmux answers the cursor requests in the stream;
                            # the pane's line must not echo the answers.
                            f"stty -echo; cat {feed}; tmux -S {sock} wait-for -S fed; "
                            "sleep 600"],
                           env=env, check=True, timeout=30)
            subprocess.run([*tmux, "wait-for", "fed"], env=env, check=True, timeout=30)
            out = subprocess.run([*tmux, "capture-pane", "-p", "-e", "-N", "-t", "s"], env=env,
                                 check=True, capture_output=True, timeout=30).stdout
        finally:
            subprocess.run([*tmux, "kill-server"], env=env, capture_output=True)
        return cls(cls._parse(out.decode("utf-8"), cols, lines))

    @staticmethod
    def _parse(text, cols, lines):
        import re
        rows = []
        fg = bg = None  # capture-pane carries attributes from line to line
        bold = blink = False
        for line in text.split("\n")[:lines]:
            row = []
            for part in re.split(r"(\x1b\[[0-9;]*m)", line):
                if part.startswith("\x1b["):
                    codes = [int(x) if x else 0 for x in part[2:-1].split(";")]
                    i = 0
                    while i < len(codes):
                        c = codes[i]
                        if c == 0:
                            fg = bg = None
                            bold = blink = False
                        elif c == 1:
                            bold = True
                        elif c == 22:
                            bold = False
                        elif c == 5:
                            blink = True
                        elif c == 25:
                            blink = False
                        elif 30 <= c <= 37:
                            fg = _DOS_OF_ANSI[c - 30]
                        elif 90 <= c <= 97:
                            fg = _DOS_OF_ANSI[c - 90] + 8
                        elif c == 39:
                            fg = None
                        elif 40 <= c <= 47:
                            bg = _DOS_OF_ANSI[c - 40]
                        elif c == 49:
                            bg = None
                        elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                            n = codes[i + 2]
                            v = _DOS_OF_ANSI[n % 8] + (8 if n >= 8 else 0) if n < 16 else n
                            if c == 38:
                                fg = v
                            else:
                                bg = v
                            i += 2
                        i += 1
                    continue
                for ch in part:
                    shown = fg
                    if bold and fg is not None and fg < 8:
                        shown = fg + 8
                    elif bold and fg is None:
                        shown = 15
                    row.append(Cell(ch, shown, bg, blink))
            while len(row) < cols:
                row.append(Cell(" "))
            rows.append(row[:cols])
        while len(rows) < lines:
            rows.append([Cell(" ") for _ in range(cols)])
        return rows
