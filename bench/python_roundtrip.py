"""The reference the benchmarks hold our JSON work against: /usr/bin/python3's
json.loads + json.dumps (compact, ensure_ascii=False) over the same files,
the bytes read before the clock starts, best of N rounds. The clock is the
wall clock, or with cpu=True the process's CPU time (for a comparison with
our CPU time, which a busy machine does not inflate either)."""

import subprocess

SCRIPT = (
    "import json,sys,time\n"
    "clock=time.process_time if sys.argv[1]=='cpu' else time.perf_counter\n"
    "raw=[open(p,'rb').read() for p in sys.argv[3:]]\n"
    "best=1e9\n"
    "for _ in range(int(sys.argv[2])):\n"
    " t0=clock()\n"
    " docs=[json.loads(r.decode('utf-8')) for r in raw]\n"
    " out=[json.dumps(d,ensure_ascii=False,separators=(',',':')) for d in docs]\n"
    " best=min(best,clock()-t0)\n"
    "print(best)\n")


def python_roundtrip_seconds(paths, rounds, cpu=False):
    """Seconds of Python's best round over `paths` (CPU seconds with cpu=True)."""
    out = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, "cpu" if cpu else "wall", str(rounds)] + list(paths),
                         check=True, capture_output=True, text=True).stdout
    return float(out)
