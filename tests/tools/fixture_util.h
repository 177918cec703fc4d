// Macroblock recipes shared by the fixture generators.
#pragma once

#include "fixtures.h"
#include "gen.h"

namespace mpvw {

// Blocks for a non-intra macroblock: block k (bit k of mask) gets one
// coefficient at run 0, so its residual is flat (exact in any decoder when
// the quantiser scale is a multiple of 16 and the matrix entry is 16).
std::vector<Block> residual_blocks(const PictureContext &ctx, int mask, int level);
// Valid vector for the macroblock in the picture's geometry (frame picture:
// frame prediction; field picture: 16x16 field prediction).
Vector valid_vector(const Gen &g, const PictureContext &ctx, int x, int y, int seed, int range);
// A P macroblock of one of several kinds chosen by position and seed;
// select >= 0 forces the field select of field pictures.
Macroblock p_mix(const Gen &g, const PictureContext &ctx, int x, int y, int seed, int select = -1);
Macroblock b_mix(const Gen &g, const PictureContext &ctx, int x, int y, int seed);

// Planar 8-bit frame of an intra frame picture whose macroblocks are DC
// only with frame DCT (progressive), as any decoder reconstructs it.
std::vector<uint8_t> render_dc_picture(const Gen &g, const PictureContext &ctx,
                                       const std::function<Macroblock(int, int)> &mb);

}  // namespace mpvw
