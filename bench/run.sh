#!/bin/sh
# Runs the benchmarks against the Release build (build/, or $BUILD) and times
# the program against ffmpeg on 720x576 streams. Builds nothing: run `make`
# first. Makes the benchmark streams in bench/data/ when they are missing
# (needs ffmpeg). Benchmark programs that are not built are skipped.
#
#   sh bench/run.sh            all benchmarks
#   REPEATS=5 sh bench/run.sh  best of 5 for the timing comparison (default 3)
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${BUILD:-build}
bin="$build/quorvid"
benches="$build/bench"
data="$root/bench/data"
repeats=${REPEATS:-3}

if [ ! -x "$bin" ]; then
  echo "no $bin: build the Release tree first (make)" >&2
  exit 1
fi
mkdir -p "$data"
have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1

# --- data -------------------------------------------------------------------
intra="$data/intra-720x576.m2v"
ipb="$data/ipb-720x576.m2v"
if [ ! -s "$intra" ] || [ ! -s "$ipb" ]; then
  if [ -f bench/make_decode_data.sh ] && [ "$have_ffmpeg" = 1 ]; then
    echo "== making decoding benchmark streams"
    sh bench/make_decode_data.sh >/dev/null || echo "make_decode_data.sh failed" >&2
  elif [ "$have_ffmpeg" = 1 ]; then
    echo "== making decoding benchmark streams"
    src="-f lavfi -i mandelbrot=size=720x576:rate=25 -t 10"
    ffmpeg -nostdin -hide_banner -loglevel error -y $src -c:v mpeg2video -g 1 -b:v 25M \
      -maxrate 25M -bufsize 4M -f mpeg2video "$intra"
    ffmpeg -nostdin -hide_banner -loglevel error -y $src -c:v mpeg2video -g 12 -bf 2 -b:v 6M \
      -maxrate 9M -bufsize 1835k -f mpeg2video "$ipb"
  fi
fi
big=""
if [ -f bench/make_bench_data.sh ] && [ "$have_ffmpeg" = 1 ]; then
  echo "== making the large start-code benchmark stream (once; takes a while)"
  big=$(sh bench/make_bench_data.sh | tail -n 1) || big=""
fi
[ -n "$big" ] && [ ! -s "$big" ] && big=""
ps=""
[ -n "$big" ] && [ -s "${big%.m2v}.mpg" ] && ps="${big%.m2v}.mpg"

# --- benchmark programs -----------------------------------------------------
run_bench() {  # NAME ARGS...
  name=$1
  shift
  if [ -x "$benches/$name" ]; then
    echo "== $name $*"
    "$benches/$name" "$@" || echo "($name exited with status $?)"
  else
    echo "== $name: not built, skipped"
  fi
}

streams=""
for s in "$intra" "$ipb"; do [ -s "$s" ] && streams="$streams $s"; done

if [ -n "$big" ]; then
  run_bench startcode_bench "$big"
  [ -n "$ps" ] && run_bench startcode_bench "$ps" -s
else
  echo "== startcode_bench: no large stream (bench/make_bench_data.sh), skipped"
fi
# shellcheck disable=SC2086
[ -n "$streams" ] && run_bench count_bench $streams ${big:+"$big"}
# The same stream as a transport stream (made once from the large stream).
tsbig=""
if [ -n "$big" ]; then
  tsbig="${big%.m2v}.ts"
  if [ ! -s "$tsbig" ] && [ "$have_ffmpeg" = 1 ]; then
    echo "== making the large transport stream (once)"
    ffmpeg -nostdin -hide_banner -loglevel error -y -fflags +genpts -r 25 -i "$big" -c copy \
      -f mpegts "$tsbig" || rm -f "$tsbig"
  fi
  [ -s "$tsbig" ] || tsbig=""
fi
[ -n "$tsbig" ] && run_bench transport_bench -r "$repeats" "$tsbig" ${ps:+"$ps"} "$big"
for s in $streams; do run_bench decode_bench "$s"; done
run_bench idct_bench
run_bench recon_bench
run_bench output_bench

# PNG settings on the first frame of each PNG benchmark stream
png_ppms=""
if [ -x "$benches/png_bench" ] && [ "$have_ffmpeg" = 1 ]; then
  png_dir=$(mktemp -d)
  for s in $(sh bench/make_png_data.sh); do
    n=$(basename "$s" .m2v)
    "$bin" -q -b "$s" -o3 "$png_dir/$n-%d" && png_ppms="$png_ppms $png_dir/$n-0.ppm"
  done
  # shellcheck disable=SC2086
  run_bench png_bench $png_ppms
fi

# any benchmark program not named above runs without arguments
known=" startcode_bench count_bench transport_bench decode_bench idct_bench recon_bench output_bench png_bench "
if [ -d "$benches" ]; then
  for p in "$benches"/*; do
    n=$(basename "$p")
    [ -f "$p" ] && [ -x "$p" ] || continue
    case "$known" in *" $n "*) continue ;; esac
    run_bench "$n"
  done
fi

# --- the program against ffmpeg ------------------------------------------------
now() { date +%s%N; }

# best_of COMMAND...: prints the best wall time in seconds of $repeats runs
best_of() {
  best=""
  i=0
  while [ "$i" -lt "$repeats" ]; do
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    t=$((t1 - t0))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    i=$((i + 1))
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

if [ "$have_ffmpeg" = 1 ] && [ -n "$streams" ]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  echo "== quorvid against ffmpeg -threads 1 (best of $repeats, seconds)"
  printf '%-24s %7s %10s %10s %10s %10s\n' stream frames sample sample+yuv ffmpeg "ffmpeg f/s"
  for s in $streams; do
    frames=$("$bin" -b "$s" | sed -n 's/^Found \([0-9]*\) frames$/\1/p')
    a=$(best_of "$bin" -q -b "$s")
    b=$(best_of "$bin" -q -b "$s" -o0 "$out/f%d%c")
    c=$(best_of ffmpeg -nostdin -threads 1 -i "$s" -f null -)
    fps=$(awk -v n="${frames:-0}" -v t="$c" 'BEGIN { if (t > 0) printf "%.1f", n / t; else print "-" }')
    printf '%-24s %7s %10s %10s %10s %10s\n' "$(basename "$s")" "${frames:-?}" "$a" "$b" "$c" "$fps"
  done
  echo "(sample: the program's counting pass and sampled decode, no files;"
  echo " sample+yuv: the same writing the sampled frames as planar YUV;"
  echo " ffmpeg: a full single-threaded decode of every frame)"
  echo "== per-picture decoding against ffmpeg -threads 1"
  BUILD="$build" sh bench/decode_vs_ffmpeg.sh || echo "(decode_vs_ffmpeg.sh failed)"
fi

if [ "$have_ffmpeg" = 1 ] && [ -n "$png_ppms" ]; then
  out=$(mktemp -d)
  echo "== PNG files: quorvid -o6 against -o3 and ffmpeg's PNG encoder (best of $repeats, seconds)"
  printf '%-26s %8s %8s %10s %10s %12s\n' picture "-o3" "-o6" "ffmpeg png" "ffmpeg ppm" "png bytes q/f"
  for ppm in $png_ppms; do
    n=$(basename "$ppm" -0.ppm)
    s="$data/$n.m2v"
    a=$(best_of "$bin" -q -b "$s" -o3 "$out/a%d")
    b=$(best_of "$bin" -q -b "$s" -o6 "$out/b%d")
    c=$(best_of ffmpeg -nostdin -threads 1 -y -i "$ppm" -c:v png "$out/c.png")
    d=$(best_of ffmpeg -nostdin -threads 1 -y -i "$ppm" -c:v ppm "$out/d.ppm")
    qb=$(wc -c < "$out/b0.png")
    fb=$(wc -c < "$out/c.png")
    printf '%-26s %8s %8s %10s %10s %12s\n' "$n" "$a" "$b" "$c" "$d" "$qb/$fb"
  done
  echo "(-o3, -o6: the whole run over the five-frame stream, writing its sampled frames;"
  echo " ffmpeg png / ppm: one frame read from PPM and encoded, process start included)"
  rm -rf "$out" "$png_dir"
fi

if [ "$have_ffmpeg" = 1 ] && [ -n "$tsbig" ]; then
  echo "== transport stream against its program and elementary streams (best of $repeats, seconds)"
  printf '%-28s %10s %14s\n' stream sample "ffmpeg demux"
  for s in "$tsbig" ${ps:+"$ps"} "$big"; do
    opt=""
    [ "$s" = "$tsbig" ] && opt="-p"
    # shellcheck disable=SC2086
    a=$(best_of "$bin" -q -b "$s" $opt)
    c=$(best_of ffmpeg -nostdin -threads 1 -i "$s" -map 0:v -c copy -f null -)
    printf '%-28s %10s %14s\n' "$(basename "$s")" "$a" "$c"
  done
  echo "(sample: the program's whole run, counting pass and sampled decode;"
  echo " ffmpeg demux: ffmpeg reading the video packets only, -c copy to null)"
fi
