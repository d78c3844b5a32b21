"""A hand-written BACnet/IP device for the end-to-end tests, independent of
the program's codec and of the npm stack: written from the standard's
encoding rules, it plays the devices a site has that the npm stack does not
(slow or lossy ones, one that only sends segmented replies, a router with a
device behind it, a device that answers Who-Is by broadcast, a BBMD that
forwards a device's I-Am). It serves the seven objects of zones 1..N and
never writes anything.

Run as a program (python3 bacnet_handmade.py --ip 127.0.0.2 --port 0 ...);
it prints "ready PORT" once it listens, and, when it ends (SIGTERM), one
line with the Aborts it received and the ReadProperty and
ReadPropertyMultiple requests it answered, and the replies it could not fit
("aborts 0 rp 0 rpm 12 overflow 0")."""
import argparse
import random
import select
import signal
import socket
import struct
import sys
import time

AI, AV, DEVICE, MSV = 0, 2, 8, 19
WILDCARD = 4194303
NO_SEGMENTATION = 3


# --- encoding -----------------------------------------------------------------

def tag(number, length, context=False):
    first = (number << 4) | (0x08 if context else 0)
    if length < 5:
        return bytes([first | length])
    return bytes([first | 5, length]) if length < 254 else bytes([first | 5, 254]) + struct.pack(">H", length)


def unsigned_bytes(v):
    n = 1
    while v >= 1 << (8 * n):
        n += 1
    return v.to_bytes(n, "big")


def app_unsigned(v):
    b = unsigned_bytes(v)
    return tag(2, len(b)) + b


def app_enumerated(v):
    b = unsigned_bytes(v)
    return tag(9, len(b)) + b


def app_real(f):
    return tag(4, 4) + struct.pack(">f", f)


def app_string(s):
    b = b"\x00" + s.encode("utf-8")
    return tag(7, len(b)) + b


def app_bits(bits):
    b = bytes([8 - len(bits) % 8 if len(bits) % 8 else 0, sum(1 << (7 - i) for i, x in enumerate(bits) if x)])
    return tag(8, len(b)) + b


def object_id(t, inst):
    return struct.pack(">I", (t << 22) | inst)


def app_object_id(t, inst):
    return tag(12, 4) + object_id(t, inst)


def ctx_unsigned(number, v):
    b = unsigned_bytes(v)
    return tag(number, len(b), True) + b


def opening(n):
    return bytes([(n << 4) | 0x0E])


def closing(n):
    return bytes([(n << 4) | 0x0F])


def bvlc(function, body):
    return bytes([0x81, function]) + struct.pack(">H", 4 + len(body)) + body


def npdu(apdu, source=None, expecting=False):
    """source: (network, mac) of a routed sender."""
    control = (0x04 if expecting else 0) | (0x08 if source else 0)
    head = bytes([0x01, control])
    if source:
        head += struct.pack(">H", source[0]) + bytes([len(source[1])]) + source[1]
    return head + apdu


# --- decoding -----------------------------------------------------------------

def read_tag(b, i):
    first = b[i]
    number, context, lvt = first >> 4, bool(first & 0x08), first & 0x07
    i += 1
    if number == 15:
        number = b[i]
        i += 1
    if context and lvt in (6, 7):
        return number, context, ("open" if lvt == 6 else "close"), 0, i
    if lvt == 5:
        lvt = b[i]
        i += 1
        if lvt == 254:
            lvt = struct.unpack(">H", b[i:i + 2])[0]
            i += 2
    return number, context, "prim", lvt, i


def parse_npdu(b):
    """(control, dnet, dadr, snet, sadr, apdu) of a BVLL payload."""
    if b[0] != 1:
        raise ValueError("NPDU version")
    control = b[1]
    i = 2
    dnet = dadr = snet = sadr = None
    if control & 0x20:
        dnet = struct.unpack(">H", b[i:i + 2])[0]
        dlen = b[i + 2]
        dadr = b[i + 3:i + 3 + dlen]
        i += 3 + dlen
    if control & 0x08:
        snet = struct.unpack(">H", b[i:i + 2])[0]
        slen = b[i + 2]
        sadr = b[i + 3:i + 3 + slen]
        i += 3 + slen
    if control & 0x20:
        i += 1  # hop count
    return control, dnet, dadr, snet, sadr, b[i:]


# --- the device -----------------------------------------------------------------

class Objects:
    """The zone objects of one device and its Device object."""

    def __init__(self, instance, zones, name_of_device, missing=(), long_names=False):
        self.instance = instance
        self.name = name_of_device
        self.objects = {}
        for z in range(1, zones + 1):
            base = 10000 + 100 * z + 1
            for k in range(7):
                n = base + k
                if n in missing:
                    continue
                t = AI if k == 0 else AV if k == 1 else MSV
                label = "Zone %d %s" % (z, ["temp", "setpoint", "mode cmd", "mode fb", "fan cmd", "fan fb", "power"][k])
                if long_names:
                    label += " " + "x" * 40
                self.objects[(t, n)] = (label, 20 + z / 2 if k == 0 else 22.0 if k == 1 else 1 + k % 3)

    def read(self, t, inst, prop):
        """Encoded values, or (error class, error code)."""
        if t == DEVICE and inst in (self.instance, WILDCARD):
            return {75: app_object_id(DEVICE, self.instance), 77: app_string(self.name),
                    121: app_string("Handmade test peer"), 79: app_enumerated(DEVICE),
                    120: app_unsigned(998), 62: app_unsigned(1476)}.get(prop, (2, 32))
        o = self.objects.get((t, inst))
        if not o:
            return (1, 31)
        label, value = o
        analog = t in (AI, AV)
        if prop == 79:
            return app_enumerated(t)
        if prop == 77:
            return app_string(label)
        if prop == 85:
            return app_real(value) if analog else app_unsigned(int(value))
        if prop == 111:
            return app_bits([0, 0, 0, 0])
        if prop == 117 and analog:
            return app_enumerated(62)
        return (2, 32)


def read_property(objs, invoke, body):
    i = 0
    _, _, _, n, i = read_tag(body, i)
    oid = struct.unpack(">I", body[i:i + 4])[0]
    i += 4
    _, _, _, n, i2 = read_tag(body, i)
    prop = int.from_bytes(body[i2:i2 + n], "big")
    t, inst = oid >> 22, oid & 0x3FFFFF
    r = objs.read(t, inst, prop)
    if isinstance(r, tuple):
        return bytes([0x50, invoke, 12]) + app_enumerated(r[0]) + app_enumerated(r[1])
    if t == DEVICE and inst == WILDCARD:
        inst = objs.instance
    return bytes([0x30, invoke, 12]) + tag(0, 4, True) + object_id(t, inst) + ctx_unsigned(1, prop) + \
        opening(3) + r + closing(3)


def read_property_multiple(objs, invoke, body):
    out = bytes([0x30, invoke, 14])
    i = 0
    while i < len(body):
        _, _, _, n, i = read_tag(body, i)
        oid = struct.unpack(">I", body[i:i + 4])[0]
        i += 4
        _, _, kind, _, i = read_tag(body, i)  # opening 1
        out += tag(0, 4, True) + struct.pack(">I", oid) + opening(1)
        while True:
            number, context, kind, n, j = read_tag(body, i)
            if kind == "close":
                i = j
                break
            prop = int.from_bytes(body[j:j + n], "big")
            i = j + n
            r = objs.read(oid >> 22, oid & 0x3FFFFF, prop)
            out += ctx_unsigned(2, prop)
            if isinstance(r, tuple):
                out += opening(5) + app_enumerated(r[0]) + app_enumerated(r[1]) + closing(5)
            else:
                out += opening(4) + r + closing(4)
        out += closing(1)
    return out


def i_am(instance, max_apdu):
    return bytes([0x10, 0x00]) + app_object_id(DEVICE, instance) + app_unsigned(max_apdu) + \
        app_enumerated(NO_SEGMENTATION) + app_unsigned(998)


def who_is_wants(apdu, instance):
    body = apdu[2:]
    if not body:
        return True
    _, _, _, n, i = read_tag(body, 0)
    low = int.from_bytes(body[i:i + n], "big")
    _, _, _, n, j = read_tag(body, i + n)
    high = int.from_bytes(body[j:j + n], "big")
    return low <= instance <= high


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ip", default="127.0.0.2")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--instance", type=int, default=6688)
    p.add_argument("--zones", type=int, default=4)
    p.add_argument("--missing", default="")
    p.add_argument("--max-apdu", type=int, default=1476)
    p.add_argument("--delay", type=float, default=0.0, help="seconds before each reply")
    p.add_argument("--drop-first", action="store_true", help="loses the first copy of every request")
    p.add_argument("--segment-only", action="store_true", help="sends every reply to a read segmented")
    p.add_argument("--silent-after", type=int, default=-1, help="answers this many reads, then nothing")
    p.add_argument("--broadcast-i-am", default="", help="answers Who-Is by broadcast to this address")
    p.add_argument("--router", default="", help="NETWORK:INSTANCE: a router (itself device INSTANCE) "
                                                 "with the device behind it on NETWORK, address 0x0A")
    p.add_argument("--forward-from", default="",
                   help="IP: answers Who-Is with a Forwarded-NPDU, as a BBMD at this address would, "
                        "naming the device's own address as the source")
    p.add_argument("--long-names", action="store_true")
    p.add_argument("--listen-any", action="store_true", help="binds 0.0.0.0, where broadcasts arrive")
    a = p.parse_args()
    missing = {int(m) for m in a.missing.split(",") if m}
    device = Objects(a.instance, a.zones, "Handmade gateway %d" % a.instance, missing, a.long_names)
    router = None
    if a.router:
        net, inst = (int(x) for x in a.router.split(":"))
        router = (net, b"\x0a", Objects(inst, 0, "Handmade router %d" % inst))

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if a.listen_any:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0" if a.listen_any or a.broadcast_i_am else a.ip, a.port))
    port = s.getsockname()[1]
    bbmd = None
    if a.forward_from:
        bbmd = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bbmd.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        bbmd.bind((a.forward_from, port))
    aborts = [0]
    seen = set()
    answered = [0]
    counts = {"rp": 0, "rpm": 0, "overflow": 0}

    def stop(*_):
        print("aborts %d rp %d rpm %d overflow %d" % (aborts[0], counts["rp"], counts["rpm"], counts["overflow"]),
              flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    print("ready %d" % port, flush=True)
    rng = random.Random(7)
    while True:
        r, _, _ = select.select([s], [], [])
        data, sender = s.recvfrom(2048)
        if a.broadcast_i_am and sender[0] == a.ip:
            continue  # its own broadcast
        try:
            if data[0] != 0x81 or data[1] not in (0x0A, 0x0B):
                continue
            control, dnet, dadr, snet, sadr, apdu = parse_npdu(data[4:])
        except (IndexError, ValueError, struct.error):
            continue
        if control & 0x80 or not apdu:
            continue
        kind = apdu[0] >> 4
        if kind == 7:
            aborts[0] += 1
            continue
        # Which device the NPDU is for: the router's own, or the one behind it.
        behind = router is not None and dnet == router[0] and dadr == router[1]
        if kind == 1 and apdu[1] == 8:  # Who-Is
            replies = []
            if router is None:
                if who_is_wants(apdu, a.instance):
                    replies.append((i_am(a.instance, a.max_apdu), None))
            else:
                if dnet is None and who_is_wants(apdu, router[2].instance):
                    replies.append((i_am(router[2].instance, 1476), None))
                if dnet in (0xFFFF, router[0]) and who_is_wants(apdu, a.instance):
                    replies.append((i_am(a.instance, a.max_apdu), (router[0], router[1])))
            for body, source in replies:
                if bbmd is not None:
                    original = socket.inet_aton(a.ip) + struct.pack(">H", port)
                    bbmd.sendto(bvlc(0x04, original + npdu(body)), sender)
                elif a.broadcast_i_am:
                    s.sendto(bvlc(0x0B, npdu(body, source)), (a.broadcast_i_am, 47808))
                else:
                    s.sendto(bvlc(0x0A, npdu(body, source)), sender)
            continue
        if kind != 0 or len(apdu) < 4:
            continue
        if a.drop_first and data not in seen:
            seen.add(data)
            continue
        if a.silent_after >= 0 and answered[0] >= a.silent_after:
            continue
        answered[0] += 1
        invoke, service, body = apdu[2], apdu[3], apdu[4:]
        objs = device if (router is None or behind) else router[2]
        if service == 12:
            counts["rp"] += 1
            reply = read_property(objs, invoke, body)
        elif service == 14:
            counts["rpm"] += 1
            reply = read_property_multiple(objs, invoke, body)
        else:
            reply = bytes([0x60, invoke, 9])
        if a.segment_only and reply[0] == 0x30:
            # The first of several segments: SEG and MOR set, sequence 0,
            # window 1.
            reply = bytes([0x3C, invoke, 0, 1, reply[2]]) + reply[3:3 + 20]
        elif reply[0] == 0x30 and len(reply) > a.max_apdu:
            reply = bytes([0x71, invoke, 4])  # segmentation not supported
            counts["overflow"] += 1
        if a.delay:
            time.sleep(a.delay * (0.8 + 0.4 * rng.random()))
        s.sendto(bvlc(0x0A, npdu(reply, (router[0], router[1]) if behind else None)), sender)


if __name__ == "__main__":
    main()
