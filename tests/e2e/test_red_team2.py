"""A second red team: hostile daemons, callers, nodes and wiring around the
tester, with the real kit and the real binaries. One oracle: an upload
carrying the test string never ends 0 while it is still in the upload area."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN, oracle
from test_clamd import GOOD_LIMITS, zip_bytes
from test_kit_runs import KIT_SETTINGS, kit_board
from test_kit_tools import eicar
from test_vokterm_jobs import batch_board, report


class FakeDaemon:
    """Speaks clamd's session protocol on a socket and calls every file
    clean: early (the moment it is asked, before it has what was sent, then
    it reads the stream or hangs up) or late (after the stream's end)."""

    def __init__(self, tmp_path, kind, answer=b"OK\0", when="early"):
        self.answer, self.when = answer, when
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
        buf, ids = b"", 0

        def need(n):
            nonlocal buf
            while len(buf) < n:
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
                if cmd == b"zPING":
                    conn.sendall(b"%d: PONG\0" % ids)
                elif cmd == b"zVERSION":
                    conn.sendall(b"%d: ClamAV 1.0.0/27000/Sun Dec 20 00:00:00 2026\0" % ids)
                elif cmd == b"zINSTREAM":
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
])
def test_a_daemon_that_did_not_scan_is_not_trusted(tmp_path, answer, when):
    """A daemon reached by stream (TCP): clean from it only after it had the
    whole file, and only in a whole answer."""
    d = FakeDaemon(tmp_path, "tcp", answer, when)
    try:
        p = scan_dir(tmp_path, d, {"A.DAT": BIG, "B.DAT": BIG, "EVIL.COM": eicar()})
    finally:
        d.close()
    out = p.stdout.decode()
    assert p.returncode == 1 and "EVIL.COM" in out, out
    assert "not used" in out and "scanning with clamscan" in out, out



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


README = b"Nothing to see here.\r\n" * 50


def evil_zip(b, name="EVIL.ZIP", evil=True):
    entries = {"README.TXT": README, **({"SUB/EVIL.COM": eicar() + README} if evil else {})}
    p = b.host("C:\\UP") / name
    p.write_bytes(zip_bytes(entries))
    return p


# Host settings a sysop may get wrong, each in the environment and in a
# vokhost.conf written with a byte order mark and CR LF line ends.
ODD_SETTINGS = [
    {"VOK_EXTRACT_MAX": "0"}, {"VOK_EXTRACT_MAX": "-1"},
    {"VOK_EXTRACT_MAX": "99999999999999999999999"}, {"VOK_EXTRACT_MAX": " 5M"},
    {"VOK_EXEC_TIMEOUT": "0"}, {"VOK_EXEC_TIMEOUT": "-1"},
    {"VOK_EXEC_TIMEOUT": "99999999999999999999"}, {"VOK_KIT_TIMEOUT": "0"},
    {"VOK_KIT_TIMEOUT": "-1"}, {"VOK_KIT_TIMEOUT": "1e9"},
    {"VOK_SCAN_DB": '"/no/such.ndb"'}, {"VOK_SCAN_DB": ""}, {"VOK_SCAN_DB": "/dev/null"},
    {"VOK_CONTRACT": " exit"}, {"VOK_CONTRACT": "EXIT\r"}, {"VOK_EXTRACT_ENTRIES": "0"},
]


@pytest.mark.parametrize("where", ["env", "conf"])
def test_odd_host_settings_never_pass_an_infected_upload(tmp_path, where):
    for i, setting in enumerate(ODD_SETTINGS):
        root = tmp_path / str(i)
        root.mkdir()
        b = kit_board(root)
        up = evil_zip(b)
        env = {"VOK_KIT_TIMEOUT": "60", **setting} if where == "env" else {"VOK_KIT_TIMEOUT": "60"}
        if where == "conf":
            conf = root / "vokhost.conf"
            conf.write_bytes(b"\xef\xbb\xbf# the sysop's settings\r\n" + b"".join(
                f"{k}={v}\r\n".encode() for k, v in setting.items()))
            env = {k: v for k, v in env.items() if k not in setting}
            env["VOK_HOST_CONF"] = str(conf)
        r = b.run("C:\\UP\\EVIL.ZIP", "0", env=env, timeout=180)
        oracle(r, up)


def test_a_host_map_file_with_a_byte_order_mark_keeps_its_first_line(tmp_path):
    """Saved by a Windows editor: the mark must not cost the board its
    contract, or a presence board would take a damaged infected upload left
    in place."""
    b = kit_board(tmp_path)
    up = evil_zip(b)
    data = bytearray(up.read_bytes())
    # Spoil the clean entry's packed bytes: the archive fails its test.
    off = data.index(b"README.TXT") + len("README.TXT") + 5
    data[off:off + 8] = b"\xff" * 8
    up.write_bytes(bytes(data))
    conf = tmp_path / "vokhost.conf"
    conf.write_bytes(b"\xef\xbb\xbfVOK_CONTRACT=presence\r\nVOK_KIT_TIMEOUT=60\r\n")
    r = b.run("C:\\UP\\EVIL.ZIP", "0", env={"VOK_HOST_CONF": str(conf)}, timeout=180)
    assert r.code != 0, r.out
    assert not up.exists(), (r.code, r.out[-1500:])
    c = b.run("--check", env={"VOK_HOST_CONF": str(conf)}, timeout=120)
    assert "FAIL host map file" not in c.out and "ok VOK_CONTRACT presence" in c.out, c.out


@pytest.mark.parametrize("value", ["2147484", "99999999999"])
def test_a_huge_kit_time_limit_is_no_instant_kill(tmp_path, value):
    """Seconds past what milliseconds hold in an int once wrapped into a
    deadline already gone: every tool was killed at its start."""
    b = kit_board(tmp_path)
    up = evil_zip(b, "GOOD.ZIP", evil=False)
    r = b.run("C:\\UP\\GOOD.ZIP", "0", env={"VOK_KIT_TIMEOUT": value}, timeout=180)
    assert r.code == 0 and up.exists(), r.out[-1500:]


@pytest.mark.parametrize("sysopdir", ["C:\\UP", "c:\\up\\"])
def test_a_sysopdir_that_is_the_upload_directory(tmp_path, sysopdir):
    """Fails safe (the upload leaves its path), and the check says the
    rejects would sit where callers take files."""
    b = kit_board(tmp_path, SYSOPDIR=sysopdir)
    up = evil_zip(b)
    r = b.run("C:\\UP\\EVIL.ZIP", "0", env={"VOK_KIT_TIMEOUT": "60", "VOK_CONTRACT": "presence"},
              timeout=180)
    assert r.code == 10 and not up.exists(), r.out[-1500:]
    c = b.run("--check", "C:\\UP\\NEW.ZIP", timeout=120)
    assert c.code == 1 and "FAIL parameter 1 C:\\UP\\NEW.ZIP: its directory is SYSOPDIR" in c.out, c.out
    c = b.run("--check", str(b.host("C:\\UP") / "NEW.ZIP"), timeout=120)
    assert c.code == 1 and "its directory is SYSOPDIR" in c.out, c.out


IAC, SB, SE, WILL = 0xFF, 0xFA, 0xF0, 0xFB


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


def wait_for(what, seconds=30):
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def test_killed_batch_and_node_then_new_runs(tmp_path):
    """kill -9 of a VOKTERM --jobs batch and of a node's tester, each in the
    middle of its runs, then a new batch beside a new node run on the same
    drive map: every upload is sorted once, none is lost, none infected
    passes."""
    b, term = batch_board(tmp_path / "b")
    b.drives["K"] = BIN
    b.configure(**KIT_SETTINGS)
    # Enough entries that a run is still going when it is killed.
    many = {f"D{i:03}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(40) for j in range(25)}
    infected = {}
    for i in range(6):
        name = f"{'EVIL' if i % 2 == 0 else 'GOOD'}{i}.ZIP"
        extra = {"D020/EVIL.COM": eicar() + README} if i % 2 == 0 else {}
        (b.host("C:\\DL") / name).write_bytes(zip_bytes({**many, **extra}))
        infected[name] = bool(extra)
    node_up = b.host("C:\\UP") / "NODE.ZIP"
    node_up.write_bytes(zip_bytes({**many, "D001/EVIL.COM": eicar() + README}))
    env = b.env({"VOK_PAUSE_SCALE": "0", "VOK_KIT_TIMEOUT": "120"})

    def start(cmd, cwd):
        return subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    batch = start([str(term.exe), "--jobs", "3"], term.dir)
    node = start([str(b.exe), "C:\\UP\\NODE.ZIP", "0"], str(b.drives["C"]))
    wait_for(lambda: len(b.workspaces()) >= 4)
    for p in (batch, node):
        p.send_signal(signal.SIGKILL)
        p.wait()
    assert node_up.exists()  # killed before its verdict: still there, never passed
    assert sorted(b.files("C:\\DL")) == sorted(infected)
    node = start([str(b.exe), "C:\\UP\\NODE.ZIP", "0"], str(b.drives["C"]))
    r = term.run("--jobs", "3", "--report", str(tmp_path / "r.csv"),
                 env={"VOK_KIT_TIMEOUT": "120"}, timeout=300)
    assert node.wait(timeout=180) == 10 and not node_up.exists()
    assert r.code == 0, r.out + r.err
    rows = report(tmp_path / "r.csv")
    for name, evil in infected.items():
        base = name.split(".")[0]
        if evil:
            assert rows[name][:2] == ("10", "failed"), rows
            assert base + ".VIR" in b.files("C:\\SYSOP") and name not in b.files("C:\\PASSED")
        else:
            assert rows[name][:2] == ("0", "passed") and name in b.files("C:\\PASSED"), rows
    assert b.files("C:\\DL") == [] and b.files("C:\\FAILED") == []
    assert "NODE.VIR" in b.files("C:\\SYSOP")


def test_one_upload_given_to_several_testers_at_once(tmp_path):
    """A board that starts the tester twice on one file (two events, two
    nodes): each run's verdict holds, the clean upload stays, the infected one
    is quarantined once."""
    b = kit_board(tmp_path)
    many = {f"D{i:02}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(10) for j in range(25)}
    evil = b.host("C:\\UP") / "EVIL.ZIP"
    evil.write_bytes(zip_bytes({**many, "D05/EVIL.COM": eicar() + README}))
    good = b.host("C:\\UP") / "GOOD.ZIP"
    good.write_bytes(zip_bytes(many))
    env = b.env({"VOK_KIT_TIMEOUT": "60"})
    runs = [(name, subprocess.Popen([str(b.exe), f"C:\\UP\\{name}", "0"], env=env,
                                    cwd=str(b.drives["C"]), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for name in ["EVIL.ZIP", "GOOD.ZIP"] * 3]
    codes = [(name, p.wait(timeout=180)) for name, p in runs]
    assert all(code == (10 if name == "EVIL.ZIP" else 0) for name, code in codes), codes
    assert b.files("C:\\UP") == ["GOOD.ZIP"] and b.files("C:\\SYSOP") == ["EVIL.VIR"]
    assert b.workspaces() == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("contract,renamed", [("presence", True), ("presense", True), ("dos", False)])
def test_a_run_ended_by_a_signal_leaves_nothing_in_place_for_a_presence_board(
        tmp_path, sig, contract, renamed):
    """The board's time limit for the door (SIGTERM), a caller hanging up on
    the door's terminal (SIGHUP): the run dies before its verdict, and a
    board that reads only presence must not find the upload at its path."""
    b = kit_board(tmp_path)
    many = {f"D{i:03}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(40) for j in range(25)}
    up = b.host("C:\\UP") / "EVIL.ZIP"
    up.write_bytes(zip_bytes({**many, "D020/EVIL.COM": eicar() + README}))
    p = subprocess.Popen([str(b.exe), "C:\\UP\\EVIL.ZIP", "0"],
                         env=b.env({"VOK_KIT_TIMEOUT": "60", "VOK_CONTRACT": contract}),
                         cwd=str(b.drives["C"]), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: b.workspaces() or p.poll() is not None)
    p.send_signal(sig)
    code = p.wait(timeout=120)
    if code == 10:  # the verdict came first
        assert not up.exists()
        return
    assert code == -sig, code
    assert up.exists() != renamed
    assert (b.host("C:\\UP") / "EVIL.VOK").exists() == renamed
