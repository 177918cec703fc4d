// Frame-picture fixtures: progressive I/P/B, frame-picture field prediction,
// dual prime, concealment vectors, skipped macroblocks, slices, escapes,
// vector range wrap, DC precision.
#include "fixture_util.h"

namespace mpvw {

std::vector<uint8_t> make_m2_frame_ipb() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 1);
  auto p = g.picture(2, 3, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 3); });
  for (int tr = 1; tr <= 2; ++tr) {
    auto b = g.picture(3, tr, o);
    motion_picture(g, b, [&](int x, int y) { return b_mix(g, b, x, y, tr * 5); });
  }
  p = g.picture(2, 6, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 11); });
  for (int tr = 4; tr <= 5; ++tr) {
    auto b = g.picture(3, tr, o);
    motion_picture(g, b, [&](int x, int y) { return b_mix(g, b, x, y, tr * 7); });
  }
  g.end();
  return g.bytes();
}

// Interlaced frame pictures with field prediction: every combination of the
// two field selects, mixed with frame prediction and field/frame DCT.
std::vector<uint8_t> make_m2_frame_fieldpred() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  PicOpts o;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  intra_picture(g, g.picture(1, 0, o), 2, 1);
  auto field_mb = [&](const PictureContext &c, int x, int y, int seed, int dirs) {
    Macroblock mb;
    mb.type = dirs;
    mb.motion_type = MT_FIELD;
    for (int s = 0; s < 2; ++s) {
      if (!(dirs & (s ? MB_BACKWARD : MB_FORWARD))) continue;
      for (int r = 0; r < 2; ++r) {
        int sel = ((x + y + seed) >> (r + s)) & 1;
        mb.field_select[r][s] = sel ^ r;
        mb.mv[r][s] = pick_vector(seed * 31 + x * 7 + y * 13 + r * 3 + s, 9,
                                  [&](Vector v) { return field_in_frame_vector_ok(g, x, y, v); });
      }
    }
    if ((x + y) % 3 == 0) {
      mb.type |= MB_PATTERN;
      mb.dct_type = (x + seed) & 1;
      mb.blocks = residual_blocks(c, 0x21 << (x & 1), 1 + (y & 1));
    }
    (void)c;
    return mb;
  };
  auto p = g.picture(2, 3, o);
  motion_picture(g, p, [&](int x, int y) {
    if ((x + y) % 4 == 3) return p_mix(g, p, x, y, 5);
    return field_mb(p, x, y, 1, MB_FORWARD);
  });
  auto b = g.picture(3, 1, o);
  motion_picture(g, b, [&](int x, int y) {
    int dirs[3] = {MB_FORWARD, MB_BACKWARD, MB_FORWARD | MB_BACKWARD};
    if ((x * 2 + y) % 5 == 4) return b_mix(g, b, x, y, 9);
    return field_mb(b, x, y, 2, dirs[(x + y) % 3]);
  });
  b = g.picture(3, 2, o);
  motion_picture(g, b, [&](int x, int y) { return field_mb(b, x, y, 3, MB_FORWARD | MB_BACKWARD); });
  g.end();
  return g.bytes();
}

// Dual prime in interlaced frame pictures (P only, no B pictures), with top
// field first and then bottom field first frames.
std::vector<uint8_t> make_m2_dualprime_frame() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  PicOpts o;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  intra_picture(g, g.picture(1, 0, o), 4, 0);
  for (int k = 1; k <= 4; ++k) {
    o.top_field_first = k <= 2;
    auto p = g.picture(2, k, o);
    int tff = o.top_field_first;
    motion_picture(g, p, [&](int x, int y) {
      Macroblock mb;
      mb.type = MB_FORWARD;
      mb.motion_type = MT_DUAL_PRIME;
      bool ok = false;
      for (int i = 0; i < 9 && !ok; ++i) {
        mb.dmvector[0] = (x + i + k) % 3 - 1;
        mb.dmvector[1] = (y + i / 3 + 2 * k) % 3 - 1;
        mb.mv[0][0] = pick_vector(x * 17 + y * 5 + k * 3 + i, 6, [&](Vector v) {
          return dual_prime_ok(g, p, tff, x, y, v, mb.dmvector);
        });
        ok = dual_prime_ok(g, p, tff, x, y, mb.mv[0][0], mb.dmvector);
      }
      if (!ok) {
        mb = Macroblock{};
        mb.type = MB_FORWARD;
        mb.motion_type = MT_FRAME;
      }
      if ((x + y + k) % 4 == 0) {
        mb.type |= MB_PATTERN;
        mb.dct_type = x & 1;
        mb.blocks = residual_blocks(p, 0x30, 2);
      }
      return mb;
    });
  }
  g.end();
  return g.bytes();
}

// Concealment motion vectors: I frame pictures and I field pictures carry
// vectors in their intra macroblocks, and a P picture with the flag set has
// intra macroblocks whose vectors feed the predictors of the next macroblock.
std::vector<uint8_t> make_m2_concealment() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  PicOpts o;
  o.concealment_motion_vectors = 1;
  o.f_code[0][0] = 3;
  o.f_code[0][1] = 2;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  auto i = g.picture(1, 0, o);
  motion_picture(g, i, [&](int x, int y) {
    Macroblock mb = dc_macroblock(i, x, y, 6, (x + y) & 1);
    mb.mv[0][0] = {(x - 3) * 5, (y - 2) * 3};
    return mb;
  });
  // second frame: I top field + I bottom field with concealment vectors
  for (int f = 0; f < 2; ++f) {
    PicOpts fo = o;
    fo.structure = f ? 2 : 1;
    auto fi = g.picture(1, 1, fo);
    motion_picture(g, fi, [&](int x, int y) {
      Macroblock mb = dc_macroblock(fi, x, y, 7 + f);
      mb.field_select[0][0] = (x + f) & 1;
      mb.mv[0][0] = {x * 3 - 7, 1 - y * 2};
      return mb;
    });
  }
  auto p = g.picture(2, 2, o);
  motion_picture(g, p, [&](int x, int y) {
    if ((x + y) % 3 == 0) {
      Macroblock mb = dc_macroblock(p, x, y, 9, x & 1);
      mb.mv[0][0] = valid_vector(g, p, x, y, x * 5 + y, 8);
      return mb;
    }
    // forward vector coded against the concealment vector of the macroblock before
    Macroblock mb;
    mb.type = MB_FORWARD;
    mb.motion_type = MT_FRAME;
    mb.mv[0][0] = valid_vector(g, p, x, y, x * 7 + y * 3, 8);
    return mb;
  });
  g.end();
  return g.bytes();
}

// Skipped macroblocks in P and B frame pictures: runs of skips of various
// lengths after coded macroblocks with vectors (B skips repeat them).
std::vector<uint8_t> make_m2_skipped_frame() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 12);
  auto p = g.picture(2, 2, o);
  for (int y = 0; y < 4; ++y) {
    SliceHeader h;
    h.mb_row = y;
    std::vector<Macroblock> mbs;
    Macroblock a;
    a.type = MB_FORWARD;
    a.mv[0][0] = valid_vector(g, p, 0, y, y, 10);
    mbs.push_back(a);
    // skip y+1 macroblocks (zero vectors), then a coded one
    Macroblock b;
    b.increment = y + 2;
    int bx = y + 2;
    b.type = MB_FORWARD | MB_PATTERN;
    b.mv[0][0] = valid_vector(g, p, bx, y, y + 40, 10);
    b.blocks = residual_blocks(p, 0x01, 1);
    mbs.push_back(b);
    if (bx + 2 <= 5) {
      Macroblock c;
      c.increment = 5 - bx;  // skip to the last macroblock of the row
      c.type = MB_PATTERN;
      c.blocks = residual_blocks(p, 0x08, 1);
      mbs.push_back(c);
    } else {
      for (int x = bx + 1; x < 6; ++x) mbs.push_back(p_mix(g, p, x, y, 3));
    }
    g.slice(p, h, mbs);
  }
  auto b = g.picture(3, 1, o);
  for (int y = 0; y < 4; ++y) {
    SliceHeader h;
    h.mb_row = y;
    std::vector<Macroblock> mbs;
    Macroblock a;
    a.type = y == 0 ? MB_FORWARD : y == 1 ? MB_BACKWARD : MB_FORWARD | MB_BACKWARD;
    // vectors valid for the whole row, since skipped macroblocks repeat them
    a.mv[0][0] = {0, y == 0 ? 3 : y == 3 ? -3 : 1};
    a.mv[0][1] = {0, y == 3 ? -2 : 2};
    mbs.push_back(a);
    Macroblock c;
    c.increment = 5;  // four skipped macroblocks
    c.type = a.type | MB_PATTERN;
    c.mv[0][0] = a.mv[0][0];
    c.mv[0][1] = a.mv[0][1];
    c.blocks = residual_blocks(b, 0x02, 1);
    mbs.push_back(c);
    g.slice(b, h, mbs);
  }
  g.end();
  return g.bytes();
}

// Several slices per row and slices starting in the middle of a row, in I,
// P and B pictures; predictors reset at each slice.
std::vector<uint8_t> make_m2_slices() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  static const int cuts[4][3] = {{0, 6, 6}, {0, 2, 6}, {0, 1, 4}, {0, 3, 5}};  // slice starts per row
  auto sliced = [&](const PictureContext &ctx, const std::function<Macroblock(int, int)> &f) {
    for (int y = 0; y < 4; ++y) {
      std::vector<int> starts = {cuts[y][0]};
      for (int k = 1; k < 3; ++k)
        if (cuts[y][k] < 6 && cuts[y][k] != starts.back()) starts.push_back(cuts[y][k]);
      for (size_t s = 0; s < starts.size(); ++s) {
        int end = s + 1 < starts.size() ? starts[s + 1] : 6;
        SliceHeader h;
        h.mb_row = y;
        h.quantiser_scale_code = 8;
        std::vector<Macroblock> mbs;
        for (int x = starts[s]; x < end; ++x) {
          Macroblock mb = f(x, y);
          mb.increment = x == starts[s] ? starts[s] + 1 : 1;
          mbs.push_back(mb);
        }
        g.slice(ctx, h, mbs);
      }
    }
  };
  auto i = g.picture(1, 0, o);
  sliced(i, [&](int x, int y) { return dc_macroblock(i, x, y, 14); });
  auto p = g.picture(2, 2, o);
  sliced(p, [&](int x, int y) { return p_mix(g, p, x, y, 4); });
  auto b = g.picture(3, 1, o);
  sliced(b, [&](int x, int y) { return b_mix(g, b, x, y, 2); });
  g.end();
  return g.bytes();
}

// Address increments above 33 (escapes) in a wide picture: inside a slice
// and as the first increment of a slice that starts mid-row.
std::vector<uint8_t> make_m2_mba_escape() {
  Gen g;
  g.sequence(1120, 32, 1, true, 1);  // 70 x 2 macroblocks
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 15);
  auto p = g.picture(2, 1, o);
  {
    SliceHeader h;
    h.mb_row = 0;
    Macroblock a = p_mix(g, p, 0, 0, 1);
    a.type = MB_FORWARD | MB_PATTERN;
    a.blocks = residual_blocks(p, 0x01, 1);
    Macroblock b = a;
    b.increment = 68;  // two escapes + 2: mb 68
    b.mv[0][0] = valid_vector(g, p, 68, 0, 5, 8);
    Macroblock c = a;
    c.increment = 1;
    c.mv[0][0] = valid_vector(g, p, 69, 0, 6, 8);
    g.slice(p, h, {a, b, c});
  }
  {
    SliceHeader h;
    h.mb_row = 1;
    Macroblock a;
    a.type = MB_PATTERN;
    a.blocks = residual_blocks(p, 0x04, 1);
    Macroblock b = a;
    b.increment = 33;  // longest code without escape: mb 33
    g.slice(p, h, {a, b});
    Macroblock c = a;
    c.increment = 35;  // slice starting at mb 34: escape + 2
    Macroblock d = a;
    d.increment = 35;  // escape + 2 again: mb 69
    g.slice(p, h, {c, d});
  }
  g.end();
  return g.bytes();
}

// Vectors at the edge of their range, alternating in sign so the coded
// differences wrap, for several forward and backward f_codes.
std::vector<uint8_t> make_m2_mv_wrap() {
  Gen g;
  g.sequence(176, 144, 1, true, 1);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 16);
  auto extreme = [&](const PictureContext &ctx, int x, int y, int s, int parity) {
    int limx = 16 << (ctx.f_code[s][0] - 1), limy = 16 << (ctx.f_code[s][1] - 1);
    // try the largest magnitudes of the wanted sign first
    for (int mx = 0; mx < limx; ++mx)
      for (int my = 0; my < 4; ++my) {
        Vector v;
        v.x = parity ? limx - 1 - mx : -limx + mx;
        v.y = ((parity ^ (x & 1)) ? limy - 1 : -limy) * (my == 0) + (my == 1 ? 1 : my == 2 ? -1 : 0);
        if (my == 0 && !frame_vector_ok(g, x, y, v)) continue;
        if (frame_vector_ok(g, x, y, v)) return v;
      }
    return Vector{};
  };
  static const int fcodes[4][2] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}};
  static const int trs[4] = {1, 4, 2, 3};
  for (int k = 0; k < 4; ++k) {
    o.f_code[0][0] = fcodes[k][0];
    o.f_code[0][1] = fcodes[k][1];
    o.f_code[1][0] = fcodes[3 - k][0];
    o.f_code[1][1] = fcodes[3 - k][1];
    auto p = g.picture(k < 2 ? 2 : 3, trs[k], o);
    if (p.picture_coding_type == 2) {
      motion_picture(g, p, [&](int x, int y) {
        Macroblock mb;
        mb.type = MB_FORWARD;
        mb.mv[0][0] = extreme(p, x, y, 0, (x + y) & 1);
        return mb;
      });
    } else {
      motion_picture(g, p, [&](int x, int y) {
        Macroblock mb;
        mb.type = MB_FORWARD | MB_BACKWARD;
        mb.mv[0][0] = extreme(p, x, y, 0, (x + y) & 1);
        mb.mv[0][1] = extreme(p, x, y, 1, (x + y + 1) & 1);
        return mb;
      });
    }
  }
  g.end();
  return g.bytes();
}

// intra_dc_precision 0 to 3: one I picture each; DC values are multiples of
// 2^precision so every precision gives exact flat blocks.
namespace {

Macroblock precision_mb(const PictureContext &i, int x, int y, int prec) {
  Macroblock mb = dc_macroblock(i, x, y, 20 + prec);
  // large jumps between neighbours give long DC size codes
  if ((x + y) & 1)
    for (int k = 0; k < 4; ++k) mb.blocks[static_cast<size_t>(k)].dc = ((k & 1) ? 250 : 4) << prec;
  return mb;
}

std::vector<uint8_t> dc_precision_stream(bool model) {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  std::vector<uint8_t> frames;
  for (int prec = 0; prec < 4; ++prec) {
    PicOpts o;
    o.intra_dc_precision = prec;
    auto i = g.picture(1, prec, o);
    auto f = [&](int x, int y) { return precision_mb(i, x, y, prec); };
    motion_picture(g, i, f);
    if (model) {
      auto r = render_dc_picture(g, i, f);
      frames.insert(frames.end(), r.begin(), r.end());
    }
  }
  g.end();
  return model ? frames : g.bytes();
}

}  // namespace

std::vector<uint8_t> make_m2_dc_precision() { return dc_precision_stream(false); }
std::vector<uint8_t> expect_m2_dc_precision() { return dc_precision_stream(true); }

// Sequence display, picture display (one to three offsets), copyright and
// user data at every level, extra slice information.
std::vector<uint8_t> make_m2_extensions() {
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  SequenceDisplayExtension sd;
  sd.colour_description = 1;
  sd.colour_primaries = 5;
  sd.transfer_characteristics = 6;
  sd.matrix_coefficients = 6;
  sd.display_horizontal_size = 80;
  sd.display_vertical_size = 48;
  write_sequence_display_extension(g.bw, sd);
  write_user_data(g.bw, {'s', 'e', 'q', ' ', 'u', 's', 'e', 'r', 0, 0, 2, 0});
  g.gop(1);
  write_user_data(g.bw, {'g', 'o', 'p'});
  PicOpts o;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  auto i = g.picture(1, 0, o);
  PictureDisplayExtension pd;
  pd.offsets = {{-16, 8}, {32, -8}};  // interlaced frame without repeat: two
  write_picture_display_extension(g.bw, pd);
  write_user_data(g.bw, {'p', 'i', 'c'});
  for (int y = 0; y < 4; ++y) {
    SliceHeader h;
    h.mb_row = y;
    h.extra = true;
    h.intra_slice = 1;
    h.slice_picture_id_enable = 1;
    h.slice_picture_id = y + 5;
    std::vector<Macroblock> mbs;
    for (int x = 0; x < 6; ++x) mbs.push_back(dc_macroblock(i, x, y, 22));
    g.slice(i, h, mbs);
  }
  o.repeat_first_field = 1;
  auto p = g.picture(2, 1, o);
  pd.offsets = {{1, 2}, {-3, -4}, {5, 6}};  // repeat_first_field: three
  write_picture_display_extension(g.bw, pd);
  write_user_data(g.bw, {'p', '2'});
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 8); });
  g.end();
  return g.bytes();
}

// A copyright extension after the picture coding extension of each picture.
std::vector<uint8_t> make_m2_copyright() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  for (int k = 0; k < 2; ++k) {
    auto i = g.picture(k ? 2 : 1, k, o);
    CopyrightExtension cr;
    cr.copyright_flag = 1 - k;
    cr.copyright_identifier = 42 + k;
    cr.original_or_copy = k;
    cr.number_1 = 0xABCDE;
    cr.number_2 = 0x123456;
    cr.number_3 = 0x3FFFFF;
    write_copyright_extension(g.bw, cr);
    if (k == 0)
      intra_picture(g, i, 23);
    else
      motion_picture(g, i, [&](int x, int y) { return p_mix(g, i, x, y, 9); });
  }
  g.end();
  return g.bytes();
}

// A narrow picture taller than 2800 lines: slices carry
// slice_vertical_position_extension.
std::vector<uint8_t> make_m2_tall() {
  Gen g;
  SequenceExtension se;
  se.profile_and_level_indication = 0x44;  // main profile, high level
  g.sequence(16, 2816, 1, true, 1, nullptr, &se);
  g.gop(1);
  PicOpts o;
  o.f_code[0][1] = 5;
  intra_picture(g, g.picture(1, 0, o), 24);
  auto p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD;
    mb.mv[0][0] = pick_vector(y, 200, [&](Vector v) { return v.x == 0 && frame_vector_ok(g, x, y, v); });
    return mb;
  });
  g.end();
  return g.bytes();
}

// Two sequences of different sizes, the second MPEG-2 too.
std::vector<uint8_t> make_m2_two_sizes() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 25);
  auto p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 2); });
  g.end();
  g.sequence(64, 48, 1, true, 1);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, o), 26);
  p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 3); });
  g.end();
  return g.bytes();
}

// An MPEG-2 sequence followed by an MPEG-1 sequence of the same size.
std::vector<uint8_t> make_m2_then_m1() {
  Gen g;
  g.sequence(96, 64, 1, true, 1);
  g.gop(1);
  PicOpts o;
  intra_picture(g, g.picture(1, 0, o), 27);
  auto p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 4); });
  g.end();
  g.sequence(96, 64, 1, false, 1);
  g.gop(1);
  intra_picture(g, g.picture(1, 0, o), 28);
  p = g.picture(2, 1, o);
  motion_picture(g, p, [&](int x, int y) { return p_mix(g, p, x, y, 5); });
  g.end();
  return g.bytes();
}

}  // namespace mpvw
