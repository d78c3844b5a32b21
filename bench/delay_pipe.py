#!/usr/bin/python3
"""A slow line for a server on a pipe: starts PROGRAM with ARGS and relays
its standard input and output, holding every chunk DELAY_MS milliseconds in
each direction, in order.

    delay_pipe.py [-lLEVEL] DELAY_MS PROGRAM [ARG ...]

link_bench.py puts it in front of OpenSSH's sftp-server for both our link
and OpenSSH's `sftp -D`, so that both cross the same delay. A log level
before DELAY_MS (our pipe stream starts its server with one) goes to PROGRAM.
"""
import os
import queue
import subprocess
import sys
import threading
import time


def relay(src_fd, dst_fd, delay, on_end):
    q = queue.Queue()

    def send():
        while True:
            due, data = q.get()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                on_end()
                return
            view = memoryview(data)
            while view:
                try:
                    n = os.write(dst_fd, view)
                except OSError:
                    on_end()
                    return
                view = view[n:]

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    while True:
        try:
            data = os.read(src_fd, 262144)
        except OSError:
            data = b""
        q.put((time.monotonic() + delay, data))
        if not data:
            break
    sender.join()


def main():
    args = sys.argv[1:]
    level = []
    while args and args[0].startswith("-l"):
        level.append(args.pop(0))
    if len(args) < 2:
        sys.exit("usage: delay_pipe.py [-lLEVEL] DELAY_MS PROGRAM [ARG ...]")
    delay = float(args[0]) / 1000.0
    child = subprocess.Popen(args[1:2] + level + args[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def close_child_input():
        try:
            child.stdin.close()
        except OSError:
            pass

    up = threading.Thread(target=relay, args=(0, child.stdin.fileno(), delay, close_child_input), daemon=True)
    up.start()
    relay(child.stdout.fileno(), 1, delay, lambda: None)
    child.wait()


if __name__ == "__main__":
    main()
