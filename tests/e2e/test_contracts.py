"""The boards' exit contracts (VOK_CONTRACT): what each end of a run gives a
board that reads only zero or non-zero, or only whether the file is there."""
import pytest

from conftest import VIRUS, Board, fake_archive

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
