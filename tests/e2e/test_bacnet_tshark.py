"""A second, independent check of the BACnet encoding: Debian's tshark
decodes every datagram klimora-native --bacnet-check sent (captured on
loopback) as the request it meant, with no malformed-packet or protocol
warning. Skips only when tshark cannot capture on this machine."""
import os
import shutil
import signal
import subprocess
import threading
import time

import pytest

import support
from bacnet_peer import BacnetDevice, HandmadeDevice, require_peer

require_peer()


def capture_or_skip(workdir, ports):
    tshark = shutil.which("tshark")
    if not tshark:
        pytest.skip("tshark is not installed (scripts/setup.sh installs it)")
    pcap = os.path.join(workdir, "bacnet.pcapng")
    filt = " or ".join("udp port %d" % p for p in ports)
    proc = subprocess.Popen([tshark, "-i", "lo", "-f", filt, "-w", pcap, "-q"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = []
    started = threading.Event()

    # "Capturing on" comes when the interface is chosen; "Capture started"
    # once packets are really taken.
    def read():
        for line in proc.stderr:
            seen.append(line)
            if "Capture started" in line:
                started.set()
        started.set()

    threading.Thread(target=read, daemon=True).start()
    started.wait(120)
    if proc.poll() is None and any("Capture started" in l for l in seen):
        return proc, pcap
    stop_process = proc.kill if proc.poll() is None else (lambda: None)
    stop_process()
    pytest.skip("tshark cannot capture on this machine: " + "".join(seen).strip())


def stop_capture(proc):
    proc.send_signal(signal.SIGINT)
    proc.wait(60)


def fields(pcap, ports, *names, whole=True):
    args = ["tshark", "-r", pcap, "-T", "fields", "-E", "separator=|", "-E", "occurrence=a"]
    for p in ports:
        args += ["-d", "udp.port==%d,bvlc" % p]
    for n in names:
        args += ["-e", n]
    out = subprocess.run(args, capture_output=True, text=True, check=whole, timeout=120).stdout
    return [line.split("|") for line in out.splitlines()]


def wait_until_captured(pcap, ports, limit=60):
    """The capture writes its file a moment behind the wire, and stopping it
    drops what it has not written yet: wait until every device's datagrams
    are in the file (read while it is still being written)."""
    end = time.time() + limit
    while time.time() < end:
        if os.path.exists(pcap):
            got = {int(r[0]) for r in fields(pcap, ports, "udp.dstport", whole=False) if r and r[0].isdigit()}
            if set(ports) <= got:
                return
        time.sleep(0.2)


def test_tshark_decodes_every_request_without_a_warning(workdir):
    a = BacnetDevice("127.0.0.2", zones=3, missing=(10305,), wrong={10202: 19})
    b = BacnetDevice("127.0.0.3", zones=1, rpm=False)
    ports = [a.port, b.port]
    try:
        proc, pcap = capture_or_skip(workdir, ports)
        try:
            for dev, zones in ((a, 3), (b, 1)):
                r = subprocess.run([os.path.join(support.BIN_DIR, "klimora-native"), "--app-dir", workdir,
                                    "--bacnet-check", dev.address, "--zones", str(zones)],
                                   capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                assert r.returncode in (0, 3), r.stderr
            wait_until_captured(pcap, ports)
        finally:
            stop_capture(proc)
    finally:
        a.stop()
        b.stop()

    rows = fields(pcap, ports, "udp.dstport", "bvlc.function", "bacapp.type", "bacapp.confirmed_service",
                  "bacapp.unconfirmed_service", "_ws.malformed", "_ws.expert.severity", "_ws.expert.message")
    requests = [r for r in rows if int(r[0]) in ports]
    assert requests, "nothing captured"
    services = set()
    for dst, function, apdu_type, confirmed, unconfirmed, malformed, severity, message in requests:
        assert malformed == "", (dst, message)
        # No warning or error from any dissector (notes and chats are fine).
        assert not any(s in ("6291456", "8388608") for s in severity.split(",") if s), message
        assert function in ("0x0a", "0x0b"), function
        services.add((apdu_type, confirmed or unconfirmed))
    # Who-Is, ReadPropertyMultiple (device a), ReadProperty (device b's fall-back).
    assert ("1", "8") in services, services
    assert ("0", "14") in services, services
    assert ("0", "12") in services, services
    # And every request tshark saw is one it recognises as BACnet-APDU.
    assert all(r[2] != "" for r in requests)


def test_tshark_shows_the_abort_of_a_segmented_reply_and_routed_requests(workdir):
    """A device that only segments gets the Abort the standard asks for
    (segmentation-not-supported); a device behind a router is addressed
    through its network. Every frame sent decodes without a warning."""
    seg = HandmadeDevice("127.0.0.2", "--segment-only", "--zones", "1")
    routed = HandmadeDevice("127.0.0.3", "--router", "5:1", "--zones", "1")
    ports = [seg.port, routed.port]
    try:
        proc, pcap = capture_or_skip(workdir, ports)
        try:
            for dev, status in ((seg, 4), (routed, 0)):
                r = subprocess.run([os.path.join(support.BIN_DIR, "klimora-native"), "--app-dir", workdir,
                                    "--bacnet-check", dev.address, "--zones", "1", "--bacnet-instance", "6688"],
                                   capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
                assert r.returncode == status, (r.stdout, r.stderr)
            wait_until_captured(pcap, ports)
        finally:
            stop_capture(proc)
    finally:
        seg.stop()
        routed.stop()

    rows = fields(pcap, ports, "udp.dstport", "bacapp.type", "bacapp.abort_reason", "bacnet.dnet", "bacnet.dadr_eth",
                  "bacnet.dadr_tmp", "_ws.malformed", "_ws.expert.severity", "_ws.expert.message")
    requests = [r for r in rows if int(r[0]) in ports]
    assert requests, "nothing captured"
    for dst, apdu_type, reason, dnet, dadr_eth, dadr_tmp, malformed, severity, message in requests:
        assert malformed == "", (dst, message)
        assert not any(s in ("6291456", "8388608") for s in severity.split(",") if s), message
    aborts = [r for r in requests if int(r[0]) == seg.port and r[1] == "7"]
    assert aborts and all(r[2] == "4" for r in aborts), aborts
    # Requests to the routed device name network 5 (and the global Who-Is 65535).
    nets = {r[3] for r in requests if int(r[0]) == routed.port and r[3]}
    assert {"5", "65535"} <= nets, nets
