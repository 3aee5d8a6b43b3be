"""The caller at the far end of the tester's link: a terminal on a pty, a
socket or a TCP port that records what it gets and answers the ANSI probe,
and the screen a real terminal emulator (tmux) would draw from those bytes."""
import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path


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

# The bytes of a run whose upload is missing: its end is fixed, so the whole
# stream the caller gets is known.
REQUEST = CURSOR_REQUEST + b"\b\b\b\b"
MISSING = "C:\\UP\\NOPE.ZIP"
PLAIN_BANNER = b"Please Wait while the file is scanned by...\n\rVOK Quorvex Version 5.0\n\r\n\r"
PLAIN_MISSING = b"Unable to locate the file... Please inform the SYSOP.\n\r"
UPPER = b"\x1b[40m\x1b[2J\x1b[2;1H"
LOWER = b"\x1b[40m\x1b[39m\x1b[13;36H"
ANSI_END = (b"\x1b[0m\x1b[13;11H\x1b[0;1;33mNow testing your upload"
            b"\x1b[14;1H\x1b[0;1mThe Test Board"
            b"\x1b[24;1H\x1b[31mFile to be tested was not found... Please inform the sysop.")


def split_requests(data):
    n = 0
    while data.startswith(REQUEST):
        data = data[len(REQUEST):]
        n += 1
    return n, data


def assert_ansi_stream(data):
    """Requests, then the picture's two halves, the caption, the board name and
    the missing-upload message; nothing else."""
    n, rest = split_requests(data)
    assert rest.startswith(UPPER)
    assert rest.count(LOWER) == 1
    assert rest.endswith(ANSI_END)
    assert CURSOR_REQUEST not in rest
    return n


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
