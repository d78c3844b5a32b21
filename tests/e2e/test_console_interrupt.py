"""Ctrl-C (SIGINT) and SIGTERM sent to the console while an apply writes to a
simulated processor whose link is slowed down: the console must not end
before the transaction has finished, must then end with 130, say where the
processor stands, and leave it all new with no temporary file. Outside a
write a stop ends the console at once, as it always has."""
import os
import signal
import threading

import pytest

import support

CFG = "user/Data/Configuration"
SCHEDULES = "user/Data/ClimateSchedules"
PLAN = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
ALL_NEW = ("  处理器上已全部是这次写入的新配置，没有留下临时文件。但还没有回读核对，也没有重启 CH，新配置要重启后才会加载。"
           "请重新打开控制台连接这台 CH：它会核对一遍，并提供「现在重启」。\n  已停止\n")
DOCUMENTS = ("ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg")


def temp_files(root):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(root) for n in names
                  if n.endswith((".wbtmp", ".wbold", ".wbput")) or ".wbold." in n)


def output(console):
    console.out.flush()
    with open(console.out_path, "rb") as f:
        return f.read().decode("utf-8")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_during_an_apply_waits_for_the_transaction(workdir, sim, sig):
    console = support.Console(workdir)
    try:
        assert console.connect(sim)["ok"]
        assert console.post("preview", PLAN)["ok"]
        before = {n: sim.read(CFG + "/" + n) for n in DOCUMENTS}
        schedules_before = set(os.listdir(sim.path(SCHEDULES)))
        # Slow enough that the write is still going when the stop comes.
        sim.faults(slow_bytes_per_sec=6000)
        replies = []
        apply = threading.Thread(target=lambda: replies.append(_apply(console)), daemon=True)
        apply.start()
        # The second document's temporary copy: the first is already replaced.
        support.wait_for(lambda: os.path.exists(sim.path(CFG + "/Devices.cfg.wbtmp")) or not apply.is_alive(),
                         120, 0.005)
        assert apply.is_alive() and console.proc.poll() is None, "the write ended before the stop"
        console.proc.send_signal(sig)
        status = console.proc.wait(180)
        out = output(console)
        assert status == 130, out
        assert ALL_NEW in out, out
        # Ended only once the transaction had finished: all new, nothing half-done.
        assert temp_files(sim.root) == []
        changed = [n for n in DOCUMENTS if sim.read(CFG + "/" + n) != before[n]]
        assert set(changed) >= {"ClimateSystem.cfg", "Devices.cfg"}, changed
        assert set(os.listdir(sim.path(SCHEDULES))) > schedules_before
        assert "REBOOT" not in sim.events()  # the reboot was never sent
        assert support.SIM_PASSWORD not in out
        apply.join(30)
    finally:
        console.stop()


def _apply(console):
    try:
        return console.post("apply")
    except OSError as e:  # the console ended before it answered
        return e


def test_a_stop_outside_a_write_ends_at_once(workdir, sim):
    console = support.Console(workdir)
    try:
        assert console.connect(sim)["ok"]
        console.proc.send_signal(signal.SIGINT)
        status = console.proc.wait(60)
        out = output(console)
        assert status == 0, out
        assert out.endswith("  已停止\n"), out
        assert "处理器上" not in out
    finally:
        console.stop()
