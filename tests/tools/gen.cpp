/*
 * Writes MPEG-1 or MPEG-2 video test streams into one bit writer and supplies macroblocks and
 * motion vectors to fill them. The sequence call has to come first, because the sizes, chroma
 * format and scan mode it stores shape the pictures after it. Each picture call writes its headers
 * and returns a context, which the slice writer and the picture helpers take so that macroblocks
 * are coded with the settings the headers announced. The pattern functions give flat blocks of
 * predictable value, and the vector checks keep predictions inside the coded reference, padding
 * included.
 */
#include "gen.h"

namespace mpvw {

void Gen::sequence(int w, int h, int chroma_format, bool is_mpeg2, int progressive_sequence,
                   const SequenceHeader *custom, const SequenceExtension *ext) {
  width = w;
  height = h;
  chroma = chroma_format;
  mpeg2 = is_mpeg2;
  // MPEG-1 has no interlaced sequences, so the argument is ignored there and coded_height() rounds
  // to 16 lines.
  progressive = is_mpeg2 ? progressive_sequence : 1;
  SequenceHeader sh = custom ? *custom : SequenceHeader{};
  // The size arguments win over those in a custom header, so the stream agrees with the stored
  // width and height.
  sh.horizontal_size = w;
  sh.vertical_size = h;
  if (!is_mpeg2) {
    sh.bit_rate_value = 0x3FFFF;
    sh.vbv_buffer_size_value = 20;
  }
  write_sequence_header(bw, sh);
  if (is_mpeg2) {
    SequenceExtension se = ext ? *ext : SequenceExtension{};
    // Chroma format and scan mode are overwritten even in a caller's extension, since picture()
    // and coded_height() work from the arguments.
    se.chroma_format = chroma_format;
    se.progressive_sequence = progressive_sequence;
    if (!ext && chroma_format != 1) se.profile_and_level_indication = 0x18;  // 4:2:2 / high profile
    write_sequence_extension(bw, se, w, h);
  }
}

void Gen::gop(int closed, int pictures) {
  GopHeader g;
  g.closed_gop = closed;
  g.pictures = pictures;
  write_gop_header(bw, g);
}

PictureContext Gen::picture(int type, int temporal_reference, const PicOpts &o) {
  PictureHeader ph;
  ph.temporal_reference = temporal_reference;
  ph.picture_coding_type = type;
  PictureContext ctx;
  ctx.mpeg2 = mpeg2;
  ctx.picture_coding_type = type;
  ctx.chroma_format = chroma;
  ctx.mb_width = mb_width();
  ctx.vertical_size = height;
  if (mpeg2) {
    ph.full_pel_forward_vector = 0;
    // MPEG-2 carries the real vector ranges in the coding extension, and these old header fields
    // must hold 7.
    ph.forward_f_code = 7;
    ph.backward_f_code = 7;
    write_picture_header(bw, ph);
    PictureCodingExtension e;
    for (int s = 0; s < 2; ++s)
      for (int t = 0; t < 2; ++t) {
        bool used = (type == 2 && s == 0) || type == 3 || (type == 1 && o.concealment_motion_vectors && s == 0);
        e.f_code[s][t] = used ? o.f_code[s][t] : 15;
        ctx.f_code[s][t] = e.f_code[s][t];
      }
    e.intra_dc_precision = o.intra_dc_precision;
    e.picture_structure = o.structure;
    // The syntax wants zero here for field pictures and progressive sequences, so the option
    // counts only for frame pictures of an interlaced sequence.
    e.top_field_first = o.structure == 3 && !progressive ? o.top_field_first : 0;
    e.frame_pred_frame_dct = o.structure == 3 ? o.frame_pred_frame_dct : 0;
    e.concealment_motion_vectors = o.concealment_motion_vectors;
    e.q_scale_type = o.q_scale_type;
    e.intra_vlc_format = o.intra_vlc_format;
    e.alternate_scan = o.alternate_scan;
    e.repeat_first_field = o.repeat_first_field;
    e.chroma_420_type = chroma == 1 ? o.progressive_frame : 0;
    e.progressive_frame = o.structure == 3 ? o.progressive_frame : 0;
    write_picture_coding_extension(bw, e);
    // The context copies the adjusted values from e, not the caller's options, so macroblocks
    // follow what was really written.
    ctx.picture_structure = e.picture_structure;
    ctx.frame_pred_frame_dct = e.frame_pred_frame_dct;
    ctx.concealment_motion_vectors = e.concealment_motion_vectors;
    ctx.intra_dc_precision = e.intra_dc_precision;
    ctx.intra_vlc_format = e.intra_vlc_format;
  } else {
    ph.forward_f_code = o.forward_f_code;
    ph.backward_f_code = o.backward_f_code;
    ph.full_pel_forward_vector = o.full_pel_forward;
    ph.full_pel_backward_vector = o.full_pel_backward;
    write_picture_header(bw, ph);
    ctx.forward_f_code = o.forward_f_code;
    ctx.backward_f_code = o.backward_f_code;
    ctx.full_pel_forward_vector = o.full_pel_forward;
    ctx.full_pel_backward_vector = o.full_pel_backward;
  }
  return ctx;
}

void Gen::slice(const PictureContext &ctx, const SliceHeader &h, const std::vector<Macroblock> &mbs) {
  // Each slice starts with a fresh state, passed through its header and then its macroblocks in
  // order, so no prediction carries over from the slice before.
  SliceState st;
  write_slice_header(bw, ctx, st, h);
  for (const Macroblock &mb : mbs) write_macroblock(bw, ctx, st, mb);
}

int Gen::coded_height() const {
  // Interlaced MPEG-2 rounds up to 32 lines so that each field has whole macroblock rows. A height
  // of 144 gives 9 rows (144 lines) when progressive, but 2 * (175 / 32) = 10 rows (160 lines)
  // when interlaced.
  int rows = mpeg2 && !progressive ? 2 * ((height + 31) / 32) : (height + 15) / 16;
  return rows * 16;
}

int Gen::mb_rows(const PictureContext &ctx) const {
  int rows = coded_height() / 16;
  return ctx.picture_structure == 3 ? rows : rows / 2;
}

int pattern_value(int mbx, int mby, int block, int seed) {
  // The last term is ((mbx * mby) % 7) * 11, which breaks up the regular steps of the linear
  // terms. For mbx 1, mby 2, block 0, seed 3 the sum is 37 + 118 + 213 + 22 = 390, and 390 % 208 +
  // 24 gives 206. Results lie in 24 to 231, clear of the clipping limits.
  unsigned v = static_cast<unsigned>(mbx * 37 + mby * 59 + block * 23 + seed * 71 + (mbx * mby) % 7 * 11);
  return 24 + static_cast<int>(v % 208);
}

Macroblock dc_macroblock(const PictureContext &ctx, int mbx, int mby, int seed, int dct_type) {
  Macroblock mb;
  mb.type = MB_INTRA;
  mb.dct_type = dct_type;
  int prec = ctx.mpeg2 ? ctx.intra_dc_precision : 0;
  for (int k = 0; k < ctx.block_count(); ++k) {
    Block b;
    // Blocks 0 to 3 are luma. Chroma uses another seed and half the swing, so its values lie in 76
    // to 179.
    int pix = k < 4 ? pattern_value(mbx, mby, k, seed) : 64 + pattern_value(mbx, mby, k, seed * 3 + 1) / 2;
    b.dc = pix << prec;  // pixel value = dc >> precision
    mb.blocks.push_back(b);
  }
  return mb;
}

void intra_picture(Gen &g, const PictureContext &ctx, int seed, int dct_type, int quantiser_scale_code) {
  for (int y = 0; y < g.mb_rows(ctx); ++y) {
    std::vector<Macroblock> mbs;
    for (int x = 0; x < g.mb_width(); ++x) mbs.push_back(dc_macroblock(ctx, x, y, seed, dct_type));
    SliceHeader h;
    h.mb_row = y;
    h.quantiser_scale_code = quantiser_scale_code;
    g.slice(ctx, h, mbs);
  }
}

void motion_picture(Gen &g, const PictureContext &ctx, const std::function<Macroblock(int, int)> &mb,
                    int quantiser_scale_code) {
  for (int y = 0; y < g.mb_rows(ctx); ++y) {
    std::vector<Macroblock> mbs;
    // The callback runs once per position, left to right and top to bottom, so it may keep state
    // between calls.
    for (int x = 0; x < g.mb_width(); ++x) mbs.push_back(mb(x, y));
    SliceHeader h;
    h.mb_row = y;
    h.quantiser_scale_code = quantiser_scale_code;
    g.slice(ctx, h, mbs);
  }
}

bool block_inside(int x, int y, int bw, int bh, int vx, int vy, int w, int h) {
  // The shift rounds down and the low bit adds the extra sample that half-sample interpolation
  // reads. A component of -3 (-1.5 samples) starts 2 samples back and reads one more; a 16-wide
  // block at x = 16 in a 32-wide plane fails with vx = 1, as 16 + 16 + 1 is 33.
  int x0 = x + (vx >> 1), y0 = y + (vy >> 1);
  return x0 >= 0 && y0 >= 0 && x0 + bw + (vx & 1) <= w && y0 + bh + (vy & 1) <= h;
}

namespace {

// Chroma vector and block size for the macroblock's chroma format.
bool chroma_inside(const Gen &g, int x, int y, int bw, int bh, Vector v, int plane_h) {
  int cw = g.chroma == 3 ? g.width : g.mb_width() * 8;
  int cx = g.chroma == 3 ? x : x / 2, cbw = g.chroma == 3 ? bw : bw / 2;
  // The division truncates toward zero, as MPEG-2 derives chroma vectors, so -3 becomes -1 and not
  // -2.
  int cvx = g.chroma == 3 ? v.x : v.x / 2;
  // plane_h is the luma height of a frame or of one field. Only 4:2:0 halves it; 4:2:2 halves the
  // width alone.
  int ch = g.chroma == 1 ? plane_h / 2 : plane_h;
  int cy = g.chroma == 1 ? y / 2 : y, cbh = g.chroma == 1 ? bh / 2 : bh;
  int cvy = g.chroma == 1 ? v.y / 2 : v.y;
  if (g.chroma == 3) cw = g.mb_width() * 16;
  return block_inside(cx, cy, cbw, cbh, cvx, cvy, cw, ch);
}

}  // namespace

bool frame_vector_ok(const Gen &g, int mbx, int mby, Vector v) {
  int w = g.mb_width() * 16, h = g.coded_height();
  return block_inside(mbx * 16, mby * 16, 16, 16, v.x, v.y, w, h) &&
         chroma_inside(g, mbx * 16, mby * 16, 16, 16, v, h);
}

bool field_in_frame_vector_ok(const Gen &g, int mbx, int mby, Vector v) {
  int w = g.mb_width() * 16, h = g.coded_height() / 2;
  return block_inside(mbx * 16, mby * 8, 16, 8, v.x, v.y, w, h) &&
         chroma_inside(g, mbx * 16, mby * 8, 16, 8, v, h);
}

bool field_picture_vector_ok(const Gen &g, int mbx, int mby, Vector v, int half) {
  int w = g.mb_width() * 16, h = g.coded_height() / 2;
  int y = mby * 16 + (half > 0 ? 8 : 0), bh = half < 0 ? 16 : 8;
  return block_inside(mbx * 16, y, 16, bh, v.x, v.y, w, h) && chroma_inside(g, mbx * 16, y, 16, bh, v, h);
}

Vector pick_vector(int seed, int range, const std::function<bool(Vector)> &ok) {
  // Unsigned arithmetic wraps by definition, so a seed gives the same vector on every run.
  // Components are taken from the higher bits because the low bits of such a generator repeat
  // quickly.
  unsigned s = static_cast<unsigned>(seed) * 2654435761u + 12345u;
  for (int i = 0; i < 64; ++i) {
    s = s * 1103515245u + 12345u;
    Vector v;
    v.x = static_cast<int>((s >> 8) % static_cast<unsigned>(2 * range + 1)) - range;
    v.y = static_cast<int>((s >> 20) % static_cast<unsigned>(2 * range + 1)) - range;
    if (ok(v)) return v;
  }
  // After 64 rejected tries the zero vector is returned without being passed to ok.
  return Vector{};
}

namespace {
// Halves of v and of 3v, rounded away from zero: h1(3) is 2 and h1(-3) is -2, h3(3) is 5 and
// h3(-3) is -5.
int h1(int v) { return v > 0 ? (v + 1) >> 1 : v >> 1; }
int h3(int v) { return v > 0 ? (3 * v + 1) >> 1 : (3 * v) >> 1; }
}  // namespace

bool dual_prime_ok(const Gen &g, const PictureContext &ctx, int tff, int mbx, int mby, Vector v,
                   const int dmv[2]) {
  if (ctx.picture_structure == 3) {
    Vector a, b;  // top from bottom, bottom from top
    // The transmitted vector spans two field periods, so an opposite-parity field one period away
    // takes half of it and one three periods away takes 3/2. The field shown first has the nearer
    // one. The -1 and +1 correct the vertical offset between fields: v = (3, 3) with zero dmv and
    // tff set gives a = (2, 1) and b = (5, 6).
    if (tff) {
      a = {h1(v.x) + dmv[0], h1(v.y) + dmv[1] - 1};
      b = {h3(v.x) + dmv[0], h3(v.y) + dmv[1] + 1};
    } else {
      a = {h3(v.x) + dmv[0], h3(v.y) + dmv[1] - 1};
      b = {h1(v.x) + dmv[0], h1(v.y) + dmv[1] + 1};
    }
    return field_in_frame_vector_ok(g, mbx, mby, v) && field_in_frame_vector_ok(g, mbx, mby, a) &&
           field_in_frame_vector_ok(g, mbx, mby, b);
  }
  // A field picture has a single opposite-parity reference, one period away, so tff plays no part;
  // a top field corrects by -1, a bottom field by +1.
  int e = ctx.picture_structure == 1 ? -1 : 1;
  Vector a = {h1(v.x) + dmv[0], h1(v.y) + dmv[1] + e};
  return field_picture_vector_ok(g, mbx, mby, v, -1) && field_picture_vector_ok(g, mbx, mby, a, -1);
}

}  // namespace mpvw
