// Macroblock reconstruction speed: motion_compensation over a 720x576 4:2:0
// frame for intra macroblocks (every block coded), P macroblocks with two
// coded blocks, and skipped P macroblocks. Prints nanoseconds per macroblock.
//   recon_bench [frames]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "driver/global.h"
#include "driver/quorvid.h"
#include "picture/getpic_internal.h"

// Sets the decoder's globals by hand instead of parsing a stream, then times three macroblock
// kinds over the same random pictures and coefficients. The geometry, frame pointers and ld must
// be in place before the first motion_compensation call. The planes belong to this function and
// the global pointers borrow them. Each case fills the coefficient blocks, sets the coded mask and
// calls motion_compensation for every macroblock, so the fill is part of the printed time.
int main(int argc, char *argv[]) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 200;
  Reference_IDCT_Flag = 0;
  Initialize_Decoder();

  mb_width = 45;
  mb_height = 36;
  Store_Geometry.Coded_Picture_Width = 720;
  Store_Geometry.Coded_Picture_Height = 576;
  Store_Geometry.Chroma_Width = 360;
  Store_Geometry.Chroma_Height = 288;
  chroma_format = 1;
  block_count = 6;
  Store_Geometry = {1, 720, 576, 1, 36, 720, 576, 360, 288};
  picture_structure = PS_FRAME;
  base.mpeg2_syntax_flag = 1;
  ld = &base;

  std::mt19937 rng(1);
  std::vector<unsigned char> planes[2][3];
  for (int s = 0; s < 2; s++)
    for (int cc = 0; cc < 3; cc++) {
      planes[s][cc].resize(cc ? 360 * 288 : 720 * 576);
      for (auto &v : planes[s][cc])
        v = static_cast<unsigned char>(rng());
    }
  for (int cc = 0; cc < 3; cc++) {
    forward_reference_frame[cc] = planes[0][cc].data();
    // The current picture shares its planes with the backward reference; the forward reference
    // keeps planes of its own, which writing the current picture leaves alone.
    current_frame[cc] = backward_reference_frame[cc] = planes[1][cc].data();
  }

  short blocks[6][64] = {};
  for (auto &b : blocks)
    for (int i = 0; i < 64; i += 7)
      b[i] = static_cast<short>(int(rng() % 60) - 30);

  int PMV[2][2][2] = {{{3, 5}, {0, 0}}, {{0, 0}, {0, 0}}}, mvfs[2][2] = {}, dmv[2] = {};
  const int mbs = mb_width * mb_height;

  struct Case {
    const char *name;
    int picture_type, macroblock_type;
    unsigned int mask;  // coded blocks
  } cases[] = {
      {"intra, 6 coded blocks", PCT_I, MBTYPE_INTRA, 0x3F},
      {"P forward, 2 coded blocks", PCT_P, MBTYPE_MOTION_FORWARD | MBTYPE_PATTERN, 0x21},
      {"P skipped, no coded block", PCT_P, MBTYPE_MOTION_FORWARD, 0},
  };
  for (const auto &c : cases) {
    picture_coding_type = c.picture_type;
    auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++)
      for (int mba = 0; mba < mbs; mba++) {
        // Refilled for every macroblock, so each call starts from the same input. Bit 5 - comp
        // stands for block comp: mask 0x21 fills blocks 0 and 5 and zeroes the other four.
        for (int comp = 0; comp < 6; comp++)
          for (int i = 0; i < 64; i++)
            base.coefficient_blocks[comp][i] = (c.mask >> (5 - comp)) & 1 ? blocks[comp][i] : 0;
        Coded_Block_Mask = c.mask;
        motion_compensation(mba, c.macroblock_type, MOTION_FRAME, PMV, mvfs, dmv, 0, 0);
      }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-28s %8.1f ns/macroblock (%d frames of %d macroblocks, %.3f s)\n", c.name,
                s * 1e9 / (double(frames) * mbs), frames, mbs, s);
  }
  return 0;
}
