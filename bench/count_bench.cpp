// Counting-pass speed, page cache warm, medians of several rounds, every
// way side by side in each round:
//   read      plain 2048-byte fread of the whole file (for scale)
//   stdio     the counting pass reading through stdio, scanning bytes itself
//   walk      the walk by itself over a list made first (its processor
//             time too: the part no thread can share)
//   mapped/N  the file mapped, its start codes listed by N threads (the
//             walk's own among them) while the walk goes on
//   count_bench [-r ROUNDS] STREAM...
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "bitstream/startcode.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"

namespace {

using bench::Clock;

using bench::median;
using bench::seconds_since;

void detect_type() {
  System_Stream_Flag = 0;
  Initialize_Buffer();
  next_start_code();
  const unsigned code = Show_Bits(32);
  System_Stream_Flag = code == PACK_START_CODE || code == VIDEO_ELEMENTARY_STREAM;
  Rewind_Input(ld);
  Initialize_Buffer();
}

double plain_read(const char *path) {
  FILE *file = fopen(path, "rb");
  if (!file) return 0;
  static unsigned char block[2048];
  auto start = Clock::now();
  while (fread(block, 1, sizeof block, file) > 0) {
  }
  const double s = seconds_since(start);
  fclose(file);
  return s;
}

// The counting pass over stdio with the plain search.
double stdio_count(const char *path, int *frames) {
  Start_Code_List_Enabled = false;
  ld = &base;
  base.input_file = fopen(path, "rb");
  if (!base.input_file) return 0;
  auto start = Clock::now();
  detect_type();
  count_frames();
  const double s = seconds_since(start);
  *frames = nframes;
  fclose(base.input_file);
  base.input_file = nullptr;
  Start_Code_List_Enabled = true;
  return s;
}

// Mapped: open (map), list with `threads`, walk. Returns the total; the
// list's share in *list_s.
double mapped_count(const char *path, int threads, double *list_s, int *frames) {
  ld = &base;
  Start_Code_List_Enabled = false;  // the list is built below with the thread count asked for
  auto start = Clock::now();
  if (Open_Input(&base, path) != 0) return 0;
  Start_Code_List_Enabled = true;
  Build_Start_Code_List(&base, threads);
  *list_s = seconds_since(start);
  detect_type();
  count_frames();
  const double s = seconds_since(start);
  *frames = nframes;
  Close_Input(&base);
  return s;
}

// The walk alone: the list made by every core first, then the counting
// walk timed by itself (wall and the walking thread's processor time).
double walk_only(const char *path, double *cpu_s) {
  ld = &base;
  if (Open_Input(&base, path) != 0) return 0;
  Complete_Start_Code_List(&base);
  timespec c0, c1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
  auto start = Clock::now();
  detect_type();
  count_frames();
  const double s = seconds_since(start);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
  *cpu_s = (c1.tv_sec - c0.tv_sec) + 1e-9 * (c1.tv_nsec - c0.tv_nsec);
  Close_Input(&base);
  return s;
}

}  // namespace

int main(int argc, char *argv[]) {
  Use_Program_Memory_Policy();
  int rounds = 5;
  const int first = bench::parse_rounds(argc, argv, &rounds, "usage: count_bench [-r ROUNDS] STREAM...");
  if (!first) return 2;
  Clear_Options();
  Quiet_Flag = 1;
  const int cores = Available_Cores();
  std::vector<int> thread_counts = {1, 2, 4, 8};
  if (std::find(thread_counts.begin(), thread_counts.end(), cores) == thread_counts.end())
    thread_counts.push_back(cores);
  for (int f = first; f < argc; f++) {
    const char *path = argv[f];
    FILE *probe = fopen(path, "rb");
    if (!probe) {
      fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    fseeko(probe, 0, SEEK_END);
    const double bytes = (double)ftello(probe);
    fclose(probe);
    std::vector<double> read_t, stdio_t, walk_t, walk_cpu;
    std::vector<std::vector<double>> map_t(thread_counts.size()), list_t(thread_counts.size());
    int frames_stdio = 0, frames_map = 0;
    for (int r = 0; r < rounds; r++) {
      read_t.push_back(plain_read(path));
      stdio_t.push_back(stdio_count(path, &frames_stdio));
      double cpu = 0;
      walk_t.push_back(walk_only(path, &cpu));
      walk_cpu.push_back(cpu);
      for (size_t i = 0; i < thread_counts.size(); i++) {
        double l = 0;
        map_t[i].push_back(mapped_count(path, thread_counts[i], &l, &frames_map));
        list_t[i].push_back(l);
      }
    }
    const double mb = bytes / 1e6;
    printf("%s (%s, %.0f MB, %d frames; %d cores available; medians of %d)\n", path,
           System_Stream_Flag ? "system stream" : "elementary stream", mb, frames_stdio, cores, rounds);
    if (frames_map != frames_stdio) printf("  FRAME COUNTS DIFFER: mapped %d\n", frames_map);
    printf("  %-22s %8.1f ms %8.0f MB/s\n", "plain fread", 1e3 * median(read_t), mb / median(read_t));
    printf("  %-22s %8.1f ms %8.0f MB/s\n", "counting, stdio", 1e3 * median(stdio_t), mb / median(stdio_t));
    printf("  %-22s %8.1f ms %8.0f MB/s   (processor %.1f ms)\n", "walk, list made first", 1e3 * median(walk_t),
           mb / median(walk_t), 1e3 * median(walk_cpu));
    for (size_t i = 0; i < thread_counts.size(); i++) {
      const double t = median(map_t[i]), l = median(list_t[i]);
      char name[64];
      snprintf(name, sizeof name, "counting, mapped/%d", thread_counts[i]);
      printf("  %-22s %8.1f ms %8.0f MB/s   (map and start %.1f ms)\n", name, 1e3 * t, mb / t, 1e3 * l);
    }
  }
  return 0;
}
