"""klimora-bulkadd, the clone-based bulk-add command line, end to end: the
real program against a simulated processor over SSH. Each test has its own
processor, program directory (profile, backups, known hosts) and working
directory. The password must never show up in any output or file."""
import json
import os
import re
import subprocess
import time
import unicodedata

import pytest

import support

BULKADD = os.path.join(support.BIN_DIR, "klimora-bulkadd")
DOCS = [("climate", "ClimateSystem.cfg", "/user/Data/Configuration/ClimateSystem.cfg"),
        ("devices", "Devices.cfg", "/user/Data/Configuration/Devices.cfg"),
        ("locations", "Locations.json", "/user/Data/Subsystem/Locations.json")]
SCHED_DIR = "user/Data/ClimateSchedules"
HINT = "(dry run only -- pass --dry-run DIR to save, or --apply --yes to write)"
DONE = "Done. Restart the CH app (or reboot the processor) so it reloads the config."
PLAN_ROW = re.compile(r"(\d+) +(.+?) +(\S+) +(\d+) +(\d+) +(\d+) +(\d+)\.\.(\d+)")


class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err
        self.lines = out.split("\n")

    def rows(self):
        """The plan table: (zone, room, name, dev, load, instance, first object)."""
        i = self.lines.index("zone room               name     CH devID  loadID  BACnet dev objects")
        rows = []
        for line in self.lines[i + 1:]:
            m = PLAN_ROW.fullmatch(line)
            if not m:
                break
            rows.append(m.groups())
        return rows

    def __repr__(self):
        return "status %s\n--- out\n%s--- err\n%s" % (self.status, self.out, self.err)


class Bench:
    def __init__(self, workdir, sample="home"):
        self.tmp = workdir
        self.sim = support.Simulator(workdir, sample=sample)
        self.app = os.path.join(workdir, "app")
        self.cwd = os.path.join(workdir, "cwd")
        for d in (self.app, self.cwd):
            os.makedirs(d, exist_ok=True)
        # The machine's settings, not the operator's arguments.
        self.settings = ["--app-dir", self.app, "--resource-dir", support.BIN_DIR,
                         "--known-hosts", os.path.join(self.app, "known_hosts")]

    def run(self, *args, login=True, timeout=120):
        argv = [BULKADD] + self.settings + (["--host", self.sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]
                            if login else []) + list(args)
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=self.cwd,
                           timeout=timeout)
        r = Run(p.returncode, p.stdout, p.stderr)
        assert support.SIM_PASSWORD not in r.out + r.err, r
        return r

    def snapshot(self):
        """Every file and directory of the processor: bytes, mode, owner."""
        return support.snapshot_tree(self.sim.root)

    def backups(self):
        return support.clone_backups(self.app)

    def tstats(self):
        return support.thermostat_ids(self.sim)

    def finish(self):
        self.sim.stop()
        assert support.files_containing(self.tmp, support.SIM_PASSWORD) == []


@pytest.fixture
def bench(workdir):
    made = []

    def make(sample="home"):
        b = Bench(workdir, sample)
        made.append(b)
        return b

    yield make
    for b in made:
        b.finish()


def boot(sim):
    """Reboots the processor and says how its start went."""
    def ups():
        return len(re.findall(r"^\S+ up\b", sim.events(), re.M))

    before, up = len(re.findall(r" (boot-ok|boot-failed)\b", sim.events())), ups()
    assert support.reboot(sim).startswith("Rebooting system.")
    outcome = support.wait_for(lambda: (re.findall(r" (boot-ok|boot-failed)\b", sim.events())[before:] or [None])[0],
                               60, 0.1)
    support.wait_for(lambda: ups() > up, 60, 0.1)
    return outcome


def written(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def test_apply_loads_after_the_reboot_and_a_second_run_replaces_the_batch(bench):
    b = bench()
    original = {key: b.sim.read(path) for key, _, path in DOCS}
    rooms = ["--zones", "10", "--rooms", "客厅:6,主卧:4"]
    r = b.run(*rooms, "--apply", "--yes")
    assert r.status == 0 and r.err == "", r
    rows = r.rows()
    assert [row[1] for row in rows] == ["客厅(52001)"] * 6 + ["主卧(52004)"] * 4
    assert rows[0][3] == "52061"  # the processor's own thermostat is the old batch; its id comes first
    assert r.lines[0] == "plan: 10 thermostats over 2 room(s): 客厅(52001), 主卧(52004)"

    # The backup holds the files as read; the processor holds what was planned.
    [bak] = b.backups()
    assert re.fullmatch(r"127_0_0_1_\d+-\d{8}-\d{6}-prebulk", bak)
    assert "backup: " + os.path.join(b.app, "_备份", bak) in r.lines
    for key, _, path in DOCS:
        assert open(os.path.join(b.app, "_备份", bak, key), "rb").read() == original[key]
        data = b.sim.read(path)
        assert data == written(json.loads(data)), path
        assert "  wrote %s (%d bytes)" % (path, len(data)) in r.lines
    assert b.tstats() == sorted(int(row[3]) for row in rows)
    for row in rows:
        sched = json.loads(b.sim.read(SCHED_DIR + "/ClimateScheduler_%s.dat" % row[4]))
        assert sched["associatedLoadID"] == int(row[4]) and len(sched["scheduledEvents"]) == 6  # 4 events copied
    assert r.lines[-4:] == ["  wrote 10 schedule file(s)（照抄现场模板）", "", DONE, ""]
    assert "reboot" not in b.sim.events()
    assert boot(b.sim) == "boot-ok"

    # The same run again: the same ids, one batch, and it loads as well.
    r2 = b.run(*rooms, "--apply", "--yes")
    assert r2.status == 0, r2
    assert [row[3:5] for row in r2.rows()] == [row[3:5] for row in rows]
    assert b.tstats() == sorted(int(row[3]) for row in rows)
    assert len(b.backups()) == 2
    assert boot(b.sim) == "boot-ok"

    # Fewer zones: the surplus goes from all three documents.
    r3 = b.run("--zones", "3", "--rooms", "主卧", "--apply", "--yes")
    assert r3.status == 0, r3
    assert b.tstats() == sorted(int(row[3]) for row in rows[:3])
    locations = b.sim.read(DOCS[2][2]).decode("utf-8")
    assert all(row[4] not in locations for row in rows[3:])
    assert boot(b.sim) == "boot-ok"


def test_dry_run_list_and_list_rooms_touch_nothing(bench):
    b = bench()
    before = b.snapshot()
    out = os.path.join(b.tmp, "out", "plan")
    r = b.run("--dry-run", out, "--apply", "--yes")
    assert r.status == 0 and r.err == "", r
    assert sorted(os.listdir(out)) == sorted([n for _, n, _ in DOCS] + [
        "ClimateScheduler_%s.dat" % row[4] for row in r.rows()])
    assert len(r.rows()) == 16
    assert r.lines[-2:] == ["  wrote 16 schedule file(s)", ""]

    listing = b.run("--list", "--list-rooms")
    assert listing.status == 0, listing
    heads = [l for l in listing.lines if re.fullmatch(r"(climate|devices|locations)  \(\d+ bytes\)", l)]
    assert [h.split()[0] for h in heads] == ["climate", "devices", "locations"]
    assert listing.lines[-2] == heads[-1]  # Locations.json has no count line

    rooms = b.run("--list-rooms")
    assert rooms.status == 0, rooms
    assert rooms.lines[1] == "52001    客厅               已有暖通记录"
    assert rooms.lines[2] == "52002    餐厅               将新建暖通记录（现有 3 个设备）"
    assert len(rooms.lines) == 16

    assert b.snapshot() == before
    assert b.backups() == [] and os.listdir(b.cwd) == []


NOTHING_WRITTEN = [
    pytest.param(["--bogus"], True, 2, None, id="bad-option"),
    pytest.param(["--zones", "many"], True, 2, None, id="bad-value"),
    pytest.param(["--zones", "2"], False, 1, "--host is required when not running in a terminal", id="no-host"),
    pytest.param(["--apply"], True, 1, "--apply needs --yes", id="apply-without-yes"),
    pytest.param(["--rooms", "客厅:6,书房:3"], True, 1, "每间台数加起来是 9，但这次要加 16 台。改一下台数，或改 --zones。",
                 id="counts"),
]


@pytest.mark.parametrize("options,login,status,line", NOTHING_WRITTEN)
def test_runs_that_write_nothing(bench, options, login, status, line):
    b = bench()
    before = b.snapshot()
    r = b.run(*options, login=login)
    assert r.status == status, r
    if line:
        assert r.lines[-3:] == ["", line, ""], r
    assert b.snapshot() == before and b.backups() == []


def test_a_refusal_of_the_gate_writes_nothing_not_even_a_backup(bench):
    b = bench()
    climate = b.sim.doc(DOCS[0][2])
    climate["devices"]["60000"] = {"$id": "900", "ID": 60000, "name": "ACME", "DeviceSpec": {"ObjectId": 1}}
    b.sim.write_doc(DOCS[0][2], climate)
    before = b.snapshot()
    dry = os.path.join(b.tmp, "dry")
    r = b.run("--apply", "--yes", "--dry-run", dry)
    assert r.status == 1, r
    i = r.lines.index("拒绝写入，生成结果没通过自检：")
    assert r.lines[i + 1].startswith("  FAIL ClimateSystem.cfg devices do not match the plan: 17 present, 16 planned; "
                                     "left over [60000], missing -")
    assert r.lines[-3:] == ["", "处理器上的文件一个字节都没动。", ""]
    assert b.snapshot() == before and b.backups() == [] and not os.path.exists(dry)


def test_a_rename_refused_during_the_write_puts_the_files_back(bench):
    b = bench()
    before = {path: b.sim.read(path) for _, _, path in DOCS}
    b.sim.faults(posix_rename=False, refuse_rename_onto={"Devices.cfg": 1})
    r = b.run("--zones", "4", "--rooms", "书房", "--apply", "--yes")
    assert r.status == 1, r
    assert any(l.startswith("写入失败（") for l in r.lines), r
    assert "  /user/Data/Configuration/ClimateSystem.cfg  已恢复原样" in r.lines, r
    assert "处理器上的配置和写入前一样。" in r.lines
    assert {path: b.sim.read(path) for _, _, path in DOCS} == before
    [bak] = b.backups()
    assert "本地备份：" + os.path.join(b.app, "_备份", bak) in r.lines
    assert DONE not in r.lines
    b.sim.faults()
    assert boot(b.sim) == "boot-ok"


def test_the_wizard_at_a_terminal(bench):
    """No arguments: every question at its prompt, the password hidden, the
    plan confirmed with y, and the window kept open until Enter."""
    b = bench()
    with open(os.path.join(b.app, "_ch_tool_profile.json"), "w", encoding="utf-8") as f:
        json.dump({"host": b.sim.host, "user": "someone"}, f)
    t = support.Terminal([BULKADD] + b.settings, b.cwd)
    expect, answer = t.expect, t.type

    expect("主机 IP 或主机名 [%s]: " % b.sim.host)
    answer("")
    expect("SSH 用户名 [someone]: ")
    answer(support.SIM_USER)
    expect("SSH 密码（输入时不显示）: ")
    answer(support.SIM_PASSWORD)
    expect("这台主机上已有 15 个房间：")
    expect("要添加几台温控器 [16]: ")
    answer("4")
    expect("分配到哪些房间 [1]: ")
    answer("2:2, 8：2")
    expect("设备名前缀 [Bac]: ")
    answer("")
    expect("plan: 4 thermostats over 2 room(s): 客厅(52001), 书房(52007)")
    expect("写入这台主机吗？输入 y 确认，其它任意键退出 [n]: ")
    assert support.SIM_PASSWORD.encode() not in t.screen
    answer("y")
    expect(DONE)
    expect("按回车关闭窗口")
    time.sleep(0.3)
    assert t.proc.poll() is None, t.text()  # waits for Enter
    answer("")
    assert t.finish(30) == 0
    assert len(b.tstats()) == 4
    profile = open(os.path.join(b.app, "_ch_tool_profile.json"), "rb").read().decode("utf-8")
    assert profile == '{\n "host": "%s",\n "user": "%s"\n}' % (b.sim.host, support.SIM_USER)
    assert boot(b.sim) == "boot-ok"


CJK = support.CJK


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def test_the_wizard_in_english_up_to_a_refusal_of_the_counts(bench):
    """--lang en beats KLIMORA_LANG=zh and still starts the wizard: every
    question in English, the room table lined up by screen width, the refusal
    and the closing line."""
    b = bench()
    before = b.snapshot()
    t = support.Terminal([BULKADD] + b.settings + ["--lang", "en"], b.cwd)
    expect, answer = t.expect, t.type
    expect("Crestron Home thermostat bulk-add")
    expect("Processor IP or host name: ")
    answer(b.sim.host)
    expect("SSH user name [hello]: ")
    answer(support.SIM_USER)
    expect("SSH ")
    answer(support.SIM_PASSWORD)
    expect("This processor has 15 rooms:")
    expect("   2) 客厅             52001   has a climate record")
    expect("How many thermostats to add [16]: ")
    answer("4")
    expect("  1,2      = the 4 shared between these two rooms")
    expect("Which rooms [1]: ")
    answer("2:2,8:3")
    expect("The counts per room add up to 5, but 4 zones are to be added")
    expect("Press Enter to close the window")
    answer("")
    assert t.finish(30) == 1
    screen = t.text()
    rows = [re.fullmatch(r"( +\d+\) .+? +)\d+ +(has a climate record|climate record to be created .*)", line)
            for line in screen.split("\n")]
    assert [columns(m.group(1)) for m in rows if m] == [23] * 15, screen
    # The password prompt is the shared prompt helpers' and not this program's text.
    screen = screen[:screen.index("SSH user name")] + screen[screen.index("This processor has"):]
    assert support.chinese_left(screen, support.room_names(b.sim)) == [], screen
    assert b.snapshot() == before and b.backups() == []


def run_with(args, lang_env, cwd):
    p = support.run_in_language([BULKADD] + args, lang_env, cwd, 120)
    return Run(p.returncode, p.stdout, p.stderr)


@pytest.mark.parametrize("lang_env,flag,row", [
    ("zh", ["--lang", "en"], "52002    餐厅             climate record to be created (3 devices in the room)"),
    ("en", [], "52002    餐厅             climate record to be created (3 devices in the room)"),
    ("en", ["--lang=zh"], "52002    餐厅               将新建暖通记录（现有 3 个设备）"),
], ids=["flag-beats-env", "env", "flag-zh-beats-env-en"])
def test_the_language_is_the_flag_else_klimora_lang(bench, lang_env, flag, row):
    b = bench()
    login = ["--host", b.sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]
    r = run_with(b.settings + login + ["--list-rooms"] + flag, lang_env, b.cwd)
    assert r.status == 0 and r.err == "", r
    assert r.lines[2] == row, r


def test_help_in_english_has_no_chinese_and_a_wrong_language_ends_with_2(workdir):
    r = run_with(["--help", "--lang", "en"], "zh", workdir)
    assert r.status == 0 and "--wizard" in r.out and CJK.findall(r.out) == [], r
    r = run_with(["--lang", "fr", "--list"], "en", workdir)
    assert r.status == 2 and "--lang" in r.err, r
