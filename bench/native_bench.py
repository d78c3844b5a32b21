#!/usr/bin/python3
"""klimora-native's dry run on the large processor (10 MB, 2,500 thermostats),
by hand (not a test), against an SSH server on loopback:

    /usr/bin/python3 bench/native_bench.py BUILD_DIR [--before OTHER_BUILD_DIR] [--rounds N] [--zones 16]
                                           [--server openssh|simulator]

Each round runs, one after the other on the same server and files:
  * klimora-native --dry-run planning ZONES zones: wall time, CPU (user + sys
    of its process), peak memory (ru_maxrss) and page faults (ru_minflt),
    from os.wait4;
  * OpenSSH's sftp fetching the same four files (connect and login included);
and once /usr/bin/python3's json.loads + json.dumps of the four documents.

Targets: CPU <= 0.3 x Python's round trip; wall <= 0.9 x OpenSSH sftp's
fetch; peak memory <= 1.5 x the documents' size. With --before, a second
build's klimora-native runs in the same rounds, side by side.

The server of the published figures, `--server openssh`, is a private
OpenSSH sshd (see openssh_server.py) with a per-run account password, chrooted
onto a copy of the processor tree: it needs root and scripts/bench-setup.sh
run first (and refuses otherwise); scripts/bench-setup.sh --teardown undoes
the set-up. `--server simulator` (the default) needs neither: it serves with
sim/simulator.py, whose Python SFTP makes the wall figures the simulator's
rather than ours; CPU and memory stay comparable.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from openssh_server import OpenSshServer  # noqa: E402
from link_bench import Simulator  # noqa: E402
from python_roundtrip import python_roundtrip_seconds  # noqa: E402

DOCS = ["/user/Data/Configuration/ClimateSystem.cfg", "/user/Data/Configuration/Devices.cfg",
        "/user/Data/Configuration/SystemConfig.cfg", "/user/Data/Subsystem/Locations.json"]
CPU_TARGET, WALL_TARGET, MEMORY_TARGET = 0.3, 0.9, 1.5


def large_processor(tmp):
    """The large sample (shared with console_bench) and its own thermostat as the template."""
    d = "/tmp/klimora-bench-large-x1"
    if not os.path.exists(os.path.join(d, DOCS[0].lstrip("/"))):
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "sim", "make_sample.py"), "--preset", "large",
                        "--rooms", "400", "--devices", "9000", "--thermostats", "2500", "--seed", "7", "--no-lkg",
                        "--out", d], check=True, stdout=subprocess.DEVNULL)
    template = os.path.join(tmp, "template.json")
    scratch = os.path.join(tmp, "template-source")
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE_DIR, "sim", "make_sample.py"), "--preset", "large",
                    "--rooms", "400", "--devices", "9000", "--thermostats", "2500", "--seed", "7", "--no-lkg",
                    "--out", scratch, "--template", template], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(scratch, ignore_errors=True)
    return d, template


def timed(argv, stdin_text=None, **kw):
    """Runs argv; (wall s, user+sys s, peak RSS bytes, page faults, status, stdout, stderr) of that process alone."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=err, **kw)
        if stdin_text is not None:
            p.stdin.write(stdin_text.encode())
        p.stdin.close()
        # Reaped here, not by Popen: wait4 hands over the process's own rusage.
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024, ru.ru_minflt, p.returncode, out.read(), err.read()


class Native:
    def __init__(self, build_dir, label, server, template, tmp):
        self.exe = os.path.abspath(os.path.join(build_dir, "bin", "klimora-native"))
        if not os.access(self.exe, os.X_OK):
            sys.exit("no klimora-native in %s/bin" % build_dir)
        self.label = label
        self.server = server
        self.template = template
        self.app = tempfile.mkdtemp(prefix="app-", dir=tmp)
        self.out_dir = os.path.join(self.app, "dry")
        self.wall, self.cpu, self.rss, self.faults = [], [], [], []

    def run(self, zones):
        argv = [self.exe, "--host", "127.0.0.1:%d" % self.server.port, "--user", self.server.user,
                "--zones", str(zones), "--template", self.template, "--dry-run", self.out_dir,
                "--app-dir", self.app, "--known-hosts", os.path.join(self.app, "known_hosts")]
        wall, cpu, rss, faults, status, out, err = timed(argv, self.server.password + "\n", cwd=self.app)
        if status != 0:
            sys.exit("%s: klimora-native ended with %d\n%s%s" % (self.label, status, out.decode(errors="replace"),
                                                               err.decode(errors="replace")))
        return wall, cpu, rss, faults


def openssh_fetch(server, tmp):
    """OpenSSH's sftp fetching the four documents; wall seconds, connect and login included."""
    askpass = os.path.join(tmp, "askpass.sh")
    if not os.path.exists(askpass):
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$KLIMORA_BENCH_PASSWORD\"\n")
        os.chmod(askpass, 0o700)
    local = os.path.join(tmp, "sftp-fetch")
    os.makedirs(local, exist_ok=True)
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               KLIMORA_BENCH_PASSWORD=server.password)
    argv = ["sftp", "-q", "-P", str(server.port), "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
            "-o", "PreferredAuthentications=password", "-F", "/dev/null", "%s@127.0.0.1" % server.user]
    batch = "".join("get %s %s/\n" % (d, local) for d in DOCS)
    wall, _, _, _, status, _, err = timed(argv, batch, env=env, start_new_session=True)
    if status != 0:
        sys.exit("sftp ended with %d: %s" % (status, err.decode(errors="replace")))
    return wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--before", help="another build directory whose klimora-native runs in the same rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--zones", type=int, default=16)
    ap.add_argument("--server", choices=["openssh", "simulator"], default="simulator")
    a = ap.parse_args()
    print("load: %s" % open("/proc/loadavg").read().strip())
    tmp = tempfile.mkdtemp(prefix="klimora-native-bench-")
    try:
        tree, template = large_processor(tmp)
        with (OpenSshServer(tree) if a.server == "openssh" else Simulator(tree)) as server:
            paths = [server.doc_path(d) for d in DOCS]
            size = sum(os.path.getsize(p) for p in paths)
            runs = [Native(a.build_dir, "after", server, template, tmp)]
            if a.before:
                runs.insert(0, Native(a.before, "before", server, template, tmp))
            for r in runs:
                r.run(a.zones)  # records the host key; the first read warms the page cache
            sftp = []
            for _ in range(a.rounds):
                sftp.append(openssh_fetch(server, tmp))
                for r in runs:
                    wall, cpu, rss, faults = r.run(a.zones)
                    r.wall.append(wall)
                    r.cpu.append(cpu)
                    r.rss.append(rss)
                    r.faults.append(faults)
            py = python_roundtrip_seconds(paths, a.rounds, cpu=True)
        ssh = min(sftp)
        print("\nlarge processor: %.1f MB in 4 documents; klimora-native --dry-run --zones %d against %s"
              " on loopback; best of %d" % (size / 1e6, a.zones,
                                            "OpenSSH sshd" if a.server == "openssh" else "the simulator", a.rounds))
        print("  OpenSSH sftp fetch of the four files %.3f s (median %.3f);  python json round trip %.3f s CPU"
              % (ssh, sorted(sftp)[len(sftp) // 2], py))
        print("\n%-8s %9s %9s %9s %9s | %9s %9s %9s" % ("", "wall s", "cpu s", "peak MB", "faults", "wall/sftp",
                                                      "cpu/py", "peak/docs"))
        for r in runs:
            wall, cpu, rss, faults = min(r.wall), min(r.cpu), min(r.rss), min(r.faults)
            print("%-8s %9.3f %9.3f %9.1f %9d | %9.2f %9.2f %9.2f" % (r.label, wall, cpu, rss / 1e6, faults,
                                                                      wall / ssh, cpu / py, rss / size))
        print("%-8s %9s %9s %9s %9s | %9s %9s %9s" % ("target", "", "", "", "", "<= %.1f" % WALL_TARGET,
                                                      "<= %.1f" % CPU_TARGET, "<= %.1f" % MEMORY_TARGET))
        print("load: %s" % open("/proc/loadavg").read().strip())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
