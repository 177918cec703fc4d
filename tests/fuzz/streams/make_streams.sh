#!/bin/sh
# Makes the small seed streams of the fuzz corpus: tiny pictures, many
# groups of pictures in a few kilobytes, so that the decoding pass of one
# fuzz input is cut into several segments. Elementary streams, an MPEG-1
# system stream, program streams and transport streams. Needs ffmpeg; the
# output is committed (make_seeds.py takes it from here).
set -e
cd "$(dirname "$0")"
FF="ffmpeg -hide_banner -loglevel error -y"
SRC="-f lavfi -i testsrc2=size=32x32:rate=25"
SRC_IL="-f lavfi -i testsrc2=size=48x64:rate=25"
AUDIO="-f lavfi -i sine=frequency=440:sample_rate=22050"

$FF $SRC -frames:v 60 -c:v mpeg2video -q:v 6 -g 3 -bf 1 es_m2_gop3.m2v
$FF $SRC -frames:v 48 -c:v mpeg2video -q:v 4 -g 6 -bf 2 -flags +cgop -sc_threshold 1000000000 es_m2_closed.m2v
$FF $SRC_IL -frames:v 30 -c:v mpeg2video -q:v 8 -g 5 -bf 2 -flags +ilme+ildct -top 1 es_m2_interlaced.m2v
$FF $SRC -frames:v 60 -c:v mpeg1video -q:v 6 -g 4 -bf 2 es_m1_gop4.m1v
# long enough for early walkers between the targets
$FF -f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 240 -c:v mpeg2video -q:v 28 -g 3 -bf 1 es_m2_long.m2v
$FF $SRC -frames:v 40 -c:v mpeg1video -q:v 5 -g 4 -bf 1 -packetsize 400 -f mpeg sys_m1.mpg
$FF $SRC $AUDIO -frames:v 48 -t 1.9 -c:v mpeg2video -q:v 6 -g 4 -bf 2 -c:a mp2 -b:a 32k -f vob ps_m2_audio.vob
$FF $SRC -frames:v 60 -c:v mpeg2video -q:v 6 -g 3 -bf 1 -f vob ps_m2.vob
$FF $SRC -frames:v 40 -c:v mpeg2video -q:v 6 -g 4 -bf 2 -f mpegts ts_m2.ts
ls -l
