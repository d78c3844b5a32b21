#!/usr/bin/python3
"""The console under a crowd of slow clients, by hand (not a test):

    /usr/bin/python3 bench/console_flood.py BUILD_DIR [--crowd N] [--seconds S]

Starts `klimora --no-browser`, opens N connections (default 1,100) that send
a request head one byte a second and never finish it (each one the console
closes comes back at once), and meanwhile times GET /api/health on fresh
connections, once a second for S seconds (default 15). Target: every answer
within 1 s, as on an idle console. Loopback only; it stops by itself.
"""
import argparse
import http.client
import os
import resource
import socket
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
from console_bench import Console  # noqa: E402  (beside this file)


def slow_head(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    s.send(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % port)
    return s


def health_seconds(port):
    t0 = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", "/api/health")
    r = c.getresponse()
    r.read()
    c.close()
    assert r.status == 200
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--crowd", type=int, default=1100)
    ap.add_argument("--seconds", type=int, default=15)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * args.crowd + 256)), hard))
    with tempfile.TemporaryDirectory() as app_dir:
        console = Console(os.path.join(args.build_dir, "bin", "klimora"), app_dir)
        try:
            crowd = [slow_head(console.port) for _ in range(args.crowd)]
            idle = health_seconds(console.port)
            times = []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                for i, s in enumerate(crowd):
                    try:
                        if s.send(b"a") == 1:
                            continue
                    except OSError:
                        pass
                    s.close()
                    crowd[i] = slow_head(console.port)
                times.append(health_seconds(console.port))
                time.sleep(max(0.0, 1.0 - times[-1]))
            for s in crowd:
                s.close()
            print("crowd of %d slow heads for %d s" % (args.crowd, args.seconds))
            print("health, idle console:   %.3f s" % idle)
            print("health under the crowd: worst %.3f s, median %.3f s (target <= 1 s)"
                  % (max(times), sorted(times)[len(times) // 2]))
        finally:
            console.stop()


if __name__ == "__main__":
    main()
