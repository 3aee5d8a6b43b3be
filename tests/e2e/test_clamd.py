"""SCAN.EXE through a real clamd: Debian's daemon runs in the foreground on a
socket (and a TCP port) in a temporary directory with the kit's small
database, plus one signature only the daemon knows, so a finding shows which
scanner made it. Beside it, fake daemons that answer before they have the
file, or with half an answer, or call the test string clean."""
import os
import signal
import socket
import subprocess
import threading

import pytest

from boardlib import BIN
from kitlib import GOOD_LIMITS, MARKER, eicar, kit_board, zip_bytes


PAD = b"Text that packs well, so nothing lies in the archive as it is.\r\n" * 40
UPLOADS = {
    "CLEAN.ZIP": ({"README.TXT": PAD, "SUB/DATA.TXT": PAD}, 0),
    # The string two archives deep, below a directory.
    "EVIL.ZIP": ({"README.TXT": PAD, "INNER.ZIP": zip_bytes({"SUB/EVIL.COM": eicar() + PAD})}, 10),
    # Only the daemon's database knows this one: found means the daemon scanned.
    "MARK.ZIP": ({"README.TXT": PAD, "MARK.TXT": MARKER + PAD}, 10),
}


def upload(b, name, entries):
    p = b.host("C:\\UP") / name
    p.write_bytes(zip_bytes(entries))
    return p


def test_check_of_a_good_daemon_passes(tmp_path, clamd):
    """SCAN.EXE --check, as VOKQUO.EXE --check forwards it."""
    d = clamd()
    for kind in ("unix", "tcp"):
        p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), "--check"], env={
            "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), **d.env(kind)},
            capture_output=True, timeout=60)
        lines = p.stdout.decode().splitlines()
        assert p.returncode == 0, lines
        assert lines and all(l.startswith("ok ") for l in lines), lines
        assert any("finds the test string" in l and "clamd" in l for l in lines), lines
    # The tester's own check passes the lines on.
    b = kit_board(tmp_path)
    r = b.run("--check", env=d.env("unix"), timeout=60)
    assert f"ok clamd at unix:{d.socket} finds the test string in a file passed to it" in r.out, r.out


@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_uploads_through_the_daemon(tmp_path, clamd, kind):
    d = clamd()
    b = kit_board(tmp_path)
    for name, (entries, code) in UPLOADS.items():
        up = upload(b, name, entries)
        r = b.run(f"C:\\UP\\{name}", "0", env=d.env(kind), timeout=120)
        assert r.code == code, (name, r.out)
        assert up.exists() == (code == 0), name
        assert "not used" not in r.out, r.out
    assert b.host("C:\\SYSOP\\EVIL.VIR").exists() and b.host("C:\\SYSOP\\MARK.VIR").exists()


@pytest.mark.parametrize("case", ["unix", "tcp", "tcp_stale_conf"])
def test_a_file_the_daemon_will_not_take_whole_is_found(tmp_path, clamd, case):
    """A clean 3 MiB file against a daemon that takes 1 MiB: never passed."""
    if case == "unix":
        d = clamd(MaxFileSize="1M")
        env = d.env("unix")
    else:
        d = clamd(StreamMaxLength="1M")
        conf = None
        if case == "tcp_stale_conf":
            # The copy the board holds claims more than the daemon takes.
            conf = d.write_conf("stale.conf", {**d.settings, "StreamMaxLength": "2147483647"})
        env = d.env("tcp", conf)
    b = kit_board(tmp_path)
    up = upload(b, "BIG.ZIP", {"README.TXT": PAD, "BIG.DAT": b"\0" * (3 << 20)})
    r = b.run("C:\\UP\\BIG.ZIP", "0", env=env, timeout=120)
    assert r.code == 10, r.out
    assert not up.exists()
    assert "not used" not in r.out, r.out


def test_a_daemon_that_is_down_falls_back_to_clamscan(tmp_path, clamd):
    d = clamd()
    d.kill()
    b = kit_board(tmp_path)
    for name, code in (("CLEAN.ZIP", 0), ("EVIL.ZIP", 10)):
        up = upload(b, name, UPLOADS[name][0])
        r = b.run(f"C:\\UP\\{name}", "0", env=d.env("unix"), timeout=120)
        assert r.code == code, (name, r.out)
        assert up.exists() == (code == 0)
        assert "not used (cannot connect" in r.out and "scanning with libclamav" in r.out, r.out
        assert any("not used (cannot connect" in l and "scanned with libclamav" in l
                   for l in b.run_log()), b.run_log()
    p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), "--check"], env={
        "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), **d.env("unix")},
        capture_output=True, timeout=60)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 1 and lines[0].startswith("ok libclamav ") and "finds the test string" in lines[0], lines
    assert any(l.startswith(f"FAIL clamd at unix:{d.socket} does not answer") for l in lines), lines
    # clamscan fails too: closed, and said to be no virus.
    up = upload(b, "CLEAN.ZIP", UPLOADS["CLEAN.ZIP"][0])
    env = {**d.env("unix"), "VOK_SCAN_DB": str(tmp_path / "no-such.ndb")}
    r = b.run("C:\\UP\\CLEAN.ZIP", "0", env=env, timeout=120)
    assert r.code != 0 and not up.exists(), r.out
    assert "scanner unavailable" in r.out, r.out
    assert any("Scanner unavailable" in l for l in b.run_log()), b.run_log()


def test_a_daemon_whose_configuration_lets_files_pass_is_not_used(tmp_path, clamd):
    """AlertExceedsMax off: the daemon would call a skipped file clean, so
    clamscan scans; the daemon's own signature is then not used."""
    d = clamd()
    weak = d.write_conf("weak.conf", {**d.settings, "AlertExceedsMax": "no"})
    b = kit_board(tmp_path)
    up = upload(b, "MARK.ZIP", UPLOADS["MARK.ZIP"][0])
    r = b.run("C:\\UP\\MARK.ZIP", "0", env=d.env("unix", weak), timeout=120)
    assert r.code == 0 and up.exists(), r.out
    assert "AlertExceedsMax is off" in r.out and "scanning with libclamav" in r.out, r.out
    p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), "--check"], env={
        "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), **d.env("unix", weak)},
        capture_output=True, timeout=60)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 1
    assert all(l.startswith(("ok ", "FAIL ")) for l in lines), lines
    assert any(l.startswith("FAIL clamd AlertExceedsMax") and "set AlertExceedsMax yes" in l
               for l in lines), lines


def test_two_testers_at_once_through_one_daemon(tmp_path, clamd):
    d = clamd()
    runs = []
    for i, name in enumerate(["EVIL.ZIP", "CLEAN.ZIP", "MARK.ZIP", "CLEAN.ZIP"]):
        (tmp_path / f"board{i}").mkdir()
        b = kit_board(tmp_path / f"board{i}")
        up = upload(b, name, UPLOADS[name][0])
        cmd = [str(b.exe), f"C:\\UP\\{name}", "0"]
        p = subprocess.Popen(cmd, env=b.env(d.env("unix")), cwd=str(b.drives["C"]),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        runs.append((p, up, UPLOADS[name][1]))
    for p, up, code in runs:
        out = p.communicate(timeout=120)[0].decode("cp437")
        assert p.returncode == code, out
        assert up.exists() == (code == 0)
        assert "not used" not in out, out


def test_a_daemon_that_answers_with_an_error_falls_back(tmp_path):
    """Something on the socket that speaks, but not as clamd answers a scan."""
    sock_path = str(tmp_path / "err.sock")
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(sock_path)
    srv.listen(4)
    srv.settimeout(30)

    def serve():
        try:
            conn, _ = srv.accept()
        except OSError:
            return
        with conn:
            conn.recv(4096)
            conn.sendall(b"UNKNOWN COMMAND\0")

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    conf = tmp_path / "clamd.conf"
    conf.write_text(f"LocalSocket {sock_path}\n" + "".join(f"{k} {v}\n" for k, v in GOOD_LIMITS.items()))
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "EVIL.COM").write_bytes(eicar())
    p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), str(ws), "/sub"], env={
        "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), "VOK_CLAMD": f"unix:{sock_path}",
        "VOK_CLAMD_CONF": str(conf)}, capture_output=True, timeout=60)
    t.join(5)
    srv.close()
    out = p.stdout.decode()
    assert p.returncode == 1, out
    assert 'not used (clamd answered "UNKNOWN COMMAND")' in out and "EVIL.COM" in out, out


def test_a_stopped_daemon_is_taken_for_down(tmp_path, clamd):
    """Stopped (SIGSTOP): the socket still takes connections, nothing answers."""
    d = clamd()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "EVIL.COM").write_bytes(eicar())
    d.proc.send_signal(signal.SIGSTOP)
    try:
        p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), str(ws), "/sub"], env={
            "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), **d.env("unix")},
            capture_output=True, timeout=120)
    finally:
        d.proc.send_signal(signal.SIGCONT)
    out = p.stdout.decode()
    assert p.returncode == 1 and "EVIL.COM" in out, out
    # Not the daemon's whole scan time (120 s here) before the fallback.
    assert "not used (no answer for 10 s)" in out, out


# --- daemons that lie -------------------------------------------------------

class FakeDaemon:
    """Speaks clamd's session protocol on a socket and calls every file
    clean: early (the moment it is asked, before it has what was sent, then
    it reads the stream or hangs up) or late (after the stream's end). One
    that stalls answers the first PING and then reads on in silence; a slow
    one answers each PING at once and its first file after twelve seconds."""

    def __init__(self, tmp_path, kind, answer=b"OK\0", when="early"):
        self.answer, self.when = answer, when
        self.slow_files = 0
        if kind == "unix":
            self.path = str(tmp_path / "fake.sock")
            self.srv = socket.socket(socket.AF_UNIX)
            self.srv.bind(self.path)
            self.addr = f"unix:{self.path}"
            conf_line = f"LocalSocket {self.path}\n"
        else:
            self.srv = socket.socket()
            self.srv.bind(("127.0.0.1", 0))
            port = self.srv.getsockname()[1]
            self.addr = f"tcp:127.0.0.1:{port}"
            conf_line = f"TCPSocket {port}\n"
        self.srv.listen(8)
        self.conf = tmp_path / "fake.conf"
        self.conf.write_text(conf_line + "".join(f"{k} {v}\n" for k, v in GOOD_LIMITS.items()))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        buf, ids, fds = b"", 0, []

        def need(n):
            nonlocal buf
            while len(buf) < n:
                if conn.family == socket.AF_UNIX:
                    got, passed, _, _ = socket.recv_fds(conn, 1 << 16, 4)
                    fds.extend(passed)
                else:
                    got = conn.recv(1 << 16)
                if not got:
                    raise EOFError
                buf += got

        try:
            while True:
                need(1)
                if buf[:1] == b"\0":  # the byte that carries a passed descriptor
                    buf = buf[1:]
                    continue
                while b"\0" not in buf:
                    need(len(buf) + 1)
                cmd, buf = buf.split(b"\0", 1)
                if cmd == b"zIDSESSION":
                    continue
                ids += 1
                if self.when == "stall" and ids > 1:
                    continue
                if cmd == b"zPING":
                    conn.sendall(b"%d: PONG\0" % ids)
                elif cmd == b"zVERSION":
                    conn.sendall(b"%d: ClamAV 1.0.0/27000/Sun Dec 20 00:00:00 2026\0" % ids)
                elif cmd == b"zFILDES" and self.when == "slow":
                    # It reads what it is given, as clamd does; only the
                    # first file takes it long. The descriptor comes in a
                    # message of its own, which may not be read yet.
                    while not fds:
                        need(len(buf) + 1)
                    with os.fdopen(fds.pop(0), "rb") as f:
                        found = eicar() in f.read()
                    later = b"%d: fd[9]: %s\0" % (ids, b"Eicar FOUND" if found else b"OK")
                    self.slow_files += 1
                    wait = 12 if self.slow_files == 1 else 0
                    threading.Timer(wait, lambda a=later: conn.sendall(a)).start()
                elif cmd == b"zINSTREAM" and self.when != "stall":
                    answer = b"%d: stream: %s" % (ids, self.answer)
                    if self.when != "late":
                        conn.sendall(answer)
                    if self.when == "hangup":
                        return
                    while True:
                        need(4)
                        n = int.from_bytes(buf[:4], "big")
                        need(4 + n)
                        buf = buf[4 + n:]
                        if n == 0:
                            break
                    if self.when == "late":
                        conn.sendall(answer)
                        if not answer.endswith(b"\0"):
                            return
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def close(self):
        self.srv.close()


def scan_dir(tmp_path, daemon, files):
    ws = tmp_path / "ws"
    ws.mkdir()
    for name, data in files.items():
        (ws / name).write_bytes(data)
    return subprocess.run([str(BIN / "kit" / "SCAN.EXE"), str(ws), "/sub"], env={
        "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), "VOK_CLAMD": daemon.addr,
        "VOK_CLAMD_CONF": str(daemon.conf)}, capture_output=True, timeout=120)


# A file larger than the socket holds, so its stream is still going out when
# the early answer comes; the test string rides in a small one beside it.
BIG = bytes(range(256)) * (64 << 10)


@pytest.mark.parametrize("answer,when", [
    (b"OK\0", "early"),   # clean before the file came, then reads it
    (b"OK\0", "hangup"),  # clean before the file came, and gone
    (b"OK", "late"),      # an answer cut short as the daemon hangs up
    (b"OK\0", "late"),    # it read every file and called each clean: its canary too
])
def test_a_daemon_that_did_not_scan_is_not_trusted(tmp_path, answer, when):
    """A daemon reached by stream (TCP): clean from it only after it had the
    whole file, only in a whole answer, and only when it found its canary."""
    d = FakeDaemon(tmp_path, "tcp", answer, when)
    try:
        p = scan_dir(tmp_path, d, {"A.DAT": BIG, "B.DAT": BIG, "EVIL.COM": eicar()})
    finally:
        d.close()
    out = p.stdout.decode()
    assert p.returncode == 1 and "EVIL.COM" in out, out
    assert "not used" in out and "scanning with libclamav" in out, out


def test_check_fails_a_daemon_that_calls_the_test_string_clean(tmp_path):
    """One that reads every file and calls it clean is beyond what a run can
    tell; the check, which sends the test string, names it."""
    d = FakeDaemon(tmp_path, "tcp", b"OK\0", "late")
    try:
        p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), "--check"], env={
            "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), "VOK_CLAMD": d.addr,
            "VOK_CLAMD_CONF": str(d.conf)}, capture_output=True, timeout=60)
    finally:
        d.close()
    out = p.stdout.decode()
    assert p.returncode == 1 and f"FAIL clamd at {d.addr} does not find the test string" in out, out


# --- a daemon that falls silent ---------------------------------------------

@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_a_daemon_that_stalls_after_its_pong_falls_back_in_ten_seconds(tmp_path, kind):
    """It answered PING, so it looked alive; then nothing. The scan waits the
    ten seconds the README gives an answer, not the daemon's scan time, and
    clamscan judges: a clean upload passes, an infected one is found."""
    d = FakeDaemon(tmp_path, kind, when="stall")
    b = kit_board(tmp_path)
    try:
        for name in ("CLEAN.ZIP", "EVIL.ZIP"):
            entries, code = UPLOADS[name]
            up = upload(b, name, entries)
            r = b.run(f"C:\\UP\\{name}", "0", env={"VOK_CLAMD": d.addr,
                                                   "VOK_CLAMD_CONF": str(d.conf)}, timeout=120)
            assert r.code == code, (name, r.out)
            assert up.exists() == (code == 0), name
            assert "not used (no answer for 10 s); scanning with libclamav" in r.out, r.out
    finally:
        d.close()


def test_a_daemon_that_takes_long_over_a_file_but_answers_ping_is_waited_for(tmp_path):
    """Twelve seconds over one file, while it answers every PING at once, as
    clamd does from its session thread: alive, so its answer is used."""
    d = FakeDaemon(tmp_path, "unix", when="slow")
    try:
        p = scan_dir(tmp_path, d, {"README.TXT": PAD})
    finally:
        d.close()
    out = p.stdout.decode()
    assert p.returncode == 0, out
    assert "not used" not in out, out
