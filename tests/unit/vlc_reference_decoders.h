// The coefficient decoders as they were before the speed work, kept
// verbatim as the reference the block decoders are compared with: they read
// a code at a time through Show_Bits and Flush_Buffer and the code tables.
#pragma once

#include <cstdio>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

// ---------------------------------------------------------------------------
// The reference: the coefficient decoders as they read a code at a time
// through Show_Bits and Flush_Buffer.
// ---------------------------------------------------------------------------

namespace reference {

inline void warn(const char *text) {
  if (!Quiet_Flag) std::fputs(text, stdout);
}

inline void fail(const char *text) {
  warn(text);
  Fault_Flag = 1;
}

inline void out_of_bounds(const char *text) {
  if (!Quiet_Flag) std::fputs(text, stderr);
  Fault_Flag = 1;
}

// MPEG-1 saturation of a reconstructed magnitude v with sign s.
inline short mpeg1_saturate(int v, int s) {
  if (s) return static_cast<short>(v > 2048 ? -2048 : -v);
  return static_cast<short>(v > 2047 ? 2047 : v);
}

// Adds a DC differential to a predictor (wrapping instead of overflowing on
// absurd input; identical for every realistic sum).
inline int add_dc(int pred, int diff) {
  return static_cast<int>(static_cast<unsigned>(pred) + static_cast<unsigned>(diff));
}

// The coefficient loop of both MPEG-1 decoders: i is the first position,
// matrix the quantiser matrix, first the table of the first code.
template <bool Intra>
void mpeg1_coefficients(short *bp, int i, const int *matrix, const DCT_entry *first,
                        const char *huffman_text, const char *bounds_text) {
  const int qs = ld->quantizer_scale;
  for (;;) {
    const unsigned w = Show_Bits(32);
    const DCT_entry *e = Find_DCT_entry<false>(w >> 16, first);
    first = DCTtabnext.data();
    if (e == nullptr) {
      fail(huffman_text);
      return;
    }
    int run, level, sign;
    if (e->run < RUN_EOB) {
      run = e->run;
      level = e->level;
      sign = static_cast<int>((w >> (31 - e->length)) & 1);
      Flush_Buffer(e->length + 1);
    } else if (e->run == RUN_EOB) {
      Flush_Buffer(e->length);
      return;
    } else {
      Flush_Buffer(e->length);
      const unsigned v = Get_Bits(14);  // 6 bits run, 8 bits level
      run = static_cast<int>(v >> 8);
      level = static_cast<int>(v & 255);
      if (level == 0)
        level = static_cast<int>(Get_Bits(8));
      else if (level == 128)
        level = static_cast<int>(Get_Bits(8)) - 256;
      else if (level > 128)
        level -= 256;
      sign = level < 0;
      if (sign) level = -level;
    }
    i += run;
    if (i > 63) {
      out_of_bounds(bounds_text);
      return;
    }
    const int j = scan[0][i];
    int v = Intra ? (level * qs * matrix[j]) >> 3 : (((level << 1) + 1) * qs * matrix[j]) >> 4;
    if (v != 0) v = (v - 1) | 1;
    bp[j] = mpeg1_saturate(v, sign);
    ++i;
  }
}

// The coefficient loop of both MPEG-2 decoders. store: the layer whose
// block, quantiser scale and scan are used; first: the table of the first
// code of the first list (unused with the second list).
template <bool Intra, bool Second_List, bool Traced>
void mpeg2_coefficients(Layer_State *store, short *bp, const int *matrix, const DCT_entry *first,
                        const char *huffman_text, const char *escape_text,
                        const char *bounds_text) {
  const int qs = store->quantizer_scale;
  const unsigned char *const order = scan[store->alternate_scan ? 1 : 0];
  // Number of coefficients after which data partitioning moves to the
  // enhancement layer (never reached unless the breakpoint is 64 or more).
  const int switch_after =
      base.scalable_mode == SCALE_DP ? base.priority_breakpoint - 63 : -1;
  int i = Intra ? 1 : 0;
  int n = 0;
  for (;;) {
    const unsigned w = Show_Bits(32);
    const unsigned c = w >> 16;
    const DCT_entry *e = Find_DCT_entry<Second_List>(c, first);
    first = DCTtabnext.data();
    if (e == nullptr) {
      fail(huffman_text);
      return;
    }
    if constexpr (Traced) {
      std::printf(" (");
      Print_Bits(static_cast<int>(c), 16, e->length);
    }
    int run, level, sign;
    if (e->run < RUN_EOB) {
      run = e->run;
      level = e->level;
      sign = static_cast<int>((w >> (31 - e->length)) & 1);
      Flush_Buffer(e->length + 1);
      if constexpr (Traced) std::printf("%d", sign);
    } else if (e->run == RUN_EOB) {
      Flush_Buffer(e->length);
      if constexpr (Traced) std::printf("): EOB\n");
      return;
    } else {
      Flush_Buffer(e->length);
      const unsigned v = Get_Bits(18);  // 6 bits run, 12 bits level
      run = static_cast<int>(v >> 12);
      level = static_cast<int>(v & 4095);
      if constexpr (Traced) {
        std::printf(" ");
        Print_Bits(run, 6, 6);
        std::printf(" ");
        Print_Bits(level, 12, 12);
      }
      if ((level & 2047) == 0) {
        fail(escape_text);
        return;
      }
      sign = level > 2047;
      if (sign) level = 4096 - level;
    }
    i += run;
    if (i > 63) {
      out_of_bounds(bounds_text);
      return;
    }
    if constexpr (Traced) std::printf("): %d/%d", run, sign ? -level : level);
    const int j = order[i];
    const int v = Intra ? (level * qs * matrix[j]) >> 4 : (((level << 1) + 1) * qs * matrix[j]) >> 5;
    bp[j] = static_cast<short>(sign ? -v : v);
    if (++n == switch_after) ld = &enhan;
    ++i;
  }
}

// Storage and reading layers of an MPEG-2 block (data partitioning reads
// the block from the enhancement layer once the breakpoint is passed and
// always keeps it in the base layer).
inline Layer_State *mpeg2_layers() {
  Layer_State *store = ld->scalable_mode == SCALE_DP ? &base : ld;
  if (base.scalable_mode == SCALE_DP) ld = base.priority_breakpoint < 64 ? &enhan : &base;
  return store;
}

inline void Reference_MPEG1_Intra_Block(int comp, int dc_dct_pred[]) {
  short *bp = ld->coefficient_blocks[comp];
  int cc;
  if (comp < 4) {
    cc = 0;
    dc_dct_pred[0] = add_dc(dc_dct_pred[0], Get_Luma_DC_dct_diff());
  } else {
    cc = comp == 4 ? 1 : 2;
    dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], Get_Chroma_DC_dct_diff());
  }
  bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << 3);
  if (Fault_Flag || picture_coding_type == PCT_D) return;
  mpeg1_coefficients<true>(bp, 1, ld->intra_quantizer_matrix, DCTtabnext.data(),
                           "invalid Huffman code in Decode_MPEG1_Intra_Block()\n",
                           "DCT coeff index (i) out of bounds (intra)\n");
}

inline void Reference_MPEG1_Non_Intra_Block(int comp) {
  mpeg1_coefficients<false>(ld->coefficient_blocks[comp], 0, ld->non_intra_quantizer_matrix,
                            DCTtabfirst.data(),
                            "invalid Huffman code in Decode_MPEG1_Non_Intra_Block()\n",
                            "DCT coeff index (i) out of bounds (inter)\n");
}

inline void Reference_MPEG2_Intra_Block(int comp, int dc_dct_pred[]) {
  Layer_State *store = mpeg2_layers();
  short *bp = store->coefficient_blocks[comp];
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1) ? store->intra_quantizer_matrix
                                                                      : store->chroma_intra_quantizer_matrix;
  const int cc = comp < 4 ? 0 : (comp & 1) + 1;
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc],
                           cc == 0 ? Get_Luma_DC_dct_diff() : Get_Chroma_DC_dct_diff());
  if (Fault_Flag) return;
  bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << ((3 - intra_dc_precision) & 3));

  const char *huffman = "invalid Huffman code in Decode_MPEG2_Intra_Block()\n";
  const char *escape = "invalid escape in Decode_MPEG2_Intra_Block()\n";
  const char *bounds = "DCT coeff index (i) out of bounds (intra2)\n";
  const DCT_entry *first = DCTtabnext.data();
  if (Trace_Flag) std::printf("DCT(%d)i:", comp);
  if (intra_vlc_format) {
    if (Trace_Flag)
      mpeg2_coefficients<true, true, true>(store, bp, matrix, first, huffman, escape, bounds);
    else
      mpeg2_coefficients<true, true, false>(store, bp, matrix, first, huffman, escape, bounds);
  } else {
    if (Trace_Flag)
      mpeg2_coefficients<true, false, true>(store, bp, matrix, first, huffman, escape, bounds);
    else
      mpeg2_coefficients<true, false, false>(store, bp, matrix, first, huffman, escape, bounds);
  }
}

inline void Reference_MPEG2_Non_Intra_Block(int comp) {
  Layer_State *store = mpeg2_layers();
  short *bp = store->coefficient_blocks[comp];
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1)
                          ? store->non_intra_quantizer_matrix
                          : store->chroma_non_intra_quantizer_matrix;
  const char *huffman = "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n";
  const char *escape = "invalid escape in Decode_MPEG2_Non_Intra_Block()\n";
  const char *bounds = "DCT coeff index (i) out of bounds (inter2)\n";
  const DCT_entry *first = DCTtabfirst.data();
  if (Trace_Flag) {
    std::printf("DCT(%d)n:", comp);
    mpeg2_coefficients<false, false, true>(store, bp, matrix, first, huffman, escape, bounds);
  } else {
    mpeg2_coefficients<false, false, false>(store, bp, matrix, first, huffman, escape, bounds);
  }
}

}  // namespace reference
