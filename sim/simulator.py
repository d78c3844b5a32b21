#!/usr/bin/python3
"""A Crestron Home control processor on loopback, for tests and the demo.

SSH with password login, SFTP rooted in ROOT, the console commands UPTIME and
REBOOT over exec channels, a reboot timeline with the platform's
last-known-good snapshot, and faults that can be switched while it runs.
See sim/README.md.

Run with Debian's interpreter (it has asyncssh):

    /usr/bin/python3 sim/simulator.py --root /tmp/ch --listen 127.0.0.1:0 \
        --user admin --password secret --sample home
"""

import argparse
import asyncio
import datetime
import hmac
import json
import logging
import os
import shutil
import signal
import stat
import sys
import time
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
try:  # asyncssh's import of legacy ciphers warns on newer cryptography
    from cryptography.utils import CryptographyDeprecationWarning
    warnings.filterwarnings("ignore", category=CryptographyDeprecationWarning)
except ImportError:  # pragma: no cover
    pass

import asyncssh  # noqa: E402
from asyncssh.sftp import (FXF_WRITE, SFTPFailure, SFTPNoSuchFile,  # noqa: E402
                           SFTPOpUnsupported, SFTPPermissionDenied)

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "samples")

DATA = "user/Data"
LKG_DIR = "user/LastKnownGood"
LKG_CURRENT = "LKG-CURRENT"
CONFIG_FILES = {"ClimateSystem.cfg": "Configuration/ClimateSystem.cfg",
                "Devices.cfg": "Configuration/Devices.cfg",
                "SystemConfig.cfg": "Configuration/SystemConfig.cfg",
                "Locations.json": "Subsystem/Locations.json"}
SCHEDULES = "ClimateSchedules"
CONTROL = ".sim"

UPTIME_LINE = "The system has been running for %d days, %02d:%02d:%02d.%02d\r\n"
REBOOT_LINE = "Rebooting system. Please wait...\r\n"
BAD_COMMAND_LINE = "Bad or Incomplete Command\r\n"

# Faults that can be switched at start (options) and while running
# (ROOT/.sim/faults.json, whose members override the options).
FAULT_DEFAULTS = {
    "refuse_login": False,        # every password is refused
    "revert_devices": None,       # "once" | "always": Devices.cfg put back after a write
    "revert_gateway": None,       # "once" | "always": gateway -8's ChildDeviceIds put back
    "cut_after_bytes": None,      # abort a connection after this many SFTP data bytes
    "slow_bytes_per_sec": None,   # throttle SFTP reads and writes
    "host_key": None,             # path of the host key to offer (None: the start key)
    "chown": "allow",             # "allow" | "deny": owner/group changes refused as for a non-root account
    "posix_rename": True,         # False: posix-rename refused, as by an older server
    "refuse_rename_onto": None,   # {"Devices.cfg": 1}: refuse that many plain renames onto that file name (-1: all)
    # {"op": "open" | "remove" | "mkdir" | "rename", "name": "Devices.cfg.wbtmp", "nth": 0}: the nth such
    # request on a name starting so (an open for writing; a rename by its new name) is held, with a
    # "stalled" event, until the fault changes or its connection is gone, and then refused, never done.
    "stall": None,
    # {"name": "Devices.cfg.wbtmp", "after": 1000}: the link is cut once that many bytes were written
    # into a file opened for writing under that name.
    "cut_in_file": None,
}
REVERT_MODES = (None, "once", "always")

log = logging.getLogger("simulator")


def dump(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


# ---------------------------------------------------------- configuration check

def graph_problems(name, doc):
    """$id values unique within the document, every $ref naming one of them."""
    ids, refs, problems = set(), [], []

    def walk(node):
        if isinstance(node, dict):
            if "$id" in node:
                v = node["$id"]
                if v in ids:
                    problems.append("%s: $id %s used twice" % (name, v))
                ids.add(v)
            if "$ref" in node:
                refs.append(node["$ref"])
            for v in node.values():
                walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    walk(doc)
    for r in refs:
        if r not in ids:
            problems.append("%s: $ref %s names no $id" % (name, r))
    return problems


def read_doc(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")  # strict: the platform refuses broken text
    return json.loads(text)


def load_ids(climate):
    loads = climate.get("loads") if isinstance(climate, dict) else None
    out = []
    if not isinstance(loads, dict):
        return out
    for key, rec in loads.items():
        if key.startswith("$") or not isinstance(rec, dict) or "$ref" in rec:
            continue
        lid = rec.get("ID")
        if not isinstance(lid, int) or isinstance(lid, bool):
            try:
                lid = int(key)
            except ValueError:
                continue
        out.append(lid)
    return out


def configuration_problems(data_dir):
    """Why the platform would refuse to start with this configuration; empty
    when it loads. A broken reference structure or a climate load without its
    schedule file makes the platform discard the whole configuration."""
    problems, docs = [], {}
    for name, rel in CONFIG_FILES.items():
        try:
            docs[name] = read_doc(os.path.join(data_dir, rel))
        except FileNotFoundError:
            problems.append("%s: missing" % name)
            continue
        except (UnicodeDecodeError, ValueError) as e:
            problems.append("%s: unreadable (%s)" % (name, e))
            continue
        problems.extend(graph_problems(name, docs[name]))
    climate = docs.get("ClimateSystem.cfg")
    if climate is not None:
        for lid in sorted(load_ids(climate)):
            fname = "ClimateScheduler_%d.dat" % lid
            path = os.path.join(data_dir, SCHEDULES, fname)
            try:
                sched = read_doc(path)
            except FileNotFoundError:
                problems.append("%s: missing for load %d" % (fname, lid))
                continue
            except (UnicodeDecodeError, ValueError) as e:
                problems.append("%s: unreadable (%s)" % (fname, e))
                continue
            if not isinstance(sched, dict) or sched.get("associatedLoadID") != lid:
                problems.append("%s: does not name load %d" % (fname, lid))
            problems.extend(graph_problems(fname, sched))
    return problems


# ------------------------------------------------------------------ file trees

def clone_tree(src, dst):
    """Copies a tree keeping modes, times and (where allowed) owners."""
    shutil.copytree(src, dst, symlinks=True)
    for base, dirs, files in os.walk(src):
        for n in [""] + dirs + files:
            s = os.path.join(base, n)
            d = os.path.join(dst, os.path.relpath(s, src))
            st = os.lstat(s)
            try:
                os.lchown(d, st.st_uid, st.st_gid)
                if not stat.S_ISLNK(st.st_mode):
                    os.chmod(d, stat.S_IMODE(st.st_mode))
            except PermissionError:
                pass
    st = os.stat(src)
    os.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns))


def replace_tree(src, dst):
    tmp = dst + ".new"
    if os.path.exists(tmp):
        shutil.rmtree(tmp)
    clone_tree(src, tmp)
    if os.path.exists(dst):
        old = dst + ".old"
        if os.path.exists(old):
            shutil.rmtree(old)
        os.rename(dst, old)
        os.rename(tmp, dst)
        shutil.rmtree(old)
    else:
        os.rename(tmp, dst)


def install_sample(sample_dir, root, owner):
    """Copies a sample's user/ tree in with the modes a processor has."""
    shutil.copytree(os.path.join(sample_dir, "user"), os.path.join(root, "user"))
    for base, dirs, files in os.walk(os.path.join(root, "user")):
        os.chmod(base, 0o2775 if os.path.basename(base) == SCHEDULES else 0o775)
        for n in files:
            os.chmod(os.path.join(base, n), 0o664)
        if owner is not None:
            for n in [""] + files:
                os.chown(os.path.join(base, n), *owner)
    # the snapshot was taken at an earlier start
    lkg = os.path.join(root, LKG_DIR, LKG_CURRENT)
    if os.path.isdir(lkg):
        then = time.time() - 86400
        os.utime(lkg, (then, then))


def write_in_place(path, data):
    """Rewrites a file's content keeping its inode, owner and mode."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)


# ----------------------------------------------------------------- the processor

class Processor:
    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.data = os.path.join(self.root, DATA)
        self.lkg_dir = os.path.join(self.root, LKG_DIR)
        self.control = os.path.join(self.root, CONTROL)
        self.devices_path = os.path.join(self.data, CONFIG_FILES["Devices.cfg"])
        self.system_path = os.path.join(self.data, CONFIG_FILES["SystemConfig.cfg"])
        host, _, port = args.listen.rpartition(":")
        self.host, self.port = host or "127.0.0.1", int(port)
        self.user = args.user.encode("utf-8")
        self.password = args.password.encode("utf-8")
        self.conns = set()
        self.cut_counts = {}
        self.server = None
        self.phase = "up"
        self.loop = None
        self.boot_mono = time.monotonic()
        self.uptime_at_boot = args.initial_uptime
        self.base_faults = {
            "refuse_login": args.refuse_login,
            "revert_devices": args.revert_devices,
            "revert_gateway": args.revert_gateway,
            "cut_after_bytes": args.cut_after_bytes,
            "slow_bytes_per_sec": args.slow_bytes_per_sec,
            "host_key": None,
            "chown": args.chown,
            "posix_rename": True,
            "refuse_rename_onto": None,
        }
        self.file_faults = {}
        self.faults_stamp = None
        self.once_used = set()
        self.renames_refused = {}
        self.stall_seen = {}
        self.key_path = None
        self.baseline_devices = None
        self.baseline_children = []

    # -- events and faults

    def event(self, what, detail=""):
        line = "%s %s%s\n" % (datetime.datetime.now().isoformat(timespec="milliseconds"),
                              what, " " + detail if detail else "")
        with open(os.path.join(self.control, "events.log"), "a", encoding="utf-8") as f:
            f.write(line)

    def faults(self):
        """The faults in force: options overlaid by ROOT/.sim/faults.json,
        re-read whenever that file changes. A change re-arms "once" faults."""
        path = os.path.join(self.control, "faults.json")
        try:
            st = os.stat(path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp != self.faults_stamp:
            self.faults_stamp = stamp
            self.once_used.clear()
            self.renames_refused = {}
            self.stall_seen = {}
            if stamp is None:
                self.file_faults = {}
            else:
                try:
                    with open(path, encoding="utf-8") as f:
                        doc = json.load(f)
                    if not isinstance(doc, dict):
                        raise ValueError("not an object")
                    self.file_faults = {k: v for k, v in doc.items() if k in FAULT_DEFAULTS}
                    self.event("faults", json.dumps(self.file_faults, sort_keys=True))
                except (OSError, ValueError) as e:
                    self.event("faults-unreadable", str(e))
        merged = dict(FAULT_DEFAULTS)
        merged.update(self.base_faults)
        merged.update(self.file_faults)
        return merged

    def take_once(self, name, mode):
        if mode == "always":
            return True
        if mode == "once" and name not in self.once_used:
            self.once_used.add(name)
            return True
        return False

    # -- host key and listener

    def wanted_key_path(self):
        return self.faults()["host_key"] or self.args.host_key or os.path.join(self.control, "host_key")

    def load_key(self, path):
        if not os.path.exists(path):
            key = asyncssh.generate_private_key("ssh-rsa", key_size=2048)
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            key.write_private_key(path)
            os.chmod(path, 0o600)
        return asyncssh.read_private_key(path)

    async def listen(self):
        path = self.wanted_key_path()
        key = self.load_key(path)
        fingerprint = key.get_fingerprint()
        self.key_path = path
        algs = {}
        if self.args.legacy:
            # an older processor: SHA-1 signatures and the group 14 exchange only
            key = asyncssh.load_keypairs([key])[0]
            key.host_key_algorithms = [b"ssh-rsa"]
            algs = {"kex_algs": ["diffie-hellman-group14-sha1"]}
        self.server = await asyncssh.listen(
            self.host, self.port, server_factory=lambda: SshServer(self),
            server_host_keys=[key], process_factory=self.console,
            sftp_factory=lambda chan: SftpServer(chan, self), allow_scp=False,
            encoding=None, line_editor=False, login_timeout=30, reuse_address=True, **algs)
        self.port = self.server.sockets[0].getsockname()[1]
        self.event("listening", "%s:%d key %s" % (self.host, self.port,
                                                  fingerprint))

    async def stop_listening(self):
        if self.server is not None:
            self.server.close()
            await self.server.wait_closed()
            self.server = None

    async def watch(self):
        """Picks up a changed host key from the faults file while running."""
        while True:
            await asyncio.sleep(0.1)
            if self.phase == "up" and self.wanted_key_path() != self.key_path:
                await self.stop_listening()
                await self.listen()
                self.event("host-key-changed", self.key_path)

    # -- state of the running platform

    def note_baseline(self):
        """What the running platform holds after a start: it puts this back
        when the revert faults are on."""
        try:
            with open(self.devices_path, "rb") as f:
                self.baseline_devices = f.read()
        except OSError:
            self.baseline_devices = None
        self.baseline_children = self.gateway_children(self.system_path) or []

    @staticmethod
    def gateway_children(path):
        try:
            doc = read_doc(path)
            children = doc["gateways"]["-8"]["ChildDeviceIds"]
            return list(children) if isinstance(children, list) else None
        except (OSError, ValueError, KeyError, TypeError):
            return None

    def refuse_rename(self, name):
        """Whether the refuse_rename_onto fault refuses a plain rename onto
        a file of that name (counted per change of the faults)."""
        table = self.faults()["refuse_rename_onto"]
        if not isinstance(table, dict) or name not in table:
            return False
        limit = table[name]
        used = self.renames_refused.get(name, 0)
        if isinstance(limit, int) and (limit < 0 or used < limit):
            self.renames_refused[name] = used + 1
            self.event("rename-refused", name)
            return True
        return False

    def after_write(self, local_path):
        """Called when a file was written or renamed into place."""
        f = self.faults()
        if local_path == self.devices_path and f["revert_devices"] and self.baseline_devices is not None:
            with open(local_path, "rb") as fh:
                now = fh.read()
            if now != self.baseline_devices and self.take_once("revert_devices", f["revert_devices"]):
                write_in_place(local_path, self.baseline_devices)
                self.event("reverted", "Devices.cfg")
        if local_path == self.system_path and f["revert_gateway"]:
            try:
                doc = read_doc(local_path)
                gw = doc["gateways"]["-8"]
            except (OSError, ValueError, KeyError, TypeError):
                return
            if (isinstance(gw, dict) and gw.get("ChildDeviceIds") != self.baseline_children
                    and self.take_once("revert_gateway", f["revert_gateway"])):
                gw["ChildDeviceIds"] = list(self.baseline_children)
                write_in_place(local_path, dump(doc))
                self.event("reverted", "SystemConfig.cfg ChildDeviceIds")

    def uptime(self):
        return self.uptime_at_boot + (time.monotonic() - self.boot_mono)

    # -- console

    def command(self, cmd):
        """(answer, whether the command asks for a reboot)"""
        if cmd == "UPTIME":
            up = self.uptime()
            whole = int(up)
            return (UPTIME_LINE % (whole // 86400, whole % 86400 // 3600, whole % 3600 // 60,
                                   whole % 60, int((up - whole) * 100))), False
        if cmd == "REBOOT":
            return REBOOT_LINE, True
        return BAD_COMMAND_LINE, False

    async def console(self, process):
        """One exec channel. The command comes as the exec request, or as a
        line written to the channel, or both (then it runs once). A REBOOT is
        taken only when its channel stays open for the dwell time; a channel
        closed sooner drops it as an unfinished line."""
        loop = asyncio.get_running_loop()
        cmd = process.command
        if isinstance(cmd, bytes):
            cmd = cmd.decode("latin-1")
        first = (cmd or "").strip()
        duplicate = first or None
        pending = None  # loop time at which a REBOOT is taken
        queue = asyncio.Queue()

        async def reader():
            try:
                while True:
                    data = await process.stdin.read(4096)
                    await queue.put(data)
                    if not data:
                        return
            except (asyncssh.Error, OSError, asyncio.CancelledError):
                await queue.put(b"")

        def run(c):
            nonlocal pending
            answer, reboot = self.command(c)
            self.event("console", c)
            try:
                process.stdout.write(answer.encode("latin-1"))
            except (asyncssh.Error, OSError):
                pass
            if reboot and pending is None and self.phase == "up":
                pending = loop.time() + self.args.reboot_dwell

        if first:
            run(first)
        task = loop.create_task(reader())
        buf, eof = b"", False
        idle_until = loop.time() + self.args.console_linger
        while True:
            now = loop.time()
            if pending is not None and now >= pending:
                pending = None
                self.request_reboot()
            if process.is_closing():
                break
            if pending is None and (eof or now >= idle_until):
                break
            wait = min(t for t in (idle_until, pending) if t is not None) - now
            if eof:
                await asyncio.sleep(min(max(wait, 0.01), 0.05))
                continue
            try:
                data = await asyncio.wait_for(queue.get(), timeout=max(wait, 0.01))
            except asyncio.TimeoutError:
                continue
            if not data:
                eof = True
                continue
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                c = line.decode("latin-1").strip()
                if not c:
                    continue
                if duplicate is not None and c == duplicate:
                    duplicate = None
                    continue
                duplicate = None
                run(c)
            idle_until = loop.time() + self.args.console_linger
        if pending is not None:
            self.event("reboot-dropped", "channel closed before the command was taken")
        task.cancel()
        if not process.is_closing():
            process.exit(0)

    # -- reboot timeline

    def request_reboot(self):
        if self.phase != "up":
            return
        self.phase = "rebooting"
        self.event("reboot-requested")
        self.loop.create_task(self.reboot())

    async def reboot(self):
        await asyncio.sleep(self.args.reboot_drop_after)
        self.phase = "down"
        await self.stop_listening()
        for conn in list(self.conns):
            conn.abort()
        self.event("down")
        started = time.monotonic()
        ok, problems = await self.loop.run_in_executor(None, self.boot)
        if ok:
            self.event("boot-ok")
        else:
            self.event("boot-failed", "; ".join(problems[:20]))
        rest = self.args.reboot_down - (time.monotonic() - started)
        if rest > 0:
            await asyncio.sleep(rest)
        self.boot_mono = time.monotonic()
        self.uptime_at_boot = self.args.uptime_offset
        self.note_baseline()
        for attempt in range(50):
            try:
                await self.listen()
                break
            except OSError as e:
                self.event("listen-failed", str(e))
                await asyncio.sleep(0.2)
        self.phase = "up"
        self.event("up")

    def boot(self):
        """Loads the written configuration, or restores the snapshot and
        leaves a CURRENT-FAILED record, as the platform does."""
        problems = configuration_problems(self.data)
        lkg = os.path.join(self.lkg_dir, LKG_CURRENT)
        os.makedirs(self.lkg_dir, exist_ok=True)
        if not problems:
            replace_tree(self.data, lkg)
            os.utime(lkg, None)
            return True, []
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        failed = os.path.join(self.lkg_dir, "CURRENT-FAILED-" + stamp)
        n = 1
        while os.path.exists(failed):
            n += 1
            failed = os.path.join(self.lkg_dir, "CURRENT-FAILED-%s-%d" % (stamp, n))
        clone_tree(self.data, failed)
        with open(os.path.join(failed, "reason.txt"), "w", encoding="utf-8") as f:
            f.write("\n".join(problems) + "\n")
        if os.path.isdir(lkg):
            replace_tree(lkg, self.data)
        return False, problems

    # -- start

    def prepare(self):
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.control, exist_ok=True)
        if self.args.sample and not os.path.exists(os.path.join(self.root, "user")):
            install_sample(os.path.join(SAMPLES, self.args.sample), self.root, self.args.owner)
        os.makedirs(self.lkg_dir, exist_ok=True)
        lkg = os.path.join(self.lkg_dir, LKG_CURRENT)
        if os.path.isdir(self.data) and not os.path.exists(lkg):
            clone_tree(self.data, lkg)
        self.note_baseline()

    async def run(self):
        self.loop = asyncio.get_running_loop()
        self.prepare()
        self.event("start", "root %s" % self.root)
        await self.listen()
        print("simulator listening on %s:%d (root %s)" % (self.host, self.port, self.root), flush=True)
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            self.loop.add_signal_handler(sig, stop.set)
        watcher = self.loop.create_task(self.watch())
        await stop.wait()
        watcher.cancel()
        await self.stop_listening()
        for conn in list(self.conns):
            conn.abort()


class SshServer(asyncssh.SSHServer):
    def __init__(self, proc):
        self.proc = proc
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn
        self.proc.conns.add(conn)

    def connection_lost(self, exc):
        self.proc.conns.discard(self.conn)
        self.proc.cut_counts.pop(self.conn, None)

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def public_key_auth_supported(self):
        return False

    def kbdint_auth_supported(self):
        return False

    def host_based_auth_supported(self):
        return False

    def validate_password(self, username, password):
        if self.proc.faults()["refuse_login"]:
            self.proc.event("login-refused", username)
            return False
        ok = (hmac.compare_digest(username.encode("utf-8"), self.proc.user)
              & hmac.compare_digest(password.encode("utf-8"), self.proc.password))
        if not ok:
            self.proc.event("login-failed", username)
        return ok


class SftpServer(asyncssh.SFTPServer):
    """SFTP rooted in ROOT. Paths never leave ROOT; the control directory is
    invisible; a plain rename refuses an existing target as SFTP v3 does."""

    def __init__(self, chan, proc):
        super().__init__(chan, chroot=proc.root)
        self.proc = proc
        self.root = os.fsencode(proc.root)
        self.writers = {}

    def map_path(self, path):
        local = super().map_path(path)
        inside = local[len(self.root):].lstrip(b"/")
        if inside.split(b"/")[0] == CONTROL.encode():
            raise SFTPPermissionDenied("Permission denied")
        real = os.path.realpath(local)
        if real != self.root and not real.startswith(self.root + b"/"):
            raise SFTPPermissionDenied("Permission denied")
        if real[len(self.root):].lstrip(b"/").split(b"/")[0] == CONTROL.encode():
            raise SFTPPermissionDenied("Permission denied")
        return local

    def listdir(self, path):
        names = super().listdir(path)
        if os.path.normpath(self.map_path(path)) == self.root:
            names = [n for n in names if n != CONTROL.encode()]
        return names

    def _stall_for(self, op, path):
        """The stall fault's hold on this request (a coroutine), or None."""
        spec = self.proc.faults()["stall"]
        if not spec or spec.get("op") != op:
            return None
        name = os.fsdecode(os.path.basename(self.map_path(path)))
        if not name.startswith(spec.get("name", "")):
            return None
        key = (op, spec.get("name", ""))
        seen = self.proc.stall_seen.get(key, 0)
        self.proc.stall_seen[key] = seen + 1
        if seen != spec.get("nth", 0):
            return None
        return self._hold(op, name, spec)

    async def _hold(self, op, name, spec):
        self.proc.event("stalled", "%s %s" % (op, name))
        conn = self.connection
        while self.proc.faults()["stall"] == spec and conn in self.proc.conns:
            await asyncio.sleep(0.05)
        raise SFTPFailure("Failure")

    def remove(self, path):
        return self._stall_for("remove", path) or super().remove(path)

    def mkdir(self, path, attrs):
        return self._stall_for("mkdir", path) or super().mkdir(path, attrs)

    def open(self, path, pflags, attrs):
        if pflags & FXF_WRITE:
            held = self._stall_for("open", path)
            if held:
                return held
        file_obj = super().open(path, pflags, attrs)
        if pflags & FXF_WRITE:
            self.writers[file_obj] = os.fsdecode(self.map_path(path))
        return file_obj

    def close(self, file_obj):
        super().close(file_obj)
        target = self.writers.pop(file_obj, None)
        if target is not None:
            self.proc.after_write(target)

    def _link_budget(self, n):
        """How many of n bytes may pass before the link is cut (n: all)."""
        limit = self.proc.faults()["cut_after_bytes"]
        if limit is None:
            return n
        conn = self.connection
        used = self.proc.cut_counts.get(conn, 0)
        self.proc.cut_counts[conn] = used + n
        return max(0, min(n, limit - used))

    def _cut(self):
        self.proc.event("link-cut")
        self.connection.abort()
        raise SFTPFailure("Connection lost")

    async def _throttle(self, n):
        rate = self.proc.faults()["slow_bytes_per_sec"]
        if rate:
            await asyncio.sleep(n / float(rate))

    async def read(self, file_obj, offset, size):
        data = super().read(file_obj, offset, size)
        await self._throttle(len(data))
        if self._link_budget(len(data)) < len(data):
            self._cut()
        return data

    async def write(self, file_obj, offset, data):
        await self._throttle(len(data))
        cut_in = self.proc.faults()["cut_in_file"]
        target = self.writers.get(file_obj)
        if cut_in and target and os.path.basename(target) == cut_in["name"] and offset + len(data) > cut_in["after"]:
            keep = max(0, cut_in["after"] - offset)
            if keep:
                super().write(file_obj, offset, data[:keep])
            self._cut()
        allowed = self._link_budget(len(data))
        if allowed < len(data):
            if allowed:
                super().write(file_obj, offset, data[:allowed])
            self._cut()
        return super().write(file_obj, offset, data)

    def _apply(self, target, attrs):
        """In the order OpenSSH's server applies them: size, mode, times,
        owner; an owner change that fails leaves the earlier ones done."""
        if attrs.size is not None:
            os.truncate(target, attrs.size)
        if attrs.permissions is not None:
            os.chmod(target, stat.S_IMODE(attrs.permissions))
        if attrs.atime is not None or attrs.mtime is not None:
            st = os.stat(target)
            atime = attrs.atime if attrs.atime is not None else st.st_atime
            mtime = attrs.mtime if attrs.mtime is not None else st.st_mtime
            os.utime(target, (atime, mtime))
        if attrs.uid is not None and attrs.gid is not None:
            st = os.stat(target)
            if (attrs.uid, attrs.gid) != (st.st_uid, st.st_gid):
                if self.proc.faults()["chown"] == "deny":
                    raise SFTPPermissionDenied("Operation not permitted")
                try:
                    os.chown(target, attrs.uid, attrs.gid)
                except PermissionError:
                    raise SFTPPermissionDenied("Operation not permitted") from None

    def setstat(self, path, attrs):
        self._apply(self.map_path(path), attrs)

    def fsetstat(self, file_obj, attrs):
        file_obj.flush()
        self._apply(file_obj.fileno(), attrs)

    def rename(self, oldpath, newpath):
        held = self._stall_for("rename", newpath)
        if held:
            return held
        old, new = self.map_path(oldpath), self.map_path(newpath)
        if self.proc.refuse_rename(os.fsdecode(os.path.basename(new))):
            raise SFTPFailure("Failure")
        if not os.path.lexists(old):
            raise SFTPNoSuchFile("No such file")
        if os.path.lexists(new):
            raise SFTPFailure("Failure")
        os.rename(old, new)
        self.proc.after_write(os.fsdecode(new))

    def posix_rename(self, oldpath, newpath):
        held = self._stall_for("rename", newpath)
        if held:
            return held
        if not self.proc.faults()["posix_rename"]:
            self.proc.event("posix-rename-refused")
            raise SFTPOpUnsupported("Unsupported request")
        new = self.map_path(newpath)
        os.replace(self.map_path(oldpath), new)
        self.proc.after_write(os.fsdecode(new))

    def symlink(self, oldpath, newpath):
        raise SFTPOpUnsupported("Links are not supported")

    def link(self, oldpath, newpath):
        raise SFTPOpUnsupported("Links are not supported")


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Crestron Home processor simulator on loopback")
    ap.add_argument("--root", required=True, help="directory that holds the processor's user/ tree")
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", help="login password (or --password-env)")
    ap.add_argument("--password-env", help="read the password from this environment variable")
    ap.add_argument("--sample", help="copy sim/samples/NAME into ROOT when ROOT holds no user/ yet")
    ap.add_argument("--owner", help="UID:GID given to the sample's files when copied")
    ap.add_argument("--legacy", action="store_true",
                    help="offer only ssh-rsa host keys and diffie-hellman-group14-sha1")
    ap.add_argument("--host-key", help="host key file (created when missing; default ROOT/.sim/host_key)")
    ap.add_argument("--reboot-dwell", type=float, default=1.0,
                    help="seconds a REBOOT channel must stay open for the command to be taken")
    ap.add_argument("--reboot-drop-after", type=float, default=2.0,
                    help="seconds from a taken REBOOT until SSH drops")
    ap.add_argument("--reboot-down", type=float, default=3.0,
                    help="seconds the processor refuses connections while it starts")
    ap.add_argument("--uptime-offset", type=float, default=0.0,
                    help="uptime in seconds right after a reboot")
    ap.add_argument("--initial-uptime", type=float, default=3 * 86400 + 4 * 3600 + 17 * 60,
                    help="uptime in seconds when the simulator starts")
    ap.add_argument("--console-linger", type=float, default=0.3,
                    help="seconds a console channel stays open after its last command")
    ap.add_argument("--refuse-login", action="store_true")
    ap.add_argument("--revert-devices", choices=["once", "always"])
    ap.add_argument("--revert-gateway", choices=["once", "always"])
    ap.add_argument("--cut-after-bytes", type=int)
    ap.add_argument("--slow-bytes-per-sec", type=float)
    ap.add_argument("--chown", choices=["allow", "deny"], default="allow")
    a = ap.parse_args(argv)
    if a.password_env:
        a.password = os.environ.get(a.password_env)
    if a.password is None:
        ap.error("a password is needed: --password or --password-env")
    if a.sample and not os.path.isdir(os.path.join(SAMPLES, a.sample)):
        ap.error("no sample %r in %s" % (a.sample, SAMPLES))
    if a.owner:
        try:
            a.owner = tuple(int(x) for x in a.owner.split(":"))
            assert len(a.owner) == 2
        except (ValueError, AssertionError):
            ap.error("--owner wants UID:GID")
    return a


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.WARNING)
    logging.getLogger("asyncssh").setLevel(logging.CRITICAL)
    try:
        asyncio.run(Processor(args).run())
    except OSError as e:
        print("simulator: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
