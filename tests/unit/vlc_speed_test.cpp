// The speed-oriented block decoders (a local 64-bit window and direct
// tables) against the plain code-by-code reference, block for block on
// millions of random, valid and damaged bit strings, in elementary and
// system streams, with every layer arrangement, message and trace.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vlc_block_compare.h"

namespace {

// Random bits: mostly blocks that run out of bounds or meet invalid codes
// and escapes; sparse bits give long codes, escapes of zeros and invalid
// codes.
TEST(VlcSpeed, RandomBitsDecodeAsTheReference) {
  int c = 0;
  for (const Case &cs : CASES) {
    for (int one_percent : {50, 25, 8}) {
      std::mt19937 rng(1000 + 17 * c++);
      const int n = 60000 / SCALE;
      const std::vector<Block_Params> blocks = Params(rng, cs.mix, n);
      // roughly enough bits for the blocks, so that some run into the padding
      Bytes b = Random_Bytes(rng, static_cast<size_t>(n) * 5, one_percent);
      Bytes e = Random_Bytes(rng, static_cast<size_t>(n) * 3, one_percent);
      if (cs.system) {
        b = Wrap_System(b, cs.system == 2, rng);
        e = Wrap_System(e, cs.system == 2, rng);
      }
      Expect_Same_Decoding(blocks, b, e, cs.system != 0, true,
                           std::string(cs.name) + ", random bits, " + std::to_string(one_percent) + "% ones");
      if (HasFailure()) return;
    }
  }
}

// Valid blocks written from the code lists for exactly the parameters they
// are decoded with, then the same data damaged.
TEST(VlcSpeed, ValidAndDamagedBlocksDecodeAsTheReference) {
  int c = 0;
  for (const Case &cs : CASES) {
    std::mt19937 rng(5000 + 31 * c++);
    const int n = 150000 / SCALE;
    const std::vector<Block_Params> blocks = Params(rng, cs.mix, n);
    qtest::Bit_Writer w[2];
    for (const Block_Params &p : blocks) Write_Block(p, rng, w);
    const Bytes b0 = w[0].align().bytes(), e0 = w[1].align().bytes();
    for (int damage : {0, 30, 1000}) {
      Bytes b = b0, e = e0;
      Damage(b, rng, damage);
      Damage(e, rng, damage);
      if (cs.system) {
        b = Wrap_System(b, cs.system == 2, rng);
        e = Wrap_System(e, cs.system == 2, rng);
      }
      const int faults = Expect_Same_Decoding(blocks, b, e, cs.system != 0, damage != 0,
                                              std::string(cs.name) + ", valid blocks, damage " +
                                                  std::to_string(damage) + " per million bits");
      if (HasFailure()) return;
      // The writer's blocks decode (only intended overflows fail).
      if (damage == 0 && !cs.mix.odd_layers) {
        EXPECT_LT(faults, n / 20) << cs.name;
      }
      if (damage == 1000) {
        EXPECT_GT(faults, 0) << cs.name;
      }
    }
  }
}

}  // namespace
