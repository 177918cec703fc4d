/*
 * Builds macroblocks whose kind, vectors and residual follow from position and seed alone, so a
 * fixture comes out the same on each run. p_mix and b_mix pick a kind, then fill in blocks through
 * residual_blocks and vectors through valid_vector. render_dc_picture goes the other way and
 * paints the pixels that DC-only macroblocks decode to.
 */
#include "fixture_util.h"

#include <functional>

namespace mpvw {

std::vector<Block> residual_blocks(const PictureContext &ctx, int mask, int level) {
  // Blocks outside the mask stay empty, and mask bits at or above block_count() are ignored. Odd
  // blocks get the negated level: mask 0x21 with level 2 gives block 0 +2 and block 5 -2.
  std::vector<Block> blocks(static_cast<size_t>(ctx.block_count()));
  for (int k = 0; k < ctx.block_count(); ++k)
    if (mask & (1 << k)) blocks[static_cast<size_t>(k)].coefficients.push_back({0, (k & 1) ? -level : level, false});
  return blocks;
}

Vector valid_vector(const Gen &g, const PictureContext &ctx, int x, int y, int seed, int range) {
  if (ctx.picture_structure == 3)
    return pick_vector(seed, range, [&](Vector v) { return frame_vector_ok(g, x, y, v); });
  return pick_vector(seed, range, [&](Vector v) { return field_picture_vector_ok(g, x, y, v, -1); });
}

namespace {
// Leaves frame pictures untouched, so the macroblock keeps its default motion type there.
void set_field(const PictureContext &ctx, Macroblock &mb, int s, int sel) {
  if (ctx.picture_structure != 3) {
    mb.motion_type = MT_FIELD;
    mb.field_select[0][s] = sel;
  }
}
}  // namespace

Macroblock p_mix(const Gen &g, const PictureContext &ctx, int x, int y, int seed, int select) {
  Macroblock mb;
  int kind = (x + 2 * y + seed) % 6;
  int sel = select >= 0 ? select : ((x + y + seed) >> 1) & 1;
  int vseed = seed * 101 + x * 13 + y * 29;
  switch (kind) {
    case 0:
    case 5:
      mb.type = MB_FORWARD;
      break;
    case 1:
      mb.type = MB_FORWARD | MB_PATTERN;
      mb.blocks = residual_blocks(ctx, 0x21, 1 + (x & 1));
      break;
    case 2:
      mb.type = MB_PATTERN;
      mb.blocks = residual_blocks(ctx, 0x0C, 1);
      break;
    case 3:
      return dc_macroblock(ctx, x, y, seed);
    case 4:
      mb.type = MB_FORWARD | MB_PATTERN | MB_QUANT;
      mb.quantiser_scale_code = (x & 1) ? 16 : 8;
      mb.blocks = residual_blocks(ctx, 0x13, 2);
      break;
  }
  if (!ctx.mpeg2) {  // MPEG-1: zero residual only (its reconstruction rounds per decoder)
    mb.type &= ~(MB_PATTERN | MB_QUANT);
    // Kind 2 carries a pattern and no vector, so clearing the pattern leaves it with no type at
    // all; a DC macroblock takes its place.
    if (mb.type == 0) return dc_macroblock(ctx, x, y, seed);
  }
  if (mb.type & MB_FORWARD) {
    mb.mv[0][0] = valid_vector(g, ctx, x, y, vseed, 12);
    set_field(ctx, mb, 0, sel);
  }
  return mb;
}

Macroblock b_mix(const Gen &g, const PictureContext &ctx, int x, int y, int seed) {
  Macroblock mb;
  static const int kinds[] = {MB_FORWARD, MB_BACKWARD, MB_FORWARD | MB_BACKWARD,
                              MB_FORWARD | MB_BACKWARD | MB_PATTERN, MB_FORWARD | MB_PATTERN,
                              MB_BACKWARD | MB_PATTERN | MB_QUANT, MB_INTRA};
  int kind = kinds[(x + 2 * y + seed) % 7];
  if (kind == MB_INTRA) return dc_macroblock(ctx, x, y, seed);
  // Cleared before the type is stored, so the quantiser and block steps below are skipped as well.
  if (!ctx.mpeg2) kind &= ~(MB_PATTERN | MB_QUANT);
  mb.type = kind;
  if (kind & MB_QUANT) mb.quantiser_scale_code = 8;
  if (kind & MB_PATTERN) mb.blocks = residual_blocks(ctx, 0x06, 1);
  for (int s = 0; s < 2; ++s)
    if (kind & (s ? MB_BACKWARD : MB_FORWARD)) {
      mb.mv[0][s] = valid_vector(g, ctx, x, y, seed * 7 + x * 3 + y * 11 + s * 5, 10);
      // Including s gives the two directions of a bidirectional macroblock opposite field selects.
      set_field(ctx, mb, s, (x + s + y) & 1);
    }
  return mb;
}

std::vector<uint8_t> render_dc_picture(const Gen &g, const PictureContext &ctx,
                                       const std::function<Macroblock(int, int)> &mbfn) {
  const int w = g.width, h = g.height;
  const int cw = g.chroma == 3 ? w : w / 2, ch = g.chroma == 1 ? h / 2 : h;
  std::vector<uint8_t> f(static_cast<size_t>(w * h + 2 * cw * ch));
  const int prec = ctx.mpeg2 ? ctx.intra_dc_precision : 0;
  // Chroma blocks are placed at mx * 8 below, which holds only for half-width chroma planes.
  if (g.chroma == 3) throw WriterError("render_dc_picture handles 4:2:0 and 4:2:2");
  for (int my = 0; my < (h + 15) / 16; ++my)
    for (int mx = 0; mx < g.mb_width(); ++mx) {
      Macroblock mb = mbfn(mx, my);
      for (int k = 0; k < ctx.block_count(); ++k) {
        // DC values carry prec extra bits of precision: with prec 2, a dc of 400 becomes sample
        // 100.
        int v = mb.blocks[static_cast<size_t>(k)].dc >> prec;
        // Blocks 0 to 3 are luma; after them the two chroma planes alternate. In 4:2:2, block 6 is
        // plane 1 with j = 1, eight rows below block 4.
        int plane = k < 4 ? 0 : 1 + ((k - 4) & 1);
        int x0, y0, pw, ph;
        if (plane == 0) {
          x0 = mx * 16 + (k & 1) * 8;
          y0 = my * 16 + (k >> 1 & 1) * 8;
          pw = w;
          ph = h;
        } else {
          int j = (k - 4) >> 1;  // chroma block index within its plane
          x0 = mx * 8;
          y0 = my * (g.chroma == 1 ? 8 : 16) + j * 8;
          pw = cw;
          ph = ch;
        }
        uint8_t *base = f.data() + (plane == 0 ? 0 : w * h + (plane - 1) * cw * ch);
        // Clipping to the plane matters when the size is not a multiple of 16: an overlong row
        // would spill into the next one, and extra rows into the next plane.
        for (int y = y0; y < y0 + 8 && y < ph; ++y)
          for (int x = x0; x < x0 + 8 && x < pw; ++x) base[y * pw + x] = static_cast<uint8_t>(v);
      }
    }
  return f;
}

}  // namespace mpvw
