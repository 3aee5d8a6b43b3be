"""The kit's stand-ins over Debian's real archivers and ClamAV: archives made by
the real tools or by hand, boards whose tools are the kit, and a real clamd.

    b = kit_board(tmp_path)                      # tools K:\\KIT\\UNZIP.EXE-style
    up = build("zip", b.host("C:\\UP") / "X.ZIP", source_tree(tmp_path / "src"))
    r = run(b, "C:\\UP\\X.ZIP")
"""
import ctypes
import io
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import time
import zipfile
import zlib
from pathlib import Path

from boardlib import BIN, TOOL_FILES, Board, snapshot

KIT = BIN / "kit"
STAMP = "Tested By VOK Quorvex Version 5.0"


def eicar():
    """The standard antivirus test string, put together at run time."""
    return ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*").encode()


class Drives:
    """C: a board (BBS, UP), D: scratch with a workspace D:\\WS."""

    def __init__(self, root):
        self.root = Path(root)
        self.c = self.root / "c"
        self.d = self.root / "d"
        for p in (self.c / "BBS", self.c / "UP", self.d / "WS", self.root / "tmp"):
            p.mkdir(parents=True)
        self.ws = self.d / "WS"

    def kit(self, role, tail, cwd=None, stdin=b"", timeout=120, env=None, preexec_fn=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.root),
            "TMPDIR": str(self.root / "tmp"),
            "LANG": "C",
            "VOK_CMDTAIL": tail,
            "VOK_DRIVE_C": str(self.c),
            "VOK_DRIVE_D": str(self.d),
            "VOK_KIT_TIMEOUT": "60",
            # What a sysop may have set for interactive use must not leak in.
            "UNZIP": "-j", "UNZIPOPT": "-j", "ZIPOPT": "-D", "ARJ_SW": "-e",
            **(env or {}),
        }
        p = subprocess.run([str(KIT / role), *tail.split()], cwd=str(cwd or self.ws), env=env,
                           input=stdin, capture_output=True, timeout=timeout,
                           preexec_fn=preexec_fn)
        return p

    def outside(self):
        """Everything but the workspace, to prove an extraction left it alone."""
        snap = snapshot(self.root)
        # The kit's TMPDIR may change, though nothing may be left in it.
        return {k: v for k, v in snap.items()
                if not k.startswith("d/WS/") and k not in ("d/WS", "tmp")}

    def extracted(self):
        out = []
        for dirpath, dirs, files in os.walk(self.ws):
            for n in dirs + files:
                out.append(os.path.relpath(os.path.join(dirpath, n), self.ws))
        return sorted(out)


def call(argv, cwd, **kw):
    subprocess.run(argv, cwd=str(cwd), check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, **kw)


def source_tree(where):
    src = Path(where)
    (src / "SUB").mkdir(parents=True)
    (src / "README.TXT").write_bytes(b"Read me first.\r\n" * 40)
    (src / "SUB" / "INNER.TXT").write_bytes(b"Inner text.\r\n" * 40)
    return src


# The kinds beyond the DOS table: an upload name for each, and the switch of
# GNU tar for its compression.
TODAY_KINDS = {"7z": "X.7Z", "rar": "X.RAR", "tgz": "X.TGZ", "tbz": "X.TBZ", "txz": "X.TXZ",
               "tar": "X.TAR", "cab": "X.CAB"}
TAR_SWITCH = {"tgz": "-z", "tbz": "-j", "txz": "-J", "tar": None}


def build(kind, path, src, names=("README.TXT", "SUB/INNER.TXT")):
    """An archive of `names` (paths below `src`) made by the kind's real tool
    (RAR, which nothing on Debian writes, by make_rar)."""
    path = Path(path)
    names = list(names)
    if kind in ("7z", "cab", "rar") or kind in TAR_SWITCH:
        tmp = Path(src) / ("NEW." + kind)
        if kind == "7z":
            call(["7z", "a", "-bd", str(tmp), *names], src)
        elif kind == "cab":
            call(["gcab", "-c", "-z", str(tmp), *names], src)
        elif kind == "rar":
            make_rar(tmp, [(n, (Path(src) / n).read_bytes(), (Path(src) / n).stat().st_mtime)
                           for n in names])
        else:
            call(["tar", "-c", *filter(None, [TAR_SWITCH[kind]]), "-f", str(tmp), *names], src)
        shutil.move(tmp, path)
        return path
    # arc keeps paths in DOS-sized buffers: it makes its archive in src.
    tmp = str(Path(src) / "NEW") + {"zip": ".zip", "arj": ".arj", "lha": ".lzh"}.get(kind, ".arc")
    if kind == "zip":
        call(["zip", "-q", tmp, *names], src)
    elif kind == "arj":
        call(["arj", "a", "-y", tmp, *names], src)
    elif kind == "lha":
        call(["jlha", "aq", tmp, *names], src)
    elif kind in ("arc", "pak"):
        call(["arc", "asw", "NEW.arc", *[n for n in names if "/" not in n]], src)
    else:
        raise ValueError(kind)
    shutil.move(tmp, path)
    if kind == "pak":
        with open(path, "ab") as f:
            f.write(b"\xfe\x00")  # PAK's end mark after the ARC one
    return path


def damage(path):
    """Flips a byte of the first entry's packed data."""
    data = bytearray(Path(path).read_bytes())
    if data[:4] == b"PK\x03\x04":
        name_len, extra_len = int.from_bytes(data[26:28], "little"), int.from_bytes(data[28:30], "little")
        i = 30 + name_len + extra_len
    else:
        i = data.find(b"Read me first.")
        i = i if i >= 0 else len(data) // 2
    data[i + 5] ^= 0x55
    Path(path).write_bytes(bytes(data))


def arj_comment(path):
    out = subprocess.run(["arj", "l", str(path)], capture_output=True, stdin=subprocess.DEVNULL,
                         check=True).stdout.decode("latin-1").splitlines()
    start = next(i for i, l in enumerate(out) if l.startswith("Archive created:")) + 1
    end = next(i for i, l in enumerate(out) if l.startswith("Filename"))
    return "\n".join(out[start:end])


def names_7z(path, kind=None):
    argv = ["7z", "l", "-slt", "-ba"] + ([f"-t{kind}"] if kind else []) + [str(path)]
    out = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, check=True).stdout
    return sorted(l[7:] for l in out.decode("latin-1").splitlines() if l.startswith("Path = "))


# SCAN.EXE as the tester calls it on a tree and on one file.
TREE_OPTS = " /a /nomem /noexpire /nobreak /nopause /sub"
FILE_OPTS = " /a /nomem /nopause /noexpire /nobreak"


GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001"
                    "000002024401003b")


# --- archives made by hand -------------------------------------------------

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def make_zip(path, entries):
    """entries: (name, data) or (name, ("link", target))."""
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries:
            if isinstance(data, tuple):
                zi = zipfile.ZipInfo(name)
                zi.create_system = 3
                zi.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(zi, data[1])
            else:
                z.writestr(name, data)


def make_arj(path, entries):
    def header(body):
        return b"\x60\xea" + struct.pack("<H", len(body)) + body + struct.pack("<I", zlib.crc32(body)) + b"\0\0"

    def fixed(ftype, size=0, crc=0):
        return struct.pack("<BBBBBBBB", 30, 11, 1, 0, 0, 0, ftype, 0) + struct.pack(
            "<IIIIHHBB", 0x52210000, size, size, crc, 0, 0x20, 0, 0)

    out = header(fixed(2) + b"X.ARJ\0\0")
    for name, data in entries:
        out += header(fixed(0, len(data), zlib.crc32(data)) + name.encode("latin-1") + b"\0\0") + data
    Path(path).write_bytes(out + b"\x60\xea\0\0")


def make_lha(path, entries):
    """Level-1 headers; data ("link", target) makes a Unix symlink entry."""
    out = b""
    for name, data in entries:
        method, mode = b"-lh0-", 0o100644
        if isinstance(data, tuple):
            method, mode, name, data = b"-lhd-", 0o120777, name + "|" + data[1], b""
        ext = bytes([0x50]) + struct.pack("<H", mode) + b"\0\0"
        nb = name.encode("latin-1")
        base = method + struct.pack("<IIIBBB", len(data) + len(ext), len(data), 0x52210000, 0x20, 1,
                                    len(nb)) + nb + struct.pack("<H", crc16(data)) + b"U" + struct.pack("<H", len(ext))
        out += bytes([len(base), sum(base) & 0xFF]) + base + ext + data
    Path(path).write_bytes(out + b"\0")


def lh1_literals(data):
    """LHarc 1's adaptive Huffman code (314 symbols, the tree rebuilt as each
    symbol counts) of a stream of literals alone."""
    n_char = 314
    t = 2 * n_char - 1
    root = t - 1
    freq, son, prnt = [0] * (t + 1), [0] * t, [0] * (t + n_char)
    for i in range(n_char):
        freq[i], son[i], prnt[i + t] = 1, i + t, i
    i = 0
    for j in range(n_char, root + 1):
        freq[j], son[j] = freq[i] + freq[i + 1], i
        prnt[i] = prnt[i + 1] = j
        i += 2
    freq[t], prnt[root] = 0xFFFF, 0

    def update(c):
        c = prnt[c + t]
        while True:  # node 0 is a node like any other: the root's parent is 0
            freq[c] += 1
            k, l = freq[c], c + 1
            if k > freq[l]:
                while k > freq[l + 1]:
                    l += 1
                freq[c], freq[l] = freq[l], k
                i = son[c]
                prnt[i] = l
                if i < t:
                    prnt[i + 1] = l
                j = son[l]
                son[l], prnt[j] = i, c
                if j < t:
                    prnt[j + 1] = c
                son[c] = j
                c = l
            c = prnt[c]
            if c == 0:
                break

    bits = []
    for ch in data:
        path, k = [], prnt[ch + t]
        while k != root:  # from the leaf up: an odd node is its parent's second son
            path.append(k & 1)
            k = prnt[k]
        bits += reversed(path)
        update(ch)
    bits += [0] * (-len(bits) % 8)
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def lha_pack(method, data):
    """Packed data for the LHA methods made here by hand: the stored ones,
    LArc's LZSS streams of literals alone (every flag says "a byte follows")
    and LHarc 1's Huffman code of literals alone."""
    if method in ("-lh0-", "-lz4-", "-pm0-"):
        return data
    if method == "-lh1-":
        return lh1_literals(data)
    if method == "-lz5-":  # a flag byte, low bit first, before each eight bytes
        return b"".join(bytes([(1 << len(data[i:i + 8])) - 1]) + data[i:i + 8]
                        for i in range(0, len(data), 8))
    if method == "-lzs-":  # a 1 bit before each byte, high bit first
        bits = "".join("1" + format(b, "08b") for b in data)
        bits += "0" * (-len(bits) % 8)
        return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    raise ValueError(method)


def lha_member(name, data, level, method="-lh0-", directory=None, os_id=b"M", when=0x52210000,
               extensions=()):
    """One LHA member with a header of `level` (0 to 3); `directory` (with "/"
    separators) goes into a directory extension (levels 1 to 3), and each of
    `extensions` (its type byte first) as it stands."""
    m, packed, crc = method.encode(), lha_pack(method, data), crc16(data)
    nb = name.encode("latin-1")
    exts = [b"\x02" + directory.replace("/", "\xff").encode("latin-1")] if directory else []
    exts += list(extensions)
    if level == 0:
        body = m + struct.pack("<IIIBBB", len(packed), len(data), when, 0x20, 0, len(nb)) + nb
        body += struct.pack("<H", crc)
        return bytes([len(body), sum(body) & 0xFF]) + body + packed
    if level == 1:  # the extensions count as packed data; each ends with the next one's size
        sizes = [len(e) + 2 for e in exts] + [0]
        chain = b"".join(e + struct.pack("<H", sizes[i + 1]) for i, e in enumerate(exts))
        body = m + struct.pack("<IIIBBB", len(packed) + len(chain), len(data), when, 0x20, 1, len(nb))
        body += nb + struct.pack("<H", crc) + os_id + struct.pack("<H", sizes[0])
        return bytes([len(body), sum(body) & 0xFF]) + body + chain + packed
    word = "<H" if level == 2 else "<I"
    width = struct.calcsize(word)
    exts = [b"\x01" + nb] + exts

    def header(header_crc):
        allx = [b"\x00" + struct.pack("<H", header_crc)] + exts
        chain = b"".join(e + struct.pack(word, len(allx[i + 1]) + width if i + 1 < len(allx) else 0)
                         for i, e in enumerate(allx))
        first = struct.pack(word, len(allx[0]) + width)
        fields = m + struct.pack("<IIIBBH", len(packed), len(data), when, 0x20, level, crc) + os_id
        if level == 2:
            return struct.pack("<H", 26 + len(chain)) + fields + first + chain
        return struct.pack("<H", 4) + fields + struct.pack("<I", 32 + len(chain)) + first + chain

    return header(crc16(header(0))) + packed


def lha_archive(path, members, front=b""):
    """Members after `front` (a self-extractor's code), then the end mark."""
    Path(path).write_bytes(front + b"".join(members) + b"\0")
    return Path(path)


def lha_damage(path):
    """Flips a byte in the middle of the first member's packed data."""
    data = bytearray(Path(path).read_bytes())
    at = next(i for i in range(len(data)) if data[i + 2:i + 3] == b"-" and data[i + 6:i + 7] == b"-")
    level, packed = data[at + 20], int.from_bytes(data[at + 7:at + 11], "little")
    if level == 0:
        start = at + 2 + data[at]
    elif level == 1:
        start, size = at + 2 + data[at], int.from_bytes(data[at + data[at]:at + 2 + data[at]], "little")
        while size:
            start, packed = start + size, packed - size
            size = int.from_bytes(data[start - 2:start], "little")
    elif level == 2:
        start = at + int.from_bytes(data[at:at + 2], "little")
    else:
        start = at + int.from_bytes(data[at + 24:at + 28], "little")
    data[start + packed // 2] ^= 0x55
    Path(path).write_bytes(bytes(data))


def make_arc(path, entries, method=2, trailer=b""):
    out = b""
    for name, data in entries:
        nm = name.encode("latin-1")[:12].ljust(13, b"\0")
        out += bytes([0x1A, method]) + nm + struct.pack("<IHHHI", len(data), 0x5221, 0, crc16(data), len(data)) + data
    Path(path).write_bytes(out + b"\x1a\x00" + trailer)


def dos_datetime(t):
    lt = time.localtime(t)
    return ((lt.tm_year - 1980) << 25 | lt.tm_mon << 21 | lt.tm_mday << 16 | lt.tm_hour << 11
            | lt.tm_min << 5 | lt.tm_sec // 2)


def rar_bytes(entries):
    """A RAR (the 2.x-3.x block format) of stored entries: (name, data) or
    (name, data, mtime); data None is a directory, ("link", target) a Unix
    symlink. Names are written as given ("\\" or "/" inside)."""
    def block(kind, flags, body):
        head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head

    out = b"Rar!\x1a\x07\x00" + block(0x73, 0, bytes(6))
    for entry in entries:
        name, data = entry[0], entry[1]
        mtime = entry[2] if len(entry) > 2 else time.time()
        flags, host, attr = 0x8000, 0, 0x20
        if data is None:
            flags, attr, data = 0x8000 | 0xE0, 0x10, b""
        elif isinstance(data, tuple):
            host, attr, data = 3, stat.S_IFLNK | 0o777, data[1].encode()
        nb = name.encode("latin-1")
        body = struct.pack("<IIBIIBBHI", len(data), len(data), host, zlib.crc32(data),
                           dos_datetime(mtime), 20, 0x30, len(nb), attr) + nb
        out += block(0x74, flags, body) + data
    return out + block(0x7B, 0x4000, b"")


def vint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def rar5_bytes(entries):
    """A RAR 5 of stored entries (name, data) or (name, data, mtime); data
    None is a directory."""
    def block(kind, flags, body, data=b""):
        fields = vint(kind) + vint(flags | (0x0002 if data else 0))
        if data:
            fields += vint(len(data))
        fields += body
        head = vint(len(fields)) + fields
        return struct.pack("<I", zlib.crc32(head)) + head + data

    out = b"Rar!\x1a\x07\x01\x00" + block(1, 0, vint(0))
    for entry in entries:
        name, data = entry[0].encode("utf-8"), entry[1]
        mtime = int(entry[2] if len(entry) > 2 else time.time())
        is_dir = data is None
        data = data or b""
        # flags: directory, Unix time, CRC32; then size, attributes, time,
        # CRC, method (0: stored), host (1: Unix), name.
        body = (vint(0x0001 * is_dir | 0x0002 | 0x0004 * (not is_dir)) + vint(len(data))
                + vint(0o40755 if is_dir else 0o100644) + struct.pack("<I", mtime)
                + (b"" if is_dir else struct.pack("<I", zlib.crc32(data))) + vint(0) + vint(1)
                + vint(len(name)) + name)
        out += block(2, 0, body, data)
    return out + block(5, 0, vint(0))


def make_rar(path, entries, version=4):
    Path(path).write_bytes(rar_bytes(entries) if version == 4 else rar5_bytes(entries))


def make_cab(path, entries):
    """A CAB of stored entries (name, data), names written as given."""
    files = b""
    offset = 0
    for name, data in entries:
        files += struct.pack("<IIHHHH", len(data), offset, 0, 0x5221, 0, 0x20) + name.encode("latin-1") + b"\0"
        offset += len(data)
    blob = b"".join(d for _, d in entries)
    first_file = 36 + 8
    first_data = first_file + len(files)
    chunks = [blob[i:i + 32768] for i in range(0, len(blob), 32768)] or [b""]
    data = b"".join(struct.pack("<IHH", 0, len(c), len(c)) + c for c in chunks)
    total = first_data + len(data)
    head = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, total, 0, first_file, 0, 3, 1, 1, len(entries), 0, 0, 0)
    Path(path).write_bytes(head + struct.pack("<IHH", first_data, len(chunks), 0) + files + data)


def make_tar(path, entries, mode="w:gz"):
    """A tar of (name, data) entries by Python's tarfile; data may be
    ("link", target), ("hard", target), ("char", None) or ("fifo", None)."""
    import tarfile
    with tarfile.open(path, mode) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):
                info.type = {"link": tarfile.SYMTYPE, "hard": tarfile.LNKTYPE,
                             "char": tarfile.CHRTYPE, "fifo": tarfile.FIFOTYPE}[data[0]]
                info.linkname = data[1] or ""
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


def without_landlock():
    """In the child before exec: the Landlock calls fail with ENOSYS, as on a
    kernel without it (a seccomp filter on syscalls 444-446)."""
    libc = ctypes.CDLL(None, use_errno=True)

    class Filter(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint)]

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Filter))]

    load_nr, jge, jgt, ret = 0x20, 0x35, 0x25, 0x06
    prog = (Filter * 5)(Filter(load_nr, 0, 0, 0),
                        Filter(jge, 0, 2, 444),   # nr < 444: allow
                        Filter(jgt, 1, 0, 446),   # nr > 446: allow
                        Filter(ret, 0, 0, 0x00050000 | 38),  # ENOSYS
                        Filter(ret, 0, 0, 0x7FFF0000))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or \
            libc.prctl(22, 2, ctypes.byref(Prog(5, prog)), 0, 0) != 0:  # no new privs, filter
        os._exit(99)


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def zip_upload(path, members):
    """A real zip of name -> bytes at path, as a caller's upload."""
    with zipfile.ZipFile(path, "w") as z:
        for n, data in members.items():
            z.writestr(n, data)
    return path


# Long and repetitive enough for arc to crunch it: inside the ARC the string
# is not there for the scanner to see, which cannot read ARC.
EVIL = eicar() + b"\r\n" + b"padding line of text\r\n" * 200
README = b"Read me first.\r\n" * 20


def crunched_arc(path, files, rename=None):
    """An ARC made by the real arc from `files` (name -> bytes); `rename`
    maps a stored name to another one written into its header."""
    src = path.parent / (path.name + ".src")
    src.mkdir()
    for name, data in files.items():
        (src / name).write_bytes(data)
    subprocess.run(["arc", "aw", "NEW.arc", *files], cwd=src, check=True, capture_output=True)
    data = (src / "NEW.arc").read_bytes()
    for old, new in (rename or {}).items():
        field = old.encode() + b"\0"
        at = data.index(field)
        data = data[:at] + new.encode().ljust(len(field), b"\0") + data[at + len(field):]
    shutil.rmtree(src)
    path.write_bytes(data)
    return path


MiB = 1 << 20


def bomb_zip(path, files):
    """files: (name, MiB of zeros, or bytes)."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            if isinstance(data, bytes):
                z.writestr(name, data)
                continue
            zi = zipfile.ZipInfo(name)
            zi.compress_type = zipfile.ZIP_DEFLATED
            with z.open(zi, "w", force_zip64=True) as f:
                for _ in range(data):
                    f.write(bytes(MiB))


def zipped(up, files):
    """A ZIP at `up` of README.TXT and `files` (name -> bytes)."""
    with zipfile.ZipFile(up, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("README.TXT", README)
        for name, data in files.items():
            z.writestr(name, data)


NOTHING = b"Nothing to see here.\r\n" * 50


def evil_zip(b, name="EVIL.ZIP", evil=True):
    """C:\\UP\\name: a ZIP with the test string below a directory (or without it)."""
    entries = {"README.TXT": NOTHING, **({"SUB/EVIL.COM": eicar() + NOTHING} if evil else {})}
    p = b.host("C:\\UP") / name
    p.write_bytes(zip_bytes(entries))
    return p


# --- whole runs with the kit -----------------------------------------------

KIT_SETTINGS = {key: "K:\\KIT\\" + name for key, name in TOOL_FILES.items()}
KIT_SETTINGS["HYPERPATH"] = None  # nothing on Debian reads HYPER: scanned alone


def kit_board(tmp_path, **settings):
    b = Board(tmp_path)
    b.drives["K"] = BIN
    b.configure(**{**KIT_SETTINGS, **settings})
    return b


def run(b, dos_path):
    r = b.run(dos_path, "0", env={"VOK_KIT_TIMEOUT": "60"}, timeout=180)
    return r


# --- a real clamd ----------------------------------------------------------

# Debian puts the daemon in /usr/sbin, which an ordinary user's PATH may lack.
CLAMD = shutil.which("clamd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or "clamd"


MARKER = b"VOK-ONLY-THE-DAEMON-KNOWS-THIS-MARKER"


GOOD_LIMITS = {"AlertExceedsMax": "yes", "AlertEncrypted": "yes", "MaxFileSize": "2147483647", "MaxScanSize": "4095M",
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
