"""The caller link: whether a caller is on line, the ANSI probe, the bytes that
reach the caller's terminal over a pty or a socket, and callers who stop
reading or hang up.

The upload is missing in most runs: its end is fixed, so the whole byte stream
the caller gets is known."""
import pytest

from boardlib import fake_archive, install_script_tool
from callerlib import (MISSING, PLAIN_BANNER, PLAIN_MISSING, REQUEST, UPPER, Terminal,
                       assert_ansi_stream, split_requests)


@pytest.mark.parametrize("answer, transport, requests", [
    ("now", "pty", (1, 2)),     # seen at once, or at the check after the next request
    (0.2, "pty", (2,)),         # the first check finds nothing; the second the answer
    (b"x", "pty", (1, 2)),      # a key pressed during the probe counts as an answer
    ("now", "socket", (1, 2)),  # fd:N, a socket inherited from the board
])
def test_terminal_that_answers_gets_the_ansi_screen(board, answer, transport, requests):
    term = Terminal(answer=answer, transport=transport)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    assert assert_ansi_stream(bytes(term.data)) in requests
    assert "Sending user's opening screen" in r.out
    assert r.seconds < 4


@pytest.mark.parametrize("suffix", ["", "+auto"])
def test_terminal_that_never_answers_gets_plain_text(board, suffix):
    # The pty starts in its cooked modes: a translated "\n" would arrive as "\r\n".
    # Learning UTF-8 (+auto) adds nothing for a terminal that never answered.
    term = Terminal(answer=None, suffix=suffix)
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    assert bytes(term.data) == REQUEST * 5 + PLAIN_BANNER + PLAIN_MISSING
    assert 5.0 <= r.seconds < 8


@pytest.mark.parametrize("digit, port_path", [
    ("0", None),             # a driver present, but COMPORT "0": port 255, no caller
    ("3", None),             # no VOK_COM3: no driver for the third port
    ("1", "/no/such/tty"),   # a port that cannot be opened has no driver
])
def test_local_runs_send_nothing(board, digit, port_path):
    term = Terminal(answer="now")  # on VOK_COM1
    if port_path:
        term.env = {"VOK_COM1": port_path}
    r = board.run(MISSING, digit, caller=term)
    assert r.code == 0
    assert bytes(term.data) == b""  # not even a probe
    assert "Sending user's opening screen" not in r.out
    assert r.out.splitlines()[-1] == MISSING + " Does Not Exist!"


@pytest.mark.parametrize("transport", ["pty", "socket"])
def test_caller_who_hangs_up_leaves_the_run_going(board, transport):
    # EIO on the pty, EPIPE on the socket: the rest of the sends are dropped
    # and nothing waits for them. (A pty's hang-up also discards the answer,
    # so there the probe makes its five tries.)
    term = Terminal(answer="now", transport=transport, stop_reading="hang up")
    r = board.run(MISSING, "1", caller=term)
    assert r.code == 0
    assert r.out.splitlines()[-1] == MISSING + " Does Not Exist!"
    assert r.seconds < 8


def passing_upload(board):
    return board.upload("GOOD.ZIP", fake_archive("zip", {"README.TXT": b"hello"}))


def test_output_that_never_drains_is_waited_for_ten_seconds(board):
    # The caller reads the probe and answers, then reads nothing: the socket
    # holds the rest, so the output never counts as empty.
    path = passing_upload(board)
    term = Terminal(answer="now", transport="socket", stop_reading="answered")
    r = board.run(path, "1", caller=term)
    assert r.code == 0
    assert r.out.splitlines()[-1] == "All VOK Quorvex activity is complete. "
    assert 10 <= r.seconds < 16  # the ten seconds of the drain (and the probe's pause, when taken)
    n, rest = split_requests(bytes(term.data))
    assert rest.startswith(UPPER) and b"Now testing your upload" in rest


def test_caller_stopped_in_the_opening_screen_is_lost_after_thirty_seconds(board):
    # A small socket buffer fills in the middle of the picture. After 30 s
    # without a byte taken the caller counts as lost; the run goes on, and the
    # drain does not wait for a lost caller.
    path = passing_upload(board)
    term = Terminal(answer="now", transport="socket", stop_reading="answered", sndbuf=4096)
    r = board.run(path, "1", caller=term)
    assert r.code == 0
    assert r.out.splitlines()[-1] == "All VOK Quorvex activity is complete. "
    assert 30 <= r.seconds < 37
    n, rest = split_requests(bytes(term.data))
    assert rest.startswith(UPPER)
    assert b"Now testing your upload" not in rest  # the rest of the screen was dropped


def run_on_stdio(board, path):
    # A board that runs its doors on a pty hands the caller over as stdin and
    # stdout.
    import os
    import subprocess
    term = Terminal(answer="now")
    line = os.open(term.env["VOK_COM1"], os.O_RDWR | os.O_NOCTTY)
    try:
        p = subprocess.run([str(board.exe), path, "1"], env=board.env({"VOK_COM1": "stdio"}),
                           cwd=str(board.drives["C"]), stdin=line, stdout=line,
                           stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(line)
        term.close()
    return p.returncode, bytes(term.data), p.stderr.decode("cp437").splitlines()


def test_caller_on_stdio_and_the_console_on_stderr(board):
    code, data, console = run_on_stdio(board, MISSING)
    assert code == 0
    assert_ansi_stream(data)
    assert "Sending user's opening screen" in console
    assert console[-1] == MISSING + " Does Not Exist!"


def test_programs_started_with_the_caller_on_stdio_write_to_the_console(board):
    install_script_tool(board, "SCAN.EXE", "print('SCANNER BANNER', flush=True)\n"
                                           "print('STDIN:' + repr(sys.stdin.read()))")
    code, data, console = run_on_stdio(board, passing_upload(board))
    assert code == 0
    assert b"SCANNER BANNER" not in data
    assert "SCANNER BANNER" in console and "STDIN:''" in console
    assert console[-1] == "All VOK Quorvex activity is complete. "


@pytest.mark.parametrize("args", [(), ("TEST.ZIP",)])
def test_bad_command_line_sends_the_caller_only_the_probe(board, args):
    board.configure(COMPORT="1")  # no port digit without a first parameter
    term = Terminal(answer="now")
    r = board.run(*args, caller=term)
    assert r.code == 0
    n, rest = split_requests(bytes(term.data))
    assert n in (1, 2) and rest == b""
    assert "Sending user's opening screen" not in r.out
    assert ("Testing  " + "".join(args)).rstrip() in [l.rstrip() for l in r.out.splitlines()]
