// Two-layer fixtures: data partitioning (base and enhancement partitions,
// with the unpartitioned stream as reference) and SNR scalability (base and
// enhancement layers, with the exact frames of both layers together).
#include "fixture_util.h"
#include "layer_streams.h"

namespace mpvw {

namespace {

// Byte streams of one two-layer fixture. A maker fills what it can supply and leaves the rest
// empty: make_dp gives the unpartitioned stream in full and no expected frames, make_snr gives
// expected frames and no full stream.
struct Layered {
  std::vector<uint8_t> base, enh, full, expected;
};

// Same headers into every writer given.
void sequence_all(std::vector<Gen *> gens, int w, int h) {
  for (Gen *g : gens) g->sequence(w, h, 1, true, 1);
}

// --- data partitioning -----------------------------------------------------

Layered make_dp() {
  // Three writers advance in lockstep. The base and enhancement writers receive the two partitions
  // of each macroblock, while full receives the same macroblock whole, so decoding the partitions
  // together can be compared with decoding full.
  Gen base, enh, full;
  sequence_all({&base, &enh, &full}, 96, 64);
  for (int l = 0; l < 2; ++l) {
    SequenceScalableExtension e;
    e.scalable_mode = 0;  // data partitioning
    e.layer_id = l;
    write_sequence_scalable_extension((l ? enh : base).bw, e);
  }
  for (Gen *g : {&base, &enh, &full}) g->gop(1);
  // Three pictures of four slices use the twelve entries once each. Adding pictures or rows makes
  // the index wrap round to the start of the table.
  static const int breakpoints[] = {1, 2, 3, 64, 65, 5, 66, 64, 2, 1, 3, 65};
  int slice_no = 0;
  struct Pic {
    int type, tr;
  } pics[] = {{1, 0}, {2, 2}, {3, 1}};
  for (const Pic &pic : pics) {
    PicOpts o;
    PictureContext ctx = base.picture(pic.type, pic.tr, o);
    enh.picture(pic.type, pic.tr, o);
    PictureContext fctx = full.picture(pic.type, pic.tr, o);
    // Set after the picture headers are written and only on the partitioned context. fctx stays as
    // it was, so the same SliceHeader can be passed to all three writers while full remains an
    // ordinary stream.
    ctx.data_partitioning = true;
    for (int y = 0; y < 4; ++y) {
      SliceHeader h;
      h.mb_row = y;
      h.priority_breakpoint = breakpoints[slice_no++ % 12];
      // st follows the macroblocks of both partitions, because write_macroblock_partitioned codes
      // one macroblock into two writers from a single state. dummy just satisfies the
      // enhancement's slice header call, and fst keeps the predictors of the full stream apart.
      SliceState st, fst, dummy;
      write_slice_header(base.bw, ctx, st, h);
      write_slice_header(enh.bw, ctx, dummy, h);
      write_slice_header(full.bw, fctx, fst, h);
      for (int x = 0; x < 6; ++x) {
        Macroblock mb = pic.type == 1 ? dc_macroblock(ctx, x, y, 140)
                        : pic.type == 2 ? p_mix(base, ctx, x, y, 141)
                                        : b_mix(base, ctx, x, y, 142);
        write_macroblock_partitioned(base.bw, enh.bw, h.priority_breakpoint, ctx, st, mb);
        write_macroblock(full.bw, fctx, fst, mb);
      }
    }
  }
  for (Gen *g : {&base, &enh, &full}) g->end();
  return {base.bytes(), enh.bytes(), full.bytes(), {}};
}

// Built on the first call and kept for the life of the program. The three accessors for this
// fixture copy from the same object, so their streams belong to one run of make_dp.
const Layered &dp() {
  static const Layered l = make_dp();
  return l;
}

// --- SNR scalability ---------------------------------------------------------

// Refinement level of block k of macroblock (x, y) of picture `pic` (0: none).
// One coefficient at quantiser scale 16 with matrix entry 16 adds a flat
// +-(2|L|+1) to the block.
int snr_level(int pic, int x, int y, int k) {
  // v lies in 0 to 8. Even values 0, 2, 4 give levels 1, 2, 3, odd values 1, 3, 5 give -1, -2, -3,
  // and 6 to 8 give none. For pic 0, x 1, y 0, k 0, v is 5, so the level is -3 and snr_delta turns
  // it into -7.
  int v = (x * 5 + y * 3 + k * 7 + pic * 11) % 9;
  if (v >= 6) return 0;
  return (v & 1) ? -(v / 2 + 1) : v / 2 + 1;
}

// Holds for a quantiser scale of 16 alone: a level of 2 gives 5 and -2 gives -5. A fixture that
// varies the scale has to compute the offset from the scale in force, as make_snr_quantiser does.
int snr_delta(int level) { return level > 0 ? 2 * level + 1 : level < 0 ? 2 * level - 1 : 0; }

// The expected frames are computed beside the streams. Picture 0 is rendered from its DC values,
// and the P pictures use zero vectors with no base residual, so frame can stay in place and gather
// the offsets of one picture after another.
Layered make_snr() {
  Gen base, enh;
  sequence_all({&base, &enh}, 96, 64);
  SequenceScalableExtension e;
  e.scalable_mode = 2;  // SNR
  e.layer_id = 1;
  write_sequence_scalable_extension(enh.bw, e);
  base.gop(1);
  enh.gop(1);
  std::vector<uint8_t> frame, frames;
  const int w = 96, h = 64;
  for (int pic = 0; pic < 3; ++pic) {
    int type = pic == 0 ? 1 : 2;
    PicOpts o;
    PictureContext ctx = base.picture(type, pic, o);
    PictureContext ectx = enh.picture(type, pic, o);
    ectx.snr = true;
    auto intra = [&](int x, int y) { return dc_macroblock(ctx, x, y, 150); };
    if (pic == 0) frame = render_dc_picture(base, ctx, intra);
    for (int y = 0; y < 4; ++y) {
      SliceHeader sh;
      sh.mb_row = y;
      // With the linear scale type, code 8 means a quantiser scale of 16, the value snr_delta
      // relies on. Changing it here means changing the expected offsets too.
      sh.quantiser_scale_code = 8;
      SliceState st, est;
      write_slice_header(base.bw, ctx, st, sh);
      write_slice_header(enh.bw, ectx, est, sh);
      // Each layer counts its own gaps, since the two need not code the same addresses. In picture
      // 1, row 0, the base skips x = 2, so base_next is still 2 at x = 3 and the increment becomes
      // 3 - 2 + 1 = 2.
      int base_next = 0, enh_next = 0;  // next address to code in each layer
      for (int x = 0; x < 6; ++x) {
        // base: intra pattern, or zero-vector prediction with some skips
        bool base_skip = pic > 0 && x > 0 && x < 5 && (x + y + pic) % 3 == 0;
        // The first and last macroblocks of a slice must be coded, hence the bounds on x in the
        // skip test. A skipped macroblock in a P frame picture copies the reference at zero
        // vector, so the expected samples are the same whether or not the base skips.
        if (!base_skip) {
          Macroblock mb = pic == 0 ? intra(x, y) : Macroblock{};
          if (pic > 0) mb.type = MB_FORWARD;
          mb.increment = x - base_next + 1;
          write_macroblock(base.bw, ctx, st, mb);
          base_next = x + 1;
        }
        // enhancement: refinements, skipped where all deltas are 0 (never
        // the first or last of the slice)
        Macroblock em;
        em.type = MB_PATTERN;
        int mask = 0;
        for (int k = 0; k < 6; ++k)
          if (snr_level(pic, x, y, k)) mask |= 1 << k;
        bool enh_skip = mask == 0 && x > 0 && x < 5;
        if (!enh_skip) {
          if (mask == 0) {
            em.type = 0;  // coded, without pattern
          } else {
            // Repeats the slice's own code 8, so the quantiser syntax is exercised while the scale
            // stays 16 and the expected offsets remain valid.
            if ((x + y) % 4 == 1) {
              em.type |= MB_QUANT;
              em.quantiser_scale_code = 8;
            }
            em.blocks.resize(6);
            // A run of 0 puts the single coefficient at the DC position, which is what makes the
            // refinement flat over the block.
            for (int k = 0; k < 6; ++k)
              if (int l = snr_level(pic, x, y, k)) em.blocks[static_cast<size_t>(k)].coefficients.push_back({0, l, false});
          }
          em.increment = x - enh_next + 1;
          write_macroblock(enh.bw, ectx, est, em);
          enh_next = x + 1;
        }
        // expected samples: the refinement adds to whatever the base gives
        for (int k = 0; k < 6; ++k) {
          int d = snr_delta(snr_level(pic, x, y, k));
          if (!d) continue;
          // Blocks 0 to 3 are luma quarters and 4 and 5 the two chroma planes. For x 2, y 1, k 3
          // the corner is (40, 24). The planes are stored one after another: luma takes 6144
          // bytes, so plane 1 starts at 6144 and plane 2 at 7680.
          int plane = k < 4 ? 0 : k - 3;
          int pw = plane ? w / 2 : w;
          int x0 = plane ? x * 8 : x * 16 + (k & 1) * 8, y0 = plane ? y * 8 : y * 16 + (k >> 1) * 8;
          uint8_t *p = frame.data() + (plane == 0 ? 0 : w * h + (plane - 1) * (w / 2) * (h / 2));
          for (int yy = y0; yy < y0 + 8; ++yy)
            for (int xx = x0; xx < x0 + 8; ++xx) {
              // Clamping has to happen for each picture, not once at the end, because the next
              // picture predicts from these clamped samples.
              int v = p[yy * pw + xx] + d;
              p[yy * pw + xx] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
      }
    }
    // There are no B pictures here, so coding order is also display order and the frames can be
    // appended as they are made.
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  base.end();
  enh.end();
  return {base.bytes(), enh.bytes(), {}, frames};
}

const Layered &snr() {
  static const Layered l = make_snr();
  return l;
}

}  // namespace

// --- streams made on demand: shared helpers ---------------------------------

namespace {

// Mixes four integers into a repeatable pseudo-random value. The casts to unsigned make the
// multiplications wrap in a defined way, so the same arguments give the same stream content on
// each run.
unsigned hash4(int a, int b, int c, int d) {
  unsigned h = static_cast<unsigned>(a) * 0x9E3779B1u ^ static_cast<unsigned>(b) * 0x85EBCA77u ^
               static_cast<unsigned>(c) * 0xC2B2AE3Du ^ static_cast<unsigned>(d) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Appends run/level codes to a block until it holds `total` of them (or the
// block is full): small runs and levels, now and then an escape or a level
// that has no code.
void add_coefficients(Block &b, bool intra, unsigned h, int total) {
  // pos is the scan position where the next code's run begins. Intra blocks start at 1 because
  // their DC value is held apart from the coefficient list; codes already present are walked over
  // first, so new ones are appended after them.
  int pos = intra ? 1 : 0;
  for (const Coefficient &c : b.coefficients) pos += c.run + 1;
  while (static_cast<int>(b.coefficients.size()) < total) {
    h = hash4(static_cast<int>(h), pos, 7, 11);
    int run = (h % 5 == 0) ? static_cast<int>(h >> 3) % 9 : static_cast<int>(h >> 3) % 3;
    // Position 63 is the last in a block. At pos 62 a run of 2 would land on 64, so the loop stops
    // and the block keeps fewer than total codes.
    if (pos + run > 63) break;
    int level = 1 + static_cast<int>((h >> 8) % 3);
    if ((h >> 12) % 23 == 0) level = 45;  // escape only
    if ((h >> 11) & 1) level = -level;
    b.coefficients.push_back({run, level, (h >> 17) % 19 == 0});
    pos += run + 1;
  }
}

// Gives a macroblock from the mixes richer blocks: intra blocks get AC
// coefficients, coded non-intra blocks 2 to 10 codes, and now and then an
// uncoded block of a coded macroblock becomes coded.
void enrich(const PictureContext &ctx, Macroblock &mb, unsigned h) {
  // The type is left alone, so a non-intra macroblock without a pattern gains no blocks. Otherwise
  // the hash decides: intra blocks aim for 0 to 8 AC codes in addition to their DC, and an empty
  // non-intra block is filled in about one case in four.
  const int bc = ctx.block_count();
  const bool intra = mb.type & MB_INTRA;
  if (!intra && !(mb.type & MB_PATTERN)) return;
  mb.blocks.resize(static_cast<size_t>(bc));
  for (int k = 0; k < bc; ++k) {
    Block &b = mb.blocks[static_cast<size_t>(k)];
    unsigned hk = hash4(static_cast<int>(h), k, 3, 5);
    if (intra) {
      add_coefficients(b, true, hk, static_cast<int>(hk % 9));
    } else if (!b.coefficients.empty() || hk % 4 == 0) {
      add_coefficients(b, false, hk, 2 + static_cast<int>((hk >> 4) % 9));
    }
  }
  // Blocks may have become coded above, so a block pattern stored earlier could disagree with
  // them; -1 drops it.
  mb.cbp = -1;
}

// Is the prediction a skipped macroblock would repeat (a B picture repeats
// the previous macroblock's vectors) inside the reference?
bool b_skip_ok(const Gen &g, const PictureContext &ctx, const Macroblock &prev, int x, int y) {
  // A B macroblock may not be skipped straight after an intra one, as there is no prediction to
  // repeat. Otherwise the vectors are tested at the skipped position, not at prev's: one that
  // reaches right may fit at x = 3 and leave the picture at x = 4.
  if (prev.type & MB_INTRA) return false;
  for (int s = 0; s < 2; ++s) {
    if (!(prev.type & (s ? MB_BACKWARD : MB_FORWARD))) continue;
    Vector v = prev.mv[0][s];
    bool ok = ctx.picture_structure == 3 ? frame_vector_ok(g, x, y, v) : field_picture_vector_ok(g, x, y, v, -1);
    if (!ok) return false;
  }
  return true;
}

// One coded picture: its type (1 I, 2 P, 3 B), temporal reference, structure (1 top field, 2
// bottom field, 3 frame) and header options. The two fields of a pair are separate entries with
// the same tr.
struct PicturePlan {
  int type, tr, structure;
  PicOpts opts;
};

// Coding order of the two-layer streams: progressive frame pictures, or
// interlaced frame pictures mixed with field pairs.
std::vector<PicturePlan> layer_plan(bool interlaced) {
  std::vector<PicturePlan> plan;
  auto add = [&](int type, int tr, int structure, int variant) {
    PicturePlan p{type, tr, structure, {}};
    p.opts.structure = structure;
    if (interlaced) {
      p.opts.progressive_frame = 0;
      p.opts.frame_pred_frame_dct = 0;
      p.opts.top_field_first = structure == 2 ? 0 : 1;
    }
    // The low three bits of variant switch three header options. Variant 5, for example, sets
    // intra_vlc_format and q_scale_type and leaves alternate_scan off, so the plan covers
    // differing scan, table and quantiser settings.
    p.opts.intra_vlc_format = variant & 1;
    p.opts.alternate_scan = (variant >> 1) & 1;
    p.opts.q_scale_type = (variant >> 2) & 1;
    p.opts.concealment_motion_vectors = type == 1 && !interlaced;
    if (type == 1 && !interlaced) p.opts.f_code[0][0] = p.opts.f_code[0][1] = 2;
    plan.push_back(p);
  };
  auto pair = [&](int type, int tr, int first, int variant) {
    add(type, tr, first, variant);
    // 3 - first selects the opposite parity: 1 becomes 2 and 2 becomes 1.
    add(type, tr, 3 - first, variant + 1);
  };
  if (!interlaced) {
    // References come before the B pictures that lie between them in display order, as in 0, 3, 1,
    // 2. Both plans yield seven frames, with a field pair counting as one; the split makers report
    // that number as a constant, so it must change together with the plan.
    add(1, 0, 3, 1);
    add(2, 3, 3, 0);
    add(3, 1, 3, 2);
    add(3, 2, 3, 3);
    add(2, 6, 3, 4);
    add(3, 4, 3, 5);
    add(3, 5, 3, 6);
  } else {
    add(1, 0, 3, 0);
    pair(2, 3, 1, 1);
    add(3, 1, 3, 2);
    pair(3, 2, 2, 3);
    add(2, 6, 3, 4);
    add(3, 4, 3, 1);
    pair(3, 5, 1, 5);
  }
  return plan;
}

// The macroblocks of one picture of the two-layer streams, row by row;
// increment > 1 marks skips.
std::vector<std::vector<Macroblock>> layer_macroblocks(const Gen &g, const PictureContext &ctx, int seed) {
  // Skips are not stored; they show up as the increment of the next coded macroblock. If x = 2 and
  // 3 are skipped, pending is 2 and x = 4 gets increment 3. The last column is always coded, so no
  // skip is left pending when a row ends.
  std::vector<std::vector<Macroblock>> rows;
  const int mbw = g.mb_width();
  const bool frame_dct_choice = ctx.picture_structure == 3 && !ctx.frame_pred_frame_dct;
  for (int y = 0; y < g.mb_rows(ctx); ++y) {
    std::vector<Macroblock> row;
    Macroblock prev;
    int pending = 0;
    for (int x = 0; x < mbw; ++x) {
      unsigned h = hash4(seed, x, y, 1);
      // P pictures may skip here without further checks, but a B skip depends on prev, the last
      // macroblock that was really coded in this row.
      if (ctx.picture_coding_type != 1 && x > 0 && x < mbw - 1 && h % 5 == 0 &&
          (ctx.picture_coding_type == 2 || b_skip_ok(g, ctx, prev, x, y))) {
        ++pending;
        continue;
      }
      Macroblock mb = ctx.picture_coding_type == 1 ? dc_macroblock(ctx, x, y, seed)
                      : ctx.picture_coding_type == 2 ? p_mix(g, ctx, x, y, seed)
                                                     : b_mix(g, ctx, x, y, seed);
      if (ctx.concealment_motion_vectors && (mb.type & MB_INTRA))
        mb.mv[0][0] = valid_vector(g, ctx, x, y, seed + x, 20);
      // When frame_pred_frame_dct is 0, a frame picture's macroblocks carry their own DCT and
      // motion types. The DCT type is varied by hash, while the prediction is fixed to frame
      // motion.
      if (frame_dct_choice && (mb.type & (MB_INTRA | MB_PATTERN))) mb.dct_type = (h >> 8) & 1;
      if (frame_dct_choice && (mb.type & (MB_FORWARD | MB_BACKWARD))) mb.motion_type = MT_FRAME;
      enrich(ctx, mb, h);
      mb.increment = pending + 1;
      pending = 0;
      row.push_back(mb);
      prev = mb;
    }
    rows.push_back(row);
  }
  return rows;
}

// Contexts are returned in the order of gens, and callers pick them by index, so reordering the
// writers at a call site means changing those indexes as well.
void write_pictures_headers(std::vector<Gen *> gens, const PicturePlan &p, std::vector<PictureContext> &ctx) {
  ctx.clear();
  for (Gen *g : gens) ctx.push_back(g->picture(p.type, p.tr, p.opts));
}

}  // namespace

LayerStreams make_dp_split(int priority_breakpoint, bool interlaced) {
  // Rejected before any writer exists, so a bad value produces no partial output.
  if (priority_breakpoint < 1 || priority_breakpoint > 127) throw WriterError("priority_breakpoint out of range");
  Gen base, enh, full;
  for (Gen *g : {&base, &enh, &full}) g->sequence(96, 64, 1, true, interlaced ? 0 : 1);
  for (int l = 0; l < 2; ++l) {
    SequenceScalableExtension e;
    e.scalable_mode = 0;  // data partitioning
    e.layer_id = l;
    write_sequence_scalable_extension((l ? enh : base).bw, e);
  }
  for (Gen *g : {&base, &enh, &full}) g->gop(1);
  // Different breakpoints give different content, and the seed also advances with each picture.
  // Streams made with two breakpoints therefore cannot be compared macroblock by macroblock.
  int seed = 300 + priority_breakpoint;
  long long enh_bits = 0;
  for (const PicturePlan &p : layer_plan(interlaced)) {
    std::vector<PictureContext> c;
    write_pictures_headers({&base, &enh, &full}, p, c);
    PictureContext ctx = c[0], fctx = c[2];
    ctx.data_partitioning = true;
    auto rows = layer_macroblocks(full, fctx, ++seed);
    for (size_t y = 0; y < rows.size(); ++y) {
      SliceHeader sh;
      sh.mb_row = static_cast<int>(y);
      sh.priority_breakpoint = priority_breakpoint;
      sh.quantiser_scale_code = 4 + static_cast<int>(y) * 3;
      SliceState st, fst, dummy;
      write_slice_header(base.bw, ctx, st, sh);
      write_slice_header(enh.bw, ctx, dummy, sh);
      write_slice_header(full.bw, fctx, fst, sh);
      for (const Macroblock &mb : rows[y]) {
        // The writer's position is sampled around the macroblock call alone, so headers do not
        // count. A total of 0 means the breakpoint left the enhancement partition without
        // macroblock data.
        const long long before = static_cast<long long>(enh.bw.bit_position());
        write_macroblock_partitioned(base.bw, enh.bw, priority_breakpoint, ctx, st, mb);
        enh_bits += static_cast<long long>(enh.bw.bit_position()) - before;
        write_macroblock(full.bw, fctx, fst, mb);
      }
    }
  }
  for (Gen *g : {&base, &enh, &full}) g->end();
  LayerStreams out;
  out.enh_macroblock_bits = enh_bits;
  out.base = base.bytes();
  out.enh = enh.bytes();
  out.full = full.bytes();
  out.frames = 7;
  return out;
}

namespace {

// Shares the coefficients of a non-intra block out: the base keeps the
// first `keep` codes, the enhancement the rest at the same scan positions.
void split_block(const Block &b, int keep, Block &base_block, Block &enh_block) {
  base_block = Block{};
  enh_block = Block{};
  // Runs are relative, so the first code moved to the enhancement needs a longer run. Codes with
  // runs 0, 1, 2 sit at positions 0, 2, 5. With keep 1 the base holds the first, and the
  // enhancement gets run 2 - 0 = 2 and then run 5 - 3 = 2, reaching the same positions 2 and 5.
  int pos = 0, enh_pos = 0;
  for (size_t i = 0; i < b.coefficients.size(); ++i) {
    const Coefficient &c = b.coefficients[i];
    pos += c.run;
    if (static_cast<int>(i) < keep) {
      base_block.coefficients.push_back(c);
    } else {
      Coefficient e = c;
      e.run = pos - enh_pos;
      enh_block.coefficients.push_back(e);
      enh_pos = pos + 1;
    }
    ++pos;
  }
}

// full may be null when a fixture needs no single-layer reference. The scalable extension goes to
// the enhancement alone, and before the group header, because it belongs to the sequence level.
void snr_sequences(Gen &base, Gen &enh, Gen *full, bool interlaced) {
  for (Gen *g : {&base, &enh, full})
    if (g) g->sequence(96, 64, 1, true, interlaced ? 0 : 1);
  SequenceScalableExtension e;
  e.scalable_mode = 2;  // SNR
  e.layer_id = 1;
  write_sequence_scalable_extension(enh.bw, e);
  for (Gen *g : {&base, &enh, full})
    if (g) g->gop(1);
}

}  // namespace

// Codes each macroblock three times: whole into full, and with its non-intra coefficients shared
// between base and enhancement. Both layers use the same quantiser scales, so their dequantised
// coefficients add up to those of full. Intra blocks stay entirely in the base.
LayerStreams make_snr_split(bool interlaced) {
  Gen base, enh, full;
  snr_sequences(base, enh, &full, interlaced);
  int seed = 500 + interlaced;
  for (const PicturePlan &p : layer_plan(interlaced)) {
    std::vector<PictureContext> c;
    write_pictures_headers({&base, &enh, &full}, p, c);
    PictureContext ctx = c[0], ectx = c[1], fctx = c[2];
    ectx.snr = true;
    auto rows = layer_macroblocks(full, fctx, ++seed);
    const int bc = fctx.block_count();
    for (size_t y = 0; y < rows.size(); ++y) {
      SliceHeader sh;
      sh.mb_row = static_cast<int>(y);
      sh.quantiser_scale_code = 4 + static_cast<int>(y) * 3;
      SliceState st, est, fst;
      write_slice_header(base.bw, ctx, st, sh);
      write_slice_header(enh.bw, ectx, est, sh);
      write_slice_header(full.bw, fctx, fst, sh);
      int address = 0, enh_next = 0;  // next address in the row, next one the enhancement codes
      const int last = full.mb_width() - 1;
      for (size_t i = 0; i < rows[y].size(); ++i) {
        const Macroblock &mb = rows[y][i];
        // rows holds coded macroblocks only; their increments restore the real address, which the
        // hash and the skip decisions below depend on.
        address += mb.increment - 1;
        write_macroblock(full.bw, fctx, fst, mb);
        Macroblock bm = mb, em;
        em.type = 0;
        // The refinement is added to the base's coefficients block by block, so both layers must
        // arrange the residual in the same field or frame order.
        em.dct_type = mb.dct_type;
        const bool intra = mb.type & MB_INTRA;
        if (!intra && (mb.type & MB_PATTERN)) {
          bm.blocks.assign(static_cast<size_t>(bc), Block{});
          em.blocks.assign(static_cast<size_t>(bc), Block{});
          bool enh_coded = false, base_coded = false;
          for (int k = 0; k < bc; ++k) {
            const Block &b = mb.blocks[static_cast<size_t>(k)];
            if (b.coefficients.empty()) continue;
            unsigned hk = hash4(seed, address, static_cast<int>(y), k);
            int n = static_cast<int>(b.coefficients.size());
            // One hash case in five moves the whole block to the enhancement and one keeps it all
            // in the base; the rest are halved with the odd code going to the base. Five codes
            // split 3 and 2, and a single code stays in the base.
            int keep = hk % 5 == 0 ? 0 : hk % 5 == 1 ? n : (n + 1) / 2;
            split_block(b, keep, bm.blocks[static_cast<size_t>(k)], em.blocks[static_cast<size_t>(k)]);
            enh_coded |= keep < n;
            base_coded |= keep > 0;
          }
          bm.cbp = em.cbp = -1;
          // a type without the pattern exists for motion-compensated types
          // without a quantiser change
          if (!base_coded && !(mb.type & MB_QUANT) && (mb.type & (MB_FORWARD | MB_BACKWARD)))
            bm.type &= ~MB_PATTERN;
          if (enh_coded) em.type = MB_PATTERN;
          else em.blocks.clear();
        }
        if (mb.type & MB_QUANT) {
          // the enhancement follows every quantiser change of the base
          em.type |= MB_PATTERN | MB_QUANT;
          // A new scale lasts until the next change in the slice. Without this copy the
          // enhancement would dequantise its share of the coefficients differently from full, and
          // the layers would no longer add up.
          em.quantiser_scale_code = mb.quantiser_scale_code;
        }
        write_macroblock(base.bw, ctx, st, bm);
        // an enhancement macroblock without refinement is skipped unless it
        // starts or ends the slice
        if (em.type != 0 || address == 0 || address == last || i + 1 == rows[y].size()) {
          // The gap covers macroblocks the base skipped as well as those left out here. If address
          // 0 was the last one coded and 4 is next, enh_next is 1 and the increment is 4.
          em.increment = address - enh_next + 1;
          write_macroblock(enh.bw, ectx, est, em);
          enh_next = address + 1;
        }
        ++address;
      }
    }
  }
  for (Gen *g : {&base, &enh, &full}) g->end();
  LayerStreams out;
  out.base = base.bytes();
  out.enh = enh.bytes();
  out.full = full.bytes();
  out.frames = 7;
  return out;
}

// Pairs the base of make_snr_split with an enhancement that refines nothing. Both layers together
// must then decode to the base alone, which is why full is a copy of the base stream.
LayerStreams make_snr_skipped() {
  LayerStreams split = make_snr_split(false);
  Gen enh, dummy_base;
  // The helper always writes to a base, so a throwaway one is passed. The enhancement still
  // follows the progressive plan picture by picture, to match the base taken from split.
  snr_sequences(dummy_base, enh, nullptr, false);
  for (const PicturePlan &p : layer_plan(false)) {
    PictureContext ectx = enh.picture(p.type, p.tr, p.opts);
    ectx.snr = true;
    const int mbw = enh.mb_width();
    for (int y = 0; y < enh.mb_rows(ectx); ++y) {
      SliceHeader sh;
      sh.mb_row = y;
      sh.quantiser_scale_code = 4 + y * 3;
      std::vector<Macroblock> mbs(2);
      mbs[0].type = 0;  // coded, no refinement
      mbs[1].type = 0;
      // With 6 macroblocks per row the increment is 5, which codes addresses 0 and 5 and skips the
      // four between them.
      mbs[1].increment = mbw - 1;  // everything between is skipped
      enh.slice(ectx, sh, mbs);
    }
  }
  enh.end();
  LayerStreams out;
  out.base = split.base;
  out.enh = enh.bytes();
  out.full = split.base;
  out.frames = split.frames;
  return out;
}

// Varies the enhancement's quantiser while the base stays at scale 16, and works out the resulting
// samples. As in make_snr, frame carries the sum of all refinements so far because the P pictures
// only copy their reference.
LayerStreams make_snr_quantiser() {
  Gen base, enh;
  snr_sequences(base, enh, nullptr, false);
  const int w = 96, h = 64;
  std::vector<uint8_t> frame, frames;
  // The MPEG-2 non-linear quantiser scale, indexed by code. Picture 3 uses it in the enhancement
  // while the base remains linear, so a decoder must keep a scale type for each layer.
  static const int kNonLinear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20, 22,
                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
  for (int pic = 0; pic < 4; ++pic) {
    const int type = pic == 0 ? 1 : 2;
    PicOpts o, eo;
    eo.q_scale_type = pic == 3;  // the enhancement's own quantiser scale type
    PictureContext ctx = base.picture(type, pic, o);
    PictureContext ectx = enh.picture(type, pic, eo);
    ectx.snr = true;
    auto intra = [&](int x, int y) { return dc_macroblock(ctx, x, y, 170); };
    if (pic == 0) frame = render_dc_picture(base, ctx, intra);
    auto qs_of = [&](int code) { return eo.q_scale_type ? kNonLinear[code] : 2 * code; };
    for (int y = 0; y < 4; ++y) {
      // enhancement slice quantisers whose scale is a multiple of 16, so
      // that a flat refinement is exact in any inverse transform
      static const int kLinear[4] = {8, 16, 24, 8}, kNonLin[4] = {12, 18, 22, 25};
      SliceHeader sh, esh;
      sh.mb_row = esh.mb_row = y;
      sh.quantiser_scale_code = 8;
      esh.quantiser_scale_code = eo.q_scale_type ? kNonLin[y] : kLinear[(y + pic) % 4];
      SliceState st, est;
      write_slice_header(base.bw, ctx, st, sh);
      write_slice_header(enh.bw, ectx, est, esh);
      // qs mirrors the scale a decoder would hold: it is loaded from the slice header and replaced
      // by each macroblock that carries a quantiser change.
      int qs = qs_of(esh.quantiser_scale_code);
      for (int x = 0; x < 6; ++x) {
        Macroblock mb = pic == 0 ? intra(x, y) : Macroblock{};
        if (pic > 0) mb.type = MB_FORWARD;
        write_macroblock(base.bw, ctx, st, mb);
        Macroblock em;
        em.type = MB_PATTERN;
        if ((x + y + pic) % 3 == 1) {  // a change that holds for the rest of the slice
          em.type |= MB_QUANT;
          em.quantiser_scale_code = eo.q_scale_type ? kNonLin[(x + y) % 4] : kLinear[(x + 2 * y + pic) % 4];
          // Updated before the offsets are computed, because the new scale already applies to this
          // macroblock's own coefficients.
          qs = qs_of(em.quantiser_scale_code);
        }
        em.blocks.resize(6);
        int delta[6] = {};
        for (int k = 0; k < 6; ++k) {
          int l = snr_level(pic, x, y, k);
          if (!l) continue;
          em.blocks[static_cast<size_t>(k)].coefficients.push_back({0, l, false});
          // DC coefficient ((2|l|+1) * qs * 16) >> 5, a flat eighth of it
          int mag = ((2 * (l < 0 ? -l : l) + 1) * qs * 16 >> 5) / 8;
          delta[k] = l < 0 ? -mag : mag;
        }
        write_macroblock(enh.bw, ectx, est, em);
        for (int k = 0; k < 6; ++k) {
          if (!delta[k]) continue;
          int plane = k < 4 ? 0 : k - 3;
          int pw = plane ? w / 2 : w;
          int x0 = plane ? x * 8 : x * 16 + (k & 1) * 8, y0 = plane ? y * 8 : y * 16 + (k >> 1) * 8;
          uint8_t *pp = frame.data() + (plane == 0 ? 0 : w * h + (plane - 1) * (w / 2) * (h / 2));
          for (int yy = y0; yy < y0 + 8; ++yy)
            for (int xx = x0; xx < x0 + 8; ++xx) {
              int v = pp[yy * pw + xx] + delta[k];
              pp[yy * pw + xx] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
      }
    }
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  base.end();
  enh.end();
  LayerStreams out;
  out.base = base.bytes();
  out.enh = enh.bytes();
  // No single-layer stream is made for this fixture, so full stays empty and the computed frames
  // are the reference.
  out.expected = frames;
  out.frames = 4;
  return out;
}

// These accessors return copies, so a caller may alter its stream without touching the cached
// fixture.
std::vector<uint8_t> make_m2_dp_base() { return dp().base; }
std::vector<uint8_t> make_m2_dp_enh() { return dp().enh; }
std::vector<uint8_t> make_m2_dp_full() { return dp().full; }
std::vector<uint8_t> make_m2_snr_base() { return snr().base; }
std::vector<uint8_t> make_m2_snr_enh() { return snr().enh; }
std::vector<uint8_t> expect_m2_snr() { return snr().expected; }

}  // namespace mpvw
