#!/bin/sh
# Makes the streams of the PNG benchmark in bench/data/ (not tracked), five
# frames each, at 720x576 and 1920x1080: a busy picture (a zooming Mandelbrot
# set with film-like grain, moving) and a simple synthetic one (testsrc2).
# Needs ffmpeg. Prints the stream names.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out_dir="$here/data"
mkdir -p "$out_dir"
for size in 720x576 1920x1080; do
  for kind in busy simple; do
    out="$out_dir/png-$kind-$size.m2v"
    if [ ! -s "$out" ]; then
      if [ "$kind" = busy ]; then
        src="mandelbrot=size=$size:rate=25,noise=alls=12:allf=t"
      else
        src="testsrc2=size=$size:rate=25"
      fi
      ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$src" -frames:v 5 \
        -c:v mpeg2video -q:v 2 -g 5 -f mpeg2video "$out.tmp"
      mv "$out.tmp" "$out"
    fi
    echo "$out"
  done
done
