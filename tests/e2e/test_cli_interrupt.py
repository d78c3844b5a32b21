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


# Per program: its status and last line when Ctrl-C cancels a prompt.
CANCELLED_AT_PROMPT = {
    "klimora-bulkadd": (130, ABORTED),
    "klimora-native": (130, ABORTED),
    "klimora-deliver": (1, "已取消。"),
}


@pytest.mark.parametrize("which", list(CANCELLED_AT_PROMPT))
def test_ctrl_c_at_the_hidden_password_prompt_gives_the_terminal_its_echo_back(workdir, which):
    """Ctrl-C typed while the password is asked without echo: the program
    ends as cancelled and the installer's shell shows typing again."""
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    settings = ["--app-dir", app, "--known-hosts", os.path.join(app, "known_hosts"), "--resource-dir", support.BIN_DIR]
    # Nothing is dialled before the password is typed: no processor is needed.
    argv = [program(which)] + settings + ["--host", "127.0.0.1:9", "--user", support.SIM_USER]
    t = support.Terminal(argv, workdir)
    t.expect("SSH 密码", limit=60)
    # The prompt shows once echo is off; the read then waits for the line.
    assert support.wait_for(lambda: not t.echo_on(), 10, 0.01), t.text()
    t.type("half-typ", end="")
    t.press("\x03")
    status, last = CANCELLED_AT_PROMPT[which]
    assert t.finish(60) == status, t.text()
    assert t.echo_at_end, t.text()
    assert t.text().rstrip().endswith(last), t.text()
    assert "half-typ" not in t.text()
    assert "_ch_tool_profile.json" not in os.listdir(app)  # the run ended before anything was kept
