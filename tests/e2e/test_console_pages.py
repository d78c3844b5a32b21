"""Two pages of one console on two processors: every call carries the
session token of its page's connect, a page whose session another page
replaced is refused before anything runs, replies name the processor, and
each page writes only to the processor it connected."""
import os
import threading

import pytest

import support

REPLACED = {"ok": False, "error": "这一页连接的 CH 已经被另一页换掉了，请重新连接", "code": "webui.page_replaced"}


def tstats(sim):
    return sum(1 for d in sim.doc("user/Data/Configuration/Devices.cfg")["devices"].values()
               if isinstance(d, dict) and d.get("baseModel") == "BACnet-TSTAT")


@pytest.fixture
def two(workdir):
    sims = []
    for name in ("one", "two"):
        os.makedirs(os.path.join(workdir, name))
        sims.append(support.Simulator(os.path.join(workdir, name)))
    yield sims
    for s in sims:
        s.stop()


def test_each_page_writes_only_to_its_own_processor(two, console):
    one, other = two
    login = {"user": support.SIM_USER, "password": support.SIM_PASSWORD}
    a = console.post("connect", dict(login, host=one.host))
    assert a["ok"] and a["processor"] == one.host and len(a["session"]) >= 32
    pa = console.post("preview", {"zones": 2, "rooms": [{"id": 52001, "count": 2}]}, session=a["session"])
    assert pa["ok"] and pa["processor"] == one.host
    b = console.post("connect", dict(login, host=other.host))
    assert b["ok"] and b["processor"] == other.host and b["session"] != a["session"]
    pb = console.post("preview", {"zones": 3, "rooms": [{"id": 52004, "count": 3}]}, session=b["session"])
    assert pb["ok"] and pb["processor"] == other.host
    before = (support.snapshot_files(one.path("user")), support.snapshot_files(other.path("user")))

    # Page A's calls under its replaced session: refused, nothing runs.
    for op in ("apply", "preview", "state", "status", "backups", "restore", "sheet", "sheet_csv", "disconnect"):
        assert console.post(op, {"zones": 1, "rooms": [{"id": 52001, "count": 1}], "id": "x"},
                            session=a["session"]) == REPLACED, op
    assert (support.snapshot_files(one.path("user")), support.snapshot_files(other.path("user"))) == before
    assert "reboot" not in one.events() + other.events()

    # Page B's session is as B left it, and B writes its own plan to its own processor.
    st = console.post("state", session=b["session"])
    assert st["connected"] and st["processor"] == other.host and st["preview"]["summary"]["zones"] == 3
    w = console.post("apply", session=b["session"])
    assert w["ok"] and w["processor"] == other.host and w["rebooted"]
    assert tstats(other) == 3
    assert support.snapshot_files(one.path("user")) == before[0] and "reboot" not in one.events()

    # Page A connects again and writes its own plan to its own processor;
    # page B is refused from then on.
    a2 = console.post("connect", dict(login, host=one.host))
    assert a2["ok"] and a2["processor"] == one.host
    assert console.post("preview", {"zones": 2, "rooms": [{"id": 52001, "count": 2}]}, session=a2["session"])["ok"]
    w = console.post("apply", session=a2["session"])
    assert w["ok"] and w["processor"] == one.host
    assert tstats(one) == 2 and tstats(other) == 3
    assert console.post("status", session=b["session"]) == REPLACED


def test_two_connects_at_once_leave_one_session_and_refuse_the_other(two, console):
    login = {"user": support.SIM_USER, "password": support.SIM_PASSWORD}
    replies = [None, None]
    start = threading.Barrier(2)

    def connect(i):
        start.wait()
        replies[i] = console.post("connect", dict(login, host=two[i].host))

    threads = [threading.Thread(target=connect, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # The connect that finished first holds the slot; one still under way
    # then is refused, never told ok with a token already dead. One that
    # began only after the first had answered replaces it, as any later
    # connect does.
    ok = [r for r in replies if r["ok"]]
    assert ok and all(r == REPLACED for r in replies if not r["ok"])
    states = [console.post("state", session=r["session"]) for r in ok]
    held = [s for s in states if s.get("connected")]
    assert len(held) == 1 and states.count(REPLACED) == len(ok) - 1
    winner = ok[states.index(held[0])]
    assert held[0]["processor"] == winner["processor"]


def test_a_page_without_a_session_sees_none(sim, console):
    assert console.connect(sim)["ok"]
    assert console.post("state", session=None) == {"connected": False, "ok": True}
    assert support.refusal(console.post("preview", {"zones": 1}, session=None)) == {"ok": False, "error": "还没有连接 CH，请先在上面填 IP 和口令"}
    assert console.post("disconnect", session=None) == {"connected": False, "ok": True}
    assert console.post("state")["connected"] is True  # the other page's session stays
