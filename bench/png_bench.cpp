// PNG compression settings: encodes RGB pictures (binary PPM files, as -o3
// writes them) with libpng at a range of zlib levels, row filters and zlib
// strategies, through the writer's own encoder, and reports the median time
// of several runs and the file size of each setting. The writer's setting
// is marked with '*'.
//   png_bench [-r repetitions] picture.ppm ...
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "output/encode_internal.h"

namespace {

// An RGB picture packed without row padding: read_ppm fills rgb with exactly 3 * width * height
// bytes.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

// Loads the whole file, then parses the header as text. On failure it returns false and may leave
// the sizes already set, so p counts only after true.
bool read_ppm(const char *path, Picture &p) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int maxval = 0, consumed = 0;
  // %n stores the header length without adding to the result, hence the test against 3. For "P6
  // 720 576 255" consumed is 14.
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &consumed) != 3 ||
      maxval != 255)
    return false;
  const size_t n = (size_t)3 * p.width * p.height;
  // The extra 1 is the single whitespace byte after maxval. A 720 x 576 picture needs 14 + 1 +
  // 1244160 bytes; bytes beyond that are ignored.
  if (data.size() < (size_t)consumed + 1 + n) return false;
  p.rgb.assign(data.begin() + consumed + 1, data.begin() + consumed + 1 + (long)n);
  return true;
}

struct Named_Setting {
  std::string name;
  PNG_Settings settings;
};

// Builds 35 settings: five levels by five filters with the default strategy, then two levels by
// five filters with run-length matching. The "adaptive" mask allows every filter, so libpng picks
// one per row.
std::vector<Named_Setting> settings_to_try() {
  struct Filter {
    const char *name;
    int mask;
  };
  static const Filter filters[] = {{"none", PNG_FILTER_NONE},
                                   {"sub", PNG_FILTER_SUB},
                                   {"up", PNG_FILTER_UP},
                                   {"paeth", PNG_FILTER_PAETH},
                                   {"adaptive", PNG_ALL_FILTERS}};
  std::vector<Named_Setting> out;
  for (int level : {1, 2, 3, 6, 9})
    for (const Filter &f : filters)
      out.push_back({"level " + std::to_string(level) + " " + f.name,
                     {level, f.mask, Z_DEFAULT_STRATEGY}});
  for (int level : {1, 2})
    for (const Filter &f : filters)
      out.push_back({"level " + std::to_string(level) + " " + f.name + " rle",
                     {level, f.mask, Z_RLE}});
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  int repetitions = 5;
  const int first =
      bench::parse_rounds(argc, argv, &repetitions, "usage: png_bench [-r repetitions] picture.ppm ...");
  if (!first) return 2;
  // Fetched just to mark the matching row; the measurements do not depend on it.
  const PNG_Settings chosen = PNG_Output_Settings();
  for (int a = first; a < argc; a++) {
    Picture p;
    if (!read_ppm(argv[a], p)) {
      fprintf(stderr, "%s: not a binary PPM file with maxval 255\n", argv[a]);
      return 1;
    }
    printf("%s (%dx%d, %zu bytes of pixels), median of %d runs\n", argv[a], p.width, p.height,
           p.rgb.size(), repetitions);
    printf("  %-24s %9s %10s %7s\n", "setting", "ms", "bytes", "ratio");
    for (const Named_Setting &s : settings_to_try()) {
      std::vector<double> ms;
      std::vector<unsigned char> file;
      for (int r = 0; r < repetitions; r++) {
        // Clearing keeps the capacity, so later repetitions need not grow the buffer again. The
        // size printed below is that of the last run.
        file.clear();
        const auto t0 = std::chrono::steady_clock::now();
        Encode_PNG(p.rgb.data(), p.width, p.height, s.settings, file);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      // parse_rounds keeps repetitions at 1 or more, so ms is not empty. With an even count the
      // upper middle time is printed: index 2 of 4.
      std::sort(ms.begin(), ms.end());
      // The mark needs level, filter mask and strategy to agree; if the writer's setting is not in
      // the list, no row gets one.
      const bool mine = s.settings.level == chosen.level && s.settings.filters == chosen.filters &&
                        s.settings.strategy == chosen.strategy;
      printf("%c %-24s %9.2f %10zu %7.3f\n", mine ? '*' : ' ', s.name.c_str(), ms[ms.size() / 2],
             file.size(), (double)file.size() / (double)p.rgb.size());
    }
  }
  return 0;
}
