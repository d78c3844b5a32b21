"""The generated processors hold together the way a platform-written one does,
and the committed samples and template are what the generator writes."""

import filecmp
import json
import os
import subprocess

import pytest

import make_sample
import simulator

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "resources", "templates", "bacnet-native", "template.json")
ZONE1 = {1: 10101, 2: 10102, 3: 10102, 4: 10102, 6: 10103, 5: 10104,
         28: 10105, 27: 10106, 81: 10107, 82: 10107}


def records(d):
    return {k: v for k, v in d.items() if not k.startswith("$") and isinstance(v, dict)
            and "$ref" not in v}


def platform_findings(docs, schedules):
    """Rules a configuration meets when the app shows every device in its room
    and every thermostat responds."""
    climate, registry = docs["ClimateSystem.cfg"], docs["Devices.cfg"]["devices"]
    system, locations = docs["SystemConfig.cfg"], docs["Locations.json"]["Locations"]
    out = []
    loads = records(climate["loads"])
    devices = records(climate["devices"])
    by_id = {v["$id"]: v for v in loads.values()}
    children = system["gateways"].get("-8", {}).get("ChildDeviceIds", [])
    for key, load in loads.items():
        rid = load["assignedRoomID"]
        room = climate["rooms"].get(str(rid))
        if rid > 0 and (room is None or room["loads"].get(key) != {"$ref": load["$id"]}):
            out.append("load %s not linked in room %s" % (key, rid))
        holders = [loc["RegistryId"] for loc in locations if load["ID"] in loc["ContainedRegistryIds"]]
        if holders != [rid]:
            out.append("load %s listed in %s" % (key, holders))
        if key in registry:
            out.append("load id %s is a device id" % key)
        if load["ID"] not in schedules:
            out.append("load %s has no schedule" % key)
    for key, dev in devices.items():
        mine = [l for l in loads.values() if l["parentDeviceID"] == dev["ID"]]
        if len(mine) != 1 or by_id.get(dev["load"]["$ref"]) is not mine[0]:
            out.append("device %s load" % key)
        if registry.get(key, {}).get("baseModel") != "BACnet-TSTAT" or dev["ID"] not in children:
            out.append("device %s not registered under the gateway" % key)
    objects = [c["ObjectId"] for d in devices.values()
               for c in records(d["DeviceSpec"]["Capabilities"]).values()]
    bases = [d["DeviceSpec"]["Capabilities"]["1"]["ObjectId"] for d in devices.values()]
    if len(set(bases)) != len(bases) or len(set(objects)) != 7 * len(devices):
        out.append("object numbers shared between zones")
    if len({d["DeviceSpec"]["ObjectId"] for d in devices.values()}) > 1:
        out.append("device instances mixed")
    ids = [r["ID"] for r in list(loads.values()) + list(devices.values())]
    if ids and system["LargestDistributedGlobalId"] < max(ids):
        out.append("LargestDistributedGlobalId below ids in use")
    return out


@pytest.mark.parametrize("preset,size,thermostats", [
    ("home", {}, 1), ("empty", {}, 0),
    ("large", {"rooms": 37, "devices": 300, "thermostats": 120}, 120),
])
def test_generated_processor_follows_platform_rules(preset, size, thermostats):
    docs, schedules, tpl = make_sample.build(preset, **size)
    assert platform_findings(docs, schedules) == []
    climate = docs["ClimateSystem.cfg"]
    assert len(records(climate["devices"])) == thermostats
    assert ("-8" in docs["SystemConfig.cfg"]["gateways"]) is (preset != "empty")
    assert ("-8" in docs["Devices.cfg"]["devices"]) is (preset != "empty")
    assert docs["Locations.json"]["Locations"][0]["RegistryId"] == 1001
    for name, doc in docs.items():
        assert simulator.graph_problems(name, doc) == []


def test_large_processor_is_big_and_deterministic(tmp_path):
    runs = []
    for n in ("a", "b"):
        out = tmp_path / n
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_sample.py"), "--preset", "large",
                        "--seed", "3", "--out", str(out)], check=True, capture_output=True)
        runs.append(out)
    cmp = filecmp.dircmp(runs[0] / "user/Data/Configuration", runs[1] / "user/Data/Configuration")
    assert cmp.diff_files == [] and len(cmp.same_files) == 3
    data = runs[0] / "user/Data"
    assert simulator.configuration_problems(str(data)) == []
    size = sum(os.path.getsize(data / rel) for rel in simulator.CONFIG_FILES.values())
    assert size >= 10 * 1024 * 1024
    rooms = json.loads((data / "Subsystem/Locations.json").read_bytes())["Locations"]
    assert len(rooms) > 300 and all(r["Name"] for r in rooms)


def test_committed_samples_and_template_match_the_generator(tmp_path):
    for preset in ("home", "empty"):
        out = tmp_path / preset
        tpl = tmp_path / "template.json"
        args = ["--preset", preset, "--out", str(out)] + (["--template", str(tpl)] if preset == "home" else [])
        make_sample.main(args)
        for base, _, files in os.walk(out):
            for f in files:
                rel = os.path.relpath(os.path.join(base, f), out)
                with open(os.path.join(base, f), "rb") as a, open(os.path.join(HERE, "samples", preset, rel), "rb") as b:
                    assert a.read() == b.read(), rel
    with open(TEMPLATE, "rb") as f:
        assert f.read() == tpl.read_bytes()


def test_template_is_the_home_thermostat_bound_to_zone_1():
    with open(TEMPLATE, encoding="utf-8") as f:
        tpl = json.load(f)
    docs, _, _ = make_sample.build("home")
    dev_key = str(tpl["device"]["ID"])
    assert tpl["device"] == docs["ClimateSystem.cfg"]["devices"][dev_key]
    assert tpl["load"] == docs["ClimateSystem.cfg"]["loads"][str(tpl["load"]["ID"])]
    assert tpl["device_entry"] == docs["Devices.cfg"]["devices"][dev_key]
    assert tpl["gateway_entry"] == docs["SystemConfig.cfg"]["gateways"]["-8"]
    assert tpl["device"]["load"] == {"$ref": tpl["load"]["$id"]}
    assert tpl["device"]["loads"] == [{"$ref": tpl["load"]["$id"]}]
    caps = records(tpl["device"]["DeviceSpec"]["Capabilities"])
    assert {c["Capability"]: c["ObjectId"] for c in caps.values()} == ZONE1
    assert {int(k): v for k, v in tpl["cap_offset"].items()} == {c: o - 10101 for c, o in ZONE1.items()}
    assert tpl["object_instance"] == tpl["device"]["DeviceSpec"]["ObjectId"]
    assert tpl["priority"] == tpl["device"]["DeviceSpec"]["Priority"]
    assert tpl["source"] == {"host": "", "device": tpl["device"]["ID"], "load": tpl["load"]["ID"]}
    assert list(tpl["room"])[:2] == ["$id", "$type"] and tpl["room"]["scenes"] == []
    assert [k for k in tpl["room"]["loads"]] == ["$id", "$type"]
