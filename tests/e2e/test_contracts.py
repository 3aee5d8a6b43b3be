"""The boards' exit contracts (VOK_CONTRACT): what each end of a run gives a
board that reads only zero or non-zero, or only whether the file is there; with the real kit, the upload a board
that reads only presence could take for passed (unconfigured, outside the
drive map, a link, a misspelt contract, a run ended by a signal)."""
import os
import signal
import subprocess

import pytest

from boardlib import Board, VIRUS, fake_archive, wait_for
from kitlib import EVIL, NOTHING, eicar, kit_board, zip_bytes, zipped

GOOD = fake_archive("zip", {"A.TXT": b"a"})
INNER_BAD = fake_archive("zip", {"IN.ZIP": fake_archive("zip", {"B.TXT": b"b"}, crc_rc=1)})


def scenario(b, name):
    """Lays out one way a run can end; returns the args of the run and its env."""
    env = {}
    args = ["C:\\UP\\UP.ZIP", "0"]
    if name == "passed":
        b.upload("UP.ZIP", GOOD)
    elif name == "damaged":
        b.upload("UP.ZIP", fake_archive("zip", {"A.TXT": b"a"}, crc_rc=1))
    elif name == "inner damaged":
        b.upload("UP.ZIP", INNER_BAD)
    elif name == "virus":
        b.upload("UP.ZIP", fake_archive("zip", {"V.COM": VIRUS}))
    elif name == "no room":
        b.upload("UP.ZIP", GOOD)
        env["VOK_FREE_D"] = "0"
    elif name == "unconfigured":
        b.upload("UP.ZIP", GOOD)
        b.unconfigure()
    elif name == "bad command line":
        b.upload("UP.ZIP", GOOD)
        args = ["UP.ZIP", "0"]
    elif name == "io error":  # a hack list that cannot be read
        b.upload("UP.ZIP", GOOD)
        b.configure(HACKLIST="C:\\BBS\\NONE.LST")
    return args, env


# contract, scenario -> exit code, where the upload ends ("UP" in place, "SYSOP", "" gone elsewhere)
CASES = [
    ("dos", "passed", 0, "UP"),
    ("dos", "no room", 0, "SYSOP"),
    ("dos", "damaged", 15, "UP"),
    ("exit", "passed", 0, "UP"),
    ("exit", "no room", 1, "SYSOP"),
    ("exit", "unconfigured", 1, "UP"),
    ("exit", "bad command line", 1, "UP"),
    ("exit", "damaged", 15, "UP"),
    ("exit", "virus", 10, "SYSOP"),
    ("presence", "passed", 0, "UP"),
    ("presence", "damaged", 15, "SYSOP"),
    ("presence", "inner damaged", 1, "SYSOP"),
    ("presence", "io error", 2, "SYSOP"),
    ("presence", "virus", 10, "SYSOP"),
    ("presence", "no room", 0, "SYSOP"),
]


@pytest.mark.parametrize("contract, name, code, where", CASES)
def test_contract_ends(tmp_path, contract, name, code, where):
    b = Board(tmp_path)
    args, env = scenario(b, name)
    r = b.run(*args, env={**env, "VOK_CONTRACT": contract})
    assert r.code == code, r.out
    up, sysop = b.files("C:\\UP"), b.files("C:\\SYSOP")
    assert (up == ["UP.ZIP"]) == (where == "UP"), (up, sysop)
    if where == "SYSOP":
        assert len(sysop) == 1 and sysop[0].startswith("UP."), sysop
    bent = [l for l in (b.log() or []) + r.out.splitlines() if "VOK_CONTRACT=" in l]
    # The log (or, before it is open, the console) says when a contract acted.
    changed = (contract == "exit" and code == 1) or (
        contract == "presence" and name in ("damaged", "inner damaged", "io error"))
    assert bool(bent) == changed, bent
    if changed and name not in ("unconfigured", "bad command line"):
        assert any("VOK_CONTRACT=" in l for l in b.log()), b.log()


# --- with the real kit ------------------------------------------------------

# A board that reads only whether the file is still there.
def unconfigured(b, tmp_path):
    b.unconfigure()
    return b.host("C:\\UP") / "X.COM", "C:\\UP\\X.COM"


def outside_the_map(b, tmp_path):
    (tmp_path / "other").mkdir()
    up = tmp_path / "other" / "X.COM"
    return up, str(up)


def linked(b, tmp_path):
    # Linked to the infected file rather than holding it: the board offers
    # what the link names.
    target = tmp_path / "TARGET.COM"
    target.write_bytes(b"text " + eicar())
    up = b.host("C:\\UP") / "X.COM"
    up.symlink_to(target)
    return up, "C:\\UP\\X.COM"


@pytest.mark.parametrize("where", [unconfigured, outside_the_map, linked],
                         ids=lambda f: f.__name__)
def test_presence_contract_leaves_no_untested_upload_in_place(tmp_path, where):
    b = kit_board(tmp_path)
    up, param = where(b, tmp_path)
    if not up.is_symlink():
        up.write_bytes(b"text " + eicar())
    r = b.run(param, "0", env={"VOK_CONTRACT": "presence"}, timeout=60)
    assert not os.path.lexists(up), r.out
    # Renamed beside itself, or moved: never deleted.
    kept = list(up.parent.iterdir()) + list(b.host("C:\\SYSOP").iterdir())
    assert len(kept) == 1


@pytest.mark.parametrize("value", ["presense", "Exit", "yes"])
def test_misspelt_contract_keeps_to_exit_and_presence(tmp_path, value):
    # An upload that fails its integrity test is left in place with 15 under
    # dos: a board reading only presence would take it for passed.
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ZIP"
    zipped(up, {"EVIL.COM": EVIL})
    data = bytearray(up.read_bytes())
    data[60] ^= 0xFF  # inside EVIL.COM's packed bytes
    up.write_bytes(bytes(data))
    r = b.run("C:\\UP\\X.ZIP", "0", env={"VOK_CONTRACT": value}, timeout=60)
    assert r.code != 0 and not up.exists(), r.out
    assert f"VOK_CONTRACT={value} is no contract" in r.out
    assert len(b.files("C:\\SYSOP")) == 1


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
@pytest.mark.parametrize("contract,renamed,exits", [
    ("presence", True, False), ("presense", True, True), ("dos", False, False),
    # A board that reads only the exit status takes a death by signal for 0.
    ("exit", False, True)])
def test_a_run_ended_by_a_signal_leaves_nothing_in_place_for_a_presence_board(
        tmp_path, sig, contract, renamed, exits):
    """The board's time limit for the door (SIGTERM), a caller hanging up on
    the door's terminal (SIGHUP): the run dies before its verdict, and a
    board that reads only presence must not find the upload at its path."""
    b = kit_board(tmp_path)
    many = {f"D{i:03}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(40) for j in range(25)}
    up = b.host("C:\\UP") / "EVIL.ZIP"
    up.write_bytes(zip_bytes({**many, "D020/EVIL.COM": eicar() + NOTHING}))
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
    assert code == (128 + sig if exits else -sig), code
    assert up.exists() != renamed
    # Into SYSOPDIR, not beside itself where a board importing its upload
    # directory would offer it.
    assert (b.host("C:\\SYSOP") / "EVIL.VOK").exists() == renamed
    assert not (b.host("C:\\UP") / "EVIL.VOK").exists()


def test_a_signalled_run_whose_name_sysopdir_holds_is_renamed_beside_itself(tmp_path):
    b = kit_board(tmp_path)
    many = {f"D{i:03}/F{j}.TXT": b"line %d\r\n" % j * 20 for i in range(40) for j in range(25)}
    up = b.host("C:\\UP") / "EVIL.ZIP"
    up.write_bytes(zip_bytes({**many, "D020/EVIL.COM": eicar() + NOTHING}))
    (b.host("C:\\SYSOP") / "EVIL.VOK").write_bytes(b"an earlier one")
    p = subprocess.Popen([str(b.exe), "C:\\UP\\EVIL.ZIP", "0"],
                         env=b.env({"VOK_KIT_TIMEOUT": "60", "VOK_CONTRACT": "presence"}),
                         cwd=str(b.drives["C"]), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: b.workspaces() or p.poll() is not None)
    p.send_signal(signal.SIGTERM)
    code = p.wait(timeout=120)
    if code == 10:  # the verdict came first
        assert not up.exists()
        return
    assert not up.exists() and (b.host("C:\\UP") / "EVIL.VOK").exists()
    assert (b.host("C:\\SYSOP") / "EVIL.VOK").read_bytes() == b"an earlier one"
