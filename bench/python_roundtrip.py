"""The reference the benchmarks hold our JSON work against: /usr/bin/python3's
json.loads + json.dumps (compact, ensure_ascii=False) over the same files,
the bytes read before the clock starts, best of N rounds."""

import subprocess

SCRIPT = (
    "import json,sys,time\n"
    "raw=[open(p,'rb').read() for p in sys.argv[2:]]\n"
    "best=1e9\n"
    "for _ in range(int(sys.argv[1])):\n"
    " t0=time.perf_counter()\n"
    " docs=[json.loads(r.decode('utf-8')) for r in raw]\n"
    " out=[json.dumps(d,ensure_ascii=False,separators=(',',':')) for d in docs]\n"
    " best=min(best,time.perf_counter()-t0)\n"
    "print(best)\n")


def python_roundtrip_seconds(paths, rounds):
    """Seconds of Python's best round over `paths`."""
    out = subprocess.run(["/usr/bin/python3", "-c", SCRIPT, str(rounds)] + list(paths),
                         check=True, capture_output=True, text=True).stdout
    return float(out)
