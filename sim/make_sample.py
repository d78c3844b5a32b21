#!/usr/bin/python3
"""Writes a processor's configuration tree: the four documents, the climate
schedule files and the last-known-good snapshot, in the layout the simulator
serves (OUT/user/Data/..., OUT/user/LastKnownGood/LKG-CURRENT/...).

Presets:
  home   a realistic home (the committed sample sim/samples/home)
  empty  a processor without the BACnet gateway and without thermostats
  large  a big installation; size it with --rooms, --devices, --thermostats

Everything is deterministic for a given preset, size and --seed.

    /usr/bin/python3 sim/make_sample.py --preset large --rooms 400 \
        --devices 9000 --thermostats 2500 --seed 7 --out /tmp/big

With --template PATH it also writes the native thermostat template taken from
the generated processor's zone 1 thermostat.
"""

import argparse
import json
import os
import random
import shutil
import sys

# ---------------------------------------------------------------- type tags

def _tag(name):
    return "Crestron.Seawolf.%s, Crestron.Seawolf" % name


def _dict_tag(item):
    return ("System.Collections.Generic.Dictionary`2[[System.Int32, mscorlib],"
            "[Crestron.Seawolf.%s, Crestron.Seawolf]], mscorlib" % item)


T_CLIMATE_SYSTEM = _tag("SerializableClimateSystem")
T_CLIMATE_DEVICE_DICT = _dict_tag("SerializableClimateDevice")
T_BACNET_DEVICE = _tag("SerializableBACnetClimateDevice")
T_DEVICE_SPEC = _tag("SerializableBACnetClimateDeviceSpec")
T_CAPABILITY_DICT = _dict_tag("SerializableBACnetCapabilityPoint")
T_CAPABILITY = _tag("SerializableBACnetCapabilityPoint")
T_LOAD_DICT = _dict_tag("SerializableClimateLoad")
T_LOAD = _tag("SerializableClimateLoad")
T_ROOM_DICT = _dict_tag("SerializableClimateRoom")
T_ROOM = _tag("SerializableClimateRoom")
T_REGISTRY = _tag("SerializableDeviceRegistry")
T_REGISTRY_DICT = _dict_tag("SerializableSeawolfDevice")
T_REGISTRY_ENTRY = _tag("SerializableSeawolfDevice")
T_SYSTEM = _tag("SerializableSystemConfig")
T_GATEWAY_DICT = _dict_tag("SerializableGateway")
T_GATEWAY = _tag("SerializableBACnetGateway")
T_LOCATIONS = _tag("SerializableLocationList")
T_LOCATION = _tag("SerializableLocation")
T_SCHEDULE = _tag("ClimateSchedulerSerializationTarget")
T_SCHEDULE_DICT = _dict_tag("SerializableClimateSchedulerEvent")
T_SCHEDULE_EVENT = _tag("SerializableClimateSchedulerEvent")

BACNET_GATEWAY = -8
WHOLE_HOUSE = 1001
DEVICE_INSTANCE = 6688
PRIORITY = 8

# capability number -> offset of the zone's object; BACnet object type of
# each offset (0 analog input, 2 analog value, 19 multi-state value)
CAP_OFFSET = {1: 0, 2: 1, 3: 1, 4: 1, 5: 3, 6: 2, 27: 5, 28: 4, 81: 6, 82: 6}
OFFSET_OBJECT_TYPE = {0: 0, 1: 2, 2: 19, 3: 19, 4: 19, 5: 19, 6: 19}
CAP_NAMES = {1: "CurrentTemperature", 2: "HeatSetpoint", 3: "CoolSetpoint",
             4: "AutoSetpoint", 5: "ModeFeedback", 6: "ModeCommand",
             27: "FanSpeedFeedback", 28: "FanSpeedCommand", 81: "PowerFeedback",
             82: "PowerCommand"}


def dump(doc):
    """The platform's written form: compact, UTF-8 as itself, no newline."""
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


# ------------------------------------------------------------ object graph

class Ref:
    """A later mention of an object; becomes {"$ref": <its $id>}."""

    def __init__(self, target):
        self.target = target


def number_graph(doc):
    """Gives every object that carries "$id" its number in document order (as
    the serializer does) and turns Ref markers into reference objects."""
    ids = {}
    counter = [0]

    def assign(node):
        if isinstance(node, dict):
            if "$id" in node:
                counter[0] += 1
                node["$id"] = str(counter[0])
                ids[id(node)] = node["$id"]
            for v in node.values():
                assign(v)
        elif isinstance(node, list):
            for v in node:
                assign(v)

    def resolve(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if isinstance(v, Ref):
                    node[k] = {"$ref": ids[id(v.target)]}
                else:
                    resolve(v)
        elif isinstance(node, list):
            for i, v in enumerate(node):
                if isinstance(v, Ref):
                    node[i] = {"$ref": ids[id(v.target)]}
                else:
                    resolve(v)

    assign(doc)
    resolve(doc)
    return doc


def id_dict(tag):
    return {"$id": None, "$type": tag}


# ------------------------------------------------------------------ records

def zone_base(zone):
    return 10000 + 100 * zone + 1


def thermostat(zone, dev_id, load_id, room_id, name):
    """One native BACnet thermostat: climate device, load, registry entry."""
    base = zone_base(zone)
    caps = id_dict(T_CAPABILITY_DICT)
    for cap, off in CAP_OFFSET.items():
        caps[str(cap)] = {"$id": None, "$type": T_CAPABILITY, "Capability": cap,
                          "ObjectId": base + off,
                          "ObjectType": OFFSET_OBJECT_TYPE[off],
                          "PropertyId": 85, "Name": CAP_NAMES[cap]}
    load = {"$id": None, "$type": T_LOAD, "ID": load_id, "parentDeviceID": dev_id,
            "assignedRoomID": room_id, "name": name, "loadType": 7,
            "TemperatureUnits": 1, "HeatSetpoint": 21.0, "CoolSetpoint": 26.0,
            "Deadband": 1.5, "MinSetpoint": 16.0, "MaxSetpoint": 30.0,
            "SupportedModes": [0, 1, 2, 3], "SupportedFanSpeeds": [0, 1, 2, 3],
            "isHidden": False}
    device = {"$id": None, "$type": T_BACNET_DEVICE, "ID": dev_id, "name": name,
              "DeviceSpec": {"$id": None, "$type": T_DEVICE_SPEC,
                             "ObjectId": DEVICE_INSTANCE, "Priority": PRIORITY,
                             "PollInterval": 5000, "Capabilities": caps},
              "load": Ref(load), "loads": [Ref(load)],
              "Manufacturer": "BACnet", "Model": "Thermostat", "isOnline": True}
    entry = {"$id": None, "$type": T_REGISTRY_ENTRY, "ID": dev_id, "name": name,
             "parentDeviceID": BACNET_GATEWAY, "baseModel": "BACnet-TSTAT",
             "gatewayID": BACNET_GATEWAY, "communicationProtocol": 2,
             "communicationID": -1}
    return device, load, entry


def climate_room(room_id, loads):
    room_loads = id_dict(T_LOAD_DICT)
    for load in loads:
        room_loads[str(load["ID"])] = Ref(load)
    return {"$id": None, "$type": T_ROOM, "ID": room_id, "loads": room_loads,
            "scenes": []}


def gateway_registry_entry():
    return {"$id": None, "$type": T_REGISTRY_ENTRY, "ID": BACNET_GATEWAY,
            "name": "Internal BACnet Gateway", "parentDeviceID": 0,
            "baseModel": "BACnet-Gateway", "gatewayID": 0,
            "communicationProtocol": 2, "communicationID": -1}


def gateway_system_entry(children):
    return {"$id": None, "$type": T_GATEWAY, "ID": BACNET_GATEWAY,
            "name": "Internal BACnet Gateway", "Enabled": True,
            "NetworkNumber": 1, "UdpPort": 47808, "ChildDeviceIds": list(children)}


# devices of other kinds: (label, base model, protocol)
OTHER_KINDS = [("主灯", "DIMMER-1CH", 1), ("筒灯", "DIMMER-1CH", 1),
               ("灯带", "LED-DRIVER-4CH", 1), ("窗帘", "SHADE-MOTOR", 3),
               ("纱帘", "SHADE-MOTOR", 3), ("面板", "KEYPAD-6B", 1),
               ("人体感应", "SENSOR-OCC", 3), ("音响", "AUDIO-ZONE", 4),
               ("电视", "AV-DISPLAY", 4), ("门磁", "SENSOR-DOOR", 3)]


def schedule_doc(load_id, events):
    table = {"$id": "2", "$type": T_SCHEDULE_DICT}
    for k, (label, days, at, mode, heat, cool) in enumerate(events):
        eid = load_id + k + 1
        table[str(eid)] = {"$id": str(k + 3), "$type": T_SCHEDULE_EVENT, "ID": eid,
                           "Name": label, "DaysOfWeek": days, "StartTime": at,
                           "Mode": mode, "HeatSetpoint": heat, "CoolSetpoint": cool,
                           "FanSpeed": 0, "Enabled": True}
    return {"$id": "1", "$type": T_SCHEDULE, "associatedLoadID": load_id,
            "fileVersion": None, "scheduledEvents": table, "SchemaVersion": 1}


HOME_EVENTS = [("工作日 起床", [1, 2, 3, 4, 5], "07:00:00", 3, 21.0, 26.0),
               ("工作日 出门", [1, 2, 3, 4, 5], "08:30:00", 3, 18.0, 28.0),
               ("回家", [0, 1, 2, 3, 4, 5, 6], "18:00:00", 3, 21.5, 25.5),
               ("睡眠", [0, 1, 2, 3, 4, 5, 6], "22:30:00", 3, 19.0, 27.0)]


# ------------------------------------------------------------------- presets

HOME_ROOMS = ["客厅", "餐厅", "厨房", "主卧", "次卧", "儿童房", "书房", "客卫",
              "主卫", "衣帽间", "阳台", "玄关", "影音室", "地下室"]

FLOORS = ["一楼", "二楼", "三楼", "四楼", "五楼", "六楼", "七楼", "八楼", "九楼",
          "十楼", "地下一层", "地下二层"]
ROOM_KINDS = ["客厅", "餐厅", "厨房", "主卧", "次卧", "客房", "书房", "茶室",
              "会议室", "办公室", "走廊", "大堂", "健身房", "影音室", "酒窖",
              "储藏室", "洗衣房", "阳光房", "儿童房", "卫生间"]


class Numbering:
    """The processor-wide global ids; thermostats reserve 6 ids each."""

    def __init__(self, start):
        self.next = start

    def take(self, n=1):
        first = self.next
        self.next += n
        return first

    @property
    def largest(self):
        return self.next - 1


def build(preset, rooms=0, devices=0, thermostats=0, seed=1):
    """Returns (documents by file name, schedules by load id, template)."""
    rng = random.Random("%s/%d/%d/%d/%d" % (preset, rooms, devices, thermostats, seed))
    ids = Numbering(52001)
    if preset == "home":
        room_names = list(HOME_ROOMS)
        n_other, n_tstat, with_gateway = 46, 1, True
    elif preset == "empty":
        room_names = HOME_ROOMS[:8]
        n_other, n_tstat, with_gateway = 20, 0, False
    else:
        room_names = []
        for i in range(rooms):
            floor = FLOORS[i // len(ROOM_KINDS) % len(FLOORS)]
            kind = ROOM_KINDS[i % len(ROOM_KINDS)]
            lap = i // (len(ROOM_KINDS) * len(FLOORS))
            room_names.append("%s%s%s" % (floor, kind, "" if lap == 0 else " %d" % (lap + 1)))
        n_other, n_tstat, with_gateway = devices, thermostats, True

    room_ids = [ids.take() for _ in room_names]
    room_name_of = dict(zip(room_ids, room_names))
    contained = {rid: [] for rid in room_ids}
    whole_house = []

    registry = id_dict(T_REGISTRY_DICT)
    if with_gateway:
        registry["-8"] = gateway_registry_entry()

    # devices of other kinds, spread over the rooms
    per_kind_count = {}
    for i in range(n_other):
        if preset == "home" and i < 4:
            rid, label, model, proto = None, ["全屋音乐主机", "网络交换机", "气象站", "安防主机"][i], "SYSTEM", 4
        else:
            rid = room_ids[i % len(room_ids)] if preset != "large" else rng.choice(room_ids)
            label, model, proto = OTHER_KINDS[rng.randrange(len(OTHER_KINDS))]
        dev_id = ids.take()
        if rid is None:
            name = label
            whole_house.append(dev_id)
        else:
            key = (rid, label)
            per_kind_count[key] = per_kind_count.get(key, 0) + 1
            name = "%s %s" % (room_name_of[rid], label)
            if per_kind_count[key] > 1:
                name += " %d" % per_kind_count[key]
            contained[rid].append(dev_id)
        registry[str(dev_id)] = {"$id": None, "$type": T_REGISTRY_ENTRY, "ID": dev_id,
                                 "name": name, "parentDeviceID": 0, "baseModel": model,
                                 "gatewayID": 0, "communicationProtocol": proto,
                                 "communicationID": rng.randrange(3, 250),
                                 "firmwareVersion": "%d.%d.%d" % (rng.randrange(1, 4), rng.randrange(10), rng.randrange(100)),
                                 "isOnline": rng.random() > 0.03}

    # thermostats: zone k in a room; positional names per room
    devices_d = id_dict(T_CLIMATE_DEVICE_DICT)
    loads_d = id_dict(T_LOAD_DICT)
    by_room = {}
    tstat_rooms = []
    for z in range(1, n_tstat + 1):
        if preset == "home":
            rid = room_ids[0]
        else:
            rid = room_ids[(z - 1) % len(room_ids)]
        tstat_rooms.append(rid)
    totals = {rid: tstat_rooms.count(rid) for rid in set(tstat_rooms)}
    seen = {}
    children = []
    schedules = {}
    template = None
    for z, rid in enumerate(tstat_rooms, start=1):
        rname = room_name_of[rid]
        seen[rid] = seen.get(rid, 0) + 1
        name = rname if totals[rid] == 1 else "%s-%d" % (rname, seen[rid])
        dev_id = ids.take(6)
        load_id = dev_id + 1
        device, load, entry = thermostat(z, dev_id, load_id, rid, name)
        devices_d[str(dev_id)] = device
        loads_d[str(load_id)] = load
        registry[str(dev_id)] = entry
        children.append(dev_id)
        contained[rid].append(load_id)
        by_room.setdefault(rid, []).append(load)
        if preset == "home" or z % 5 == 1:
            schedules[load_id] = HOME_EVENTS
        else:
            schedules[load_id] = []
        if z == 1:
            template = (device, load, entry)

    # climate room records: the rooms with thermostats, and a few more
    rooms_d = id_dict(T_ROOM_DICT)
    extra = [] if preset == "empty" else (
        [room_ids[3], room_ids[6]] if preset == "home" else room_ids[: max(1, len(room_ids) // 10)])
    for rid in room_ids:
        if rid in by_room or rid in extra:
            rooms_d[str(rid)] = climate_room(rid, by_room.get(rid, []))

    climate = {"$id": None, "$type": T_CLIMATE_SYSTEM, "SchemaVersion": 3,
               "TemperatureUnits": 1, "devices": devices_d, "loads": loads_d,
               "rooms": rooms_d, "loadsWithoutRooms": id_dict(T_LOAD_DICT)}
    devices_doc = {"$id": None, "$type": T_REGISTRY, "SchemaVersion": 5,
                   "devices": registry}
    gateways = id_dict(T_GATEWAY_DICT)
    if with_gateway:
        gateways["-8"] = gateway_system_entry(children)
    system = {"$id": None, "$type": T_SYSTEM, "SchemaVersion": 7,
              "SystemName": "我的家" if preset != "large" else "大型项目",
              "TimeZone": "China Standard Time", "Latitude": 31.2304,
              "Longitude": 121.4737, "Language": "zh-CN", "gateways": gateways,
              "LargestDistributedGlobalId": ids.largest}
    locations = [{"$id": None, "$type": T_LOCATION, "RegistryId": WHOLE_HOUSE,
                  "Name": "全屋", "ParentId": 0, "ContainedRegistryIds": whole_house}]
    for order, (rid, rname) in enumerate(zip(room_ids, room_names)):
        locations.append({"$id": None, "$type": T_LOCATION, "RegistryId": rid,
                          "Name": rname, "ParentId": WHOLE_HOUSE, "SortOrder": order + 1,
                          "ContainedRegistryIds": contained[rid]})
    locations_doc = {"$id": None, "$type": T_LOCATIONS, "Locations": locations}

    docs = {"ClimateSystem.cfg": climate, "Devices.cfg": devices_doc,
            "SystemConfig.cfg": system, "Locations.json": locations_doc}
    for doc in docs.values():
        number_graph(doc)

    tpl = None
    if template is not None:
        device, load, entry = template
        room = json.loads(json.dumps(rooms_d[str(load["assignedRoomID"])]))
        room["loads"] = {k: v for k, v in room["loads"].items() if k.startswith("$")}
        tpl = {"device": device, "load": load, "device_entry": entry,
               "gateway_entry": gateways["-8"],
               "cap_offset": {str(k): v for k, v in CAP_OFFSET.items()},
               "room": room,
               "source": {"host": "", "device": device["ID"], "load": load["ID"]},
               "object_instance": device["DeviceSpec"]["ObjectId"],
               "priority": device["DeviceSpec"]["Priority"]}
    return docs, {lid: schedule_doc(lid, ev) for lid, ev in schedules.items()}, tpl


DOC_DIRS = {"ClimateSystem.cfg": "Configuration", "Devices.cfg": "Configuration",
            "SystemConfig.cfg": "Configuration", "Locations.json": "Subsystem"}


def write_data(data_dir, docs, schedules, with_schedule_dir=True):
    for name, doc in docs.items():
        d = os.path.join(data_dir, DOC_DIRS[name])
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(dump(doc))
    if with_schedule_dir or schedules:
        d = os.path.join(data_dir, "ClimateSchedules")
        os.makedirs(d, exist_ok=True)
        for lid, doc in sorted(schedules.items()):
            with open(os.path.join(d, "ClimateScheduler_%d.dat" % lid), "wb") as f:
                f.write(dump(doc))


def write_tree(out, docs, schedules, with_schedule_dir=True, lkg=True):
    user = os.path.join(out, "user")
    if os.path.exists(user):
        shutil.rmtree(user)
    write_data(os.path.join(user, "Data"), docs, schedules, with_schedule_dir)
    os.makedirs(os.path.join(user, "LastKnownGood"), exist_ok=True)
    if lkg:
        write_data(os.path.join(user, "LastKnownGood", "LKG-CURRENT"), docs,
                   schedules, with_schedule_dir)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--preset", choices=["home", "empty", "large"], default="large")
    ap.add_argument("--rooms", type=int, default=400)
    ap.add_argument("--devices", type=int, default=9000, help="devices of other kinds")
    ap.add_argument("--thermostats", type=int, default=2500)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True, help="directory to write (its user/ is replaced)")
    ap.add_argument("--template", help="also write the native thermostat template here")
    ap.add_argument("--no-lkg", action="store_true", help="write no LKG-CURRENT snapshot")
    a = ap.parse_args(argv)
    if a.preset == "large" and (a.rooms < 1 or a.devices < 0 or a.thermostats < 0):
        ap.error("--rooms must be at least 1, counts not negative")
    docs, schedules, tpl = build(a.preset, a.rooms, a.devices, a.thermostats, a.seed)
    write_tree(a.out, docs, schedules, with_schedule_dir=a.preset != "empty", lkg=not a.no_lkg)
    if a.template:
        if tpl is None:
            ap.error("the %s preset has no thermostat to take a template from" % a.preset)
        os.makedirs(os.path.dirname(os.path.abspath(a.template)), exist_ok=True)
        with open(a.template, "wb") as f:
            f.write(json.dumps(tpl, ensure_ascii=False, indent=2).encode("utf-8") + b"\n")
    size = sum(len(dump(d)) for d in docs.values())
    print("wrote %s: %d bytes in the four documents, %d schedule files"
          % (a.out, size, len(schedules)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
