// The readers of whole macroblocks (Decode_MPEG2_Intra_Blocks and
// Decode_MPEG2_Non_Intra_Blocks, one window for all the blocks) against the
// reference decoders called block after block: valid and damaged macroblocks of every chroma format, in
// elementary streams, system streams and payloads of a few bytes (so that
// the window meets packet ends between and inside blocks), with the trace
// and data partitioning (read block by block).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "vlc_block_compare.h"

namespace {

struct Macroblock {
  Block_Params p;  // p.comp is set block by block
  int count;       // blocks: 6, 8 or 12
  unsigned pattern;  // non-intra: the coded blocks
  long long end = -1;  // with one layer: the bit where the next macroblock starts
};

std::vector<Macroblock> Macroblocks(std::mt19937 &rng, const Mix &mix, int n) {
  std::vector<Macroblock> mbs;
  for (int k = 0; k < n; ++k) {
    Macroblock m{Random_Params(rng, mix, k), 0, 0};
    m.p.mpeg2 = true;
    if (m.p.intra) m.p.picture_coding_type = PCT_I;
    m.count = m.p.chroma_format == 1 ? 6 : m.p.chroma_format == 2 ? 8 : 12;
    m.pattern = m.p.intra ? (1u << m.count) - 1 : static_cast<unsigned>(rng()) & ((1u << m.count) - 1);
    mbs.push_back(m);
  }
  return mbs;
}

// One record per macroblock: the layers (with every block), Fault_Flag,
// ld and the DC predictors.
Pass_Result Run_Macroblocks(bool whole, const std::vector<Macroblock> &mbs, const std::string &base_path,
                            const std::string &enhan_path, int system) {
  Pass_Result result;
  Reset_Layers();
  System_Stream_Flag = system;
  Open_Layer(enhan, enhan_path);
  Open_Layer(base, base_path);
  int dc[3] = {0, 0, 0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Macroblock &m : mbs) {
    const Block_Params &p = m.p;
    Apply_Block_Params(p, 1, dc);
    std::memset(base.coefficient_blocks, 0, sizeof base.coefficient_blocks);
    std::memset(enhan.coefficient_blocks, 0, sizeof enhan.coefficient_blocks);
    if (whole) {
      if (p.intra) Decode_MPEG2_Intra_Blocks(m.count, dc);
      else Decode_MPEG2_Non_Intra_Blocks(m.count, m.pattern);
    } else {
      for (int comp = 0; comp < m.count && !Fault_Flag; ++comp) {
        if (!(m.pattern & (1u << (m.count - 1 - comp)))) continue;
        if (p.intra) reference::Reference_MPEG2_Intra_Block(comp, dc);
        else reference::Reference_MPEG2_Non_Intra_Block(comp);
      }
    }
    if (p.trace) std::printf("\n");
    Record r;
    Layer_State *layers[2] = {&base, &enhan};
    for (int l = 0; l < 2; ++l) {
      r.layer[l] = Layer_State_Of(*layers[l], 0);
      r.layer[l].block_hash = Hash(&layers[l]->coefficient_blocks[0][0], 12 * 64);
    }
    r.fault = Fault_Flag;
    r.ld_enhan = ld == &enhan ? 1 : ld == &base ? 0 : -1;
    std::copy(dc, dc + 3, r.dc);
    result.records.push_back(r);
    if (Fault_Flag) {
      ++result.faults;
      // on to the next macroblock (or on by a few bits)
      ld = &base;
      if (m.end < 0) Flush_Buffer(p.skip_after_fault);
      while (m.end > base.bit_count) Flush_Buffer(static_cast<int>(std::min<long long>(31, m.end - base.bit_count)));
    }
  }
  std::fflush(stdout);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  Reset_Layers();
  return result;
}

TEST(VlcMacroblock, MacroblocksDecodeAsTheReferenceBlockByBlock) {
  struct Stream_Case {
    const char *name;
    Mix mix;
    int system;  // 0 elementary, 1 system stream, 2 program stream, 3 tiny payloads
  } cases[] = {
      {"elementary", {.mpeg1 = false}, 0},
      {"system stream", {.mpeg1 = false}, 1},
      {"program stream", {.mpeg1 = false}, 2},
      {"tiny payloads", {.mpeg1 = false}, 3},
      {"messages and trace", {.mpeg1 = false, .trace_percent = 15, .loud_percent = 40}, 0},
      {"data partitioning", {.mpeg1 = false, .partitioning = true}, 1},
      {"any layer modes", {.mpeg1 = false, .odd_layers = true}, 0},
  };
  int c = 0;
  for (const Stream_Case &cs : cases) {
    std::mt19937 rng(7000 + 13 * c++);
    const int n = 12000 / SCALE;
    std::vector<Macroblock> mbs = Macroblocks(rng, cs.mix, n);
    // With one layer every macroblock starts on a byte boundary, so that
    // the reading goes on there after a failed one.
    const bool one_layer = !cs.mix.partitioning && !cs.mix.odd_layers;
    qtest::Bit_Writer w[2];
    for (Macroblock &m : mbs) {
      Block_Params p = m.p;
      for (p.comp = 0; p.comp < m.count; ++p.comp)
        if (m.pattern & (1u << (m.count - 1 - p.comp))) Write_Block(p, rng, w);
      if (one_layer) m.end = 8 * static_cast<long long>(w[0].align().size());
    }
    const Bytes b0 = w[0].align().bytes(), e0 = w[1].align().bytes();
    for (int damage : {0, 30, 1000}) {
      Bytes b = b0, e = e0;
      Damage(b, rng, damage);
      Damage(e, rng, damage);
      if (cs.system == 3) {
        b = Tiny_Packets(b, rng);
        e = Tiny_Packets(e, rng);
      } else if (cs.system) {
        b = Wrap_System(b, cs.system == 2, rng);
        e = Wrap_System(e, cs.system == 2, rng);
      }
      const std::string what = std::string(cs.name) + ", damage " + std::to_string(damage);
      const std::string bp = Temp_Path("base.bin"), ep = Temp_Path("enhan.bin");
      Write_File(bp, b);
      Write_File(ep, e);
      const Pass_Result ref = Run_Macroblocks(false, mbs, bp, ep, cs.system != 0);
      const Pass_Result got = Run_Macroblocks(true, mbs, bp, ep, cs.system != 0);
      std::remove(bp.c_str());
      std::remove(ep.c_str());
      ASSERT_EQ(ref.records.size(), got.records.size()) << what;
      for (size_t k = 0; k < ref.records.size(); ++k)
        ASSERT_TRUE(ref.records[k] == got.records[k]) << what << ": macroblock " << k << " differs";
      EXPECT_TRUE(ref.out == got.out) << what << ": standard output differs";
      EXPECT_TRUE(ref.err == got.err) << what << ": standard error differs";
      // most valid macroblocks decode (the writer leaves about one block in
      // 50 by an intended overflow), the damaged ones fail
      if (damage == 0 && one_layer) {
        EXPECT_LT(ref.faults, n / 2) << what;
      }
      if (damage == 1000) {
        EXPECT_GT(ref.faults, 0) << what;
      }
    }
  }
}

}  // namespace
