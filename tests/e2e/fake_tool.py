#!/usr/bin/python3
"""A stand-in for every outside DOS tool in end-to-end tests.

Its role comes from its own file name (UNZIP.EXE, SCAN.EXE, ...). Every call
is appended to $VOK_FAKE_CALLS as one JSON line: role, argv, the exact command
tail, the host cwd, and what arrived on stdin. Archives are the harness's fake
archives (fake_archive in boardlib.py): a kind's signature bytes around a JSON
payload of entries, which the extract operations write into the cwd. The scan
role fails on the fake virus marker. <board>/tools/<ROLE>.rc, when present,
overrides the exit code of every call of that role. $VOK_FAKE_HANG, "ROLE" or
"ROLE:OP", makes those calls hang for ever, deaf to SIGTERM, beside a child of
their own; both pids go to <board>/tools/hung.pids.
"""
import base64
import json
import os
import signal
import subprocess
import sys
import time

MARK_BEGIN = b"<<VOKFAKE:"
MARK_END = b":VOKFAKE>>"
VIRUS = b"FAKE-VIRUS-SIGNATURE-FOR-TESTS"

EXTRACT = {("UNZIP", "-d"), ("ARJ", "x"), ("PAK", "e"), ("UNARC", "-rx"), ("LHA", "x"),
           ("HYPER", "-xpo")}
TEST = {("UNZIP", "-t"), ("ARJ", "t"), ("PAK", "t"), ("UNARC", "-t"), ("LHA", "t"),
        ("HYPER", "-v"), ("GIFTEST", "-t"), ("TDCHECK", "-t")}


def host_path(p):
    """DOS path -> host path through the drive map; relative paths from the cwd."""
    if len(p) >= 2 and p[1] == ":":
        root = os.environ.get("VOK_DRIVE_" + p[0].upper())
        if root is None:
            return None
        rest = p[2:].replace("\\", "/").lstrip("/")
        # The run's own directory stands behind the workspace's DOS name.
        top, sep, below = rest.partition("/")
        tag = os.environ.get("VOK_WORKSPACE_TAG")
        if tag and top.upper() == "VOKTEMP.$$$":
            rest = "VOKTEMP.$$$." + tag + sep + below
        return find_ci(root, rest)
    if p.startswith("/"):
        return p
    return find_ci(os.getcwd(), p.replace("\\", "/"))


def find_ci(base, rel):
    cur = base
    for part in [x for x in rel.split("/") if x]:
        if part == "..":
            cur = os.path.dirname(cur)
            continue
        try:
            names = os.listdir(cur)
        except OSError:
            return os.path.join(cur, part)
        match = ([n for n in names if n == part] or
                 [n for n in names if n.lower() == part.lower()] or
                 [n for n in names if dos_shown(n).lower() == part.lower()])
        cur = os.path.join(cur, match[0] if match else part)
    return cur


def dos_shown(name):
    """A host name as DOS lists it: characters DOS cannot hold shown as "_"."""
    return "".join("_" if c in '\\:*?"<>|' or ord(c) < 0x20 or ord(c) == 0x7f else c
                   for c in name)


def payload(path):
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    b = data.find(MARK_BEGIN)
    e = data.find(MARK_END, b + 1)
    if b < 0 or e < 0:
        return None
    return json.loads(base64.b64decode(data[b + len(MARK_BEGIN):e]))


def extract(meta):
    dir_times = []
    for name, spec in meta.get("entries", {}).items():
        target = os.path.join(os.getcwd(), name.replace("\\", "/"))
        if spec.get("dir"):
            os.makedirs(target, exist_ok=True)
            if "mtime" in spec:
                dir_times.append((target, spec["mtime"]))
            continue
        if "symlink" in spec:
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            os.symlink(spec["symlink"], target)
            continue
        if spec.get("fifo"):
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
            os.mkfifo(target)
            continue
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        with open(target, "wb") as f:
            f.write(base64.b64decode(spec["data"]))
        if "mtime" in spec:
            os.utime(target, (spec["mtime"], spec["mtime"]))
        if spec.get("mode") is not None:
            os.chmod(target, spec["mode"])
    # Directories last, deepest first: writing into one moves its time.
    for target, mtime in sorted(dir_times, key=lambda x: -len(x[0])):
        os.utime(target, (mtime, mtime))
    for name, spec in meta.get("entries", {}).items():
        if spec.get("dir") and spec.get("mode") is not None:
            os.chmod(os.path.join(os.getcwd(), name.replace("\\", "/")), spec["mode"])


def scan(path):
    if path is None:
        return 2
    if os.path.isfile(path) and not os.path.islink(path):
        return 1 if VIRUS in open(path, "rb").read() else 0
    for dirpath, dirs, files in os.walk(path):
        for n in files:
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            if VIRUS in open(p, "rb").read():
                return 1
    return 0


def hang_if_asked(role, op):
    want = os.environ.get("VOK_FAKE_HANG", "")
    hang_role, _, hang_op = want.partition(":")
    if hang_role != role or (hang_op and hang_op != op):
        return
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # inherited by the child too
    child = subprocess.Popen(["sleep", "100000"])
    with open(os.path.join(os.environ["VOK_FAKE_DIR"], "hung.pids"), "a") as f:
        f.write(f"{os.getpid()} {child.pid}\n")
    while True:
        time.sleep(1)


def main():
    role = os.path.splitext(os.path.basename(sys.argv[0]))[0].upper()
    args = sys.argv[1:]
    stdin = ""
    if not sys.stdin.isatty():
        try:
            stdin = sys.stdin.buffer.read().decode("latin-1")
        except OSError:
            stdin = ""
    record = {"role": role, "argv": args, "tail": os.environ.get("VOK_CMDTAIL"),
              "cwd": os.getcwd(), "stdin": stdin}
    with open(os.environ["VOK_FAKE_CALLS"], "a") as f:
        f.write(json.dumps(record) + "\n")

    rc = 0
    op = args[0] if args else ""
    hang_if_asked(role, op)
    if role == "SCAN":
        rc = scan(host_path(args[0]) if args else None)
    elif (role, op) in TEST or (role, op) in EXTRACT:
        meta = payload(host_path(args[-1])) if len(args) >= 2 else None
        if (role, op) in TEST:
            rc = meta.get("crc_rc", 0) if meta else 1
        else:
            if meta:
                extract(meta)
                rc = meta.get("extract_rc", 0)
            else:
                rc = 1
    override = os.path.join(os.environ.get("VOK_FAKE_DIR", ""), role + ".rc")
    if os.path.exists(override):
        rc = int(open(override).read().strip())
    sys.exit(rc)


if __name__ == "__main__":
    main()
