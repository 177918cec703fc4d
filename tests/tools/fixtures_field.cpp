// Field-picture fixtures and the chroma-format / quantiser-matrix ones.
#include "fixture_util.h"

namespace mpvw {

namespace {

PicOpts field_opts(int structure) {
  PicOpts o;
  o.structure = structure;
  o.progressive_frame = 0;
  return o;
}

// A macroblock of the P second field of a stream's first frame, whose only
// decoded reference is the first field (parity `first_parity`: 0 top, 1
// bottom). The P mix is used with every prediction taken from that field: a
// no-MC macroblock would predict from the same-parity field of a previous
// frame, which does not exist, so it gets a vector into the first field.
Macroblock first_frame_p_field(const Gen &g, const PictureContext &ctx, int x, int y, int seed,
                               int first_parity) {
  Macroblock mb = p_mix(g, ctx, x, y, seed, first_parity);
  if (!(mb.type & (MB_INTRA | MB_FORWARD))) {
    mb.type |= MB_FORWARD;
    mb.motion_type = MT_FIELD;
    mb.field_select[0][0] = first_parity;
    mb.mv[0][0] = valid_vector(g, ctx, x, y, seed * 101 + x * 13 + y * 29, 12);
  }
  return mb;
}

// Field pictures, first field `first` (1 top, 2 bottom): an I first field
// with a P second field predicting from it, a P field pair, two B field pairs.
std::vector<uint8_t> field_stream(int first, int seed) {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  int second = 3 - first;
  intra_picture(g, g.picture(1, 0, field_opts(first)), seed);
  auto p = g.picture(2, 0, field_opts(second));
  // only the first field of this frame exists as a reference yet
  motion_picture(g, p, [&](int x, int y) { return first_frame_p_field(g, p, x, y, seed + 1, first - 1); });
  for (int f = 0; f < 2; ++f) {
    auto q = g.picture(2, 3, field_opts(f ? second : first));
    motion_picture(g, q, [&](int x, int y) { return p_mix(g, q, x, y, seed + 2 + f); });
  }
  for (int tr = 1; tr <= 2; ++tr)
    for (int f = 0; f < 2; ++f) {
      auto b = g.picture(3, tr, field_opts(f ? second : first));
      motion_picture(g, b, [&](int x, int y) { return b_mix(g, b, x, y, seed + 4 * tr + f); });
    }
  g.end();
  return g.bytes();
}

}  // namespace

std::vector<uint8_t> make_m2_field_tff() { return field_stream(1, 30); }
std::vector<uint8_t> make_m2_field_bff() { return field_stream(2, 40); }

// Dual prime in field pictures: P field pairs after an I/P first frame.
std::vector<uint8_t> make_m2_dualprime_field() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, field_opts(1)), 50);
  auto p0 = g.picture(2, 0, field_opts(2));
  motion_picture(g, p0, [&](int x, int y) { return first_frame_p_field(g, p0, x, y, 51, 0); });
  for (int k = 1; k <= 2; ++k)
    for (int f = 0; f < 2; ++f) {
      auto p = g.picture(2, k, field_opts(f ? 2 : 1));
      motion_picture(g, p, [&](int x, int y) {
        Macroblock mb;
        mb.type = MB_FORWARD;
        mb.motion_type = MT_DUAL_PRIME;
        bool ok = false;
        for (int i = 0; i < 9 && !ok; ++i) {
          mb.dmvector[0] = (x + i + k) % 3 - 1;
          mb.dmvector[1] = (y + i / 3 + f) % 3 - 1;
          mb.mv[0][0] = pick_vector(x * 19 + y * 7 + k * 5 + f + i, 8,
                                    [&](Vector v) { return dual_prime_ok(g, p, 0, x, y, v, mb.dmvector); });
          ok = dual_prime_ok(g, p, 0, x, y, mb.mv[0][0], mb.dmvector);
        }
        if (!ok) {
          mb = Macroblock{};
          mb.type = MB_FORWARD;
          mb.motion_type = MT_FIELD;
          mb.field_select[0][0] = f;
        }
        if ((x + 2 * y + k) % 5 == 0) {
          mb.type |= MB_PATTERN;
          mb.blocks = residual_blocks(p, 0x11, 1);
        }
        return mb;
      });
    }
  g.end();
  return g.bytes();
}

// 16x8 prediction in P and B field pictures, each half with its own field select.
std::vector<uint8_t> make_m2_16x8() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, field_opts(1)), 60);
  auto p0 = g.picture(1, 0, field_opts(2));
  intra_picture(g, p0, 61);
  auto mb16x8 = [&](const PictureContext &c, int x, int y, int seed, int dirs) {
    Macroblock mb;
    mb.type = dirs;
    mb.motion_type = MT_16X8;
    for (int s = 0; s < 2; ++s) {
      if (!(dirs & (s ? MB_BACKWARD : MB_FORWARD))) continue;
      for (int r = 0; r < 2; ++r) {
        mb.field_select[r][s] = ((x + y + seed) >> r) & 1;
        mb.mv[r][s] = pick_vector(seed * 3 + x * 11 + y * 5 + r * 7 + s, 10,
                                  [&](Vector v) { return field_picture_vector_ok(g, x, y, v, r); });
      }
    }
    if ((x + y + seed) % 4 == 1) {
      mb.type |= MB_PATTERN;
      mb.blocks = residual_blocks(c, 0x05, 1);
    }
    return mb;
  };
  for (int f = 0; f < 2; ++f) {
    auto p = g.picture(2, 3, field_opts(f ? 2 : 1));
    motion_picture(g, p, [&](int x, int y) { return mb16x8(p, x, y, 62 + f, MB_FORWARD); });
  }
  for (int f = 0; f < 2; ++f) {
    auto b = g.picture(3, 1, field_opts(f ? 2 : 1));
    static const int dirs[3] = {MB_FORWARD, MB_BACKWARD, MB_FORWARD | MB_BACKWARD};
    motion_picture(g, b, [&](int x, int y) { return mb16x8(b, x, y, 64 + f, dirs[(x + y + f) % 3]); });
  }
  for (int f = 0; f < 2; ++f) {
    auto b = g.picture(3, 2, field_opts(f ? 2 : 1));
    motion_picture(g, b, [&](int x, int y) { return b_mix(g, b, x, y, 66 + f); });
  }
  g.end();
  return g.bytes();
}

// Skipped macroblocks in P and B field pictures. In B fields the macroblock
// before a skip predicts from fields of the same parity as the current one.
std::vector<uint8_t> make_m2_skipped_field() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, field_opts(1)), 70);
  intra_picture(g, g.picture(1, 0, field_opts(2)), 71);
  for (int f = 0; f < 2; ++f) {
    auto p = g.picture(2, 2, field_opts(f ? 2 : 1));
    for (int y = 0; y < 2; ++y) {
      SliceHeader h;
      h.mb_row = y;
      Macroblock a = p_mix(g, p, 0, y, 1, f);
      a.type = MB_FORWARD;
      a.motion_type = MT_FIELD;
      Macroblock b;
      b.increment = 3 + y;
      b.type = MB_FORWARD | MB_PATTERN;
      b.motion_type = MT_FIELD;
      b.field_select[0][0] = 1 - f;
      b.mv[0][0] = valid_vector(g, p, 3 + y, y, 9 + y, 8);
      b.blocks = residual_blocks(p, 0x01, 1);
      std::vector<Macroblock> mbs = {a, b};
      if (y == 0 || y == 1) {
        Macroblock c = b;
        c.increment = 2 - y;  // mb 5
        c.mv[0][0] = valid_vector(g, p, 5, y, 13, 8);
        mbs.push_back(c);
      }
      g.slice(p, h, mbs);
    }
  }
  for (int f = 0; f < 2; ++f) {
    auto b = g.picture(3, 1, field_opts(f ? 2 : 1));
    for (int y = 0; y < 2; ++y) {
      SliceHeader h;
      h.mb_row = y;
      Macroblock a;
      a.type = y ? MB_FORWARD | MB_BACKWARD : MB_BACKWARD;
      a.motion_type = MT_FIELD;
      a.field_select[0][0] = a.field_select[0][1] = f;  // same parity
      a.mv[0][0] = {0, y ? -2 : 2};
      a.mv[0][1] = {0, y ? -1 : 1};
      Macroblock c = a;
      c.increment = 5;
      c.type |= MB_PATTERN;
      c.blocks = residual_blocks(b, 0x10, 1);
      g.slice(b, h, {a, c});
    }
  }
  g.end();
  return g.bytes();
}

// An odd number of field pictures: two complete frames, then a lone field.
std::vector<uint8_t> make_m2_odd_fields() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, field_opts(1)), 80);
  auto p0 = g.picture(2, 0, field_opts(2));
  motion_picture(g, p0, [&](int x, int y) { return first_frame_p_field(g, p0, x, y, 81, 0); });
  for (int f = 0; f < 2; ++f) {
    auto p = g.picture(2, 1, field_opts(f ? 2 : 1));
    motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 82 + f); });
  }
  auto p = g.picture(2, 2, field_opts(1));
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 84); });
  g.end();
  return g.bytes();
}

namespace {

// 4:2:2 or 4:4:4 interlaced frame pictures with field and frame DCT in
// intra and coded macroblocks, field and frame prediction, and a quant
// matrix extension with chroma matrices before the last picture.
std::vector<uint8_t> chroma_stream(int chroma, int seed) {
  Gen g;
  g.sequence(64, 64, chroma, true, 0);
  g.gop(1);
  PicOpts o;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  auto i = g.picture(1, 0, o);
  motion_picture(g, i, [&](int x, int y) { return dc_macroblock(i, x, y, seed, (x + y) & 1); });
  int all = (1 << i.block_count()) - 1;
  auto coded = [&](const PictureContext &c, int x, int y, int s) {
    Macroblock mb;
    mb.type = MB_FORWARD | MB_PATTERN;
    mb.dct_type = (x + y + s) & 1;
    if ((x + s) & 1) {
      mb.motion_type = MT_FIELD;
      for (int r = 0; r < 2; ++r) {
        mb.field_select[r][0] = (y + r + s) & 1;
        mb.mv[r][0] = pick_vector(x * 5 + y * 3 + r + s, 8,
                                  [&](Vector v) { return field_in_frame_vector_ok(g, x, y, v); });
      }
    } else {
      mb.motion_type = MT_FRAME;
      mb.mv[0][0] = valid_vector(g, c, x, y, x * 7 + y + s, 8);
    }
    mb.blocks = residual_blocks(c, all & ~(0x5 << ((x + y) % 6)), 1 + (x & 1));
    return mb;
  };
  auto p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return coded(p, x, y, 1); });
  auto p2 = g.picture(2, 2, o);
  QuantMatrixExtension q;
  Matrix m;
  m.fill(32);
  q.non_intra = m;
  Matrix c = kDefaultIntraMatrix;
  q.chroma_intra = c;
  Matrix cn;
  cn.fill(48);
  q.chroma_non_intra = cn;
  write_quant_matrix_extension(g.bw, q);
  motion_picture(g, p2, [&](int x, int y) { return coded(p2, x, y, 2); });
  g.end();
  return g.bytes();
}

}  // namespace

std::vector<uint8_t> make_m2_422() { return chroma_stream(2, 90); }
std::vector<uint8_t> make_m2_444() { return chroma_stream(3, 95); }

// Matrices loaded in the sequence header, then a quant matrix extension
// between pictures that doubles the non-intra matrix, so the same residual
// codes give twice the step afterwards.
std::vector<uint8_t> make_m2_qmatrix() {
  Gen g;
  SequenceHeader sh;
  Matrix intra;
  for (int i = 0; i < 64; ++i) intra[static_cast<size_t>(i)] = static_cast<uint8_t>(8 + i);
  sh.intra_quantizer_matrix = intra;
  Matrix ni;
  ni.fill(16);
  sh.non_intra_quantizer_matrix = ni;
  g.sequence(96, 64, 1, true, 1, &sh);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 100);
  auto coded = [&](const PictureContext &c, int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD | MB_PATTERN;
    mb.mv[0][0] = valid_vector(g, c, x, y, x + 3 * y, 6);
    mb.blocks = residual_blocks(c, 0x3F, 1 + ((x + y) & 1));
    return mb;
  };
  auto p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return coded(p, x, y); });
  auto p2 = g.picture(2, 2, o);
  QuantMatrixExtension q;
  Matrix m;
  m.fill(32);
  q.non_intra = m;
  write_quant_matrix_extension(g.bw, q);
  motion_picture(g, p2, [&](int x, int y) { return coded(p2, x, y); });
  auto p3 = g.picture(2, 3, o);  // the extension stays in force
  motion_picture(g, p3, [&](int x, int y) { return coded(p3, x, y); });
  g.end();
  return g.bytes();
}

}  // namespace mpvw
