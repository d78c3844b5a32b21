#!/usr/bin/python3
"""Reads and writes the four documents of the large processor over a slow
line (a proxy that delays every segment by DELAY ms each way), once with our
link (link_bench) and once with OpenSSH's sftp, and prints the figures.

    /usr/bin/python3 bench/link_bench.py BUILD_DIR [--delay-ms 50] [--rounds 3]

BUILD_DIR holds bin/bench/link_bench (configure with -DKLIMORA_BENCH=ON).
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
USER = "bench"
PASSWORD = "Bench-Pass-5521"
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


def start_simulator(root):
    env = dict(os.environ, KLIMORA_BENCH_SIM_PASSWORD=PASSWORD)
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "sim/simulator.py"), "--root", root,
                          "--listen", "127.0.0.1:0", "--user", USER,
                          "--password-env", "KLIMORA_BENCH_SIM_PASSWORD"],
                         stdout=subprocess.PIPE, env=env, text=True)
    line = p.stdout.readline()
    if "listening on" not in line:
        p.kill()
        sys.exit("simulator did not start: " + line)
    port = int(line.split("listening on ")[1].split()[0].rsplit(":", 1)[1])
    return p, port


def openssh(port, tmp, batch_lines):
    askpass = os.path.join(tmp, "askpass.sh")
    with open(askpass, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$KLIMORA_BENCH_PASSWORD\"\n")
    os.chmod(askpass, 0o700)
    env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY=":0",
               KLIMORA_BENCH_PASSWORD=PASSWORD)
    cmd = ["sftp", "-q", "-P", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
           "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-F", "/dev/null",
           "%s@127.0.0.1" % USER]
    t = time.monotonic()
    subprocess.run(cmd, input="\n".join(batch_lines) + "\n", env=env, text=True, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    return time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--delay-ms", type=float, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    driver = os.path.join(a.build_dir, "bin/bench/link_bench")
    if not os.path.exists(driver):
        driver = os.path.join(a.build_dir, "bench/link_bench")
    tmp = tempfile.mkdtemp(prefix="klimora-link-bench-")
    try:
        subprocess.run(["/usr/bin/python3", os.path.join(SRC, "sim/make_sample.py"), "--preset", "large",
                        "--rooms", "400", "--devices", "9000", "--thermostats", "2500", "--seed", "7",
                        "--out", os.path.join(tmp, "root")], check=True, stdout=subprocess.DEVNULL)
        sim, sim_port = start_simulator(os.path.join(tmp, "root"))
        try:
            port = start_proxy(sim_port, a.delay_ms / 1000.0)
            size = sum(os.path.getsize(os.path.join(tmp, "root", d.lstrip("/"))) for d in DOCS)
            local = os.path.join(tmp, "local")
            os.makedirs(local)
            ours_r, ours_w, ssh_r, ssh_w = [], [], [], []
            for _ in range(a.rounds):
                env = dict(os.environ, KLIMORA_BENCH_PASSWORD=PASSWORD)
                out = subprocess.run([driver, "127.0.0.1:%d" % port, USER, os.path.join(tmp, "known_hosts")],
                                     env=env, check=True, capture_output=True, text=True).stdout.split()
                ours_r.append(float(out[1]))
                ours_w.append(float(out[3]))
                ssh_r.append(openssh(port, tmp, ["get %s %s/" % (d, local) for d in DOCS]))
                ssh_w.append(openssh(port, tmp, ["put %s/%s %s" % (local, os.path.basename(d), d) for d in DOCS]))
            print("four documents, %.1f MB, %.0f ms added each way, best of %d (connect and login included)"
                  % (size / 1e6, a.delay_ms, a.rounds))
            print("  read : link %.2f s   OpenSSH sftp %.2f s   ratio %.2f" % (min(ours_r), min(ssh_r),
                                                                            min(ours_r) / min(ssh_r)))
            print("  write: link %.2f s   OpenSSH sftp %.2f s   ratio %.2f  (link: upload with .wbtmp,"
                  " stat, fsetstat and rename per file)" % (min(ours_w), min(ssh_w), min(ours_w) / min(ssh_w)))
        finally:
            sim.terminate()
            sim.wait(10)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
