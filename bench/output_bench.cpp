// Output writer throughput: one 720x576 4:2:0 frame written repeatedly as
// planar YUV, SIF, Targa and PPM into a temporary directory (tmpfs when
// /dev/shm exists), reporting MB/s of file data and frames per second.
//   output_bench [repetitions]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "driver/global.h"
#include "output/store_internal.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  const int repetitions = argc > 1 ? atoi(argv[1]) : 200;

  horizontal_size = Store_Geometry.Coded_Picture_Width = 720;
  vertical_size = Store_Geometry.Coded_Picture_Height = 576;
  chroma_format = 1;
  Store_Geometry.Chroma_Width = 360;
  Store_Geometry.Chroma_Height = 288;
  Store_Geometry = {1, 720, 576, 1, 36, 720, 576, 360, 288};
  const Frame_Coding progressive = {1, 1, 1};
  matrix_coefficients = 5;
  base.mpeg2_syntax_flag = 1;
  Quiet_Flag = 1;

  // Smooth picture content with some noise, like decoded video.
  std::mt19937 rng(1);
  std::vector<unsigned char> plane[3];
  plane[0].resize(720 * 576);
  plane[1].resize(360 * 288);
  plane[2].resize(360 * 288);
  for (int y = 0; y < 576; y++)
    for (int x = 0; x < 720; x++) plane[0][y * 720 + x] = (unsigned char)(16 + (x + y) % 200 + (rng() & 15));
  for (int c = 1; c < 3; c++)
    for (int y = 0; y < 288; y++)
      for (int x = 0; x < 360; x++) plane[c][y * 360 + x] = (unsigned char)(64 + (x * c + y) % 128);
  unsigned char *src[3] = {plane[0].data(), plane[1].data(), plane[2].data()};

  const char *root = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(root) + "/quorvid-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 1;
  }
  const std::string pattern = tmpl + "/frame%d";
  Output_Picture_Filename = pattern.c_str();
  printf("720x576 4:2:0, %d frames per format, in %s\n", repetitions, root);

  struct Format {
    const char *name;
    int type;
    double bytes;  // per frame
  } formats[] = {
      {"YUV", 0, 720 * 576 * 1.5},
      {"SIF", 1, 720 * 576 * 2.0},
      {"TGA", 2, 18 + 720 * 576 * 3.0},
      {"PPM", 3, 15 + 720 * 576 * 3.0},
  };
  for (const Format &f : formats) {
    Output_Type = f.type;
    Write_Frame(src, 0, progressive);  // warm up: work planes, page cache
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repetitions; i++) Write_Frame(src, i & 7, progressive);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%-4s %8.1f MB/s  %7.1f frames/s\n", f.name, f.bytes * repetitions / seconds / 1e6,
           repetitions / seconds);
  }
  fs::remove_all(tmpl);
  return 0;
}
