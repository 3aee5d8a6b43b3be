"""The scanner's limits: nothing in the workspace passes unscanned. Whatever
lies too deep, too large or too far inside archives for ClamAV is a finding,
never "clean". SCAN.EXE is driven as the tester calls it, and whole runs show
the verdict the board gets."""
import io
import os
import zipfile

import pytest

from kitlib import FILE_OPTS, TREE_OPTS, eicar, kit_board, run

PADDING = b"Padding that packs well, so the string never lies in the archive as it is.\r\n" * 40


def packed(name, data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, data)
    return buf.getvalue()


def nested_zip(levels, payload):
    """A ZIP holding a ZIP ... `levels` deep, the innermost holding EVIL.COM."""
    data = packed("EVIL.COM", payload)
    for i in range(levels - 1):
        data = packed(f"L{i}.ZIP", data)
    return data


def deep_dirs(root, levels):
    p = root
    for i in range(levels):
        p = p / f"D{i:02d}"
    p.mkdir(parents=True)
    return p


def too_long_path(root):
    """A directory whose host path is longer than the host opens by name,
    made one level at a time through descriptors."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    name = "N" * 200
    for _ in range(22):
        os.mkdir(name, dir_fd=fd)
        nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def write_at(fd, name, data, size=None):
    f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, data)
    if size:
        os.ftruncate(f, size)  # sparse: the test writes little
    os.close(f)


GIB = 1 << 30


def scan(drives):
    return drives.kit("SCAN.EXE", " D:\\WS" + TREE_OPTS, timeout=300)


@pytest.mark.parametrize("case", ["deep_dirs", "nested_31", "nested_120", "big_infected",
                                  "past_ceiling", "too_long_path"])
def test_what_lies_beyond_a_limit_is_found(drives, case):
    """Each held a file the scan once passed; clean content stays clean where
    ClamAV can read it whole."""
    ws = drives.ws
    if case == "deep_dirs":
        (deep_dirs(ws, 20) / "EVIL.COM").write_bytes(eicar())
        (deep_dirs(ws / "CLEAN", 30) / "OK.TXT").write_bytes(b"fine\r\n")
    elif case == "nested_31":
        (ws / "NEST.ZIP").write_bytes(nested_zip(31, eicar() + PADDING))
        (ws / "CLEAN.ZIP").write_bytes(nested_zip(31, PADDING))
    elif case == "nested_120":
        # Past ClamAV's archive depth: found by the limit, clean or not.
        (ws / "NEST.ZIP").write_bytes(nested_zip(120, PADDING))
    elif case == "big_infected":
        # 1 GiB + 4 KiB infected in its first bytes: scanned whole.
        fd = os.open(ws, os.O_RDONLY)
        write_at(fd, "BIG.DAT", eicar(), GIB + 4096)
        os.close(fd)
    elif case == "past_ceiling":
        # Larger than ClamAV scans at all: a finding even with nothing in it.
        fd = os.open(ws, os.O_RDONLY)
        write_at(fd, "HUGE.DAT", b"\0", 2 * GIB + 4096)
        os.close(fd)
    elif case == "too_long_path":
        fd = too_long_path(ws)
        write_at(fd, "EVIL.COM", eicar())
        os.close(fd)
    p = scan(drives)
    if case == "too_long_path":
        # Nothing can open it to scan it: not clean, and no signature to call
        # it infected either.
        assert p.returncode == 3, p.stdout + p.stderr
        assert b"nested too deep to scan: not scanned" in p.stdout
        return
    assert p.returncode == 1, p.stdout + p.stderr
    assert b"FOUND" in p.stdout


def test_clean_trees_within_the_limits_pass(drives):
    (deep_dirs(drives.ws, 40) / "OK.TXT").write_bytes(b"fine\r\n")
    (drives.ws / "CLEAN.ZIP").write_bytes(nested_zip(31, PADDING))
    fd = os.open(drives.ws, os.O_RDONLY)
    write_at(fd, "BIG.DAT", b"\0", 110 << 20)  # past clamscan's default
    os.close(fd)
    p = scan(drives)
    assert p.returncode == 0, p.stdout + p.stderr
    # A file named as the tester names an untestable upload.
    (drives.c / "UP" / "BIG.DAT").write_bytes(b"plain\r\n")
    assert drives.kit("SCAN.EXE", " C:\\UP\\BIG.DAT" + FILE_OPTS).returncode == 0


@pytest.mark.parametrize("case", ["deep_dirs", "nested_31"])
def test_upload_with_the_string_beyond_old_limits_never_passes(tmp_path, case):
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "EVIL.ZIP"
    if case == "deep_dirs":
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("README.TXT", b"Read me.\r\n")
            z.writestr("/".join(f"D{i:02d}" for i in range(20)) + "/EVIL.COM", eicar() + PADDING)
        up.write_bytes(buf.getvalue())
    else:
        up.write_bytes(nested_zip(31, eicar() + PADDING))
    r = run(b, "C:\\UP\\EVIL.ZIP")
    assert r.code == 10, r.out
    assert not up.exists() and b.host("C:\\SYSOP\\EVIL.VIR").exists()


def test_an_upload_whose_path_is_too_long_to_scan_never_passes(tmp_path):
    from boardlib import oracle
    b = kit_board(tmp_path)
    up = b.host("C:\\UP") / "LONG.ZIP"
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.TXT", b"Read me.\r\n")
        z.writestr("/".join(["N" * 200] * 22) + "/EVIL.COM", eicar() + PADDING)
    up.write_bytes(buf.getvalue())
    r = run(b, "C:\\UP\\LONG.ZIP")
    oracle(r, up)
    assert "FOUND" not in r.out or r.code == 10, r.out
