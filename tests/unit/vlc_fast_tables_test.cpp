// The direct tables of the block decoders (one access for the short codes,
// a second table for the long ones) against the threshold lookup of the
// code tables: the same code, run, level, sign and length for every bit
// string.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "vlc/dctfast.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

namespace {

// ---------------------------------------------------------------------------
// The direct tables against the threshold lookup, for every bit string
// ---------------------------------------------------------------------------

struct Code_Result {
  int kind;  // 0 coefficient, 1 end of block, 2 escape, 3 invalid
  int run, level, sign, length;  // length: bits of the code (with the sign bit)
  bool operator==(const Code_Result &) const = default;
};

// What the block loops make of the 32 bits w at the head of the stream.
Code_Result Fast_Result(unsigned w, Code_Table t) {
  const DCT_fast_entry *fast = t == TABLE_FIRST  ? DCTfastfirst.data()
                               : t == TABLE_NEXT ? DCTfastnext.data()
                                                 : DCTfast15.data();
  const DCT_fast_entry *lng = t == TABLE_FIRST  ? DCTlongfirst.data()
                              : t == TABLE_NEXT ? DCTlongnext.data()
                                                : DCTlong15.data();
  const uint64_t window = static_cast<uint64_t>(w) << 32;
  DCT_fast_entry e = fast[window >> (64 - DCT_FAST_BITS)];
  if (e.run == RUN_EOB) return {1, 0, 0, 0, e.length};
  if (e.run == RUN_ESCAPE) return {2, 0, 0, 0, e.length};
  if (e.run == DCT_FAST_LONG) {
    const int zeros = __builtin_clzll(window | 1);
    if (zeros > DCT_LONG_MAX_ZEROS) return {3, 0, 0, 0, 0};
    e = lng[(zeros - DCT_LONG_MIN_ZEROS) * 32 + static_cast<int>((window << (zeros + 1)) >> 59)];
  }
  return {0, e.run, e.level, e.sign, e.length};
}

// What the code tables say (the reference's lookup).
Code_Result Table_Result(unsigned w, Code_Table t) {
  const DCT_entry *e = t == TABLE_SECOND
                           ? Find_DCT_entry<true>(w >> 16, nullptr)
                           : Find_DCT_entry<false>(w >> 16, t == TABLE_FIRST ? DCTtabfirst.data()
                                                                             : DCTtabnext.data());
  if (e == nullptr) return {3, 0, 0, 0, 0};
  if (e->run == RUN_EOB) return {1, 0, 0, 0, e->length};
  if (e->run == RUN_ESCAPE) return {2, 0, 0, 0, e->length};
  return {0, e->run, e->level, static_cast<int>((w >> (31 - e->length)) & 1), e->length + 1};
}

TEST(DctFastTables, EveryBitStringMeansWhatTheCodeTablesSay) {
  std::mt19937 rng(7);
  for (Code_Table t : {TABLE_FIRST, TABLE_NEXT, TABLE_SECOND}) {
    // 17 bits decide a code with its sign; the bits after them must not matter.
    for (unsigned head = 0; head < (1u << 17); ++head) {
      for (unsigned tail : {0u, 0x7FFFu, static_cast<unsigned>(rng()) & 0x7FFFu}) {
        const unsigned w = (head << 15) | tail;
        const Code_Result f = Fast_Result(w, t), r = Table_Result(w, t);
        ASSERT_EQ(f, r) << "table " << t << " bits " << std::hex << w;
      }
    }
  }
  // The direct tables resolve the short codes in one access.
  auto slot = [](const char *bits) {
    unsigned v = 0;  // the bits, then zeros
    for (int k = 0, end = 0; k < DCT_FAST_BITS; ++k) {
      end = end || bits[k] == '\0';
      v = (v << 1) | (!end && bits[k] == '1' ? 1u : 0u);
    }
    return v;
  };
  EXPECT_EQ(DCTfastnext[slot("111")].run, 0);                      // 11 1: -1
  EXPECT_EQ(DCTfastnext[slot("111")].sign, 1);
  EXPECT_EQ(DCTfastnext[slot("111")].length, 3);
  EXPECT_EQ(DCTfastfirst[slot("10")].length, 2);                   // 1 0 as the first code
  EXPECT_EQ(DCTfastnext[slot("10")].run, RUN_EOB);                 // 10 elsewhere
  EXPECT_EQ(DCTfast15[slot("0110")].run, RUN_EOB);                 // 0110 in the second list
  EXPECT_EQ(DCTfastnext[slot("000001")].run, RUN_ESCAPE);
  EXPECT_EQ(DCTfastnext[slot("000000")].run, DCT_FAST_LONG);
}

}  // namespace
