// Speed of the bit reader over a large file:
//   (a) plain fread of the file in 2048-byte blocks (the floor),
//   (b) every start code visited with next_start_code + Flush_Buffer32,
//   (c) the same with a search that steps a byte at a time through
//       Show_Bits / Flush_Buffer,
//   (d) the whole file read with Get_Bits of random widths (1 .. 20).
// Usage: startcode_bench FILE [repeats]   (FILE: a video elementary stream,
// e.g. from bench/make_bench_data.sh; add "-s" after FILE for a system stream)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream/getbits.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void open_input(const char *path) {
  if (base.input_file != nullptr) std::fclose(base.input_file);
  base.input_file = std::fopen(path, "rb");
  if (base.input_file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(1);
  }
  ld = &base;
  Initialize_Buffer();
}

long long plain_fread(const char *path) {
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) std::exit(1);
  static unsigned char block[2048];
  long long total = 0, sum = 0;
  size_t k;
  while ((k = std::fread(block, 1, sizeof block, f)) > 0) {
    total += static_cast<long long>(k);
    sum += block[k - 1];
  }
  std::fclose(f);
  return total + (sum & 0);  // keep the reads
}

long long walk_fast(const char *path) {
  open_input(path);
  long long codes = 0;
  for (;;) {
    next_start_code();
    if (End_Of_Input(ld)) break;
    Flush_Buffer32();
    ++codes;
  }
  return codes;
}

long long walk_naive(const char *path) {
  open_input(path);
  long long codes = 0;
  for (;;) {
    Flush_Buffer(ld->bits_available & 7);
    while (Show_Bits(24) != 0x000001 && !End_Of_Input(ld)) Flush_Buffer(8);
    if (End_Of_Input(ld)) break;
    Flush_Buffer32();
    ++codes;
  }
  return codes;
}

// Code lengths as a variable-length decoder meets them: mostly short,
// unpredictable.
unsigned long long read_bits(const char *path) {
  static int widths[4096];
  uint32_t seed = 12345;
  for (int &w : widths) {
    seed = seed * 1103515245u + 12345u;
    int r = static_cast<int>((seed >> 16) & 0xFF);
    w = r < 128 ? 1 + (r & 3) : r < 224 ? 5 + (r & 7) : 13 + (r & 7);  // 1..4, 5..12, 13..20
  }
  open_input(path);
  unsigned long long sum = 0;
  while (!End_Of_Input(ld)) {
    for (int w : widths) sum += Get_Bits(w);
  }
  return sum;
}

template <typename F>
double best_seconds(int repeats, F f, long long *result) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    double t0 = now();
    *result = static_cast<long long>(f());
    double t = now() - t0;
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [-s] [repeats]\n", argv[0]);
    return 2;
  }
  const char *path = argv[1];
  int argi = 2;
  if (argi < argc && std::strcmp(argv[argi], "-s") == 0) {
    System_Stream_Flag = 1;
    ++argi;
  }
  int repeats = argi < argc ? std::atoi(argv[argi]) : 3;
  if (repeats < 1) repeats = 1;

  long long bytes = 0, fast_codes = 0, naive_codes = 0, sum = 0;
  double t_read = best_seconds(repeats, [&] { return plain_fread(path); }, &bytes);
  double t_fast = best_seconds(repeats, [&] { return walk_fast(path); }, &fast_codes);
  double t_naive = best_seconds(repeats, [&] { return walk_naive(path); }, &naive_codes);
  double t_bits = best_seconds(repeats, [&] { return read_bits(path); }, &sum);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file: %s, %.1f MB, best of %d\n", path, mb, repeats);
  std::printf("(a) fread, 2048-byte blocks:                %8.0f MB/s\n", mb / t_read);
  std::printf("(b) next_start_code + Flush_Buffer32:       %8.0f MB/s  (%lld start codes)\n", mb / t_fast,
              fast_codes);
  std::printf("(c) byte-at-a-time Show_Bits/Flush_Buffer:  %8.0f MB/s  (%lld start codes)\n", mb / t_naive,
              naive_codes);
  std::printf("(d) Get_Bits, random widths 1..20:         %8.0f MB/s  (checksum %llx)\n", mb / t_bits,
              static_cast<unsigned long long>(sum));
  if (fast_codes != naive_codes) {
    std::printf("MISMATCH: the two searches found different start codes\n");
    return 1;
  }
  return 0;
}
