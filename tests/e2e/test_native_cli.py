"""klimora-native, the native builder's command line, end to end: the real
program against a simulated processor over SSH. Each test has its own
processor, program directory (backups, known hosts), working directory and
resource directory. The password is always fed on standard input, the way an
operator's terminal or script does, and must never show up in any output or
file the run leaves."""
import json
import os
import re
import stat
import subprocess

import pytest

import support

NATIVE = os.path.join(support.BIN_DIR, "klimora-native")
CFG_DIR = "user/Data/Configuration"
DOCS = [("ClimateSystem.cfg", "/user/Data/Configuration/ClimateSystem.cfg"),
        ("Devices.cfg", "/user/Data/Configuration/Devices.cfg"),
        ("SystemConfig.cfg", "/user/Data/Configuration/SystemConfig.cfg"),
        ("Locations.json", "/user/Data/Subsystem/Locations.json")]
SCHED_DIR = "user/Data/ClimateSchedules"
HOME_ROOMS = ["客厅", "餐厅", "厨房", "主卧", "次卧", "儿童房", "书房", "客卫", "主卫", "衣帽间", "阳台", "玄关", "影音室", "地下室"]
HEADER = "%-4s %-8s %-8s %-8s %-10s %-16s" % ("区", "设备号", "负载号", "房间", "对象基址", "名称")
PASSED = "校验通过：$id 无重复，$ref 全部可解析"
HINT = "只生成不写入。加 --apply --yes 才会写回主机。"
DONE = "写入完成。**必须重启 CP4-R** 才会加载。"
NO_TEMPLATE = "本地没有模板文件，请给 --template-dev 指定主机上已配好的那台"
NO_GATEWAY = ("这台 CH 上还没有 Internal BACnet Gateway（-8）。请先在 Setup 里添加一台 BACnet 温控器（随便填两格）"
              "让 CH 自己把网关建出来，再把那台温控器删掉，然后重跑本工具。")


class Run:
    """One klimora-native run: exit status, output lines, error output."""

    def __init__(self, proc):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.lines = proc.stdout.split("\n")

    def __repr__(self):
        return "status %s\n--- out\n%s--- err\n%s" % (self.status, self.out, self.err)


class Bench:
    """A processor and the directories of one operator's machine."""

    def __init__(self, workdir, sample="home", **sim_opts):
        self.tmp = workdir
        self.sim = support.Simulator(workdir, sample=sample, **sim_opts)
        self.app = os.path.join(workdir, "app")      # the program's directory
        self.cwd = os.path.join(workdir, "cwd")      # where the operator stands
        self.res = os.path.join(workdir, "res")      # shipped files (none unless the build's)
        for d in (self.app, self.cwd, self.res):
            os.makedirs(d, exist_ok=True)
        self.runs = []

    def run(self, *args, password=support.SIM_PASSWORD, shipped_template=True, timeout=90, as_option=False):
        argv = [NATIVE, "--host", self.sim.host, "--user", support.SIM_USER,
                "--app-dir", self.app, "--known-hosts", os.path.join(self.app, "known_hosts"),
                "--resource-dir", support.BIN_DIR if shipped_template else self.res] + list(args)
        if as_option:  # a script's way; the password then stands in the process list
            argv += ["--password", password]
        proc = subprocess.run(argv, input=None if as_option else "" if password is None else password + "\n",
                              stdin=subprocess.DEVNULL if as_option else None, capture_output=True, text=True,
                              cwd=self.cwd, timeout=timeout)
        r = Run(proc)
        self.runs.append(r)
        assert support.SIM_PASSWORD not in r.out + r.err, r
        return r

    def snapshot(self):
        """Every file and directory of the processor: bytes, mode, owner."""
        return support.snapshot_tree(self.sim.root)

    def backups(self):
        return sorted(n for n in os.listdir(self.app) if n.startswith("_bak_native_"))

    def leftovers(self):
        """Anything the run left outside the program directory's known-hosts store."""
        return sorted(os.listdir(self.cwd)) + [n for n in os.listdir(self.app) if n != "known_hosts"]

    def finish(self):
        self.sim.stop()
        assert support.files_containing(self.tmp, support.SIM_PASSWORD) == []


@pytest.fixture
def bench(workdir):
    benches = []

    def make(sample="home", **opts):
        b = Bench(workdir, sample, **opts)
        benches.append(b)
        return b

    yield make
    for b in benches:
        b.finish()


def written_form(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def boot_outcome(sim):
    """How the processor's start after the reboot went: boot-ok or boot-failed."""
    return support.wait_for(lambda: (re.findall(r" (boot-ok|boot-failed)\b", sim.events()) or [None])[0], 60, 0.1)


def check_plan_print(r, climate, room_line, added, zones=16, template=None):
    """The plan as printed: template, rooms, count, header, one row per zone
    that matches the climate document it describes."""
    i = r.lines.index(HEADER)
    if template:
        assert r.lines[i - 4] == "模板：" + template
    assert r.lines[i - 3] == "房间：" + room_line
    assert r.lines[i - 2] == "新增 %d 台" % added
    assert r.lines[i - 1] == ""
    rows = r.lines[i + 1:i + 1 + zones]
    assert r.lines[i + 1 + zones] == ""
    loads = {str(v["ID"]): v for k, v in climate["loads"].items() if not k.startswith("$")}
    existing = 0
    for k, line in enumerate(rows, 1):
        m = re.fullmatch(r"(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(.+?) *( \(已存在\))?", line)
        assert m, line
        zone, dev, load, room, base, name, old = m.groups()
        assert line[:4] == "%-4d" % k and zone == str(k) and base == str(10000 + 100 * k + 1)
        assert line[4:].startswith(" %-8s %-8s %-8s %-10s %-16s" % (dev, load, room, base, name)), line
        assert climate["devices"][dev]["name"] == name
        assert loads[load]["name"] == name and str(loads[load]["assignedRoomID"]) == room
        existing += bool(old)
    assert existing == zones - added
    return rows


def test_dry_run_writes_the_four_documents_locally_and_nothing_on_the_processor(bench):
    b = bench()
    before = b.snapshot()
    out_dir = os.path.join(b.tmp, "out", "nested", "plan")  # missing parents are made
    r = b.run("--dry-run", out_dir)
    assert r.status == 0 and r.err == "", r

    assert b.snapshot() == before
    assert b.backups() == [] and sorted(os.listdir(b.cwd)) == []
    assert sorted(os.listdir(out_dir)) == sorted(n for n, _ in DOCS)

    texts = {}
    for name, _ in DOCS:
        path = os.path.join(out_dir, name)
        with open(path, "rb") as f:
            texts[name] = f.read()
        doc = json.loads(texts[name].decode("utf-8"))
        assert texts[name] == written_form(doc)  # the platform's written form
        assert "写出 %s  (%d 字节)" % (path, len(texts[name])) in r.lines
    # 16 zones over 14 rooms: the first two get two; the whole house none.
    room_line = ", ".join("%s(%d)" % (n, 2 if i < 2 else 1) for i, n in enumerate(HOME_ROOMS))
    climate = json.loads(texts["ClimateSystem.cfg"])
    tpl = os.path.join(support.BIN_DIR, "templates", "bacnet-native", "template.json")
    check_plan_print(r, climate, room_line, added=15, template="本地 " + tpl)
    # Chinese room names: the byte size is the file's, larger than its characters.
    assert len(texts["Locations.json"]) > len(texts["Locations.json"].decode("utf-8"))
    assert r.lines[-6:] == [PASSED] + ["写出 %s  (%d 字节)" % (os.path.join(out_dir, n), len(texts[n])) for n, _ in DOCS] + [""]


# Runs that must change nothing anywhere: (sample, options, status, error
# output, a line the output must hold). PASSWORD-OPTION gives the password
# as an option instead of on standard input.
NOTHING_WRITTEN = [
    pytest.param("home", [], 0, "", HINT, id="plan-only"),
    pytest.param("home", ["PASSWORD-OPTION"], 0, "", HINT, id="plan-only-password-option"),
    pytest.param("home", ["--apply"], 1, "--apply 需要同时给 --yes\n", PASSED, id="apply-without-yes"),
    pytest.param("empty", ["--apply", "--yes"], 1, "校验不通过，未写入\n", "!! " + NO_GATEWAY, id="problems-apply"),
    pytest.param("empty", ["--dry-run", "DRY"], 1, "校验不通过，未写入\n", "!! " + NO_GATEWAY, id="problems-dry-run"),
    pytest.param("home", ["--rooms", "7, 99999,", "--apply", "--yes"], 1, "找不到可用房间\n", None, id="no-room"),
    pytest.param("home", ["--template", "MISSING", "--apply", "--yes"], 1, NO_TEMPLATE + "\n", None,
                 id="no-template"),
    pytest.param("home", ["--template", "MISSING", "--template-dev", "0", "--apply", "--yes"], 1,
                 NO_TEMPLATE + "\n", None, id="template-dev-0"),
]


@pytest.mark.parametrize("sample,options,status,err,line", NOTHING_WRITTEN)
def test_runs_that_write_nothing_anywhere(bench, sample, options, status, err, line):
    b = bench(sample)
    before = b.snapshot()
    dry = os.path.join(b.tmp, "dry")
    options = [dry if o == "DRY" else os.path.join(b.tmp, "no-such", "tpl.json") if o == "MISSING" else o
               for o in options]
    r = b.run(*[o for o in options if o != "PASSWORD-OPTION"], as_option="PASSWORD-OPTION" in options)
    assert (r.status, r.err) == (status, err), r
    if line is not None:
        assert line in r.lines, r
    assert b.snapshot() == before
    assert b.backups() == [] and b.leftovers() == []
    assert not os.path.exists(dry)
    assert "reboot" not in b.sim.events()


def test_apply_writes_documents_schedules_and_backup_and_the_reboot_loads_them(bench):
    b = bench(owner="4321:4321")
    original = {name: b.sim.read(path) for name, path in DOCS}
    schedule_before = b.sim.read(SCHED_DIR + "/ClimateScheduler_52062.dat")
    dry = os.path.join(b.tmp, "dry")
    assert b.run("--dry-run", dry).status == 0

    r = b.run("--apply", "--yes")
    assert r.status == 0 and r.err == "", r

    # The backup: the texts as read, in the program's directory.
    [bak] = b.backups()
    assert re.fullmatch(r"_bak_native_\d{8}-\d{6}", bak)
    assert "原文件已备份到 " + os.path.join(b.app, bak) in r.lines
    for name, _ in DOCS:
        with open(os.path.join(b.app, bak, name), "rb") as f:
            assert f.read() == original[name], name
    assert os.listdir(b.cwd) == []

    # The four documents: the plan's bytes, replaced in place with mode and owner kept.
    written = []
    for name, path in DOCS:
        data = b.sim.read(path)
        with open(os.path.join(dry, name), "rb") as f:
            assert data == f.read(), name
        st = os.stat(b.sim.path(path))
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o664, 4321, 4321), name
        written.append("已写入 %s  (%d 字节)" % (path, len(data)))
    for d in (CFG_DIR, "user/Data/Subsystem", SCHED_DIR):
        assert [n for n in os.listdir(b.sim.path(d)) if not re.fullmatch(r"[\w.]+\.(cfg|json|dat)", n)] == [], d

    # Schedules: one per new load; the existing one with its events untouched.
    climate = b.sim.doc(DOCS[0][1])
    rows = check_plan_print(r, climate, ", ".join("%s(%d)" % (n, 2 if i < 2 else 1) for i, n in enumerate(HOME_ROOMS)),
                            added=15)
    new_loads = [row.split()[2] for row in rows if "(已存在)" not in row]
    assert len(new_loads) == 15
    assert sorted(os.listdir(b.sim.path(SCHED_DIR))) == sorted(
        "ClimateScheduler_%s.dat" % l for l in new_loads + ["52062"])
    for load in new_loads:
        sched = json.loads(b.sim.read(SCHED_DIR + "/ClimateScheduler_%s.dat" % load))
        assert sched["associatedLoadID"] == int(load)
    assert b.sim.read(SCHED_DIR + "/ClimateScheduler_52062.dat") == schedule_before

    assert r.lines[-9:] == ["原文件已备份到 " + os.path.join(b.app, bak)] + written + [
        "已写入 15 个计划文件（ClimateScheduler_*.dat）", "", DONE, ""]
    # It never reboots the processor itself.
    assert "reboot" not in b.sim.events()

    # The operator reboots; the processor loads what was written.
    lkg = b.sim.path("user/LastKnownGood/LKG-CURRENT/Configuration/ClimateSystem.cfg")
    lkg_before = os.stat(lkg).st_mtime
    assert support.reboot(b.sim).startswith("Rebooting system.")
    assert boot_outcome(b.sim) == "boot-ok"
    b.sim.wait_event(" up")
    assert [n for n in os.listdir(b.sim.path("user/LastKnownGood")) if n.startswith("CURRENT-FAILED")] == []
    assert os.stat(lkg).st_mtime > lkg_before
    for name, path in DOCS:
        assert b.sim.read("user/LastKnownGood/LKG-CURRENT" + path[len("/user/Data"):]) == b.sim.read(path), name

    # A second run over the loaded configuration adds and changes nothing.
    again = b.run("--dry-run", os.path.join(b.tmp, "again"))
    assert again.status == 0, again
    check_plan_print(again, climate, ", ".join("%s(%d)" % (n, 2 if i < 2 else 1) for i, n in enumerate(HOME_ROOMS)),
                     added=0)
    for name, path in DOCS:
        with open(os.path.join(b.tmp, "again", name), "rb") as f:
            assert f.read() == b.sim.read(path), name


def test_template_captured_from_the_processors_own_thermostat(bench):
    """No template in the resource or program directory: --template-dev takes
    the processor's zone 1 (device 52061) as the template for the new zones
    2 and 3, and the written
    configuration loads after the reboot."""
    b = bench()
    r = b.run("--zones", "3", "--rooms", "52004,52007", "--apply", "--yes", shipped_template=False)
    assert (r.status, r.err) == (1, NO_TEMPLATE + "\n"), r
    assert b.backups() == []

    r = b.run("--zones", "3", "--rooms", "52004,52007", "--apply", "--yes", "--template-dev", "52061",
              shipped_template=False)
    assert r.status == 0 and r.err == "", r
    assert r.lines[0] == "用主机上设备 52061 就地取材当模板"
    climate = b.sim.doc(DOCS[0][1])
    rows = check_plan_print(r, climate, "主卧(2), 书房(1)", added=2, zones=3, template="主机设备 52061")
    host_dev = json.loads(original_device(b))
    assert "(已存在)" in rows[0]  # zone 1 moves from 客厅
    for row in rows[1:]:
        dev = climate["devices"][row.split()[1]]
        assert dev["DeviceSpec"]["$type"] == host_dev["DeviceSpec"]["$type"]
        assert dev["DeviceSpec"]["ObjectId"] == host_dev["DeviceSpec"]["ObjectId"]
    assert len(b.backups()) == 1
    support.reboot(b.sim)
    assert boot_outcome(b.sim) == "boot-ok"


def original_device(b):
    [bak] = b.backups()
    with open(os.path.join(b.app, bak, "ClimateSystem.cfg"), "rb") as f:
        return json.dumps(json.loads(f.read())["devices"]["52061"], ensure_ascii=False)


def too_many_zones(typed):
    return ("台数 %s 超出上限：一台 CH 最多 41842 台。第 N 区占用 BACnet 对象 10000 + 100 × N + 1 到 + 7，"
            "而对象号只有 22 位（最大 4194302）。" % typed)


@pytest.mark.parametrize("zones,err", [
    ("0", "要添加的台数必须大于 0"),
    ("-2", "要添加的台数必须大于 0"),
    ("41843", too_many_zones("41843")),
    ("1000000000000000", too_many_zones("1000000000000000")),
    ("99999999999999999999", too_many_zones("99999999999999999999")),
])
def test_a_zone_count_the_processor_cannot_hold_ends_the_run_before_connecting(bench, zones, err):
    b = bench()
    before = b.snapshot()
    r = b.run("--zones", zones, "--apply", "--yes")
    assert (r.status, r.out, r.err) == (1, "", err + "\n"), r
    assert b.snapshot() == before and b.backups() == []
    # Never connected: the processor's host key was not even recorded.
    assert not os.path.exists(os.path.join(b.app, "known_hosts"))


def test_an_older_server_refusing_the_rename_onto_devices_loses_nothing(bench):
    b = bench()
    before = b.snapshot()
    b.sim.faults(posix_rename=False, refuse_rename_onto={"Devices.cfg": 1})
    r = b.run("--zones", "3", "--apply", "--yes")
    assert r.status == 1, r
    bak = os.path.join(b.app, b.backups()[0])
    assert r.err.startswith("写入 Devices.cfg 失败（"), r
    assert r.err.endswith("已改回原样：ClimateSystem.cfg。没有动过：Devices.cfg、SystemConfig.cfg、Locations.json。处理器上的配置和写入前一样。"
                          "原文件备份在 %s\n" % bak), r
    assert "写入完成" not in r.out and "已写入" not in r.out
    b.sim.faults()
    after = b.snapshot()
    # Every document with its original bytes, mode and owner; nothing left beside them.
    assert after == before
    assert "reboot-requested" not in b.sim.events()


# Failures outside the plan: (options, password, status, error text).
FAILURES = [
    pytest.param(["--zones", "many"], support.SIM_PASSWORD, 2, "--zones", id="bad-option"),
    pytest.param(["--dry-run", "DRY"], "Wrong-" + support.SIM_PASSWORD[::-1], 1, "SSH 账号或密码被拒绝",
                 id="wrong-password"),
    pytest.param(["--dry-run", "DRY"], None, 2, "--password is required", id="no-password-at-end-of-input"),
]


@pytest.mark.parametrize("options,password,status,text", FAILURES)
def test_failures_end_without_writing_or_showing_the_password(bench, options, password, status, text):
    b = bench()
    before = b.snapshot()
    dry = os.path.join(b.tmp, "dry")
    r = b.run(*[dry if o == "DRY" else o for o in options], password=password)
    assert r.status != 0 and (status is None or r.status == status), r
    assert text in r.err and r.err.strip(), r
    assert password is None or password not in r.out + r.err
    assert b.snapshot() == before and b.backups() == [] and not os.path.exists(dry)


def test_password_typed_at_a_terminal_is_not_echoed(bench):
    b = bench()
    t = support.Terminal([NATIVE, "--host", b.sim.host, "--user", support.SIM_USER, "--zones", "2",
                          "--app-dir", b.app, "--known-hosts", os.path.join(b.app, "known_hosts")],
                         b.cwd, stdout=subprocess.PIPE)
    t.expect("SSH 密码（输入时不显示）: ", limit=60)
    t.type(support.SIM_PASSWORD, end="\n")
    out, _ = t.proc.communicate(timeout=120)
    assert t.finish(5) == 0, (out, t.text())
    assert support.SIM_PASSWORD.encode() not in out
    assert HINT in out.decode("utf-8")


CJK = support.CJK


def test_an_english_run_prints_plan_files_and_refusals_in_english(bench):
    b = bench()
    before = b.snapshot()
    dry = os.path.join(b.tmp, "dry")
    r = b.run("--lang", "en", "--dry-run", dry)
    assert r.status == 0 and r.err == "", r
    header = "%-4s %-8s %-8s %-8s %-10s %-16s" % ("Zone", "Device", "Load", "Room", "Objects", "Name")
    i = r.lines.index(header)
    tpl = os.path.join(support.BIN_DIR, "templates", "bacnet-native", "template.json")
    assert r.lines[i - 4:i] == [
        "Template: local " + tpl,
        "Rooms: " + ", ".join("%s(%d)" % (n, 2 if k < 2 else 1) for k, n in enumerate(HOME_ROOMS)),
        "15 new thermostats", ""]
    rows = r.lines[i + 1:i + 17]
    assert sum(row.endswith(" (exists)") for row in rows) == 1, rows
    tail = ["Checks passed: no duplicate $id, every $ref resolves"]
    for name, _ in DOCS:
        path = os.path.join(dry, name)
        tail.append("Wrote %s  (%d bytes)" % (path, os.path.getsize(path)))
    assert r.lines[i + 17:] == [""] + tail + [""]
    # Chinese only where the processor's own names stand: rooms and zones.
    for line in r.lines[:i - 3] + r.lines[i - 2:i + 1] + r.lines[i + 17:]:
        assert not CJK.search(line), line
    assert b.snapshot() == before

    # A refusal, in English as well.
    r = b.run("--lang", "en", "--apply")
    assert (r.status, r.err) == (1, "--apply needs --yes as well\n"), r
    assert r.lines[-2] == "Checks passed: no duplicate $id, every $ref resolves", r
    assert b.snapshot() == before and b.backups() == []


@pytest.mark.parametrize("lang", ["en", "zh"])
def test_the_help_speaks_one_language(lang):
    for argv, env in (([NATIVE, "--lang", lang, "--help"], {}), ([NATIVE, "--help"], {"KLIMORA_LANG": lang})):
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=60, env={**os.environ, **env})
        assert proc.returncode == 0 and proc.stderr == "", proc
        assert "--lang" in proc.stdout and "--zones" in proc.stdout
        if lang == "en":
            assert not CJK.search(proc.stdout), proc.stdout
            assert "total number of thermostats, those already running included" in proc.stdout
        else:
            assert "总共要几台（含已经在跑的那台）" in proc.stdout and "处理器的地址" in proc.stdout
