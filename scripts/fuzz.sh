#!/bin/sh
# Fuzzes the JSON reader and writers, then the BACnet decoder, each for a
# bounded time: builds the libFuzzer targets with clang in a build directory
# of their own (build-fuzz/) and runs them from corpora seeded with the sample
# processors' documents and with BACnet replies as devices send them.
#   scripts/fuzz.sh [SECONDS] [json|bacnet]   (default 60 each, both)
# Findings land in build-fuzz/findings/; the exit status is non-zero when the
# run found a fault. Not part of the default test run.
set -eu
seconds=${1:-60}
only=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
corpus=$build/corpus/json
findings=$build/findings

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (apt-get install clang)" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKLIMORA_FUZZ=ON -DKLIMORA_SANITIZE=OFF -DKLIMORA_TESTS=OFF -DKLIMORA_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target json_roundtrip_fuzz bacnet_decode_fuzz

mkdir -p "$corpus" "$findings"
# Seeds: every sample document, behind the byte that picks the UTF-8 treatment.
for f in "$root"/sim/samples/*/user/Data/*/*.cfg "$root"/sim/samples/*/user/Data/*/*.json; do
  [ -f "$f" ] || continue
  seed=$corpus/seed-$(echo "$f" | cksum | cut -d' ' -f1)
  [ -f "$seed" ] || { printf '\000'; cat "$f"; } > "$seed"
done

# BACnet seeds: an I-Am, a ReadProperty-ACK, a ReadPropertyMultiple-ACK with
# a value and an error, an Error, a Reject, an Abort and a routed I-Am.
bacnet_corpus=$build/corpus/bacnet
mkdir -p "$bacnet_corpus"
python3 - "$bacnet_corpus" <<'PY'
import os, sys
seeds = [
    "810b0013010010 00c40200003d213291002163".replace(" ", ""),
    "810a0017010030010c0c0000000519553e44429000003f",
    "810a002b010030010e0c000000101e29554e444290999a4f29674e91004f1f0c008027761e29555e9101911f5f1f",
    "810a000d010050010c9101911f",
    "810a00090100600509",
    "810a00090100710504",
    "810a00110108000501071000c40200003d",
]
for i, h in enumerate(seeds):
    b = bytearray.fromhex(h)
    b[2:4] = len(b).to_bytes(2, "big")  # the BVLC length
    with open(os.path.join(sys.argv[1], "seed-%d" % i), "wb") as f:
        f.write(b)
PY

cd "$findings"
status=0
if [ "$only" != bacnet ]; then
  "$build/bin/json_roundtrip_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -print_final_stats=1 "$corpus" || status=$?
fi
if [ "$only" != json ]; then
  "$build/bin/bacnet_decode_fuzz" -max_total_time="$seconds" -max_len=2048 -timeout=10 \
    -print_final_stats=1 "$bacnet_corpus" || status=$?
fi
exit $status
