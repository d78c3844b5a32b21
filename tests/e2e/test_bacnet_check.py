"""The BACnet check end to end, against an independent device on loopback
(the npm stack @bacnet-js/client): klimora-native --bacnet-check and the
console's /api/bacnet report exactly the objects the device has, a device
that rejects ReadPropertyMultiple is read property by property, and a gateway
that never answers gives a clear message within 30 s."""
import json
import os
import subprocess
import time

import pytest

import support
from bacnet_peer import BacnetDevice, free_udp_port, require_peer

require_peer()

AI, AV, MSV = 0, 2, 19
# Zone 2's setpoint is a multi-state value; zone 3 lacks its fan objects.
MISSING = (10305, 10306)
WRONG = {10202: MSV}
SUMMARY = "4 区里 2 区的 7 个对象都在；第 2 区 10202 是 MSV 多态值（应为 AV 模拟值）；第 3 区缺 10305、10306"


@pytest.fixture
def device():
    d = BacnetDevice("127.0.0.2", zones=4, missing=MISSING, wrong=WRONG)
    yield d
    d.stop()


@pytest.fixture
def no_rpm_device():
    d = BacnetDevice("127.0.0.3", zones=2, rpm=False)
    yield d
    d.stop()


def native(workdir, *args, timeout=60, env=None):
    app = os.path.join(workdir, "app")
    os.makedirs(app, exist_ok=True)
    argv = [os.path.join(support.BIN_DIR, "klimora-native"), "--app-dir", app] + list(args)
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env=None if env is None else dict(os.environ, **env))


def has_chinese(text):
    return any("\u4e00" <= ch <= "\u9fff" or "\u3000" <= ch <= "\u303f" or "\uff00" <= ch <= "\uffef" for ch in text)


def expected_objects(zones, missing=(), wrong=None):
    wrong = wrong or {}
    out = []
    for z in range(1, zones + 1):
        for k in range(7):
            n = 10000 + 100 * z + 1 + k
            want = ["AI", "AV", "MSV", "MSV", "MSV", "MSV", "MSV"][k]
            found = None if n in missing else {AI: "AI", AV: "AV", MSV: "MSV"}[wrong[n]] if n in wrong else want
            out.append((z, n, found, found == want))
    return out


def test_command_line_reports_exactly_what_the_device_has(workdir, device):
    r = native(workdir, "--bacnet-check", device.address, "--zones", "4", "--host", "10.9.8.7", "--bacnet-instance", "6688")
    assert r.returncode == 3, r.stderr
    lines = r.stdout.splitlines()
    assert lines[-1] == SUMMARY
    assert "BACnet 设备 6688  HVAC gateway 6688  厂商 Klimora test peer  地址 %s" % device.address in r.stdout
    # One row per zone: current temperature, setpoint, the seven marks.
    rows = {int(l.split()[0]): l.split()[1:] for l in lines if l[:1].isdigit() and len(l.split()) == 10}
    assert rows[1] == ["20.5°C", "22°C", "✓", "✓", "✓", "✓", "✓", "✓", "✓"]
    assert rows[2] == ["21°C", "-", "✓", "≠", "✓", "✓", "✓", "✓", "✓"]
    assert rows[3] == ["21.5°C", "22°C", "✓", "✓", "✓", "✓", "✗", "✗", "✓"]
    assert "10202 的类型是 MSV 多态值，应为 AV 模拟值" in r.stdout
    # Remembered for the processor named with --host, beside the host keys.
    with open(os.path.join(workdir, "app", "bacnet_gateways.json"), encoding="utf-8") as f:
        memory = json.load(f)["10.9.8.7:22"]
    assert memory["address"] == device.address
    assert memory["summary"] == SUMMARY
    assert set(memory["checked"]) - set(memory["confirmed"]) == {10202, 10305, 10306}

    # Every object there: status 0, and the same numbers in the table.
    r = native(workdir, "--bacnet-check", device.address, "--zones", "1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "1 区里 1 区的 7 个对象都在"


SUMMARY_EN = ("2 of 4 zones have all 7 objects; zone 2: 10202 is MSV multi-state value (should be AV analog value); "
              "zone 3: missing 10305, 10306")


def test_command_line_in_english(workdir, device):
    r = native(workdir, "--lang", "en", "--bacnet-check", device.address, "--zones", "4", "--host", "10.9.8.7",
               "--bacnet-instance", "6688")
    assert r.returncode == 3, r.stderr
    assert not has_chinese(r.stdout + r.stderr), r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == ("Checking BACnet gateway %s: 4 zones, 7 objects each, device instances from --bacnet-instance…"
                        % device.address)
    assert "BACnet device 6688  HVAC gateway 6688  vendor Klimora test peer  address %s" % device.address in lines
    assert "Zone Current   Setpoint  +1  +2  +3  +4  +5  +6  +7  " in lines
    rows = {int(l.split()[0]): l.split()[1:] for l in lines if l[:1].isdigit() and len(l.split()) == 10}
    assert rows[2] == ["21°C", "-", "✓", "≠", "✓", "✓", "✓", "✓", "✓"]
    assert "10202 is of type MSV multi-state value, should be AV analog value" in lines
    assert lines[-1] == SUMMARY_EN
    assert "Read 4 of 4 zones" in r.stderr.splitlines()
    # The flag wins over KLIMORA_LANG; without it KLIMORA_LANG chooses.
    r = native(workdir, "--bacnet-check", "gateway.local", env={"KLIMORA_LANG": "en"})
    assert r.returncode == 1
    assert r.stderr.startswith('Cannot read the gateway address "gateway.local": write an IP or IP:port'), r.stderr
    r = native(workdir, "--lang", "zh", "--bacnet-check", "gateway.local", env={"KLIMORA_LANG": "en"})
    assert r.returncode == 1 and "看不懂" in r.stderr


def test_command_line_reads_property_by_property_where_multiple_is_rejected(workdir, no_rpm_device):
    # Without a processor to read, the template's instance (6688) is asked for.
    r = native(workdir, "--bacnet-check", no_rpm_device.address, "--zones", "3")
    assert r.returncode == 3, r.stderr
    assert "不支持 ReadPropertyMultiple，已逐项读取" in r.stdout
    assert r.stdout.splitlines()[-1] == "3 区里 2 区的 7 个对象都在；第 3 区缺 10301、10302、10303、10304、10305、10306、10307"


def test_command_line_gives_up_on_a_silent_gateway_within_the_time_out(workdir):
    port = free_udp_port("127.0.0.4")  # nothing listens there
    start = time.monotonic()
    r = native(workdir, "--bacnet-check", "127.0.0.4:%d" % port, "--zones", "16")
    assert time.monotonic() - start < 30
    assert r.returncode == 1
    assert "网关 127.0.0.4:%d 没有应答" % port in r.stderr


@pytest.mark.parametrize("address,text", [("gateway.local", "看不懂"), ("127.0.0.2:99999", "看不懂")])
def test_command_line_refuses_a_malformed_address(workdir, address, text):
    r = native(workdir, "--bacnet-check", address)
    assert r.returncode == 1 and text in r.stderr


def test_console_reports_the_objects_and_remembers_the_gateway(sim, console, device, no_rpm_device):
    assert console.connect(sim)["ok"]
    # Nothing remembered yet.
    assert console.post("bacnet", {"recall": True}) == {"processor": sim.host, "ok": True, "address": "", "time": "", "summary": "", "missing": 0}

    r = console.post("bacnet", {"address": device.address, "zones": 4})
    assert r["ok"], r
    assert r["device"]["instance"] == 6688
    assert r["device"]["name"] == "HVAC gateway 6688"
    assert r["device"]["vendor"] == "Klimora test peer"
    assert r["summary"] == SUMMARY
    assert r["missing"] == 3
    got = [(z["zone"], o["number"], o["type"], o["exists"]) for z in r["zones"] for o in z["objects"]]
    assert got == expected_objects(4, MISSING, WRONG)
    first = r["zones"][0]["objects"]
    assert first[0]["name"] == "Zone 1 temp" and first[0]["value"] == 20.5 and first[0]["units"] == 62
    assert first[0]["status"] == []
    assert first[2]["value"] == 3 and first[2]["units"] is None  # the device gives 1 + offset % 3
    wrong = r["zones"][1]["objects"][1]
    assert wrong["type"] == "MSV" and wrong["exists"] is False and wrong["name"] == "Zone 2 setpoint"
    gone = r["zones"][2]["objects"][4]
    assert gone["type"] is None and gone["exists"] is False and gone["name"] is None

    # The hand-over sheet now says what the gateway confirmed: the sample's
    # zone 1 has all seven objects on the device.
    sheet = console.post("sheet")
    status, _, data = support.post_raw(console, "sheet_csv", {"sheet": sheet["sheet"]})
    assert status == 200
    lines = [l for l in data.decode("utf-8").split("\r\n") if l]
    assert lines[0].endswith(",网关上已确认")
    assert len(lines) > 1 and all(l.endswith(",是") for l in lines[1:]), lines
    assert sheet["gateway_time"] == r["time"]

    # Remembered per processor, beside the host keys; the page asks for it.
    recall = console.post("bacnet", {"recall": True})
    assert recall["address"] == device.address and recall["missing"] == 3 and recall["summary"] == SUMMARY

    r = console.post("bacnet", {"address": no_rpm_device.address, "zones": 2})
    assert r["ok"] and r["missing"] == 0
    assert r["device"]["read_property_multiple"] is False
    assert console.post("bacnet", {"recall": True})["missing"] == 0
    # Nothing of the check reached the processor.
    assert not support.files_containing(sim.root, "HVAC gateway")


def test_console_reports_a_silent_gateway_within_30_s(sim, console):
    assert console.connect(sim)["ok"]
    port = free_udp_port("127.0.0.5")
    start = time.monotonic()
    r = console.post("bacnet", {"address": "127.0.0.5:%d" % port, "zones": 16})
    assert time.monotonic() - start < 30
    assert r["ok"] is False
    assert "网关 127.0.0.5:%d 没有应答" % port in r["error"]
    # The typed address is kept for the next visit all the same.
    assert console.post("bacnet", {"recall": True})["address"] == "127.0.0.5:%d" % port
