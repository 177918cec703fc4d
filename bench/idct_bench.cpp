// Throughput of the inverse DCTs (blocks per second, sparse, dense and
// DC-only blocks; the fast transform with the version of each processor
// level) and of prediction formation (macroblocks per second, each
// half-sample case, forward and bidirectional, and blocks reaching outside
// the reference).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.h"
#include "driver/global.h"
#include "idct/idct.h"
#include "kernels/kernels.h"
#include "motion/motion.h"

namespace {

using bench::Clock;

using bench::seconds_since;

// Sparse blocks as an encoder leaves them: a DC term and a few low
// frequencies. Dense blocks: every coefficient of the transform of random
// samples (worst case, no shortcuts).
std::vector<short> make_dc_blocks(int count) {
  // The fixed seed gives the same blocks on every run, so the figures of two runs can be compared.
  // DC values span -2048 to 2047.
  std::mt19937 gen(4);
  std::vector<short> blocks(static_cast<size_t>(count) * 64, 0);
  for (int b = 0; b < count; b++)
    blocks[static_cast<size_t>(b) * 64] = static_cast<short>(static_cast<int>(gen() % 4096) - 2048);
  return blocks;
}

// Returns count blocks of 64 coefficients back to back. The sparse branch relies on the zero fill,
// because it writes a few positions and leaves the rest.
std::vector<short> make_blocks(bool dense, int count) {
  std::mt19937 gen(dense ? 2 : 1);
  std::vector<short> blocks(static_cast<size_t>(count) * 64, 0);
  const double pi = 3.14159265358979323846;
  for (int b = 0; b < count; b++) {
    short *blk = &blocks[static_cast<size_t>(b) * 64];
    if (dense) {
      int pix[64];
      for (int &p : pix) p = static_cast<int>(gen() % 512) - 256;
      for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
          // Forward DCT straight from its formula, 64 terms per coefficient; slow, but done before
          // any timing. The factor is sqrt(1/8) for index 0 and 1/2 otherwise, so a flat block of
          // 100 gets DC 64 * 100 / 8 = 800.
          double sum = 0;
          for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
              sum += (v ? 0.5 : std::sqrt(0.125)) * std::cos((2 * y + 1) * v * pi / 16) *
                     (u ? 0.5 : std::sqrt(0.125)) * std::cos((2 * x + 1) * u * pi / 16) *
                     pix[8 * y + x];
          // Adding 0.5 before the floor rounds negative sums to nearest too: -2.7 becomes -3,
          // where a bare cast would cut it to -2.
          blk[8 * v + u] = static_cast<short>(std::floor(sum + 0.5));
        }
    } else {
      // The nine positions whose row and column add up to 1, 2 or 3; index 17, for one, is row 2,
      // column 1.
      static const int low[] = {1, 8, 9, 2, 16, 10, 3, 17, 24};
      blk[0] = static_cast<short>(static_cast<int>(gen() % 1024) - 512);
      int n = static_cast<int>(gen() % 4);
      // A position can be drawn twice and a value can be 0, so n is an upper limit on the nonzero
      // terms beside the DC.
      for (int i = 0; i < n; i++) blk[low[gen() % 9]] = static_cast<short>(static_cast<int>(gen() % 64) - 32);
    }
  }
  return blocks;
}

// The transform overwrites its argument, so each call gets a fresh copy in work and the source
// blocks stay intact for the next round. Summing one output per call, at a position that moves
// with b, keeps the results in use.
void bench_idct(const char *name, void (*transform)(short *), const std::vector<short> &blocks,
                int rounds) {
  const int count = static_cast<int>(blocks.size() / 64);
  alignas(16) short work[64];
  long checksum = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; r++)
    for (int b = 0; b < count; b++) {
      std::memcpy(work, &blocks[static_cast<size_t>(b) * 64], sizeof work);
      transform(work);
      checksum += work[b & 63];
    }
  double s = seconds_since(t0);
  std::printf("  %-16s %10.2f M blocks/s   (checksum %ld)\n", name, rounds * count / s / 1e6,
              checksum);
}

// A 720 x 576 4:2:0 picture.
constexpr int W = 720, H = 576;
// Owns the samples that the global frame pointers refer to after setup_frames; resizing a plane
// later would leave those pointers dangling.
std::vector<unsigned char> store_planes[3][3];

// Must run before bench_prediction, which takes its macroblock counts from mb_width and mb_height:
// 45 x 36 = 1620 here.
void setup_frames() {
  Store_Geometry.Coded_Picture_Width = W;
  Store_Geometry.Coded_Picture_Height = H;
  Store_Geometry.Chroma_Width = W / 2;
  Store_Geometry.Chroma_Height = H / 2;
  chroma_format = 1;
  mb_width = W / 16;
  mb_height = H / 16;
  std::mt19937 gen(3);
  unsigned char **stores[3] = {forward_reference_frame, backward_reference_frame, auxframe};
  for (int s = 0; s < 3; s++)
    for (int cc = 0; cc < 3; cc++) {
      store_planes[s][cc].resize(cc ? static_cast<size_t>(W / 2) * (H / 2)
                                    : static_cast<size_t>(W) * H);
      for (auto &v : store_planes[s][cc]) v = static_cast<unsigned char>(gen());
      stores[s][cc] = store_planes[s][cc].data();
    }
  // current_frame shares the third store, apart from the two random reference pictures.
  // bench_prediction prints its sample from that store through auxframe.
  for (int cc = 0; cc < 3; cc++) current_frame[cc] = auxframe[cc];
  picture_structure = PS_FRAME;
  picture_coding_type = PCT_B;
}

void bench_prediction(const char *name, int macroblock_type, int motion_type, int dx, int dy,
                      bool outside) {
  // The second vector of each pair has its components swapped: (3, -2) stands beside (-2, 3), so
  // the odd, half-sample component changes axis between them.
  int PMV[2][2][2] = {{{dx, dy}, {dy, dx}}, {{dx, dy}, {dy, dx}}};
  int mvfs[2][2] = {{0, 1}, {1, 0}};
  int dmvector[2] = {0, 0};
  const int mbs = mb_width * mb_height;
  long count = 0;
  auto t0 = Clock::now();
  double s;
  // The clock is read once per pass over the picture, which keeps its cost out of the figure; at
  // least one full pass runs.
  do {
    for (int mb = 0; mb < mbs; mb++) {
      int bx = 16 * (mb % mb_width), by = 16 * (mb / mb_width);
      // interior macroblocks only, unless the case is about the borders
      if (!outside && (bx == 0 || by == 0 || bx == W - 16 || by == H - 16)) continue;
      // Top row and left column, 45 + 36 - 1 = 80 macroblocks. The vector used with this case
      // points up and left, so these blocks reach outside the picture.
      if (outside && !(bx == 0 || by == 0)) continue;
      form_predictions(bx, by, macroblock_type, motion_type, PMV, mvfs, dmvector, 0);
      count++;
    }
    s = seconds_since(t0);
  } while (s < 0.5);
  std::printf("  %-40s %6.2f M macroblocks/s  (sample %d)\n", name, count / s / 1e6,
              auxframe[0][W * 40 + 40]);
}

}  // namespace

int main() {
  Initialize_Reference_IDCT();
  std::vector<short> sparse = make_blocks(false, 4096);
  std::vector<short> dense = make_blocks(true, 4096);

  std::vector<short> dc_only = make_dc_blocks(4096);

  // the fast transform's version of each level this machine runs
  auto bench_fast = [&](const std::vector<short> &blocks, int rounds) {
    bench_idct("Fast_IDCT", Fast_IDCT, blocks, rounds);
    for (int l = CPU_LEVEL_COUNT - 1; l >= 0; l--) {
      const Cpu_Level level = static_cast<Cpu_Level>(l);
      // A version built for a level the processor lacks could stop the program with an illegal
      // instruction.
      if (!Cpu_Supports(level)) continue;
      char label[32];
      std::snprintf(label, sizeof label, "  version %s", Cpu_Level_Name(level));
      bench_idct(label, Kernel_Table_For(level).idct, blocks, rounds);
    }
  };

  std::printf("Inverse DCT (block copy included):\n");
  std::printf(" sparse blocks (DC + up to 3 low frequencies):\n");
  bench_fast(sparse, 2000);
  bench_idct("Reference_IDCT", Reference_IDCT, sparse, 50);
  std::printf(" dense blocks (all 64 coefficients):\n");
  bench_fast(dense, 1000);
  bench_idct("Reference_IDCT", Reference_IDCT, dense, 50);
  std::printf(" DC-only blocks:\n");
  bench_fast(dc_only, 2000);

  setup_frames();
  std::printf("Prediction, 720x576 4:2:0 frame picture, luminance and chrominance:\n");
  // Vectors count in half samples, so an odd component needs interpolation: 3 means 1.5 samples,
  // while 4 is exactly 2.
  const struct {
    const char *name;
    int dx, dy;
  } cases[] = {{"full sample (4, -2)", 4, -2},
               {"half horizontal (3, -2)", 3, -2},
               {"half vertical (4, -3)", 4, -3},
               {"half both (3, -3)", 3, -3}};
  for (const auto &c : cases) {
    char label[64];
    std::snprintf(label, sizeof label, "forward, %s", c.name);
    bench_prediction(label, MBTYPE_MOTION_FORWARD, MOTION_FRAME, c.dx, c.dy, false);
  }
  for (const auto &c : cases) {
    char label[64];
    std::snprintf(label, sizeof label, "bidirectional, %s", c.name);
    bench_prediction(label, MBTYPE_MOTION_FORWARD | MBTYPE_MOTION_BACKWARD, MOTION_FRAME, c.dx,
                     c.dy, false);
  }
  bench_prediction("field prediction, half both", MBTYPE_MOTION_FORWARD, MOTION_FIELD, 3, -3,
                   false);
  bench_prediction("border MBs, vector (-41, -37) outside", MBTYPE_MOTION_FORWARD, MOTION_FRAME,
                   -41, -37, true);
  return 0;
}
