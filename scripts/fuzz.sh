#!/bin/sh
# Fuzzes the JSON reader and writers for a bounded time: builds the libFuzzer
# target with clang in a build directory of its own (build-fuzz/) and runs it
# from a corpus seeded with the sample processors' documents.
#   scripts/fuzz.sh [SECONDS]   (default 60)
# Findings land in build-fuzz/findings/; the exit status is non-zero when the
# run found a fault. Not part of the default test run.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
corpus=$build/corpus/json
findings=$build/findings

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (apt-get install clang)" >&2; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKLIMORA_FUZZ=ON -DKLIMORA_SANITIZE=OFF -DKLIMORA_TESTS=OFF -DKLIMORA_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target json_roundtrip_fuzz

mkdir -p "$corpus" "$findings"
# Seeds: every sample document, behind the byte that picks the UTF-8 treatment.
for f in "$root"/sim/samples/*/user/Data/*/*.cfg "$root"/sim/samples/*/user/Data/*/*.json; do
  [ -f "$f" ] || continue
  seed=$corpus/seed-$(echo "$f" | cksum | cut -d' ' -f1)
  [ -f "$seed" ] || { printf '\000'; cat "$f"; } > "$seed"
done

cd "$findings"
exec "$build/bin/json_roundtrip_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -print_final_stats=1 "$corpus"
