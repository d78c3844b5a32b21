"""Independent BACnet/IP devices for the end-to-end tests, on a loopback
address or in a network namespace the test made: tests/bacnet/device.mjs on
the npm stack @bacnet-js/client, and the hand-written bacnet_handmade.py."""
import os
import shutil
import socket
import subprocess
import sys

import pytest

from support import SOURCE_DIR, cannot_run_here, stop_process

DEVICE_SCRIPT = os.path.join(SOURCE_DIR, "tests", "bacnet", "device.mjs")
STACK = os.path.join(SOURCE_DIR, "tests", "bacnet", "node_modules", "@bacnet-js", "client")


def require_peer():
    """For a test file that needs the peer, at its top. Without node this
    machine cannot run the peer at all: the file is skipped, and the run says
    so to ctest. Without the stack, which scripts/setup.sh installs, the file
    fails: a skip there would count as a pass."""
    if not shutil.which("node"):
        cannot_run_here("node is missing, and the BACnet peer runs on it")
    if not os.path.isdir(STACK):
        pytest.fail("the BACnet peer's stack is missing: tests/bacnet has no node_modules "
                    "(npm ci --prefix tests/bacnet, as scripts/setup.sh does)", pytrace=False)


def free_udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class BacnetDevice:
    """One device: `address` is what to type ("127.0.0.2:PORT")."""

    def __init__(self, ip="127.0.0.2", zones=4, missing=(), wrong=None, rpm=True, instance=6688):
        assert ip.startswith("127."), "loopback only"
        self.port = free_udp_port(ip)
        self.address = "%s:%d" % (ip, self.port)
        args = ["node", DEVICE_SCRIPT, "--address", ip, "--port", str(self.port), "--instance", str(instance),
                "--zones", str(zones)]
        if missing:
            args += ["--missing", ",".join(str(m) for m in missing)]
        if wrong:
            args += ["--wrong", ",".join("%d:%d" % (n, t) for n, t in wrong.items())]
        if not rpm:
            args.append("--no-rpm")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            self.stop()
            raise RuntimeError("BACnet device did not start: %r" % line)

    def stop(self):
        stop_process(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()


HANDMADE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bacnet_handmade.py")


class HandmadeDevice:
    """bacnet_handmade.py: `address` is what to type ("IP:PORT"). `netns`
    runs it in a network namespace; `options` are its own command line."""

    def __init__(self, ip="127.0.0.2", *options, port=0, netns=None):
        assert netns or ip.startswith("127."), "loopback only, or the test's own namespace"
        args = [sys.executable, HANDMADE, "--ip", ip, "--port", str(port)] + [str(o) for o in options]
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("hand-written BACnet device did not start: %r" % line)
        self.port = int(line.split()[1])
        self.address = "%s:%d" % (ip, self.port)

    def stop(self):
        """Ends it; returns its counts ({"aborts": n, "rp": n, "rpm": n, "overflow": n})."""
        counts = {}
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                out, _ = self.proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                out, _ = self.proc.communicate()
            words = (out or "").split()
            for i in range(0, len(words) - 1, 2):
                if words[i] in ("aborts", "rp", "rpm", "overflow"):
                    counts[words[i]] = int(words[i + 1])
        if self.proc.stdout:
            self.proc.stdout.close()
        return counts
