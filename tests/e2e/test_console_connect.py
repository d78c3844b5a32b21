"""Connect, state and disconnect against a simulated processor."""
import json
import re
import os

import pytest

import support


HOME_ROOMS = ["全屋", "客厅", "餐厅", "厨房", "主卧", "次卧", "儿童房", "书房", "客卫", "主卫", "衣帽间", "阳台", "玄关",
              "影音室", "地下室"]


def test_connect_state_disconnect(sim, console):
    status, _, raw = support.post_raw(console, "connect", {"host": "  %s " % sim.host, "user": " admin ",
                                                          "password": support.SIM_PASSWORD})
    assert status == 200
    text = raw.decode("utf-8")
    assert "客厅" in text and "\\u" not in text  # non-ASCII as is
    assert text.startswith('{"host": "%s", "user": "admin", "rooms": [{"id": 1001, ' % sim.host)
    assert re.search(r'"zone_names": null, "template_ok": true, "processor": "%s", "session": "[0-9a-f]{48}", "journal": null, "ok": true}$'
                     % re.escape(sim.host), text)
    r = json.loads(text)
    console.session = r["session"]  # the page goes on with its session
    assert list(r) == ["host", "user", "rooms", "zones", "zone_assign", "zone_names", "template_ok", "processor",
                       "session", "journal", "ok"]
    assert r["processor"] == sim.host and len(r["session"]) >= 32
    assert [row["name"] for row in r["rooms"]] == HOME_ROOMS
    assert list(r["rooms"][0]) == ["id", "name", "whole", "has_climate", "others", "thermostats"]
    by_id = {row["id"]: row for row in r["rooms"]}
    assert by_id[1001]["whole"] is True and by_id[52001]["whole"] is False
    assert [i for i, row in by_id.items() if row["has_climate"]] == [52001, 52004, 52007]
    assert by_id[52001]["thermostats"] == 1 and sum(row["thermostats"] for row in r["rooms"]) == 1
    assert by_id[1001]["others"] == 4 and by_id[52001]["others"] == 4
    assert r["zones"] == 1 and r["zone_assign"] == [52001] and r["zone_names"] is None

    st = console.post("state")
    assert list(st) == ["connected", "host", "user", "rooms", "zones", "rebooting", "preview", "allocation",
                        "zone_assign", "zone_names", "processor", "ok"]
    assert st["processor"] == sim.host
    assert st["connected"] is True and st["host"] == sim.host and st["user"] == "admin"
    assert st["rooms"] == r["rooms"] and st["zones"] == 1
    assert st["rebooting"] is False and st["preview"] is None and st["allocation"] is None
    assert st["zone_assign"] == [52001] and st["zone_names"] is None

    assert console.post("disconnect") == {"connected": False, "processor": sim.host, "ok": True}
    assert console.post("state") == {"connected": False, "ok": True}
    assert console.post("disconnect") == {"connected": False, "ok": True}
    for op in ("preview", "apply", "status"):
        assert support.refusal(console.post(op, {"zones": 2})) == {"ok": False, "error": "还没有连接 CH，请先在上面填 IP 和口令"}


@pytest.mark.parametrize("body,error", [
    ({}, "请填写 CH 的 IP 地址"),
    ({"host": "   ", "user": "admin", "password": "x"}, "请填写 CH 的 IP 地址"),
    ({"host": "127.0.0.1", "password": "x"}, "请填写 SSH 用户名"),
    ({"host": "127.0.0.1", "user": "admin"}, "请填写 SSH 密码"),
    ({"host": "127.0.0.1", "user": "admin", "password": ""}, "请填写 SSH 密码"),
])
def test_connect_field_refusals(console, body, error):
    assert support.refusal(console.post("connect", body)) == {"ok": False, "error": error}


def test_wrong_password_and_blank_password(sim, console):
    bad = console.connect(sim, password="not-" + support.SIM_PASSWORD)
    assert support.refusal(bad) == {"ok": False, "error": "SSH 账号或密码不对，请核对这台主机的安装账号与口令"}
    blanks = console.connect(sim, password="   ")  # used as typed, not trimmed away
    assert support.refusal(blanks) == {"ok": False, "error": "SSH 账号或密码不对，请核对这台主机的安装账号与口令"}
    assert console.post("state") == {"connected": False, "ok": True}


def test_closed_port_after_a_good_connect(sim, console):
    assert console.connect(sim)["ok"]
    port = support.free_port()  # nobody listens there
    r = console.post("connect", {"host": "127.0.0.1:%d" % port, "user": "admin", "password": support.SIM_PASSWORD})
    assert r["ok"] is False
    assert r["error"].startswith("连不上 127.0.0.1:%d —— " % port), r["error"]
    assert len(r["error"]) > len("连不上 127.0.0.1:%d —— " % port)
    assert support.SIM_PASSWORD not in r["error"]
    assert console.post("state") == {"connected": False, "ok": True}


def test_processor_without_numbered_zones(workdir, console):
    sim = support.Simulator(workdir, sample="empty")
    try:
        r = console.connect(sim)
        assert r["ok"] and r["zones"] == 0 and r["zone_assign"] is None
        assert all(row["thermostats"] == 0 and not row["has_climate"] for row in r["rooms"])
        st = console.post("state")
        assert st["zone_assign"] == [] and st["zones"] == 0
    finally:
        sim.stop()


def test_password_lands_nowhere(sim, console, workdir):
    replies = [console.connect(sim), console.post("state"),
               console.connect(sim, password="wrong-" + support.SIM_PASSWORD),
               console.connect(sim),
               console.post("preview", {"zones": 2, "rooms": [{"id": 99999, "count": 1}, {"id": 52001, "count": 1}]})]
    assert replies[-1]["ok"] is False  # the planner's refusal
    replies.append(console.post("disconnect"))
    for r in replies:
        assert support.SIM_PASSWORD not in json.dumps(r, ensure_ascii=False)
    console.stop()
    assert support.files_containing(console.app_dir, support.SIM_PASSWORD) == []
    assert support.files_containing(workdir, support.SIM_PASSWORD) == []
