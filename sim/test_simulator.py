"""The processor simulator seen from an SSH client, as the tool sees it."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import time
import warnings

import pytest

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "simulator.py")
USER, PASSWORD = "admin", "s3cret-pw"
CFG = "/user/Data/Configuration/ClimateSystem.cfg"
DEV = "/user/Data/Configuration/Devices.cfg"
SYS = "/user/Data/Configuration/SystemConfig.cfg"
SCHED = "/user/Data/ClimateSchedules"
LKG = "/user/LastKnownGood"
HOME_LOAD = 52062
FAST = ["--reboot-dwell", "0.2", "--reboot-drop-after", "0.2", "--reboot-down", "1.0",
        "--console-linger", "0.2"]


def dump(doc):
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Sim:
    def __init__(self, root, proc, port):
        self.root, self.proc, self.port = root, proc, port

    def local(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def events(self):
        with open(os.path.join(self.root, ".sim", "events.log"), encoding="utf-8") as f:
            return [line.split(" ", 2)[1:] for line in f.read().splitlines()]

    def wait_event(self, name, start=0, deadline=20):
        """Waits for an event logged after the first `start` events (a guard
        against hanging, not a measure of speed)."""
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            ev = self.events()[start:]
            for i, e in enumerate(ev):
                if e[0] == name:
                    return e[1] if len(e) > 1 else ""
            time.sleep(0.05)
        raise AssertionError("no %s event; events: %r" % (name, self.events()))

    def set_faults(self, faults):
        path = os.path.join(self.root, ".sim", "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump(faults, f)
        os.replace(path + ".tmp", path)


@pytest.fixture(scope="session")
def host_keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    paths = []
    for n in ("a", "b"):
        key = asyncssh.generate_private_key("ssh-rsa", key_size=2048)
        key.write_private_key(str(d / n))
        paths.append(str(d / n))
    return paths


@pytest.fixture
def start(tmp_path, host_keys):
    procs = []

    def run(*extra, sample="home"):
        root = str(tmp_path / ("root%d" % len(procs)))
        cmd = ["/usr/bin/python3", SIMULATOR, "--root", root, "--listen", "127.0.0.1:0", "--user", USER,
               "--password", PASSWORD, "--host-key", host_keys[0]] + list(extra)
        if sample:
            cmd += ["--sample", sample]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(proc)
        line = proc.stdout.readline()
        m = re.match(r"simulator listening on 127\.0\.0\.1:(\d+) \(root (.*)\)$", line.strip())
        assert m, (line, proc.stderr.read() if proc.poll() is not None else "")
        return Sim(root, proc, int(m.group(1)))

    yield run
    for p in procs:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def connect(sim, password=PASSWORD, user=USER, **kw):
    return asyncssh.connect("127.0.0.1", sim.port, username=user, password=password,
                            known_hosts=None, client_keys=None, agent_path=None,
                            preferred_auth="password", **kw)


def run(coro):
    return asyncio.run(coro)


async def console(sim, command, stdin=None, hold=0.0):
    """An exec channel: the command as the exec request, optional stdin text.
    With `hold` the channel is closed after that many seconds; without, the
    output is read to its end."""
    async with connect(sim) as conn:
        proc = await conn.create_process(command, encoding=None)
        if stdin:
            proc.stdin.write(stdin)
        out = b""
        try:
            if hold:  # what the console answered within that time
                await asyncio.sleep(hold)
                out = await asyncio.wait_for(proc.stdout.read(4096), 2)
            else:
                out = await asyncio.wait_for(proc.stdout.read(), 10)
        except (asyncio.TimeoutError, asyncssh.Error, OSError):
            pass
        proc.close()
    return out.decode("latin-1")


async def upload(sftp, path, data, mode=None):
    """Replace a file the way the tool does: temporary name, mode, posix rename."""
    tmp = path + ".wbtmp"
    async with sftp.open(tmp, "wb") as f:
        await f.write(data)
    if mode is not None:
        await sftp.chmod(tmp, mode)
    await sftp.posix_rename(tmp, path)


# ------------------------------------------------------------------ login, keys

def test_login_is_by_password_and_refusable(start, host_keys):
    sim = start()

    async def attempt(user, password):
        try:
            async with connect(sim, password=password, user=user) as conn:
                r = await conn.run("UPTIME")
                return "ok" if r.stdout else "no answer"
        except asyncssh.PermissionDenied:
            return "refused"

    cases = [(USER, PASSWORD, {}, "ok"),
             (USER, "wrong", {}, "refused"),
             ("root", PASSWORD, {}, "refused"),
             (USER, PASSWORD, {"refuse_login": True}, "refused"),
             (USER, PASSWORD, {"refuse_login": False}, "ok")]
    for user, password, faults, want in cases:
        if faults:
            sim.set_faults(faults)
        assert run(attempt(user, password)) == want, (user, password, faults)


def test_host_key_changes_when_switched(start, host_keys):
    sim = start()

    async def key():
        async with connect(sim) as conn:
            return conn.get_server_host_key().get_fingerprint()

    first = run(key())
    n = len(sim.events())
    sim.set_faults({"host_key": host_keys[1]})
    sim.wait_event("host-key-changed", n)
    second = run(key())
    assert first != second
    assert second == asyncssh.read_private_key(host_keys[1]).get_fingerprint()


@pytest.mark.parametrize("legacy,cases", [
    (True, [({}, True),
            ({"kex_algs": ["diffie-hellman-group14-sha1"], "server_host_key_algs": ["ssh-rsa"]}, True),
            ({"kex_algs": ["curve25519-sha256"]}, False),
            ({"kex_algs": ["diffie-hellman-group14-sha256"]}, False),
            ({"server_host_key_algs": ["rsa-sha2-256"]}, False)]),
    (False, [({"kex_algs": ["curve25519-sha256"], "server_host_key_algs": ["rsa-sha2-256"]}, True),
             ({}, True)]),
])
def test_legacy_processor_offers_only_old_algorithms(start, legacy, cases):
    sim = start(*(["--legacy"] if legacy else []))

    async def attempt(client_algs):
        try:
            async with connect(sim, **client_algs) as conn:
                return (await conn.run("UPTIME")).stdout != ""
        except (asyncssh.KeyExchangeFailed, asyncssh.DisconnectError):
            return False

    for client_algs, connects in cases:
        assert run(attempt(client_algs)) is connects, client_algs


# ----------------------------------------------------------------------- SFTP

def test_sftp_replace_in_place_keeps_mode_and_refuses_plain_rename_over_file(start):
    sim = start()
    new = b'{"$id":"1","devices":{}}'

    async def go():
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            async with sftp.open(DEV, "rb") as f:
                before = await f.read()
            attrs = await sftp.stat(DEV)
            await upload(sftp, DEV, new, mode=attrs.permissions & 0o7777)
            after = await sftp.stat(DEV)
            async with sftp.open(DEV, "rb") as f:
                content = await f.read()
            # plain rename: refused over an existing file, fine onto a new name
            async with sftp.open(DEV + ".wbtmp", "wb") as f:
                await f.write(b"x")
            with pytest.raises(asyncssh.SFTPFailure):
                await sftp.rename(DEV + ".wbtmp", DEV)
            await sftp.rename(DEV + ".wbtmp", DEV + ".other")
            names = await sftp.listdir("/user/Data/Configuration")
            # setstat: mode with set-group-id, and times
            await sftp.chmod(DEV + ".other", 0o2775)
            await sftp.utime(DEV + ".other", (1_600_000_000, 1_600_000_000))
            other = await sftp.stat(DEV + ".other")
            return before, attrs, after, content, names, other

    before, attrs, after, content, names, other = run(go())
    assert before == open(os.path.join(HERE, "samples/home/user/Data/Configuration/Devices.cfg"), "rb").read()
    assert attrs.permissions & 0o7777 == 0o664
    assert after.permissions & 0o7777 == 0o664 and content == new
    assert "Devices.cfg.wbtmp" not in names and "Devices.cfg.other" in names
    assert other.permissions & 0o7777 == 0o2775 and other.mtime == 1_600_000_000
    assert os.stat(sim.local(DEV + ".other")).st_mode & 0o7777 == 0o2775


@pytest.mark.parametrize("policy,outcome", [("allow", "changed"), ("deny", "refused")])
def test_owner_change_follows_the_account_policy(start, policy, outcome):
    sim = start("--chown", policy)

    async def go():
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            try:
                await sftp.chown(CFG, 4321, 4321)
            except asyncssh.SFTPPermissionDenied:
                return "refused"
            # a change to the owner the file already has is always allowed
            st = os.stat(sim.local(CFG))
            await sftp.chown(CFG, st.st_uid, st.st_gid)
            return "changed"

    before = os.stat(sim.local(CFG)).st_uid
    assert run(go()) == outcome
    assert os.stat(sim.local(CFG)).st_uid == (4321 if outcome == "changed" else before)


def test_paths_stay_inside_the_root(start, tmp_path):
    sim = start()
    outside = tmp_path / "outside.txt"
    outside.write_text("secret")
    os.symlink(str(outside), sim.local("/user/Data/escape"))

    async def go():
        results = {}
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            for label, coro in [
                ("dotdot", lambda: sftp.stat("/../../../" + str(outside))),
                ("symlink", lambda: sftp.open("/user/Data/escape", "rb")),
                ("control", lambda: sftp.open("/.sim/faults.json", "wb")),
                ("make-link", lambda: sftp.symlink("/etc/passwd", "/user/Data/pw")),
            ]:
                try:
                    await coro()
                    results[label] = "allowed"
                except (asyncssh.SFTPError) as e:
                    results[label] = type(e).__name__
            results["root"] = sorted(await sftp.listdir("/"))
        return results

    r = run(go())
    assert r["dotdot"] == "SFTPNoSuchFile"
    assert r["symlink"] == "SFTPPermissionDenied"
    assert r["control"] == "SFTPPermissionDenied"
    assert r["make-link"] == "SFTPOpUnsupported"
    assert r["root"] == [".", "..", "user"]
    assert not os.path.exists(sim.local("/user/Data/pw"))


# -------------------------------------------------------------------- console

def test_console_commands(start):
    sim = start("--initial-uptime", str(2 * 86400 + 5 * 3600), *FAST)
    line = re.compile(r"The system has been running for 2 days, 05:\d\d:\d\d\.\d\d\r\n\Z")
    for command, stdin in [("UPTIME", None), ("", b"UPTIME\n"), ("UPTIME", b"UPTIME\n")]:
        out = run(console(sim, command, stdin))
        assert line.match(out), (command, stdin, out)
    for command in ["reboot", "uptime", "Reboot", "REBOOT NOW"]:
        assert run(console(sim, command)) == "Bad or Incomplete Command\r\n"
    assert [e for e in sim.events() if e[0].startswith("reboot")] == []


def test_reboot_dropped_when_its_channel_closes_too_soon(start):
    sim = start("--reboot-dwell", "5", "--console-linger", "0.1")
    n = len(sim.events())
    assert run(console(sim, "REBOOT", hold=0.1)) == "Rebooting system. Please wait...\r\n"
    sim.wait_event("reboot-dropped", n)
    assert not [e for e in sim.events() if e[0] == "reboot-requested"]


def _break_schedule(climate, sftp_files):
    sftp_files["remove"] = "%s/ClimateScheduler_%d.dat" % (SCHED, HOME_LOAD)
    return climate


def _dangling_ref(climate, sftp_files):
    dev = next(v for k, v in climate["devices"].items() if not k.startswith("$"))
    dev["load"] = {"$ref": "99999"}
    return climate


def _twice_used_id(climate, sftp_files):
    climate["rooms"]["$id"] = climate["devices"]["$id"]
    return climate


def _new_load_with_schedule(climate, sftp_files):
    climate["loads"]["60001"] = {"$id": "900", "ID": 60001, "parentDeviceID": 0,
                                 "assignedRoomID": 0, "name": "新负载"}
    sftp_files["add"] = ("%s/ClimateScheduler_60001.dat" % SCHED, dump(
        {"$id": "1", "$type": "Crestron.Seawolf.ClimateSchedulerSerializationTarget, Crestron.Seawolf",
         "associatedLoadID": 60001, "fileVersion": None,
         "scheduledEvents": {"$id": "2"}, "SchemaVersion": 1}))
    return climate


@pytest.mark.parametrize("change,loads", [
    (_new_load_with_schedule, True),
    (_break_schedule, False),
    (_dangling_ref, False),
    (_twice_used_id, False),
])
def test_reboot_loads_or_falls_back_to_snapshot(start, change, loads):
    sim = start(*FAST)
    lkg = sim.local(LKG + "/LKG-CURRENT")
    lkg_before = os.stat(lkg).st_mtime
    snapshot = open(os.path.join(lkg, "Configuration/ClimateSystem.cfg"), "rb").read()

    async def write_and_reboot():
        async with connect(sim) as conn:
            async with conn.start_sftp_client() as sftp:
                async with sftp.open(CFG, "rb") as f:
                    climate = json.loads((await f.read()).decode("utf-8"))
                files = {}
                written = dump(change(climate, files))
                await upload(sftp, CFG, written)
                if "remove" in files:
                    await sftp.remove(files["remove"])
                if "add" in files:
                    async with sftp.open(files["add"][0], "wb") as f:
                        await f.write(files["add"][1])
            proc = await conn.create_process("REBOOT", encoding=None)
            # the processor drops the link on its own
            await asyncio.wait_for(conn.wait_closed(), 30)
            proc.close()
        try:
            async with connect(sim):
                refused = False
        except OSError:
            refused = True
        return written, refused

    written, refused = run(write_and_reboot())
    assert refused, "connections are refused while the processor starts"
    sim.wait_event("up")
    assert run(console(sim, "UPTIME")).startswith("The system has been running for 0 days, 00:00:")

    now_cfg = open(sim.local(CFG), "rb").read()
    failed = [n for n in os.listdir(sim.local(LKG)) if n.startswith("CURRENT-FAILED")]
    if loads:
        assert now_cfg == written
        assert open(os.path.join(lkg, "Configuration/ClimateSystem.cfg"), "rb").read() == written
        assert os.stat(lkg).st_mtime > lkg_before + 1
        assert failed == []
    else:
        assert now_cfg == snapshot
        assert os.path.exists(sim.local("%s/ClimateScheduler_%d.dat" % (SCHED, HOME_LOAD)))
        assert os.stat(lkg).st_mtime == lkg_before
        assert len(failed) == 1
        reason = open(sim.local("%s/%s/reason.txt" % (LKG, failed[0])), encoding="utf-8").read()
        assert reason.strip()
        assert os.stat(sim.local(CFG)).st_mode & 0o7777 == 0o664


# --------------------------------------------------------------------- faults

@pytest.mark.parametrize("fault,mode,kept_on", [
    ("revert_devices", "once", [False, True]),
    ("revert_devices", "always", [False, False]),
    ("revert_gateway", "once", [False, True]),
    ("revert_gateway", "always", [False, False]),
])
def test_platform_puts_registry_back_after_a_write(start, fault, mode, kept_on):
    sim = start()
    sim.set_faults({fault: mode})
    path = DEV if fault == "revert_devices" else SYS
    original = open(sim.local(path), "rb").read()
    doc = json.loads(original)
    if fault == "revert_devices":
        doc["devices"]["60001"] = {"$id": "9000", "ID": 60001, "name": "客厅-2",
                                   "parentDeviceID": -8, "baseModel": "BACnet-TSTAT"}
    else:
        doc["gateways"]["-8"]["ChildDeviceIds"].append(60001)
        doc["LargestDistributedGlobalId"] = 60002
    new = dump(doc)

    async def write_twice():
        seen = []
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            for _ in kept_on:
                await upload(sftp, path, new, mode=0o664)
                async with sftp.open(path, "rb") as f:
                    seen.append(json.loads(await f.read()))
        return seen

    for kept, got in zip(kept_on, run(write_twice())):
        if fault == "revert_devices":
            assert ("60001" in got["devices"]) is kept
        else:
            assert (60001 in got["gateways"]["-8"]["ChildDeviceIds"]) is kept
            assert got["LargestDistributedGlobalId"] == 60002
    assert os.stat(sim.local(path)).st_mode & 0o7777 == 0o664


@pytest.mark.parametrize("direction", ["write", "read"])
def test_link_cut_after_bytes(start, direction):
    sim = start()
    sim.set_faults({"cut_after_bytes": 1000})
    target = sim.local(DEV)
    before = open(target, "rb").read()
    assert len(before) > 1000

    async def transfer():
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            if direction == "write":
                async with sftp.open(DEV + ".wbtmp", "wb") as f:
                    await f.write(b"y" * 5000)
            else:
                async with sftp.open(DEV, "rb") as f:
                    await f.read()

    with pytest.raises((asyncssh.Error, OSError)):
        run(transfer())
    assert "link-cut" in [e[0] for e in sim.events()]
    assert open(target, "rb").read() == before
    if direction == "write":
        assert os.path.getsize(target + ".wbtmp") == 1000
    sim.set_faults({})

    async def read_all():
        async with connect(sim) as conn, conn.start_sftp_client() as sftp:
            async with sftp.open(DEV, "rb") as f:
                return await f.read()

    assert run(read_all()) == before


def test_empty_sample_has_no_gateway_and_loads(start):
    sim = start("--reboot-dwell", "0.1", "--reboot-drop-after", "0.1", "--reboot-down", "0.3",
                sample="empty")
    devices = json.loads(open(sim.local(DEV), "rb").read())
    assert "-8" not in devices["devices"]
    assert not os.path.exists(sim.local(SCHED))
    run(console(sim, "REBOOT", hold=0.4))
    assert sim.wait_event("up") == ""
    assert "boot-ok" in [e[0] for e in sim.events()]
