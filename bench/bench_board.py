"""The board the bench scripts test on: drive C holds the board, its sysop
and upload directories and VOKQUO.EXE set up for the kit; D is the scratch
drive; K is the build's bin directory, where the kit lives."""
import shutil
import subprocess

KIT_SETTINGS = ["BOARDNAME=Bench", "COMPORT=0", "BBSDIR=C:\\BBS", "SYSOPDIR=C:\\SYSOP",
                "FIRSTTEMP=D", "HACKLIST=", "ZIPPATH=K:\\KIT\\ZIP.EXE",
                "UNZIPPATH=K:\\KIT\\UNZIP.EXE", "SCANPATH=K:\\KIT\\SCAN.EXE"]


def kit_board(root, bin_dir, logsize=10000000, settings=()):
    """Makes the board under `root`; returns (c, d, exe, env), env being the
    environment a run needs and nothing more."""
    c, d = root / "c", root / "d"
    for p in (c / "BBS", c / "SYSOP", c / "UP", d):
        p.mkdir(parents=True)
    exe = c / "VOKQUO.EXE"
    shutil.copy2(bin_dir / "VOKQUO.EXE", exe)
    subprocess.run([str(bin_dir / "vokpatch"), str(exe), *KIT_SETTINGS, f"LOGSIZE={logsize}",
                    *settings], check=True, stdin=subprocess.DEVNULL, capture_output=True)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", "NO_COLOR": "1", "TMPDIR": str(root),
           "COMSPEC": str(bin_dir / "vokcmd"), "VOK_DRIVE_C": str(c), "VOK_DRIVE_D": str(d),
           "VOK_DRIVE_K": str(bin_dir)}
    return c, d, exe, env
