"""Undoing a write from the console against a simulated processor: the
backup apply keeps, the list, a restore through the reboot, and the restores
that must not write anything or must put things back."""
import json
import os
import shutil

import support

GOOD = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
SCHEDULES = "user/Data/ClimateSchedules"


def data_files(sim):
    return support.snapshot_files(sim.path("user/Data"))


def apply_good(console, sim):
    """Connects, previews GOOD, applies; returns the new loads' ids."""
    assert console.connect(sim)["ok"]
    p = console.post("preview", GOOD)
    assert p["ok"], p
    a = console.post("apply")
    assert a["ok"] and a["rebooted"], a
    return [row["load_id"] for row in p["rows"] if not row["exists"]]


def backup_folder(console, sim):
    return os.path.join(console.app_dir, "backups", "127.0.0.1_%d" % sim.port)


def reconnect_after_reboot(console, sim):
    sim.wait_event(" up", 60)
    assert support.wait_for(lambda: console.connect(sim).get("ok"), 60, 0.5)


def test_apply_then_restore(workdir, sim, console):
    before = data_files(sim)
    loads = apply_good(console, sim)
    applied = data_files(sim)

    listed = console.post("backups")
    assert list(listed) == ["backups", "processor", "ok"] and len(listed["backups"]) == 1
    b = listed["backups"][0]
    assert list(b)[:5] == ["id", "time", "zones_before", "zones_after", "files"]
    assert (b["zones_before"], b["zones_after"]) == (1, 3)
    assert b["files"] == {name: len(before[os.path.relpath(path, "user/Data")]) for _, name, path in support.CLUSTER_FILES}
    # On disk: the four files exactly as they were, and the manifest.
    folder = os.path.join(backup_folder(console, sim), b["id"])
    for _, name, path in support.CLUSTER_FILES:
        with open(os.path.join(folder, name), "rb") as f:
            assert f.read() == before[os.path.relpath(path, "user/Data")], name
    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    assert manifest["processor"]["address"] == "127.0.0.1:%d" % sim.port
    assert manifest["processor"]["fingerprint"].startswith("SHA256:")
    assert sorted(manifest["created_schedules"]) == sorted("ClimateScheduler_%d.dat" % l for l in loads)

    reconnect_after_reboot(console, sim)
    r = console.post("restore", {"id": b["id"]})
    assert r["ok"] and r["rebooted"] is True, r
    assert (r["zones"], r["schedules_removed"]) == (1, 2)
    assert data_files(sim) == before  # the four files and the schedules, byte for byte
    assert sim.events().count("reboot-requested") == 2

    def ready():
        s = console.post("status")
        return s if s.get("stage") == "ready" else None

    final = support.wait_for(ready, 90, 0.5)
    assert final["zones"] == 1 and final["schedules"] == 1

    # The restore kept its own backup: the write can be brought back.
    listed = console.post("backups")["backups"]
    assert [x["kind"] for x in listed] == ["restore", "apply"]
    assert (listed[0]["zones_before"], listed[0]["zones_after"]) == (3, 1)
    reconnect_after_reboot(console, sim)
    assert console.post("restore", {"id": listed[0]["id"]})["ok"]
    assert data_files(sim) == applied
    assert support.files_containing(workdir, support.SIM_PASSWORD) == []


def test_a_backup_of_another_processor_is_refused(workdir, console):
    a = support.Simulator(os.path.join(workdir, "a"))
    b = support.Simulator(os.path.join(workdir, "b"))
    try:
        apply_good(console, a)
        backup_id = console.post("backups")["backups"][0]["id"]
        assert console.connect(b)["ok"]
        assert console.post("backups")["backups"] == []
        untouched = data_files(b)
        r = console.post("restore", {"id": backup_id})
        assert r["ok"] is False and "没有这份写入记录" in r["error"], r
        # Copied by hand beside B's backups, it still names A.
        shutil.copytree(os.path.join(backup_folder(console, a), backup_id),
                        os.path.join(backup_folder(console, b), backup_id))
        assert console.post("backups")["backups"] == []
        r = console.post("restore", {"id": backup_id})
        assert r["ok"] is False and "是另一台 CH（127.0.0.1:%d）的" % a.port in r["error"], r
        assert data_files(b) == untouched
        assert "reboot-requested" not in b.events()
    finally:
        a.stop()
        b.stop()


def test_a_tampered_backup_is_refused(sim, console):
    apply_good(console, sim)
    backup_id = console.post("backups")["backups"][0]["id"]
    with open(os.path.join(backup_folder(console, sim), backup_id, "Devices.cfg"), "ab") as f:
        f.write(b" ")
    reconnect_after_reboot(console, sim)
    applied = data_files(sim)
    r = console.post("restore", {"id": backup_id})
    assert r["ok"] is False and "Devices.cfg 和记下的校验值（SHA-256）对不上" in r["error"], r
    assert data_files(sim) == applied
    assert sim.events().count("reboot-requested") == 1
    assert len(console.post("backups")["backups"]) == 1  # no backup kept for a write that never began


def test_a_restore_cut_off_mid_write_puts_things_back(sim, console):
    apply_good(console, sim)
    b = console.post("backups")["backups"][0]
    reconnect_after_reboot(console, sim)
    applied = data_files(sim)
    # The restore writes the four files back in order; the link dies half-way
    # through Devices.cfg.
    sim.faults(cut_in_file={"name": "Devices.cfg.wbtmp", "after": b["files"]["Devices.cfg"] // 2})
    r = console.post("restore", {"id": b["id"]})
    assert r["ok"] is False and r["error"].startswith("WriteError: 写入 Devices.cfg "), r
    assert "CH 没有重启。已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、SystemConfig.cfg、Locations.json。" in r["error"]
    assert "link-cut" in sim.events()
    sim.faults()
    assert data_files(sim) == applied
    assert sim.events().count("reboot-requested") == 1
