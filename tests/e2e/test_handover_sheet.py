"""The hand-over sheet end to end: the console's /api/sheet and
klimora-native --sheet against a simulated processor after a 16-zone write.
The CSV is read back with Python's csv module and checked against the
ClimateSystem.cfg the processor holds; reading the sheet changes nothing on
the processor."""
import csv
import io
import os
import subprocess
import urllib.parse

import support

CFG = "user/Data/Configuration/ClimateSystem.cfg"
LOC = "user/Data/Subsystem/Locations.json"
COLUMNS = ["区号", "房间ID", "房间", "温控器名称", "设备ID", "负载ID", "BACnet设备实例", "对象号", "对象类型", "绑定能力",
           "主机", "导出时间"]
# A room whose name a spreadsheet must neither split nor run as a formula.
AWKWARD = '=客厅,"南"\n二层'


def parse(data):
    assert data.startswith(b"\xef\xbb\xbf")
    rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
    assert rows[0] == COLUMNS
    return [dict(zip(COLUMNS, r)) for r in rows[1:]]


def defused(text):
    return "'" + text if text[:1] in ("=", "+", "-", "@") else text


def check_against_climate(rows, climate, locations, processor):
    """16 zones, 7 objects each, bound as the written ClimateSystem.cfg says."""
    assert len(rows) == 16 * 7
    names = {l["RegistryId"]: l.get("Name") or str(l["RegistryId"]) for l in locations["Locations"]}
    loads = {v["$id"]: v for k, v in climate["loads"].items() if not k.startswith("$") and "$id" in v}
    by_zone = {}
    for k, dev in climate["devices"].items():
        if k.startswith("$") or not isinstance(dev, dict):
            continue
        caps = [c for c in dev["DeviceSpec"]["Capabilities"].values() if isinstance(c, dict)]
        first = [c["ObjectId"] for c in caps if c.get("Capability") == 1 and (c.get("ObjectId") or 0) > 10000]
        if first:
            by_zone[(first[0] - 10001) // 100] = dev
    assert sorted(by_zone) == list(range(1, 17))
    for i, row in enumerate(rows):
        zone, offset = i // 7 + 1, i % 7
        dev = by_zone[zone]
        load = loads[dev["load"]["$ref"]]
        obj = 10000 + 100 * zone + 1 + offset
        bound = sorted(c["Capability"] for c in dev["DeviceSpec"]["Capabilities"].values()
                       if isinstance(c, dict) and c.get("ObjectId") == obj)
        listed = sorted(int(n) for part in row["绑定能力"].split("; ") if part
                        for n in part[part.index("(") + 1:-1].split("/"))
        assert (row["区号"], row["对象号"]) == (str(zone), str(obj))
        assert listed == bound and bound, row
        assert row["设备ID"] == str(dev["ID"]) and row["负载ID"] == str(load["ID"])
        assert row["BACnet设备实例"] == str(dev["DeviceSpec"]["ObjectId"])
        assert row["房间ID"] == str(load["assignedRoomID"])
        assert row["房间"] == defused(names[load["assignedRoomID"]])
        assert row["温控器名称"] == defused(dev["name"])
        assert row["主机"] == processor
    return by_zone


def rename_a_room(sim):
    loc = sim.doc(LOC)
    first = next(l for l in loc["Locations"] if l["RegistryId"] != 1001)
    first["Name"] = AWKWARD
    sim.write_doc(LOC, loc)
    return first["RegistryId"]


def test_console_sheet_after_a_16_zone_write(workdir):
    sim = support.Simulator(workdir)
    console = support.Console(workdir)
    try:
        assert support.refusal(console.post("sheet")) == {"ok": False, "error": "还没有连接 CH，请先在上面填 IP 和口令"}
        room = rename_a_room(sim)
        c = console.connect(sim)
        assert c["ok"], c
        rooms = [r["id"] for r in c["rooms"] if not r["whole"]][:3]
        assert rooms[0] == room
        p = console.post("preview", {"zones": 16, "rooms": [{"id": rooms[0], "count": 6}, {"id": rooms[1], "count": 5},
                                                             {"id": rooms[2], "count": 5}]})
        assert p["ok"] and p["problems"] == [], p
        a = console.post("apply")
        assert a["ok"] and a["rebooted"], a

        # The processor reboots after the write; the sheet is read once it is back.
        sim.wait_event(" up", 60)
        before = support.snapshot_tree(sim.root)
        s = console.post("sheet")
        assert s["ok"], s
        assert support.snapshot_tree(sim.root) == before  # reads only
        assert s["processor"] == sim.host and len(s["zones"]) == 16
        assert s["csv_name"].startswith("交付单-127.0.0.1.%d-" % sim.port) and s["csv_name"].endswith(".csv")

        # The CSV comes on its own route, streamed in chunks, named as the reply says.
        status, headers, data = support.post_raw(console, "sheet_csv", {"sheet": s["sheet"]})
        assert status == 200 and headers["content-type"] == "text/csv; charset=utf-8", (status, headers, data[:200])
        assert headers.get("transfer-encoding") == "chunked" and "content-length" not in headers
        assert headers["content-disposition"].endswith("; filename*=UTF-8''" + urllib.parse.quote(s["csv_name"], safe=""))
        assert support.snapshot_tree(sim.root) == before
        rows = parse(data)
        climate, locations = sim.doc(CFG), sim.doc(LOC)
        check_against_climate(rows, climate, locations, sim.host)
        assert {r["导出时间"] for r in rows} == {s["time"]}
        # The awkward Chinese name comes back whole, defused, in zones 1-6.
        assert [r["房间"] for r in rows[:42]] == ["'" + AWKWARD] * 42
        assert rows[42]["房间"] != "'" + AWKWARD
        # The JSON form says the same as the CSV.
        for z in s["zones"]:
            for o in z["objects"]:
                assert o["text"] == rows[(z["zone"] - 1) * 7 + (o["object"] - 10001 - 100 * z["zone"])]["绑定能力"]

        # klimora-native --sheet writes the same bytes, the time apart.
        out = os.path.join(workdir, "交付单.csv")
        r = subprocess.run([os.path.join(support.BIN_DIR, "klimora-native"), "--host", sim.host, "--user", support.SIM_USER,
                            "--app-dir", os.path.join(workdir, "native"),
                            "--known-hosts", os.path.join(workdir, "native_known_hosts"), "--sheet", out],
                           input=support.SIM_PASSWORD + "\n", capture_output=True, text=True, timeout=90)
        assert r.returncode == 0 and r.stdout == "交付单已写出 %s（16 个区，112 个对象）\n" % out, r
        assert support.snapshot_tree(sim.root) == before
        with open(out, "rb") as f:
            native = f.read()
        strip = lambda rows: [{k: v for k, v in row.items() if k != "导出时间"} for row in rows]
        assert strip(parse(native)) == strip(rows)
    finally:
        console.stop()
        sim.stop()
    assert support.files_containing(workdir, support.SIM_PASSWORD) == []


def test_native_sheet_after_a_16_zone_write_with_a_prefix(workdir):
    sim = support.Simulator(workdir)
    native = os.path.join(support.BIN_DIR, "klimora-native")
    app = os.path.join(workdir, "app")
    os.makedirs(app)

    def run(*args):
        return subprocess.run([native, "--host", sim.host, "--user", support.SIM_USER, "--app-dir", app,
                               "--known-hosts", os.path.join(app, "known_hosts"),
                               "--resource-dir", support.BIN_DIR] + list(args),
                              input=support.SIM_PASSWORD + "\n", capture_output=True, text=True, timeout=90)
    try:
        w = run("--apply", "--yes", "--prefix", "+温控")
        assert w.returncode == 0, w.stderr
        before = support.snapshot_tree(sim.root)
        backups = sorted(os.listdir(app))
        out = os.path.join(workdir, "sheet.csv")
        r = run("--sheet", out)
        assert r.returncode == 0 and r.stderr == "", r
        assert support.snapshot_tree(sim.root) == before
        assert sorted(os.listdir(app)) == backups  # no new backup
        with open(out, "rb") as f:
            rows = parse(f.read())
        by_zone = check_against_climate(rows, sim.doc(CFG), sim.doc(LOC), sim.host)
        # New zones are named by the prefix: defused in the CSV, whole once the quote is taken off.
        named = [r["温控器名称"] for r in rows[7::7]]
        assert named == ["'+温控%02d" % z for z in range(2, 17)]
        assert all(by_zone[z]["name"] == "+温控%02d" % z for z in range(2, 17))

        mixed = run("--sheet", out, "--apply", "--yes")
        assert mixed.returncode == 1 and mixed.stderr == "--sheet 只读取主机，不能和 --apply 或 --dry-run 一起用\n"
    finally:
        sim.stop()
    assert support.files_containing(workdir, support.SIM_PASSWORD) == []
