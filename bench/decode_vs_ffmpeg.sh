#!/bin/sh
# Per-picture decoding speed against ffmpeg: bench/decode_bench (counting
# pass plus a decode of every picture, no files) and `ffmpeg -threads 1`
# decoding every frame to nothing, run one after the other on the same
# stream, repeated; prints the median times and the ratio. The times are
# processor time (user + system, from /usr/bin/time) where that is
# installed, which a machine shared with other work disturbs less than wall
# time; wall time otherwise.
#
#   sh bench/decode_vs_ffmpeg.sh [STREAM...]     default: the bench/data streams
#   REPEATS=7 BUILD=build OTHER=/path/to/decode_bench sh bench/decode_vs_ffmpeg.sh
# OTHER adds a column for a second decode_bench (an earlier build, say).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
bench="$build/bench/decode_bench"
repeats=${REPEATS:-5}
other=${OTHER:-}
[ -x "$bench" ] || { echo "no $bench: build the Release tree first (make)" >&2; exit 1; }
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not installed" >&2; exit 1; }
if [ $# -eq 0 ]; then
  set --
  for s in intra-720x576.m2v ipb-720x576.m2v hd-interlaced-1920x1080.m2v; do
    [ -s "$root/bench/data/$s" ] && set -- "$@" "$root/bench/data/$s"
  done
fi

now() { date +%s%N; }
if [ -x /usr/bin/time ]; then
  kind="processor time"
  seconds() {
    /usr/bin/time -f '%U %S' -o "$tmp" "$@" >/dev/null 2>&1
    awk '{ printf "%d", ($1 + $2) * 1e9 }' "$tmp"
  }
else
  kind="wall time"
  seconds() { t0=$(now); "$@" >/dev/null 2>&1; t1=$(now); echo $((t1 - t0)); }
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
median() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f", a[int((NR + 1) / 2)] / 1e9 }'; }

printf '%-30s %9s %9s %9s %8s\n' stream quorvid "${other:+other}" ffmpeg ratio
for s in "$@"; do
  q="" o="" f=""
  i=0
  while [ "$i" -lt "$repeats" ]; do
    q="$q $(seconds "$bench" "$s")"
    [ -n "$other" ] && o="$o $(seconds "$other" "$s")"
    f="$f $(seconds ffmpeg -nostdin -threads 1 -i "$s" -f null -)"
    i=$((i + 1))
  done
  mq=$(echo "$q" | median)
  mf=$(echo "$f" | median)
  mo=""
  [ -n "$other" ] && mo=$(echo "$o" | median)
  printf '%-30s %9s %9s %9s %7.2fx\n' "$(basename "$s")" "$mq" "$mo" "$mf" \
    "$(awk -v a="$mq" -v b="$mf" 'BEGIN { print b / a }')"
done
echo "(medians of $repeats runs, $kind in seconds; ratio: ffmpeg time / quorvid time)"
