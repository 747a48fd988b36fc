#!/usr/bin/env bash
# Frames per second of velto over a lot of generated 640 x 480 frames, for
# `focus` and `match`: one process for the whole batch (on every core, and on
# one) against the shell loop that starts one process per frame.
#
#   bench/batch_bench.sh [VELTO [FRAMES [FORMAT]]]
#
# VELTO defaults to build/bench/tools/velto (cmake --preset bench && cmake
# --build --preset bench), FRAMES to 2000, FORMAT (bmp or png) to bmp. The
# frames are written by Python's PIL (/usr/bin/python3, python3-pil) into a
# temporary folder, removed at the end. Every run's output is checked against
# the one-process run before its time counts.
set -euo pipefail
velto=${1:-build/bench/tools/velto}
frames=${2:-2000}
format=${3:-bmp}
[ -x "$velto" ] || { echo "batch_bench: no velto program at $velto" >&2; exit 2; }
velto=$(cd "$(dirname "$velto")" && pwd)/$(basename "$velto")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" "$frames" "$format" <<'PY'
import sys, random
from PIL import Image
folder, count, fmt = sys.argv[1], int(sys.argv[2]), sys.argv[3]
random.seed(1)
W, H, T = 640, 480, 64
# A textured board, and a fiducial (a ring with a cross) planted once per frame.
board = Image.effect_noise((W, H), 24).point(lambda v: 60 + v // 3)
mark = Image.new('L', (T, T), 90)
px = mark.load()
for y in range(T):
    for x in range(T):
        r = ((x - 32) ** 2 + (y - 32) ** 2) ** 0.5
        if 20 <= r <= 27 or (abs(x - 32) < 3 and r < 20) or (abs(y - 32) < 3 and r < 20):
            px[x, y] = 220
mark.save(folder + '/template.' + fmt)
with open(folder + '/list.txt', 'w') as names:
    for i in range(count):
        frame = board.copy()
        frame.paste(mark, (random.randrange(0, W - T), random.randrange(0, H - T)))
        name = '%s/f%05d.%s' % (folder, i, fmt)
        frame.save(name)
        names.write(name + '\n')
PY

cores=$(nproc)
now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

bench() {  # NAME, then the velto arguments before the frames
  local name=$1; shift
  local t0 t1 batch single loop
  t0=$(now); "$velto" "$@" --jsonl -j "$cores" --files-from "$work/list.txt" > "$work/batch.jsonl" 2> /dev/null || true; t1=$(now)
  batch=$(/usr/bin/python3 -c "print(float('$t1') - float('$t0'))")
  t0=$(now); "$velto" "$@" --jsonl -j 1 --files-from "$work/list.txt" > "$work/single.jsonl" 2> /dev/null || true; t1=$(now)
  single=$(/usr/bin/python3 -c "print(float('$t1') - float('$t0'))")
  cmp -s "$work/batch.jsonl" "$work/single.jsonl" || { echo "batch_bench: $name: -j $cores and -j 1 differ" >&2; exit 1; }
  t0=$(now)
  while read -r frame; do "$velto" "$@" "$frame" --json > /dev/null 2>&1 || true; done < "$work/list.txt"
  t1=$(now)
  loop=$(/usr/bin/python3 -c "print(float('$t1') - float('$t0'))")
  [ "$(wc -l < "$work/batch.jsonl")" -eq "$frames" ] || { echo "batch_bench: $name: wrong line count" >&2; exit 1; }
  printf '%-6s %8s %14s %14s %16s %9s\n' "$name" "$frames" "$(rate "$frames" "$batch")" "$(rate "$frames" "$single")" \
    "$(rate "$frames" "$loop")" "$(/usr/bin/python3 -c "print('%.1fx' % (float('$loop') / float('$batch')))")"
}

echo "velto batches: $frames generated 640 x 480 $format frames, $cores cores (frames per second)"
printf '%-6s %8s %14s %14s %16s %9s\n' command frames "batch -j $cores" "batch -j 1" "process/frame" speedup
bench focus focus
bench match match --template "$work/template.$format" --level 2
