// Inverse DCT: edge cases of both transforms, the IEEE 1180-1990 accuracy
// procedure, extreme 16-bit input blocks, and the vector code of the fast
// transform against its plain one-row-at-a-time code on every kind of
// block (meant to run under the sanitizers too).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "driver/global.h"
#include "idct/idct.h"
#include "kernels/kernels.h"

namespace {

class IdctTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Initialize_Reference_IDCT();
  }
};

using Transform = void (*)(short *);

// The fast transform's reference version, which these tests hold to the
// rules; its other versions are proved equal to it below and by the kernel
// test.
const Transform Fixed_Point_IDCT = Kernel_Table_For(Cpu_Level::Reference).idct;

struct Dc_Case {
  int dc;
  int expected;
};

// A block holding only its DC coefficient: both shortcuts of the fast
// transform, the table edges, and the reference rounding (2047 / 8 = 255.875).
TEST_F(IdctTest, DcOnlyBlocksGiveFlatBlocks) {
  const Dc_Case cases[] = {{800, 100}, {-2048, -256}, {2047, 255}, {0, 0}, {8, 1}, {-8, -1},
                           {4, 1},     {-5, -1},      {2000, 250}};
  const struct {
    const char *name;
    Transform transform;
  } transforms[] = {{"Fast_IDCT", Fixed_Point_IDCT}, {"Reference_IDCT", Reference_IDCT}};
  for (const auto &t : transforms)
    for (const Dc_Case &c : cases) {
      short block[64] = {};
      block[0] = static_cast<short>(c.dc);
      t.transform(block);
      for (int i = 0; i < 64; i++)
        ASSERT_EQ(block[i], c.expected) << t.name << " DC " << c.dc << " sample " << i;
    }
}

// Independent double-precision transforms with the textbook normalisation,
// computed separably from a table of basis values.
struct Basis {
  double c[8][8];  // c[freq][pos]
  Basis() {
    for (int f = 0; f < 8; f++)
      for (int p = 0; p < 8; p++)
        c[f][p] = (f == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * p + 1) * f * M_PI / 16.0);
  }
};
const Basis basis;

template <typename T>
void forward_dct(const T in[64], double out[64]) {
  double tmp[64];
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double sum = 0.0;
      for (int x = 0; x < 8; x++) sum += basis.c[u][x] * in[8 * y + x];
      tmp[8 * y + u] = sum;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double sum = 0.0;
      for (int y = 0; y < 8; y++) sum += basis.c[v][y] * tmp[8 * y + u];
      out[8 * v + u] = sum;
    }
}

void inverse_dct(const short in[64], double out[64]) {
  double tmp[64];
  for (int v = 0; v < 8; v++)
    for (int x = 0; x < 8; x++) {
      double sum = 0.0;
      for (int u = 0; u < 8; u++) sum += basis.c[u][x] * in[8 * v + u];
      tmp[8 * v + x] = sum;
    }
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      double sum = 0.0;
      for (int v = 0; v < 8; v++) sum += basis.c[v][y] * tmp[8 * v + x];
      out[8 * y + x] = sum;
    }
}

int round_clip(double v, int lo, int hi) {
  double r = std::floor(v + 0.5);
  return r < lo ? lo : (r > hi ? hi : static_cast<int>(r));
}

// Every single-coefficient block (each position, a range of amplitudes)
// stays within one of the exact result: catches a wrong multiplier or a
// miswired butterfly in any of the 64 basis functions.
TEST_F(IdctTest, SingleCoefficientBlocksMatchTheExactTransform) {
  const int amplitudes[] = {1, -1, 3, -7, 16, -40, 100, -255, 511, -1000, 2047, -2048};
  for (int pos = 0; pos < 64; pos++)
    for (int a : amplitudes) {
      short coeff[64] = {};
      coeff[pos] = static_cast<short>(a);
      double exact[64];
      inverse_dct(coeff, exact);
      short fast[64], ref[64];
      for (int i = 0; i < 64; i++) fast[i] = ref[i] = coeff[i];
      Fixed_Point_IDCT(fast);
      Reference_IDCT(ref);
      for (int i = 0; i < 64; i++) {
        int want = round_clip(exact[i], -256, 255);
        // an exact half (e.g. 100 * 0.125) may land either side in floating point
        double frac = exact[i] - std::floor(exact[i]);
        int slack = std::fabs(frac - 0.5) < 1e-9 ? 1 : 0;
        ASSERT_LE(std::abs(fast[i] - want), 1) << "position " << pos << " amplitude " << a;
        ASSERT_LE(std::abs(ref[i] - want), slack) << "position " << pos << " amplitude " << a;
      }
    }
}

// The random number generator of IEEE 1180-1990: a linear congruential
// generator giving integers uniformly in [-L, H].
struct Ieee_Random {
  uint32_t randx = 1;
  int next(int L, int H) {
    randx = randx * 1103515245u + 12345u;
    int32_t i = static_cast<int32_t>(randx & 0x7ffffffe);
    double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
    x *= (L + H + 1);
    int j = static_cast<int>(x);
    return j - L;
  }
};

struct Accuracy {
  int peak[64] = {};
  double sum[64] = {};
  double sum_sq[64] = {};
  int blocks = 0;
  bool zero_ok = true;

  int peak_error() const {
    int p = 0;
    for (int v : peak) p = v > p ? v : p;
    return p;
  }
  double worst_pixel_mse() const {
    double w = 0;
    for (double s : sum_sq) w = std::fmax(w, s / blocks);
    return w;
  }
  double overall_mse() const {
    double t = 0;
    for (double s : sum_sq) t += s;
    return t / (64.0 * blocks);
  }
  double worst_pixel_mean() const {
    double w = 0;
    for (double s : sum) w = std::fmax(w, std::fabs(s / blocks));
    return w;
  }
  double overall_mean() const {
    double t = 0;
    for (double s : sum) t += s;
    return t / (64.0 * blocks);
  }
};

// One condition of the procedure: 10000 random blocks in [-L, H] (negated
// when sign is -1), forward-transformed in double precision, rounded and
// clipped to -2048..2047; the transform under test is compared with the
// double-precision inverse of those coefficients rounded and clipped to
// -256..255.
Accuracy measure(Transform transform, int L, int H, int sign) {
  Accuracy acc;
  Ieee_Random rng;
  const int blocks = 10000;
  for (int b = 0; b < blocks; b++) {
    int pixels[64];
    for (int i = 0; i < 64; i++) pixels[i] = sign * rng.next(L, H);
    double dct[64];
    forward_dct(pixels, dct);
    short coeff[64];
    for (int i = 0; i < 64; i++) coeff[i] = static_cast<short>(round_clip(dct[i], -2048, 2047));
    double exact[64];
    inverse_dct(coeff, exact);
    short test[64];
    for (int i = 0; i < 64; i++) test[i] = coeff[i];
    transform(test);
    for (int i = 0; i < 64; i++) {
      int err = test[i] - round_clip(exact[i], -256, 255);
      acc.peak[i] = std::abs(err) > acc.peak[i] ? std::abs(err) : acc.peak[i];
      acc.sum[i] += err;
      acc.sum_sq[i] += static_cast<double>(err) * err;
    }
  }
  acc.blocks = blocks;
  short zeros[64] = {};
  transform(zeros);
  for (short v : zeros) acc.zero_ok = acc.zero_ok && v == 0;
  return acc;
}

// The three ranges of the procedure, each also with the input negated; the
// symmetric -256..256 range is measured as well.
struct Condition {
  int L, H, sign;
};
const Condition conditions[] = {{256, 255, 1}, {256, 255, -1}, {5, 5, 1},     {5, 5, -1},
                                {300, 300, 1}, {300, 300, -1}, {256, 256, 1}, {256, 256, -1}};

void print_figures(const char *name, const Condition &c, const Accuracy &a) {
  std::printf("%-14s L=%3d H=%3d sign=%+d  peak %d  pixel mse %.6f  overall mse %.6f  "
              "pixel |mean| %.6f  overall mean %+.7f  zeros %s\n",
              name, c.L, c.H, c.sign, a.peak_error(), a.worst_pixel_mse(), a.overall_mse(),
              a.worst_pixel_mean(), a.overall_mean(), a.zero_ok ? "ok" : "FAIL");
}

// IEEE 1180 limits: peak 1, per-pixel mse 0.06, overall mse 0.02, per-pixel
// mean 0.015, overall mean 0.0015, and zero in gives zero out.
TEST_F(IdctTest, ReferenceTransformMeetsIeee1180) {
  for (const Condition &c : conditions) {
    Accuracy a = measure(Reference_IDCT, c.L, c.H, c.sign);
    print_figures("Reference_IDCT", c, a);
    EXPECT_LE(a.peak_error(), 1);
    EXPECT_LE(a.worst_pixel_mse(), 0.06);
    EXPECT_LE(a.overall_mse(), 0.02);
    EXPECT_LE(a.worst_pixel_mean(), 0.015);
    EXPECT_LE(std::fabs(a.overall_mean()), 0.0015);
    EXPECT_TRUE(a.zero_ok);
  }
}

// The fast transform is measured by the same procedure; its peak error and
// the all-zero block are required, the other figures are reported.
TEST_F(IdctTest, FastTransformIeee1180Figures) {
  for (const Condition &c : conditions) {
    Accuracy a = measure(Fixed_Point_IDCT, c.L, c.H, c.sign);
    print_figures("Fast_IDCT", c, a);
    EXPECT_LE(a.peak_error(), 1) << "L=" << c.L << " H=" << c.H << " sign=" << c.sign;
    EXPECT_TRUE(a.zero_ok);
  }
}

// Blocks far outside the coefficient range (any 16-bit values) overflow the
// intermediate sums; the result must still be saturated samples, and the
// sanitizer build must stay quiet.
TEST_F(IdctTest, ExtremeBlocksStaySaturated) {
  std::mt19937 gen(1180);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int b = 0; b < 20000; b++) {
    short block[64];
    for (int i = 0; i < 64; i++) {
      // mix full-range values with the extremes and zeros
      switch (pick(gen)) {
        case 0: block[i] = static_cast<short>(any16(gen)); break;
        case 1: block[i] = 32767; break;
        case 2: block[i] = -32768; break;
        default: block[i] = (b & 1) ? 0 : static_cast<short>(any16(gen)); break;
      }
    }
    if (b % 5 == 0)  // DC-only and first-column-only blocks reach the shortcuts
      for (int i = 1; i < 64; i++)
        if (i % 8 != 0 || b % 10 == 0) block[i] = 0;
    short ref[64];
    for (int i = 0; i < 64; i++) ref[i] = block[i];
    Fixed_Point_IDCT(block);
    Reference_IDCT(ref);
    for (int i = 0; i < 64; i++) {
      ASSERT_GE(block[i], -256);
      ASSERT_LE(block[i], 255);
      ASSERT_GE(ref[i], -256);
      ASSERT_LE(ref[i], 255);
    }
  }
  const short fills[] = {32767, -32768};
  for (short f : fills) {
    short block[64];
    for (short &v : block) v = f;
    Fixed_Point_IDCT(block);
    for (short v : block) {
      ASSERT_GE(v, -256);
      ASSERT_LE(v, 255);
    }
  }
  // DC 32767 alone: the row shortcut keeps the low 16 bits of 32767 << 3
  // (-8), which the column shortcut rounds to 0.
  short dc_max[64] = {32767};
  Fixed_Point_IDCT(dc_max);
  for (short v : dc_max) ASSERT_EQ(v, 0);
  short dc_col[64] = {};
  dc_col[0] = 4095;  // row shortcut gives 32760, column shortcut index 512
  Fixed_Point_IDCT(dc_col);
  for (short v : dc_col) ASSERT_EQ(v, 255);
}

// ---------------------------------------------------------------------------
// Every version of the fast transform against the reference version.


// splitmix64: fast, good enough to spread bits over millions of blocks.
struct Block_Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  short in(int lo, int hi) { return static_cast<short>(lo + below(hi - lo + 1)); }
  short any16() { return static_cast<short>(static_cast<uint16_t>(next())); }
};

struct Block_Kind {
  const char *name;
  std::function<void(Block_Random &, short *)> fill;  // block is all zero on entry
};

const Block_Kind block_kinds[] = {
    {"all zero", [](Block_Random &, short *) {}},
    {"DC only", [](Block_Random &g, short *b) { b[0] = g.any16(); }},
    {"sparse, as decoded",
     [](Block_Random &g, short *b) {
       // DC, a few low frequencies, now and then a high one and the
       // mismatch-control toggle of the last coefficient
       static const int low[] = {1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4};
       b[0] = g.in(-2048, 2047);
       for (int n = g.below(7); n > 0; n--) b[low[g.below(14)]] = g.in(-96, 96);
       if (g.below(4) == 0) b[g.below(64)] = g.in(-400, 400);
       if (g.below(3) == 0) b[63] ^= 1;
     }},
    {"dense, coefficient range",
     [](Block_Random &g, short *b) {
       for (int i = 0; i < 64; i++) b[i] = g.in(-2048, 2047);
     }},
    {"dense, any 16-bit value",
     [](Block_Random &g, short *b) {
       for (int i = 0; i < 64; i++) b[i] = g.any16();
     }},
    {"16-bit extremes",
     [](Block_Random &g, short *b) {
       static const short values[] = {-32768, 32767, -32767, 0, 0, 1, -1, 2047, -2048};
       for (int i = 0; i < 64; i++) b[i] = g.below(5) ? values[g.below(9)] : g.any16();
     }},
    {"first column only (every row DC only)",
     [](Block_Random &g, short *b) {
       const bool wide = g.below(2);
       for (int r = 0; r < 8; r++) b[8 * r] = wide ? g.any16() : g.in(-2048, 2047);
     }},
    {"first row only (every column DC only)",
     [](Block_Random &g, short *b) {
       const bool wide = g.below(2);
       for (int c = 0; c < 8; c++) b[c] = wide ? g.any16() : g.in(-2048, 2047);
     }},
    {"one coefficient",
     [](Block_Random &g, short *b) { b[g.below(64)] = g.below(2) ? g.any16() : g.in(-2048, 2047); }},
    {"random density",
     [](Block_Random &g, short *b) {
       const int keep = 1 + g.below(64);  // each coefficient kept with probability keep/64
       const bool wide = g.below(2);
       for (int i = 0; i < 64; i++)
         if (g.below(64) < keep) b[i] = wide ? g.any16() : g.in(-2048, 2047);
     }},
};

#if defined(__SANITIZE_ADDRESS__)
constexpr int blocks_per_kind = 100000;  // the checks still cover every path
#else
constexpr int blocks_per_kind = 1000000;
#endif

std::string block_text(const short *b) {
  std::string s;
  for (int i = 0; i < 64; i++) s += std::to_string(b[i]) + (i % 8 == 7 ? "\n" : " ");
  return s;
}

// Identical samples, block for block, on millions of random blocks of each
// kind: a miswired lane, a lost wrap-around, a wrong truncation of the row
// results or a shortcut taken wrongly shows up as a difference.
TEST_F(IdctTest, EveryFastCodeMatchesThePlainCode) {
  for (int l = 1; l < CPU_LEVEL_COUNT; l++) {
    const Cpu_Level level = static_cast<Cpu_Level>(l);
    const char *code = Cpu_Level_Name(level);
    if (!Cpu_Supports(level)) {
      std::printf("Fast_IDCT code %s: not available here\n", code);
      continue;
    }
    const Transform fast = Kernel_Table_For(level).idct;
    for (const Block_Kind &kind : block_kinds) {
      Block_Random gen{0x1180u + static_cast<uint64_t>(&kind - block_kinds)};
      for (int n = 0; n < blocks_per_kind; n++) {
        short in[64] = {}, want[64], got[64];
        kind.fill(gen, in);
        for (int i = 0; i < 64; i++) want[i] = got[i] = in[i];
        Fixed_Point_IDCT(want);
        fast(got);
        if (std::memcmp(got, want, sizeof got) == 0) continue;
        for (int i = 0; i < 64; i++)
          ASSERT_EQ(got[i], want[i]) << code << ", " << kind.name << ", block " << n << ", sample "
                                     << i << ", input:\n"
                                     << block_text(in);
      }
    }
  }
}

// Every DC value alone (the flat-block shortcut), and with a +-1 in the
// last coefficient as mismatch control leaves it (the full path, the rows
// in between taking the row shortcut in the plain code).
TEST_F(IdctTest, EveryDcValueMatchesThePlainCode) {
  for (int l = 1; l < CPU_LEVEL_COUNT; l++) {
    const Cpu_Level level = static_cast<Cpu_Level>(l);
    const char *code = Cpu_Level_Name(level);
    if (!Cpu_Supports(level)) continue;
    const Transform fast = Kernel_Table_For(level).idct;
    for (int last : {0, 1, -1})
      for (int dc = -32768; dc <= 32767; dc++) {
        short want[64] = {}, got[64] = {};
        want[0] = got[0] = static_cast<short>(dc);
        want[63] = got[63] = static_cast<short>(last);
        Fixed_Point_IDCT(want);
        fast(got);
        for (int i = 0; i < 64; i++)
          ASSERT_EQ(got[i], want[i]) << code << " DC " << dc << " last " << last << " sample " << i;
      }
  }
}

// The decoder runs the version of the best level this processor has.
TEST_F(IdctTest, TheDecoderRunsTheBestVersion) {
  EXPECT_EQ(Kernels.idct, Kernel_Table_For(Best_Cpu_Level()).idct);
  short block[64] = {800};
  Fast_IDCT(block);
  for (short v : block) ASSERT_EQ(v, 100);
#if defined(__x86_64__)
  EXPECT_TRUE(Cpu_Supports(Cpu_Level::SSE2));  // every x86-64 processor
  EXPECT_NE(Kernels.idct, Fixed_Point_IDCT);
#endif
}

}  // namespace
