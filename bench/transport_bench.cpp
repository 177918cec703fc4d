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
// Each round runs every stream given; given a transport stream and a
// program stream (of the same video), their ratio at each thread count ends
// the table.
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
  Use_Program_Memory_Policy();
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
  // Every round runs every stream at every thread count, so that streams
  // compared (a transport stream and the program stream of the same video)
  // meet the same load.
  struct Stream {
    const char *path;
    double mb;
    bool transport;
    int system = 0;  // System_Stream_Flag after its runs
    std::vector<double> pread_t, walk_t, pread_cpu, mapped_cpu;
    std::vector<std::vector<double>> mapped_t;
    int frames = 0, frames_pread = -1;
  };
  std::vector<Stream> streams;
  for (int f = first; f < argc; f++) {
    std::FILE *file = std::fopen(argv[f], "rb");
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", argv[f]);
      return 1;
    }
    std::fseek(file, 0, SEEK_END);
    Stream st;
    st.path = argv[f];
    st.mb = static_cast<double>(std::ftell(file)) / 1e6;
    std::fclose(file);
    st.transport = looks_like_transport(argv[f]);
    st.mapped_t.resize(threads.size());
    streams.push_back(st);
  }
  for (int r = 0; r < rounds; r++) {
    for (Stream &st : streams) {
      double o = 0, cpu = 0;
      if (st.transport && only == 0) {
        st.pread_t.push_back(count_once(st.path, true, 0, &o, &cpu));
        st.pread_cpu.push_back(cpu);
        st.frames_pread = nframes;
      }
      for (size_t i = 0; i < threads.size(); i++) {
        st.mapped_t[i].push_back(count_once(st.path, st.transport, threads[i], &o, &cpu));
        if (i == 0) {
          st.walk_t.push_back(o);
          st.mapped_cpu.push_back(cpu);
        }
        st.frames = nframes;
        st.system = System_Stream_Flag;
      }
    }
  }
  for (const Stream &st : streams) {
    const char *kind = st.transport ? "TS" : st.system ? "PS" : "ES";
    const char *name = std::strrchr(st.path, '/') ? std::strrchr(st.path, '/') + 1 : st.path;
    std::printf("%-30s %-8s %6.0f %7d", name, kind, st.mb, st.frames);
    if (st.transport && only == 0)
      std::printf(" %9.0f", st.mb / median(st.pread_t));
    else
      std::printf(" %9s", "-");
    for (size_t i = 0; i < threads.size(); i++) std::printf("  %10.0f", st.mb / median(st.mapped_t[i]));
    if (st.transport && only == 0)
      std::printf("  %9.1f ms  %7.1f %7.1f\n", 1e3 * median(st.walk_t), 1e3 * median(st.pread_cpu),
                  1e3 * median(st.mapped_cpu));
    else if (st.transport)
      std::printf("  %9.1f ms  %7s %7.1f\n", 1e3 * median(st.walk_t), "-", 1e3 * median(st.mapped_cpu));
    else
      std::printf("  %12s  %7s %7.1f\n", "-", "-", 1e3 * median(st.mapped_cpu));
    if (st.transport && only == 0 && st.frames_pread != st.frames)
      std::printf("  FRAME COUNTS DIFFER: pread %d, mapped %d\n", st.frames_pread, st.frames);
  }
  // The first transport stream against the first program stream given.
  const Stream *ts = nullptr, *ps = nullptr;
  for (const Stream &st : streams) {
    if (st.transport && ts == nullptr) ts = &st;
    if (!st.transport && st.system && ps == nullptr) ps = &st;
  }
  if (ts != nullptr && ps != nullptr) {
    std::printf("%-30s %-8s %6s %7s %9s", "TS / PS", "ratio", "", "", "");
    for (size_t i = 0; i < threads.size(); i++)
      std::printf("  %10.2f", (ts->mb / median(ts->mapped_t[i])) / (ps->mb / median(ps->mapped_t[i])));
    std::printf("\n");
  }
  return 0;
}
