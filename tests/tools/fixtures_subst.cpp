// Streams for picture substitution: pictures that copy their references
// unchanged (zero vectors, no residual), so that a decoded picture shows
// exactly what was put into the reference it predicts from.
#include "fixture_util.h"
#include "layer_streams.h"

namespace mpvw {

namespace {

// A copying macroblock of a P or B picture; some are skipped.
void copy_picture(Gen &g, const PictureContext &ctx, int seed) {
  for (int y = 0; y < g.mb_rows(ctx); ++y) {
    std::vector<Macroblock> mbs;
    int pending = 0;
    for (int x = 0; x < g.mb_width(); ++x) {
      const int k = (x * 7 + y * 5 + seed) % 5;
      if (k == 0 && x > 0 && x < g.mb_width() - 1) {
        ++pending;  // skipped: a zero vector in P, the previous direction in B
        continue;
      }
      Macroblock mb;
      if (ctx.picture_coding_type == 2)
        mb.type = k == 1 ? MB_PATTERN : MB_FORWARD;  // no motion compensation / zero vector
      else
        mb.type = k == 1 ? MB_BACKWARD : k == 2 ? MB_FORWARD : MB_FORWARD | MB_BACKWARD;
      if (mb.type & MB_PATTERN) mb.cbp = 0;
      mb.increment = pending + 1;
      pending = 0;
      mbs.push_back(mb);
    }
    SliceHeader h;
    h.mb_row = y;
    g.slice(ctx, h, mbs);
  }
}

}  // namespace

std::vector<uint8_t> make_substitution_copies(int width, int height, int p_pictures) {
  Gen g;
  g.sequence(width, height, 1, true, 1);
  g.gop(1);
  PictureContext ctx = g.picture(1, 0);
  intra_picture(g, ctx, 210);
  for (int i = 1; i <= p_pictures; ++i) copy_picture(g, g.picture(2, i), i);
  g.end();
  return g.bytes();
}

std::vector<uint8_t> make_substitution_order() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  intra_picture(g, g.picture(1, 0), 220);
  static const int kOrder[][2] = {{2, 3}, {3, 1}, {3, 2}, {2, 6}, {3, 4}, {3, 5}};
  int seed = 0;
  for (const auto &p : kOrder) copy_picture(g, g.picture(p[0], p[1]), ++seed);
  g.end();
  return g.bytes();
}

}  // namespace mpvw
