"""Shared pieces of the end-to-end tests: a simulated processor on its own
port, the console started against nothing in particular, and small helpers
to talk to both. Every test gets its own simulator, console, program
directory and host-key store, so tests never see each other's files.
"""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import stat
import socket
import struct
import subprocess
import tempfile
import termios
import time
import urllib.request

import pytest

SOURCE_DIR = os.environ.get("KLIMORA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BIN_DIR = os.environ.get("KLIMORA_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
SIM_USER = "admin"
SIM_PASSWORD = "Sim-Pass-9f3c7e"  # test setting; every test checks it never lands in a file


# A run whose test files this machine cannot run at all (not merely lacking
# what scripts/setup.sh installs) ends with this status, which ctest counts
# as skipped (SKIP_RETURN_CODE), so the skip shows in its summary.
CANNOT_RUN_STATUS = 77
CANNOT_RUN = []


def cannot_run_here(reason):
    """At the top of a test file: skips the whole file, because this machine
    cannot run what it tests (`reason`)."""
    CANNOT_RUN.append(reason)
    pytest.skip("this machine cannot run these tests: " + reason, allow_module_level=True)


def stop_process(proc, sig=signal.SIGTERM, timeout=20):
    """Asks a process to end with `sig`, kills it when it does not in time."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Terminal:
    """A program on a pseudo-terminal of its own (80 columns), read and typed
    into as an installer would. With `own=True` the terminal is the program's
    controlling terminal in a session of its own, so Ctrl-C and end of input
    typed at it reach it as they reach an installer's program. Every failure
    shows the whole screen and what was awaited, so a failure explains itself.
    `stdout` may send standard output elsewhere (a pipe)."""

    def __init__(self, argv, cwd, own=True, stdout=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

        def own_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave if stdout is None else stdout, stderr=slave,
                                     cwd=cwd, preexec_fn=own_terminal if own else None)
        os.close(slave)
        self.seen = b""     # not yet matched
        self.screen = b""   # everything shown

    def _read(self, wait):
        """False once the program's side of the terminal is closed."""
        if not select.select([self.master], [], [], wait)[0]:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:
            return False
        if not chunk:
            return False
        self.seen += chunk
        self.screen += chunk
        return True

    def fail(self, why):
        raise AssertionError("%s\n--- the screen (program %s) ---\n%s\n--- end of the screen ---" % (
            why, "still running" if self.proc.poll() is None else "ended with %s" % self.proc.returncode, self.text()))

    def expect(self, text, limit=120):
        want = text.encode("utf-8")
        end = time.time() + limit
        while want not in self.seen and time.time() < end:
            if not self._read(0.2):
                break
        if want not in self.seen:
            self.fail("waited %ss for %r" % (limit, text))
        self.seen = self.seen[self.seen.index(want) + len(want):]

    def type(self, text, end="\r"):
        os.write(self.master, (text + end).encode("utf-8"))

    def press(self, control):
        """A control key at the start of a line: "\x03" Ctrl-C, "\x04" end of input."""
        os.write(self.master, control.encode())

    def finish(self, limit=180):
        """Reads until the program has ended; its exit status."""
        end = time.time() + limit
        while time.time() < end and self.proc.poll() is None:
            self._read(0.2)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            self.fail("the program did not end within %ss" % limit)
        drained = time.time() + 5
        while self._read(0.05) and time.time() < drained:  # what it wrote last
            pass
        self.echo_at_end = self.echo_on()  # as the program left the terminal for the shell
        os.close(self.master)
        assert SIM_PASSWORD.encode() not in self.screen, self.text()
        return self.proc.returncode

    def echo_on(self):
        """Whether the terminal shows what is typed (both ends share one mode)."""
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def text(self):
        return self.screen.decode("utf-8", "replace").replace("\r\n", "\n")


class Simulator:
    """A simulated processor: `root` is its file system, `host` what to type."""

    def __init__(self, tmp, sample="home", extra=(), **opts):
        self.root = os.path.join(tmp, "processor")
        args = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "sim", "simulator.py"),
                "--root", self.root, "--listen", "127.0.0.1:0", "--user", SIM_USER,
                "--password-env", "KLIMORA_SIM_PASSWORD"]
        if sample:
            args += ["--sample", sample]
        defaults = {"reboot_drop_after": 3.0, "reboot_down": 1.0, "uptime_offset": 100}
        defaults.update(opts)
        for k, v in defaults.items():
            args += ["--" + k.replace("_", "-"), str(v)]
        args += list(extra)
        env = dict(os.environ, KLIMORA_SIM_PASSWORD=SIM_PASSWORD)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            self.stop()
            raise RuntimeError("simulator did not start: %r" % line)
        self.port = int(line.split("listening on ")[1].split()[0].rsplit(":", 1)[1])
        self.host = "127.0.0.1:%d" % self.port

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def doc(self, rel):
        return json.loads(self.read(rel).decode("utf-8"))

    def write_doc(self, rel, doc):
        with open(self.path(rel), "wb") as f:
            f.write(json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))

    def faults(self, **faults):
        """Switches faults while it runs (ROOT/.sim/faults.json)."""
        os.makedirs(self.path(".sim"), exist_ok=True)
        with open(self.path(".sim/faults.json"), "w") as f:
            json.dump(faults, f)

    def events(self):
        try:
            with open(self.path(".sim/events.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_event(self, word, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if word in self.events():
                return True
            time.sleep(0.1)
        raise AssertionError("no %r event in time:\n%s" % (word, self.events()))

    def stop(self):
        stop_process(self.proc, signal.SIGTERM, 10)


# The page key of each running console by its port, taken from its banner.
PAGE_KEYS = {}
KEY_HEADER = "X-Klimora-Key"


class Console:
    """The console (`klimora --no-browser`) with its own program directory.
    Its calls go as its own page's do: with the launch's page key, read from
    the banner's address line, and with the session token of the last
    connect made through this object."""

    def __init__(self, tmp, readback_waits="0.3,0.3", args=()):
        self.app_dir = os.path.join(tmp, "app")
        os.makedirs(self.app_dir, exist_ok=True)
        self.port = free_port()
        self.out_path = os.path.join(tmp, "console.out")
        self.out = open(self.out_path, "wb")
        argv = [os.path.join(BIN_DIR, "klimora"), "--no-browser", "--port", str(self.port),
                "--app-dir", self.app_dir, "--known-hosts", os.path.join(self.app_dir, "known_hosts"),
                "--readback-waits", readback_waits] + list(args)
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT)
        # The port it asked for may have been taken meanwhile by a program of
        # another test (the console then takes the next free one): the
        # banner's address says which port is really its own.
        self.session = None
        self.address = None
        end = time.time() + 60
        while time.time() < end and self.address is None and self.proc.poll() is None:
            self.address = banner_address(self.out_path)
            if self.address is None:
                time.sleep(0.05)
        if self.address is None:
            raise RuntimeError("console did not print its address:\n" +
                               open(self.out_path, "rb").read().decode("utf-8", "replace"))
        self.port = int(re.match(r"http://127\.0\.0\.1:(\d+)/", self.address).group(1))
        self.base = "http://127.0.0.1:%d" % self.port
        self.key = self.address.split("#k=", 1)[1]
        PAGE_KEYS[self.port] = self.key
        while time.time() < end:
            try:
                self.get("/api/health")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("console did not start")

    def get(self, path, headers=None):
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def body_for(self, op, body, session=True):
        """The request body as this page sends it: with its session token
        (or the one given; None sends none) unless the body names one."""
        body = dict(body or {})
        token = self.session if session is True else session
        if op != "connect" and token and "session" not in body:
            body["session"] = token
        return body

    def post(self, op, body=None, headers=None, session=True):
        data = json.dumps(self.body_for(op, body, session), ensure_ascii=False).encode("utf-8")
        if op == "connect":
            self.session = None  # a connect drops the session, whatever it answers
        h = {"Content-Type": "application/json", KEY_HEADER: self.key}
        h.update(headers or {})
        req = urllib.request.Request(self.base + "/api/" + op, data=data, headers=h, method="POST")
        with urllib.request.urlopen(req, timeout=120) as r:
            reply = json.loads(r.read().decode("utf-8"))
        if op == "connect" and reply.get("ok"):
            self.session = reply["session"]
        if op == "disconnect" and reply.get("ok") and session is True:
            self.session = None
        return reply

    def connect(self, sim, password=SIM_PASSWORD):
        return self.post("connect", {"host": sim.host, "user": SIM_USER, "password": password})

    def stop(self):
        stop_process(self.proc, signal.SIGINT)
        self.out.close()
        PAGE_KEYS.pop(self.port, None)


def banner_address(out_path):
    """The page address of the banner's address line ("界面地址"), with its
    key; None while it is not printed yet."""
    try:
        with open(out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith("  界面地址   ") and "#k=" in line:
            return line.split()[-1]
    return None


def files_containing(top, needle):
    """Every file below `top` whose bytes contain `needle`."""
    hits = []
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            try:
                with open(p, "rb") as f:
                    if needle.encode("utf-8") in f.read():
                        hits.append(p)
            except OSError:
                pass
    return hits


# Chinese characters and full-width punctuation: in an English run only the
# processor's own room names may show them.
CJK = re.compile(r"[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]")


def room_names(sim):
    """The simulated processor's room names, longest first."""
    locations = sim.doc("user/Data/Subsystem/Locations.json")["Locations"]
    return sorted({r["Name"] for r in locations if isinstance(r, dict) and r.get("Name")}, key=len, reverse=True)


def chinese_left(text, names):
    """The Chinese characters of `text` once the given names are taken out."""
    for name in names:
        text = text.replace(name, "")
    return CJK.findall(text)


def run_in_language(cmd, lang_env, cwd, timeout):
    """A program run to its end without input, KLIMORA_LANG set to
    `lang_env` (or unset)."""
    env = dict(os.environ)
    env.pop("KLIMORA_LANG", None)
    if lang_env:
        env["KLIMORA_LANG"] = lang_env
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=timeout)


def refusal(reply):
    """A refusal's envelope without its code, once the code is seen to be a
    stable name ("webui.need_host", "write_failed"): tests compare the text."""
    assert re.fullmatch(r"[a-z_]+(\.[a-z0-9_]+)?", reply.get("code", "")), reply
    return {k: v for k, v in reply.items() if k != "code"}


def wait_for(pred, timeout=60, every=0.5):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        last = pred()
        if last:
            return last
        time.sleep(every)
    raise AssertionError("condition not met in time; last: %r" % (last,))


def tmpdir(prefix="klimora-e2e-"):
    return tempfile.mkdtemp(prefix=prefix)


def rmtree(path):
    shutil.rmtree(path, ignore_errors=True)


def http_request(port, method, path, body=None, headers=None):
    """One request on a fresh connection, headers as given (a "Host" among
    them replaces the usual one; a header given as None is left out). A POST
    to a running console carries its page key unless the headers name it.
    Returns (status, headers, body bytes)."""
    import http.client
    h = dict(headers or {})
    if method == "POST" and port in PAGE_KEYS and not any(k.lower() == KEY_HEADER.lower() for k in h):
        h[KEY_HEADER] = PAGE_KEYS[port]
    h = {k: v for k, v in h.items() if v is not None}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def post_raw(console, op, body=None, headers=None):
    """POSTs like Console.post, but answers (status, headers, body bytes)
    whatever the status."""
    data = body if isinstance(body, bytes) else json.dumps(console.body_for(op, body), ensure_ascii=False).encode("utf-8")
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return http_request(console.port, "POST", "/api/" + op, data, h)


def snapshot_tree(root):
    """Every file and directory below `root` but the simulator's own:
    bytes, mode, owner."""
    snap = {}
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x != ".sim"]
        for n in dirs + names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            snap[os.path.relpath(p, root)] = (data, st.st_mode, st.st_uid, st.st_gid)
    return snap


def clone_backups(app_dir):
    """The clone engine's backup folders (klimora-bulkadd, klimora-deliver), sorted."""
    top = os.path.join(app_dir, "_备份")
    return sorted(os.listdir(top)) if os.path.isdir(top) else []


def thermostat_ids(sim):
    """Ids of the processor's registry entries of the model BACnet-TSTAT, sorted."""
    devices = sim.doc("user/Data/Configuration/Devices.cfg")["devices"]
    return sorted(int(k) for k, v in devices.items()
                  if not k.startswith("$") and isinstance(v, dict) and v.get("baseModel") == "BACnet-TSTAT")


def snapshot_files(root):
    """Relative path -> bytes of every file below `root`."""
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def compact(doc):
    """The processor's written form of a document."""
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


CLUSTER_FILES = [("climate", "ClimateSystem.cfg", "user/Data/Configuration/ClimateSystem.cfg"),
                 ("devices", "Devices.cfg", "user/Data/Configuration/Devices.cfg"),
                 ("system", "SystemConfig.cfg", "user/Data/Configuration/SystemConfig.cfg"),
                 ("locations", "Locations.json", "user/Data/Subsystem/Locations.json")]


def reboot(sim, password=SIM_PASSWORD):
    """Reboots the simulated processor the way an operator does from its
    console: `REBOOT` on an exec channel held open until the processor drops
    the link. Returns the console's answer."""
    import asyncio
    import asyncssh

    async def go():
        async with asyncssh.connect("127.0.0.1", sim.port, username=SIM_USER, password=password,
                                    known_hosts=None, client_keys=None, agent_path=None,
                                    preferred_auth="password") as conn:
            proc = await conn.create_process("REBOOT", encoding=None)
            answer = await asyncio.wait_for(proc.stdout.read(64), 10)
            try:
                await asyncio.wait_for(conn.wait_closed(), 60)
            except asyncio.TimeoutError:
                pass
            proc.close()
            return answer.decode("utf-8", "replace")

    return asyncio.run(go())
