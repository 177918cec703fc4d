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
  // payloads of 1..6 bytes only
  auto tiny = [&](const Bytes &v) {
    Bytes o;
    size_t at = 0;
    while (at < v.size()) {
      const size_t size = std::min<size_t>(1 + rng() % 6, v.size() - at);
      put32(o, 0x1BA);
      for (unsigned char b : {0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91}) o.push_back(b);
      put32(o, 0x1E0);
      o.push_back(0);
      o.push_back(static_cast<unsigned char>(size + 1));
      o.push_back(0x0F);
      o.insert(o.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + size));
      at += size;
    }
    put32(o, 0x1B9);
    return o;
  };
  const int faults = Expect_Same_Decoding(blocks, tiny(b0), tiny(e0), 1, false, "tiny packets");
  EXPECT_LT(faults, n / 20);
}

}  // namespace
