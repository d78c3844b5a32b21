"""The BACnet check in situations ordinary on a site, against independent
devices (the npm stack and the hand-written device): a device whose
instance is not the one the bindings name, instances read from the
processor's documents, a router in front of the device, a device that only
sends segmented replies, slow, lossy and large gateways, one that falls
silent half-way, a stop, a small max-APDU; and, in network namespaces the
test makes (as root), a device that answers Who-Is by broadcast, a BBMD that
forwards a device's I-Am, and two devices with the same instance."""
import functools
import json
import os
import signal
import subprocess
import time

import pytest

import support
from bacnet_peer import BacnetDevice, HandmadeDevice, free_udp_port, require_peer

CLIMATE = "/user/Data/Configuration/ClimateSystem.cfg"
NATIVE = os.path.join(support.BIN_DIR, "klimora-native")


def native(workdir, *args, timeout=300, netns=None):
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    argv = [NATIVE, "--app-dir", app, "--known-hosts", os.path.join(app, "known_hosts")] + list(args)
    if netns:
        argv = ["ip", "netns", "exec", netns] + argv
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def rows(stdout):
    """Zone -> the row's cells after the zone number."""
    out = {}
    for line in stdout.splitlines():
        cells = line.split()
        if len(cells) >= 10 and cells[0].isdigit() and all(c in ("✓", "✗", "≠", "?") for c in cells[-7:]):
            out[int(cells[0])] = cells[1:]
    return out


@pytest.fixture
def handmade():
    made = []

    def make(*options, ip="127.0.0.2", netns=None, port=0):
        d = HandmadeDevice(ip, *options, port=port, netns=netns)
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()


# --- the right device ------------------------------------------------------------



def needs_npm(test):
    """A case on the npm device: it fails where setup should have installed
    the device and did not, and is skipped only where node is missing."""
    @functools.wraps(test)
    def run(*args, **kwargs):
        require_peer()
        return test(*args, **kwargs)
    return run


@needs_npm
def test_a_device_with_another_instance_confirms_nothing(workdir, sim, console):
    d = BacnetDevice("127.0.0.6", zones=4, instance=1234)
    try:
        # The template's instance, and one given on the command line.
        for extra in ([], ["--bacnet-instance", "6688"]):
            r = native(workdir, "--bacnet-check", d.address, "--zones", "4", *extra)
            assert r.returncode == 1, (r.stdout, r.stderr)
            assert "上应答的是 BACnet 设备实例 1234，不是 CH 绑定的 6688" in r.stderr
            assert "7 个对象都在" not in r.stdout
        # The instance it has, named: then it is the device.
        r = native(workdir, "--bacnet-check", d.address, "--zones", "4", "--bacnet-instance", "1234")
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-1] == "4 区里 4 区的 7 个对象都在"

        # The console asks for what the processor's bindings name (6688).
        assert console.connect(sim)["ok"]
        r = console.post("bacnet", {"address": d.address, "zones": 4})
        assert r["ok"] is False and "设备实例 1234，不是 CH 绑定的 6688" in r["error"], r
        sheet = console.post("sheet")
        assert "gateway_time" not in sheet
    finally:
        d.stop()


@needs_npm
def test_instances_come_from_the_processors_bindings(workdir, sim):
    d = BacnetDevice("127.0.0.7", zones=2, instance=6688)
    login = ["--host", sim.host, "--user", support.SIM_USER, "--password", support.SIM_PASSWORD]
    try:
        # The sample binds zone 1 to 6688: the check reads that device, and
        # remembers it for the hand-over sheet.
        r = native(workdir, "--bacnet-check", d.address, *login)
        assert r.returncode == 0, r.stderr
        assert "设备实例取自 CH 上温控器的绑定" in r.stdout
        assert r.stdout.splitlines()[-1] == "1 区里 1 区的 7 个对象都在"
        sheet_csv = os.path.join(workdir, "sheet.csv")
        r = native(workdir, "--sheet", sheet_csv, *login)
        assert r.returncode == 0, r.stderr
        with open(sheet_csv, encoding="utf-8-sig") as f:
            lines = [l for l in f.read().splitlines() if l]
        assert lines[0].endswith(",网关上已确认") and all(l.endswith(",是") for l in lines[1:]), lines

        # Zone 1 re-bound to 1234 on the processor: the same device is no
        # longer the one the binding names.
        climate = sim.doc(CLIMATE)
        for key, dev in climate["devices"].items():
            if not key.startswith("$"):
                dev["DeviceSpec"]["ObjectId"] = 1234
        sim.write_doc(CLIMATE, climate)
        r = native(workdir, "--bacnet-check", d.address, *login)
        assert r.returncode == 1
        assert "上应答的是 BACnet 设备实例 6688，不是 CH 绑定的 1234" in r.stderr
        # The sheet confirms a row only for the device that was read: the
        # earlier check read 6688, the row now names 1234.
        r = native(workdir, "--sheet", sheet_csv, *login)
        with open(sheet_csv, encoding="utf-8-sig") as f:
            lines = [l for l in f.read().splitlines() if l]
        assert all(l.endswith(",否") for l in lines[1:]), lines
    finally:
        d.stop()


def test_an_empty_address_looks_for_the_plans_instance_only(workdir):
    # Nothing on loopback answers a broadcast: the message names the
    # instance it looked for, never "any device".
    r = native(workdir, "--bacnet-check", "", "--zones", "2", "--bacnet-instance", "6690", timeout=60)
    assert r.returncode == 1
    assert "本网段没有 BACnet 设备应答设备实例 6690 的 Who-Is 广播" in r.stderr


def test_zones_zero_says_what_the_check_counts(workdir):
    r = native(workdir, "--bacnet-check", "127.0.0.2", "--zones", "0")
    assert r.returncode == 1 and r.stderr.strip() == "要检查的区数必须大于 0"


# --- routers, segments ---------------------------------------------------------------

def test_a_device_behind_a_router_is_read_through_its_network(workdir, handmade):
    # The router is itself device 1 and has none of the zone objects; the
    # device 6688 sits behind it on network 5.
    d = handmade("--router", "5:1", "--zones", "3", "--missing", "10305", ip="127.0.0.8")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "3", "--bacnet-instance", "6688")
    assert r.returncode == 3, (r.stdout, r.stderr)
    assert "BACnet 设备 6688  Handmade gateway 6688  厂商 Handmade test peer  地址 %s 网络 5 地址 0a" % d.address in r.stdout
    assert r.stdout.splitlines()[-1] == "3 区里 2 区的 7 个对象都在；第 3 区缺 10305"


def test_unreadable_objects_are_not_missing(workdir, handmade, sim, console):
    d = handmade("--segment-only", "--zones", "4", ip="127.0.0.9")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "4", "--bacnet-instance", "6688")
    assert r.returncode == 4, (r.stdout, r.stderr)
    assert rows(r.stdout)[1][2:] == ["?"] * 7
    assert "缺" not in r.stdout.splitlines()[-1]
    assert r.stdout.splitlines()[-1] == "4 区里 0 区的 7 个对象都在；4 区没有读出"
    assert console.connect(sim)["ok"]
    j = console.post("bacnet", {"address": d.address, "zones": 4})
    assert j["ok"] and j["missing"] == 0 and j["unknown"] == 28
    o = j["zones"][0]["objects"][0]
    assert o["exists"] is None and o["unreadable"] == "网关只肯分段应答，读不出"
    # Every segmented reply was aborted, as the standard asks.
    assert d.stop()["aborts"] > 0


# --- slow, lossy, large ---------------------------------------------------------------

def test_a_thousand_zones_at_50_ms_per_reply_complete_with_progress(workdir, handmade):
    d = handmade("--zones", "1000", "--delay", "0.05", "--missing", "50005", ip="127.0.0.10")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "1000", "--bacnet-instance", "6688", timeout=600)
    assert r.returncode == 3, r.stderr[-2000:]
    assert r.stdout.splitlines()[-1] == "1000 区里 999 区的 7 个对象都在；第 400 区缺 50005"
    assert len(rows(r.stdout)) == 1000
    assert "已读 1000 / 1000 区" in r.stderr
    counts = d.stop()
    # Requests sized from the names seen: far fewer than one per object.
    assert counts["rpm"] < 7000 / 10, counts


def test_one_lost_copy_of_each_request_still_completes(workdir, handmade):
    d = handmade("--zones", "1000", "--drop-first", ip="127.0.0.11")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "1000", "--bacnet-instance", "6688",
               "--bacnet-timeout-ms", "300", timeout=900)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.splitlines()[-1] == "1000 区里 1000 区的 7 个对象都在"


def test_a_gateway_that_falls_silent_keeps_what_was_read(workdir, handmade):
    d = handmade("--zones", "40", "--silent-after", "5", ip="127.0.0.12")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "40", "--bacnet-instance", "6688", timeout=120)
    assert r.returncode == 4, (r.stdout, r.stderr)
    got = rows(r.stdout)
    assert got[1][2:] == ["✓"] * 7 and got[40][2:] == ["?"] * 7
    assert "没有应答" in r.stdout
    assert "区没有读出" in r.stdout.splitlines()[-1]


def test_a_stop_keeps_what_was_read(workdir, handmade):
    d = handmade("--zones", "600", "--delay", "0.05", ip="127.0.0.13")
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    proc = subprocess.Popen([NATIVE, "--app-dir", app, "--bacnet-check", d.address, "--zones", "600",
                             "--bacnet-instance", "6688"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, stdin=subprocess.DEVNULL)
    try:
        # Waits for the first progress line, then stops.
        for line in proc.stderr:
            if line.startswith("已读 ") and not line.startswith("已读 0 "):
                break
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130, (proc.returncode, out[-3000:])
    assert "检查已停止：读完了" in out
    got = rows(out)
    assert got[1][2:] == ["✓"] * 7 and got[600][2:] == ["?"] * 7


def test_a_small_max_apdu_is_learnt_from_the_first_abort(workdir, handmade):
    d = handmade("--zones", "3", "--max-apdu", "50", ip="127.0.0.14")
    r = native(workdir, "--bacnet-check", d.address, "--zones", "3", "--bacnet-instance", "6688")
    assert r.returncode == 0, r.stderr
    counts = d.stop()
    assert counts["overflow"] <= 2, counts  # the Device object's read and the first zone's
    assert counts["rp"] >= 21 * 4, counts


# --- network namespaces ------------------------------------------------------------------

class Namespaces:
    """Three namespaces made for the test: A (the program, 10.77.0.1 on a
    bridge), B (10.77.0.2, and 10.77.0.4) and C (10.77.0.3)."""

    def __init__(self):
        tag = "k%d" % os.getpid()
        self.a, self.b, self.c = tag + "a", tag + "b", tag + "c"
        self.made = []

    def sh(self, *cmd):
        subprocess.run(list(cmd), check=True, capture_output=True, text=True)

    def make(self):
        for ns in (self.a, self.b, self.c):
            self.sh("ip", "netns", "add", ns)
            self.made.append(ns)
            self.sh("ip", "-n", ns, "link", "set", "lo", "up")
        self.sh("ip", "-n", self.a, "link", "add", "br0", "type", "bridge")
        self.sh("ip", "-n", self.a, "addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", "br0")
        self.sh("ip", "-n", self.a, "link", "set", "br0", "up")
        for ns, ip in ((self.b, "10.77.0.2"), (self.c, "10.77.0.3")):
            self.sh("ip", "-n", self.a, "link", "add", "to" + ns[-1], "type", "veth", "peer", "name", "eth0",
                    "netns", ns)
            self.sh("ip", "-n", self.a, "link", "set", "to" + ns[-1], "master", "br0")
            self.sh("ip", "-n", self.a, "link", "set", "to" + ns[-1], "up")
            self.sh("ip", "-n", ns, "addr", "add", ip + "/24", "broadcast", "10.77.0.255", "dev", "eth0")
            self.sh("ip", "-n", ns, "link", "set", "eth0", "up")
        self.sh("ip", "-n", self.b, "addr", "add", "10.77.0.4/24", "dev", "eth0")
        # The program's broadcast Who-Is goes out on the bridge.
        self.sh("ip", "-n", self.a, "route", "add", "255.255.255.255/32", "dev", "br0")

    def remove(self):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)


@pytest.fixture
def netns():
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root; this test runs as uid %d" % os.geteuid())
    n = Namespaces()
    try:
        n.make()
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        n.remove()
        pytest.skip("cannot make network namespaces here: %s" % (getattr(e, "stderr", "") or e))
    yield n
    n.remove()


def test_a_device_that_answers_who_is_by_broadcast_is_reached_at_its_address(workdir, handmade, netns):
    d = handmade("--broadcast-i-am", "10.77.0.255", "--zones", "2", ip="10.77.0.2", port=47808, netns=netns.b)
    r = native(workdir, "--bacnet-check", "10.77.0.2", "--zones", "2", "--bacnet-instance", "6688",
               netns=netns.a)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "地址 10.77.0.2:47808" in r.stdout
    assert "端口被别的程序占着" not in r.stdout

    # 47808 taken by another program: said so, and the device is still
    # found by reading its Device object through the wildcard instance.
    blocker = subprocess.Popen(["ip", "netns", "exec", netns.a, "python3", "-c",
                                "import socket,sys,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                "s.bind(('0.0.0.0',47808))\nprint('bound',flush=True)\ntime.sleep(600)"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert blocker.stdout.readline().strip() == "bound"
        r = native(workdir, "--bacnet-check", "10.77.0.2", "--zones", "2", "--bacnet-instance", "6688",
                   netns=netns.a)
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert "本机 UDP 47808 端口被别的程序占着，这次用的是 " in r.stdout
    finally:
        support.stop_process(blocker)
        blocker.stdout.close()


def test_an_i_am_forwarded_by_a_bbmd_names_the_device(workdir, handmade, netns):
    # The device at 10.77.0.2 answers a broadcast Who-Is only through its
    # BBMD at 10.77.0.4, which forwards the I-Am naming the device.
    handmade("--listen-any", "--forward-from", "10.77.0.4", "--zones", "2", ip="10.77.0.2", port=47808,
             netns=netns.b)
    r = native(workdir, "--bacnet-check", "", "--zones", "2", "--bacnet-instance", "6688", netns=netns.a)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert "地址 10.77.0.2:47808" in r.stdout


def test_two_devices_with_one_instance_are_both_named(workdir, handmade, netns):
    handmade("--listen-any", "--zones", "2", ip="10.77.0.2", port=47808, netns=netns.b)
    handmade("--listen-any", "--zones", "2", ip="10.77.0.3", port=47808, netns=netns.c)
    r = native(workdir, "--bacnet-check", "", "--zones", "2", "--bacnet-instance", "6688", netns=netns.a)
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert "有两台设备都应答了 BACnet 设备实例 6688" in r.stderr
    assert "10.77.0.2:47808" in r.stderr and "10.77.0.3:47808" in r.stderr
