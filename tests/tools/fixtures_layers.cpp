// Two-layer fixtures: data partitioning (base and enhancement partitions,
// with the unpartitioned stream as reference) and SNR scalability (base and
// enhancement layers, with the exact frames of both layers together).
#include "fixture_util.h"

namespace mpvw {

namespace {

struct Layered {
  std::vector<uint8_t> base, enh, full, expected;
};

// Same headers into every writer given.
void sequence_all(std::vector<Gen *> gens, int w, int h) {
  for (Gen *g : gens) g->sequence(w, h, 1, true, 1);
}

// --- data partitioning -----------------------------------------------------

Layered make_dp() {
  Gen base, enh, full;
  sequence_all({&base, &enh, &full}, 96, 64);
  for (int l = 0; l < 2; ++l) {
    SequenceScalableExtension e;
    e.scalable_mode = 0;  // data partitioning
    e.layer_id = l;
    write_sequence_scalable_extension((l ? enh : base).bw, e);
  }
  for (Gen *g : {&base, &enh, &full}) g->gop(1);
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
    ctx.data_partitioning = true;
    for (int y = 0; y < 4; ++y) {
      SliceHeader h;
      h.mb_row = y;
      h.priority_breakpoint = breakpoints[slice_no++ % 12];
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

const Layered &dp() {
  static const Layered l = make_dp();
  return l;
}

// --- SNR scalability ---------------------------------------------------------

// Refinement level of block k of macroblock (x, y) of picture `pic` (0: none).
// One coefficient at quantiser scale 16 with matrix entry 16 adds a flat
// +-(2|L|+1) to the block.
int snr_level(int pic, int x, int y, int k) {
  int v = (x * 5 + y * 3 + k * 7 + pic * 11) % 9;
  if (v >= 6) return 0;
  return (v & 1) ? -(v / 2 + 1) : v / 2 + 1;
}

int snr_delta(int level) { return level > 0 ? 2 * level + 1 : level < 0 ? 2 * level - 1 : 0; }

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
      sh.quantiser_scale_code = 8;
      SliceState st, est;
      write_slice_header(base.bw, ctx, st, sh);
      write_slice_header(enh.bw, ectx, est, sh);
      int base_next = 0, enh_next = 0;  // next address to code in each layer
      for (int x = 0; x < 6; ++x) {
        // base: intra pattern, or zero-vector prediction with some skips
        bool base_skip = pic > 0 && x > 0 && x < 5 && (x + y + pic) % 3 == 0;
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
            if ((x + y) % 4 == 1) {
              em.type |= MB_QUANT;
              em.quantiser_scale_code = 8;
            }
            em.blocks.resize(6);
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
          int plane = k < 4 ? 0 : k - 3;
          int pw = plane ? w / 2 : w;
          int x0 = plane ? x * 8 : x * 16 + (k & 1) * 8, y0 = plane ? y * 8 : y * 16 + (k >> 1) * 8;
          uint8_t *p = frame.data() + (plane == 0 ? 0 : w * h + (plane - 1) * (w / 2) * (h / 2));
          for (int yy = y0; yy < y0 + 8; ++yy)
            for (int xx = x0; xx < x0 + 8; ++xx) {
              int v = p[yy * pw + xx] + d;
              p[yy * pw + xx] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
      }
    }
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

std::vector<uint8_t> make_m2_dp_base() { return dp().base; }
std::vector<uint8_t> make_m2_dp_enh() { return dp().enh; }
std::vector<uint8_t> make_m2_dp_full() { return dp().full; }
std::vector<uint8_t> make_m2_snr_base() { return snr().base; }
std::vector<uint8_t> make_m2_snr_enh() { return snr().enh; }
std::vector<uint8_t> expect_m2_snr() { return snr().expected; }

}  // namespace mpvw
