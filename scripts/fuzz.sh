#!/usr/bin/env bash
# Builds the packed-stream fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build/fuzz/ and runs it for a short while from
# a small generated seed corpus. Fails when the target crashes.
#   FUZZ_SECONDS  how long to run (default 30)
#   extra arguments go to libFuzzer, e.g.  bash scripts/fuzz.sh -jobs=2
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/build/fuzz"
secs="${FUZZ_SECONDS:-30}"
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

clang++ -std=c++17 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" "$top/tests/fuzz/packedstream_fuzz.cpp" "$top/sync/packedstream.cpp" -lz \
  -o "$out/packedstream_fuzz"

# Seeds: well-formed streams and the damaged shapes the reader must survive.
python3 - "$out/seeds" <<'PY'
import os, struct, sys, zlib
out = sys.argv[1]
def entry(name, data, stream=None):
    n = name.encode()
    z = zlib.compress(data, 9) if stream is None else stream
    return struct.pack('<i', len(n)) + n + struct.pack('<i', len(data)) + z
def packed(*entries, count=None):
    return struct.pack('<i', len(entries) if count is None else count) + b''.join(entries)
rows = b''.join(b'%d\tartikal %d\t\\N\n' % (i, i * 7) for i in range(200))
seeds = {
    'two_first_empty': packed(entry('rep___7_1_a.txt', b''), entry('rep___7_1_b.txt', rows)),
    'one': packed(entry('rep___7_1_c.txt', b'1\t2\n')),
    'lying_count': packed(entry('a.txt', b'abc'), count=9),
    'unsafe_names': packed(entry('../x.txt', b'a'), entry('a/b', b'b'), entry('', b''), entry('ok.txt', b'c')),
    'truncated': packed(entry('t.txt', rows))[:-40],
    'too_long': packed(entry('l.txt', b'ab', zlib.compress(b'abcdef'))),
    'empty': b'',
}
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
PY

log="$out/fuzz.log"
if "$out/packedstream_fuzz" -max_total_time="$secs" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$@" "$out/corpus" "$out/seeds" >"$log" 2>&1; then
  echo "fuzz: packedstream_fuzz ran ${secs}s without a crash ($(find "$out/corpus" -type f | wc -l) inputs in build/fuzz/corpus)"
else
  tail -n 60 "$log"
  echo "fuzz: packedstream_fuzz FAILED; the crashing input is in $out/artifacts/" >&2
  exit 1
fi
