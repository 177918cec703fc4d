#!/bin/sh
# Fuzzes in fork mode until stopped or for SECONDS (default 3600):
#   tests/fuzz/run.sh BUILD_DIR WORK_DIR      (JOBS=4 by default)
# WORK_DIR gets seeds/ (made by make_seeds.py unless it exists: put a subset
# there to fuzz one kind of stream), corpus/ and artifacts/ (crash-, leak-,
# timeout-, oom-). Leaks are detected.
# Reproduce an artifact with unpack.py. Large pictures are legitimately
# slow: check timeouts with the standalone binary before calling them hangs.
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=$1
work=$2
mkdir -p "$work/corpus" "$work/artifacts"
[ -d "$work/seeds" ] || python3 "$here/make_seeds.py" "$work/seeds"
exec "$build/fuzz_decoder" -fork=${JOBS:-4} -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -timeout=10 -rss_limit_mb=1200 -malloc_limit_mb=64 -max_len=24000 \
  -close_fd_mask=3 -artifact_prefix="$work/artifacts/" -max_total_time=${SECONDS_TO_RUN:-3600} \
  "$work/corpus" "$work/seeds"
