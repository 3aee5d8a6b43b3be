"""Today's callers: a door that connects back to the board's port, a raw
telnet line, a UTF-8 terminal (told, or learnt at the probe), and a door run
on a pty whose standard error is the caller's screen too. The texts, marks and
timings are the ones every caller gets; only the bytes on the wire differ. A hostile caller (floods, endless
telnet subnegotiation, absurd probe answers) changes neither verdict nor files."""
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from boardlib import BIN, fake_archive, install_script_tool
from callerlib import (MISSING, PLAIN_BANNER, PLAIN_MISSING, REQUEST, Screen, Terminal,
                       assert_ansi_stream, split_requests)
from kitlib import evil_zip, kit_board

IAC, SB, SE = 0xFF, 0xFA, 0xF0
WILL, WONT, DO, DONT = 0xFB, 0xFC, 0xFD, 0xFE
ECHO, SGA, TTYPE, NAWS = 1, 3, 24, 31
# The drawing is chosen from the time of day: a frozen clock gives two runs
# the same one.
FROZEN = ["-f", "2026-01-01 12:00:00"]
FROZEN_ENV = {"FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def telnet_split(wire):
    """The data of a telnet stream (IAC IAC as one 0xFF) and its commands."""
    data, commands = bytearray(), []
    i = 0
    while i < len(wire):
        b = wire[i]
        if b != IAC:
            data.append(b)
            i += 1
        elif wire[i + 1] == IAC:
            data.append(IAC)
            i += 2
        elif wire[i + 1] in (WILL, WONT, DO, DONT):
            commands.append(bytes(wire[i:i + 3]))
            i += 3
        elif wire[i + 1] == SB:
            end = wire.index(bytes([IAC, SE]), i)
            commands.append(bytes(wire[i:end + 2]))
            i = end + 2
        else:
            commands.append(bytes(wire[i:i + 2]))
            i += 2
    return bytes(data), commands


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def passing_upload(board):
    inner = fake_archive("arj", {"A.TXT": b"a"})
    return board.upload("GOOD.ZIP", fake_archive("zip", {"README.TXT": b"hi", "IN.ARJ": inner}))


# --- connecting back ------------------------------------------------------------

@pytest.mark.parametrize("suffix", ["", "+telnet"])
def test_connect_back_caller_gets_the_ansi_screen(board, suffix):
    term = Terminal(transport="tcp", suffix=suffix)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    assert "Sending user's opening screen" in r.out
    wire = bytes(term.data)
    data, commands = telnet_split(wire)
    if suffix:
        # Nobody spoke first on a line we opened: the tester opens as a telnet
        # server, so a plain client neither echoes the probe's answer nor
        # stays in line mode.
        offers = bytes([IAC, WILL, ECHO, IAC, WILL, SGA])
        assert commands == [offers[:3], offers[3:]]
        assert wire.startswith(offers)
    else:
        assert commands == []
    assert assert_ansi_stream(data) in (1, 2)


def test_refused_connection_is_no_caller(board):
    r = board.run(MISSING, "1", env={"VOK_COM1": "tcp:127.0.0.1:%d" % closed_port()})
    assert r.code == 0
    assert "Sending user's opening screen" not in r.out
    assert r.out.splitlines()[-1] == MISSING + " Does Not Exist!"
    assert r.seconds < 3  # refused at once: no probe, no pauses


@pytest.mark.parametrize("suffix", ["", "+telnet"])
def test_connect_back_caller_who_hangs_up(board, suffix):
    term = Terminal(transport="tcp", suffix=suffix, stop_reading="hang up")
    r = board.run(passing_upload(board), "1", caller=term)
    assert r.code == 0
    assert r.out.splitlines()[-1] == "All VOK Quorvex activity is complete. "
    assert r.seconds < 8


class KeyingCaller:
    """A caller on the board's port who answers the probe, presses a key once
    the screen has begun, then reads nothing more until the tester has ended.
    A small window keeps most of the screen in the tester's kernel."""

    def __init__(self):
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.env = {"VOK_COM1": "tcp:127.0.0.1:%d" % self._listener.getsockname()[1]}
        self.pass_fds = ()
        self.data = bytearray()
        self._conn = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self._listener.settimeout(30)
        self._conn, _ = self._listener.accept()
        self._conn.settimeout(30)
        answered = False
        while b"\x1b[2J" not in self.data:
            chunk = self._conn.recv(256)
            if not chunk:
                return
            self.data.extend(chunk)
            if not answered and REQUEST in self.data:
                self._conn.sendall(b"\x1b[1;1R")
                answered = True
        self._conn.sendall(b"x")

    def close(self):
        self._thread.join(30)
        self._listener.close()
        while True:
            try:
                chunk = self._conn.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            self.data.extend(chunk)
        self._conn.close()


def test_connect_back_caller_gets_the_whole_screen_when_a_key_is_left_unread(board):
    # A TCP connection closed with unread input is reset, and what the
    # caller had not yet taken would be thrown away.
    term = KeyingCaller()
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    assert assert_ansi_stream(bytes(term.data)) in (1, 2)


def test_connect_back_output_that_is_never_read_is_waited_for_ten_seconds(board):
    # TCP counts what the caller has not acknowledged: a caller whose window
    # stays shut never lets the output drain.
    term = Terminal(transport="tcp", stop_reading="answered", sndbuf=2048)
    r = board.run(passing_upload(board), "1", caller=term)
    assert r.code == 0
    assert r.out.splitlines()[-1] == "All VOK Quorvex activity is complete. "
    assert 10 <= r.seconds < 16


# --- raw telnet -----------------------------------------------------------------

OFFERS = bytes([IAC, DO, NAWS, IAC, WILL, TTYPE, IAC, SB, TTYPE, 1, IAC, SE, IAC, DO, ECHO,
                IAC, WILL, SGA, IAC, 0xF1])
ANSWERS = [bytes([IAC, WONT, NAWS]), bytes([IAC, DONT, TTYPE]), bytes([IAC, WILL, ECHO]),
           bytes([IAC, DO, SGA])]


def test_telnet_negotiation_is_answered_and_is_no_answer_to_the_probe(board):
    # The caller's client negotiates at once but never answers a cursor
    # request: a plain-text caller, five requests, the same texts.
    term = Terminal(answer=None, transport="tcp", suffix="+telnet", greeting=OFFERS)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    data, commands = telnet_split(bytes(term.data))
    assert data == REQUEST * 5 + PLAIN_BANNER + PLAIN_MISSING
    assert commands == ANSWERS
    assert 5.0 <= r.seconds < 8


def test_telnet_doubles_0xff_and_takes_a_split_answer(board):
    # BOARDNAME with a CP437 0xFF (a no-break space); the report arrives in
    # pieces around negotiation, as from a client that negotiates late.
    subprocess.run([str(BIN / "vokpatch"), str(board.exe), b"BOARDNAME=Board\xff"], check=True,
                   capture_output=True)
    report = b"\x1b[1;" + bytes([IAC, WILL, NAWS]) + b"1" + bytes([IAC, 0xF1]) + b"R"
    term = Terminal(transport="socket", suffix="+telnet", report=report)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    wire = bytes(term.data)
    assert b"\x1b[14;1H\x1b[0;1mBoard\xff\xff\x1b[24;1H" in wire
    data, commands = telnet_split(wire)
    assert set(commands) == {bytes([IAC, DONT, NAWS])}
    n, rest = split_requests(data)
    assert n in (1, 2) and rest.startswith(b"\x1b[40m\x1b[2J")
    assert rest.count(b"\xff") == 1


# --- UTF-8 terminals ------------------------------------------------------------

def frozen_run(board, path, transport="socket", **term_kw):
    term = Terminal(transport=transport, **term_kw)
    r = board.run(path, "1", caller=term, faketime=FROZEN, env=FROZEN_ENV)
    assert r.code == 0
    return split_requests(bytes(term.data))[1]


def cells(screen):
    return [[(c.ch, None if c.ch == " " else c.fg, c.bg, c.blink) for c in row]
            for row in screen.rows]


@pytest.mark.parametrize("transport", ["socket", "pty"])
def test_utf8_terminal_shows_the_cp437_screen_cell_for_cell(board, tmp_path, transport):
    path = passing_upload(board)
    cp437 = frozen_run(board, path)
    utf8 = frozen_run(board, path, transport, suffix="+utf8")
    # Exactly the CP437 stream, each character in its UTF-8 form.
    assert utf8 == cp437.decode("cp437").encode("utf-8")
    assert b"\xdc" in cp437 and max(cp437) >= 0xB0
    seen_cp437 = Screen.of(cp437, tmp_path)
    seen_utf8 = Screen.of(utf8, tmp_path, encoding="utf-8")
    assert cells(seen_utf8) == cells(seen_cp437)
    # And it is the passed run's picture: both panels' lamps passed, the fields filled.
    assert seen_utf8.text(5, 38, 45) == "GOOD.ZIP" and seen_utf8.cell(5, 38).fg == 14
    assert seen_utf8.text(16, 38, 49) == "  Finished  "
    for row in (7, 8, 9, 10, 11, 18, 19, 20, 21, 22):
        for col in (56, 57, 58, 67, 68):
            c = seen_utf8.cell(row, col)
            assert (c.ch, c.fg, c.bg, c.blink) == ("▄", 1, 7, False), (row, col)
    assert seen_utf8.text(7, 38, 46) == "CRC Tests" and seen_utf8.cell(2, 36).ch == "┌"


class ColumnTerminal:
    """A caller's terminal that answers cursor requests with the column it
    has counted since the last carriage return: one per byte (a CP437
    terminal) or one per UTF-8 character."""

    def __init__(self, utf8):
        self.utf8 = utf8
        self.ours, far = socket.socketpair()
        self.far = far.detach()
        self.env = {"VOK_COM1": "fd:%d+auto" % self.far}
        self.pass_fds = (self.far,)
        self.data = bytearray()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        col, esc = 1, b""
        while True:
            try:
                chunk = self.ours.recv(65536)
            except ConnectionResetError:  # the tester left an answer unread: its end is gone
                return
            if not chunk:
                return
            self.data.extend(chunk)
            for b in chunk:
                if esc:
                    esc += bytes([b])
                    if len(esc) > 2 and 0x40 <= b <= 0x7E:
                        if esc == b"\x1b[6n":
                            self.ours.send(b"\x1b[1;%dR" % col)
                        esc = b""
                elif b == 0x1B:
                    esc = b"\x1b"
                elif b == 0x0D:
                    col = 1
                elif b == 0x08:
                    col = max(1, col - 1)
                elif b >= 0x20 and not (self.utf8 and 0x80 <= b < 0xC0):
                    col += 1

    def close(self):
        os.close(self.far)  # the tester has ended: what it sent is read to the end
        self._thread.join(5)
        self.ours.close()


@pytest.mark.parametrize("utf8", [True, False])
def test_auto_learns_the_terminal_at_the_probe(board, utf8):
    term = ColumnTerminal(utf8)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    data = bytes(term.data)
    n, rest = split_requests(data)
    check = b"\x1b[s\r\x1b[6n\xc2\xa0\x1b[6n\r  \x1b[u"
    assert rest.startswith(check)
    assert_ansi_stream(data.replace(check, b""))
    picture = rest[len(check):]
    if utf8:
        assert b"\xe2\x96\x84" in picture and b"\xdc" not in picture
    else:
        assert b"\xdc" in picture and b"\xe2" not in picture
    assert r.seconds < 4


# --- a door on a pty: the caller's screen in a real terminal ---------------------

pytestmark_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


def tmux_caller(tmp_path, board, argv, env):
    """Runs argv as a door in an 80x25 tmux pane: stdin, stdout and stderr
    are the pane's pty. Returns the pane's screen once the door has ended."""
    work = tmp_path / "pane"
    work.mkdir()
    sock = str(work / "sock")
    conf = work / "conf"
    conf.write_text("set -g status off\n")
    tenv = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8",
            "TERM": "xterm-256color", "HOME": str(work)}
    script = work / "door.sh"
    exports = "".join("export %s='%s'\n" % (k, v) for k, v in env.items())
    script.write_text("cd '%s'\n%s%s\nrc=$?\necho $rc > '%s'\ntmux -S %s wait-for -S done\n"
                      "sleep 600\n" % (board.drives["C"], exports,
                                       " ".join("'%s'" % a for a in argv), work / "rc", sock))
    tmux = ["tmux", "-S", sock]
    try:
        subprocess.run([*tmux, "-f", str(conf), "new-session", "-d", "-x", "80", "-y", "25",
                        "-s", "s", "sh " + str(script)], env=tenv, check=True, timeout=30)
        subprocess.run([*tmux, "wait-for", "done"], env=tenv, check=True, timeout=60)
        # The pane may still be taking in the door's last bytes: read it
        # until it stays the same.
        out = None
        for _ in range(50):
            time.sleep(0.05)
            again = subprocess.run([*tmux, "capture-pane", "-p", "-e", "-N", "-t", "s"],
                                   env=tenv, check=True, capture_output=True, timeout=30).stdout
            if again == out:
                break
            out = again
    finally:
        subprocess.run([*tmux, "kill-server"], env=tenv, capture_output=True)
    return int((work / "rc").read_text()), Screen(Screen._parse(out.decode("utf-8"), 80, 25))


@pytestmark_tmux
@pytest.mark.parametrize("console_log", [True, False])
def test_door_on_a_pty_shows_the_caller_only_the_status_screen(board, tmp_path, console_log):
    path = passing_upload(board)
    reference = Screen.of(frozen_run(board, path), tmp_path)
    install_script_tool(board, "SCAN.EXE", "print('SCANNER BANNER', flush=True)")
    log = tmp_path / "console.txt"
    env = {k: v for k, v in board.env(FROZEN_ENV).items() if k not in ("PATH", "HOME")}
    env.update({"VOK_COM1": "stdio+auto", "LANG": "C.UTF-8"})
    env.pop("NO_COLOR")
    if console_log:
        env["VOK_CONSOLE_LOG"] = str(log)
    code, seen = tmux_caller(tmp_path, board, ["faketime", *FROZEN, str(board.exe), path, "1"], env)
    assert code == 0
    # tmux is a UTF-8 terminal: +auto found it so, and nothing but the
    # status screen reached it.
    assert cells(seen) == cells(reference)
    assert seen.text(5, 38, 45) == "GOOD.ZIP" and seen.text(16, 38, 49) == "  Finished  "
    if console_log:
        lines = log.read_bytes().decode("cp437").splitlines()
        assert "Sending user's opening screen" in lines
        assert lines[-1] == "All VOK Quorvex activity is complete. "
        assert "SCANNER BANNER" in lines  # what the programs it starts write goes there too
    else:
        assert not log.exists()


# --- hostile callers ---------------------------------------------------------

def hostile_caller(kind, sock, stop):
    """What a caller may send instead of keys; none of it may change the
    verdict or hold the run."""
    import random
    import select
    rnd = random.Random(kind)
    if kind == "half close":
        sock.shutdown(socket.SHUT_WR)
    sock.setblocking(False)
    sent = 0
    while not stop.is_set():
        if kind == "flood":
            burst = bytes(rnd.randrange(256) for _ in range(4096))
        elif kind == "endless subnegotiation":
            burst = bytes([IAC, SB, 24]) if sent == 0 else b"x" * 4096
        elif kind == "negotiation flood":
            burst = bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, WILL, 24, IAC, WILL, 31] * 300)
        elif kind == "probe answered with huge numbers":
            burst = b"\x1b[99999999999999999999;99999999999999999999R\x1b[-1;-1R\x1b[0;0R"
        elif kind == "escape sequences":
            burst = b"\x1b[2J\x1b]0;title\x07\x1bc\x03\x1a\x04\x00\x1b[6n\x1b[" * 50
        else:
            burst = b""
        if burst:
            try:
                sent += sock.send(burst)
            except BlockingIOError:
                pass
            except OSError:
                return
        if select.select([sock], [], [], 0.005)[0]:
            try:
                sock.recv(65536)
            except OSError:
                pass


@pytest.mark.parametrize("kind,telnet", [
    ("flood", False), ("flood", True), ("endless subnegotiation", True),
    ("negotiation flood", True), ("probe answered with huge numbers", False),
    ("escape sequences", False), ("half close", False),
])
def test_a_hostile_caller_changes_neither_verdict_nor_files(tmp_path, kind, telnet):
    b = kit_board(tmp_path)
    up = evil_zip(b)
    ours, theirs = socket.socketpair()
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    stop = threading.Event()
    t = threading.Thread(target=hostile_caller, args=(kind, ours, stop), daemon=True)
    t.start()
    env = {"VOK_KIT_TIMEOUT": "60",
           "VOK_COM1": f"fd:{theirs.fileno()}" + ("+telnet" if telnet else "")}
    try:
        r = b.run("C:\\UP\\EVIL.ZIP", "1", env=env, pass_fds=(theirs.fileno(),), timeout=240)
    finally:
        stop.set()
        t.join(5)
        ours.close()
        theirs.close()
    assert r.code == 10 and not up.exists(), r.out[-1500:]
    assert b.host("C:\\SYSOP\\EVIL.VIR").exists()
    assert b.workspaces() == []
