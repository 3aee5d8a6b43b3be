"""Nodes of one board testing at once: one drive map, one scratch drive, one
log, the real kit, and a VOKTERM batch beside them. No run may see another's
workspace: every infected upload ends 10 and is quarantined, every clean one
passes and stays. Nodes and batches killed mid-run, and one upload given to
several testers at once, leave every upload sorted once."""
import fcntl
import random
import signal
import subprocess
import time


from boardlib import BIN, Board, fake_archive, wait_for
from kitlib import KIT_SETTINGS, NOTHING, eicar, kit_board, zip_bytes
from batchlib import batch_board, log_problems, report, report_signatures, run_nodes


def test_nodes_at_once_never_share_a_workspace(tmp_path):
    assert run_nodes(tmp_path) == []


def test_nodes_at_staggered_starts(tmp_path):
    rnd = random.Random(8)
    assert run_nodes(tmp_path, delays=[rnd.uniform(0, 0.5) for _ in range(9)]) == []


def test_nodes_starting_together_rotate_the_log_once(tmp_path):
    """A full log and twelve runs starting at once: it is rotated once, whole,
    and the fresh log holds every line of every run."""
    b = Board(tmp_path, settings={"LOGSIZE": "19999"})
    old = b"old line\r\n" * 2000
    b.log_path().write_bytes(old)
    paths = [b.upload(f"T{i}.ZIP", fake_archive("zip", {"A.TXT": b"a"})) for i in range(12)]
    env = b.env()
    # Every run waits at one gate (a lock we hold), so all of them find the log full.
    gate = tmp_path / "gate"
    gate.touch()
    with open(gate) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        procs = [subprocess.Popen(["flock", "-s", str(gate), str(b.exe), p, "0"], env=env,
                                  cwd=str(b.drives["C"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for p in paths]
        time.sleep(0.5)
    assert [p.wait(timeout=120) for p in procs] == [0] * len(paths)
    assert (b.log_path().parent / "VOKQUO.OLD").read_bytes() == old
    assert log_problems(b, dict.fromkeys(paths, False)) == []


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
        extra = {"D020/EVIL.COM": eicar() + NOTHING} if i % 2 == 0 else {}
        (b.host("C:\\DL") / name).write_bytes(zip_bytes({**many, **extra}))
        infected[name] = bool(extra)
    node_up = b.host("C:\\UP") / "NODE.ZIP"
    node_up.write_bytes(zip_bytes({**many, "D001/EVIL.COM": eicar() + NOTHING}))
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
    # The report names what the scanner found, from each tester's own record.
    sigs = report_signatures(tmp_path / "r.csv")
    for name, evil in infected.items():
        assert ("EICAR" in sigs[name].upper()) == evil, sigs


def test_one_upload_given_to_several_testers_at_once(tmp_path):
    """A board that starts the tester twice on one file (two events, two
    nodes): each run's verdict holds, the clean upload stays, the infected one
    is quarantined once."""
    b = kit_board(tmp_path)
    many = {f"D{i:02}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(10) for j in range(25)}
    evil = b.host("C:\\UP") / "EVIL.ZIP"
    evil.write_bytes(zip_bytes({**many, "D05/EVIL.COM": eicar() + NOTHING}))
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
