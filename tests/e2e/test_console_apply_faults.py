"""Apply when things go wrong on the processor's side: the reboot link
refused, the link cut in the middle of the write, a boot that falls back to
the snapshot; and requests answered while an apply waits."""
import os
import threading
import time

import pytest

import support

GOOD = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
SCHEDULES = "user/Data/ClimateSchedules"


class Background:
    """An apply running on its own thread; `done_at` is when it answered."""

    def __init__(self, console):
        self.reply = None
        self.done_at = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(console,), daemon=True)
        self.thread.start()

    def _run(self, console):
        try:
            self.reply = console.post("apply")
        except Exception as e:  # noqa: BLE001 - shown by join()
            self.error = e
        self.done_at = time.monotonic()

    def join(self):
        self.thread.join(120)
        assert self.error is None, self.error
        return self.reply


def start_apply_and_wait_for_its_read_back(sim, console):
    """Starts an apply; returns once it has written everything and waits
    before reading back (the last new schedule file is there)."""
    p = console.post("preview", GOOD)
    assert p["ok"]
    last = max(row["load_id"] for row in p["rows"] if not row["exists"])
    bg = Background(console)
    support.wait_for(lambda: os.path.exists(sim.path("%s/ClimateScheduler_%d.dat" % (SCHEDULES, last))), 30, 0.02)
    time.sleep(0.2)  # its mode is set right after
    assert bg.done_at is None, "the apply did not wait before reading back"
    return bg


@pytest.fixture
def slow_console(workdir):
    c = support.Console(workdir, readback_waits="4,0.3", args=["--stale-after", "1"])
    yield c
    c.stop()


def test_requests_during_the_read_back_wait_answer_at_once(sim, slow_console):
    console = slow_console
    assert console.connect(sim)["ok"]
    bg = start_apply_and_wait_for_its_read_back(sim, console)
    st = console.post("state")
    state_at = time.monotonic()
    status = console.post("status")
    status_at = time.monotonic()
    a = bg.join()
    assert a["ok"] and a["rebooted"]
    assert st["connected"] and st["rebooting"] is False and st["preview"]["added"] == 2
    assert support.refusal(status) == {"ok": False, "error": "还没有执行过写入"}
    assert state_at < bg.done_at and status_at < bg.done_at


def test_reboot_link_refused(sim, slow_console):
    console = slow_console
    assert console.connect(sim)["ok"]
    bg = start_apply_and_wait_for_its_read_back(sim, console)
    sim.faults(refuse_login=True)  # the session's own link is already in
    a = bg.join()
    assert a["ok"] is True and a["rebooted"] is False, a
    assert a["reboot_at"] > 0 and a["devices"] == 2
    assert "reboot-requested" not in sim.events() and "login-refused" in sim.events()
    assert console.post("state")["rebooting"] is True
    s = console.post("status")
    assert (s["stage"], s["detail"], s["ok"]) == ("booting", "CH 正在重启，SSH 还没回来", True)
    assert list(s) == ["stage", "detail", "elapsed", "phase", "processor", "ok"] and s["elapsed"] >= 0
    assert s["phase"] == "ssh_down"


def test_boot_falls_back_to_the_snapshot(sim, slow_console):
    console = slow_console
    assert console.connect(sim)["ok"]
    original = {path: sim.read(path) for _, _, path in support.CLUSTER_FILES}
    bg = start_apply_and_wait_for_its_read_back(sim, console)
    # A load without its schedule file: the platform will not load this.
    os.remove(sim.path(SCHEDULES + "/ClimateScheduler_52062.dat"))
    a = bg.join()
    assert a["ok"] and a["rebooted"], a
    sim.wait_event("boot-failed", 60)
    sim.wait_event(" up", 60)

    def stale():
        s = console.post("status")
        return s if s.get("stage") == "stale" else None

    s = support.wait_for(stale, 60, 0.5)
    assert s["loaded"] is False and s["detail"] == "CH 已回 SSH，暖通服务还在加载"
    assert len(s["failed"]) == 1 and s["failed"][0].startswith("CURRENT-FAILED")
    assert s["zones"] == 1 and s["expected"] == 3
    for _, _, path in support.CLUSTER_FILES:
        assert sim.read(path) == original[path], path  # the snapshot came back


@pytest.mark.parametrize("cut_in,restored,untouched", [
    ("ClimateSystem.cfg", [], ["ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg", "Locations.json"]),
    ("Devices.cfg", ["ClimateSystem.cfg"], ["Devices.cfg", "SystemConfig.cfg", "Locations.json"]),
    ("Locations.json", ["ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg"], ["Locations.json"]),
])
def test_link_cut_in_the_middle_of_the_write(sim, console, cut_in, restored, untouched):
    assert console.connect(sim)["ok"]
    p = console.post("preview", GOOD)
    assert p["ok"]
    sizes = p["summary"]["sizes"]
    key = next(k for k, name, _ in support.CLUSTER_FILES if name == cut_in)
    before = support.snapshot_files(sim.path("user/Data"))
    # Half-way through the file's temporary copy.
    sim.faults(cut_in_file={"name": cut_in + ".wbtmp", "after": sizes[key][1] // 2})
    a = console.post("apply")
    assert a["ok"] is False and a["error"].startswith("WriteError: "), a
    assert "link-cut" in sim.events()
    err = a["error"]
    assert ("写入 %s " % cut_in) in err and "CH 没有重启" in err
    if restored:
        assert "已改回原样：" + "、".join(restored) in err
    assert "没有动过：" + "、".join(untouched) in err
    assert "没能改回" not in err
    sim.faults()  # the processor is reachable again for the check
    after = support.snapshot_files(sim.path("user/Data"))
    assert after == before
    assert "reboot-requested" not in sim.events()
    assert console.post("state")["rebooting"] is False


def test_an_older_server_refusing_the_rename_onto_devices_loses_nothing(sim, console):
    # No posix-rename, and the one plain rename onto Devices.cfg refused: the
    # old file steps back into place and the climate file is put back.
    assert console.connect(sim)["ok"]
    assert console.post("preview", GOOD)["ok"]
    before = support.snapshot_files(sim.path("user/Data"))
    sim.faults(posix_rename=False, refuse_rename_onto={"Devices.cfg": 1})
    a = console.post("apply")
    assert a["ok"] is False, a
    err = a["error"]
    assert err.startswith("WriteError: 写入 Devices.cfg 失败（"), err
    assert err.endswith("CH 没有重启。已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、SystemConfig.cfg、Locations.json。"), err
    assert "rename-refused Devices.cfg" in sim.events()
    sim.faults()
    after = support.snapshot_files(sim.path("user/Data"))
    assert after == before  # every document with its original bytes, no temporary or aside copy left
    assert "reboot-requested" not in sim.events()


def test_a_failed_write_is_reported_in_the_pages_language(sim, console):
    # The same refused rename, asked in English: the put-back report names
    # each file's state in English, with a code the page can decide by.
    english = {"X-Klimora-Lang": "en"}
    assert console.connect(sim)["ok"]
    assert console.post("preview", GOOD, headers=english)["ok"]
    sim.faults(posix_rename=False, refuse_rename_onto={"Devices.cfg": 1})
    a = console.post("apply", headers=english)
    assert a["ok"] is False and a["code"] == "write_failed", a
    err = a["error"]
    assert err.startswith("WriteError: Writing Devices.cfg failed ("), err
    assert "the CH was not rebooted." in err, err
    assert "ClimateSystem.cfg" in err and not any("\u4e00" <= ch <= "\u9fff" for ch in err.split(")", 1)[1]), err
    sim.faults()
    # A refusal, in English and with its code.
    r = console.post("restore", {}, headers=english)
    assert r == {"ok": False, "error": "First choose a record in the write history to restore", "code": "webui.choose_backup"}
