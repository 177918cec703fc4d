#include "fixture_util.h"

namespace mpvw {

std::vector<Block> residual_blocks(const PictureContext &ctx, int mask, int level) {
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
  if (!ctx.mpeg2) kind &= ~(MB_PATTERN | MB_QUANT);
  mb.type = kind;
  if (kind & MB_QUANT) mb.quantiser_scale_code = 8;
  if (kind & MB_PATTERN) mb.blocks = residual_blocks(ctx, 0x06, 1);
  for (int s = 0; s < 2; ++s)
    if (kind & (s ? MB_BACKWARD : MB_FORWARD)) {
      mb.mv[0][s] = valid_vector(g, ctx, x, y, seed * 7 + x * 3 + y * 11 + s * 5, 10);
      set_field(ctx, mb, s, (x + s + y) & 1);
    }
  return mb;
}

}  // namespace mpvw
