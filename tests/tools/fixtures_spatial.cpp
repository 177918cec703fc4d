// Spatially scalable enhancement layers: a sequence scalable extension in
// spatial mode, a picture spatial scalable extension in every picture, and
// macroblocks that take the up-sampled lower layer as it is (compatible
// types, skipped macroblocks of I pictures), weigh it with the temporal
// prediction (weight codes), ignore it (skipped and forward macroblocks of
// P pictures) or replace it (flat intra macroblocks where the lower layer
// does not cover the macroblock).
#include <algorithm>

#include "fixture_util.h"
#include "layer_streams.h"

namespace mpvw {

// Writes an enhancement layer stream with spatial scalability and, beside it, a description of how
// each macroblock is to be predicted. make_spatial emits the headers and then goes through frames,
// fields, rows and columns, using a hash of the position to choose a macroblock kind. What may be
// chosen depends on whether the enlarged lower layer covers the macroblock, which covered() finds
// from the rectangles computed here. Each choice is recorded in raster order, skipped ones too, so
// that the description stays in step with the bitstream.
Coverage spatial_coverage(const SpatialCase &c, int component) {
  const bool chroma = component != 0;
  const int lw = chroma ? c.lower_width / 2 : c.lower_width;
  const int lh = chroma ? c.lower_height / 2 : c.lower_height;
  // Multiplying first keeps the fraction: 64 * 3 / 2 is 96, while 3 / 2 alone would round to 1.
  // The m factors must not be zero; make_spatial checks them before it gets here.
  const int up_w = lw * c.horizontal_n / c.horizontal_m, up_h = lh * c.vertical_n / c.vertical_m;
  const int ox = chroma ? c.offset_x / 2 : c.offset_x, oy = chroma ? c.offset_y / 2 : c.offset_y;
  const int w = chroma ? c.width / 2 : c.width, h = chroma ? c.height / 2 : c.height;
  Coverage r;
  // The rectangle is half-open and clipped to the picture. An offset of -8 with 96 enlarged
  // columns in a 96-wide picture gives 0 to 88. When the layer lies wholly to the right, x1 is
  // raised to x0, so the range is empty and not reversed.
  r.x0 = std::max(0, ox);
  r.x1 = std::max(r.x0, std::min(w, ox + up_w));
  r.y0 = std::max(0, oy);
  r.y1 = std::max(r.y0, std::min(h, oy + up_h));
  return r;
}

namespace {

// A fixed function of its inputs, so the same case gives the same stream on each run. The shifts
// fold high bits into the low ones, which the callers use through small remainders.
unsigned spatial_hash(int a, int b, int c, int d) {
  unsigned h = static_cast<unsigned>(a * 73856093) ^ static_cast<unsigned>(b * 19349663) ^
               static_cast<unsigned>(c * 83492791) ^ static_cast<unsigned>(d * 50331653);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

bool inside(const Coverage &r, int x0, int x1, int y0, int y1) {
  return x0 >= r.x0 && x1 <= r.x1 && y0 >= r.y0 && y1 <= r.y1;
}

// Does the up-sampled lower layer cover every sample of the macroblock?
// (A field macroblock is taken with the frame rows of both fields.)
bool covered(const SpatialCase &c, int x, int y, bool field) {
  // A field macroblock has 16 lines of one field, spread over 32 frame rows. Row 1 of a field
  // picture therefore needs luma rows 32 to 63 and chroma rows 16 to 31, and both components must
  // be covered.
  const int rows = field ? 32 : 16;
  return inside(spatial_coverage(c, 0), 16 * x, 16 * x + 16, rows * y, rows * y + rows) &&
         inside(spatial_coverage(c, 1), 8 * x, 8 * x + 8, rows / 2 * y, rows / 2 * y + rows / 2);
}

Macroblock flat_intra(const PictureContext &ctx, const int value[3]) {
  Macroblock mb;
  mb.type = MB_INTRA;
  for (int k = 0; k < ctx.block_count(); ++k) {
    Block b;
    // Blocks 0 to 3 are luma; after them the two chroma components alternate, so block 4 takes
    // value[1] and block 5 value[2]. With no other coefficients each block is flat.
    b.dc = value[k < 4 ? 0 : 1 + ((k - 4) & 1)];
    mb.blocks.push_back(b);
  }
  return mb;
}

}  // namespace

SpatialStream make_spatial(const SpatialCase &c) {
  if (c.horizontal_m <= 0 || c.horizontal_n <= 0 || c.vertical_m <= 0 || c.vertical_n <= 0)
    throw WriterError("sub-sampling factors must be positive");
  Gen g;
  g.sequence(c.width, c.height, 1, true, c.progressive_sequence);
  SequenceScalableExtension se;
  se.scalable_mode = 1;  // spatial
  se.layer_id = 1;
  se.lower_layer_prediction_horizontal_size = c.lower_width;
  se.lower_layer_prediction_vertical_size = c.lower_height;
  se.horizontal_subsampling_factor_m = c.horizontal_m;
  se.horizontal_subsampling_factor_n = c.horizontal_n;
  se.vertical_subsampling_factor_m = c.vertical_m;
  se.vertical_subsampling_factor_n = c.vertical_n;
  // The standard places this extension after the sequence extension and before the first group
  // header, hence the position between these two calls.
  write_sequence_scalable_extension(g.bw, se);
  g.gop(1);

  // (type, temporal reference, weight table index) by frame
  struct FramePlan {
    int type, tr, index;
  };
  std::vector<FramePlan> plan;
  // There are no B pictures, so temporal reference and coding order agree. The longer plan visits
  // weight table indices 0 to 3.
  if (c.weights)
    plan = {{1, 0, 0}, {2, 1, 0}, {2, 2, 1}, {2, 3, 2}, {2, 4, 1}, {2, 5, 3}};
  else
    plan = {{1, 0, 0}, {2, 1, 0}, {2, 2, 0}};
  if (c.structure != 3) plan.resize(2);

  SpatialStream out;
  out.frames = static_cast<int>(plan.size());
  for (const FramePlan &f : plan) {
    std::vector<int> structures;
    if (c.structure == 3)
      structures = {3};
    else
      structures = {c.structure, 3 - c.structure};
    for (int structure : structures) {
      PicOpts o;
      o.structure = structure;
      o.progressive_frame = c.progressive_frame;
      o.frame_pred_frame_dct = c.progressive_frame ? 1 : 0;
      o.top_field_first = 1;
      o.f_code[0][0] = o.f_code[0][1] = 1;
      PictureContext ctx = g.picture(f.type, f.tr, o);
      PictureSpatialScalableExtension pe;
      pe.lower_layer_temporal_reference = f.tr;
      pe.lower_layer_horizontal_offset = c.offset_x;
      pe.lower_layer_vertical_offset = c.offset_y;
      pe.spatial_temporal_weight_code_table_index = f.index;
      pe.lower_layer_progressive_frame = c.lower_progressive_frame;
      pe.lower_layer_deinterlaced_field_select = c.deinterlaced_field_select;
      write_picture_spatial_scalable_extension(g.bw, pe);
      // ctx has to repeat what the extension just said, since the slice, macroblock and weight
      // functions below work from ctx.
      ctx.spatial = true;
      ctx.spatial_temporal_weight_code_table_index = f.index;

      SpatialPicture pic;
      pic.type = f.type;
      pic.structure = structure;
      pic.temporal_reference = f.tr;
      pic.display = f.tr;
      pic.mb_columns = g.mb_width();
      pic.mb_rows = g.mb_rows(ctx);
      const bool field = structure != 3;
      for (int y = 0; y < pic.mb_rows; ++y) {
        SliceHeader sh;
        sh.mb_row = y;
        SliceState st;
        write_slice_header(g.bw, ctx, st, sh);
        // Counts macroblocks skipped since the last coded one. Two skips make the next increment
        // 3.
        int pending = 0;
        for (int x = 0; x < pic.mb_columns; ++x) {
          const unsigned h = spatial_hash(f.tr, structure, x, y);
          // The first and last macroblocks of a slice must be coded, so neither may be skipped.
          const bool edge = x == 0 || x == pic.mb_columns - 1;
          SpatialMacroblock d;
          Macroblock mb;
          if (!covered(c, x, y, field)) {
            if (f.type == 2 && h % 3 == 0 && !edge) {
              d.kind = SP_TEMPORAL;
              d.weight_pair = 0;
              pic.mbs.push_back(d);
              ++pending;  // skipped: zero-vector forward prediction
              continue;
            }
            d.kind = SP_INTRA;
            // Each component draws on different hash bits and stays within 8 bits: 20 to 219, 40
            // to 199 and 30 to 209.
            d.value[0] = 20 + static_cast<int>(h % 200);
            d.value[1] = 40 + static_cast<int>((h >> 8) % 160);
            d.value[2] = 30 + static_cast<int>((h >> 16) % 180);
            mb = flat_intra(ctx, d.value);
          } else if (f.type == 1) {
            d.kind = SP_SPATIAL;
            d.weight_pair = 8;
            int choice = static_cast<int>(h % 4);
            if (choice == 0 && !edge) {
              pic.mbs.push_back(d);
              ++pending;  // skipped in an I picture: spatial prediction only
              continue;
            }
            mb.type = choice == 1 ? MB_COMPATIBLE | MB_PATTERN : choice == 2 ? MB_COMPATIBLE | MB_PATTERN | MB_QUANT
                                                                             : MB_COMPATIBLE;
            mb.quantiser_scale_code = 6 + static_cast<int>(h % 7);
            // An empty pattern sends no residual, so the result is the lower layer alone and the
            // quantiser changes cannot alter it.
            mb.cbp = 0;
            mb.dct_type = (h >> 5) & 1;
          } else {
            int choice = static_cast<int>(h % 8);
            // Weighting is used in frame pictures only. Choices 0 to 2 send no motion and 3 and 4
            // a zero vector; otherwise the same five choices fall through to pure spatial
            // prediction.
            if (c.weights && f.index >= 0 && !field && choice < 5) {
              d.kind = SP_WEIGHTED;
              mb.type = choice < 3 ? MB_STWC : MB_STWC | MB_FORWARD;  // no motion / zero vector
              mb.spatial_temporal_weight_code = static_cast<int>((h >> 4) % 4);
              d.weight_pair = weight_pair_of(ctx, mb.type, mb.spatial_temporal_weight_code);
            } else if (choice < 5) {
              d.kind = SP_SPATIAL;
              d.weight_pair = 8;
              mb.type = (h >> 4) & 1 ? MB_COMPATIBLE : MB_COMPATIBLE | MB_PATTERN;
              mb.cbp = 0;
            } else {
              d.kind = SP_TEMPORAL;
              d.weight_pair = 0;
              if (choice == 5 && !edge) {
                pic.mbs.push_back(d);
                ++pending;
                continue;
              }
              // Choice 5 at an edge cannot be skipped and ends up here as MB_PATTERN, like choice
              // 7.
              mb.type = choice == 6 ? MB_FORWARD : MB_PATTERN;
              mb.cbp = 0;
              if (field) mb.field_select[0][0] = structure == 2;  // the field of the same parity
              if (field) mb.motion_type = MT_FIELD;
            }
          }
          mb.increment = pending + 1;
          pending = 0;
          write_macroblock(g.bw, ctx, st, mb);
          pic.mbs.push_back(d);
        }
        // Guards the edge rule: skips left over at the row end have no later increment to carry
        // them.
        if (pending) throw WriterError("a slice cannot end with skipped macroblocks");
      }
      out.pictures.push_back(pic);
    }
  }
  g.end();
  out.bytes = g.bytes();
  return out;
}

}  // namespace mpvw
