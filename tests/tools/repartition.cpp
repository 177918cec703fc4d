// Data partitioning of an encoded MPEG-2 stream (see repartition.h).
//
// The stream is cut into units at its byte-aligned start codes. Units other
// than slices go to both partitions unchanged (the few headers that decide
// how the slices parse are read on the way). A slice is parsed syntax
// element by syntax element; every element is read through take(), which
// copies its bits to the partition chosen for it. Codes are decoded by
// prefix match over the code rows of vlc_rows.cpp.
#include "repartition.h"

#include <string>

#include "bitwriter.h"
#include "vlc.h"
#include "vlc_rows.h"

namespace mpvw {

namespace {

// Being noreturn, it may end a function that has to return a value, as in take_code().
[[noreturn]] void fail(const std::string &text) { throw RepartitionError(text); }

// ---------------------------------------------------------------------------
// Code lists

enum CodeKind { CODE_VALUE, CODE_EOB, CODE_ESCAPE };

// The code sits in the low length bits, so leading zeros show only in length: 01 and 001 both have
// bits 1, with lengths 2 and 3.
struct Code {
  uint32_t bits = 0;
  int length = 0;
  CodeKind kind = CODE_VALUE;
  int value = 0;  // value, or run of a run/level code
  int level = 0;
};

struct CodeSet {
  const char *name;
  std::vector<Code> codes;

  // Builds the code digit by digit, so 0110 becomes bits 6, length 4. The length test comes before
  // a digit is added: 24 digits pass, a 25th fails.
  void add(const char *text, CodeKind kind, int value, int level = 0) {
    Code c;
    for (const char *p = text; *p; ++p) {
      if ((*p != '0' && *p != '1') || c.length == 24) fail(std::string("bad code row ") + text);
      c.bits = (c.bits << 1) | static_cast<uint32_t>(*p == '1');
      ++c.length;
    }
    if (c.length == 0) fail("empty code row");
    c.kind = kind;
    c.value = value;
    c.level = level;
    codes.push_back(c);
  }

  // A code that is a prefix of another would make the match ambiguous.
  void check_prefix_free() const {
    // Shifts the longer code of a pair down to the shorter length: 01 against 011 gives 3 >> 1 =
    // 1, a clash. Equal lengths shift by 0, so a duplicate row is caught as well.
    for (size_t a = 0; a < codes.size(); ++a)
      for (size_t b = 0; b < codes.size(); ++b) {
        if (a == b || codes[a].length > codes[b].length) continue;
        if ((codes[b].bits >> (codes[b].length - codes[a].length)) == codes[a].bits)
          fail(std::string("code list ") + name + " is not prefix-free");
      }
  }

  int longest() const {
    int n = 0;
    for (const Code &c : codes) n = c.length > n ? c.length : n;
    return n;
  }
};

CodeSet from_rows(const char *name, const CodeRow *rows, int count) {
  CodeSet s{name, {}};
  for (int i = 0; i < count; ++i) s.add(rows[i].code, CODE_VALUE, rows[i].value);
  s.check_prefix_free();
  return s;
}

// Coefficient lists: b15 selects Table B-15; first is the list of the first
// code of a non-intra block (B-14 with the short run 0 level 1 code and
// without end of block).
CodeSet coefficient_set(const char *name, bool b15, bool first) {
  CodeSet s{name, {}};
  for (int i = 0; i < kCoefficientRowCount; ++i) {
    const CoefficientRow &r = kCoefficientRows[i];
    // This row gives way to the short form added below. In MPEG-2 run 0 level 1 is coded 1 at the
    // start of such a block and 11 later, so keeping both would break the prefix rule.
    if (first && r.run == 0 && r.level == 1) continue;
    s.add(b15 ? r.b15 : r.b14, CODE_VALUE, r.run, r.level);
  }
  if (first)
    s.add(kFirstRun0Level1, CODE_VALUE, 0, 1);
  else
    s.add(b15 ? kEndOfBlockB15 : kEndOfBlockB14, CODE_EOB, 0);
  s.add(kCoefficientEscape, CODE_ESCAPE, 0);
  s.check_prefix_free();
  return s;
}

struct Codes {
  CodeSet address_increment = from_rows("macroblock_address_increment", kAddressIncrementRows,
                                        kAddressIncrementRowCount);
  CodeSet coded_block_pattern =
      from_rows("coded_block_pattern", kCodedBlockPatternRows, kCodedBlockPatternRowCount);
  CodeSet motion_code = from_rows("motion_code", kMotionCodeRows, kMotionCodeRowCount);
  CodeSet dmvector = from_rows("dmvector", kDmvectorRows, kDmvectorRowCount);
  CodeSet dc_size_luminance =
      from_rows("dct_dc_size_luminance", kDcSizeLuminanceRows, kDcSizeLuminanceRowCount);
  CodeSet dc_size_chrominance =
      from_rows("dct_dc_size_chrominance", kDcSizeChrominanceRows, kDcSizeChrominanceRowCount);
  CodeSet macroblock_type[3] = {
      from_rows("macroblock_type (I)", kMbTypeLists[MBT_I].rows, kMbTypeLists[MBT_I].count),
      from_rows("macroblock_type (P)", kMbTypeLists[MBT_P].rows, kMbTypeLists[MBT_P].count),
      from_rows("macroblock_type (B)", kMbTypeLists[MBT_B].rows, kMbTypeLists[MBT_B].count)};
  CodeSet first_coefficient = coefficient_set("first DCT coefficient", false, true);
  CodeSet next_coefficient = coefficient_set("DCT coefficient (B-14)", false, false);
  CodeSet intra_coefficient_b15 = coefficient_set("DCT coefficient (B-15)", true, false);
};

// The lists are built at the first call and then kept until the program ends, so the references
// that take_code() returns into them stay valid. A bad row throws from here.
const Codes &codes() {
  static const Codes c;
  return c;
}

// ---------------------------------------------------------------------------
// Reading

// MSB-first reader over one unit; bits past the end read as zero when
// peeked and are an error when taken.
class BitSource {
 public:
  BitSource(const uint8_t *data, size_t size) : data_(data), bits_(size * 8) {}

  // Does not move the position. The zeros past the end let take_code() look ahead by its longest
  // code even when a shorter one ends the unit.
  uint32_t peek(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      const size_t at = pos_ + static_cast<size_t>(i);
      const uint32_t bit = at < bits_ ? (data_[at / 8] >> (7 - at % 8)) & 1u : 0u;
      v = (v << 1) | bit;
    }
    return v;
  }

  uint32_t get(int n) {
    // pos_ never passes bits_, so the subtraction cannot wrap.
    if (static_cast<size_t>(n) > bits_ - pos_) fail("data ends inside a syntax element");
    const uint32_t v = peek(n);
    pos_ += static_cast<size_t>(n);
    return v;
  }

  // True when every bit from here to the end is zero.
  bool rest_is_zero() const {
    for (size_t at = pos_; at < bits_; ++at)
      if ((data_[at / 8] >> (7 - at % 8)) & 1u) return false;
    return true;
  }

 private:
  const uint8_t *data_;
  size_t bits_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Stream state read from the headers

struct StreamState {
  bool sequence_header_seen = false;
  // Cleared by each sequence header and set by the extension after it, so slices of a sequence
  // without one are recognised as MPEG-1.
  bool sequence_extension_seen = false;  // in the current sequence
  int horizontal_size = 0;
  int vertical_size = 0;
  int progressive_sequence = 1;
  int chroma_format = 1;
  // current picture
  bool picture_seen = false;
  bool picture_coding_extension_seen = false;
  int picture_coding_type = 0;
  // First index: 0 forward, 1 backward. Second index: 0 horizontal, 1 vertical.
  int f_code[2][2] = {{15, 15}, {15, 15}};
  int picture_structure = 3;
  int frame_pred_frame_dct = 1;
  int concealment_motion_vectors = 0;
  int intra_vlc_format = 0;

  int mb_width() const { return (horizontal_size + 15) / 16; }
  // Interlaced sequences round up to whole pairs of rows so that each field gets half: 720 lines
  // make 45 rows when progressive, but 2 * (751 / 32) = 46 otherwise.
  int mb_height() const {
    return progressive_sequence ? (vertical_size + 15) / 16 : 2 * ((vertical_size + 31) / 32);
  }
  int block_count() const { return chroma_format == 1 ? 6 : chroma_format == 2 ? 8 : 12; }
};

void read_sequence_header(const uint8_t *body, size_t size, StreamState &st) {
  if (size < 3) fail("sequence header too short");
  BitSource in(body, size);
  st.horizontal_size = static_cast<int>(in.get(12));
  st.vertical_size = static_cast<int>(in.get(12));
  st.sequence_header_seen = true;
  st.sequence_extension_seen = false;
}

void read_sequence_extension(BitSource &in, StreamState &st) {
  if (!st.sequence_header_seen) fail("sequence extension without a sequence header");
  in.get(8);  // profile_and_level_indication
  st.progressive_sequence = static_cast<int>(in.get(1));
  st.chroma_format = static_cast<int>(in.get(2));
  if (st.chroma_format == 0) fail("reserved chroma_format 0");
  // The header gave the low 12 bits and these two go above them: low bits 0 with extension bits 1
  // make 4096. The mask drops high bits left by an earlier extension.
  st.horizontal_size = (static_cast<int>(in.get(2)) << 12) | (st.horizontal_size & 0xFFF);
  st.vertical_size = (static_cast<int>(in.get(2)) << 12) | (st.vertical_size & 0xFFF);
  st.sequence_extension_seen = true;
}

void read_picture_header(const uint8_t *body, size_t size, StreamState &st) {
  if (size < 2) fail("picture header too short");
  BitSource in(body, size);
  in.get(10);  // temporal_reference
  st.picture_coding_type = static_cast<int>(in.get(3));
  // The type later indexes macroblock_type[type - 1], so only 1 to 3 may pass.
  if (st.picture_coding_type < 1 || st.picture_coding_type > 3)
    fail("picture_coding_type " + std::to_string(st.picture_coding_type) +
         " cannot be partitioned (I, P and B pictures only)");
  st.picture_seen = true;
  // Without this reset, slices of a picture lacking its own coding extension would be parsed with
  // the previous picture's settings.
  st.picture_coding_extension_seen = false;
}

void read_picture_coding_extension(BitSource &in, StreamState &st) {
  if (!st.picture_seen) fail("picture coding extension without a picture header");
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < 2; ++t) st.f_code[s][t] = static_cast<int>(in.get(4));
  in.get(2);  // intra_dc_precision
  st.picture_structure = static_cast<int>(in.get(2));
  if (st.picture_structure == 0) fail("reserved picture_structure 0");
  in.get(1);  // top_field_first
  st.frame_pred_frame_dct = static_cast<int>(in.get(1));
  st.concealment_motion_vectors = static_cast<int>(in.get(1));
  in.get(1);  // q_scale_type
  st.intra_vlc_format = static_cast<int>(in.get(1));
  st.picture_coding_extension_seen = true;
}

// ---------------------------------------------------------------------------
// One slice

constexpr int MOTION_FIELD = 1;
// Has the same value as MOTION_16X8 because the 2-bit motion type means different things in frame
// and field pictures; macroblock() tells them apart by the picture structure.
constexpr int MOTION_FRAME = 2;
constexpr int MOTION_16X8 = 2;
constexpr int MOTION_DUAL_PRIME = 3;

class SliceSplitter {
 public:
  // Holds references, so header values that repartition() stores in st take effect at the next
  // split(), and st and fig must outlive the splitter.
  SliceSplitter(const StreamState &st, int priority_breakpoint, PartitionFigures &fig)
      : st_(st), pbp_(priority_breakpoint), fig_(fig) {}

  // unit: 00 00 01 code and the slice data up to the next start code.
  void split(const uint8_t *unit, size_t size, std::vector<uint8_t> &base_out,
             std::vector<uint8_t> &enh_out) {
    const int code = unit[3];
    BitSource in(unit + 4, size - 4);
    // in_, base_ and enh_ point at locals of this call and are valid only until it returns.
    in_ = &in;
    BitWriter base, enh;
    base_ = &base;
    enh_ = &enh;
    base.start_code(static_cast<uint8_t>(code));
    enh.start_code(static_cast<uint8_t>(code));

    // slice header, in both partitions
    int vertical_position_extension = 0;
    // Slice codes 1 to 175 cover 175 * 16 = 2800 lines; taller pictures carry three more row bits
    // here.
    if (st_.vertical_size > 2800) vertical_position_extension = static_cast<int>(both(3));
    // This field is not in the input. It shifts all later bits by seven, so the rest of the slice
    // cannot be copied as whole bytes.
    base.put(static_cast<uint32_t>(pbp_), 7);
    enh.put(static_cast<uint32_t>(pbp_), 7);
    both(5);  // quantiser_scale_code
    if (both(1)) {  // extra_bit_slice
      both(1);      // intra_slice
      both(1);      // slice_picture_id_enable
      both(6);      // slice_picture_id
      while (both(1)) both(8);  // extra_bit_slice, extra_information_slice
    }
    // Marks where macroblock data starts in each writer. Without optional fields the header is 32
    // + 7 + 5 + 1 = 45 bits, counted as 6 bytes.
    const uint64_t base_header_bits = base.bit_position(), enh_header_bits = enh.bit_position();
    fig_.header_bytes += static_cast<size_t>((base_header_bits + 7) / 8);

    const bool field_picture = st_.picture_structure != 3;
    const long long mb_rows = field_picture ? st_.mb_height() / 2 : st_.mb_height();
    const long long limit = static_cast<long long>(st_.mb_width()) * mb_rows;
    // Codes start at 1 and the extension supplies the bits above the low seven: extension 1 with
    // code 5 is row 128 + 4 = 132.
    const long long row = (static_cast<long long>(vertical_position_extension) << 7) + code - 1;
    if (row >= mb_rows) fail("slice start code beyond the last macroblock row");

    BitWriter *address_layer = pbp_ == 1 ? enh_ : base_;
    // The first increment counts from the left edge, so 1 means column 0. At 45 macroblocks per
    // row, row 2 and increment 3 give 90 + 3 - 1 = 92. Positions passed over here are not counted
    // as skipped.
    long long address = row * st_.mb_width() + address_increment(address_layer) - 1;
    for (;;) {
      if (address >= limit) fail("macroblock address beyond the picture");
      macroblock();
      ++address;
      // No macroblock starts with 23 zero bits, so they end the slice; peek() also yields zeros
      // once the data has run out. The limit test stops at the last macroblock of the picture
      // before another increment is tried.
      if (address == limit || in.peek(23) == 0) break;
      const int increment = address_increment(address_layer);
      // address has already moved on by one, so an increment of 4 adds three, the number of
      // skipped macroblocks.
      fig_.skipped_macroblocks += increment - 1;
      address += increment - 1;
    }
    if (!in.rest_is_zero()) fail("data after the last macroblock of a slice");

    // Taken before align(), so the padding is not counted.
    fig_.base_macroblock_bits += static_cast<long long>(base.bit_position() - base_header_bits);
    fig_.enh_macroblock_bits += static_cast<long long>(enh.bit_position() - enh_header_bits);
    base.align();
    enh.align();
    append_slice(base.bytes(), base_out);
    append_slice(enh.bytes(), enh_out);
    ++fig_.slices;
  }

 private:
  // Reads n bits and copies them to the current partition.
  uint32_t take(int n) {
    const uint32_t v = in_->get(n);
    to_->put(v, n);
    return v;
  }

  uint32_t both(int n) {
    const uint32_t v = in_->get(n);
    base_->put(v, n);
    enh_->put(v, n);
    return v;
  }

  // Compares each row with the top bits of a window as wide as the longest code: in an 11-bit
  // window a 3-bit code is compared with look >> 8. The lists are prefix-free, so row order does
  // not matter. A match that used zeros past the end still fails, because take() checks the real
  // length.
  const Code &take_code(const CodeSet &set) {
    const int width = set.longest();
    const uint32_t look = in_->peek(width);
    for (const Code &c : set.codes) {
      if ((look >> (width - c.length)) == c.bits) {
        take(c.length);
        return c;
      }
    }
    fail(std::string("invalid ") + set.name + " code");
  }

  // Stuffing and escape codes are copied to the layer too. Each escape adds 33, so two escapes
  // followed by 5 give 71; stuffing adds nothing.
  int address_increment(BitWriter *layer) {
    to_ = layer;
    int increment = 0;
    for (;;) {
      const Code &c = take_code(codes().address_increment);
      if (c.value == kMbaStuffing) continue;
      if (c.value == kMbaEscape) {
        increment += 33;
        continue;
      }
      return increment + c.value;
    }
  }

  void macroblock() {
    ++fig_.coded_macroblocks;
    const bool frame_picture = st_.picture_structure == 3;

    // macroblock_modes, quantiser_scale_code, motion vectors
    to_ = pbp_ <= 2 ? enh_ : base_;
    // The type comes first because its flags decide which later elements are present. The
    // destination set just above holds up to the marker bit after concealment vectors.
    const int type = take_code(codes().macroblock_type[st_.picture_coding_type - 1]).value;
    const bool intra = type & MB_INTRA, pattern = type & MB_PATTERN;
    const bool forward = type & MB_FORWARD, backward = type & MB_BACKWARD;
    const bool concealment = intra && st_.concealment_motion_vectors;
    fig_.intra_macroblocks += intra;
    fig_.backward_macroblocks += backward;

    int motion_type = 0;
    if (forward || backward) {
      // A frame picture with frame_pred_frame_dct has no coded type, and frame prediction is
      // implied; taking two bits there would lose step with the stream.
      motion_type = frame_picture && st_.frame_pred_frame_dct ? MOTION_FRAME : static_cast<int>(take(2));
      if (motion_type == 0) fail("reserved motion type");
    } else if (concealment) {
      motion_type = frame_picture ? MOTION_FRAME : MOTION_FIELD;
    }
    int motion_vector_count;
    bool field_format;
    if (frame_picture) {
      // Field prediction needs one vector for each field. Dual prime has a single vector in field
      // format, with a correction read after each component.
      motion_vector_count = motion_type == MOTION_FIELD ? 2 : 1;
      field_format = motion_type != MOTION_FRAME;
    } else {
      motion_vector_count = motion_type == MOTION_16X8 ? 2 : 1;
      field_format = true;
    }
    const bool dmv = motion_type == MOTION_DUAL_PRIME;

    fig_.field_motion_macroblocks += frame_picture && motion_type == MOTION_FIELD;
    if (frame_picture && !st_.frame_pred_frame_dct && (intra || pattern))
      fig_.field_dct_macroblocks += static_cast<int>(take(1));  // dct_type
    if (type & MB_QUANT) {
      take(5);  // quantiser_scale_code
      ++fig_.quantiser_changes;
    }
    // Concealment vectors are coded in the form of forward vectors. Dual prime applies only to the
    // forward direction.
    if (forward || concealment) motion_vectors(0, motion_vector_count, field_format, dmv);
    if (backward) motion_vectors(1, motion_vector_count, field_format, false);
    if (concealment) take(1);  // marker bit

    // coded_block_pattern
    if (pbp_ <= 3) to_ = enh_;
    // At breakpoint 3 the destination has just changed to the enhancement; at 1 and 2 it was
    // already there, and from 64 up the pattern stays in the base.
    const int block_count = st_.block_count();
    unsigned pattern_bits;
    if (pattern) {
      pattern_bits = static_cast<unsigned>(take_code(codes().coded_block_pattern).value);
      if (st_.chroma_format == 2) pattern_bits = (pattern_bits << 2) | take(2);
      if (st_.chroma_format == 3) pattern_bits = (pattern_bits << 6) | take(6);
    } else {
      // An intra macroblock without a pattern has all its blocks coded, (1 << 6) - 1 = 63 for six;
      // a non-intra one has none.
      pattern_bits = intra ? (1u << block_count) - 1 : 0u;
    }

    // The highest pattern bit belongs to block 0: with six blocks, pattern 32 means only block 0
    // and pattern 1 only block 5.
    for (int comp = 0; comp < block_count; ++comp)
      if (pattern_bits & (1u << (block_count - 1 - comp))) block(comp, intra);
  }

  void motion_vectors(int s, int count, bool field_format, bool dmv) {
    // A single vector has a field select bit only in field format without dual prime; when there
    // are two, each has one.
    if (count == 1) {
      if (field_format && !dmv) take(1);  // motion_vertical_field_select
      motion_vector(s, dmv);
    } else {
      take(1);
      motion_vector(s, dmv);
      take(1);
      motion_vector(s, dmv);
    }
  }

  void motion_vector(int s, bool dmv) {
    for (int t = 0; t < 2; ++t) {
      if (st_.f_code[s][t] == 0) fail("forbidden f_code 0");
      const int r_size = st_.f_code[s][t] - 1 > 14 ? 14 : st_.f_code[s][t] - 1;
      const int motion_code = take_code(codes().motion_code).value;
      // A zero code has neither sign nor residual. Otherwise the residual takes f_code - 1 bits:
      // two for f_code 3, none for f_code 1.
      if (motion_code != 0) {
        take(1);  // sign
        if (r_size > 0) take(r_size);  // motion_residual
      }
      if (dmv) take_code(codes().dmvector);
    }
  }

  void block(int comp, bool intra) {
    ++fig_.coded_blocks;
    to_ = pbp_ < 64 ? enh_ : base_;
    // The number of run/level codes that stay in the base: 1 at breakpoint 64, 64 at 127. Below 64
    // the value -1 never equals the count, so the destination does not change within the block.
    const int switch_after = pbp_ >= 64 ? pbp_ - 63 : -1;
    const CodeSet *set;
    int i;
    if (intra) {
      const CodeSet &sizes = comp < 4 ? codes().dc_size_luminance : codes().dc_size_chrominance;
      const int size = take_code(sizes).value;
      if (size > 0) take(size);  // dct_dc_differential
      set = st_.intra_vlc_format ? &codes().intra_coefficient_b15 : &codes().next_coefficient;
      fig_.second_table_blocks += st_.intra_vlc_format;
      // The DC coefficient fills position 0 and is not counted in n.
      i = 1;
    } else {
      set = &codes().first_coefficient;
      i = 0;
    }
    for (int n = 0;;) {
      const Code &c = take_code(*set);
      if (!intra) set = &codes().next_coefficient;
      if (c.kind == CODE_EOB) {
        // At n == switch_after the destination has already changed, so the end code itself went to
        // the enhancement. At breakpoint 64 even a block with a single run/level code is therefore
        // split.
        fig_.blocks_split += switch_after > 0 && n >= switch_after;
        return;
      }
      int run;
      if (c.kind == CODE_ESCAPE) {
        ++fig_.escapes;
        run = static_cast<int>(take(6));
        const uint32_t level = take(12);
        // The level is a signed 12-bit number; ignoring its top bit rejects both forbidden values,
        // 0 and -2048.
        if ((level & 2047) == 0) fail("invalid escape level");
      } else {
        run = c.value;
        take(1);  // sign
      }
      i += run;
      // i is the next free position. From 1, a run of 62 lands on 63, the last place; i then
      // becomes 64, and only an end of block can follow.
      if (i > 63) fail("coefficient position beyond the block");
      ++i;
      // Switching after the sign or escape bits keeps each run/level code whole in one partition.
      if (++n == switch_after) to_ = enh_;
    }
  }

  // A slice whose bytes held a start code prefix would be cut short there.
  static void append_slice(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &out) {
    // Bytes 0 to 3 are the slice's own start code, whose last byte is not zero, so no false prefix
    // can begin before byte 4. Checking before the insert leaves out unchanged on failure.
    for (size_t k = 4; k + 2 < bytes.size(); ++k)
      if (bytes[k] == 0 && bytes[k + 1] == 0 && bytes[k + 2] == 1)
        fail("a partition would hold a start code inside a slice");
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  const StreamState &st_;
  const int pbp_;
  PartitionFigures &fig_;
  BitSource *in_ = nullptr;
  BitWriter *base_ = nullptr, *enh_ = nullptr, *to_ = nullptr;
};

// The sequence scalable extension of data partitioning: identifier 5,
// scalable_mode 00, layer_id, zero bits to the byte boundary.
void append_scalable_extension(std::vector<uint8_t> &out, int layer_id) {
  // The fields come to 32 + 4 + 2 + 4 = 42 bits, padded to 6 bytes, the amount repartition() adds
  // to header_bytes.
  BitWriter bw;
  bw.start_code(0xB5);
  bw.put(5, 4);
  bw.put(0, 2);
  bw.put(static_cast<uint32_t>(layer_id), 4);
  bw.align();
  out.insert(out.end(), bw.bytes().begin(), bw.bytes().end());
}

// Positions of the byte-aligned start code prefixes 00 00 01.
std::vector<size_t> start_codes(const std::vector<uint8_t> &s) {
  std::vector<size_t> at;
  // The bound demands a byte after the prefix, so each unit has at least four bytes and its code
  // byte can be read.
  for (size_t k = 0; k + 3 < s.size(); ++k)
    if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) {
      at.push_back(k);
      k += 2;
    }
  return at;
}

}  // namespace

bool valid_priority_breakpoint(int priority_breakpoint) {
  return (priority_breakpoint >= 1 && priority_breakpoint <= 3) ||
         (priority_breakpoint >= 64 && priority_breakpoint <= 127);
}

Partitions repartition(const std::vector<uint8_t> &stream, int priority_breakpoint) {
  if (!valid_priority_breakpoint(priority_breakpoint))
    fail("priority_breakpoint " + std::to_string(priority_breakpoint) +
         " is reserved (1, 2, 3 or 64..127)");
  Partitions p;
  PartitionFigures &fig = p.figures;
  StreamState st;
  SliceSplitter splitter(st, priority_breakpoint, fig);

  const std::vector<size_t> at = start_codes(stream);
  if (at.empty()) fail("no start code in the stream");
  auto both = [&](const uint8_t *data, size_t size) {
    p.base.insert(p.base.end(), data, data + size);
    p.enh.insert(p.enh.end(), data, data + size);
    fig.header_bytes += size;
  };
  both(stream.data(), at[0]);  // bytes before the first start code

  for (size_t u = 0; u < at.size(); ++u) {
    // Zero bytes before the next prefix belong to this unit. split() accepts them as a zero tail
    // and does not copy them; other units keep them.
    const size_t begin = at[u], end = u + 1 < at.size() ? at[u + 1] : stream.size();
    const uint8_t *unit = stream.data() + begin;
    const size_t size = end - begin;
    const int code = unit[3];
    const uint8_t *body = unit + 4;
    const size_t body_size = size - 4;

    if (code >= 0x01 && code <= 0xAF) {
      if (!st.sequence_extension_seen)
        fail("slice of an MPEG-1 sequence: data partitioning is MPEG-2 syntax");
      if (!st.picture_coding_extension_seen) fail("slice without a picture coding extension");
      splitter.split(unit, size, p.base, p.enh);
      continue;
    }

    if (code == 0xB3) {
      read_sequence_header(body, body_size, st);
      ++fig.sequences;
    } else if (code == 0x00) {
      read_picture_header(body, body_size, st);
      ++fig.pictures;
    } else if (code == 0xB5) {
      if (body_size < 1) fail("extension too short");
      BitSource in(body, body_size);
      const int id = static_cast<int>(in.get(4));
      if (id == 5) fail("the stream already has a sequence scalable extension");
      if (id == 1) {
        read_sequence_extension(in, st);
        // The new extension must come right after the sequence extension, so this unit is copied
        // here and bypasses the common copy below. Only 6 bytes are added because header_bytes is
        // the size for one partition.
        both(unit, size);
        append_scalable_extension(p.base, 0);
        append_scalable_extension(p.enh, 1);
        fig.header_bytes += 6;
        continue;
      }
      if (id == 8) read_picture_coding_extension(in, st);
    }
    both(unit, size);
  }
  return p;
}

}  // namespace mpvw
