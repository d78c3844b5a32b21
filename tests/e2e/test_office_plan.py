"""Planning at the office from a backup, applying on site: klimora-native
--from / --save-plan / --plan and the console's copy session, plan file and
plan comparison, against the simulator over SSH. Nothing may be written to a
processor from a copy, and a plan made on other documents is never written
unseen."""
import filecmp
import json
import os
import shutil

import pytest

import support
from test_native_cli import Bench, DOCS, PASSED

ROOM_GONE = "在现在的配置里已经没有了"


@pytest.fixture
def office(workdir):
    """Two processors of the same sample: the site (`live`) and, for a
    backup taken by a real write, a twin."""
    b = Bench(workdir)
    yield b
    b.sim.stop()


def copy_docs(sim, folder):
    os.makedirs(folder, exist_ok=True)
    for name, path in DOCS:
        shutil.copyfile(sim.path(path), os.path.join(folder, name))
    return folder


def run_from(bench, folder, *args):
    """klimora-native --from: no --host, no password."""
    import subprocess
    from test_native_cli import NATIVE, Run
    argv = [NATIVE, "--from", folder, "--app-dir", bench.app, "--resource-dir", support.BIN_DIR] + list(args)
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=bench.cwd, timeout=90)
    return Run(proc)


def same_files(a, b):
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False) for n, _ in DOCS)


def test_a_backup_plans_like_the_processor_and_its_plan_applies_on_site(office, workdir):
    b = office
    # The backup a real write leaves (klimora-native --apply), with the
    # processor put back as it was: the office then holds what the site holds.
    assert b.run("--zones", "2", "--apply", "--yes").status == 0
    (bak,) = b.backups()
    backup = os.path.join(b.app, bak)
    for name, path in DOCS:
        shutil.copyfile(os.path.join(backup, name), b.sim.path(path))

    # Office: the backup plans the same four files as the live processor.
    office_dir, live_dir = os.path.join(workdir, "office"), os.path.join(workdir, "live")
    plan = os.path.join(workdir, "plan.json")
    r = run_from(b, backup, "--zones", "5", "--dry-run", office_dir, "--save-plan", plan)
    assert r.status == 0, r
    assert "从备份读取：" + backup in r.out and "处理器 " + b.sim.host in r.out and PASSED in r.out and "方案已保存到 " + plan in r.out
    saved = json.load(open(plan, encoding="utf-8"))
    assert saved["request"]["zones"] == 5 and set(saved["base"]) == {n for n, _ in DOCS}
    assert "password" not in json.dumps(saved).lower()
    assert b.run("--zones", "5", "--dry-run", live_dir).status == 0
    assert same_files(office_dir, live_dir)
    # The sheet for the contractor, from the backup, without a link.
    sheet = os.path.join(workdir, "sheet.csv")
    r = run_from(b, backup, "--sheet", sheet)
    assert r.status == 0 and os.path.getsize(sheet) > 0, r

    # On site, unchanged: the plan's base holds and it is written.
    before = b.snapshot()
    r = b.run("--plan", plan, "--apply", "--yes")
    assert r.status == 0, r
    assert "底稿和现在的配置一样" in r.out and "写入完成" in r.out
    assert b.snapshot() != before
    for name, path in DOCS:
        assert b.sim.read(path) == open(os.path.join(live_dir, name), "rb").read(), name


def test_a_plan_on_a_changed_processor_names_the_files_shows_both_counts_and_writes_nothing(office, workdir):
    b = office
    backup = copy_docs(b.sim, os.path.join(workdir, "copy"))
    plan = os.path.join(workdir, "plan.json")
    assert run_from(b, backup, "--zones", "4", "--save-plan", plan).status == 0
    # Someone added a thermostat on site since: the climate document differs.
    assert b.run("--zones", "2", "--apply", "--yes").status == 0
    before = b.snapshot()
    r = b.run("--plan", plan, "--apply", "--yes")
    assert r.status == 1, r
    assert "这些文件改过了：ClimateSystem.cfg" in r.out
    then = next(l for l in r.lines if l.startswith("方案当时："))
    now = next(l for l in r.lines if l.startswith("现在："))
    assert "新增 3 台" in then and "新增 2 台" in now, r.out
    assert "没有写入" in r.err
    assert b.snapshot() == before


@pytest.mark.parametrize("case", ["no-documents", "newer", "other-processor", "room-gone", "from-apply", "not-a-plan"])
def test_bad_copies_and_plans_are_refused_and_nothing_is_written(office, workdir, case):
    b = office
    backup = copy_docs(b.sim, os.path.join(workdir, "copy"))
    plan = os.path.join(workdir, "plan.json")
    assert run_from(b, backup, "--zones", "3", "--save-plan", plan).status == 0
    saved = json.load(open(plan, encoding="utf-8"))
    before = b.snapshot()
    apps_before = sorted(os.listdir(b.app))

    def rewrite(**members):
        saved.update(members)
        with open(plan, "w", encoding="utf-8") as f:
            json.dump(saved, f, ensure_ascii=False)

    if case == "no-documents":
        os.remove(os.path.join(backup, "SystemConfig.cfg"))
        r, want = run_from(b, backup, "--zones", "3"), "里缺 SystemConfig.cfg"
    elif case == "newer":
        rewrite(klimora_plan=99, version="9.0.0")
        r, want = b.run("--plan", plan), "更新版本的 Klimora（9.0.0）"
    elif case == "other-processor":
        rewrite(processor="10.9.9.9:22")
        r, want = b.run("--plan", plan), "这份方案是给 10.9.9.9:22 做的"
    elif case == "room-gone":
        saved["request"]["rooms"][0]["id"] = 987654
        rewrite()
        r, want = b.run("--plan", plan, "--apply", "--yes"), ROOM_GONE
    elif case == "from-apply":
        r, want = run_from(b, backup, "--zones", "3", "--apply", "--yes"), "不能 --apply"
    else:
        with open(plan, "w") as f:
            f.write("{\"zones\": 3}")
        r, want = b.run("--plan", plan), "这不是 Klimora 的方案文件"
    assert r.status != 0, r
    assert want in r.out + r.err, r
    assert b.snapshot() == before
    assert sorted(os.listdir(b.app)) == apps_before or case in ("newer", "other-processor", "room-gone", "not-a-plan")
    assert not [n for n in os.listdir(b.app) if n.startswith("_bak_native_")]


def test_the_console_plans_on_a_copy_and_the_plan_opens_on_the_processor(workdir, console):
    sim = support.Simulator(os.path.join(workdir, "site"))
    try:
        backup = copy_docs(sim, os.path.join(workdir, "copy"))
        before = support.snapshot_tree(sim.root)
        # Office: a copy session, never written from.
        r = console.post("open_copy", {"folder": backup})
        assert r["ok"], r
        console.session = r["session"]
        assert r["copy"]["folder"] == backup and r["rooms"]
        rooms = [x["id"] for x in r["rooms"] if not x.get("whole")]
        request = {"zones": 3, "rooms": [{"id": rooms[0], "count": 2}, {"id": rooms[1], "count": 1}]}
        office = console.post("preview", request)
        assert office["ok"] and not office["problems"], office
        saved = console.post("plan/save")
        assert saved["ok"] and saved["name"].endswith(".klimora-plan.json")
        for op in ("apply", "restore", "backups", "status"):
            refused = console.post(op, {"backup": "x"})
            assert not refused["ok"] and "备份副本" in refused["error"], (op, refused)
        sheet = console.post("sheet")
        assert sheet["ok"] and sheet["total"] >= 0
        assert support.snapshot_tree(sim.root) == before

        # Site, unchanged: the plan's preview is the office's, row for row.
        assert console.connect(sim)["ok"]
        opened = console.post("plan/open", {"text": saved["text"]})
        assert opened["ok"], opened
        assert opened["plan"]["same_base"] is True and opened["plan"]["changed"] == []
        for k in ("rows", "summary", "problems"):
            assert opened[k] == office[k], k
        # Changed since: the files are named and both counts given.
        loc = sim.doc("/user/Data/Subsystem/Locations.json")
        loc["Locations"][-1]["Name"] = loc["Locations"][-1].get("Name", "") + "x"
        sim.write_doc("/user/Data/Subsystem/Locations.json", loc)
        assert console.connect(sim)["ok"]
        opened = console.post("plan/open", {"text": saved["text"]})
        assert opened["ok"], opened
        assert opened["plan"]["same_base"] is False and opened["plan"]["changed"] == ["Locations.json"]
        assert opened["plan"]["then"]["added"] == office["summary"]["added"]
        assert opened["plan"]["now"]["added"] == opened["summary"]["added"]
        # A room of the plan that is gone is refused, never planned elsewhere.
        gone = json.loads(saved["text"])
        gone["request"]["rooms"][0]["id"] = 987654
        refused = console.post("plan/open", {"text": json.dumps(gone)})
        assert not refused["ok"] and "987654" in refused["error"], refused
        # A plan file from a newer Klimora is said plainly.
        newer = json.loads(saved["text"])
        newer["klimora_plan"] = 2
        refused = console.post("plan/open", {"text": json.dumps(newer)})
        assert not refused["ok"] and "更新版本的 Klimora" in refused["error"]
    finally:
        sim.stop()


def test_the_console_refuses_a_folder_that_is_no_usable_copy(workdir, console):
    empty = os.path.join(workdir, "empty")
    os.makedirs(empty)
    r = console.post("open_copy", {"folder": empty})
    assert not r["ok"] and "里缺 ClimateSystem.cfg" in r["error"]
    broken = os.path.join(workdir, "broken")
    os.makedirs(broken)
    for name, _ in DOCS:
        with open(os.path.join(broken, name), "w") as f:
            f.write("{}" if name != "Devices.cfg" else "[]")
    r = console.post("open_copy", {"folder": broken})
    assert not r["ok"] and "Devices.cfg 已损坏" in r["error"], r
