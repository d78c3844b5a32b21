#!/usr/bin/python3
"""Reads and writes the four documents of the large processor with our link
(link_bench) and with OpenSSH's sftp, without delay and over a slow line
(every chunk held DELAY ms each way), and prints the figures.

    /usr/bin/python3 bench/link_bench.py BUILD_DIR [--before OTHER_BUILD_DIR] [--delay-ms 50] [--rounds 3]
                                         [--server pipe|openssh|simulator]

BUILD_DIR holds bench/link_bench (configure with -DKLIMORA_BENCH=ON); with
--before another build's link_bench runs in the same rounds.

The server, by default (`pipe`), is OpenSSH's own sftp-server started by the
client on a pipe, as OpenSSH's regression tests do: our link speaks to it
through PipeStream, OpenSSH's sftp through `sftp -D`; the slow line is
delay_pipe.py between client and server. It needs no privileges and changes
nothing on the machine. `openssh` (the published figures) serves over a
private OpenSSH sshd on loopback with a delaying TCP proxy; it needs root and
scripts/bench-setup.sh run first. `simulator` uses sim/simulator.py.
Target: the link's read at most READ_TARGET x OpenSSH sftp's, without and
with the delay.
"""

import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from openssh_server import OpenSshServer  # noqa: E402

READ_TARGET = 0.8
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
DOCS = ["/user/Data/Configuration/ClimateSystem.cfg", "/user/Data/Configuration/Devices.cfg",
        "/user/Data/Configuration/SystemConfig.cfg", "/user/Data/Subsystem/Locations.json"]


def start_proxy(target_port, delay):
    """A TCP proxy on a free port that holds each chunk `delay` seconds, in order."""
    ready = threading.Event()
    box = {}

    async def pump(reader, writer):
        queue = asyncio.Queue()

        async def sender():
            while True:
                due, data = await queue.get()
                wait = due - asyncio.get_running_loop().time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()

        task = asyncio.ensure_future(sender())
        loop = asyncio.get_running_loop()
        try:
            while True:
                data = await reader.read(65536)
                await queue.put((loop.time() + delay, data or None))
                if not data:
                    break
        except OSError:
            await queue.put((loop.time(), None))
        try:
            await task
        except OSError:
            pass

    async def handle(client_r, client_w):
        try:
            server_r, server_w = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_w.close()
            return
        await asyncio.gather(pump(client_r, server_w), pump(server_r, client_w), return_exceptions=True)

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        box["port"] = server.sockets[0].getsockname()[1]
        ready.set()
        await asyncio.Event().wait()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait()
    return box["port"]


class Simulator:
    """sim/simulator.py serving a copy of the tree, as an alternative server."""

    def __init__(self, tree):
        self.tree = tree
        self.user = "bench"
        self.password = "bench-" + os.urandom(9).hex()

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="klimora-link-bench-sim-")
        self.root = os.path.join(self.tmp, "root")
        shutil.copytree(self.tree, self.root)
        env = dict(os.environ, KLIMORA_BENCH_SIM_PASSWORD=self.password)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "sim/simulator.py"), "--root", self.root,
                                      "--listen", "127.0.0.1:0", "--user", self.user,
                                      "--password-env", "KLIMORA_BENCH_SIM_PASSWORD"],
                                     stdout=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            self.proc.kill()
            sys.exit("simulator did not start: " + line)
        self.port = int(line.split("listening on ")[1].split()[0].rsplit(":", 1)[1])
        return self

    def doc_path(self, doc):
        return os.path.join(self.root, doc.lstrip("/"))

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False


class PipeServer:
    """OpenSSH's sftp-server on a pipe, started anew by each client, serving a
    copy of the tree (the writes land in the copy)."""

    def __init__(self, tree):
        self.tree = tree

    def __enter__(self):
        if not os.access(SFTP_SERVER, os.X_OK):
            sys.exit("no %s (Debian's openssh-sftp-server, installed by scripts/setup.sh)" % SFTP_SERVER)
        self.tmp = tempfile.mkdtemp(prefix="klimora-link-bench-pipe-")
        self.root = os.path.join(self.tmp, "root")
        shutil.copytree(os.path.join(self.tree, "user"), os.path.join(self.root, "user"))
        return self

    def doc_path(self, doc):
        return os.path.join(self.root, doc.lstrip("/"))

    def __exit__(self, *exc):
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False


def pipe_program(delay_ms):
    """The server command both clients start: the bare server, or the server
    behind the delaying relay."""
    if delay_ms == 0:
        return [SFTP_SERVER]
    return [os.path.join(HERE, "delay_pipe.py"), "%g" % delay_ms, SFTP_SERVER]


def large_processor():
    d = "/tmp/klimora-bench-large-x1"  # the same one the other benches generate
    if not os.path.exists(os.path.join(d, DOCS[0].lstrip("/"))):
        subprocess.run(["/usr/bin/python3", os.path.join(SRC, "sim/make_sample.py"), "--preset", "large",
                        "--rooms", "400", "--devices", "9000", "--thermostats", "2500", "--seed", "7", "--no-lkg",
                        "--out", d], check=True, stdout=subprocess.DEVNULL)
    return d


def openssh_pipe(program, batch_lines):
    t = time.monotonic()
    subprocess.run(["sftp", "-q", "-D", " ".join(program)], input="\n".join(batch_lines) + "\n", text=True,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    return time.monotonic() - t


def openssh(server, port, tmp, batch_lines):
    askpass = os.path.join(tmp, "askpass.sh")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$KLIMORA_BENCH_PASSWORD\"\n")
    os.chmod(askpass, 0o700)
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               KLIMORA_BENCH_PASSWORD=server.password)
    cmd = ["sftp", "-q", "-P", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
           "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-F", "/dev/null",
           "%s@127.0.0.1" % server.user]
    t = time.monotonic()
    subprocess.run(cmd, input="\n".join(batch_lines) + "\n", env=env, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    return time.monotonic() - t


def driver_of(build_dir):
    for rel in ("bin/bench/link_bench", "bench/link_bench"):
        p = os.path.join(build_dir, rel)
        if os.access(p, os.X_OK):
            return os.path.abspath(p)
    sys.exit("no link_bench in %s (configure with -DKLIMORA_BENCH=ON)" % build_dir)


def ours_pipe(driver, root, program):
    out = subprocess.run([driver, "--pipe", root] + program, check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[3])


def ours(driver, server, port, known_hosts):
    env = dict(os.environ, KLIMORA_BENCH_PASSWORD=server.password)
    out = subprocess.run([driver, "127.0.0.1:%d" % port, server.user, known_hosts],
                         env=env, check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), float(out[3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--before", help="another build directory whose link_bench runs in the same rounds")
    ap.add_argument("--delay-ms", type=float, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server", choices=["pipe", "openssh", "simulator"], default="pipe")
    a = ap.parse_args()
    drivers = [("link", driver_of(a.build_dir))]
    if a.before:
        drivers.insert(0, ("before", driver_of(a.before)))
    tmp = tempfile.mkdtemp(prefix="klimora-link-bench-")
    print("load: %s" % open("/proc/loadavg").read().strip())
    try:
        tree = large_processor()
        servers = {"pipe": PipeServer, "openssh": OpenSshServer, "simulator": Simulator}
        with servers[a.server](tree) as server:
            size = sum(os.path.getsize(server.doc_path(d)) for d in DOCS)
            local = os.path.join(tmp, "local")
            os.makedirs(local)
            lines = []
            for delay in (0.0, a.delay_ms):
                if a.server == "pipe":
                    program = pipe_program(delay)
                    remote = [server.doc_path(d) for d in DOCS]
                else:
                    port = server.port if delay == 0 else start_proxy(server.port, delay / 1000.0)
                    remote = DOCS
                times = {name: ([], []) for name, _ in drivers}
                ssh_r, ssh_w = [], []
                for _ in range(a.rounds):
                    for name, driver in drivers:
                        if a.server == "pipe":
                            r, w = ours_pipe(driver, server.root, program)
                        else:
                            r, w = ours(driver, server, port, os.path.join(tmp, "known_hosts"))
                        times[name][0].append(r)
                        times[name][1].append(w)
                    gets = ["get %s %s/" % (d, local) for d in remote]
                    puts = ["put %s/%s %s" % (local, os.path.basename(d), d) for d in remote]
                    if a.server == "pipe":
                        ssh_r.append(openssh_pipe(program, gets))
                        ssh_w.append(openssh_pipe(program, puts))
                    else:
                        ssh_r.append(openssh(server, port, tmp, gets))
                        ssh_w.append(openssh(server, port, tmp, puts))
                for what, k, ssh in (("read ", 0, min(ssh_r)), ("write", 1, min(ssh_w))):
                    cells = "   ".join("%s %.3f s (%.2f)" % (name, min(times[name][k]), min(times[name][k]) / ssh)
                                       for name, _ in drivers)
                    target = ("   target <= %.1f" % READ_TARGET) if k == 0 else ""
                    lines.append("  %5.0f ms  %s: OpenSSH sftp %.3f s   %s%s" % (delay, what, ssh, cells, target))
        where = {"pipe": "OpenSSH sftp-server on a pipe (session start included)",
                 "openssh": "OpenSSH sshd on loopback (connect and login included)",
                 "simulator": "the simulator on loopback (connect and login included)"}[a.server]
        print("four documents, %.1f MB, against %s, delay added each way, best of %d"
              " (ratio to OpenSSH sftp in brackets)" % (size / 1e6, where, a.rounds))
        print("\n".join(lines))
        print("  (write: link uploads to .wbtmp, stat, fsetstat and rename per file; sftp puts in place)")
        print("load: %s" % open("/proc/loadavg").read().strip())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
