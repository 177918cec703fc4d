// Counting-pass speed over transport streams beside the other stream kinds:
// for each file, the median of REPEATS runs of the counting pass (a file
// that begins with the sync byte 0x47, or has it fifth, is read as a
// transport stream, as with -p), and for a transport stream also the
// demultiplexer alone (all video bytes pulled, nothing parsed). Figures are
// file bytes per second.
//   transport_bench [-r REPEATS] STREAM...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "headers/gethdr.h"
#include "transport/transport.h"

namespace {

using bench::median;
using bench::seconds_since;

bool looks_like_transport(std::FILE *f) {
  unsigned char head[5] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  return (n >= 1 && head[0] == 0x47) || (n >= 5 && head[4] == 0x47);
}

// One counting pass; returns its time.
double count_once(std::FILE *file, bool transport) {
  Clear_Options();
  Quiet_Flag = 1;
  ld = &base;
  base.input_file = file;
  base.read_input = nullptr;
  base.rewind_input = nullptr;
  base.input_source = nullptr;
  System_Stream_Flag = 0;
  std::rewind(file);
  if (transport) Transport_Attach(&base, 0);
  Initialize_Buffer();
  next_start_code();
  const unsigned code = Show_Bits(32);
  System_Stream_Flag = !transport && (code == PACK_START_CODE || code == VIDEO_ELEMENTARY_STREAM);
  Rewind_Input(&base);
  Initialize_Buffer();
  auto start = std::chrono::steady_clock::now();
  count_frames();
  const double t = seconds_since(start);
  if (transport) Transport_Detach(&base);
  return t;
}

double demux_once(std::FILE *file, double *video_bytes) {
  std::rewind(file);
  Transport_Stream *ts = Transport_Open(file, 0);
  static unsigned char block[2048];
  auto start = std::chrono::steady_clock::now();
  double bytes = 0;
  size_t n;
  while ((n = Transport_Read(ts, block, sizeof block)) > 0) bytes += static_cast<double>(n);
  const double t = seconds_since(start);
  Transport_Close(ts);
  *video_bytes = bytes;
  return t;
}

}  // namespace

int main(int argc, char *argv[]) {
  int repeats = 5;
  const int first =
      bench::parse_rounds(argc, argv, &repeats, "usage: transport_bench [-r REPEATS] STREAM...");
  if (!first) return 2;
  std::printf("%-34s %-18s %9s %8s %14s %14s\n", "stream", "kind", "MB", "frames", "counting MB/s",
              "demux MB/s");
  for (int f = first; f < argc; f++) {
    const char *path = argv[f];
    std::FILE *file = std::fopen(path, "rb");
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    std::fseek(file, 0, SEEK_END);
    const double size = static_cast<double>(std::ftell(file));
    std::rewind(file);
    const bool transport = looks_like_transport(file);
    std::vector<double> counting, demux;
    double video = 0;
    for (int r = 0; r < repeats; r++) {
      counting.push_back(count_once(file, transport));
      if (transport) demux.push_back(demux_once(file, &video));
    }
    const char *kind = transport ? "transport stream" : System_Stream_Flag ? "program stream" : "elementary stream";
    const char *name = std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path;
    std::printf("%-34s %-18s %9.0f %8d %14.0f", name, kind, size / 1e6, nframes, size / 1e6 / median(counting));
    if (transport)
      std::printf(" %14.0f  (%.0f MB of video)\n", size / 1e6 / median(demux), video / 1e6);
    else
      std::printf(" %14s\n", "-");
    std::fclose(file);
  }
  std::printf("(median of %d runs each; MB/s of file bytes; page cache warm after the first run)\n",
              repeats);
  return 0;
}
