// Start-code search speed, page cache warm, medians:
//   1. each kernel version on one core over the mapped file, its pages
//      already mapped (the search alone);
//   2. the whole list made by N threads (the calling one among them) over
//      the same mapping (pages mapped) and over a fresh mapping of the file
//      (page faults included).
//   scan_bench [-r ROUNDS] FILE...
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "bitstream/getbits.h"
#include "bitstream/startcode_internal.h"
#include "kernels/kernels.h"

namespace {

using bench::Clock;
double since(Clock::time_point t) { return bench::seconds_since(t); }
using bench::median;

struct Mapped {
  unsigned char *data = nullptr;
  size_t size = 0;
};

// Leaves data null and size 0 when the file cannot be opened, examined or mapped, and also when it
// is empty, so callers need test only data. A successful mapping belongs to the caller, who must
// munmap it.
Mapped map_file(const char *path) {
  Mapped m;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return m;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      m.data = static_cast<unsigned char *>(p);
      m.size = static_cast<size_t>(st.st_size);
    }
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return m;
}

// Counts the prefixes in the whole mapping by calling the kernel repeatedly, up to 65536 positions
// per call. The output vector is static, so it is allocated once, in main's untimed first pass,
// and not in the timed rounds.
size_t run_kernel(Start_Code_Kernel k, const Mapped &m) {
  static std::vector<int64_t> out(1 << 16);
  size_t total = 0;
  int64_t at = 0;
  for (;;) {
    const size_t n = k(m.data + at, m.size - static_cast<size_t>(at), at, out.data(), out.size());
    total += n;
    // A batch that is not full means the end was reached. A total of exactly 65536 costs one more
    // call, which adds 0.
    if (n < out.size()) break;
    // Positions are offsets from m.data, not from the place where this call began. Restarting one
    // byte before the last one, say at 999 after a 01 byte at 1000, leaves only 00 01 of that
    // prefix in view, so it is not counted twice.
    at = out[n - 1] - 1;
  }
  return total;
}

}  // namespace

int main(int argc, char *argv[]) {
  int rounds = 5;
  const int first = bench::parse_rounds(argc, argv, &rounds, "usage: scan_bench [-r ROUNDS] FILE...");
  if (!first) return 2;
  struct Version {
    const char *name;
    Start_Code_Kernel k;
    bool runs;
  };
  const Version versions[] = {
      {"reference", Kernel_Table_For(Cpu_Level::Reference).find_start_codes, true},
      {"sse2", Kernel_Table_For(Cpu_Level::SSE2).find_start_codes, Cpu_Supports(Cpu_Level::SSE2)},
      {"avx2", Kernel_Table_For(Cpu_Level::AVX2).find_start_codes, Cpu_Supports(Cpu_Level::AVX2)}};
  const int cores = Available_Cores();
  std::vector<int> counts = {1, 2, 4, 8};
  // With 6 cores the runs go 1, 2, 4, 8, 6; with 4 nothing is added. Counts above the number of
  // cores are still measured.
  if (std::find(counts.begin(), counts.end(), cores) == counts.end()) counts.push_back(cores);
  for (int f = first; f < argc; f++) {
    Mapped m = map_file(argv[f]);
    if (m.data == nullptr) {
      std::fprintf(stderr, "cannot map %s\n", argv[f]);
      return 1;
    }
    const double mb = static_cast<double>(m.size) / 1e6;
    run_kernel(versions[0].k, m);  // maps every page
    std::printf("%s (%.0f MB, %d cores available, medians of %d)\n", argv[f], mb, cores, rounds);
    size_t expected = 0;
    for (const Version &v : versions) {
      // A kernel the table lacks or the processor cannot run is left out of the output.
      if (v.k == nullptr || !v.runs) continue;
      std::vector<double> t;
      size_t found = 0;
      for (int r = 0; r < rounds; r++) {
        auto s = Clock::now();
        found = run_kernel(v.k, m);
        t.push_back(since(s));
      }
      if (expected == 0) expected = found;
      std::printf("  kernel %-10s 1 core  %7.1f ms %7.0f MB/s  %zu prefixes%s\n", v.name, 1e3 * median(t),
                  mb / median(t), found, found == expected ? "" : "  MISMATCH");
    }
    Layer_State &l = base;
    for (int threads : counts) {
      std::vector<double> warm, fresh;
      for (int r = 0; r < rounds; r++) {
        Use_Memory_Input(&l, m.data, static_cast<int64_t>(m.size));
        auto s = Clock::now();
        std::vector<int64_t> all;
        Build_Start_Code_List(&l, threads);
        Start_Code_List_Contents(&l, &all);
        warm.push_back(since(s));
        Release_Start_Code_List(&l);
        Mapped again = map_file(argv[f]);
        Use_Memory_Input(&l, again.data, static_cast<int64_t>(again.size));
        // The clock starts after the mmap call, so this figure holds the page faults but not the
        // mapping itself.
        s = Clock::now();
        Build_Start_Code_List(&l, threads);
        Start_Code_List_Contents(&l, &all);
        fresh.push_back(since(s));
        Release_Start_Code_List(&l);
        // The layer must let go of the second mapping before it is unmapped, or its input_data
        // would point at freed pages.
        Use_Memory_Input(&l, nullptr, 0);
        munmap(again.data, again.size);
      }
      std::printf("  list, %2d threads: pages mapped %7.1f ms %7.0f MB/s; fresh mapping %7.1f ms %7.0f MB/s\n",
                  threads, 1e3 * median(warm), mb / median(warm), 1e3 * median(fresh), mb / median(fresh));
    }
    munmap(m.data, m.size);
  }
  return 0;
}
