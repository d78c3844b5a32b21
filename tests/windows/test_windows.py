"""The Windows release end to end under Wine: the zip unpacked into a folder
whose name has Chinese characters and a space, its four programs against
the simulated processor on 127.0.0.1, and the per-user installer with its
uninstaller. The Linux programs (KLIMORA_LINUX_BIN_DIR) are the reference
for the dry runs' bytes. scripts/windows.sh runs this file; it needs Wine
and the release files it names in KLIMORA_WINDOWS_ZIP and
KLIMORA_WINDOWS_SETUP."""
import glob
import json
import re
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.request
import zipfile

import pytest

import support

ZIP = os.environ.get("KLIMORA_WINDOWS_ZIP", "")
SETUP = os.environ.get("KLIMORA_WINDOWS_SETUP", "")
LINUX_BIN = os.environ.get("KLIMORA_LINUX_BIN_DIR", os.path.join(support.SOURCE_DIR, "build", "bin"))
WINE_DIR = "/usr/lib/wine"  # Debian's wine64 keeps its programs there
WINE = shutil.which("wine64", path=WINE_DIR + os.pathsep + os.environ["PATH"]) or shutil.which("wine")
WINESERVER = shutil.which("wineserver64", path=WINE_DIR + os.pathsep + os.environ["PATH"]) or shutil.which("wineserver")
PROGRAMS = ["klimora.exe", "klimora-native.exe", "klimora-bulkadd.exe", "klimora-deliver.exe"]
FOLDER = "克利莫拉 工具"
GOOD = {"zones": 3, "rooms": [{"id": 52001, "count": 1}, {"id": 52004, "count": 2}]}
START_LIMIT = 180  # a Windows program's first start under Wine on a busy machine

pytestmark = pytest.mark.skipif(not (ZIP and SETUP and WINE), reason="needs the release files and Wine")


def version():
    with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(klimora VERSION "):
                return line.split()[2]
    raise AssertionError("no project version")


class Wine:
    """A private Wine prefix: copied from the one scripts/windows.sh prepared
    when there is one (a fresh prefix takes a minute to make)."""

    def __init__(self, top):
        self.prefix = os.path.join(top, "wineprefix")
        template = os.environ.get("KLIMORA_WINE_TEMPLATE", "")
        if template and os.path.isfile(os.path.join(template, "system.reg")):
            shutil.copytree(template, self.prefix, symlinks=True)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8", LC_ALL="C.UTF-8",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
                        PATH=WINE_DIR + os.pathsep + os.environ["PATH"])
        if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
            subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600)
            self.wait()

    def popen(self, argv, **kw):
        return subprocess.Popen([WINE] + argv, env=self.env, **kw)

    def run(self, argv, input=None, cwd=None, timeout=300):
        return subprocess.run([WINE] + argv, env=self.env, input=input, capture_output=True, cwd=cwd,
                              timeout=timeout)

    def wait(self):
        """Until every program of the prefix has ended."""
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=600)

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)

    def user_dirs(self):
        return glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))

    def local_appdata(self):
        found = [d for d in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Local"))
                 if not os.path.basename(os.path.dirname(os.path.dirname(d))) == "Public"]
        assert len(found) == 1, found
        return found[0]


@pytest.fixture(scope="module")
def wine():
    top = tempfile.mkdtemp(prefix="klimora-wine-")
    w = Wine(top)
    yield w
    w.stop()
    support.rmtree(top)


@pytest.fixture
def unpacked(workdir):
    """The zip unpacked the way a Windows user does it: into a folder of its own."""
    folder = os.path.join(workdir, FOLDER)
    with zipfile.ZipFile(ZIP) as z:
        z.extractall(folder)
    return folder


def no_password_anywhere(wine, *tops):
    for top in tops + tuple(wine.user_dirs()):
        assert support.files_containing(top, support.SIM_PASSWORD) == [], top
    for reg in glob.glob(os.path.join(wine.prefix, "*.reg")):
        with open(reg, "rb") as f:
            assert support.SIM_PASSWORD.encode() not in f.read(), reg


class WindowsConsole:
    """klimora.exe --no-browser under Wine, its files beside it."""

    def __init__(self, wine, exe, workdir):
        self.port = support.free_port()
        out_path = os.path.join(workdir, "console-%d.out" % self.port)
        self.out = open(out_path, "wb")
        self.proc = wine.popen([exe, "--no-browser", "--port", str(self.port), "--readback-waits", "0.3,0.3"],
                               stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                               cwd=workdir)
        self.session = None

        # The banner's address: the console's own port and this launch's page key.
        def address():
            assert self.proc.poll() is None, "the console ended: %s" % self.proc.returncode
            with open(out_path, "rb") as f:
                m = re.search(rb"http://127\.0\.0\.1:\d+/#k=[0-9a-f]+", f.read())
            return m.group(0).decode() if m else None

        self.address = support.wait_for(address, START_LIMIT, 0.2)
        self.port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", self.address).group(1))
        self.key = self.address.split("#k=", 1)[1]
        self.base = "http://127.0.0.1:%d" % self.port

        def healthy():
            assert self.proc.poll() is None, "the console ended: %s" % self.proc.returncode
            try:
                with urllib.request.urlopen(self.base + "/api/health", timeout=10) as r:
                    return json.loads(r.read().decode("utf-8"))
            except OSError:
                return None

        self.health = support.wait_for(healthy, START_LIMIT, 0.2)

    def post(self, op, body=None):
        """A call as the page makes it: the page key, and the session its connect got."""
        body = dict(body or {})
        if op != "connect" and self.session:
            body["session"] = self.session
        req = urllib.request.Request(self.base + "/api/" + op, method="POST",
                                     data=json.dumps(body, ensure_ascii=False).encode("utf-8"),
                                     headers={"Content-Type": "application/json", "X-Klimora-Key": self.key})
        with urllib.request.urlopen(req, timeout=300) as r:
            reply = json.loads(r.read().decode("utf-8"))
        if op == "connect" and reply.get("ok"):
            self.session = reply.get("session")
        return reply

    def stop(self):
        support.stop_process(self.proc)
        self.out.close()


def test_the_zip_holds_the_programs_and_their_files():
    with zipfile.ZipFile(ZIP) as z:
        names = set(z.namelist())
    shipped = {os.path.relpath(os.path.join(d, n), os.path.join(support.SOURCE_DIR, "resources")).replace(os.sep, "/")
               for d, _, ns in os.walk(os.path.join(support.SOURCE_DIR, "resources")) for n in ns}
    assert {"webui/index.html", "app.ico", "templates/bacnet-native/template.json"} <= shipped
    assert names == set(PROGRAMS) | shipped | {"使用说明.txt", "README-en.txt"}
    assert os.path.basename(ZIP) == "klimora-%s-windows-x64.zip" % version()
    # The instructions in English say how to choose the language.
    with zipfile.ZipFile(ZIP) as z:
        english = z.read("README-en.txt").decode("utf-8-sig")
    for said in ("--lang en", "KLIMORA_LANG", "中文 / English"):
        assert said in english, said


def test_a_program_told_lang_en_speaks_english(wine, unpacked, workdir):
    r = wine.run([os.path.join(unpacked, "klimora-native.exe"), "--lang", "en", "--bacnet-check", "gateway.local"],
                 cwd=workdir)
    text = (r.stdout + r.stderr).decode("utf-8", "replace")
    assert r.returncode == 1, text
    assert 'Cannot read the gateway address "gateway.local": write an IP or IP:port' in text
    assert not re.search("[\u4e00-\u9fff]", text), text


def test_console_from_a_chinese_folder_walks_connect_preview_apply_status(wine, unpacked, workdir):
    sim = support.Simulator(workdir)
    console = WindowsConsole(wine, os.path.join(unpacked, "klimora.exe"), workdir)
    try:
        assert console.health == {"ok": True, "app": "Klimora", "version": version()}
        c = console.post("connect", {"host": sim.host, "user": support.SIM_USER, "password": support.SIM_PASSWORD})
        assert c["ok"], c
        p = console.post("preview", GOOD)
        assert p["ok"] and p["problems"] == [], p
        a = console.post("apply")
        assert a["ok"] and a["rebooted"] is True, a
        assert (a["devices"], a["schedules"]) == (2, 2)

        def ready():
            s = console.post("status")
            assert s["ok"], s
            return s["stage"] == "ready" and s

        support.wait_for(ready, 120, 1)
        # The files beside the program, in the Chinese folder: the host key
        # learnt and the write's backup; no run log (nothing went wrong).
        assert os.path.isfile(os.path.join(unpacked, "known_hosts"))
        assert os.listdir(os.path.join(unpacked, "backups"))
        assert not os.path.exists(os.path.join(unpacked, "运行日志.txt"))
    finally:
        console.stop()
        sim.stop()
    no_password_anywhere(wine, workdir)


def test_console_ended_mid_write_is_settled_by_the_next_connect_from_another_folder(wine, unpacked, workdir):
    """The console ends while the simulator holds its write after the first
    document (no close handler runs: a crash, a power cut, a forced end).
    The next console, from another folder (another laptop), finds the
    write's journal on the processor and puts every file back."""
    cfg = "user/Data/Configuration"
    docs = ("ClimateSystem.cfg", "Devices.cfg", "SystemConfig.cfg")
    sim = support.Simulator(workdir)
    before = {n: sim.read(cfg + "/" + n) for n in docs}
    console = WindowsConsole(wine, os.path.join(unpacked, "klimora.exe"), workdir)
    try:
        c = console.post("connect", {"host": sim.host, "user": support.SIM_USER, "password": support.SIM_PASSWORD})
        assert c["ok"] and c["journal"] is None, c
        assert console.post("preview", GOOD)["ok"]
        sim.faults(stall={"op": "open", "name": "Devices.cfg.wbtmp"})

        def apply():
            try:
                console.post("apply")
            except OSError:
                pass  # the console ends under it

        threading.Thread(target=apply, daemon=True).start()
        sim.wait_event("stalled", START_LIMIT)
        console.proc.kill()
        console.proc.wait(120)
        sim.faults()
        assert sim.read(cfg + "/ClimateSystem.cfg") != before["ClimateSystem.cfg"]  # left half-written

        other = os.path.join(workdir, "另一台电脑")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(other)
        again = WindowsConsole(wine, os.path.join(other, "klimora.exe"), workdir)
        try:
            c = again.post("connect", {"host": sim.host, "user": support.SIM_USER, "password": support.SIM_PASSWORD})
            assert c["ok"], c
            assert c["journal"]["outcome"] == "put_back" and "ClimateSystem.cfg" in c["journal"]["text"], c
        finally:
            again.stop()
    finally:
        console.stop()
        sim.stop()
    assert {n: sim.read(cfg + "/" + n) for n in docs} == before
    left = [os.path.join(d, n) for d, dirs, names in os.walk(sim.path("user")) for n in names + dirs
            if n.endswith((".wbtmp", ".wbput")) or n == ".klimora-journal"]
    assert left == []


def tree_bytes(top):
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                out[os.path.relpath(os.path.join(d, n), top)] = f.read()
    return out


def linux_program(name):
    path = os.path.join(LINUX_BIN, name)
    assert os.access(path, os.X_OK), "the Linux programs are missing in %s: run scripts/test.sh first" % LINUX_BIN
    return path


def linux_settings(workdir):
    app = os.path.join(workdir, "linux-app")
    os.makedirs(app, exist_ok=True)
    return ["--app-dir", app, "--known-hosts", os.path.join(app, "known_hosts"), "--resource-dir", LINUX_BIN]


def test_native_and_bulkadd_dry_runs_write_the_bytes_of_the_linux_programs(wine, unpacked, workdir):
    sim = support.Simulator(workdir)
    login = ["--host", sim.host, "--user", support.SIM_USER]
    before = support.snapshot_tree(sim.root)
    try:
        runs = {
            "native": ([os.path.join(unpacked, "klimora-native.exe")], [linux_program("klimora-native")],
                       login, support.SIM_PASSWORD + "\n"),
            "bulkadd": ([os.path.join(unpacked, "klimora-bulkadd.exe")], [linux_program("klimora-bulkadd")],
                        login + ["--password", support.SIM_PASSWORD, "--zones", "6", "--rooms", "客厅:4,主卧:2"], ""),
        }
        for name, (win, linux, args, stdin) in runs.items():
            win_out = os.path.join(workdir, "输出 " + name, "windows")
            linux_out = os.path.join(workdir, "linux-" + name)
            w = wine.run(win + args + ["--dry-run", "Z:" + win_out], input=stdin.encode(), cwd=workdir)
            text = (w.stdout + w.stderr).decode("utf-8", "replace")
            assert w.returncode == 0, text
            assert support.SIM_PASSWORD not in text
            lx = subprocess.run(linux + linux_settings(workdir) + args + ["--dry-run", linux_out],
                                input=stdin.encode(), capture_output=True, cwd=workdir, timeout=300)
            assert lx.returncode == 0, lx
            got, want = tree_bytes(win_out), tree_bytes(linux_out)
            assert len(want) >= 4 and sorted(got) == sorted(want), name
            for rel in want:
                assert got[rel] == want[rel], (name, rel)
        assert support.snapshot_tree(sim.root) == before
        assert os.path.isfile(os.path.join(unpacked, "known_hosts"))
    finally:
        sim.stop()
    no_password_anywhere(wine, workdir)


def test_deliver_answers_its_questions_from_standard_input_through_a_dry_run(wine, unpacked, workdir):
    sim = support.Simulator(workdir)
    before = support.snapshot_tree(sim.root)
    answers = "\n".join([sim.host, "", support.SIM_PASSWORD, "2:10，52004：6", "1"]) + "\n"
    out_dir = os.path.join(workdir, "交付 输出")
    try:
        w = wine.run([os.path.join(unpacked, "klimora-deliver.exe"), "--dry-run", "Z:" + out_dir],
                     input=answers.encode("utf-8"), cwd=workdir)
        text = (w.stdout + w.stderr).decode("utf-8", "replace").replace("\r\n", "\n")
        assert w.returncode == 0, text
        assert support.SIM_PASSWORD not in text
        assert "    OK   SSH 已连接" in text
        assert "（没有写入处理器）" in text
        names = sorted(os.listdir(out_dir))
        assert [n for n in names if not n.startswith("ClimateScheduler_")] == [
            "ClimateSystem.cfg", "Devices.cfg", "Locations.json"]
        assert len([n for n in names if n.startswith("ClimateScheduler_")]) == 16
        # The Linux wizard given the same answers writes the same bytes.
        linux_out = os.path.join(workdir, "linux-deliver")
        lx = subprocess.run([linux_program("klimora-deliver")] + linux_settings(workdir) + ["--dry-run", linux_out],
                            input=answers.encode("utf-8"), capture_output=True, cwd=workdir, timeout=300)
        assert lx.returncode == 0, lx
        assert tree_bytes(out_dir) == tree_bytes(linux_out)
        assert support.snapshot_tree(sim.root) == before
    finally:
        sim.stop()
    no_password_anywhere(wine, workdir)


def test_installer_installs_per_user_and_the_uninstaller_keeps_the_operators_data(wine, workdir):
    assert os.path.basename(SETUP) == "klimora-%s-setup.exe" % version()
    r = wine.run([SETUP, "/S"], cwd=workdir)
    assert r.returncode == 0, r
    wine.wait()
    home = wine.local_appdata()
    target = os.path.join(home, "Programs", "Klimora")
    for name in PROGRAMS + ["app.ico", "使用说明.txt", "README-en.txt", "uninstall.exe", "webui/index.html",
                            "templates/bacnet-native/template.json"]:
        assert os.path.isfile(os.path.join(target, name)), name
    menu = glob.glob(os.path.join(os.path.dirname(home), "Roaming", "Microsoft", "Windows", "Start Menu",
                                  "Programs", "Klimora 控制台.lnk"))
    assert len(menu) == 1

    sim = support.Simulator(workdir)
    console = WindowsConsole(wine, os.path.join(target, "klimora.exe"), workdir)
    try:
        assert console.health == {"ok": True, "app": "Klimora", "version": version()}
        assert console.post("connect", {"host": sim.host, "user": support.SIM_USER,
                                        "password": support.SIM_PASSWORD})["ok"]
    finally:
        console.stop()
        sim.stop()
    wine.wait()
    assert os.path.isfile(os.path.join(target, "known_hosts"))  # the installed folder is writable
    os.makedirs(os.path.join(target, "backups", "127.0.0.1"))
    with open(os.path.join(target, "backups", "127.0.0.1", "keep.json"), "w") as f:
        f.write("{}")

    r = wine.run([os.path.join(target, "uninstall.exe"), "/S"], cwd=workdir)
    assert r.returncode == 0, r
    wine.wait()  # the uninstaller runs on from a copy of itself
    left = sorted(os.listdir(target))
    assert left == ["backups", "known_hosts"], left
    assert not os.path.exists(menu[0])
    no_password_anywhere(wine, workdir)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").replace("\r\n", "\n")


def test_console_alone_says_at_start_that_the_whole_folder_is_needed_and_falls_back_quietly(wine, unpacked, workdir):
    # klimora.exe taken out of the zip on its own, started the way a double-click
    # starts it (no options) where no browser can open.
    alone = os.path.join(workdir, "只有 exe")
    os.makedirs(alone)
    shutil.copy(os.path.join(unpacked, "klimora.exe"), alone)
    out_path = os.path.join(workdir, "alone.out")
    env = dict(wine.env, WINEDLLOVERRIDES=wine.env["WINEDLLOVERRIDES"] + ";winebrowser.exe=d")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([WINE, os.path.join(alone, "klimora.exe"), "--port", str(support.free_port())],
                                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=workdir)
        try:
            def told():
                assert proc.poll() is None, read_text(out_path)
                text = read_text(out_path)
                return ("没能打开浏览器" in text or "已改用浏览器打开界面" in text) and text
            text = support.wait_for(told, START_LIMIT, 0.2)
        finally:
            support.stop_process(proc)
    assert "  缺少随工具发布的文件：webui/index.html、templates/bacnet-native/template.json" in text, text
    assert "  请把下载的压缩包整个解压到一个文件夹，再运行那个文件夹里的 klimora.exe" in text, text
    assert "不能写入" not in text, text
    # No browser could start here: the operator is told to copy the address.
    assert "  没能打开浏览器：请把上面「界面地址」那一行的地址整个复制到浏览器的地址栏里打开" in text, text
    assert "已改用浏览器打开界面" not in text, text
    # The window's expected fall-back (no WebView2 loader shipped) is no fault.
    assert not os.path.exists(os.path.join(alone, "运行日志.txt"))


def test_one_writer_per_processor_across_programs_and_the_lock_dies_with_its_holder(wine, unpacked, workdir):
    sim = support.Simulator(workdir)
    out_path = os.path.join(workdir, "deliver.out")
    out = open(out_path, "wb")
    # The delivery wizard writes, then waits at its reboot question: it holds
    # the processor's lock until it ends.
    deliver = wine.popen([os.path.join(unpacked, "klimora-deliver.exe")], stdin=subprocess.PIPE, stdout=out,
                         stderr=subprocess.STDOUT, cwd=workdir)
    try:
        answers = "\n".join([sim.host, "", support.SIM_PASSWORD, "2", "1", "y"]) + "\n"
        deliver.stdin.write(answers.encode("utf-8"))
        deliver.stdin.flush()

        def at_reboot_question():
            assert deliver.poll() is None, read_text(out_path)
            return "输入 y 立即重启 [y]: " in read_text(out_path)

        support.wait_for(at_reboot_question, START_LIMIT, 0.2)
        assert "    OK   回读确认：16 台都在配置里" in read_text(out_path)
        before = support.snapshot_tree(sim.root)
        bulkadd = [os.path.join(unpacked, "klimora-bulkadd.exe"), "--host", sim.host, "--user", support.SIM_USER,
                   "--password", support.SIM_PASSWORD, "--zones", "6", "--rooms", "客厅:4,主卧:2", "--apply", "--yes"]
        r = wine.run(bulkadd, input=b"", cwd=workdir)
        text = (r.stdout + r.stderr).decode("utf-8", "replace")
        assert r.returncode == 1, text
        assert re.search(r"另一个 Klimora 程序正在写这台处理器 %s（klimora-deliver\.exe，进程 \d+，\d\d:\d\d:\d\d 开始写入）"
                         % re.escape(sim.host), text), text
        assert "处理器一个字节都没动" in text
        assert support.snapshot_tree(sim.root) == before
        # The holder dies without a word: its lock goes with it.
        deliver.kill()
        deliver.wait(timeout=60)
        again = [os.path.join(unpacked, "klimora-deliver.exe"), "--host", sim.host, "--user", support.SIM_USER,
                 "--password", support.SIM_PASSWORD, "--apply", "--no-reboot"]
        r = wine.run(again, input=b"", cwd=workdir)
        text = (r.stdout + r.stderr).decode("utf-8", "replace")
        assert "另一个 Klimora 程序正在写" not in text, text
        assert r.returncode == 0, text
    finally:
        if deliver.poll() is None:
            deliver.kill()
        out.close()
        sim.stop()
    no_password_anywhere(wine, workdir)


def test_a_host_key_file_saved_with_a_byte_order_mark_still_knows_its_hosts(wine, unpacked, workdir):
    sim = support.Simulator(workdir)
    login = [os.path.join(unpacked, "klimora-native.exe"), "--host", sim.host, "--user", support.SIM_USER,
             "--dry-run", "Z:" + os.path.join(workdir, "dry")]
    kh = os.path.join(unpacked, "known_hosts")
    try:
        r = wine.run(login, input=(support.SIM_PASSWORD + "\n").encode(), cwd=workdir)
        assert r.returncode == 0, r
        with open(kh, "rb") as f:
            learnt = f.read()
        # Notepad's "UTF-8 with BOM", Windows line ends.
        with open(kh, "wb") as f:
            f.write(b"\xef\xbb\xbf" + learnt.replace(b"\n", b"\r\n"))
        r = wine.run(login, input=(support.SIM_PASSWORD + "\n").encode(), cwd=workdir)
        assert r.returncode == 0, r
        with open(kh, "rb") as f:
            assert f.read() == b"\xef\xbb\xbf" + learnt.replace(b"\n", b"\r\n")  # not learnt again
        # A line naming the processor that cannot be read: refused, not trusted anew.
        with open(kh, "wb") as f:
            f.write(learnt.split(b" ")[0] + b"\xc2\xa0" + b" ".join(learnt.split(b" ")[1:]))
        r = wine.run(login, input=(support.SIM_PASSWORD + "\n").encode(), cwd=workdir)
        text = (r.stdout + r.stderr).decode("utf-8", "replace")
        assert r.returncode != 0, text
        assert "的那一行读不懂" in text, text
    finally:
        sim.stop()


def uninstall_in_place(wine, target, workdir):
    """The silent uninstaller run from its folder; its exit status. Its
    output is not read: a program Wine starts beside it may hold the pipe."""
    p = wine.popen([os.path.join(target, "uninstall.exe"), "/S", "_?=Z:" + target.replace("/", "\\")],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=workdir)
    return p.wait(timeout=300)


def test_the_uninstaller_refuses_while_the_console_runs(wine, workdir):
    target = os.path.join(workdir, "装在这里")
    r = wine.run([SETUP, "/S", "/D=Z:" + target.replace("/", "\\")], cwd=workdir)
    assert r.returncode == 0, r
    wine.wait()
    assert os.path.isfile(os.path.join(target, "klimora.exe"))
    with open(os.path.join(wine.prefix, "user.reg"), "rb") as f:
        reg = f.read().decode("utf-8", "replace")
    assert '"Publisher"="Klimora"' in reg
    assert re.search(r'"EstimatedSize"=dword:0000[0-9a-f]{4}', reg), reg
    console = WindowsConsole(wine, os.path.join(target, "klimora.exe"), workdir)
    try:
        # In place (_?=): the uninstaller's own status, not its copy's.
        assert uninstall_in_place(wine, target, workdir) == 2
        for name in PROGRAMS + ["uninstall.exe", "webui/index.html"]:
            assert os.path.isfile(os.path.join(target, name)), name
        home = wine.local_appdata()
        assert glob.glob(os.path.join(os.path.dirname(home), "Roaming", "Microsoft", "Windows", "Start Menu",
                                      "Programs", "Klimora 控制台.lnk"))
    finally:
        console.stop()
    wine.wait()
    os.makedirs(os.path.join(target, "locks"))
    with open(os.path.join(target, "locks", "127.0.0.1-22.lock"), "w") as f:
        f.write("")
    with open(os.path.join(target, "bacnet_gateways.json"), "w") as f:
        f.write("{}")
    # With the console closed it uninstalls; the write locks go, the
    # operator's data stays (a silent run keeps it).
    assert uninstall_in_place(wine, target, workdir) == 0
    # The running uninstaller may stay: Windows keeps a running program's file.
    left = sorted(n for n in os.listdir(target) if n != "uninstall.exe")
    assert left == ["bacnet_gateways.json"], left
