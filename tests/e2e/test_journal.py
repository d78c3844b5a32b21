"""A write survives the death of its writer. Each writing program is killed
(SIGKILL: nothing of it runs any more) while the simulator holds its write
at a chosen step; then a connect from another program directory (another
laptop) settles the journal the write left on the processor. The processor
must end all old or all new, with no temporary copy and no journal left, and
the operator's message must say which."""
import os
import signal
import subprocess
import threading

import pytest

import support

CFG = "user/Data/Configuration"
SCHED = "user/Data/ClimateSchedules"
JOURNAL = "user/Data/.klimora-journal"
DOCUMENTS = ("ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg")
PLAN = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}

# The steps of a write, each held by the simulator: the request it holds,
# how the processor ends after the next connect, and what the operator is
# told (None: nothing, the write had left nothing to settle).
STEPS = {
    "writing the journal": ({"op": "open", "name": "journal.json.wbtmp"}, "old", None),
    "journal kept, no file changed": ({"op": "open", "name": "ClimateSystem.cfg.wbtmp"}, "old",
                                      "当时还没有改动任何文件"),
    "after the first file": ({"op": "open", "name": "Devices.cfg.wbtmp"}, "old",
                             "已把改过的文件改回写入前的样子：ClimateSystem.cfg"),
    "during the schedule files": ({"op": "open", "name": "ClimateScheduler_", "nth": 1}, "new",
                                  "剩下的计划文件已经补齐"),
    "before the journal goes": ({"op": "remove", "name": "journal.json"}, "new", "还没有重启"),
    "while the journal goes": ({"op": "remove", "name": "old.bin"}, "new", None),
}
# Every step for the console; the steps that tell old from new for the command lines.
CLI_STEPS = ("journal kept, no file changed", "after the first file", "during the schedule files")


def program(name):
    return os.path.join(support.BIN_DIR, name)


def settings(app):
    return ["--app-dir", app, "--known-hosts", os.path.join(app, "known_hosts"), "--resource-dir", support.BIN_DIR]


def login(sim):
    return ["--host", sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]


def writer_argv(which, sim, app):
    if which == "klimora-deliver":
        return [program(which)] + settings(app) + login(sim) + ["--apply", "--no-reboot"]
    return [program(which)] + settings(app) + login(sim) + ["--zones", "6", "--apply", "--yes"]


def leftovers(sim):
    found = []
    for d, dirs, names in os.walk(sim.path("user")):
        for n in names + dirs:
            if n.endswith((".wbtmp", ".wbold", ".wbput")) or ".wbold." in n or n == ".klimora-journal":
                found.append(os.path.join(d, n))
    return found


def loads_without_schedule(sim):
    climate = sim.doc(CFG + "/ClimateSystem.cfg")
    have = set(os.listdir(sim.path(SCHED)))
    return [lid for lid in (load.get("ID") for load in climate["loads"].values() if isinstance(load, dict))
            if isinstance(lid, int) and "ClimateScheduler_%d.dat" % lid not in have]


def settle_from_another_laptop(sim, workdir):
    """klimora-native reading the hand-over sheet from a fresh program
    directory: its connect settles whatever journal it finds."""
    app = os.path.join(workdir, "laptop-2")
    os.makedirs(app, exist_ok=True)
    run = subprocess.run([program("klimora-native")] + settings(app) + login(sim) +
                         ["--sheet", os.path.join(app, "sheet.csv")],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180, cwd=workdir)
    assert run.returncode == 0, (run.stdout, run.stderr)
    return run.stdout


def check_end(sim, before, end, said, message):
    assert leftovers(sim) == []
    now = {n: sim.read(CFG + "/" + n) for n in DOCUMENTS}
    if end == "old":
        assert now == before["docs"]
        assert set(os.listdir(sim.path(SCHED))) == before["schedules"]
    else:
        assert now["ClimateSystem.cfg"] != before["docs"]["ClimateSystem.cfg"]
        assert now["Devices.cfg"] != before["docs"]["Devices.cfg"]
        assert loads_without_schedule(sim) == []
    if message is None:
        assert "上次写入" not in said, said
    else:
        assert message in said, said
        assert ("处理器上的配置和写入前一样" in said) == (end == "old"), said


def hold(sim, step):
    sim.faults(stall=STEPS[step][0])


def kill_when_held(sim, proc):
    sim.wait_event("stalled", timeout=120)
    assert proc.poll() is None, "the writer ended before the held step"
    proc.send_signal(signal.SIGKILL)
    proc.wait(60)
    sim.faults()


def writer_killed_at(sim, workdir, which, step):
    """Runs a writing program until the simulator holds its write at `step`,
    then kills it."""
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    hold(sim, step)
    proc = subprocess.Popen(writer_argv(which, sim, app), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=workdir)
    try:
        kill_when_held(sim, proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def snapshot(sim):
    return {"docs": {n: sim.read(CFG + "/" + n) for n in DOCUMENTS}, "schedules": set(os.listdir(sim.path(SCHED)))}


@pytest.mark.parametrize("step", list(STEPS))
def test_the_console_killed_mid_write(workdir, sim, step):
    console = support.Console(workdir)
    try:
        assert console.connect(sim)["ok"]
        assert console.post("preview", PLAN)["ok"]
        before = snapshot(sim)
        hold(sim, step)
        threading.Thread(target=lambda: _post_quietly(console, "apply", {}), daemon=True).start()
        kill_when_held(sim, console.proc)
    finally:
        console.stop()
    _, end, message = STEPS[step]
    check_end(sim, before, end, settle_from_another_laptop(sim, workdir), message)


@pytest.mark.parametrize("which", ["klimora-native", "klimora-bulkadd", "klimora-deliver"])
@pytest.mark.parametrize("step", CLI_STEPS)
def test_a_command_line_killed_mid_write(workdir, sim, which, step):
    before = snapshot(sim)
    writer_killed_at(sim, workdir, which, step)
    _, end, message = STEPS[step]
    check_end(sim, before, end, settle_from_another_laptop(sim, workdir), message)


def test_a_file_changed_since_waits_for_the_operator_in_the_console(workdir, sim):
    """The processor was changed by someone else after the writer died: the
    console's connect touches nothing, refuses to write, and does what the
    operator then chooses."""
    before = snapshot(sim)
    writer_killed_at(sim, workdir, "klimora-native", "after the first file")
    system = sim.doc(CFG + "/SystemConfig.cfg")
    system["edited_elsewhere"] = True
    sim.write_doc(CFG + "/SystemConfig.cfg", system)
    changed = sim.read(CFG + "/SystemConfig.cfg")
    climate_new = sim.read(CFG + "/ClimateSystem.cfg")

    console = support.Console(workdir, args=())
    try:
        reply = console.connect(sim)
        assert reply["ok"], reply
        j = reply["journal"]
        assert j["outcome"] == "conflict" and j["choose"] and j["blocked"], j
        assert "SystemConfig.cfg" in j["text"], j
        assert sim.read(CFG + "/SystemConfig.cfg") == changed
        assert sim.read(CFG + "/ClimateSystem.cfg") == climate_new
        assert console.post("preview", PLAN)["ok"]
        refused = console.post("apply", {})
        assert not refused["ok"] and "改回原样" in refused["error"], refused
        assert sim.read(CFG + "/ClimateSystem.cfg") == climate_new
        done = console.post("journal", {"action": "put_back"})
        assert done["ok"] and done["journal"]["outcome"] == "put_back", done
        assert not done["journal"]["blocked"]
    finally:
        console.stop()
    assert {n: sim.read(CFG + "/" + n) for n in DOCUMENTS} == before["docs"]
    assert leftovers(sim) == []


def test_a_finished_write_offers_the_reboot_in_the_console(workdir, sim):
    """Every file was new when the writer died: the console finishes the
    write, says it has not been rebooted into, and reboots on request."""
    writer_killed_at(sim, workdir, "klimora-native", "during the schedule files")
    console = support.Console(workdir)
    try:
        reply = console.connect(sim)
        assert reply["ok"], reply
        j = reply["journal"]
        assert j["outcome"] == "finished" and j["reboot"] and not j["blocked"], j
        assert loads_without_schedule(sim) == []
        assert leftovers(sim) == []
        rebooted = console.post("reboot", {})
        assert rebooted["ok"] and rebooted["rebooted"], rebooted
        sim.wait_event("REBOOT")
        again = console.post("reboot", {})
        assert not again["ok"], again
    finally:
        console.stop()


def test_a_data_folder_that_cannot_take_the_journal_refuses_the_write(workdir, sim):
    """The journal's folder is refused (a read-only or full data folder):
    the write stops before any file changes and says why."""
    before = snapshot(sim)
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    sim.faults(stall={"op": "mkdir", "name": ".klimora-journal"})
    proc = subprocess.Popen(writer_argv("klimora-native", sim, app), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=workdir)
    try:
        sim.wait_event("stalled", timeout=120)
        sim.faults()  # the held mkdir is refused
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, (out, err)
    assert "写入记录" in out + err and "一个字节都没动" in out + err, (out, err)
    assert snapshot(sim) == before
    assert leftovers(sim) == []


def test_a_connect_from_the_same_computer_leaves_a_running_write_alone(workdir, sim):
    """Another program of the same program folder writes the processor: its
    journal is its own, and a connect meanwhile settles nothing."""
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    before = snapshot(sim)
    hold(sim, "after the first file")
    proc = subprocess.Popen(writer_argv("klimora-native", sim, app), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=workdir)
    try:
        sim.wait_event("stalled", timeout=120)
        run = subprocess.run([program("klimora-native")] + settings(app) + login(sim) +
                             ["--sheet", os.path.join(workdir, "sheet.csv")],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180, cwd=workdir)
        assert run.returncode == 0, (run.stdout, run.stderr)
        assert "正在写这台处理器" in run.stdout and "上次写入" not in run.stdout, run.stdout
        assert os.path.exists(sim.path(JOURNAL + "/journal.json"))
        sim.faults()  # the held request is refused: the writer puts everything back itself
        out, err = proc.communicate(timeout=180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, (out, err)
    assert snapshot(sim) == before
    assert leftovers(sim) == []


def _post_quietly(console, op, body):
    try:
        console.post(op, body)
    except Exception:  # the console is killed under it
        pass
