"""Apply and status against a simulated processor: the whole road, rooms
re-registered or renamed between preview and apply, the platform putting
its own files back, and the applies that must not write anything."""
import json
import os
import re
import stat
import time

import pytest

import support

GOOD = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
REVERTED = "写进去之后 CH 又把配置改回去了（%s）。为免机器带着半份配置重启，这次没有重启。请把 CH 停掉再写，或联系供应商。"
SCHEDULES = "user/Data/ClimateSchedules"


def data_files(sim):
    return support.snapshot_files(sim.path("user/Data"))


def test_whole_road(workdir):
    sim = support.Simulator(workdir, owner="1234:1234")
    console = support.Console(workdir)
    replies = []

    def post(op, body=None):
        r = console.post(op, body)
        replies.append(r)
        return r

    try:
        assert post("connect", {"host": sim.host, "user": support.SIM_USER, "password": support.SIM_PASSWORD})["ok"]
        assert support.refusal(post("status")) == {"ok": False, "error": "还没有执行过写入"}
        p = post("preview", GOOD)
        assert p["ok"] and p["problems"] == []
        new_loads = [row["load_id"] for row in p["rows"] if not row["exists"]]
        old_schedule = sim.read(SCHEDULES + "/ClimateScheduler_52062.dat")
        before = {path: os.stat(sim.path(path)) for _, _, path in support.CLUSTER_FILES}

        t0 = time.time()
        a = post("apply")
        assert list(a) == ["bytes", "devices", "schedules", "renumbered", "reboot_at", "rebooted", "processor", "ok"]
        assert a["processor"] == sim.host
        assert a["ok"] and a["rebooted"] is True
        assert (a["devices"], a["schedules"], a["renumbered"]) == (2, 2, 0)
        assert t0 - 1 <= a["reboot_at"] <= time.time() and isinstance(a["reboot_at"], float)
        assert list(a["bytes"]) == [name for _, name, _ in support.CLUSTER_FILES]

        # The four files: compact form, sizes as reported, in place, in order.
        mtimes = []
        for key, name, path in support.CLUSTER_FILES:
            data = sim.read(path)
            assert len(data) == a["bytes"][name] == p["summary"]["sizes"][key][1], name
            assert support.compact(json.loads(data.decode("utf-8"))) == data, name
            st = os.stat(sim.path(path))
            assert stat.S_IMODE(st.st_mode) == 0o664 and (st.st_uid, st.st_gid) == (1234, 1234), name
            assert st.st_mtime_ns >= before[path].st_mtime_ns, name
            mtimes.append(st.st_mtime_ns)
        assert mtimes == sorted(mtimes)  # written in the order ClimateSystem, Devices, SystemConfig, Locations
        leftovers = [os.path.join(d, n) for d, _, ns in os.walk(sim.path("user")) for n in ns if ".wbtmp" in n]
        assert leftovers == []

        # Schedules: one per new load, set-id mode; the existing one as it was.
        assert sim.read(SCHEDULES + "/ClimateScheduler_52062.dat") == old_schedule
        for load in new_loads:
            f = sim.path("%s/ClimateScheduler_%d.dat" % (SCHEDULES, load))
            assert stat.S_IMODE(os.stat(f).st_mode) == 0o2775
            assert ('"associatedLoadID":%d' % load).encode() in open(f, "rb").read().replace(b" ", b"")
        devices = sim.doc("user/Data/Configuration/Devices.cfg")["devices"]
        assert sum(1 for d in devices.values() if isinstance(d, dict) and d.get("baseModel") == "BACnet-TSTAT") == 3

        st = post("state")
        assert st["rebooting"] is True and st["preview"]["added"] == 2

        stages = []

        def ready():
            s = post("status")
            assert s["ok"], s
            stages.append((s["stage"], s["detail"]))
            # The phase says the same as the wording, for the page to decide by.
            assert s["phase"] == {"CH 正在重启，SSH 还没回来": "ssh_down", "CH 正在重启，配置还没重建完": "rebuilding",
                                  "CH 已回 SSH，暖通服务还在加载": "loading", "CH 已启动": "ready"}[s["detail"]], s
            return s if s["stage"] == "ready" else None

        final = support.wait_for(ready, 90, 0.5)
        assert stages[0][0] == "booting" and stages[0][1] in ("CH 正在重启，SSH 还没回来", "CH 正在重启，配置还没重建完",
                                                              "CH 已回 SSH，暖通服务还在加载")
        assert list(final) == ["stage", "uptime", "loaded", "elapsed", "rooms", "zones", "expected", "linked",
                               "schedules", "failed", "detail", "phase", "processor", "ok"]
        assert final["phase"] == "ready"
        assert final["detail"] == "CH 已启动" and final["loaded"] is True and final["uptime"] >= 90
        assert (final["zones"], final["expected"], final["linked"], final["schedules"]) == (3, 3, 3, 3)
        assert final["failed"] == [] and final["elapsed"] >= 0
        assert {r["id"]: r["thermostats"] for r in final["rooms"]}[52004] == 2
        ev = sim.events()
        assert ev.count("reboot-requested") == 1 and "boot-ok" in ev

        # A second apply in the same session writes nothing.
        assert post("preview", {"zones": 4, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 3}]})["ok"]
        untouched = data_files(sim)
        second = post("apply")
        assert second["ok"] is False and second["error"]
        assert data_files(sim) == untouched
        assert sim.events().count("reboot-requested") == 1
    finally:
        console.stop()
        sim.stop()
    for r in replies:
        assert support.SIM_PASSWORD not in json.dumps(r, ensure_ascii=False)
    assert support.files_containing(workdir, support.SIM_PASSWORD) == []


def shift_rooms(sim, by, rename=None):
    """The platform registers every room anew: room ids move by `by`, names
    stay (but for `rename`, old -> new)."""
    room = re.compile(rb"\b520(0[1-9]|1[0-4])\b")
    for path in ("user/Data/Subsystem/Locations.json", "user/Data/Configuration/ClimateSystem.cfg"):
        data = room.sub(lambda m: str(int(m.group(0)) + by).encode(), sim.read(path))
        if rename and path.endswith("Locations.json"):
            old, new = rename
            data = data.replace(('"Name":"%s"' % old).encode(), ('"Name":"%s"' % new).encode())
        with open(sim.path(path), "wb") as f:
            f.write(data)


@pytest.mark.parametrize("request_body", [GOOD, {"zones": 3, "assign": [52001, 52004, 52004]}],
                         ids=["rooms", "assign"])
def test_rooms_re_registered_between_preview_and_apply(sim, console, request_body):
    assert console.connect(sim)["ok"]
    assert console.post("preview", request_body)["ok"]
    shift_rooms(sim, 500)
    a = console.post("apply")
    assert a["ok"] and a["renumbered"] == 2 and a["devices"] == 2, a
    loads = sim.doc("user/Data/Configuration/ClimateSystem.cfg")["loads"]
    rooms = sorted(l["assignedRoomID"] for k, l in loads.items() if not k.startswith("$") and "$ref" not in l)
    assert rooms == [52501, 52504, 52504]
    st = console.post("state")
    assert st["allocation"] == [{"id": 52501, "count": 1}, {"id": 52504, "count": 2}]


def test_room_renamed_between_preview_and_apply(sim, console):
    assert console.connect(sim)["ok"]
    assert console.post("preview", GOOD)["ok"]
    shift_rooms(sim, 500, rename=("主卧", "主人房"))
    before = data_files(sim)
    a = console.post("apply")
    assert support.refusal(a) == {"ok": False, "error": "预演之后这台 CH 把房间重排了，其中这些已经对不上：主卧。可能是房间名改过、房间被删掉，"
                                       "或者和另一间重名了 —— 请回到第 3 步重新「生成预演」再写入。"}
    assert data_files(sim) == before
    assert console.post("state")["rebooting"] is False


def test_devices_put_back_once_is_written_again(sim, console):
    assert console.connect(sim)["ok"]
    assert console.post("preview", GOOD)["ok"]
    sim.faults(revert_devices="once")
    a = console.post("apply")
    assert a["ok"] and a["rebooted"], a
    assert sim.events().count("reverted") == 1
    assert len(sim.read("user/Data/Configuration/Devices.cfg")) == a["bytes"]["Devices.cfg"]


@pytest.mark.parametrize("faults,problems", [
    ({"revert_devices": "always"}, "设备名册 1/3"),
    ({"revert_gateway": "always"}, "网关子设备 1/3"),
    ({"revert_devices": "always", "revert_gateway": "always"}, "设备名册 1/3、网关子设备 1/3"),
])
def test_files_put_back_always_refuses_the_reboot(sim, console, faults, problems):
    assert console.connect(sim)["ok"]
    assert console.post("preview", GOOD)["ok"]
    sim.faults(**faults)
    assert support.refusal(console.post("apply")) == {"ok": False, "error": REVERTED % problems}
    assert "reboot-requested" not in sim.events()
    st = console.post("state")
    assert st["connected"] and st["rebooting"] is False
    assert support.refusal(console.post("status")) == {"ok": False, "error": "还没有执行过写入"}


@pytest.mark.parametrize("body,error", [
    (None, "请先生成一次预演，核对无误后再写入"),
    ({"zones": 1, "rooms": [{"id": 52001, "count": 1}]},
     "这 1 个区在这台机器上都已经在了，房间和名字也和表里一致，没有需要写入的，一个字节都没动。"),
], ids=["no-preview", "nothing-to-write"])
def test_applies_that_write_nothing(sim, console, body, error):
    assert console.connect(sim)["ok"]
    if body:
        assert console.post("preview", body)["ok"]
    before = support.snapshot_files(sim.path("user"))
    assert support.refusal(console.post("apply")) == {"ok": False, "error": error}
    assert support.snapshot_files(sim.path("user")) == before
    assert "reboot-requested" not in sim.events()
    assert console.post("state")["rebooting"] is False
