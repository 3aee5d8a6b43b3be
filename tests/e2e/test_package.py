"""The package: `cmake --install` into a staging root, a board wired from the
installed sample vokhost.conf and the README's example settings, checked and
tested from there; and the .deb that cpack builds from the same rules."""
import gzip
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from boardlib import BUILD, REPO, readme_block
from kitlib import eicar, zip_upload

KIT_NAMES = ["ZIP.EXE", "UNZIP.EXE", "ARJ.EXE", "LHA.EXE", "PAK.EXE", "HYPER.EXE", "ARC.COM",
             "UNARC.COM", "GIFTEST.EXE", "TDCHECK.EXE", "SCAN.EXE", "7Z.EXE", "UNRAR.EXE",
             "TAR.EXE", "UNCAB.EXE"]
PAGES = ["VOKQUO.EXE", "VOKTERM.EXE", "vokcmd", "vokpatch"]
LAYOUT = (["usr/bin/vokcmd", "usr/bin/vokpatch", "usr/lib/vokquo/VOKQUO.EXE",
           "usr/lib/vokquo/VOKTERM.EXE", "usr/lib/vokquo/kit/vokkit", "usr/lib/vokquo/kit/vok.ndb",
           "usr/share/doc/vokquo/README.md", "usr/share/doc/vokquo/copyright",
           "usr/share/doc/vokquo/changelog.gz", "usr/share/doc/vokquo/examples/vokhost.conf",
           "usr/share/doc/vokquo/examples/enigma-sweep"]
          + ["usr/lib/vokquo/kit/" + n for n in KIT_NAMES]
          + ["usr/share/man/man1/" + p + ".1.gz" for p in PAGES])


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*")
                  if p.is_file() or p.is_symlink())


@pytest.fixture(scope="module")
def stage(tmp_path_factory):
    root = tmp_path_factory.mktemp("stage")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", "/usr"], check=True,
                   capture_output=True, env={"PATH": "/usr/bin:/bin", "DESTDIR": str(root)})
    return root


def test_install_layout(stage, tmp_path):
    assert files_below(stage) == sorted(LAYOUT)
    kit = stage / "usr/lib/vokquo/kit"
    for n in KIT_NAMES:
        assert (kit / n).is_symlink() and (kit / n).resolve() == (kit / "vokkit").resolve(), n
    # Stripped, VOKTERM.EXE was sealed again: its installer takes the copy
    # for an original, and writes into it.
    board = tmp_path / "c"
    (board / "VT").mkdir(parents=True)
    (board / "DL").mkdir()
    copy = board / "VT" / "VOKTERM.EXE"
    shutil.copy2(stage / "usr/lib/vokquo/VOKTERM.EXE", copy)
    shutil.copy2(stage / "usr/lib/vokquo/VOKQUO.EXE", copy.parent / "VOKQUO.EXE")
    p = subprocess.run([str(copy), "C"], input=b"C\nC:\\DL\nC:\\DL\nC:\\DL\n\n",
                       capture_output=True, cwd=copy.parent, timeout=60,
                       env={"PATH": "/usr/bin:/bin", "VOK_DRIVE_C": str(board), "NO_COLOR": "1",
                            "VOK_PAUSE_SCALE": "0"})
    assert p.stdout.decode("cp437").splitlines()[0] == \
        "Welcome to VOK Quorvex's Terminal Assistant INSTALL"
    listing = subprocess.run([str(stage / "usr/bin/vokpatch"), str(copy)], capture_output=True,
                             text=True, check=True).stdout
    assert "SOURCEDIR=C:\\DL" in listing, listing


@pytest.mark.skipif(shutil.which("groff") is None, reason="needs groff")
@pytest.mark.parametrize("page", PAGES)
def test_man_pages_build_and_are_found(stage, page):
    src = stage / "usr/share/man/man1" / (page + ".1.gz")
    p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=gzip.decompress(src.read_bytes()),
                       capture_output=True, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    assert p.returncode == 0 and p.stderr == b"", p.stderr.decode()
    if shutil.which("man"):
        found = subprocess.run(["man", "-M", str(stage / "usr/share/man"), "-w", page],
                               capture_output=True, text=True)
        assert found.stdout.strip() == str(src)


class InstalledBoard:
    """The README's layout on a temporary root, wired only from what the
    package installed: the sample vokhost.conf beside a copy of VOKQUO.EXE."""

    def __init__(self, root, stage):
        self.bbs = root / "bbs"
        for d in ("BBS", "SYSOP", "UPLOADS"):
            (self.bbs / d).mkdir(parents=True)
        (root / "scratch").mkdir()
        lib = stage / "usr/lib/vokquo"
        self.exe = self.bbs / "VOKQUO.EXE"
        shutil.copy2(lib / "VOKQUO.EXE", self.exe)
        cmd = " ".join(l.rstrip("\\").strip() for l in readme_block("build/bin/vokpatch /srv/bbs"))
        argv = shlex.split(cmd.replace("/srv/bbs/", str(self.bbs) + "/"))
        subprocess.run([str(stage / "usr/bin/vokpatch"), *argv[1:]], check=True, capture_output=True)
        sample = (stage / "usr/share/doc/vokquo/examples/vokhost.conf").read_text()
        for host, here in (("/srv/bbs", self.bbs), ("/var/tmp/vok", root / "scratch"),
                           ("/usr/lib/vokquo", lib), ("/usr/bin/vokcmd", stage / "usr/bin/vokcmd")):
            sample = sample.replace("=" + host + "\n", "=" + str(here) + "\n")
        (self.bbs / "vokhost.conf").write_text(sample)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": str(root), "LANG": "C", "TZ": "UTC"}

    def run(self, *args):
        return subprocess.run([str(self.exe), *args], capture_output=True, env=self.env,
                              cwd=self.bbs, stdin=subprocess.DEVNULL, timeout=300)

    def upload(self, name, members):
        return zip_upload(self.bbs / "UPLOADS" / name, members)


def test_installed_tester_checks_and_tests(stage, tmp_path):
    b = InstalledBoard(Path(tmp_path), stage)
    check = b.run("--check", str(b.bbs / "UPLOADS" / "NEW.ZIP"))
    assert check.returncode == 0, check.stdout.decode("cp437")
    clean = b.upload("CLEAN.ZIP", {"README.TXT": b"Read me.\r\n" * 20})
    r = b.run(str(clean), "0")
    assert r.returncode == 0 and clean.exists(), r.stdout.decode("cp437")
    evil = b.upload("EVIL.ZIP", {"README.TXT": b"Read me.\r\n", "EVIL.COM": eicar()})
    r = b.run(str(evil), "0")
    assert r.returncode == 10
    assert not evil.exists() and (b.bbs / "SYSOP" / "EVIL.VIR").exists()


def kit_commands():
    """The Debian programs the kit starts, read off its argv lists."""
    names = set()
    for src in (REPO / "kit").glob("*.cc"):
        names |= set(re.findall(r'\{"([a-z0-9]+)",', src.read_text()))
    return sorted(names)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if not (shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg-shlibdeps")):
        pytest.skip("needs cpack and dpkg-dev")
    out = tmp_path_factory.mktemp("deb")
    subprocess.run(["cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"),
                    "-B", str(out)], check=True, capture_output=True, cwd=out)
    (built,) = out.glob("vokquo_*.deb")
    return built


def test_deb_holds_the_install_and_depends_on_the_kits_tools(stage, deb, tmp_path):
    unpacked = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(deb), str(unpacked)], check=True)
    assert files_below(unpacked) == files_below(stage)
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout
    named = {alt.strip().split(" ")[0] for dep in depends.split(",") for alt in dep.split("|")}
    commands = kit_commands()
    assert {"clamscan", "unzip", "arj"} <= set(commands)
    for cmd in commands:
        path = shutil.which(cmd)
        assert path, cmd
        owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        if owner.returncode != 0:  # /bin and /usr/bin are one directory
            owner = subprocess.run(["dpkg", "-S", path.replace("/usr/bin/", "/bin/")],
                                   capture_output=True, text=True)
        pkg = owner.stdout.split(":")[0]
        # Essential packages (tar, gzip) are on every system, and are not named.
        essential = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", pkg],
                                   capture_output=True, text=True).stdout.strip() == "yes"
        assert essential or pkg in named, (cmd, pkg, depends)


@pytest.mark.skipif(shutil.which("lintian") is None, reason="needs lintian")
def test_deb_is_lintian_clean(deb):
    p = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)], capture_output=True,
                       text=True, timeout=600)
    found = [l for l in p.stdout.splitlines() if l[:2] in ("E:", "W:")]
    assert p.returncode == 0 and not found, p.stdout + p.stderr


def test_deb_names_its_maintainer_and_terms(deb, tmp_path):
    maintainer = subprocess.run(["dpkg-deb", "-f", str(deb), "Maintainer"], check=True,
                                capture_output=True, text=True).stdout.strip()
    assert re.fullmatch(r"[^<>]+ <[^@<> ]+@[^@<> ]+\.[a-z]+>", maintainer), maintainer
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    doc = tmp_path / "usr/share/doc/vokquo"
    assert "All rights reserved" in (doc / "copyright").read_text()
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith("vokquo (5.0) ") and f" -- {maintainer}  " in changelog


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("apt") is None,
                    reason="needs root and apt, as on the README's Debian 12")
def test_readme_install_line_takes_the_deb_as_root(deb):
    (line,) = [l for l in readme_block("cd build && cpack -G DEB") if l.startswith("apt install")]
    cmd = line.split("#")[0].strip()
    # Simulated: the line as written, without sudo, resolves the file and its
    # Depends; nothing is installed on the machine running the tests.
    p = subprocess.run(["sh", "-c", cmd.replace("apt install", "apt install -s", 1)],
                       cwd=deb.parent, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0 and "Inst vokquo (5.0" in p.stdout, p.stdout + p.stderr
