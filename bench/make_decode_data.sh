#!/bin/sh
# Makes the streams of the decoding benchmarks in bench/data/ (not tracked):
# 720x576 MPEG-2, 10 seconds, intra-only at 25 Mbit/s and I/P/B at a
# broadcast rate of 6 Mbit/s; 1920x1080 interlaced I/P/B (field DCT and
# field motion, top field first), 10 seconds at 15 Mbit/s. Needs ffmpeg.
set -eu
out="$(cd "$(dirname "$0")" && pwd)/data"
mkdir -p "$out"
FF="ffmpeg -hide_banner -loglevel error -y"
SRC="-f lavfi -i mandelbrot=size=720x576:rate=25 -t 10"
[ -s "$out/intra-720x576.m2v" ] ||
  $FF $SRC -c:v mpeg2video -g 1 -b:v 25M -maxrate 25M -bufsize 4M -f mpeg2video "$out/intra-720x576.m2v"
[ -s "$out/ipb-720x576.m2v" ] ||
  $FF $SRC -c:v mpeg2video -g 12 -bf 2 -b:v 6M -maxrate 9M -bufsize 1835k -f mpeg2video "$out/ipb-720x576.m2v"
[ -s "$out/hd-interlaced-1920x1080.m2v" ] ||
  $FF -f lavfi -i mandelbrot=size=1920x1080:rate=25 -t 10 -c:v mpeg2video -g 12 -bf 2 -b:v 15M \
    -maxrate 20M -bufsize 9781k -flags +ilme+ildct -top 1 -f mpeg2video "$out/hd-interlaced-1920x1080.m2v"
ls -l "$out"
