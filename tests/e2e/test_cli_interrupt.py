"""Ctrl-C (SIGINT) and SIGTERM while a command line writes to the processor:
the three writing programs against a simulated processor whose link is
slowed down, the signal sent when the processor shows the write has reached
a given point. Each run must end with 130 after the transaction finished,
with every document new, no temporary file anywhere on the processor, and a
line saying so; every line of progress reaches the pipe."""
import os
import signal
import subprocess
import time

import pytest

import support

CFG = "user/Data/Configuration"
SCHED = "user/Data/ClimateSchedules"
ALL_NEW = "处理器上已全部是这次写入的新配置，没有留下临时文件。"
ABORTED = "已中止。"


def program(name):
    return os.path.join(support.BIN_DIR, name)


def argv_of(which, sim, app):
    login = ["--host", sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]
    settings = ["--app-dir", app, "--known-hosts", os.path.join(app, "known_hosts"),
                "--resource-dir", support.BIN_DIR]
    if which == "klimora-native":
        return [program(which)] + settings + login + ["--zones", "6", "--apply", "--yes"], \
            ["ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg"], "Locations.json"
    if which == "klimora-bulkadd":
        return [program(which)] + settings + login + ["--zones", "6", "--apply", "--yes"], \
            ["ClimateSystem.cfg", "Devices.cfg"], "Locations.json"
    return [program(which)] + settings + login + ["--apply", "--no-reboot"], \
        ["ClimateSystem.cfg", "Devices.cfg"], "Locations.json"


def temp_files(root):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names
                  if n.endswith((".wbtmp", ".wbold", ".wbput")) or ".wbold." in n)


def schedules(sim):
    try:
        return set(os.listdir(sim.path(SCHED)))
    except FileNotFoundError:
        return set()


# Points of the write, each a condition the processor's files show.
POINTS = {
    "first temporary file": lambda sim, before: os.path.exists(sim.path(CFG + "/ClimateSystem.cfg.wbtmp")),
    "second document": lambda sim, before: os.path.exists(sim.path(CFG + "/Devices.cfg.wbtmp")),
    "schedule files": lambda sim, before: len(schedules(sim) - before) > 0,
}


@pytest.mark.parametrize("which", ["klimora-bulkadd", "klimora-native", "klimora-deliver"])
@pytest.mark.parametrize("point", list(POINTS))
@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_a_stop_during_the_write_waits_for_the_transaction(workdir, which, point, sig):
    if sig == "SIGTERM" and point != "second document":
        pytest.skip("SIGTERM at one point is enough")
    sim = support.Simulator(workdir, sample="home")
    try:
        app = os.path.join(workdir, "app")
        os.makedirs(app, exist_ok=True)
        docs = {n: sim.read(CFG + "/" + n) for n in ("ClimateSystem.cfg", "Devices.cfg")}
        before_schedules = schedules(sim)
        # Slow enough that each step of the write is seen before the next.
        sim.faults(slow_bytes_per_sec=6000)
        argv, _, _ = argv_of(which, sim, app)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=workdir)
        try:
            reached = support.wait_for(lambda: POINTS[point](sim, before_schedules) or proc.poll() is not None,
                                       120, 0.005)
            assert reached and proc.poll() is None, "the write ended before the point was reached"
            proc.send_signal(getattr(signal, sig))
            out, err = proc.communicate(timeout=180)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 130, (out, err)
        assert ALL_NEW in out, out
        assert out.rstrip().endswith(ABORTED), out
        assert temp_files(sim.root) == []
        for name, old in docs.items():
            assert sim.read(CFG + "/" + name) != old, name  # all new, never a mix
        assert len(schedules(sim) - before_schedules) > 0
        assert support.SIM_PASSWORD not in out + err
    finally:
        sim.stop()


@pytest.mark.parametrize("which", ["klimora-bulkadd", "klimora-native"])
def test_a_stop_before_the_write_changes_nothing(workdir, which):
    """Ctrl-C while the documents are still being read ends at once with 130
    and leaves the processor as it was."""
    sim = support.Simulator(workdir, sample="home")
    try:
        app = os.path.join(workdir, "app")
        os.makedirs(app, exist_ok=True)
        before = support.snapshot_tree(sim.root)
        sim.faults(slow_bytes_per_sec=3000)
        argv, _, _ = argv_of(which, sim, app)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, cwd=workdir)
        try:
            # The host key is stored once the link is up; the reads then take seconds.
            support.wait_for(lambda: os.path.exists(os.path.join(app, "known_hosts")) or proc.poll() is not None,
                             60, 0.01)
            assert proc.poll() is None
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 130, (out, err)
        assert ABORTED in out
        assert support.snapshot_tree(sim.root) == before
    finally:
        sim.stop()
