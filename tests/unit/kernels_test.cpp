// The kernel table: for every entry and every processor level this machine
// runs, the level's version against the reference version, byte for byte,
// on random and edge-case input (extreme coefficients, every half-sample
// case, widths 8 and 16, odd strides, saturating sums, short and odd row
// lengths). Every destination lies inside a buffer of guard bytes that must
// come back untouched. Run under ASan too: a version that reads outside
// what the reference reads fails there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/global.h"
#include "kernels/kernels.h"
#include "output/store_internal.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int ROUNDS = 1500;
#else
constexpr int ROUNDS = 10000;
#endif

constexpr unsigned char GUARD = 0xA5;
constexpr int GUARD_BYTES = 64;

struct Rng {
  std::mt19937 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  unsigned char byte() { return static_cast<unsigned char>(gen()); }
  short any16() { return static_cast<short>(gen()); }
};

// A destination (or in-place) area with guard bytes on both sides, 32-byte
// aligned at its start; the bytes of the area outside what the kernel
// writes (the gaps between rows) must stay as they were too.
class Guarded {
 public:
  explicit Guarded(size_t size) : bytes_(size + 2 * GUARD_BYTES + 32, GUARD), size_(size) {
    uintptr_t p = reinterpret_cast<uintptr_t>(bytes_.data()) + GUARD_BYTES;
    offset_ = GUARD_BYTES + ((32 - p % 32) % 32);
  }
  unsigned char *data() { return bytes_.data() + offset_; }
  size_t size() const { return size_; }
  // byte i of the area, or of the guards for i < 0 and i >= size()
  unsigned char at(std::ptrdiff_t i) const { return bytes_[static_cast<size_t>(static_cast<std::ptrdiff_t>(offset_) + i)]; }

 private:
  std::vector<unsigned char> bytes_;
  size_t size_, offset_ = 0;
};

// Compares the results of the two versions on copies of the same buffer,
// guards included; `may_write(i)` says whether area byte i is one the
// kernel writes. Returns a description of the first difference, or "".
std::string compare(const Guarded &before, const Guarded &ref, const Guarded &got,
                    const std::function<bool(size_t)> &may_write) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(before.size());
  for (std::ptrdiff_t i = -GUARD_BYTES; i < n + GUARD_BYTES; i++) {
    const bool inside = i >= 0 && i < n;
    const bool writable = inside && may_write(static_cast<size_t>(i));
    const std::string where = (inside ? "area byte " : "guard byte ") + std::to_string(i);
    if (!writable && ref.at(i) != before.at(i)) return "reference wrote " + where;
    if (!writable && got.at(i) != before.at(i)) return "version wrote " + where;
    if (ref.at(i) != got.at(i))
      return "differs at " + where + ": reference " + std::to_string(ref.at(i)) + ", version " +
             std::to_string(got.at(i));
  }
  return "";
}

// ---------------------------------------------------------------------------
// Input makers

// 64 coefficients: any 16-bit values, the extremes, the decoder's range,
// sparse blocks, DC only, one row or column, DC and the last coefficient
// (a DC-only block after mismatch control).
void fill_block(Rng &g, short *b, int kind) {
  for (int i = 0; i < 64; i++) b[i] = 0;
  static const short extremes[] = {-32768, 32767, -32767, 0, 1, -1, 2047, -2048, 255, -256, 256};
  switch (kind % 8) {
    case 0:
      for (int i = 0; i < 64; i++) b[i] = g.any16();
      break;
    case 1:
      for (int i = 0; i < 64; i++) b[i] = extremes[g.in(0, 10)];
      break;
    case 2:
      for (int i = 0; i < 64; i++) b[i] = static_cast<short>(g.in(-2048, 2047));
      break;
    case 3:
      for (int n = g.in(1, 4); n > 0; n--) b[g.in(0, 63)] = static_cast<short>(g.in(-300, 300));
      break;
    case 4:
      b[0] = g.in(0, 1) ? g.any16() : static_cast<short>(g.in(-2048, 2047));
      break;
    case 5:
      for (int r = 0; r < 8; r++) b[8 * r] = g.any16();
      break;
    case 6: {
      static const short lasts[] = {0, 1, 1, 1, -1, 2, 3, -32768};
      b[0] = g.in(0, 1) ? g.any16() : static_cast<short>(g.in(-2048, 2047));
      b[63] = g.in(0, 4) ? lasts[g.in(0, 7)] : g.any16();
      if (g.in(0, 5) == 0) b[g.in(1, 62)] = static_cast<short>(g.in(-2, 2));
      break;
    }
    default:
      for (int c = 0; c < 8; c++) b[c] = g.any16();
      break;
  }
}

// Samples: random, all 0, all 255, 0/255 alternating (the rounding and
// saturation edges).
void fill_samples(Rng &g, unsigned char *p, size_t n, int kind) {
  for (size_t i = 0; i < n; i++) {
    switch (kind % 5) {
      case 0: p[i] = g.byte(); break;
      case 1: p[i] = 0; break;
      case 2: p[i] = 255; break;
      case 3: p[i] = (i & 1) ? 255 : 0; break;
      default: p[i] = g.in(0, 1) ? 255 : static_cast<unsigned char>(g.in(0, 3)); break;
    }
  }
}

// ---------------------------------------------------------------------------
// One checker per kind of entry. Each returns "" or the first failure.

using Checker = std::function<std::string(const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round)>;

std::string check_block_kernel(void (*Kernel_Table::*entry)(short *), const Kernel_Table &ref,
                               const Kernel_Table &fast, Rng &g, int round) {
  Guarded before(128), a(128), b(128);
  short blk[64];
  fill_block(g, blk, round);
  std::memcpy(before.data(), blk, sizeof blk);
  std::memcpy(a.data(), blk, sizeof blk);
  std::memcpy(b.data(), blk, sizeof blk);
  (ref.*entry)(reinterpret_cast<short *>(a.data()));
  (fast.*entry)(reinterpret_cast<short *>(b.data()));
  return compare(before, a, b, [](size_t) { return true; });
}

// 1 to 12 blocks, 32-byte aligned or only 16-byte aligned: those alone are
// cleared.
std::string check_clear_blocks(const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  const int count = 1 + round % 12;
  const size_t offset = (round / 12) % 2 ? 16 : 0, size = 12 * 128 + 16;
  Guarded before(size), a(size), b(size);
  for (int i = 0; i < 12; i++)
    fill_block(g, reinterpret_cast<short *>(before.data() + offset) + 64 * i, round);
  std::memcpy(a.data(), before.data(), size);
  std::memcpy(b.data(), before.data(), size);
  ref.clear_blocks(reinterpret_cast<short *>(a.data() + offset), count);
  fast.clear_blocks(reinterpret_cast<short *>(b.data() + offset), count);
  return compare(before, a, b, [offset, count](size_t i) {
    return i >= offset && i < offset + static_cast<size_t>(count) * 128;
  });
}

// The destination of an 8x8 block kernel: one of several strides, random
// samples, one copy for the reference and one for the fast version, each
// in guards; only the block's eight columns of each row may change.
struct Block_Destinations {
  static int pick_stride(int round) {
    static const int strides[] = {8, 9, 13, 16, 33, 720, 1441};
    return strides[round % 7];
  }
  static size_t area(int stride) { return static_cast<size_t>(7 * stride + 8); }
  Block_Destinations(Rng &g, int round)
      : stride(pick_stride(round)), before(area(stride)), a(area(stride)), b(area(stride)) {
    fill_samples(g, before.data(), before.size(), round / 7);
    std::memcpy(a.data(), before.data(), before.size());
    std::memcpy(b.data(), before.data(), before.size());
  }
  std::string compare_rows() const {
    const int s = stride;
    return compare(before, a, b, [s](size_t i) { return i % s < 8; });
  }
  int stride;
  Guarded before, a, b;
};

std::string check_add_put(void (*Kernel_Table::*entry)(const short *, unsigned char *, std::ptrdiff_t),
                          const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  Block_Destinations d(g, round);
  short blk[64];
  fill_block(g, blk, round / 3);
  (ref.*entry)(blk, d.a.data(), d.stride);
  (fast.*entry)(blk, d.b.data(), d.stride);
  return d.compare_rows();
}

// reconstruct[mismatch][add]: the block and the destination, any block
// values, samples and strides.
std::string check_reconstruct(int mismatch, int add, const Kernel_Table &ref, const Kernel_Table &fast, Rng &g,
                              int round) {
  Block_Destinations d(g, round);
  Guarded block_before(128), block_a(128), block_b(128);
  short blk[64];
  fill_block(g, blk, round / 3);
  std::memcpy(block_before.data(), blk, sizeof blk);
  std::memcpy(block_a.data(), blk, sizeof blk);
  std::memcpy(block_b.data(), blk, sizeof blk);
  ref.reconstruct[mismatch][add](reinterpret_cast<short *>(block_a.data()), d.a.data(), d.stride);
  fast.reconstruct[mismatch][add](reinterpret_cast<short *>(block_b.data()), d.b.data(), d.stride);
  const std::string block = compare(block_before, block_a, block_b, [](size_t) { return true; });
  if (!block.empty()) return "block " + block;
  return d.compare_rows();
}

// Every half-sample case, store and average, widths 16 and 8, heights 1 to
// 17, odd and field-like strides, source rows read through s_interp.
struct Predict_Geometry {
  int height, d_step, s_interp, s_step;
  size_t s_size, d_size;  // exactly the area the reference reads in the widest case, and writes
};

Predict_Geometry predict_geometry(Rng &g, int w, int round) {
  Predict_Geometry p;
  p.height = 1 + round % 17;
  p.d_step = w + g.in(0, 3) * g.in(0, 40) + (round & 1);
  p.s_interp = w + 1 + g.in(0, 50);
  p.s_step = p.s_interp * g.in(1, 2) + (round & 2 ? 0 : g.in(0, 3));
  p.s_size = static_cast<size_t>((p.height - 1) * p.s_step + p.s_interp + w + 1);
  p.d_size = static_cast<size_t>((p.height - 1) * p.d_step + w);
  return p;
}

// A source of the geometry's size (so that ASan sees any read beyond what
// the reference reads) and a destination with its copies for both versions.
struct Predict_Plane {
  std::vector<unsigned char> src;
  Guarded before, a, b;
  Predict_Plane(Rng &g, const Predict_Geometry &p, int round, int kind_s, int kind_d)
      : src(p.s_size), before(p.d_size), a(p.d_size), b(p.d_size) {
    fill_samples(g, src.data(), p.s_size, round / kind_s);
    fill_samples(g, before.data(), p.d_size, round / kind_d);
    std::memcpy(a.data(), before.data(), p.d_size);
    std::memcpy(b.data(), before.data(), p.d_size);
  }
  std::string compare_results(const Predict_Geometry &p, int w) const {
    return compare(before, a, b, [d_step = p.d_step, w](size_t i) { return static_cast<int>(i % d_step) < w; });
  }
};

std::string check_predict(int width_index, int k, const Kernel_Table &ref, const Kernel_Table &fast, Rng &g,
                          int round) {
  const int w = width_index == 0 ? 16 : 8;
  const Predict_Geometry p = predict_geometry(g, w, round);
  Predict_Plane pl(g, p, round, 3, 5);
  ref.predict[width_index][k](pl.src.data(), p.s_interp, p.s_step, pl.a.data(), p.d_step, p.height);
  fast.predict[width_index][k](pl.src.data(), p.s_interp, p.s_step, pl.b.data(), p.d_step, p.height);
  return pl.compare_results(p, w);
}

// The two-plane kernels (width 8): both planes, each with its own data.
std::string check_predict_pair(int k, const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  const Predict_Geometry p = predict_geometry(g, 8, round);
  Predict_Plane p0(g, p, round, 3, 5), p1(g, p, round, 7, 11);
  ref.predict_pair[k](p0.src.data(), p1.src.data(), p.s_interp, p.s_step, p0.a.data(), p1.a.data(), p.d_step,
                      p.height);
  fast.predict_pair[k](p0.src.data(), p1.src.data(), p.s_interp, p.s_step, p0.b.data(), p1.b.data(), p.d_step,
                       p.height);
  const std::string first = p0.compare_results(p, 8);
  return first.empty() ? p1.compare_results(p, 8) : "first plane: " + first;
}

int row_length(Rng &g, int round) {
  static const int lengths[] = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 360, 961};
  return round % 2 ? lengths[round / 2 % 13] : g.in(1, 200);
}

std::string check_chroma_filter_rows(const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  // the four filters of the 4:2:0 to 4:2:2 conversion, then any coefficients
  static const short filters[4][6] = {
      {3, -16, 67, 227, -32, 7}, {1, -7, 30, 248, -21, 5}, {7, -35, 194, 110, -24, 4}, {-256, 255, -256, 255, -256, 255}};
  short c[6];
  for (int k = 0; k < 6; k++) c[k] = round % 8 < 4 ? filters[round % 4][k] : static_cast<short>(g.in(-256, 255));
  const int w = row_length(g, round);
  std::vector<std::vector<unsigned char>> rows(6);
  const unsigned char *r[6];
  for (int k = 0; k < 6; k++) {
    rows[k].resize(static_cast<size_t>(w));
    fill_samples(g, rows[k].data(), rows[k].size(), round / 8 + k);
    r[k] = rows[k].data();
  }
  Guarded before(static_cast<size_t>(w)), a(static_cast<size_t>(w)), b(static_cast<size_t>(w));
  fill_samples(g, before.data(), before.size(), 0);
  std::memcpy(a.data(), before.data(), before.size());
  std::memcpy(b.data(), before.data(), before.size());
  ref.chroma_filter_rows(r, c, a.data(), w);
  fast.chroma_filter_rows(r, c, b.data(), w);
  return compare(before, a, b, [](size_t) { return true; });
}

std::string check_chroma_row(void (*Kernel_Table::*entry)(const unsigned char *, unsigned char *, int),
                             const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  const int w = row_length(g, round);
  std::vector<unsigned char> padded(static_cast<size_t>(w) + 6);
  fill_samples(g, padded.data(), padded.size(), round / 2);
  const size_t n = 2 * static_cast<size_t>(w);
  Guarded before(n), a(n), b(n);
  fill_samples(g, before.data(), n, 0);
  std::memcpy(a.data(), before.data(), n);
  std::memcpy(b.data(), before.data(), n);
  (ref.*entry)(padded.data() + 3, a.data(), w);
  (fast.*entry)(padded.data() + 3, b.data(), w);
  return compare(before, a, b, [](size_t) { return true; });
}

std::string check_rgb_row(const Kernel_Table &ref, const Kernel_Table &fast, Rng &g, int round) {
  const int n = row_length(g, round);
  std::vector<unsigned char> y(static_cast<size_t>(n)), u(y.size()), v(y.size());
  fill_samples(g, y.data(), y.size(), round / 2);
  fill_samples(g, u.data(), u.size(), round / 3);
  fill_samples(g, v.data(), v.size(), round / 5);
  const int *m = Inverse_Table_6_9[round % 8];
  const Rgb_Coefficients c = {m[0], m[1], m[2], m[3]};
  const size_t size = 3 * static_cast<size_t>(n);
  Guarded before(size), a(size), b(size);
  fill_samples(g, before.data(), size, 0);
  std::memcpy(a.data(), before.data(), size);
  std::memcpy(b.data(), before.data(), size);
  const bool bgr = (round / 8) & 1;
  ref.rgb_row(y.data(), u.data(), v.data(), a.data(), n, c, bgr);
  fast.rgb_row(y.data(), u.data(), v.data(), b.data(), n, c, bgr);
  return compare(before, a, b, [](size_t) { return true; });
}

// Inputs full of 00 and 01 bytes (and runs of zeros), of every length up to
// a few blocks of 64, any start alignment; `room` sometimes smaller than the
// prefixes there, so that the early stop is compared too. Entries of out
// past the count returned must stay untouched.
std::string check_find_start_codes(const Kernel_Table &ref, const Kernel_Table &fast, Rng &g,
                                   int round) {
  const size_t n = static_cast<size_t>(round < 200 ? round : g.in(0, 400));
  const size_t shift = static_cast<size_t>(g.in(0, 31));
  std::vector<unsigned char> bytes(n + shift);
  const int zeros = g.in(1, 6);
  for (auto &b : bytes) {
    const int r = g.in(0, 9);
    b = r < zeros ? 0 : r < 8 ? 1 : g.byte();
  }
  const unsigned char *p = bytes.data() + shift;
  const size_t room = round % 3 == 0 ? static_cast<size_t>(g.in(0, 8)) : n + 1;
  const int64_t base = static_cast<int64_t>(g.in(0, 1 << 30)) << 8;
  constexpr int64_t UNTOUCHED = -7;
  std::vector<int64_t> a(room + 16, UNTOUCHED), b(room + 16, UNTOUCHED);
  const size_t ka = ref.find_start_codes(p, n, base, a.data(), room);
  const size_t kb = fast.find_start_codes(p, n, base, b.data(), room);
  if (ka != kb) return "count " + std::to_string(kb) + ", reference " + std::to_string(ka);
  for (size_t i = 0; i < a.size(); i++) {
    if (i >= ka && (a[i] != UNTOUCHED || b[i] != UNTOUCHED)) return "wrote out[" + std::to_string(i) + "]";
    if (a[i] != b[i]) return "differs at out[" + std::to_string(i) + "]";
  }
  return "";
}

struct Entry {
  std::string name;
  Checker check;
};

std::vector<Entry> entries() {
  using namespace std::placeholders;
  std::vector<Entry> e = {
      {"idct", std::bind(check_block_kernel, &Kernel_Table::idct, _1, _2, _3, _4)},
      {"clear_block", std::bind(check_block_kernel, &Kernel_Table::clear_block, _1, _2, _3, _4)},
      {"clear_blocks", check_clear_blocks},
      {"saturate_block", std::bind(check_block_kernel, &Kernel_Table::saturate_block, _1, _2, _3, _4)},
      {"add_block", std::bind(check_add_put, &Kernel_Table::add_block, _1, _2, _3, _4)},
      {"put_block", std::bind(check_add_put, &Kernel_Table::put_block, _1, _2, _3, _4)},
      {"reconstruct[0][0]", std::bind(check_reconstruct, 0, 0, _1, _2, _3, _4)},
      {"reconstruct[0][1]", std::bind(check_reconstruct, 0, 1, _1, _2, _3, _4)},
      {"reconstruct[1][0]", std::bind(check_reconstruct, 1, 0, _1, _2, _3, _4)},
      {"reconstruct[1][1]", std::bind(check_reconstruct, 1, 1, _1, _2, _3, _4)},
      {"chroma_filter_rows", check_chroma_filter_rows},
      {"chroma_row_mpeg2", std::bind(check_chroma_row, &Kernel_Table::chroma_row_mpeg2, _1, _2, _3, _4)},
      {"chroma_row_mpeg1", std::bind(check_chroma_row, &Kernel_Table::chroma_row_mpeg1, _1, _2, _3, _4)},
      {"rgb_row", check_rgb_row},
      {"find_start_codes", check_find_start_codes},
  };
  for (int wi = 0; wi < 2; wi++)
    for (int k = 0; k < 8; k++)
      e.push_back({"predict[" + std::to_string(wi ? 8 : 16) + "][xh " + std::to_string(k & 1) + " yh " +
                       std::to_string((k >> 1) & 1) + (k & 4 ? " average]" : " store]"),
                   std::bind(check_predict, wi, k, _1, _2, _3, _4)});
  for (int k = 0; k < 8; k++)
    e.push_back({"predict_pair[xh " + std::to_string(k & 1) + " yh " + std::to_string((k >> 1) & 1) +
                     (k & 4 ? " average]" : " store]"),
                 std::bind(check_predict_pair, k, _1, _2, _3, _4)});
  return e;
}

// Every member of the table has a case above: adding a kernel without one
// stops this test from compiling.
constexpr int TABLE_ENTRIES = 6 + 4 + 16 + 8 + 4 + 1;
static_assert(sizeof(Kernel_Table) == TABLE_ENTRIES * sizeof(void (*)()),
              "a kernel table entry has no case in kernels_test.cpp");

TEST(Kernels, EveryVersionEqualsTheReference) {
  const Kernel_Table ref = Kernel_Table_For(Cpu_Level::Reference);
  const std::vector<Entry> all = entries();
  ASSERT_EQ(static_cast<int>(all.size()), TABLE_ENTRIES);
  int levels_run = 0;
  for (int l = 1; l < CPU_LEVEL_COUNT; l++) {
    const Cpu_Level level = static_cast<Cpu_Level>(l);
    if (!Cpu_Supports(level)) {
      std::printf("level %s: not available on this processor\n", Cpu_Level_Name(level));
      continue;
    }
    levels_run++;
    const Kernel_Table fast = Kernel_Table_For(level);
    for (const Entry &e : all) {
      Rng g(0x5eed + static_cast<unsigned>(l * 1000 + (&e - all.data())));
      for (int round = 0; round < ROUNDS; round++) {
        const std::string failure = e.check(ref, fast, g, round);
        ASSERT_EQ(failure, "") << e.name << ", level " << Cpu_Level_Name(level) << ", round " << round;
      }
    }
  }
#if defined(__x86_64__)
  EXPECT_GE(levels_run, 1);  // SSE2 at least
#endif
}

// Every flat block (only the DC coefficient and a last coefficient of 0 or
// 1, which the fast versions compute by a shortcut), every DC value.
TEST(Kernels, FlatBlocksEqualTheReference) {
  const Kernel_Table ref = Kernel_Table_For(Cpu_Level::Reference);
  for (int l = 1; l < CPU_LEVEL_COUNT; l++) {
    const Cpu_Level level = static_cast<Cpu_Level>(l);
    if (!Cpu_Supports(level)) continue;
    const Kernel_Table fast = Kernel_Table_For(level);
    for (int last = -1; last <= 2; last++)
      for (int dc = -32768; dc <= 32767; dc++) {
        short a[64] = {}, b[64] = {};
        a[0] = b[0] = static_cast<short>(dc);
        a[63] = b[63] = static_cast<short>(last);
        ref.idct(a);
        fast.idct(b);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << Cpu_Level_Name(level) << " dc " << dc << " last " << last;
      }
  }
}

// Levels below the machine's best are all runnable, and the decoder's table
// is that of the best level.
TEST(Kernels, TheDecoderUsesTheBestLevel) {
  const Cpu_Level best = Best_Cpu_Level();
  for (int l = 0; l <= static_cast<int>(best); l++) EXPECT_TRUE(Cpu_Supports(static_cast<Cpu_Level>(l)));
  const Kernel_Table t = Kernel_Table_For(best);
  EXPECT_EQ(std::memcmp(&t, &Kernels, sizeof t), 0);
  EXPECT_STREQ(Cpu_Level_Name(Cpu_Level::Reference), "reference");
}

// The reference versions against the rules on a few hand-computed cases
// (the decoding and conversion tests cover them end to end).
TEST(Kernels, ReferenceVersionsFollowTheRules) {
  const Kernel_Table ref = Kernel_Table_For(Cpu_Level::Reference);
  unsigned char s[2][17];
  for (int i = 0; i < 17; i++) s[0][i] = static_cast<unsigned char>(i), s[1][i] = static_cast<unsigned char>(2 * i + 1);
  struct Case {
    int xh, yh, avg;
    unsigned char d0, want0, want3;
  } cases[] = {
      {0, 0, 0, 0, 0, 3},      // copy
      {1, 0, 0, 0, 1, 4},      // (0 + 1 + 1) / 2, (3 + 4 + 1) / 2
      {0, 1, 0, 0, 1, 5},      // (0 + 1 + 1) / 2, (3 + 7 + 1) / 2
      {1, 1, 0, 0, 1, 6},      // (0 + 1 + 1 + 3 + 2) / 4, (3 + 4 + 7 + 9 + 2) / 4
      {0, 0, 1, 100, 50, 52},  // (100 + 0 + 1) / 2, (100 + 3 + 1) / 2
  };
  for (const Case &c : cases) {
    unsigned char d[16];
    std::memset(d, c.d0, sizeof d);
    ref.predict[0][Predict_Index(c.xh, c.yh, c.avg)](s[0], 17, 17, d, 16, 1);
    EXPECT_EQ(d[0], c.want0) << c.xh << c.yh << c.avg;
    EXPECT_EQ(d[3], c.want3) << c.xh << c.yh << c.avg;
  }
  short blk[64];
  for (int i = 0; i < 64; i++) blk[i] = static_cast<short>(i % 2 ? 300 : -300);
  unsigned char out[64];
  std::memset(out, 10, sizeof out);
  ref.add_block(blk, out, 8);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  ref.put_block(blk, out, 8);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  blk[0] = -28;
  ref.put_block(blk, out, 8);
  EXPECT_EQ(out[0], 100);
}

}  // namespace
