// Decoding of the DCT coefficients of one 8x8 block, with MPEG-1
// reconstruction (inverse quantisation, oddification, saturation) or MPEG-2
// inverse quantisation, and the coefficient side of data partitioning.
//
// The block loops read the stream through a 64-bit window held in local
// variables instead of the layer's look-ahead. Whenever at least 8 bytes of
// the current block (or packet payload) lie ahead of the window, the window
// is topped up from read_buffer with one load, so it holds 56 or more bits
// after the refill. A short code (one of the direct table, at most
// DCT_FAST_BITS with its sign) then follows another without a test of the
// bits left, as many as fit in 56 bits; a long code or an escape checks
// that its bits are there (topping the window up if not), and a refill
// follows it. A code costs one access to the direct tables of dctfast.h,
// two for the long codes, and one test in the usual case; the DC
// differential of an intra block is read from the window too. Near the end
// of the data in read_buffer the window is handed back and the code is read
// through the layer's reader, which crosses block and packet ends.
//
// Handing back is exact: the reader's state after any sequence of
// consumptions depends on the consumed position alone (the look-ahead then
// holds 25..32 bits and ends on a byte boundary), as long as every byte it
// merged lies before packet_end, which the window never passes; the bytes
// it would merge there are the bytes in read_buffer. With fewer than 25
// bits left in the window the reader itself merges the rest.
//
// With the trace on, the blocks are read code by code through the reader.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitstream/getbits.h"
#include "driver/quorvid.h"
#include "vlc/dctfast.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

namespace {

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

// ---------------------------------------------------------------------------
// Bit sources
// ---------------------------------------------------------------------------

// The layer's reader itself.
struct Layer_Bits {
  unsigned peek32() const { return Show_Bits(32); }
  void consume(int n) { Flush_Buffer(n); }
};

// A 64-bit window on the stream of one layer. The first `bits` bits of
// `window` are the stream from the current position on and are followed by
// the byte at p; the bits below them are 0 or the stream's own next bits.
// 8 * p - (position in bits) = bits throughout.
struct Window_Bits {
  Layer_State *layer;
  uint64_t window;
  int bits;
  const unsigned char *p;
  const unsigned char *end;  // the layer's packet_end: no byte at or past it is taken
  const unsigned char *p0;   // p and bits when taken from the layer
  int bits0;

  [[gnu::always_inline]] void take(Layer_State *l) {
    layer = l;
    window = static_cast<uint64_t>(l->bit_buffer) << 32;
    bits = bits0 = l->bits_available;
    p = p0 = l->read_pointer;
    end = l->packet_end;
  }

  bool can_refill() const { return end - p >= 8; }

  // Merges whole bytes while they fit: 56..63 bits afterwards.
  [[gnu::always_inline]] void refill() {
    uint64_t v;
    std::memcpy(&v, p, 8);
    window |= __builtin_bswap64(v) >> bits;
    p += (63 - bits) >> 3;
    bits |= 56;
  }

  unsigned peek32() const { return static_cast<unsigned>(window >> 32); }
  void consume(int n) {
    window <<= n;
    bits -= n;
  }

  // Puts the reader of the layer where a consumption of the same bits
  // through Flush_Buffer would have left it.
  [[gnu::always_inline]] void give_back() {
    const int64_t used = 8 * static_cast<int64_t>(p - p0) + bits0 - bits;
    if (used == 0) return;  // nothing consumed: the reader is as it was
    Layer_State *l = layer;
    l->bit_count += used;
    const uint32_t head = static_cast<uint32_t>(window >> 32);
    if (bits >= 25) {
      const int valid = 25 + ((bits - 25) & 7);  // 25..32, a byte boundary at its end
      l->read_pointer = const_cast<unsigned char *>(p - ((bits - valid) >> 3));
      l->bits_available = valid;
      l->bit_buffer = (head >> (32 - valid)) << (32 - valid);
    } else {
      // Fewer than 25 bits left (a code read right after the window was
      // taken again, e.g. at the data partitioning switch): the reader
      // merges the next bytes itself, crossing block and packet ends, just
      // as it would have during the consumption.
      l->read_pointer = const_cast<unsigned char *>(p);
      l->bit_buffer = bits > 0 ? (head >> (32 - bits)) << (32 - bits) : 0;
      bitstream_detail::refill(l, bits);
    }
  }
};

// ---------------------------------------------------------------------------
// One coefficient code by the code tables
// ---------------------------------------------------------------------------

enum Code_Kind { CODE_COEFFICIENT, CODE_EOB, CODE_INVALID, CODE_BAD_ESCAPE };

// What the readers below tell a trace as they read: nothing, or the bits of
// each code as the trace (-t) shows them.
struct No_Trace {
  void code(unsigned, int) const {}
  void sign(int) const {}
  void eob() const {}
  void escape(int, int) const {}
};

struct Print_Trace {
  // the 16-bit peek c whose first `length` bits are the code
  void code(unsigned c, int length) const {
    std::printf(" (");
    Print_Bits(static_cast<int>(c), 16, length);
  }
  void sign(int s) const { std::printf("%d", s); }
  void eob() const { std::printf("): EOB\n"); }
  // the 6-bit run and 12-bit level of an MPEG-2 escape
  void escape(int run, int level) const {
    std::printf(" ");
    Print_Bits(run, 6, 6);
    std::printf(" ");
    Print_Bits(level, 12, 12);
  }
};

// Reads one code at the head of b: a coefficient (run, level as magnitude,
// sign) with its sign bit or escape, an end of block, an invalid code (not
// consumed) or an invalid MPEG-2 escape (consumed). first is the table of
// the 1..4-bit codes of the first list.
template <bool Mpeg1, class Bits, class Trace = No_Trace>
[[gnu::always_inline]] inline Code_Kind read_escape(Bits &b, int &run, int &level, int &sign,
                                                    [[maybe_unused]] const Trace &trace = {}) {
  if constexpr (Mpeg1) {
    const unsigned v = b.peek32() >> 18;  // 6 bits run, 8 bits level
    b.consume(14);
    run = static_cast<int>(v >> 8);
    level = static_cast<int>(v & 255);
    if (level == 0) {
      level = static_cast<int>(b.peek32() >> 24);
      b.consume(8);
    } else if (level == 128) {
      level = static_cast<int>(b.peek32() >> 24) - 256;
      b.consume(8);
    } else if (level > 128) {
      level -= 256;
    }
    sign = level < 0;
    if (sign) level = -level;
  } else {
    const unsigned v = b.peek32() >> 14;  // 6 bits run, 12 bits level
    b.consume(18);
    run = static_cast<int>(v >> 12);
    level = static_cast<int>(v & 4095);
    trace.escape(run, level);
    if ((level & 2047) == 0) return CODE_BAD_ESCAPE;
    sign = level > 2047;
    if (sign) level = 4096 - level;
  }
  return CODE_COEFFICIENT;
}

template <bool Mpeg1, bool Second_List, class Bits, class Trace = No_Trace>
inline Code_Kind read_code(Bits &b, const DCT_entry *first, int &run, int &level, int &sign,
                           const Trace &trace = {}) {
  const unsigned w = b.peek32();
  const DCT_entry *e = Find_DCT_entry<Second_List>(w >> 16, first);
  if (e == nullptr) return CODE_INVALID;
  trace.code(w >> 16, e->length);
  if (e->run < RUN_EOB) {
    run = e->run;
    level = e->level;
    sign = static_cast<int>((w >> (31 - e->length)) & 1);
    b.consume(e->length + 1);
    trace.sign(sign);
    return CODE_COEFFICIENT;
  }
  b.consume(e->length);
  if (e->run == RUN_EOB) {
    trace.eob();
    return CODE_EOB;
  }
  return read_escape<Mpeg1>(b, run, level, sign, trace);
}

// ---------------------------------------------------------------------------
// Block loops
// ---------------------------------------------------------------------------

template <Code_Table T>
constexpr const DCT_entry *short_code_table() {
  return T == TABLE_FIRST ? DCTtabfirst.data() : DCTtabnext.data();
}

// The coefficient loop of one block. Mpeg1: MPEG-1 escape and
// reconstruction, else MPEG-2; Partitioned: data partitioning is on (the
// base layer's scalable_mode), so reading may move to the enhancement layer.
// Hold: the window stays taken after an end of block (for the next block of
// the macroblock); it is handed back at every other end.
template <bool Mpeg1, bool Intra, bool Partitioned, bool Hold = false>
struct Coefficient_Loop {
  Window_Bits r;
  short *bp;
  const int *matrix;
  const unsigned char *order;
  int qs;
  int i;
  int n;
  int switch_after;  // coefficients after which reading moves to enhan
  const char *huffman_text;
  const char *escape_text;
  const char *bounds_text;

  // The end of the block at a code that is not a coefficient.
  [[gnu::always_inline]] void end(Code_Kind k) {
    if (k == CODE_INVALID) fail(huffman_text);
    if constexpr (!Mpeg1) {
      if (k == CODE_BAD_ESCAPE) fail(escape_text);
    }
  }

  // Stores a coefficient; false when its position is out of the block.
  [[gnu::always_inline]] bool put(int run, int level, int sign) {
    i += run;
    if (i > 63) {
      r.give_back();
      out_of_bounds(bounds_text);
      return false;
    }
    const int j = order[i];
    if constexpr (Mpeg1) {
      int v = Intra ? (level * qs * matrix[j]) >> 3 : (((level << 1) + 1) * qs * matrix[j]) >> 4;
      if (v != 0) v = (v - 1) | 1;
      bp[j] = mpeg1_saturate(v, sign);
    } else {
      const int v =
          Intra ? (level * qs * matrix[j]) >> 4 : (((level << 1) + 1) * qs * matrix[j]) >> 5;
      bp[j] = static_cast<short>(sign ? -v : v);
    }
    if constexpr (Partitioned) {
      if (++n == switch_after) {
        r.give_back();
        ld = &enhan;
        r.take(ld);
      }
    }
    ++i;
    return true;
  }

  // The most bits a code can take: any code of the short table, a long
  // code with its sign, an escape with its fixed-length part.
  static constexpr int SHORT_CODE_BITS = DCT_FAST_BITS;
  static constexpr int LONG_CODE_BITS = DCT_LONG_MAX_ZEROS + 6;
  static constexpr int ESCAPE_BITS = 6 + (Mpeg1 ? 22 : 18);
  // A refill leaves 56 bits or more: room for this many short codes.
  static constexpr int CODES_PER_REFILL = 56 / SHORT_CODE_BITS;
  // A DC differential takes at most 21 bits: room for this many more.
  static constexpr int CODES_WITHOUT_REFILL = (56 - 21) / SHORT_CODE_BITS;

  // What window_step leaves: the end of the block, a short code read, or
  // a longer code read (the next codes need a refill first).
  enum Step { STEP_END, STEP_SHORT, STEP_LONGER };

  // One code from the window, which holds at least SHORT_CODE_BITS bits.
  // The usual case, a short code whose coefficient lies in the block,
  // takes one test: the markers' runs (RUN_EOB, RUN_ESCAPE, DCT_FAST_LONG)
  // all take the position past 63 too.
  // MPEG-2 blocks without data partitioning look the code up in the value
  // table: the coefficient is the signed factor times the quantiser scale
  // and weight, divided (rounding towards zero) by 16 intra, 32 non-intra,
  // which is the magnitude's reconstruction with the sign applied after.
  template <Code_Table T>
  [[gnu::always_inline]] Step window_step() {
    const unsigned index = static_cast<unsigned>(r.window >> (64 - DCT_FAST_BITS));
    if constexpr (!Mpeg1 && !Partitioned) {
      const DCT_value_entry e = value_table<Intra, T>()[index];
      const int next = i + e.run1;
      if (next > 64) [[unlikely]] {
        // (the end of block, at every block, without a look at the short table)
        if (e.run1 == DCT_VALUE_OTHER && e.value == DCT_VALUE_EOB) return end_of_block(e.length);
        return window_special<T>(fast_table<T>()[index]);
      }
      r.consume(e.length);
      const int j = order[next - 1];
      const int product = e.value * qs * matrix[j];
      bp[j] = static_cast<short>(Intra ? product / 16 : product / 32);
      i = next;
      return STEP_SHORT;
    } else {
      const DCT_fast_entry e = fast_table<T>()[index];
      if (i + e.run > 63) [[unlikely]]
        return window_special<T>(e);
      r.consume(e.length);
      return put(e.run, e.level, e.sign) ? STEP_SHORT : STEP_END;
    }
  }

  // The end of block code of `length` bits at the head of the window.
  [[gnu::always_inline]] Step end_of_block(int length) {
    r.consume(length);
    if constexpr (!Hold) r.give_back();
    return STEP_END;
  }

  // The rest of window_step: the markers, a position out of the block,
  // the long codes and the escapes.
  template <Code_Table T>
  [[gnu::always_inline]] Step window_special(DCT_fast_entry e) {
    if (e.run < RUN_EOB) {
      r.consume(e.length);
      return put(e.run, e.level, e.sign) ? STEP_SHORT : STEP_END;
    }
    if (e.run == RUN_EOB) return end_of_block(e.length);
    // The longer codes may need more bits than the window holds after a
    // few short ones: it is topped up first (or, near the end of the data,
    // the code is read through the reader).
    if (r.bits < (e.run == RUN_ESCAPE ? ESCAPE_BITS : LONG_CODE_BITS)) [[unlikely]] {
      if (!r.can_refill()) return layer_step<T>() ? STEP_LONGER : STEP_END;
      r.refill();
    }
    int run, level, sign;
    if (e.run == RUN_ESCAPE) {
      r.consume(e.length);
      const Code_Kind k = read_escape<Mpeg1>(r, run, level, sign);
      if (k != CODE_COEFFICIENT) {
        r.give_back();
        end(k);
        return STEP_END;
      }
      return put(run, level, sign) ? STEP_LONGER : STEP_END;
    }
    // DCT_LONG_MIN_ZEROS or more leading zeros (the window is not 0 here:
    // it holds a bit 1 within 12 bits, or the code is invalid).
    const int zeros = __builtin_clzll(r.window | 1);
    if (zeros > DCT_LONG_MAX_ZEROS) {
      r.give_back();
      end(CODE_INVALID);
      return STEP_END;
    }
    const DCT_fast_entry l =
        long_table<T>()[(zeros - DCT_LONG_MIN_ZEROS) * 32 + static_cast<int>((r.window << (zeros + 1)) >> 59)];
    r.consume(l.length);
    return put(l.run, l.level, l.sign) ? STEP_LONGER : STEP_END;
  }

  // One code through the layer's reader (near the end of the data in
  // read_buffer), the window handed back before and taken again after.
  template <Code_Table T>
  [[gnu::always_inline]] bool layer_step() {
    r.give_back();
    Layer_Bits lb;
    int run, level, sign;
    const Code_Kind k =
        read_code<Mpeg1, T == TABLE_SECOND>(lb, short_code_table<T>(), run, level, sign);
    if (k != CODE_COEFFICIENT) {
      end(k);
      if constexpr (Hold) {
        if (k == CODE_EOB) r.take(ld);
      }
      return false;
    }
    r.take(ld);
    return put(run, level, sign);
  }

  // One code: through the window after a refill when 8 bytes are there,
  // else through the layer's reader.
  template <Code_Table T>
  [[gnu::always_inline]] bool step() {
    if (r.can_refill()) [[likely]] {
      r.refill();
      return window_step<T>() != STEP_END;
    }
    return layer_step<T>();
  }

  // The DC differential of an intra block as Get_Luma_DC_dct_diff and
  // Get_Chroma_DC_dct_diff read it: a size code and that many bits, at most
  // 21 bits in all. The window must have been taken from ld.
  [[gnu::always_inline]] int dc_diff(bool luma) {
    if (!r.can_refill()) {
      r.give_back();
      const int diff = luma ? Get_Luma_DC_dct_diff() : Get_Chroma_DC_dct_diff();
      r.take(ld);
      return diff;
    }
    r.refill();
    const VLC_entry &e = Find_DC_size_entry(luma, static_cast<unsigned>(r.window >> 54));
    r.consume(e.length);
    const int size = e.value;  // 0..11
    const int v = static_cast<int>((r.window >> 1) >> (63 - size));  // the size bits, 0 for none
    r.consume(size);
    return DC_differential(v, size);
  }

  // After a refill the window holds 56 bits or more, and a short code
  // takes at most SHORT_CODE_BITS: CODES_PER_REFILL codes per refill (the
  // long codes and escapes top the window up themselves when they need
  // to). With data partitioning a code may move reading to the other
  // layer, whose window holds fewer bits: a refill before every code then.
  // The window must have been taken from ld.
  template <Code_Table First, Code_Table Next>
  [[gnu::always_inline]] void run() {
    if constexpr (Partitioned) {
      if (!step<First>()) return;
      while (step<Next>()) {
      }
    } else {
      // The first codes without a refill when the window still holds the
      // bits for them (after the DC differential of an intra block read
      // from the window, or the end of the block before).
      if (r.bits >= CODES_WITHOUT_REFILL * SHORT_CODE_BITS) {
        Step s = window_step<First>();
        if (s == STEP_END) return;
        if (s == STEP_SHORT) {
#pragma GCC unroll 8
          for (int k = 1; k < CODES_WITHOUT_REFILL; k++) {
            s = window_step<Next>();
            if (s == STEP_END) return;
            if (s == STEP_LONGER) break;
          }
        }
      } else if (!step<First>()) {
        return;
      }
      for (;;) {
        if (!r.can_refill()) [[unlikely]] {
          if (!layer_step<Next>()) return;
          continue;
        }
        r.refill();
#pragma GCC unroll 8
        for (int k = 0; k < CODES_PER_REFILL; k++) {
          const Step s = window_step<Next>();
          if (s == STEP_END) return;
          if (s == STEP_LONGER) break;
        }
      }
    }
  }
};

// Sets up the loop of a block read from ld and takes the window there.
template <class Loop>
void start(Loop &loop, short *bp, const int *matrix, const unsigned char *order, int qs,
           int first_position, int switch_after, const char *huffman_text,
           const char *escape_text, const char *bounds_text) {
  loop.bp = bp;
  loop.matrix = matrix;
  loop.order = order;
  loop.qs = qs;
  loop.i = first_position;
  loop.n = 0;
  loop.switch_after = switch_after;
  loop.huffman_text = huffman_text;
  loop.escape_text = escape_text;
  loop.bounds_text = bounds_text;
  loop.r.take(ld);
}

// Both MPEG-2 decoders with the trace, code by code through the reader (the
// same reading of each code as without the trace, printing as it goes).
template <bool Intra, bool Second_List>
void mpeg2_coefficients_traced(Layer_State *store, short *bp, const int *matrix,
                               const DCT_entry *first, const char *huffman_text,
                               const char *escape_text, const char *bounds_text) {
  const int qs = store->quantizer_scale;
  const unsigned char *const order = scan[store->alternate_scan ? 1 : 0];
  const int switch_after =
      base.scalable_mode == SCALE_DP ? base.priority_breakpoint - 63 : -1;
  int i = Intra ? 1 : 0;
  int n = 0;
  Layer_Bits bits;
  for (;;) {
    int run, level, sign;
    const Code_Kind k = read_code<false, Second_List>(bits, first, run, level, sign, Print_Trace{});
    first = DCTtabnext.data();
    if (k == CODE_INVALID) {
      fail(huffman_text);
      return;
    }
    if (k == CODE_EOB) return;
    if (k == CODE_BAD_ESCAPE) {
      fail(escape_text);
      return;
    }
    i += run;
    if (i > 63) {
      out_of_bounds(bounds_text);
      return;
    }
    std::printf("): %d/%d", run, sign ? -level : level);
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

}  // namespace

void Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]) {
  short *bp = ld->coefficient_blocks[comp];
  Coefficient_Loop<true, true, false> loop;
  start(loop, bp, ld->intra_quantizer_matrix, scan[0], ld->quantizer_scale, 1, -1,
        "invalid Huffman code in Decode_MPEG1_Intra_Block()\n", nullptr,
        "DCT coeff index (i) out of bounds (intra)\n");
  const int cc = comp < 4 ? 0 : comp == 4 ? 1 : 2;
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], loop.dc_diff(cc == 0));
  bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << 3);
  if (Fault_Flag || picture_coding_type == PCT_D) {
    loop.r.give_back();
    return;
  }
  loop.run<TABLE_NEXT, TABLE_NEXT>();
}

void Decode_MPEG1_Non_Intra_Block(int comp) {
  Coefficient_Loop<true, false, false> loop;
  start(loop, ld->coefficient_blocks[comp], ld->non_intra_quantizer_matrix, scan[0],
        ld->quantizer_scale, 0, -1, "invalid Huffman code in Decode_MPEG1_Non_Intra_Block()\n",
        nullptr, "DCT coeff index (i) out of bounds (inter)\n");
  loop.run<TABLE_FIRST, TABLE_NEXT>();
}

namespace {

// An MPEG-2 intra block without the trace, its first-list or second-list
// codes decoded by (First, Next), with or without data partitioning.
template <Code_Table Table, bool Partitioned>
void mpeg2_intra(Layer_State *store, int comp, int dc_dct_pred[], const char *huffman,
                 const char *escape, const char *bounds) {
  short *bp = store->coefficient_blocks[comp];
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1) ? store->intra_quantizer_matrix
                                                                      : store->chroma_intra_quantizer_matrix;
  Coefficient_Loop<false, true, Partitioned> loop;
  start(loop, bp, matrix, scan[store->alternate_scan ? 1 : 0], store->quantizer_scale, 1,
        Partitioned ? base.priority_breakpoint - 63 : -1, huffman, escape, bounds);
  const int cc = comp < 4 ? 0 : (comp & 1) + 1;
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], loop.dc_diff(cc == 0));
  if (Fault_Flag) {
    loop.r.give_back();
    return;
  }
  bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << ((3 - intra_dc_precision) & 3));
  loop.template run<Table, Table>();
}

// The blocks 0 .. count - 1 of an MPEG-2 intra macroblock read from ld
// (neither the trace nor data partitioning), one window for all of them.
template <Code_Table Table>
void mpeg2_intra_blocks(int count, int dc_dct_pred[], const char *huffman, const char *escape,
                        const char *bounds) {
  Layer_State *store = ld;
  Coefficient_Loop<false, true, false, true> loop;
  start(loop, store->coefficient_blocks[0], store->intra_quantizer_matrix,
        scan[store->alternate_scan ? 1 : 0], store->quantizer_scale, 1, -1, huffman, escape,
        bounds);
  for (int comp = 0; comp < count; comp++) {
    short *bp = store->coefficient_blocks[comp];
    loop.bp = bp;
    loop.matrix = (comp < 4 || Store_Geometry.chroma_format == 1) ? store->intra_quantizer_matrix
                                                                  : store->chroma_intra_quantizer_matrix;
    loop.i = 1;
    const int cc = comp < 4 ? 0 : (comp & 1) + 1;
    dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], loop.dc_diff(cc == 0));
    if (Fault_Flag) break;
    bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << ((3 - intra_dc_precision) & 3));
    loop.template run<Table, Table>();
    // every end but that of the block has handed the window back
    if (Fault_Flag) return;
  }
  loop.r.give_back();
}

// The coded blocks (bit count - 1 - comp of pattern) of an MPEG-2
// non-intra macroblock read from ld, as mpeg2_intra_blocks.
void mpeg2_non_intra_blocks(int count, unsigned pattern, const char *huffman, const char *escape,
                            const char *bounds) {
  Layer_State *store = ld;
  Coefficient_Loop<false, false, false, true> loop;
  start(loop, store->coefficient_blocks[0], store->non_intra_quantizer_matrix,
        scan[store->alternate_scan ? 1 : 0], store->quantizer_scale, 0, -1, huffman, escape,
        bounds);
  for (int comp = 0; comp < count; comp++) {
    if (!(pattern & (1u << (count - 1 - comp)))) continue;
    loop.bp = store->coefficient_blocks[comp];
    loop.matrix = (comp < 4 || Store_Geometry.chroma_format == 1) ? store->non_intra_quantizer_matrix
                                                                  : store->chroma_non_intra_quantizer_matrix;
    loop.i = 0;
    loop.run<TABLE_FIRST, TABLE_NEXT>();
    if (Fault_Flag) return;
  }
  loop.r.give_back();
}

template <bool Partitioned>
void mpeg2_non_intra(Layer_State *store, int comp, const char *huffman, const char *escape,
                     const char *bounds) {
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1)
                          ? store->non_intra_quantizer_matrix
                          : store->chroma_non_intra_quantizer_matrix;
  Coefficient_Loop<false, false, Partitioned> loop;
  start(loop, store->coefficient_blocks[comp], matrix, scan[store->alternate_scan ? 1 : 0],
        store->quantizer_scale, 0, Partitioned ? base.priority_breakpoint - 63 : -1, huffman,
        escape, bounds);
  loop.template run<TABLE_FIRST, TABLE_NEXT>();
}

}  // namespace

void Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]) {
  Layer_State *store = mpeg2_layers();
  const char *huffman = "invalid Huffman code in Decode_MPEG2_Intra_Block()\n";
  const char *escape = "invalid escape in Decode_MPEG2_Intra_Block()\n";
  const char *bounds = "DCT coeff index (i) out of bounds (intra2)\n";
  if (!Trace_Flag) {
    const bool dp = base.scalable_mode == SCALE_DP;
    if (intra_vlc_format) {
      if (dp)
        mpeg2_intra<TABLE_SECOND, true>(store, comp, dc_dct_pred, huffman, escape, bounds);
      else
        mpeg2_intra<TABLE_SECOND, false>(store, comp, dc_dct_pred, huffman, escape, bounds);
    } else {
      if (dp)
        mpeg2_intra<TABLE_NEXT, true>(store, comp, dc_dct_pred, huffman, escape, bounds);
      else
        mpeg2_intra<TABLE_NEXT, false>(store, comp, dc_dct_pred, huffman, escape, bounds);
    }
    return;
  }
  short *bp = store->coefficient_blocks[comp];
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1) ? store->intra_quantizer_matrix
                                                                      : store->chroma_intra_quantizer_matrix;
  const int cc = comp < 4 ? 0 : (comp & 1) + 1;
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc],
                           cc == 0 ? Get_Luma_DC_dct_diff() : Get_Chroma_DC_dct_diff());
  if (Fault_Flag) return;
  bp[0] = static_cast<short>(static_cast<unsigned>(dc_dct_pred[cc]) << ((3 - intra_dc_precision) & 3));
  std::printf("DCT(%d)i:", comp);
  if (intra_vlc_format)
    mpeg2_coefficients_traced<true, true>(store, bp, matrix, DCTtabnext.data(), huffman, escape,
                                          bounds);
  else
    mpeg2_coefficients_traced<true, false>(store, bp, matrix, DCTtabnext.data(), huffman, escape,
                                           bounds);
}

void Decode_MPEG2_Intra_Blocks(int count, int dc_dct_pred[]) {
  if (Trace_Flag || base.scalable_mode == SCALE_DP || ld->scalable_mode == SCALE_DP) {
    for (int comp = 0; comp < count && !Fault_Flag; comp++) Decode_MPEG2_Intra_Block(comp, dc_dct_pred);
    return;
  }
  const char *huffman = "invalid Huffman code in Decode_MPEG2_Intra_Block()\n";
  const char *escape = "invalid escape in Decode_MPEG2_Intra_Block()\n";
  const char *bounds = "DCT coeff index (i) out of bounds (intra2)\n";
  if (intra_vlc_format)
    mpeg2_intra_blocks<TABLE_SECOND>(count, dc_dct_pred, huffman, escape, bounds);
  else
    mpeg2_intra_blocks<TABLE_NEXT>(count, dc_dct_pred, huffman, escape, bounds);
}

void Decode_MPEG2_Non_Intra_Blocks(int count, unsigned pattern) {
  if (Trace_Flag || base.scalable_mode == SCALE_DP || ld->scalable_mode == SCALE_DP) {
    for (int comp = 0; comp < count && !Fault_Flag; comp++)
      if (pattern & (1u << (count - 1 - comp))) Decode_MPEG2_Non_Intra_Block(comp);
    return;
  }
  mpeg2_non_intra_blocks(count, pattern, "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n",
                         "invalid escape in Decode_MPEG2_Non_Intra_Block()\n",
                         "DCT coeff index (i) out of bounds (inter2)\n");
}

void Decode_MPEG2_Non_Intra_Block(int comp) {
  Layer_State *store = mpeg2_layers();
  const char *huffman = "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n";
  const char *escape = "invalid escape in Decode_MPEG2_Non_Intra_Block()\n";
  const char *bounds = "DCT coeff index (i) out of bounds (inter2)\n";
  if (!Trace_Flag) {
    if (base.scalable_mode == SCALE_DP)
      mpeg2_non_intra<true>(store, comp, huffman, escape, bounds);
    else
      mpeg2_non_intra<false>(store, comp, huffman, escape, bounds);
    return;
  }
  short *bp = store->coefficient_blocks[comp];
  const int *matrix = (comp < 4 || Store_Geometry.chroma_format == 1)
                          ? store->non_intra_quantizer_matrix
                          : store->chroma_non_intra_quantizer_matrix;
  std::printf("DCT(%d)n:", comp);
  mpeg2_coefficients_traced<false, false>(store, bp, matrix, DCTtabfirst.data(), huffman, escape,
                                          bounds);
}
