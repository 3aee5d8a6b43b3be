"""Each board's recipe, run the way that board's own code runs the tester: the
README's layout (its mkdir line, VOKQUO.EXE and vokhost.conf in the board's
directory, the kit on drive K), the README's example settings, and the
board's configuration text as the README gives it, read by the rules of the
board's code: the keys it reads, how it fills in and splits the command, which
shell, standard streams, working directory and environment, what it refuses
to run, and how it reads the result. Each rule names the board's source file
and function it comes from (Synchronet at 9e7bbc30, WWIV at 56dfa238,
ENiGMA½ at 2d489bd1); Mystic's source is not public, so its rules come from
its documentation. Uploads are real archives; the scanner is the kit's ClamAV
stand-in.

The oracle of every case: an upload holding the EICAR string is never
offered by the board."""
import hashlib
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from boardlib import BIN, REPO, readme_block, wait_for
from sysoplib import CLEAN, EVIL, SysopBoard, make_upload

README = (REPO / "README.md").read_text()


@pytest.fixture
def sysop_board():
    made = []

    def make(contract, extra_conf=(), kit=BIN):
        b = SysopBoard(contract, extra_conf, kit)
        made.append(b)
        return b
    yield make
    for b in made:
        b.close()


@pytest.fixture
def hanging_kit(tmp_path):
    """The kit with a SCAN.EXE that marks that it started and then waits: a
    run that is still under way when a signal comes."""
    kit = tmp_path / "hang"
    shutil.copytree(BIN / "kit", kit / "kit", symlinks=True)
    scan = kit / "kit" / "SCAN.EXE"
    scan.unlink()
    marker = tmp_path / "scanning"
    scan.write_text(f"#!/bin/sh\ntouch {marker}\nexec sleep 120\n")
    scan.chmod(0o755)
    return kit, marker


# What every board must do with each kind of upload: offer it or not.
UPLOADS = [
    ("GOOD.ZIP", CLEAN, {}, True),
    ("EVIL.ZIP", EVIL, {}, False),
    ("ROOMLESS.ZIP", CLEAN, {"VOK_FREE_D": "1"}, False),  # passes by the table, moved away
    ("DAMAGED.ZIP", CLEAN, {}, False),
]
# The code each ends with under the exit and the presence contract.
CODES = {"GOOD.ZIP": (0, 0), "EVIL.ZIP": (10, 10), "ROOMLESS.ZIP": (1, 0), "DAMAGED.ZIP": (15, 15)}


def exit_status(returncode):
    """WEXITSTATUS() of what Python reports: a child ended by a signal has
    nothing in the exit-status bits, so it reads as 0."""
    return 0 if returncode < 0 else returncode


def end_when(marker, proc, whom):
    """SIGTERM, once the scan has started: to the tester alone (the
    VOKQUO.EXE of proc's session), or to proc's whole process group."""
    wait_for(marker.exists, 120)
    if whom == "group":
        os.killpg(proc.pid, signal.SIGTERM)
        return
    for pid in (int(d) for d in os.listdir("/proc") if d.isdigit()):
        try:
            if os.getsid(pid) == proc.pid and Path(f"/proc/{pid}/comm").read_text() == "VOKQUO.EXE\n":
                os.kill(pid, signal.SIGTERM)
                return
        except OSError:
            continue
    raise AssertionError("no tester running")


# --- Synchronet -------------------------------------------------------------


def synchronet_tester():
    """The README's [tester:N] section, read as scfglib2.c read_file_cfg()
    reads ctrl/file.ini: these keys only, with their defaults."""
    block = readme_block("[tester:0]")
    assert block[0].strip() == "[tester:0]"
    keys = {}
    for line in block[1:]:
        k, _, v = line.strip().partition("=")
        keys[k.strip()] = v.strip()
    return keys


# scfglib2.c read_file_cfg(): iniGetString "extension", "cmd", "working",
# "ars"; iniGetUInt32 "ex_mode" with 0 as default.
SYNCHRONET_KEYS = {"extension": "", "cmd": "", "working": "", "ars": "", "ex_mode": "0"}
EX_NATIVE = 1 << 14  # sbbsdefs.h: EX_NATIVE is XTRN_NATIVE, (1 << 14)
LEN_CMD = 100  # sbbsdefs.h; scfgdefs.h ftest_t.cmd[LEN_CMD + 1], SAFECOPY cuts the rest


def synchronet_run(board, tester, path, env, on_start=None, natives=()):
    """sbbs_t::uploadfile() (upload.cpp) calling sbbs_t::external() (xtrn.cpp,
    the *nix one). Returns (listed, exists, result, ran)."""
    ex_mode = int(tester.get("ex_mode", "0"), 0)
    cmd = tester["cmd"][:LEN_CMD]
    # upload.cpp uploadfile(): file_type_match(f->name, ftest->ext), which is
    # filedat.c's wildmatch of "*.EXT", case-insensitive.
    if not path.name.upper().endswith("." + tester["extension"].upper()):
        return True, path.exists(), None, False
    # xtrn.cpp cmdstr(): %f is the path, through quoted_string() (in double
    # quotes when it holds a blank) since the 'f' is lower case; %F is bare.
    def fill(m):
        if m.group(1) == "f":
            return f'"{path}"' if " " in str(path) else str(path)
        return str(path) if m.group(1) == "F" else m.group(0)
    cmdline = re.sub(r"%([fF])", fill, cmd.replace("/srv/bbs", str(board.bbs)))
    # xtrn.cpp native_executable(): EX_NATIVE in the mode, or the program's
    # name (the text up to the first blank) in the native program list;
    # otherwise the DOS branch of external() runs nothing (startup without
    # useDOSemu: "DOSEMU disabled, program not run") and returns -1.
    name = Path(cmdline.split(" ")[0]).name
    native = bool(ex_mode & EX_NATIVE) or any(
        n.upper() in (name.upper(), name.upper().rsplit(".", 1)[0]) for n in natives)
    if not native:
        result, ran = -1, False
    else:
        # external(): mode & EX_SH or any of <>|;" runs comspec -c, where
        # comspec is main.cpp's os_cmdshell() (os_info.c): $SHELL, else
        # /bin/sh; otherwise the line is cut at every blank, no quoting.
        if any(c in cmdline for c in '<>|;"'):
            argv = [env.get("SHELL", "/bin/sh"), "-c", cmdline]
        else:
            argv = cmdline.split(" ")
        # external(): stdin and stdout /dev/null (no EX_STDIO), stderr a pipe
        # logged line by line, every other descriptor closed
        # (xp_close_inherited_fds), no chdir (startup_dir empty), and the
        # environment with the SBBS* and date variables and TERM set.
        child_env = {**env, "SBBSNODE": str(board.root / "node1") + "/",
                     "SBBSCTRL": str(board.root / "ctrl") + "/", "SBBSDATA": str(board.root / "data") + "/",
                     "SBBSEXEC": str(board.root / "exec") + "/", "SBBSNNUM": "1", "DAY": " 30",
                     "WEEKDAY": "Wed", "MONTHNAME": "Dec", "MONTH": "12", "YEAR": "2026",
                     "TERM": "ansi-bbs", "DSZLOG": str(board.root / "node1" / "PROTOCOL.LOG")}
        cwd = board.root / "ctrl"
        cwd.mkdir(exist_ok=True)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=child_env, cwd=cwd, close_fds=True,
                                start_new_session=True)
        if on_start:
            on_start(proc)
        err = proc.communicate(timeout=300)[1]
        (board.root / "sbbs.log").write_bytes(err)
        # external() ends with return errorlevel = WEXITSTATUS(i).
        result, ran = exit_status(proc.returncode), True
    # uploadfile(): result != 0 -> remove(path) (a sysop uploader is asked
    # first) and no listing; 0 -> flength(), hashfile(), addfile(): listed,
    # whether the file is still there or not.
    if result != 0 and path.exists():
        path.unlink()
    return result == 0, path.exists(), result, ran


def test_synchronet_section_holds_the_keys_it_reads():
    tester = synchronet_tester()
    assert set(tester) <= set(SYNCHRONET_KEYS), set(tester) - set(SYNCHRONET_KEYS)
    assert len(tester["cmd"]) <= LEN_CMD
    assert int(tester["ex_mode"], 0) & EX_NATIVE
    assert "%f" in tester["cmd"] and tester["working"]


@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_synchronet(sysop_board, name, members, env, offered):
    b = sysop_board("exit")
    path = make_upload(b, name, members)
    listed, there, result, ran = synchronet_run(b, synchronet_tester(), path, b.env(**env))
    assert ran
    # The shell line's "|| exit 1": Synchronet sees 1 for every failure.
    assert (listed and there, result) == (offered, min(CODES[name][0], 1)), b.log()
    assert listed == there  # never a listing of a file that is not there
    if name in ("EVIL.ZIP", "ROOMLESS.ZIP"):  # moved away before Synchronet deletes
        assert b.sysop(), b.log()


def test_synchronet_upload_path_with_a_blank(sysop_board):
    b = sysop_board("exit")
    (b.bbs / "UPLOADS" / "NEW FILES").mkdir()
    good = make_upload(b, "GOOD.ZIP", CLEAN, "UPLOADS/NEW FILES")
    evil = make_upload(b, "EVIL.ZIP", EVIL, "UPLOADS/NEW FILES")
    assert synchronet_run(b, synchronet_tester(), good, b.env())[:3] == (True, True, 0), b.log()
    assert synchronet_run(b, synchronet_tester(), evil, b.env())[:3] == (False, False, 1), b.log()


def test_synchronet_runs_no_tester_without_the_native_flag(sysop_board):
    b = sysop_board("exit")
    tester = {k: v for k, v in synchronet_tester().items() if k != "ex_mode"}
    path = make_upload(b, "GOOD.ZIP", CLEAN)
    listed, there, result, ran = synchronet_run(b, tester, path, b.env())
    assert (listed, there, result, ran) == (False, False, -1, False)
    assert b.log() == ""  # the tester never ran, and the good upload is gone


@pytest.mark.parametrize("shell_line", [True, False], ids=["readme", "bare-command"])
@pytest.mark.parametrize("whom", ["tester", "group"])
def test_synchronet_tester_ended_by_a_signal(sysop_board, hanging_kit, shell_line, whom):
    kit, marker = hanging_kit
    b = sysop_board("exit", kit=kit)
    tester = synchronet_tester()
    if not shell_line:
        tester["cmd"] = "/srv/bbs/VOKQUO.EXE %f 0"
    path = make_upload(b, "EVIL.ZIP", EVIL)
    listed, there, result, ran = synchronet_run(
        b, tester, path, b.env(), on_start=lambda p: end_when(marker, p, whom))
    if shell_line:
        assert (listed, there, result) == (False, False, 1)
    else:
        # xtrn.cpp takes WEXITSTATUS alone, so a death by the signal itself
        # would read as 0, a pass: under VOK_CONTRACT=exit the tester exits
        # with 128 + the signal instead.
        assert (listed, there, result) == (False, False, 128 + signal.SIGTERM)


# --- Mystic: "Command Line" by /bin/sh -c, %3 the full path, the caller's pty on 0, 1, 2 ---
# Mystic's source is not public: these rules are its documentation's.

MYSTIC_CMD = "/srv/bbs/VOKQUO.EXE %3 1"


def mystic_run(board, cmd_field, path, env):
    assert len(cmd_field) <= 80
    cmd = cmd_field.replace("/srv/bbs", str(board.bbs)).replace("%3", str(path))
    master, slave = pty.openpty()
    got = bytearray()

    def caller():  # the caller's terminal: reads everything, answers the probe
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                return
            if not chunk:
                return
            got.extend(chunk)
            if b"\x1b[6n" in chunk:
                os.write(master, b"\x1b[1;1R")
    t = threading.Thread(target=caller, daemon=True)
    t.start()
    try:
        code = subprocess.run(["/bin/sh", "-c", cmd], stdin=slave, stdout=slave, stderr=slave,
                              env=env, timeout=300).returncode
    finally:
        os.close(slave)
        t.join(5)
        os.close(master)
    # Passed when the exit code equals the pass level, 0; a failed upload stays
    # listed as failed, one moved away is listed offline.
    return code == 0, code, bytes(got)


@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_mystic(sysop_board, name, members, env, offered):
    b = sysop_board("exit", ["VOK_COM1=stdio"])
    path = make_upload(b, name, members)
    got, code, caller = mystic_run(b, MYSTIC_CMD, path, b.env(**env))
    assert (got, code) == (offered, CODES[name][0]), b.log()
    assert b"\x1b[6n" in caller  # the caller on the pty was asked for ANSI


# --- WWIV 5 -----------------------------------------------------------------

WWIV_CMD = "/srv/bbs/VOKQUO.EXE %2/%3 0"


def wwiv_run(board, cmd_field, path, env, area_dir, on_start=None):
    """xfer.cpp check_ul_event(), through execexternal.cpp
    ExecuteExternalProgram() and exec_unix.cpp exec_cmdline()/UnixSpawn().
    Returns whether WWIV lists the upload."""
    # check_ul_event(): cl.args(create_chain_file(), dir_path, file name,
    # comport): %1 to %4; stuffin.cpp CommandLine::stuff_in() puts them in as
    # they are, unquoted. dir_path is File::absolute(bbspath, d.path), which
    # keeps the directory's own trailing "/" when it has one.
    chain = board.root / "wwiv" / "e" / "1" / "temp" / "chain.txt"
    chain.parent.mkdir(parents=True, exist_ok=True)
    chain.write_text("1\nSysop\n")
    cmd = (cmd_field.replace("/srv/bbs", str(board.bbs)).replace("%1", str(chain))
           .replace("%2", area_dir).replace("%3", path.name).replace("%4", "0"))
    # ExecuteExternalProgramNoScript(): chdir to bbspath (SPAWNOPT[ULCHK] is
    # EFLAG_NOHUP: no TEMP_DIR, BATCH_DIR or NO_CHANGE_DIR). UnixSpawn():
    # fork() and execv("/bin/bash", {"/bin/bash", "-c", cmd}); without
    # EFLAG_STDIO the child keeps WWIV's own descriptors. wait_for_exit()
    # waits; nothing ends the child.
    bbspath = board.root / "wwiv"
    with open(board.root / "wwiv.log", "ab") as console:
        proc = subprocess.Popen(["/bin/bash", "-c", cmd], stdin=subprocess.DEVNULL,
                                stdout=console, stderr=console, env=env, cwd=bbspath,
                                start_new_session=True)
        if on_start:
            on_start(proc)
        proc.wait(timeout=300)
    # check_ul_event(): the return code is dropped; File::Exists() alone
    # decides ("deleted by the upload event" when it is gone).
    return path.exists(), proc.returncode


@pytest.mark.parametrize("slash", ["/", ""], ids=["dir-with-slash", "dir-without"])
@pytest.mark.parametrize("name, members, env, offered", UPLOADS)
def test_wwiv(sysop_board, name, members, env, offered, slash):
    b = sysop_board("presence")
    path = make_upload(b, name, members)
    got, code = wwiv_run(b, WWIV_CMD, path, b.env(**env), str(path.parent) + slash)
    assert (got, code) == (offered, CODES[name][1]), b.log()
    if not offered:  # nothing is lost: what did not pass waits for the sysop
        assert b.sysop(), code


@pytest.mark.parametrize("whom", ["tester", "group"])
def test_wwiv_tester_ended_by_a_signal(sysop_board, hanging_kit, whom):
    kit, marker = hanging_kit
    b = sysop_board("presence", kit=kit)
    path = make_upload(b, "EVIL.ZIP", EVIL)
    got, _ = wwiv_run(b, WWIV_CMD, path, b.env(), str(path.parent) + "/",
                      on_start=lambda p: end_when(marker, p, whom))
    assert not got
    # Into SYSOPDIR, where neither WWIV nor a later import of the upload
    # directory offers it.
    assert "EVIL.VOK" in b.sysop() and not (path.parent / "EVIL.VOK").exists()


def test_recipe_command_lines_are_the_readmes():
    for cmd in (MYSTIC_CMD, WWIV_CMD):
        assert cmd in README, cmd
    assert "UPLOAD_CMD = " + WWIV_CMD in README


# --- The first board: the README's directories, and the check -------------------


def test_readme_example_passes_check(sysop_board):
    b = sysop_board("exit")
    p = subprocess.run([str(b.exe), "--check", str(b.bbs / "UPLOADS" / "NEW.ZIP")],
                       capture_output=True, env=b.env(), timeout=300)
    assert p.returncode == 0, p.stdout.decode()


def test_check_names_each_missing_directory_with_its_mkdir(sysop_board):
    b = sysop_board("exit")
    assert len(b.made) == 4
    for d in b.made:
        d.rename(d.with_name(d.name + ".away"))
        p = subprocess.run([str(b.exe), "--check", str(b.bbs / "UPLOADS" / "NEW.ZIP")],
                           capture_output=True, env=b.env(), timeout=300)
        d.with_name(d.name + ".away").rename(d)
        out = p.stdout.decode("cp437")
        assert p.returncode == 1, out
        assert any(l.startswith("FAIL") and "does not exist" in l and f"mkdir -p {d}" in l
                   for l in out.splitlines()), (d, out)


# --- ENiGMA½: a scheduled VOKTERM batch over the incoming area ----------------

# A model of oputil.js's file-base commands, for a board without ENiGMA½ at
# hand. Every rule names the function of core/oputil/oputil_file_base.js
# (or core/file_entry.js) it follows.
MODEL_OPUTIL = r'''#!/usr/bin/python3
import hashlib, json, os, re, sys
# oputil_common.js getConfigPath(): ./config/config.hjson, from the cwd.
try:
    config = json.load(open("config/areas.json"))
except OSError as e:
    print(f"Error: {e}", file=sys.stderr)
    sys.exit(255)
db_path = config["db"]
entries = json.load(open(db_path)) if os.path.exists(db_path) else []
with open(config["calls"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")

def save():
    json.dump(entries, open(db_path, "w"))

def fail(text):
    # process.exitCode = ExitCodes.ERROR (-1): 255 to the shell
    print(text, file=sys.stderr)
    sys.exit(255)

def like(pattern, name):
    # FileEntry.findByFileNameWildcard(): * -> %, ? -> _, then SQL LIKE,
    # which is case-blind for ASCII and takes _ for any one character.
    rx = "".join(".*" if c in "*%" else "." if c in "?_" else re.escape(c) for c in pattern)
    return re.fullmatch(rx, name, re.I | re.S) is not None

def file_entries(pattern):
    # getFileEntries(): FILE_ID, then SHA-256 or a prefix of it
    # (FileEntry.findBySha(): one match only), then the name wildcard.
    if re.fullmatch(r"[0-9]+", pattern):
        found = [e for e in entries if e["id"] == int(pattern)]
        if found:
            return found
    by_sha = [e for e in entries if e["sha"].startswith(pattern)]
    if len(by_sha) == 1:
        return by_sha
    found = [e for e in entries if like(pattern, e["name"])]
    if not found:
        fail("Object does not exist: No matches")
    return found

def targets(args):
    # expandFileTargets(): getAreaAndStorage() (oputil_common.js) cuts each
    # at "@" only; an area tag takes every entry of the area, anything else
    # goes to getFileEntries(), whose error ends the whole command.
    got = []
    for a in args:
        area = a.split("@")[0]
        if area in config["areas"]:
            got += [e for e in entries if e["area"] == area]
        else:
            got += file_entries(a)
    return got

def path_of(e):
    return os.path.join(config["areas"][e["area"]], e["name"])

cmd, action, args = sys.argv[1], sys.argv[2], sys.argv[3:]
assert cmd == "fb"
# minimist: --no-prompt anywhere sets argv.prompt to false.
prompt = "--no-prompt" not in args
args = [a for a in args if a != "--no-prompt"]
if action == "info":
    # displayFileOrAreaInfo() -> dumpFileInfo(): the first entry found.
    e = file_entries(args[0])[0]
    print(f"file_id: {e['id']}\nsha_256: {e['sha']}\narea_tag: {e['area']}\n"
          f"storage_tag: {e['area']}\npath: {path_of(e)}\n")
elif action in ("rm", "remove", "del", "delete"):
    # removeFiles(): every target's entry, the file itself left alone.
    for e in targets(args):
        print(f"Removing {path_of(e)}... Done")
        entries.remove(e)
    save()
elif action == "scan":
    # scanFileAreaForChanges(): each file of the area's storage; a SHA-256
    # already in the file base is a "Dupe" and is skipped.
    area = args[0]
    for name in sorted(os.listdir(config["areas"][area])):
        sha = hashlib.sha256(open(os.path.join(config["areas"][area], name), "rb").read()).hexdigest()
        if any(e["sha"] == sha for e in entries):
            print(f"Scanning {name}... Dupe")
            continue
        # finalizeEntryAndPersist(): a file with no description asks the
        # terminal for one (inquirer) unless argv.prompt is false.
        if prompt:
            fail(f"? Description for {name}: (no one answers on this terminal)")
        entries.append({"id": max([e["id"] for e in entries] + [0]) + 1, "area": area,
                        "name": name, "sha": sha})
        print(f"Scanning {name}... Done!")
    save()
else:
    fail("unknown action")
'''


class EnigmaBoard:
    """The README's ENiGMA½ recipe: the incoming and the public area's
    storage on drive F, VOKTERM configured by the README's vokpatch line, the
    sweep copied beside it, and an ENiGMA½ directory (a model's or, given
    one, the real oputil.js)."""

    def __init__(self, sysop_board, tmp_path):
        files = tmp_path / "files"
        self.b = sysop_board("exit", ["VOK_DRIVE_F=" + str(files), "VOK_PAUSE_SCALE=0"])
        self.incoming, self.public = files / "incoming", files / "public"
        self.incoming.mkdir(parents=True)
        self.public.mkdir()
        (self.b.bbs / "FAILED").mkdir()
        term = self.b.bbs / "VOKTERM.EXE"
        shutil.copy2(BIN / "VOKTERM.EXE", term)
        cmd = " ".join(l.rstrip("\\").strip() for l in readme_block("cp recipes/enigma-sweep"))
        argv = shlex.split(cmd)
        at = argv.index("/opt/vokquo/build/bin/vokpatch")
        subprocess.run([str(BIN / "vokpatch"), str(term), *argv[at + 2:]], check=True,
                       capture_output=True)
        self.sweep = self.b.bbs / "enigma-sweep"
        shutil.copy2(REPO / "recipes" / "enigma-sweep", self.sweep)
        self.enigma = tmp_path / "enigma"
        (self.enigma / "config").mkdir(parents=True)

    def upload(self, name, members):
        """An upload as ENiGMA½ leaves it: in the incoming storage."""
        p = make_upload(self.b, name, members)
        shutil.move(p, self.incoming / name)
        return self.incoming / name

    def run_sweep(self, **env):
        """event_scheduler.js ScheduledEvent.executeAction() of an
        "@execute:PATH" action: node-pty's spawn(PATH, args, {env:
        process.env}) with no args (parseActionSpec() takes no arguments from
        the action text), on a pty of its own, in ENiGMA½'s working
        directory; a non-zero exitCode is "Bad exit code"."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([str(self.sweep)], stdin=slave, stdout=slave, stderr=slave,
                                cwd=self.enigma, start_new_session=True,
                                env=self.b.env(ENIGMA_DIR=str(self.enigma),
                                               INCOMING_DIR=str(self.incoming), **env))
        os.close(slave)
        out = bytearray()
        while True:
            r, _, _ = select.select([master], [], [], 600)
            if not r:
                proc.kill()
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out.extend(chunk)
        os.close(master)
        return proc.wait(timeout=60), out.decode("latin-1")


@pytest.fixture
def enigma(sysop_board, tmp_path):
    e = EnigmaBoard(sysop_board, tmp_path)
    (e.enigma / "oputil.js").write_text(MODEL_OPUTIL)
    (e.enigma / "oputil.js").chmod(0o755)
    e.db = tmp_path / "filebase.json"
    e.calls = tmp_path / "oputil.jsonl"
    (e.enigma / "config" / "areas.json").write_text(json.dumps({
        "areas": {"incoming": str(e.incoming), "public": str(e.public)},
        "db": str(e.db), "calls": str(e.calls)}))

    def oputil(*args):
        return subprocess.run([str(e.enigma / "oputil.js"), *args], cwd=e.enigma,
                              capture_output=True, text=True)
    e.oputil = oputil
    e.entries = lambda: sorted((x["area"], x["name"]) for x in json.loads(e.db.read_text()))
    return e


def test_enigma_sweep(enigma):
    e = enigma
    for name, members in [("GOOD_1.ZIP", CLEAN), ("EVIL.ZIP", EVIL), ("DAMAGED.ZIP", CLEAN)]:
        e.upload(name, members)
    # One the tester cannot open for writing: kept for the sysop.
    (e.incoming / "LATER.ZIP").write_bytes(b"")
    (e.incoming / "LATER.ZIP").chmod(0o444)
    # The uploads as ENiGMA½ records them, and an older public file of a name
    # that GOOD_1.ZIP taken as a wildcard would match too.
    assert e.oputil("fb", "scan", "--no-prompt", "incoming").returncode == 0
    (e.public / "GOODX1.ZIP").write_bytes(b"an older file\r\n")
    assert e.oputil("fb", "scan", "--no-prompt", "public").returncode == 0
    code, out = e.run_sweep()
    assert code == 0, out
    assert sorted(os.listdir(e.public)) == ["GOODX1.ZIP", "GOOD_1.ZIP"]
    assert sorted(os.listdir(e.b.bbs / "FAILED")) == ["DAMAGED.ZIP"]
    assert os.listdir(e.incoming) == []
    assert "LATER.ZIP" in e.b.sysop()
    assert [n for n in e.b.sysop() if n.startswith("EVIL.")]
    # The incoming entries went, the passed file is listed in public, and the
    # other public file kept its entry.
    assert e.entries() == [("public", "GOODX1.ZIP"), ("public", "GOOD_1.ZIP")]
    assert not (e.b.bbs / "enigma-sweep.pending").exists()
    # Nothing waiting: the next sweep asks ENiGMA½ nothing.
    before = e.calls.read_text()
    code, out = e.run_sweep()
    assert code == 0 and e.calls.read_text() == before, out


def test_enigma_sweep_looks_again_for_an_entry_not_yet_recorded(enigma):
    e = enigma
    up = e.upload("GOOD.ZIP", CLEAN)
    untouched = up.read_bytes()
    # The tester rewrites the archive's comment: the entry holds the hash of
    # the upload as it arrived.
    code, out = e.run_sweep()
    assert code == 0, out
    assert (e.b.bbs / "enigma-sweep.pending").exists()
    # ENiGMA½ records the upload only now: the entry of a file no longer there.
    recorded = json.loads(e.db.read_text())
    e.db.write_text(json.dumps(recorded + [{"id": 99, "area": "incoming", "name": "GOOD.ZIP",
                                            "sha": hashlib.sha256(untouched).hexdigest()}]))
    code, out = e.run_sweep()
    assert code == 0, out
    assert e.entries() == [("public", "GOOD.ZIP")]
    assert not (e.b.bbs / "enigma-sweep.pending").exists()
    # One that never gets an entry is named once, then dropped.
    lost = e.upload("LOST.ZIP", CLEAN)
    os.unlink(e.db)
    assert e.run_sweep()[0] == 0
    code, out = e.run_sweep()
    assert code == 1 and "LOST.ZIP" in out, out
    assert not (e.b.bbs / "enigma-sweep.pending").exists()
    assert not lost.exists()


def test_enigma_sweep_stopped_after_the_batch(enigma):
    """A sweep stopped once VOKTERM has sorted the files, before the file base
    was told: the next sweep tells it."""
    e = enigma
    for name, members in [("GOOD.ZIP", CLEAN), ("EVIL.ZIP", EVIL)]:
        e.upload(name, members)
    assert e.oputil("fb", "scan", "--no-prompt", "incoming").returncode == 0
    stopping = e.b.bbs / "STOPPING.sh"
    stopping.write_text('#!/bin/sh\n./VOKTERM.EXE "$@"\nkill -TERM 0\n')
    stopping.chmod(0o755)
    code, out = e.run_sweep(VOKTERM=str(stopping))
    assert code == -signal.SIGTERM, out
    assert os.listdir(e.public) == ["GOOD.ZIP"] and os.listdir(e.incoming) == []
    assert e.entries() == [("incoming", "EVIL.ZIP"), ("incoming", "GOOD.ZIP")]
    code, out = e.run_sweep()
    assert code == 0, out
    assert e.entries() == [("public", "GOOD.ZIP")]
    assert not (e.b.bbs / "enigma-sweep.pending").exists()


def test_enigma_config_is_what_enigma_reads():
    """The README's config: the keys ENiGMA½ reads, and the upload area
    writable and readable by users (file_base_area.js
    getAvailableFileAreas() offers for upload only an area the caller may
    write and read: acs.js hasFileAreaWrite(), hasFileAreaRead())."""
    text = "\n".join(readme_block("In `config/config.hjson`:"))
    assert "hide" not in text and "uploads:" not in text  # read nowhere
    incoming = re.search(r"incoming: \{(.*?)\n        \}", text, re.S).group(1)
    assert 'write: "GM[users]"' in incoming and 'read: "GM[users]"' in incoming
    assert re.search(r'schedule: "every 1 minute"\s+action: "@execute:/srv/bbs/enigma-sweep"', text)


REAL_ENIGMA = os.environ.get("VOK_ENIGMA_DIR", "")
# Starts ENiGMA½'s event scheduler on ./config/config.hjson and ends once the
# named event has run.
RUN_EVENT = r"""
const [base, name] = process.argv.slice(2);
const config = require(base + '/core/config.js');
config.Config.create('./config/config.hjson', { hotReload: false }, err => {
    if (err) throw err;
    require(base + '/core/logger.js').init();
    const sched = new (require(base + '/core/event_scheduler.js').getModule)();
    sched.startup(err => {
        if (err) throw err;
        let seen = false;
        const poll = setInterval(() => {
            if (sched.runningActions.has(name)) seen = true;
            else if (seen) { clearInterval(poll); sched.shutdown(() => process.exit(0)); }
        }, 50);
    });
});
"""


@pytest.mark.skipif(not (REAL_ENIGMA and (Path(REAL_ENIGMA) / "oputil.js").exists()
                         and (Path(REAL_ENIGMA) / "node_modules").is_dir() and shutil.which("node")),
                    reason="needs an ENiGMA½ checkout with its npm dependencies in VOK_ENIGMA_DIR "
                    "and node")
def test_enigma_sweep_with_enigmas_own_oputil(sysop_board, tmp_path):
    e = EnigmaBoard(sysop_board, tmp_path)
    (e.enigma / "oputil.js").symlink_to(Path(REAL_ENIGMA) / "oputil.js")
    # The README's event, which also runs at once (a watched file that is
    # there when the scheduler starts).
    text = "\n".join(readme_block("In `config/config.hjson`:"))
    schedule = re.search(r'schedule: "([^"]*)"', text).group(1)
    action = re.search(r'action: "([^"]*)"', text).group(1).replace("/srv/bbs", str(e.b.bbs))
    for d in ("db", "logs"):
        (e.enigma / d).mkdir()
    (e.enigma / "config" / "config.hjson").write_text(f"""{{
    general: {{ boardName: "Recipe" }}
    paths: {{ db: "{e.enigma}/db/", logs: "{e.enigma}/logs/" }}
    fileBase: {{
        storageTags: {{ incoming: "{e.incoming}", public: "{e.public}" }}
        areas: {{
            incoming: {{ name: "Incoming", storageTags: [ "incoming" ],
                         acs: {{ read: "GM[users]", write: "GM[users]", download: "GM[sysops]" }} }}
            public: {{ name: "Uploads", storageTags: [ "public" ] }}
        }}
    }}
    eventScheduler: {{
        events: {{
            vokSweep: {{
                schedule: "{schedule} or @watch:{e.enigma}/now"
                action: "{action}"
            }}
        }}
    }}
}}
""")
    (e.enigma / "run_event.js").write_text(RUN_EVENT)

    def oputil(*args):
        p = subprocess.run([str(e.enigma / "oputil.js"), *args], cwd=e.enigma,
                           capture_output=True, text=True, timeout=120)
        return p.returncode, p.stdout + p.stderr
    sha = {}
    for name, members in [("GOOD_1.ZIP", CLEAN), ("EVIL.ZIP", EVIL), ("DAMAGED.ZIP", CLEAN)]:
        sha[name] = hashlib.sha256(e.upload(name, members).read_bytes()).hexdigest()
    assert oputil("fb", "scan", "--no-prompt", "incoming")[0] == 0
    (e.public / "GOODX1.ZIP").write_bytes(b"an older file\r\n")
    assert oputil("fb", "scan", "--no-prompt", "public")[0] == 0
    # ENiGMA½'s own scheduler runs the sweep (event_scheduler.js).
    (e.enigma / "now").touch()
    p = subprocess.run(["node", str(e.enigma / "run_event.js"), REAL_ENIGMA, "vokSweep"],
                       cwd=e.enigma, capture_output=True, text=True, timeout=180,
                       env=e.b.env(ENIGMA_DIR=str(e.enigma), INCOMING_DIR=str(e.incoming)))
    log = (e.enigma / "logs" / "enigma-bbs.log").read_text()
    assert p.returncode == 0 and "Executing scheduled event" in log, p.stdout + p.stderr + log
    assert "Bad exit code" not in log, log
    assert sorted(os.listdir(e.public)) == ["GOODX1.ZIP", "GOOD_1.ZIP"]
    for name in ("GOODX1.ZIP", "GOOD_1.ZIP"):  # both listed in public
        now = hashlib.sha256((e.public / name).read_bytes()).hexdigest()
        code, info = oputil("fb", "info", now)
        assert code == 0 and "area_tag: public" in info and f"/public/{name}\n" in info, info
    for name in sha:  # no entry left of what was uploaded
        assert "No matches" in oputil("fb", "info", sha[name])[1], name
