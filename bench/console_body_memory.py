#!/usr/bin/python3
"""What a large request body costs the console in memory, by hand (not a test):

    /usr/bin/python3 bench/console_body_memory.py BUILD_DIR [--rounds N]

Starts `klimora --no-browser` from BUILD_DIR/bin, connects it to a simulator
serving the sample processor, and posts /api/preview bodies just under the
16 MiB limit, of each shape a request may take (long texts: a "names" list of
125,000 texts; many values: an "assign" list of 249,000 long numbers), first
one alone and then 8 at once on 8 connections. Around each it reads the
console's resident memory from /proc/PID/status: the peak (VmHWM, reset before
each post through /proc/PID/clear_refs) and, once the replies are in, VmRSS.

Targets: the peak above the console's memory just before the posts is at
most 10 times the bytes of the bodies in flight, and VmRSS after the posts
is back within 16 MB of the connected console's. Only a Release build's
figures count: the sanitizers' allocator keeps freed memory on purpose. Loopback only; it stops by itself.
"""
import argparse
import http.client
import json
import os
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
from console_bench import PASSWORD, Console, start_simulator  # noqa: E402  (beside this file)
from support import stop_process  # noqa: E402  (console_bench put tests/e2e on the path)

LIMIT = 16 * 1024 * 1024
AT_ONCE = 8


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for %d" % (field, pid))


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # the peak resident set starts again from the current one


def texts_body(session):
    head = '{"session":%s,"zones":16,"names":[' % json.dumps(session)
    item = '"' + "名" * 40 + "x" * 3 + '",'  # 125 bytes and a comma
    n = (LIMIT - len(head) - 64) // len(item.encode("utf-8"))
    body = (head + item * n).rstrip(",") + "]}"
    return body.encode("utf-8")


def numbers_body(session):
    head = '{"session":%s,"zones":16,"assign":[' % json.dumps(session)
    item = "52001." + "0" * 58 + ","  # 65 bytes
    n = min(248000, (LIMIT - len(head) - 64) // len(item))
    body = (head + item * n).rstrip(",") + "]}"
    return body.encode("utf-8")


def post(port, key, body, replies):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    headers = {"Content-Type": "application/json", "X-Klimora-Key": key}
    c.request("POST", "/api/preview", body, headers)
    r = c.getresponse()
    replies.append((r.status, r.read()[:200]))
    c.close()


def measure(console, body, count):
    pid = console.proc.pid
    reset_peak(pid)
    before = status_kb(pid, "VmRSS")
    replies = []
    threads = [threading.Thread(target=post, args=(console.port, console.key, body, replies)) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kb(pid, "VmHWM")
    time.sleep(0.5)
    after = status_kb(pid, "VmRSS")
    return before, peak, after, replies


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build_dir")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    klimora = os.path.join(a.build_dir, "bin", "klimora")
    if not os.access(klimora, os.X_OK):
        sys.exit("no klimora in %s/bin" % a.build_dir)
    print("load: %s" % open("/proc/loadavg").read().strip())
    with tempfile.TemporaryDirectory(prefix="klimora-body-memory-") as tmp:
        sim, host, _ = start_simulator(tmp, os.path.join(SOURCE_DIR, "sim", "samples", "home"))
        app = os.path.join(tmp, "app")
        os.makedirs(app)
        console = Console(klimora, app)
        try:
            reply = console.post("connect", {"host": host, "user": "admin", "password": PASSWORD})
            if not reply.get("ok"):
                raise RuntimeError("connect: %r" % reply)
            console.conn.close()
            time.sleep(0.5)
            connected = status_kb(console.proc.pid, "VmRSS")
            print("connected console: VmRSS %.1f MB" % (connected / 1024))
            print("\n%-34s %9s %13s %11s %13s" % ("posts", "body MB", "peak - before", "peak/bodies", "VmRSS after"))
            worst_ratio, worst_after = 0.0, 0
            for shape, make in (("texts", texts_body), ("numbers", numbers_body)):
                body = make(console.session)
                for count in (1, AT_ONCE):
                    best = None
                    for _ in range(a.rounds):
                        before, peak, after, replies = measure(console, body, count)
                        if any(status != 200 for status, _ in replies):
                            raise RuntimeError("a post was refused: %r" % replies[0:1])
                        if best is None or peak < best[1]:
                            best = (before, peak, after)
                    before, peak, after = best
                    ratio = (peak - before) * 1024 / (count * len(body))
                    worst_ratio = max(worst_ratio, ratio)
                    worst_after = max(worst_after, after - connected)
                    print("%-34s %9.1f %10.1f MB %10.2fx %10.1f MB" % (
                        "%s, %d at once" % (shape, count), len(body) / 2**20, (peak - before) / 1024, ratio,
                        after / 1024))
            print("\nworst peak per body byte: %.2fx (target <= 10x)" % worst_ratio)
            print("most kept after the posts: %.1f MB over the connected console (target <= 16 MB)"
                  % (worst_after / 1024))
        finally:
            console.stop()
            stop_process(sim)


if __name__ == "__main__":
    main()
