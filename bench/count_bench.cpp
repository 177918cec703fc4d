// Counting-pass speed: the start-code search and header parsing over a whole
// stream, beside plain block reading of the same file.
//   count_bench STREAM...
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"

static double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char *argv[]) {
  if (argc < 2) {
    fprintf(stderr, "usage: count_bench STREAM...\n");
    return 2;
  }
  for (int f = 1; f < argc; f++) {
    const char *path = argv[f];
    FILE *file = fopen(path, "rb");
    if (!file) {
      fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    static unsigned char block[2048];
    auto start = std::chrono::steady_clock::now();
    double bytes = 0;
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0) bytes += (double)n;
    const double read_s = seconds_since(start);

    rewind(file);
    Clear_Options();
    Quiet_Flag = 1;
    ld = &base;
    base.input_file = file;
    System_Stream_Flag = 0;
    Initialize_Buffer();
    next_start_code();
    const unsigned code = Show_Bits(32);
    System_Stream_Flag = code == PACK_START_CODE || code == VIDEO_ELEMENTARY_STREAM;
    rewind(file);
    Initialize_Buffer();

    start = std::chrono::steady_clock::now();
    count_frames();
    const double count_s = seconds_since(start);
    fclose(file);

    printf("%s (%s, %.0f MB, %d frames): plain reading %.0f MB/s, counting pass %.0f MB/s\n", path,
           System_Stream_Flag ? "system stream" : "elementary stream", bytes / 1e6, nframes,
           bytes / 1e6 / read_s, bytes / 1e6 / count_s);
  }
  return 0;
}
