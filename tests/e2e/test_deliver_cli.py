"""klimora-deliver, the sixteen-zone field delivery wizard, end to end: the
real program in a real pseudo-terminal (80 columns, its controlling
terminal, so Ctrl-C and end of input are typed as an installer types them)
against a simulated processor over SSH. The password must never show up on
the screen or in any file."""
import json
import os
import re
import subprocess
import unicodedata

import pytest

import support

DELIVER = os.path.join(support.BIN_DIR, "klimora-deliver")
BULKADD = os.path.join(support.BIN_DIR, "klimora-bulkadd")
DOCS = ["user/Data/Configuration/ClimateSystem.cfg", "user/Data/Configuration/Devices.cfg",
        "user/Data/Subsystem/Locations.json"]
SCHED_DIR = "user/Data/ClimateSchedules"


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


class Bench:
    def __init__(self, workdir, sample="home", **sim_opts):
        self.tmp = workdir
        self.sim = support.Simulator(workdir, sample=sample, **sim_opts)
        self.app = os.path.join(workdir, "app")
        self.cwd = os.path.join(workdir, "cwd")
        for d in (self.app, self.cwd):
            os.makedirs(d, exist_ok=True)
        self.settings = ["--app-dir", self.app, "--resource-dir", support.BIN_DIR,
                         "--known-hosts", os.path.join(self.app, "known_hosts")]
        self.login = ["--host", self.sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]

    def wizard(self, *args):
        return support.Terminal([DELIVER] + self.settings + list(args), self.cwd)

    def run(self, *args, timeout=180):
        """A run that asks nothing: output and status, without a terminal."""
        p = subprocess.run([DELIVER] + self.settings + self.login + list(args), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, cwd=self.cwd, timeout=timeout)
        assert support.SIM_PASSWORD not in p.stdout + p.stderr
        return p.returncode, p.stdout + p.stderr

    def snapshot(self):
        return support.snapshot_tree(self.sim.root)

    def backups(self):
        return support.clone_backups(self.app)

    def tstats(self):
        return support.thermostat_ids(self.sim)

    def rooms_of_loads(self):
        climate = self.sim.doc(DOCS[0])
        return [v.get("assignedRoomID") for k, v in climate["loads"].items()
                if not k.startswith("$") and isinstance(v, dict)]

    def finish(self):
        self.sim.stop()
        assert support.files_containing(self.tmp, support.SIM_PASSWORD) == []


@pytest.fixture
def bench(workdir):
    made = []

    def make(sample="home", **sim_opts):
        b = Bench(workdir, sample, **sim_opts)
        made.append(b)
        return b

    yield make
    for b in made:
        b.finish()


def boot(sim):
    """Reboots the processor and says how its start went."""
    assert support.reboot(sim).startswith("Rebooting system.")
    return support.wait_for(lambda: (re.findall(r" (boot-ok|boot-failed)\b", sim.events()) or [None])[0], 60, 0.1)


def test_full_delivery_through_the_reboot_and_the_processor_loads_it(bench):
    b = bench()
    w = b.wizard()
    w.expect("  Zonara（16 区）· 现场交付")
    w.expect("主机地址: ")
    w.type(b.sim.host)
    w.expect("SSH 用户名 [admin]: ")
    w.type("")
    w.expect("SSH 密码: ")
    w.type(support.SIM_PASSWORD)
    w.expect("    OK   SSH 已连接")
    w.expect("    已有房间  15 个")
    w.expect("    这台 CH 现有 15 个房间：")
    w.expect("    #    房间                   roomID     暖通记录")
    w.expect("    2    客厅                   52001      已有")
    w.expect("这 16 台放到哪些房间 [2]: ")
    # Row 2 and the room whose id is 52004, with full-width punctuation.
    w.type("2:10，52004：6")
    w.expect("      2 = 逐台轮流（每间房一台一台往下轮）")
    w.expect("选择 [1]: ")
    w.type("1")
    w.expect("        客厅                   10 台")
    w.expect("        主卧                   6 台")
    w.expect("    OK   多房间：")
    w.expect("[3] 确认写入内容")
    w.expect("这台 CH 里已经有 1 台 BACnet 温控器，会被本次写入替换：")
    w.expect("    区    房间         名称         CH devID  loadID   BACnet 设备")
    w.expect("写入这台处理器吗？输入 y 确认 [n]: ")
    w.type("Y")
    w.expect("    OK   原配置已备份到 app/_备份/")
    for name in ("ClimateSystem.cfg", "Devices.cfg", "Locations.json"):
        w.expect("    OK   已写入 " + name)
    w.expect("    OK   回读确认：16 台都在配置里")
    w.expect("[5] 完成")
    w.expect("输入 y 立即重启 [y]: ")
    w.type("")
    w.expect("    OK   重启命令已发出，约 3 分钟后回来在 CH App 里看")
    assert w.finish() == 0
    screen = w.text()
    assert all(columns(line) <= 80 for line in screen.split("\n")), screen
    assert len(b.tstats()) == 16
    rooms = b.rooms_of_loads()
    assert rooms.count(52001) == 10 and rooms.count(52004) == 6
    assert len(os.listdir(b.sim.path(SCHED_DIR))) >= 16
    assert len(b.backups()) == 1
    # The reboot the wizard sent: the processor starts on the new configuration.
    outcome = support.wait_for(lambda: (re.findall(r" (boot-ok|boot-failed)\b", b.sim.events()) or [None])[0], 60, 0.1)
    assert outcome == "boot-ok", b.sim.events()


def test_apply_without_room_options_puts_every_zone_in_the_first_room_that_takes_them(bench):
    b = bench()
    status, out = b.run("--apply", "--no-reboot")
    assert status == 0, out
    # The first row is the whole house, a summary that takes none.
    assert "    未指定房间，全部放进第 2 个（客厅）" in out
    assert "放到哪些房间" not in out and "分发方式" not in out and "写入这台处理器吗" not in out
    assert "    本次带 --no-reboot，没有重启。稍后自行重启：" in out
    assert b.rooms_of_loads() == [52001] * 16
    assert "reboot-requested" not in b.sim.events()


def add_rooms(sim, n):
    doc = sim.doc(DOCS[2])
    for i in range(n):
        doc["Locations"].append({"RegistryId": 53000 + i, "Name": "加建%d" % i})
    sim.write_doc(DOCS[2], doc)


@pytest.mark.parametrize("prepare,args,message", [
    (lambda sim: sim.write_doc(DOCS[2], dict(sim.doc(DOCS[2]), Locations=[])), ["--apply"],
     "这台 CH 上没有任何房间。请先在 CH App 里建好房间再运行本工具。"),
    (None, ["--rooms", "2:6,3:4", "--apply"], "每间台数加起来是 10，但这次要加 16 台"),
    (lambda sim: add_rooms(sim, 2), ["--rooms", ",".join(str(i) for i in range(1, 18)), "--room-mode", "block",
                                     "--apply"],
     "17 rooms were given but only 16 zones -- nothing to do"),
], ids=["no-rooms", "counts-not-16", "17-rooms-block"])
def test_room_refusals_write_nothing(bench, prepare, args, message):
    b = bench()
    if prepare:
        prepare(b.sim)
    before = b.snapshot()
    status, out = b.run(*args)
    assert status == 1, out
    assert message in out
    assert b.snapshot() == before and b.backups() == []


def test_seventeen_rooms_in_cycle_mode_are_accepted(bench, workdir):
    b = bench()
    add_rooms(b.sim, 2)
    out_dir = os.path.join(workdir, "cycle")
    status, out = b.run("--rooms", ",".join(str(i) for i in range(1, 18)), "--room-mode", "cycle",
                        "--dry-run", out_dir)
    assert status == 0, out
    rooms = [v.get("assignedRoomID") for k, v in json.load(open(os.path.join(out_dir, "ClimateSystem.cfg"),
                                                                  encoding="utf-8"))["loads"].items()
             if not k.startswith("$")]
    assert len(set(rooms)) == 16


def damage(sim):
    raw = sim.read(DOCS[1])
    with open(sim.path(DOCS[1]), "wb") as f:
        f.write(raw.replace(b'"', b'"\xff', 1))


@pytest.mark.parametrize("case", ["refused-login", "unreachable", "missing-templates", "damaged-document"])
def test_runs_that_end_before_writing(bench, workdir, case):
    b = bench()
    if case == "refused-login":
        b.sim.faults(refuse_login=True)
    if case == "damaged-document":
        damage(b.sim)
    if case == "unreachable":
        b.login[1] = "127.0.0.1:%d" % support.free_port()
    if case == "missing-templates":
        empty = os.path.join(workdir, "empty")
        os.makedirs(empty)
        b.settings[3] = empty
    before = b.snapshot()
    status, out = b.run("--apply")
    expected = {
        "refused-login": (2, "    X    用户名或口令不对"),
        "unreachable": (2, "    X    连不上 %s（" % b.login[1]),
        "missing-templates": (1, "缺少模板目录：%s\n模板是单台温控器的形状，随工具一起发布，不应缺失。" % os.path.join(
            workdir, "empty", "templates", "bacnet-tstat")),
        "damaged-document": (1, "Devices.cfg 从第 "),
    }[case]
    assert status == expected[0], out
    assert expected[1] in out
    if case == "unreachable":
        assert "         现场先确认这台处理器地址对不对、22 端口通不通。" in out
    assert b.snapshot() == before and b.backups() == []


def test_dry_run_writes_the_directory_and_touches_nothing(bench, workdir):
    b = bench()
    before = b.snapshot()
    out_dir = os.path.join(workdir, "out", "nested")
    status, out = b.run("--dry-run", out_dir)
    assert status == 0, out
    assert "    OK   已生成到 %s（没有写入处理器）" % out_dir in out
    assert "写入这台处理器吗" not in out and "立即重启" not in out
    names = sorted(os.listdir(out_dir))
    assert [n for n in names if not n.startswith("ClimateScheduler_")] == [
        "ClimateSystem.cfg", "Devices.cfg", "Locations.json"]
    assert len([n for n in names if n.startswith("ClimateScheduler_")]) == 16
    assert b.snapshot() == before and b.backups() == []


def test_a_read_back_short_of_16_ends_with_status_6(bench):
    b = bench()
    b.sim.faults(revert_devices="once")
    status, out = b.run("--apply", "--no-reboot")
    assert status == 6, out
    m = re.search(r"    X    回读不一致：配置里只有 (\d+) 台，应为 16 台", out)
    assert m and int(m.group(1)) < 16, out
    assert "原配置在 app/_备份/" in out and "可以让 CH 恢复后再试。" in out
    assert len(b.backups()) == 1


def test_a_refused_rename_puts_the_files_back(bench):
    b = bench()
    before = {p: b.sim.read(p) for p in DOCS}
    b.sim.faults(posix_rename=False, refuse_rename_onto={"Locations.json": 1})
    status, out = b.run("--apply", "--no-reboot")
    assert status == 1, out
    assert "    X    写入 Locations.json 时出错：" in out
    assert "已改回原样：ClimateSystem.cfg、Devices.cfg" in out, out
    assert "回读" not in out and "[5] 完成" not in out
    assert {p: b.sim.read(p) for p in DOCS} == before
    assert len(b.backups()) == 1
    b.sim.faults()
    assert boot(b.sim) == "boot-ok"


def test_end_of_input_at_the_reboot_question_keeps_the_files(bench):
    b = bench()
    w = b.wizard(*b.login, "--apply")
    w.expect("输入 y 立即重启 [y]: ")
    w.press("\x04")
    assert w.finish() == 1
    assert "\n已取消。" in w.text()
    assert len(b.tstats()) == 16
    assert "reboot-requested" not in b.sim.events()


def test_ctrl_c_at_the_password_prompt_cancels_and_writes_nothing(bench):
    b = bench()
    before = b.snapshot()
    w = b.wizard("--host", b.sim.host, "--user", support.SIM_USER)
    w.expect("SSH 密码: ")
    w.press("\x03")
    assert w.finish() == 1
    assert "\n已取消。" in w.text()
    assert b.snapshot() == before and b.backups() == []
    assert "login" not in b.sim.events()


def test_ctrl_c_while_reading_the_processor_aborts_with_130(bench):
    b = bench(slow_bytes_per_sec=2000)
    before = b.snapshot()
    w = b.wizard(*b.login, "--apply")
    w.expect("    OK   SSH 已连接")
    w.press("\x03")
    assert w.finish() == 130
    assert "\n已中止。" in w.text()
    assert b.snapshot() == before and b.backups() == []


def test_a_second_writer_of_the_processor_is_refused_while_the_first_holds_it(bench):
    b = bench()
    w = b.wizard()
    w.expect("主机地址: ")
    w.type(b.sim.host)
    w.expect("SSH 用户名 [admin]: ")
    w.type("")
    w.expect("SSH 密码: ")
    w.type(support.SIM_PASSWORD)
    w.expect("这 16 台放到哪些房间 [2]: ")
    w.type("")
    w.expect("选择 [1]: ")
    w.type("")
    w.expect("写入这台处理器吗？输入 y 确认 [n]: ")
    w.type("y")
    # Written and read back; the wizard holds the processor until it ends.
    w.expect("输入 y 立即重启 [y]: ")
    before = b.snapshot()
    backups = b.backups()
    p = subprocess.run([BULKADD] + b.settings + b.login + ["--zones", "6", "--rooms", "客厅:4,主卧:2", "--apply", "--yes"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=b.cwd, timeout=180)
    assert p.returncode == 1, p
    assert re.search(r"另一个 Klimora 程序正在写这台处理器 %s（klimora-deliver，进程 %d，\d\d:\d\d:\d\d 开始写入）"
                     % (re.escape(b.sim.host), w.proc.pid), p.stdout + p.stderr), p
    assert b.snapshot() == before
    assert b.backups() == backups
    # The holder killed: the system lets its lock go.
    w.proc.kill()
    w.proc.wait()
    status, out = b.run("--apply", "--no-reboot")
    assert status == 0, out
    assert "另一个 Klimora 程序" not in out


CJK = support.CJK


def test_the_wizard_in_english_up_to_a_refusal_of_the_counts(bench):
    """--lang en beats KLIMORA_LANG=zh: every question, the room table with
    Chinese room names lined up by their width on the screen, and the refusal."""
    b = bench()
    before = b.snapshot()
    w = b.wizard("--lang", "en")
    w.expect("  Zonara (16 zones) · field delivery")
    w.expect("[1] Connect to Crestron Home")
    w.expect("Processor address: ")
    w.type(b.sim.host)
    w.expect("SSH user name [admin]: ")
    w.type("")
    w.expect("SSH password: ")
    w.type(support.SIM_PASSWORD)
    w.expect("    OK   SSH connected")
    w.expect("    Rooms on the processor: 15")
    w.expect("    This CH has 15 rooms:")
    w.expect("    #    Room                 roomID     Climate record")
    w.expect("    2    客厅                 52001      exists")
    w.expect("Rooms for the 16 thermostats [2]: ")
    w.type("2:6,3:4")
    w.expect("      2 = take turns (one thermostat per room in turn)")
    w.expect("Choice [1]: ")
    w.type("")
    w.expect("The counts per room add up to 10, but 16 zones are to be added")
    assert w.finish() == 1
    screen = w.text()
    # The roomID column starts at the screen column of its heading on every row.
    table = [re.fullmatch(r"(    \d+ +.+? +)\d+ +(exists|to be created)", line) for line in screen.split("\n")]
    starts = [columns(m.group(1)) for m in table if m]
    assert starts == [30] * 15, screen
    assert support.chinese_left(screen, support.room_names(b.sim)) == [], screen
    assert b.snapshot() == before and b.backups() == []


def run_with(args, lang_env, cwd):
    p = support.run_in_language([DELIVER] + args, lang_env, cwd, 180)
    return p.returncode, p.stdout, p.stderr


@pytest.mark.parametrize("lang_env,flag,english", [
    ("zh", ["--lang", "en"], True),
    ("en", [], True),
    ("en", ["--lang=zh"], False),
], ids=["flag-beats-env", "env", "flag-zh-beats-env-en"])
def test_the_language_is_the_flag_else_klimora_lang(bench, workdir, lang_env, flag, english):
    b = bench()
    out_dir = os.path.join(workdir, "out")
    status, out, err = run_with(b.settings + b.login + ["--dry-run", out_dir] + flag, lang_env, b.cwd)
    assert status == 0 and err == "", out + err
    lines = out.split("\n")
    if not english:
        assert "  Zonara（16 区）· 现场交付" in lines and "    OK   已生成到 %s（没有写入处理器）" % out_dir in lines
        return
    assert "  Zonara (16 zones) · field delivery" in lines
    assert "    OK   Written to %s (nothing written to the processor)" % out_dir in lines
    assert support.chinese_left(out, support.room_names(b.sim)) == [], out
    # The plan table: every column starts at the same screen column as its heading.
    head = lines.index("    Zone Room       Name       CH devID  loadID   BACnet device")
    rows = lines[head + 1:head + 17]
    assert [int(r.split()[0]) for r in rows] == list(range(1, 17)), out
    for row in rows:
        assert columns(re.match(r"(    \d+ +.+? +)Bac", row).group(1)) == 20, row


def test_help_in_english_has_no_chinese_and_a_wrong_language_ends_with_2(workdir):
    status, out, err = run_with(["--help", "--lang", "en"], "zh", workdir)
    assert status == 0 and "--no-reboot" in out and CJK.findall(out) == [], out
    status, out, err = run_with(["--lang", "fr", "--host", "127.0.0.1"], "en", workdir)
    assert status == 2 and "--lang" in err, out + err
