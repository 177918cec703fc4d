// Counting-pass speed of transport streams beside program and elementary
// streams, page cache warm, every way side by side in each round, medians:
//   pread     a transport stream read with pread through its window (the
//             way of an input that is not mapped), start codes scanned
//   mapped/N  the file mapped and (transport stream) walked at open, its
//             start codes listed by N threads while the counting walk runs
// A file that begins with the sync byte 0x47, or has it fifth, is read as a
// transport stream, as with -p. For a transport stream the time of the walk
// at open (one thread) is shown too. Figures are file bytes per second.
// -t N measures only N threads (and no pread path), for profiling one way.
//   transport_bench [-r ROUNDS] [-t THREADS] STREAM...
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "bitstream/input_internal.h"
#include "bitstream/startcode.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "transport/transport.h"

namespace {

using bench::Clock;
using bench::median;
using bench::seconds_since;

bool looks_like_transport(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  unsigned char head[5] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return (n >= 1 && head[0] == 0x47) || (n >= 5 && head[4] == 0x47);
}

void detect_type(bool transport) {
  System_Stream_Flag = 0;
  Initialize_Buffer();
  next_start_code();
  const unsigned code = Show_Bits(32);
  System_Stream_Flag = !transport && (code == PACK_START_CODE || code == VIDEO_ELEMENTARY_STREAM);
  Rewind_Input(ld);
  Initialize_Buffer();
}

double process_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// One counting pass from opening the file; returns its time, the walk's
// share in *open_s, the processor time of all threads in *cpu_s. threads 0:
// not mapped (transport streams only).
double count_once(const char *path, bool transport, int threads, double *open_s, double *cpu_s) {
  const double cpu = process_seconds();
  Clear_Options();
  Quiet_Flag = 1;
  ld = &base;
  Use_Plain_Input(threads == 0);
  Start_Code_List_Enabled = false;  // the list is built below with the thread count asked for
  auto start = Clock::now();
  if (Open_Input(&base, path) != 0) return 0;
  Start_Code_List_Enabled = threads != 0;
  if (transport)
    Transport_Attach(&base, 0, threads);
  else
    Build_Start_Code_List(&base, threads);
  *open_s = seconds_since(start);
  detect_type(transport);
  count_frames();
  const double t = seconds_since(start);
  if (transport) Transport_Detach(&base);
  Close_Input(&base);
  Use_Plain_Input(false);
  *cpu_s = process_seconds() - cpu;
  return t;
}

}  // namespace

int main(int argc, char *argv[]) {
  int rounds = 5;
  const char *usage = "usage: transport_bench [-r ROUNDS] [-t THREADS] STREAM...";
  int first = bench::parse_rounds(argc, argv, &rounds, usage);
  if (!first) return 2;
  int only = 0;
  if (first + 1 < argc && std::strcmp(argv[first], "-t") == 0) {
    only = std::max(1, std::atoi(argv[first + 1]));
    first += 2;
    if (first >= argc) {
      std::fprintf(stderr, "%s\n", usage);
      return 2;
    }
  }
  const int cores = Available_Cores();
  std::vector<int> threads = {1, 4, 8};
  if (std::find(threads.begin(), threads.end(), cores) == threads.end()) threads.push_back(cores);
  if (only > 0) threads = {only};
  std::printf("%d cores available; MB/s of file bytes, medians of %d rounds\n", cores, rounds);
  std::printf("%-30s %-8s %6s %7s %9s", "stream", "kind", "MB", "frames", "pread");
  for (int t : threads) std::printf("  mapped/%-3d", t);
  std::printf("  walk at open  processor ms pread, mapped/1\n");
  for (int f = first; f < argc; f++) {
    const char *path = argv[f];
    std::FILE *file = std::fopen(path, "rb");
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    std::fseek(file, 0, SEEK_END);
    const double mb = static_cast<double>(std::ftell(file)) / 1e6;
    std::fclose(file);
    const bool transport = looks_like_transport(path);
    std::vector<double> pread_t, walk_t, pread_cpu, mapped_cpu;
    std::vector<std::vector<double>> mapped_t(threads.size());
    int frames = 0, frames_pread = -1;
    for (int r = 0; r < rounds; r++) {
      double o = 0, cpu = 0;
      if (transport && only == 0) {
        pread_t.push_back(count_once(path, true, 0, &o, &cpu));
        pread_cpu.push_back(cpu);
        frames_pread = nframes;
      }
      for (size_t i = 0; i < threads.size(); i++) {
        mapped_t[i].push_back(count_once(path, transport, threads[i], &o, &cpu));
        if (i == 0) {
          walk_t.push_back(o);
          mapped_cpu.push_back(cpu);
        }
        frames = nframes;
      }
    }
    const char *kind = transport ? "TS" : System_Stream_Flag ? "PS" : "ES";
    const char *name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    std::printf("%-30s %-8s %6.0f %7d", name, kind, mb, frames);
    if (transport && only == 0)
      std::printf(" %9.0f", mb / median(pread_t));
    else
      std::printf(" %9s", "-");
    for (size_t i = 0; i < threads.size(); i++) std::printf("  %10.0f", mb / median(mapped_t[i]));
    if (transport && only == 0)
      std::printf("  %9.1f ms  %7.1f %7.1f\n", 1e3 * median(walk_t), 1e3 * median(pread_cpu), 1e3 * median(mapped_cpu));
    else if (transport)
      std::printf("  %9.1f ms  %7s %7.1f\n", 1e3 * median(walk_t), "-", 1e3 * median(mapped_cpu));
    else
      std::printf("  %12s  %7s %7.1f\n", "-", "-", 1e3 * median(mapped_cpu));
    if (transport && only == 0 && frames_pread != frames) std::printf("  FRAME COUNTS DIFFER: pread %d, mapped %d\n", frames_pread, frames);
  }
  return 0;
}
