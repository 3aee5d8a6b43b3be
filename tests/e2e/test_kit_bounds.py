"""Hostile uploads against the tester and the kit's real extractors: entries
that would land on one file, names made only of dots and blanks, bombs past
the extraction budget, trees past the depth bound. One oracle for all of them:
an upload that carries the EICAR string never ends 0 while still at its path.
Beside it: nothing outside the workspace changes, the upload is never lost,
and every run ends well inside its time bound (the kit's own bound is set
above the test's)."""
import fcntl
import os
import subprocess
import time
import warnings
import zipfile

import pytest

from boardlib import snapshot
from kitlib import (Drives, GIF, KIT, MiB, STAMP, bomb_zip, build as tool_build, crunched_arc,
                    eicar, kit_board, make_arc, make_arj, make_cab, make_lha, make_rar, make_tar,
                    make_zip, source_tree, without_landlock)

CLEAN = b"Read me first.\r\n" * 20


def make_pak(path, entries):
    make_arc(path, entries, trailer=b"\xfe\x00")


def make_7z(path, entries):
    """The real 7z, from a tree of the entries (so no name twice)."""
    src = path.parent / (path.name + ".src")
    for name, data in entries:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    subprocess.run(["7z", "a", "-bd", "-t7z", str(path), *[n for n, _ in entries]], cwd=src,
                   check=True, capture_output=True)
    subprocess.run(["rm", "-rf", str(src)], check=True)


BUILDERS = {"zip": make_zip, "arj": make_arj, "lha": make_lha, "arc": make_arc, "pak": make_pak,
            "rar": make_rar, "tgz": make_tar, "cab": make_cab, "7z": make_7z}
ROLES = {"zip": ("UNZIP.EXE", "-d"), "arj": ("ARJ.EXE", "x -y"), "lha": ("LHA.EXE", "x"),
         "arc": ("UNARC.COM", "-rx"), "pak": ("PAK.EXE", "e /wn"), "rar": ("UNRAR.EXE", "x"),
         "tgz": ("TAR.EXE", "x"), "cab": ("UNCAB.EXE", "x"), "7z": ("7Z.EXE", "x")}

# (class, kinds that can carry it, entries: the infected one first)
CLASSES = [
    ("same-name", "zip arj lha arc pak rar tgz cab", [("EVIL.COM", "EICAR"), ("EVIL.COM", CLEAN)]),
    ("other-case", "zip arj lha arc pak rar tgz cab 7z",
     [("EVIL.COM", "EICAR"), ("evil.com", CLEAN)]),
    ("mapped-name", "zip arj lha arc pak rar tgz cab 7z",
     [("EV?L.COM", "EICAR"), ("EV_L.COM", CLEAN)]),
    ("file-and-dir", "zip arj lha rar tgz cab", [("SUB", "EICAR"), ("SUB/README.TXT", CLEAN)]),
    ("dots", "zip arj lha arc pak rar tgz cab 7z", [("...", "EICAR"), ("README.TXT", CLEAN)]),
    ("dot-blank-dot", "zip arj lha arc pak rar tgz cab 7z", [(". .", "EICAR"), ("README.TXT", CLEAN)]),
    ("dots-blank", "zip arj lha arc pak rar tgz cab 7z", [(".. ", "EICAR"), ("README.TXT", CLEAN)]),
    # cabextract writes "..." inside a path as ".xx": the names it lists are safe.
    ("dots-in-path", "zip arj lha rar tgz 7z",
     [("A/.../EVIL.COM", "EICAR"), ("README.TXT", CLEAN)]),
]
CASES = [(c, k) for c, kinds, _ in CLASSES for k in kinds.split()]


def fill(entries):
    # ARC's stored method keeps data as it is: long enough for recognition.
    return [(n, eicar() + b" " * 80 if d == "EICAR" else d) for n, d in entries]


def build(kind, path, entries):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns of a name twice
        BUILDERS[kind](path, fill(entries))


def outside(root):
    """The board but the upload area, quarantine, log and scratch drive."""
    keep = ("c/UP", "c/SYSOP", "c/BBS", "d", "calls.jsonl")
    return {k: v for k, v in snapshot(root).items()
            if not any(k == p or k.startswith(p + "/") for p in keep)}


def whole_run(tmp_path, make, env=None, name="HOSTILE.UPL", **kw):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / name
    make(up)
    before = outside(tmp_path)
    # The kit's own bound lies above the run's: a tool that spins fails the test.
    r = b.run("C:\\UP\\" + name, "0", env={"VOK_KIT_TIMEOUT": "300", **(env or {})}, timeout=120,
              **kw)
    # The oracle.
    assert not (r.code == 0 and up.exists()), r.out
    # Never lost: in place, or with the sysop.
    assert up.exists() or b.files("C:\\SYSOP"), r.out
    assert outside(tmp_path) == before
    assert b.files("C:\\UP") in ([], [name]), "left in the upload area"
    assert not b.host("D:\\VOKTEMP.$$$").exists()
    return b, r


@pytest.mark.parametrize("cls, kind", CASES, ids=[f"{c}-{k}" for c, k in CASES])
def test_upload_whose_entries_cannot_all_land_is_not_extracted(tmp_path, cls, kind):
    entries = next(e for c, _, e in CLASSES if c == cls)
    b, r = whole_run(tmp_path, lambda p: build(kind, p, entries))
    # Integrity passed, extraction was refused: the sysop gets it.
    assert r.code == 0, r.out
    assert b.files("C:\\SYSOP") == ["HOSTILE.UPL"], r.out
    assert "      Unable to expand C:\\UP\\HOSTILE.UPL" in b.run_log()


WITHOUT_LANDLOCK = [("same-name", "zip"), ("other-case", "lha"), ("dots", "arj"),
                    ("mapped-name", "arc"), ("dots-in-path", "zip")]


@pytest.mark.parametrize("cls, kind", WITHOUT_LANDLOCK, ids=[f"{c}-{k}" for c, k in WITHOUT_LANDLOCK])
def test_without_landlock_the_same_uploads_are_not_extracted(tmp_path, cls, kind):
    entries = next(e for c, _, e in CLASSES if c == cls)
    b, r = whole_run(tmp_path, lambda p: build(kind, p, entries), preexec_fn=without_landlock)
    assert r.code == 0 and b.files("C:\\SYSOP") == ["HOSTILE.UPL"], r.out


@pytest.mark.parametrize("cls, kind", CASES, ids=[f"{c}-{k}" for c, k in CASES])
def test_kit_refuses_before_the_tool_writes(tmp_path, cls, kind):
    entries = next(e for c, _, e in CLASSES if c == cls)
    d = Drives(tmp_path)
    build(kind, d.ws / "X.ARC", entries)
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    role, switch = ROLES[kind]
    before = d.outside()
    p = d.kit(role, f" {switch} ..\\X.ARC", cwd=inner, timeout=60)
    assert p.returncode == 1, p.stdout
    assert b"archive refused" in p.stdout
    assert os.listdir(inner) == []
    assert d.outside() == before


@pytest.mark.parametrize("infected", [True, False])
def test_inner_archive_whose_entries_meet_fails_the_upload(tmp_path, infected):
    """The outer ZIP is sound; its inner ARC holds one name twice."""
    entries = CLASSES[0][2] if infected else [("A.TXT", CLEAN), ("a.txt", CLEAN)]

    def make(p):
        build("arc", tmp_path / "INNER.ARC", entries)
        make_zip(p, [("README.TXT", CLEAN), ("INNER.ARC", (tmp_path / "INNER.ARC").read_bytes())])
    b, r = whole_run(tmp_path, make)
    if not infected:
        assert r.code == 0 and b.files("C:\\SYSOP") == ["HOSTILE.UPL"], r.out


# --- the extraction budget ----------------------------------------------------

def written(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        total += sum(os.lstat(os.path.join(dirpath, f)).st_size for f in files)
    return total


def kit_unzip(d, archive, cwd, preexec_fn=None, pass_fds=(), **env):
    e = {"PATH": os.environ["PATH"], "TMPDIR": str(d.root / "tmp"), "LANG": "C",
         "VOK_DRIVE_C": str(d.c), "VOK_DRIVE_D": str(d.d), "VOK_KIT_TIMEOUT": "300",
         "VOK_CMDTAIL": " -d " + archive, **env}
    return subprocess.run([str(KIT / "UNZIP.EXE"), "-d", archive], cwd=str(cwd), env=e,
                          capture_output=True, timeout=60, preexec_fn=preexec_fn,
                          pass_fds=pass_fds)


def run_account():
    """A run's extraction account as the tester hands it to every child: an
    anonymous file, named in VOK_RUN_ACCOUNT."""
    fd = os.memfd_create("vokrun", 0)
    return fd, {"VOK_RUN_ACCOUNT": f"{fd}:{os.fstat(fd).st_ino}"}


# (id, archive files, settings, text of the cap met, most bytes the cap allows)
BOMBS = [
    ("one-file-past-max", [("BIG.BIN", 200)], {"VOK_EXTRACT_MAX": str(8 * MiB)},
     b"(VOK_EXTRACT_MAX, 8388608 bytes) was met", 8 * MiB),
    ("many-files-past-max", [(f"F{i:02}.BIN", 2) for i in range(60)],
     {"VOK_EXTRACT_MAX": str(8 * MiB)}, b"(VOK_EXTRACT_MAX, 8388608 bytes) was met", 8 * MiB),
    # A sixteenth of the free space is kept in reserve.
    ("free-space", [(f"F{i:02}.BIN", 2) for i in range(60)], {"VOK_FREE_D": str(16 * MiB)},
     b"free space less its reserve was met", 15 * MiB),
    ("entries", [(f"F{i:03}.TXT", b"x") for i in range(200)], {"VOK_EXTRACT_ENTRIES": "100"},
     b"(VOK_EXTRACT_ENTRIES, 100) was met", 0),
]


@pytest.mark.parametrize("landlock", [True, False], ids=["landlock", "no-landlock"])
@pytest.mark.parametrize("case", BOMBS, ids=[b[0] for b in BOMBS])
def test_bomb_stops_at_its_cap(tmp_path, case, landlock):
    _, files, env, text, cap = case
    d = Drives(tmp_path)
    bomb_zip(d.ws / "BOMB.ZIP", files)
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    before = d.outside()
    p = kit_unzip(d, "..\\BOMB.ZIP", inner, None if landlock else without_landlock, **env)
    assert p.returncode == 1, p.stdout
    assert text in p.stdout, p.stdout
    # Held while the tool wrote: a few MiB past the cap on a quiet machine;
    # on a busy one the watch may look later, but never lets the whole through.
    total = sum(mib * MiB if isinstance(mib, int) else len(mib) for _, mib in files)
    assert written(inner) <= max(cap + 4 * MiB, total // 2)
    assert d.outside() == before


def zeros_tree(path, mib):
    src = path.parent / (path.name + ".src")
    src.mkdir()
    with open(src / "BIG.BIN", "wb") as f:
        f.truncate(mib * MiB)
    return src


# A 24 MiB file of zeros by each kind's writer; the run may extract 8 MiB.
BOMB_WRITERS = {
    "7z": lambda p, src: subprocess.run(["7z", "a", "-bd", "-t7z", str(p), "BIG.BIN"], cwd=src,
                                        check=True, capture_output=True),
    "tgz": lambda p, src: subprocess.run(["tar", "-czf", str(p), "BIG.BIN"], cwd=src, check=True),
    "txz": lambda p, src: subprocess.run(["tar", "-cJf", str(p), "BIG.BIN"], cwd=src, check=True),
    "cab": lambda p, src: subprocess.run(["gcab", "-c", "-z", str(p), "BIG.BIN"], cwd=src,
                                         check=True, capture_output=True),
    "rar": lambda p, src: make_rar(p, [("BIG.BIN", (src / "BIG.BIN").read_bytes())]),
}


@pytest.mark.parametrize("landlock", [True, False], ids=["landlock", "no-landlock"])
@pytest.mark.parametrize("kind", sorted(BOMB_WRITERS))
def test_new_kinds_stop_at_the_cap(tmp_path, kind, landlock):
    d = Drives(tmp_path)
    bomb = d.ws / "BOMB.ARC"
    BOMB_WRITERS[kind](bomb, zeros_tree(bomb, 24))
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    role = ROLES.get(kind, ("TAR.EXE", "x"))[0]
    before = d.outside()
    p = d.kit(role, " x ..\\BOMB.ARC", cwd=inner, env={"VOK_EXTRACT_MAX": str(8 * MiB)},
              preexec_fn=None if landlock else without_landlock)
    assert p.returncode == 1, p.stdout
    assert b"(VOK_EXTRACT_MAX, 8388608 bytes) was met" in p.stdout, p.stdout
    assert written(inner) <= 8 * MiB + 4 * MiB
    assert d.outside() == before


@pytest.mark.parametrize("kind", ["7z", "rar", "tgz", "cab"])
def test_new_kinds_keep_the_entries_cap(tmp_path, kind):
    d = Drives(tmp_path)
    BUILDERS[kind](d.ws / "MANY.ARC", [(f"F{i:03}.TXT", b"x") for i in range(200)])
    inner = d.ws / "inttemp.$$$"
    inner.mkdir()
    p = d.kit(ROLES[kind][0], " x ..\\MANY.ARC", cwd=inner, env={"VOK_EXTRACT_ENTRIES": "100"})
    assert p.returncode == 1, p.stdout
    assert b"(VOK_EXTRACT_ENTRIES, 100) was met" in p.stdout, p.stdout
    assert os.listdir(inner) == []


@pytest.mark.parametrize("kind", sorted(BOMB_WRITERS))
def test_new_kinds_bomb_upload_takes_the_cannot_be_extracted_path(tmp_path, kind):
    """The EICAR entry lies past the bomb: never extracted, so never passed."""
    def make(p):
        src = zeros_tree(p, 40)
        (src / "EVIL.COM").write_bytes(eicar())
        if kind == "rar":
            make_rar(p, [("BIG.BIN", (src / "BIG.BIN").read_bytes()), ("EVIL.COM", eicar())])
        else:
            BOMB_WRITERS[kind](p, src)
            # The writers take BIG.BIN alone; the string goes in behind it.
            adder = {"7z": ["7z", "a", "-bd", "-t7z", str(p), "EVIL.COM"],
                     "cab": ["gcab", "-c", "-z", str(p), "BIG.BIN", "EVIL.COM"],
                     "tgz": ["tar", "-czf", str(p), "BIG.BIN", "EVIL.COM"],
                     "txz": ["tar", "-cJf", str(p), "BIG.BIN", "EVIL.COM"]}[kind]
            if kind != "7z":
                p.unlink()
            subprocess.run(adder, cwd=src, check=True, capture_output=True)
        subprocess.run(["rm", "-rf", str(src)], check=True)
    b, r = whole_run(tmp_path, make, env={"VOK_EXTRACT_MAX": str(16 * MiB)})
    assert r.code == 0 and b.files("C:\\SYSOP") == ["HOSTILE.UPL"], r.out
    assert any(l.startswith("      Extraction stopped: the cap on what one run extracts")
               for l in b.run_log()), b.run_log()


def test_budget_spans_every_extraction_of_a_run(tmp_path):
    """Each extraction is a kit process of its own; the second one of a run
    finds the first one's bytes already spent."""
    d = Drives(tmp_path)
    bomb_zip(d.ws / "A.ZIP", [("A.BIN", 5)])
    bomb_zip(d.ws / "B.ZIP", [("B.BIN", 5)])
    fd, account = run_account()
    env = {"VOK_EXTRACT_MAX": str(8 * MiB), "VOK_WORKSPACE": str(d.ws), **account}
    for name, rc in (("A", 0), ("B", 1)):
        (d.ws / name).mkdir()
        assert kit_unzip(d, f"..\\{name}.ZIP", d.ws / name, pass_fds=(fd,), **env).returncode == rc
    assert written(d.ws / "B") <= 3 * MiB + 4 * MiB
    os.close(fd)
    # A new run has a new workspace, and a new budget.
    fresh = d.d / "WS2"
    fresh.mkdir()
    (fresh / "B.ZIP").write_bytes((d.ws / "B.ZIP").read_bytes())
    fd, account = run_account()
    p = kit_unzip(d, "B.ZIP", fresh, pass_fds=(fd,), VOK_EXTRACT_MAX=str(8 * MiB),
                  VOK_WORKSPACE=str(fresh), **account)
    os.close(fd)
    assert p.returncode == 0, p.stdout


@pytest.mark.parametrize("landlock", [True, False], ids=["landlock", "no-landlock"])
def test_bomb_upload_takes_the_cannot_be_extracted_path_and_says_why(tmp_path, landlock):
    """The EICAR entry lies past the bomb: never extracted, so never passed."""
    b, r = whole_run(tmp_path, lambda p: bomb_zip(p, [("BOMB.BIN", 200), ("EVIL.COM", eicar())]),
                     env={"VOK_EXTRACT_MAX": str(16 * MiB)},
                     preexec_fn=None if landlock else without_landlock)
    assert r.code == 0 and b.files("C:\\SYSOP") == ["HOSTILE.UPL"], r.out
    log = b.run_log()
    i = log.index("      Expanding The Archive.")
    assert log[i + 1].startswith("      Extraction stopped: the cap on what one run extracts "
                                 "(VOK_EXTRACT_MAX, 16777216 bytes)"), log
    assert log[i + 2] == "      Unable to expand C:\\UP\\HOSTILE.UPL"


@pytest.mark.parametrize("cap, passes", [(16, False), (32, True)])
def test_budget_spans_the_inner_extractions_of_a_run(tmp_path, cap, passes):
    """Three inner ZIPs of 6 MiB each: any one fits 16 MiB, all three do not."""
    def make(p):
        for i in range(3):
            bomb_zip(tmp_path / f"IN{i}.ZIP", [(f"Z{i}.BIN", 6)])
        make_zip(p, [("README.TXT", CLEAN)] +
                 [(f"IN{i}.ZIP", (tmp_path / f"IN{i}.ZIP").read_bytes()) for i in range(3)])
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "NEST.ZIP"
    make(up)
    r = b.run("C:\\UP\\NEST.ZIP", "0", env={"VOK_EXTRACT_MAX": str(cap * MiB)}, timeout=120)
    assert r.code == 0, r.out
    assert up.exists() == passes, r.out
    stopped = [l for l in b.run_log() if l.startswith("      Extraction stopped: ")]
    assert bool(stopped) != passes, b.run_log()


NO_XATTR = r"""
#include <errno.h>
#include <sys/types.h>
#define REFUSE(name, ...) int name(__VA_ARGS__) { errno = ENOTSUP; return -1; }
#define REFUSE_SZ(name, ...) ssize_t name(__VA_ARGS__) { errno = ENOTSUP; return -1; }
REFUSE_SZ(getxattr, const char* p, const char* n, void* v, size_t s)
REFUSE_SZ(lgetxattr, const char* p, const char* n, void* v, size_t s)
REFUSE_SZ(fgetxattr, int fd, const char* n, void* v, size_t s)
REFUSE(setxattr, const char* p, const char* n, const void* v, size_t s, int f)
REFUSE(lsetxattr, const char* p, const char* n, const void* v, size_t s, int f)
REFUSE(fsetxattr, int fd, const char* n, const void* v, size_t s, int f)
REFUSE_SZ(listxattr, const char* p, char* l, size_t s)
REFUSE_SZ(llistxattr, const char* p, char* l, size_t s)
REFUSE_SZ(flistxattr, int fd, char* l, size_t s)
REFUSE(removexattr, const char* p, const char* n)
REFUSE(lremovexattr, const char* p, const char* n)
REFUSE(fremovexattr, int fd, const char* n)
"""


def no_xattr_shim(tmp_path):
    """A preload that makes every extended attribute call fail, as on a file
    system without user attributes (NFS v3, FAT, some FUSE ones)."""
    src = tmp_path / "noxattr.c"
    src.write_text(NO_XATTR)
    lib = tmp_path / "noxattr.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True,
                   capture_output=True)
    return lib


def test_budget_holds_on_a_scratch_drive_without_extended_attributes(tmp_path):
    """Four inner ZIPs of 30 MB under a 50 MB cap: the run stops at the cap
    and the upload takes the cannot-be-extracted way, as on ext4."""
    lib = no_xattr_shim(tmp_path)
    inner = []
    for i in range(4):
        bomb_zip(tmp_path / f"IN{i}.ZIP", [(f"Z{i}.BIN", bytes(30_000_000))])
        inner.append((f"IN{i}.ZIP", (tmp_path / f"IN{i}.ZIP").read_bytes()))
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "NEST.ZIP"
    make_zip(up, [("README.TXT", CLEAN)] + inner)
    r = b.run("C:\\UP\\NEST.ZIP", "0", env={"VOK_EXTRACT_MAX": "50000000",
                                             "LD_PRELOAD": str(lib)}, timeout=180)
    assert r.code == 0 and not up.exists() and b.files("C:\\SYSOP") == ["NEST.ZIP"], r.out
    assert any(l.startswith("      Extraction stopped: the cap on what one run extracts "
                            "(VOK_EXTRACT_MAX, 50000000 bytes)") for l in b.run_log()), b.run_log()



def test_rewrite_left_by_a_killed_run_is_removed_by_the_next(tmp_path):
    """A rewrite's directory whose lock is free is removed; one whose process
    still holds it is left alone."""
    b = kit_board(tmp_path)
    up = tool_build("zip", b.host("C:\\UP") / "GOOD.ZIP", source_tree(tmp_path / "src"))
    edits = b.host("C:\\UP") / ".vokw"
    for name in ("w.dead", "w.live"):
        (edits / name).mkdir(parents=True)
        (edits / name / "lock").touch()
        (edits / name / "A.zip").write_bytes(up.read_bytes())  # a copy of the untested upload
    holder = subprocess.Popen(["flock", str(edits / "w.live" / "lock"), "sleep", "60"])
    try:
        while True:  # until the holder has its lock
            with open(edits / "w.live" / "lock") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                except BlockingIOError:
                    break
        r = b.run("C:\\UP\\GOOD.ZIP", "0", timeout=120)
        assert r.code == 0, r.out
        assert zipfile.ZipFile(up).comment == STAMP.encode()
        assert sorted(os.listdir(edits)) == ["w.live"]
    finally:
        holder.kill()
        holder.wait()


# What a run leaves beside an upload it needs no rewrite for: (name below
# C:\UP, how it was left, whether it stays). "dead": a rewrite whose lock is
# free; "live": one whose process holds it; "no lock": killed before its lock
# existed; the older kit's ".vokw.XXXXXX" had no lock at all. Old means
# eleven minutes, young one.
LEFT_BEHIND = [
    (".vokw/w.dead01", "dead", False),
    (".vokw/w.live01", "live", True),
    (".vokw/w.nolck1", "no lock, old", False),
    (".vokw/w.nolck2", "no lock, young", True),
    (".vokw.abc123", "no lock, old", False),
    (".vokw.def456", "no lock, young", True),
    (".vokw.notdir", "a file, old", True),
]


@pytest.mark.parametrize("upload", ["NOTES.TXT", "PIC.GIF"])
def test_every_run_removes_dead_rewrites_beside_the_upload(tmp_path, upload):
    b = kit_board(tmp_path)
    area = b.host("C:\\UP")
    copy = tmp_path / "copy.zip"  # of an infected upload, as a killed rewrite leaves it
    with zipfile.ZipFile(copy, "w") as z:
        z.writestr("EVIL.COM", eicar())
    eleven_min_ago = time.time() - 660
    for name, how, _ in LEFT_BEHIND:
        p = area / name
        if how.startswith("a file"):
            p.write_bytes(b"not ours")
        else:
            p.mkdir(parents=True)
            (p / "A.zip").write_bytes(copy.read_bytes())
            if how in ("dead", "live"):
                (p / "lock").touch()
        if "old" in how:
            os.utime(p, (eleven_min_ago, eleven_min_ago))
    live = area / ".vokw/w.live01/lock"
    holder = subprocess.Popen(["flock", str(live), "sleep", "60"])
    try:
        while True:  # until the holder has its lock
            with open(live) as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                except BlockingIOError:
                    break
        (area / upload).write_bytes(GIF if upload.endswith(".GIF") else b"Plain notes.\r\n" * 20)
        r = b.run("C:\\UP\\" + upload, "0", timeout=120)
        assert r.code == 0, r.out
        for name, how, stays in LEFT_BEHIND:
            assert (area / name).exists() == stays, (name, how)
        assert (area / ".vokw/w.live01/A.zip").exists()
    finally:
        holder.kill()
        holder.wait()



@pytest.mark.parametrize("upload", ["NOTES.TXT", "GOOD.ZIP"])
def test_a_link_in_place_of_the_rewrite_directory_is_never_followed(tmp_path, upload):
    """C:\\UP\\.vokw a symbolic link to a directory outside the board, whose
    entries look abandoned (old, no lock): a clean run removes none of them
    and writes nothing there, whether or not it rewrites the upload."""
    b = kit_board(tmp_path)
    area = b.host("C:\\UP")
    elsewhere = tmp_path / "elsewhere"
    eleven_min_ago = time.time() - 660
    for name in ("PROJECTS", "w.abcdef", ".vokw.abc123"):
        (elsewhere / name).mkdir(parents=True)
        (elsewhere / name / "WORK.TXT").write_bytes(CLEAN)
        os.utime(elsewhere / name, (eleven_min_ago, eleven_min_ago))
    (elsewhere / "w.locked").mkdir()
    (elsewhere / "w.locked" / "lock").touch()  # free: its "process" is gone
    (area / ".vokw").symlink_to(elsewhere)
    before = snapshot(elsewhere)
    if upload.endswith(".ZIP"):
        tool_build("zip", area / upload, source_tree(tmp_path / "src"))
    else:
        (area / upload).write_bytes(b"Plain notes.\r\n" * 20)
    r = b.run("C:\\UP\\" + upload, "0", timeout=120)
    assert snapshot(elsewhere) == before
    assert (area / ".vokw").is_symlink()
    assert r.code == 0 and (area / upload).exists(), r.out


# --- the depth bound --------------------------------------------------------------

@pytest.mark.parametrize("depth", [64, 65])
def test_upload_deeper_than_the_bound_is_not_extracted(tmp_path, depth):
    """At the bound the scanner finds the file; past it the upload cannot be
    extracted."""
    deep = "/".join(["D"] * depth) + "/EVIL.COM"
    b, r = whole_run(tmp_path, lambda p: make_zip(p, [("README.TXT", CLEAN), (deep, eicar())]))
    refused = any("nested more than 64 levels below the workspace" in l for l in b.run_log())
    assert refused == (depth > 64), b.run_log()
    assert r.code == (0 if refused else 10), r.out


def test_bombs_in_an_archive_scanned_alone_share_one_budget(tmp_path):
    # Each fits the cap alone; unpacked to be scanned, together they may not.
    def bomb():
        p = tmp_path / "bomb.zip"
        with zipfile.ZipFile(p, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("Z.BIN", b"\0" * (40 << 20))
        data = p.read_bytes()
        p.unlink()
        return data
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "X.ARC"
    crunched_arc(up, {"A%1.ZIP": bomb(), "B.ZIP": bomb(), "C.ZIP": bomb()})  # taken for HYPER
    r = b.run("C:\\UP\\X.ARC", "0", env={"VOK_EXTRACT_MAX": str(64 << 20)}, timeout=120)
    assert not (r.code == 0 and up.exists()), r.out
    assert "the cap on what one run extracts (VOK_EXTRACT_MAX" in r.out
    assert not list(tmp_path.rglob(".vokscan.*"))
