"""Preview against a simulated processor: the refusals in their order, the
cleaning of names, the tally of per-zone rooms, rows, problems and the
summary with byte sizes."""
import json
import os

import pytest

import support

GOOD = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
WHOLE = "「Whole House」是全屋汇总行，台数自动等于各房间之和，不能单独往里分。请把 %d 台分到具体房间。"
TOO_MANY = ("台数 %s 超出上限：一台 CH 最多 41842 台。第 N 区占用 BACnet 对象 10000 + 100 × N + 1 到 + 7，"
            "而对象号只有 22 位（最大 4194302）。")


def without_ok(reply):
    """The reply as state shows it again: without "ok" and the processor."""
    return {k: v for k, v in reply.items() if k not in ("ok", "processor")}


@pytest.fixture
def connected(sim, console):
    assert console.connect(sim)["ok"]
    return console


@pytest.mark.parametrize("body,error", [
    ({}, "要添加的台数必须大于 0"),
    ({"zones": 0, "names": ["a"], "assign": [52001, 52001]}, "要添加的台数必须大于 0"),
    ({"zones": "-2", "rooms": [{"id": 52001, "count": 1}]}, "要添加的台数必须大于 0"),
    ({"zones": 1000000000000000, "rooms": [{"id": 52001, "count": 1000000000000000}]}, TOO_MANY % "1000000000000000"),
    ({"zones": "41843", "rooms": [{"id": 52001, "count": 1}]}, TOO_MANY % "41843"),
    ({"zones": 2, "rooms": [{"id": 52001, "count": 2}], "names": ["a", "b"]}, "逐台命名只在「逐台指定房间」时有效"),
    ({"zones": 2, "assign": [52001, 52001], "names": ["a"]}, "逐台命名给了 1 个，但这次要 2 台"),
    ({"zones": 2, "assign": [52001], "names": ["a", "b"]}, "逐台指定了 1 个房间，但这次要加 2 台"),
    ({"zones": 3, "assign": [52001, None, None]}, "还有 2 台没有指定房间"),
    ({"zones": 16, "rooms": [{"id": 52001, "count": 8}, {"id": 52004, "count": 7}]}, "每间台数加起来是 15，但这次要加 16 台"),
    ({"zones": 2.0, "rooms": [{"id": 52001}]}, "每间台数加起来是 0，但这次要加 2 台"),
    # Fractions are refused as such, never cut to another count.
    ({"zones": 2.9, "rooms": [{"id": 52001}]}, "要添加的台数必须是整数：2.9"),
    ({"zones": 1.5, "rooms": [{"id": 52001, "count": 0.5}, {"id": 52004, "count": 1}]}, "要添加的台数必须是整数：1.5"),
    ({"zones": " 1.5 ", "rooms": [{"id": 52001, "count": 1}]}, "要添加的台数必须是整数：1.5"),
    ({"zones": 1, "rooms": [{"id": 52001, "count": 0.5}, {"id": 52004, "count": 1}]}, "每间台数必须是整数：0.5"),
    ({"zones": "2", "rooms": [{"id": 1001, "count": 1}, {"id": 52001, "count": 1}]}, WHOLE % 1),
    ({"zones": 4, "rooms": [{"id": 52001, "count": 1}, {"id": 1001, "count": 3}]}, WHOLE % 3),
    ({"zones": 2, "assign": [52001, 1001]}, WHOLE % 1),
    # Hostile and careless requests.
    ({"zones": 2, "rooms": [{"id": 52001, "count": 9223372036854775807}, {"id": 52004, "count": 9223372036854775807}, {"id": 52005, "count": 4}]},
     "每间台数加起来超过 9223372036854775807，但这次要加 2 台"),
    ({"zones": 2, "rooms": [{"id": 52001, "count": -1}, {"id": 52004, "count": 3}]}, "每间台数不能是负数：-1"),
    ({"zones": 2, "rooms": [{"id": 52001, "count": -99999999999999999999}, {"id": 52004, "count": 3}]},
     "每间台数不能是负数：-99999999999999999999"),
    ({"zones": 99999999999999999999, "rooms": [{"id": 52001, "count": 1}]}, TOO_MANY % "99999999999999999999"),
    ({"zones": " 99999999999999999999 ", "rooms": [{"id": 52001, "count": 1}]}, TOO_MANY % "99999999999999999999"),
    ({"zones": 2, "assign": [52001, 52001.5]}, "房间号不是整数：52001.5"),
    ({"zones": 2, "assign": [52001, "52001.5"]}, "房间号不是整数：\"52001.5\""),
    ({"zones": 2, "assign": [52001, 52001], "names": ["a\u0000b", "c"]},
     "第 1 台的名字里有控制字符或改变文字方向的字符（U+0000），请删掉后再预演"),
    ({"zones": 2, "assign": [52001, 52001], "names": ["a", "\u202egnp.exe"]},
     "第 2 台的名字里有控制字符或改变文字方向的字符（U+202E），请删掉后再预演"),
    ({"zones": 2, "rooms": [{"id": 52001, "count": 2}], "prefix": "B\u2066ac"},
     "名字前缀里有控制字符或改变文字方向的字符（U+2066），请删掉后再预演"),
])
def test_refusals_in_order_keep_the_earlier_preview(connected, body, error):
    first = connected.post("preview", GOOD)
    assert first["ok"]
    assert support.refusal(connected.post("preview", body)) == {"ok": False, "error": error}
    st = connected.post("state")
    assert st["preview"] == without_ok(first) and st["allocation"] == GOOD["rooms"]


def test_a_refusal_of_the_planner(connected):
    r = connected.post("preview", {"zones": 2, "rooms": [{"id": 99999, "count": 1}, {"id": 52001, "count": 1}]})
    # A plain sentence for the operator, no type name of the program's.
    assert r["ok"] is False and r["error"] and "Error" not in r["error"], r
    # The operator's mistake, not the program's: the run log holds faults only.
    assert not os.path.exists(os.path.join(connected.app_dir, "运行日志.txt"))
    assert connected.post("state")["preview"] is None


def test_whole_house_row_with_count_zero_passes(connected):
    r = connected.post("preview", {"zones": 3, "rooms": [{"id": 1001, "count": 0}, {"id": 52001, "count": 1},
                                                         {"id": 52007, "count": 2}]})
    assert r["ok"] and r["problems"] == [] and r["added"] == 2
    assert [row["room_id"] for row in r["rows"]] == [52001, 52007, 52007]


def test_names_and_per_zone_rooms(connected):
    long = "温控器" * 20  # 60 characters
    r = connected.post("preview", {"zones": 4, "assign": [52001, 52007, 52004, "52007"],
                                   "names": ["  " + long + "  ", None, "  ", "书房二"]})
    assert r["ok"], r
    st = connected.post("state")
    assert st["zone_names"] == [long[:48], "", "", "书房二"]
    assert st["zone_assign"] == [52001, 52007, 52004, 52007]
    assert st["allocation"] == [{"id": 52001, "count": 1}, {"id": 52007, "count": 2}, {"id": 52004, "count": 1}]
    names = [row["name"] for row in r["rows"]]
    assert names[0] == long[:48] and names[3] == "书房二"
    assert all(names) and len(set(names)) == 4  # the planner named the empty ones

    blank = connected.post("preview", {"zones": 2, "assign": [52001, 52004], "names": ["  ", None]})
    assert blank["ok"]
    st = connected.post("state")
    assert st["zone_names"] is None and st["zone_assign"] == [52001, 52004]


def test_rows_problems_and_summary(sim, connected):
    r = connected.post("preview", GOOD)
    assert list(r) == ["rows", "problems", "added", "summary", "processor", "ok"]
    assert r["problems"] == [] and r["added"] == 2
    rows = r["rows"]
    assert [row["zone"] for row in rows] == [1, 2, 3]
    assert list(rows[0]) == ["zone", "room", "room_id", "name", "dev_id", "load_id", "instance", "objects", "exists",
                             "moved", "renamed", "old_room", "old_name"]
    assert [(row["room"], row["room_id"]) for row in rows] == [("客厅", 52001), ("主卧", 52004), ("主卧", 52004)]
    assert rows[0]["exists"] is True and rows[0]["moved"] is False and rows[0]["dev_id"] == 52061
    assert rows[0]["load_id"] == 52062 and rows[0]["instance"] == 6688
    assert [row["objects"] for row in rows] == [[10101, 10107], [10201, 10207], [10301, 10307]]
    assert [row["exists"] for row in rows] == [True, False, False]
    assert len({row["dev_id"] for row in rows}) == 3
    assert [row["name"] for row in rows][0] == "客厅" and rows[0]["old_name"] == "客厅"

    s = r["summary"]
    assert list(s) == ["zones", "added", "existing", "changed", "on_machine", "rooms", "sizes"]
    assert (s["zones"], s["added"], s["existing"], s["changed"], s["on_machine"]) == (3, 2, 1, 0, 3)
    assert s["rooms"] == [{"id": 52001, "name": "客厅", "count": 1}, {"id": 52004, "name": "主卧", "count": 2}]
    assert list(s["sizes"]) == ["climate", "devices", "system", "locations"]
    for key, _, path in support.CLUSTER_FILES:
        old, new = s["sizes"][key]
        assert old == len(sim.read(path)), key  # bytes, not characters
        assert new > 0
    assert s["sizes"]["devices"][1] > s["sizes"]["devices"][0]

    # The planned documents are what an apply writes, in compact form.
    a = connected.post("apply")
    assert a["ok"], a
    for key, name, path in support.CLUSTER_FILES:
        assert a["bytes"][name] == s["sizes"][key][1], name


def test_a_moved_existing_zone(connected):
    r = connected.post("preview", {"zones": 2, "assign": [52004, 52004]})
    assert r["ok"] and r["problems"] == []
    z1 = r["rows"][0]
    assert z1["exists"] is True and z1["moved"] is True
    assert z1["room_id"] == 52004 and z1["room"] == "主卧" and z1["old_room"] == "客厅"
    assert r["summary"]["changed"] == 1 and r["added"] == 1


def test_preview_touches_nothing(sim, connected):
    before = support.snapshot_files(sim.path("user"))
    assert connected.post("preview", GOOD)["ok"]
    assert support.snapshot_files(sim.path("user")) == before


def test_gateway_missing(workdir, console):
    sim = support.Simulator(workdir, sample="empty")
    try:
        assert console.connect(sim)["ok"]
        r = console.post("preview", {"zones": 2, "rooms": [{"id": 52001, "count": 2}]})
        assert r["ok"] and r["problems"], r
        assert console.post("state")["preview"]["problems"] == r["problems"]
        before = support.snapshot_files(sim.path("user"))
        a = console.post("apply")
        assert a["ok"] is False
        assert a["error"] == "自检没通过，处理器一个字节都没动：\n" + "\n".join(r["problems"][:8])
        assert support.snapshot_files(sim.path("user")) == before
        assert console.post("state")["rebooting"] is False
    finally:
        sim.stop()


def test_a_lone_surrogate_in_a_name_is_refused(connected):
    body = (b'{"session": "%s", "zones": 2, "assign": [52001, 52001], "names": ["\\ud800", "c"]}'
            % connected.session.encode())
    s, _, raw = support.post_raw(connected, "preview", body)
    assert s == 200
    assert json.loads(raw) == {"ok": False,
                               "error": "第 1 台的名字里有控制字符或改变文字方向的字符（U+FFFD），请删掉后再预演",
                               "code": "webui.name_control_char"}


def test_a_damaged_document_is_listed_and_never_written(sim, console):
    # A device name with bytes that are not UTF-8: nobody touched that device,
    # so its name must not change on the way back.
    path = sim.path("user/Data/Configuration/Devices.cfg")
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b'"name":"') + len(b'"name":"')
    damaged = data[:at] + b"\xff\xfe\xc0\xaf " + data[at:]
    with open(path, "wb") as f:
        f.write(damaged)
    assert console.connect(sim)["ok"]
    before = support.snapshot_files(sim.path("user/Data"))
    p = console.post("preview", GOOD)
    assert p["ok"]
    assert p["problems"][0].startswith("Devices.cfg 从第 %d 字节起有不是 UTF-8 的字节" % at), p["problems"]
    a = console.post("apply")
    assert a["ok"] is False and a["error"].startswith("处理器一个字节都没动：Devices.cfg 从第 %d 字节起" % at), a
    assert support.snapshot_files(sim.path("user/Data")) == before
    assert "reboot-requested" not in sim.events()


@pytest.mark.parametrize("zones,error", [("1e400", "要添加的台数超出范围"), ("-1e400", "要添加的台数超出范围")])
def test_numbers_beyond_any_count_are_refused_as_such(connected, zones, error):
    body = ('{"session": "%s", "zones": %s, "rooms": [{"id": 52001, "count": 1}]}' % (connected.session, zones)).encode()
    status, _, raw = support.post_raw(connected, "preview", body)
    assert status == 200 and support.refusal(json.loads(raw)) == {"ok": False, "error": error}
