#!/bin/sh
# Makes a large MPEG-2 video elementary stream for bench/startcode_bench:
# ten minutes of a 720x576 test pattern at 6 Mbit/s (about 430 MB), made
# longer by concatenating copies when a bigger file is asked for; and the
# same video in an MPEG-2 program stream (for the demultiplexer path, run
# the bench with -s).
#
#   bench/make_bench_data.sh [copies]
#
# The file lands in bench/data/ (not tracked). Needs ffmpeg.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out_dir="$here/data"
copies=${1:-1}
mkdir -p "$out_dir"
one="$out_dir/testsrc2-720x576-6M.m2v"
if [ ! -s "$one" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=720x576:rate=25 -t 600 \
    -c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 12 -bf 2 \
    -f mpeg2video "$one.tmp"
  mv "$one.tmp" "$one"
fi
ps="$out_dir/testsrc2-720x576-6M.mpg"
if [ ! -s "$ps" ]; then
  ffmpeg -hide_banner -loglevel error -y -f mpegvideo -i "$one" -c:v copy -f vob "$ps.tmp"
  mv "$ps.tmp" "$ps"
fi
# Two minutes of 1920x1080 interlaced video (field DCT and field motion
# allowed, top field first) at 15 Mbit/s, GOP 12: the busy, moving testsrc2
# pattern with a zooming mandelbrot set (made at 640x360, scaled) blended
# over it.
hd="$out_dir/testsrc2-mandel-1920x1080i-15M.m2v"
if [ ! -s "$hd" ]; then
  ffmpeg -hide_banner -loglevel error -y \
    -t 120 -f lavfi -i testsrc2=size=1920x1080:rate=25 \
    -t 120 -f lavfi -i mandelbrot=size=640x360:rate=25 \
    -filter_complex "[1:v]scale=1920:1080[m];[0:v][m]blend=all_mode=average,format=yuv420p" \
    -c:v mpeg2video -flags +ilme+ildct -top 1 -b:v 15M -maxrate 20M -bufsize 9781k \
    -g 12 -bf 2 -f mpeg2video "$hd.tmp"
  mv "$hd.tmp" "$hd"
fi
if [ "$copies" -gt 1 ]; then
  big="$out_dir/testsrc2-720x576-6M-x$copies.m2v"
  : > "$big.tmp"
  i=0
  while [ "$i" -lt "$copies" ]; do
    cat "$one" >> "$big.tmp"
    i=$((i + 1))
  done
  mv "$big.tmp" "$big"
  echo "$big"
else
  echo "$one"
fi
