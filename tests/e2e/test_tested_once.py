"""A rewrite's copy that passed the kind's real test and replaced the upload is
not tested again by the integrity test: the same bytes are tested once a run.
Anything else (a file changed after the rewrite, an upload no rewrite touched,
a record the tester did not make) is tested by the real archiver. The real
archivers run behind a wrapper on PATH that counts their tests."""
import os
import struct
import subprocess
from pathlib import Path

import pytest

from kitlib import KIT, STAMP, Drives, build, damage, kit_board, source_tree

COUNTER = r'''#!/usr/bin/python3
import os, sys
tool = os.path.basename(sys.argv[0])
try:
    with open(LOG, "a") as f:
        f.write(tool + "\t" + "\t".join(sys.argv[1:]) + "\n")
except OSError:
    pass  # a confined extraction cannot write here; only tests are counted
os.execv("/usr/bin/" + tool, [tool] + sys.argv[1:])
'''

# kind: (file name, the tool that tests it, what marks its test's argv)
KINDS = {
    "zip": ("T.ZIP", "unzip", "-tqq"),
    "arj": ("T.ARJ", "arj", "t"),
    "lha": ("T.LZH", "lhasa", "tq2"),
    "arc": ("T.ARC", "nomarch", "-t"),
}


class Counted:
    """PATH for the kit with each real test tool behind the counter."""

    def __init__(self, tmp_path):
        self.log = tmp_path / "tool-runs.log"
        self.dir = tmp_path / "counted"
        self.dir.mkdir()
        for _, tool, _ in KINDS.values():
            (self.dir / tool).write_text(COUNTER.replace("LOG", repr(str(self.log)), 1))
            (self.dir / tool).chmod(0o755)
        self.env = {"PATH": f"{self.dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    def tests(self, kind):
        """The files the kind's real test was run on, in order."""
        _, tool, mark = KINDS[kind]
        if not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            argv = line.split("\t")
            if argv[0] == tool and mark in argv[1:]:
                out.append(argv[-1])
        return out

    def of_upload(self, kind, up):
        return [p for p in self.tests(kind) if "/.vokw/" not in p and Path(p).name == up.name]

    def of_copies(self, kind):
        return [p for p in self.tests(kind) if "/.vokw/" in p]


def board_run(b, dos_path, counted):
    return b.run(dos_path, "0", env={"VOK_KIT_TIMEOUT": "60", **counted.env}, timeout=180)


def upload(kind, b, tmp_path, src_name="src"):
    name = KINDS[kind][0]
    return name, build(kind, b.host("C:\\UP") / name, source_tree(tmp_path / src_name),
                       ["README.TXT"] if kind == "arc" else ("README.TXT", "SUB/INNER.TXT"))


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("headfile", [False, True])
def test_the_integrity_test_runs_only_on_bytes_no_rewrite_tested(tmp_path, kind, headfile):
    """ZIP and ARJ are rewritten for their comment before the integrity test;
    LHA and ARC have none and are tested for real."""
    b = kit_board(tmp_path)
    if headfile:
        (b.host("C:\\BBS") / "HEAD.TXT").write_bytes(b"Welcome to The Test Board\r\n")
        b.configure(HEADFILE="C:\\BBS\\HEAD.TXT")
    counted = Counted(tmp_path)
    name, up = upload(kind, b, tmp_path)
    r = board_run(b, "C:\\UP\\" + name, counted)
    assert r.code == 0, r.out
    rewritten = kind in ("zip", "arj")
    assert len(counted.of_copies(kind)) == ((2 if headfile else 1) if rewritten else 0)
    assert counted.of_upload(kind, up) == ([] if rewritten else [str(up)])
    # What the integrity test passed unseen is what the real test passes.
    if rewritten:
        subprocess.run([KINDS[kind][1], *(["-tqq"] if kind == "zip" else ["t", "-y"]), str(up)],
                       check=True, capture_output=True)


@pytest.mark.parametrize("kind", ["zip", "arc"])
def test_a_damaged_upload_still_fails_its_test(tmp_path, kind):
    """With a rewrite (ZIP: the rewrite's test fails, the upload stays as it
    came) and without one (ARC): the integrity test tests for real."""
    b = kit_board(tmp_path)
    counted = Counted(tmp_path)
    name, up = upload(kind, b, tmp_path)
    damage(up)
    before = up.read_bytes()
    r = board_run(b, "C:\\UP\\" + name, counted)
    assert r.code == 15, r.out
    assert up.read_bytes() == before
    assert len(counted.of_copies(kind)) == (1 if kind == "zip" else 0)
    assert counted.of_upload(kind, up) == [str(up)]


def test_a_record_the_tester_did_not_make_is_not_trusted(tmp_path):
    """One handed in by whoever started the tester, laid out as the tester's
    own and holding the upload's very key: the tester names its own."""
    b = kit_board(tmp_path)
    counted = Counted(tmp_path)
    name, up = upload("lha", b, tmp_path)
    forged = forged_record(b.host("C:\\UP"), up, b"LHA")
    env = {"VOK_KIT_TIMEOUT": "60", **counted.env, "VOK_TESTED_RECORD": named(forged)}
    # It does fool a kit started with it: it has the form of the tester's own.
    p = kit(drives_of(b), counted, "LHA.EXE", "t C:\\UP\\" + name, forged)
    assert p.returncode == 0 and counted.of_upload("lha", up) == []
    r = b.run("C:\\UP\\" + name, "0", env=env, timeout=180, pass_fds=(forged,))
    os.close(forged)
    assert r.code == 0, r.out
    assert counted.of_upload("lha", up) == [str(up)]


# --- the kit alone, with a record made here as the tester makes its own ----

def drives_of(b):
    """The board's C: and D: as a Drives runner sees them."""
    d = Drives.__new__(Drives)
    d.root, d.c, d.d = Path(b.root), Path(b.drives["C"]), Path(b.drives["D"])
    d.ws = d.d
    return d


def record(where):
    fd = os.open(str(where), os.O_TMPFILE | os.O_RDWR, 0o600)
    os.set_inheritable(fd, True)
    return fd


def named(fd):
    return f"{fd}:{os.fstat(fd).st_ino}"


def forged_record(where, target, kind):
    """An unnamed file of ours laid out as the tested record, with an entry
    for `target` as it stands now."""
    fd = record(where)
    head = bytearray(64)
    head[:8] = b"VOKTEST1"
    head[8:12] = struct.pack("<I", 1)  # change times kept
    st = os.stat(target)
    key = struct.pack("<QQqqqqq", st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9,
                      st.st_mtime_ns % 10**9, st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9)
    os.write(fd, bytes(head) + key + kind.ljust(8, b"\0"))
    return fd


def kit(d, counted, role, tail, rec=None, var=None, stdin=b""):
    env = {"VOK_TESTED_RECORD": var if var is not None else (named(rec) if rec else None),
           **counted.env}
    fds = (rec,) if rec else ()
    env = {k: v for k, v in env.items() if v is not None}
    return subprocess.run([str(KIT / role), *tail.split()], cwd=str(d.ws), input=stdin,
                          capture_output=True, timeout=120, pass_fds=fds,
                          env={**d_env(d), **env})


def d_env(d):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(d.root),
            "TMPDIR": str(d.root / "tmp"), "LANG": "C", "VOK_DRIVE_C": str(d.c),
            "VOK_DRIVE_D": str(d.d), "VOK_KIT_TIMEOUT": "60"}


def stamped(tmp_path):
    """A ZIP given its comment through the kit with a fresh record."""
    d = Drives(tmp_path)
    counted = Counted(tmp_path)
    up = build("zip", d.c / "UP" / "T.ZIP", source_tree(tmp_path / "src"))
    rec = record(d.c / "UP")
    p = kit(d, counted, "ZIP.EXE", "-z C:\\UP\\T.ZIP", rec, stdin=STAMP.encode() + b"\r\n")
    assert p.returncode == 0, p.stdout
    assert len(counted.of_copies("zip")) == 1
    return d, counted, up, rec


def test_the_kit_answers_from_the_record_only_for_the_kind_it_tested(tmp_path):
    d, counted, up, rec = stamped(tmp_path)
    assert kit(d, counted, "UNZIP.EXE", "-t C:\\UP\\T.ZIP", rec).returncode == 0
    assert counted.of_upload("zip", up) == []
    # Another kind's test of the same bytes is its own.
    kit(d, counted, "ARJ.EXE", "t C:\\UP\\T.ZIP", rec)
    assert len(counted.tests("arj")) == 1
    os.close(rec)


def rewrite_same_size_and_date(up):
    st = up.stat()
    up.write_bytes(damaged(up.read_bytes()))
    os.utime(up, ns=(st.st_atime_ns, st.st_mtime_ns))


def damaged(data):
    data = bytearray(data)
    i = 30 + int.from_bytes(data[26:28], "little") + int.from_bytes(data[28:30], "little")
    data[i + 5] ^= 0x55
    return bytes(data)


def replace_by_rename(up):
    st = up.stat()
    new = up.with_name("NEW.TMP")
    new.write_bytes(damaged(up.read_bytes()))
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.rename(new, up)


def touch(up):
    os.utime(up)


@pytest.mark.parametrize("change,sound", [
    (rewrite_same_size_and_date, False),
    (replace_by_rename, False),
    (touch, True),
    (lambda up: os.chmod(up, 0o600), True),
], ids=["rewritten, same size and date", "replaced by rename", "touched", "attributes"])
def test_a_file_changed_after_the_rewrite_is_tested_again(tmp_path, change, sound):
    d, counted, up, rec = stamped(tmp_path)
    size = up.stat().st_size
    change(up)
    assert up.stat().st_size == size
    p = kit(d, counted, "UNZIP.EXE", "-t C:\\UP\\T.ZIP", rec)
    assert (p.returncode == 0) == sound, p.stdout
    assert counted.of_upload("zip", up) == [str(up)]
    os.close(rec)


def test_only_the_runs_own_record_is_trusted(tmp_path):
    d, counted, up, rec = stamped(tmp_path)
    # The key as the record holds it, in a named file: what an upload could carry.
    named_copy = d.c / "UP" / "REC.BIN"
    forged = forged_record(d.c / "UP", up, b"ZIP")
    os.lseek(forged, 0, os.SEEK_SET)
    named_copy.write_bytes(os.read(forged, 4096))
    file_fd = os.open(str(named_copy), os.O_RDWR)
    os.set_inheritable(file_fd, True)
    other = record(d.c / "UP")  # another run's: a record that never saw this file
    cases = {
        "another run's record": (other, None),
        "a named file": (file_fd, None),
        "another inode": (rec, f"{rec}:1"),
        "no descriptor": (None, "999:" + str(os.fstat(rec).st_ino)),
        "not a number": (rec, "x"),
    }
    for what, (fd, var) in cases.items():
        before = len(counted.of_upload("zip", up))
        p = kit(d, counted, "UNZIP.EXE", "-t C:\\UP\\T.ZIP", fd, var=var)
        assert p.returncode == 0, what
        assert len(counted.of_upload("zip", up)) == before + 1, what
    # The run's own still answers.
    before = len(counted.of_upload("zip", up))
    assert kit(d, counted, "UNZIP.EXE", "-t C:\\UP\\T.ZIP", rec).returncode == 0
    assert len(counted.of_upload("zip", up)) == before
    for fd in (rec, other, file_fd, forged):
        os.close(fd)
