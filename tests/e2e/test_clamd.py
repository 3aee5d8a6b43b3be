"""SCAN.EXE through a real clamd: Debian's daemon runs in the foreground on a
socket (and a TCP port) in a temporary directory with the kit's small
database, plus one signature only the daemon knows, so a finding shows which
scanner made it."""
import io
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import BIN
from test_kit_runs import kit_board
from test_kit_tools import eicar

# Debian puts the daemon in /usr/sbin, which an ordinary user's PATH may lack.
CLAMD = shutil.which("clamd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or "clamd"

MARKER = b"VOK-ONLY-THE-DAEMON-KNOWS-THIS-MARKER"
GOOD_LIMITS = {"AlertExceedsMax": "yes", "MaxFileSize": "2147483647", "MaxScanSize": "4095M",
               "MaxRecursion": "100", "MaxFiles": "100000", "StreamMaxLength": "2147483647"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ping(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(path)
            s.sendall(b"zPING\0")
            return s.recv(16) == b"PONG\0"
    except OSError:
        return False


class Clamd:
    def __init__(self, root, **limits):
        self.dir = root / "clamd"
        (self.dir / "db").mkdir(parents=True)
        shutil.copy(BIN / "kit" / "vok.ndb", self.dir / "db" / "vok.ndb")
        (self.dir / "db" / "daemon.ndb").write_text("VOK.Test.DaemonOnly:0:*:" + MARKER.hex() + "\n")
        self.socket = str(self.dir / "clamd.sock")
        self.port = free_port()
        self.settings = {
            "LocalSocket": self.socket, "TCPSocket": str(self.port), "TCPAddr": "127.0.0.1",
            "DatabaseDirectory": str(self.dir / "db"), "Foreground": "yes",
            "LogFile": str(self.dir / "clamd.log"), **GOOD_LIMITS, **limits}
        self.conf = self.write_conf("clamd.conf", self.settings)
        self.proc = subprocess.Popen([CLAMD, "-c", str(self.conf)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not ping(self.socket):
            assert self.proc.poll() is None, (self.dir / "clamd.log").read_text()
            assert time.monotonic() < deadline, "clamd did not start"
            time.sleep(0.02)

    def write_conf(self, name, settings):
        p = self.dir / name
        p.write_text("".join(f"{k} {v}\n" for k, v in settings.items()))
        return p

    def env(self, kind="unix", conf=None):
        addr = f"unix:{self.socket}" if kind == "unix" else f"tcp:127.0.0.1:{self.port}"
        return {"VOK_CLAMD": addr, "VOK_CLAMD_CONF": str(conf or self.conf), "VOK_KIT_TIMEOUT": "60"}

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


@pytest.fixture
def clamd(tmp_path):
    started = []

    def start(**limits):
        d = Clamd(tmp_path, **limits)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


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
        assert "not used (cannot connect" in r.out and "scanning with clamscan" in r.out, r.out
        assert any("not used (cannot connect" in l and "scanned with clamscan" in l
                   for l in b.run_log()), b.run_log()
    p = subprocess.run([str(BIN / "kit" / "SCAN.EXE"), "--check"], env={
        "PATH": os.environ["PATH"], "TMPDIR": str(tmp_path), **d.env("unix")},
        capture_output=True, timeout=60)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 1 and lines[0].startswith("ok clamscan finds the test string"), lines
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
    assert "AlertExceedsMax is off" in r.out and "scanning with clamscan" in r.out, r.out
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
