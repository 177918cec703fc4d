// The block decoders against the reference when the data of every code
// ends a packet: a system stream of payloads of 1 to 6 bytes, so that the
// speed path meets packet ends and the end of the read buffer inside nearly
// every code and block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "vlc_block_compare.h"

namespace {

// Valid blocks in a system stream of 1..6-byte payloads: nearly every code
// has the end of the data in read_buffer (a packet end) within its bits.
TEST(VlcSpeed, TinyPacketsEverywhere) {
  std::mt19937 rng(99);
  const int n = 40000 / SCALE;
  const std::vector<Block_Params> blocks = Params(rng, Mix{}, n);
  qtest::Bit_Writer w[2];
  for (const Block_Params &p : blocks) Write_Block(p, rng, w);
  const Bytes b0 = w[0].align().bytes(), e0 = w[1].align().bytes();
  auto tiny = [&](const Bytes &v) { return Tiny_Packets(v, rng); };
  const int faults = Expect_Same_Decoding(blocks, tiny(b0), tiny(e0), 1, false, "tiny packets");
  EXPECT_LT(faults, n / 20);
}

}  // namespace
