"""The README's several-hosts recipes, run on this host: the Slurm array
under a one-node Slurm (munge, slurmctld and slurmd started by the test, with
two CPUs as CI has), and the GNU parallel line over ssh to localhost (an sshd
of the test's own). The board is the README's first board with VOKTERM
beside VOKQUO.EXE; the file base is shared storage on drive F, where the
reports go too. Each test skips, saying why, when its daemons cannot start."""
import csv
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from boardlib import readme_block
from kitlib import free_port
from sysoplib import CLEAN, EVIL, SysopBoard, make_upload

NAMES = [f"CLEAN{i:02}.ZIP" for i in range(10)] + ["EVIL.ZIP", "DAMAGED.ZIP"]


@pytest.fixture
def file_base():
    """The board, its VOKTERM, and a file base of clean, infected and damaged
    uploads in F:\\BASE."""
    b = SysopBoard("exit", ["VOK_PAUSE_SCALE=0"])
    files = b.root / "files"
    with open(b.bbs / "vokhost.conf", "a") as conf:
        conf.write(f"VOK_DRIVE_F={files}\n")
    for d in ("BASE", "PASSED", "FAILED"):
        (files / d).mkdir(parents=True)
    b.vokterm(CONFIGURE="C:\\VOKQUO.EXE", SOURCEDIR="F:\\BASE", PASSINDIR="F:\\PASSED",
              FAILINGDIR="F:\\FAILED")
    for name in NAMES:
        make_upload(b, name, EVIL if name == "EVIL.ZIP" else CLEAN)
        os.rename(b.bbs / "UPLOADS" / name, files / "BASE" / name)
    b.files = files
    yield b
    b.close()


def recipe(lines, b):
    return [l.replace("/srv/bbs", str(b.bbs)).replace("/srv/files", str(b.files)) for l in lines]


def sorted_whole(b, reports):
    """Every file of the base sorted once, and the parts' reports together the
    report of one run over the whole base."""
    assert os.listdir(b.files / "BASE") == []
    assert sorted(os.listdir(b.files / "PASSED")) == NAMES[:10]
    assert os.listdir(b.files / "FAILED") == ["DAMAGED.ZIP"]
    assert b.sysop() == ["EVIL.VIR"]
    rows = [r for p in reports for r in csv.DictReader(p.open())]
    assert sorted(r["name"] for r in rows) == sorted(NAMES)
    assert {r["name"]: r["verdict"] for r in rows if r["verdict"] != "passed"} == {
        "EVIL.ZIP": "failed", "DAMAGED.ZIP": "failed"}


def wait_until(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.1)
    return False


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# --- Slurm ---------------------------------------------------------------------

SLURM_CONF = """ClusterName=vok
SlurmctldHost={host}
SlurmUser={user}
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={d}/munge/munge.sock
CredType=cred/munge
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldPort={ctld}
SlurmdPort={slurmd}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SlurmctldLogFile={d}/slurmctld.log
SlurmdLogFile={d}/slurmd.log
NodeName={host} CPUs=2 State=UNKNOWN
PartitionName=vok Nodes={host} Default=YES MaxTime=INFINITE State=UP
"""


@pytest.fixture
def slurm(tmp_path):
    """A one-node Slurm of this test's own: its own munge key and socket,
    its own ports, state and spool; stopped afterwards."""
    need = ["munged", "slurmctld", "slurmd", "sbatch", "sinfo", "squeue", "scontrol"]
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    found = {n: shutil.which(n, path=path) for n in need}
    if not all(found.values()):
        pytest.skip("needs slurm-wlm and munge: " + ", ".join(n for n, p in found.items() if not p))
    if os.geteuid() != 0:
        pytest.skip("slurmd runs jobs as their user only as root")
    # munged wants its socket's directory and those above it open to all.
    d = Path(tempfile.mkdtemp(prefix="vokslurm", dir="/tmp"))
    d.chmod(0o755)
    (d / "munge").mkdir(mode=0o755)
    for sub in ("key", "state", "spool"):
        (d / sub).mkdir(mode=0o700)
    key = d / "key" / "munge.key"
    key.write_bytes(os.urandom(1024))
    key.chmod(0o400)
    procs = []
    munge = subprocess.Popen([found["munged"], "-F", f"--key-file={key}",
                              f"--socket={d}/munge/munge.sock", f"--pid-file={d}/munge/munged.pid",
                              f"--log-file={d}/munged.log", f"--seed-file={d}/key/seed"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(munge)
    host = subprocess.run(["hostname", "-s"], capture_output=True, text=True).stdout.strip()
    conf = d / "slurm.conf"
    ports = set()
    while len(ports) < 2:
        ports.add(free_port())
    ctld, slurmd = sorted(ports)
    conf.write_text(SLURM_CONF.format(host=host, user="root", d=d, ctld=ctld, slurmd=slurmd))
    env = {**os.environ, "SLURM_CONF": str(conf)}
    try:
        if not wait_until((d / "munge" / "munge.sock").exists, 10):
            pytest.skip("munged did not start: " + (d / "munged.log").read_text()[-300:]
                        if (d / "munged.log").exists() else "munged did not start")
        for daemon in ("slurmctld", "slurmd"):
            procs.append(subprocess.Popen([found[daemon], "-D", "-f", str(conf)], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        def idle():
            out = subprocess.run([found["sinfo"], "-h", "-o", "%t"], env=env, capture_output=True,
                                 text=True)
            return out.stdout.strip() == "idle"
        if not wait_until(idle, 30):
            log = (d / "slurmctld.log").read_text() if (d / "slurmctld.log").exists() else ""
            pytest.skip("the one-node Slurm did not come up: " + log[-500:])
        yield env
    finally:
        stop(procs[::-1])
        shutil.rmtree(d, ignore_errors=True)


def test_slurm_array(file_base, slurm, tmp_path):
    b = file_base
    script = tmp_path / "vokshard.sh"
    lines = readme_block("    #!/bin/sh")
    # The testers come from the allocation: no count of CPUs in the script.
    assert lines[0] == "#!/bin/sh" and not re.search(r"\b16\b", "\n".join(lines))
    script.write_text("\n".join(recipe(lines, b)) + "\n")
    jobs = []
    for _ in range(2):  # a rerun, over what is left (nothing), writes reports of its own
        p = subprocess.run(["sbatch", "--parsable", "-o", str(tmp_path / "%A_%a.out"),
                            str(script)], env=slurm, cwd=tmp_path, capture_output=True,
                           text=True, timeout=60)
        assert p.returncode == 0, p.stdout + p.stderr
        jobs.append(p.stdout.strip().split(";")[0])

        def done():  # sbatch --wait looks only every few seconds, then every 32
            q = subprocess.run(["squeue", "-h", "-j", jobs[-1]], env=slurm, capture_output=True,
                               text=True)
            return q.returncode == 0 and not q.stdout.strip()
        assert wait_until(done, 600)
        sacct = subprocess.run(["scontrol", "-o", "show", "job", jobs[-1]], env=slurm,
                               capture_output=True, text=True).stdout
        assert "ExitCode=0:0" in sacct and "JobState=COMPLETED" in sacct, sacct
    first = sorted(b.files.glob(f"report-{jobs[0]}-*.csv"))
    assert [p.name for p in first] == [f"report-{jobs[0]}-{k}.csv" for k in (1, 2, 3, 4)]
    sorted_whole(b, first)
    again = sorted(b.files.glob(f"report-{jobs[1]}-*.csv"))
    assert len(again) == 4 and all(len(p.read_text().splitlines()) == 1 for p in again)


# --- GNU parallel over ssh ------------------------------------------------------------

SSHD_CONF = """Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
AuthorizedKeysFile {d}/authorized_keys
PidFile {d}/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
"""


@pytest.fixture
def ssh_localhost(tmp_path):
    """An sshd of the test's own on 127.0.0.1 taking one key, and the ssh
    command line that reaches it; stopped afterwards."""
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    sshd, keygen = shutil.which("sshd", path=path), shutil.which("ssh-keygen")
    if not (sshd and keygen and shutil.which("ssh") and shutil.which("parallel")):
        pytest.skip("needs openssh-server, openssh-client and GNU parallel")
    d = tmp_path / "ssh"
    d.mkdir()
    subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", str(d / "host_key")], check=True)
    subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", str(d / "id")], check=True)
    shutil.copy(d / "id.pub", d / "authorized_keys")
    port = free_port()
    (d / "sshd_config").write_text(SSHD_CONF.format(port=port, d=d))
    if os.geteuid() == 0:
        Path("/run/sshd").mkdir(exist_ok=True)  # sshd's privilege separation directory
    proc = subprocess.Popen([sshd, "-D", "-e", "-f", str(d / "sshd_config")],
                            stdout=subprocess.DEVNULL, stderr=open(d / "sshd.log", "w"))
    ssh = (f"ssh -p {port} -i {d}/id -o BatchMode=yes -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR")
    try:
        def answers():
            return subprocess.run(ssh.split() + ["127.0.0.1", "true"], capture_output=True,
                                  timeout=20).returncode == 0
        if proc.poll() is not None or not wait_until(answers, 20):
            pytest.skip("sshd did not start: " + (d / "sshd.log").read_text()[-500:])
        yield ssh
    finally:
        stop([proc])


def test_parallel_over_ssh(file_base, ssh_localhost, tmp_path):
    b = file_base
    hosts = {"scan1": "localhost", "scan2": "127.0.0.1", "scan3": "root@127.0.0.1"}
    if os.geteuid() != 0:
        hosts["scan3"] = f"{os.environ.get('USER', 'nobody')}@127.0.0.1"
    lines = recipe(readme_block("run=$(date +%Y%m%d-%H%M%S)"), b)
    script = "\n".join(lines)
    for name, login in hosts.items():
        script = script.replace(name, login)
    script = script.replace("parallel -S", f"parallel --ssh '{ssh_localhost}' -S", 1)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C"}
    for _ in range(2):  # a second run over what is left writes reports of its own
        p = subprocess.run(["bash", "-c", script], env=env, cwd=tmp_path, capture_output=True,
                           text=True, timeout=600)
        assert p.returncode == 0, p.stdout + p.stderr
        time.sleep(1.1)  # the run's name is its second
    reports = sorted(b.files.glob("report-*-*.csv"))
    runs = sorted({p.name.rsplit("-", 1)[0] for p in reports})
    assert len(runs) == 2 and len(reports) == 6, [p.name for p in reports]
    sorted_whole(b, [p for p in reports if p.name.startswith(runs[0] + "-")])
    # The README's gathering of the hosts' logs: every line led by its host.
    (gather,) = [l for l in readme_block("parallel --nonall --tag") if "--nonall" in l]
    gather = recipe([gather], b)[0]
    for name, login in hosts.items():
        gather = gather.replace(name, login)
    gather = gather.replace("parallel ", f"parallel --ssh '{ssh_localhost}' ", 1)
    p = subprocess.run(["bash", "-c", gather], env=env, cwd=tmp_path, capture_output=True,
                       text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    got = (tmp_path / "vokquo-all.log").read_text(encoding="latin-1").splitlines()
    assert {l.split("\t")[0] for l in got} == set(hosts.values())
    assert any("EVIL.ZIP" in l for l in got)
