// Header parsing: start codes, sequence / group / picture / slice headers,
// the extensions, the quantiser matrices, the verbose reports and the
// stream-wide picture number, driven on small hand-made bitstreams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "headers/gethdr.h"

namespace {

// Writes a bitstream most significant bit first.
class Bits {
 public:
  // Emits the low n bits of value, highest first. On an empty stream put(5, 3) leaves one byte
  // 0xA0 and used_ at 3. Bits of value above n are dropped, so callers must check that a field
  // fits its width.
  void put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; i--) {
      // used_ at zero means the last byte is full or there is none yet, so a fresh zero byte is
      // needed before back() can be touched.
      if (used_ == 0) bytes_.push_back(0);
      // The test on i keeps the shift below the width of uint64_t, where it would be undefined;
      // with n above 64 the extra leading bits stay zero.
      if (i < 64 && ((value >> i) & 1)) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) & 7;
    }
  }
  // Pads with zero bits up to the next byte boundary and adds nothing when already there, so it
  // can be called repeatedly without changing the stream.
  void align() {
    while (used_ != 0) put(0, 1);
  }
  // Start codes must begin on a byte boundary, so the previous header is zero-padded first. This
  // is why the headers below need no trailing alignment of their own, and why their sizes in bytes
  // are rounded up in the expected positions.
  void start_code(uint32_t code) {
    align();
    put(code, 32);
  }
  // Appends whole bytes directly. The alignment comes first because used_ describes the last byte;
  // pushing after a partly filled byte would make later put calls write at the wrong bit.
  void raw(std::initializer_list<int> list) {
    align();
    for (int b : list) bytes_.push_back(static_cast<uint8_t>(b));
  }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  // Number of bits already filled in the last byte, 0 to 7. It stays zero while whole bytes are
  // pushed.
  int used_ = 0;
};

// Field values for put_sequence_header. The defaults describe a small 176 by 144 picture, and a
// test overrides just what it checks. 262143 is 0x3FFFF, the largest value the 18-bit field holds.
struct SequenceHeader {
  int horizontal = 176, vertical = 144, aspect = 1, rate = 3;
  int bit_rate = 262143, vbv = 3, constrained = 0;
  // The pointer is not owned and doubles as the load flag: null writes a 0 flag and no matrix, so
  // the array must outlive the call that writes the header.
  const int *intra = nullptr;      // 64 values in stream order, or none
  const int *non_intra = nullptr;  // likewise
};

// Without matrices the fields after the start code add up to 64 bits, so the header is 12 bytes
// long. Each loaded matrix adds 64 bytes. The byte positions expected by the verbose tests rest on
// these sizes.
void put_sequence_header(Bits &b, const SequenceHeader &h) {
  b.start_code(SEQUENCE_HEADER_CODE);
  b.put(h.horizontal, 12);
  b.put(h.vertical, 12);
  b.put(h.aspect, 4);
  b.put(h.rate, 4);
  b.put(h.bit_rate, 18);
  // Marker bit, which the syntax fixes at 1 between the bit rate and the buffer size.
  b.put(1, 1);
  b.put(h.vbv, 10);
  b.put(h.constrained, 1);
  b.put(h.intra != nullptr, 1);
  if (h.intra)
    for (int i = 0; i < 64; i++) b.put(h.intra[i], 8);
  // The second flag follows the first matrix, not the first flag. With an intra matrix present,
  // this flag is therefore the last bit of the byte in which the matrix ends.
  b.put(h.non_intra != nullptr, 1);
  if (h.non_intra)
    for (int i = 0; i < 64; i++) b.put(h.non_intra[i], 8);
}

// Values for put_sequence_extension. The _ext members are the high-order parts of fields whose
// low-order parts are in the sequence header, so with zeros the header's sizes and rates stand
// unchanged.
struct SequenceExtension {
  int profile_and_level = 0x48, progressive = 1, chroma = 1;
  int horizontal_ext = 0, vertical_ext = 0, bit_rate_ext = 0, vbv_ext = 0;
  int low_delay = 0, rate_n = 0, rate_d = 0;
};

// Writes 48 bits after the start code, 10 bytes in total. The leading 4-bit identifier 1 is what
// selects this extension in the parser.
void put_sequence_extension(Bits &b, const SequenceExtension &e) {
  b.start_code(EXTENSION_START_CODE);
  b.put(1, 4);
  b.put(e.profile_and_level, 8);
  b.put(e.progressive, 1);
  b.put(e.chroma, 2);
  b.put(e.horizontal_ext, 2);
  b.put(e.vertical_ext, 2);
  b.put(e.bit_rate_ext, 12);
  b.put(1, 1);
  b.put(e.vbv_ext, 8);
  b.put(e.low_delay, 1);
  b.put(e.rate_n, 2);
  b.put(e.rate_d, 5);
}

// Four flag / matrix pairs: intra, non-intra, chroma intra, chroma non-intra.
void put_quant_matrix_extension(Bits &b, const int *const matrices[4]) {
  // Size is the start code, one byte for the identifier and the four flags, and 64 bytes per
  // matrix: one loaded matrix makes 4 + 1 + 64 = 69 bytes.
  b.start_code(EXTENSION_START_CODE);
  b.put(3, 4);
  for (int m = 0; m < 4; m++) {
    b.put(matrices[m] != nullptr, 1);
    if (matrices[m])
      for (int i = 0; i < 64; i++) b.put(matrices[m][i], 8);
  }
}

// The fields take 27 bits, padded to 32 by the next start code, so a group header occupies 8
// bytes. The drop flag and the broken link flag are fixed at 0.
void put_gop(Bits &b, int hour_v = 0, int minute_v = 0, int sec_v = 0, int frame_v = 0,
             int closed = 1) {
  b.start_code(GROUP_START_CODE);
  b.put(0, 1);
  b.put(hour_v, 5);
  b.put(minute_v, 6);
  b.put(1, 1);
  b.put(sec_v, 6);
  b.put(frame_v, 6);
  b.put(closed, 1);
  b.put(0, 1);
}

void put_picture(Bits &b, int tr, int type, int vbv = 0xFFFF, int forward = 1, int backward = 1) {
  b.start_code(PICTURE_START_CODE);
  b.put(tr, 10);
  b.put(type, 3);
  b.put(vbv, 16);
  if (type == PCT_P || type == PCT_B) {
    // The forward full-pel flag is written as 0 and the backward one as 1, so a parser that mixed
    // up the two would show in the report of the B picture test.
    b.put(0, 1);
    b.put(forward, 3);
  }
  if (type == PCT_B) {
    b.put(1, 1);
    b.put(backward, 3);
  }
  b.put(0, 1);  // extra_bit_picture
}

// Values for put_picture_coding_extension, by default a progressive frame picture (structure 3) in
// 4:2:0. The four f codes of 15 are the value for motion vectors that are not used.
struct PictureCoding {
  int f[4] = {15, 15, 15, 15};
  int dc = 0, structure = 3, tff = 0, fpfd = 1, cmv = 0, qst = 0, ivlc = 0, alt = 0;
  int rff = 0, c420 = 1, progressive = 1;
};

void put_picture_coding_extension(Bits &b, const PictureCoding &p) {
  b.start_code(EXTENSION_START_CODE);
  b.put(8, 4);
  // Stream order is forward horizontal, forward vertical, backward horizontal, backward vertical;
  // the B picture test gives each a different value to pin this order.
  for (int i = 0; i < 4; i++) b.put(p.f[i], 4);
  b.put(p.dc, 2);
  b.put(p.structure, 2);
  b.put(p.tff, 1);
  b.put(p.fpfd, 1);
  b.put(p.cmv, 1);
  b.put(p.qst, 1);
  b.put(p.ivlc, 1);
  b.put(p.alt, 1);
  b.put(p.rff, 1);
  b.put(p.c420, 1);
  b.put(p.progressive, 1);
  // A zero here ends the extension. The fields that follow a set flag are built by hand in
  // CompositeDisplayFields.
  b.put(0, 1);  // composite_display_flag
}

void put_slice(Bits &b, int row = 1) {
  // Rows count from 1, so row 1 gives the lowest slice start code.
  b.start_code(SLICE_START_CODE_MIN + row - 1);
  // The pattern has no run of zero bits long enough to look like a start code, so a search for the
  // next header passes over it.
  b.put(0x5A5A5A, 24);  // stands for slice data
}

void put_sequence_end(Bits &b) { b.start_code(SEQUENCE_END_CODE); }

// Fixture for tests of a parser that keeps its state in globals. SetUp and TearDown both call
// Reset, so a test neither inherits nor leaves behind parsed values among those Reset covers. Open
// gives a layer its input; after that a test calls the parser directly and compares the globals.
class HeadersTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    // The files must stay open for the whole test because the reader refills from them. Reset then
    // runs after the closing, so that neither layer keeps a pointer to a closed file.
    for (std::FILE *f : files_) std::fclose(f);
    files_.clear();
    Reset();
  }

  // Clears both layers, makes the base layer current and zeroes the flags and the picture globals
  // that decide how later headers are read. Globals not listed here, such as chroma_format or the
  // display sizes, keep their values between tests, so a test must set or parse what it checks.
  static void Reset() {
    std::memset(&base, 0, sizeof base);
    std::memset(&enhan, 0, sizeof enhan);
    ld = &base;
    System_Stream_Flag = 0;
    Verbose_Flag = 0;
    Quiet_Flag = 0;
    horizontal_size = vertical_size = 0;
    progressive_sequence = picture_structure = repeat_first_field = top_field_first = 0;
    // The tracking state does not start at all zeros: its maximum starts at -1, so the parser's
    // own reset is used instead of plain assignments.
    Reset_Temporal_Reference_Tracking();
  }

  // Makes the bytes the input of a layer and starts its reader.
  void Open(const Bits &b, Layer_State *layer = &base) {
    // An ASSERT failure in this function returns from Open alone and does not stop the test that
    // called it. tmpfile gives a binary read and write stream that is removed when closed.
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    files_.push_back(f);
    // An empty stream is a valid input, used by the test without headers; data() may be null for
    // an empty vector, so the write is skipped.
    if (b.size()) {
      ASSERT_EQ(std::fwrite(b.bytes().data(), 1, b.size(), f), b.size());
    }
    // The C library requires a repositioning between writing to a stream and reading from it, and
    // the reader must start at byte 0.
    std::rewind(f);
    layer->input_file = f;
    // Initialize_Buffer takes no argument and works on the current layer, so ld points at the
    // target during the call. It is put back so that opening the enhancement layer leaves the base
    // layer current.
    Layer_State *saved = ld;
    ld = layer;
    Initialize_Buffer();
    ld = saved;
  }

  // Owns the temporary files of one test; a test may open more than one, as the two-layer test
  // does.
  std::vector<std::FILE *> files_;
};

int ascending[64];     // 1 .. 64
int descending[64];    // 200 .. 137
const int *const none_of_four[4] = {nullptr, nullptr, nullptr, nullptr};

// Fills the two tables during static initialisation, before main runs any test. The values of each
// table are distinct, so a matrix entry stored at the wrong index is noticed, and they differ from
// the flat 16 of the default non-intra matrix in nearly every place.
struct TableInit {
  TableInit() {
    for (int i = 0; i < 64; i++) {
      ascending[i] = i + 1;
      descending[i] = 200 - i;
    }
  }
} table_init;

// ---------------------------------------------------------------------------
// Start codes and Get_Hdr
// ---------------------------------------------------------------------------

struct PrefixCase {
  const char *name;
  // Bytes placed ahead of the sequence header, one per entry.
  std::vector<int> prefix;
};

class StartCodeSearchTest : public HeadersTest,
                            public ::testing::WithParamInterface<PrefixCase> {};

// The search must step over the prefix byte by byte and then parse the header it finds. The size
// 720 by 576 differs from the defaults of SequenceHeader, and the picture and slice behind it show
// that parsing goes on correctly aligned.
TEST_P(StartCodeSearchTest, FindsTheSequenceHeaderAfterThePrefix) {
  Bits b;
  for (int v : GetParam().prefix) b.put(v, 8);
  SequenceHeader h;
  h.horizontal = 720;
  h.vertical = 576;
  put_sequence_header(b, h);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  // A result of 1 means that a picture header was reached. Sequence header and picture header are
  // consumed in the same call.
  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 720);
  EXPECT_EQ(vertical_size, 576);
  EXPECT_EQ(picture_coding_type, PCT_I);
  // the reader stands at the slice start code
  EXPECT_EQ(Show_Bits(32), SLICE_START_CODE_MIN);
}

// The junk ends in 00 01, a single zero byte before the 1, so it is not a start code prefix
// although the real 00 00 01 follows at once. The extra zero byte gives 00 00 00 01, where the
// first two zeros must not be taken for the start of the code; the search has to advance by one
// byte.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, StartCodeSearchTest,
    ::testing::Values(PrefixCase{"none", {}},
                      PrefixCase{"junk", {0x12, 0x34, 0x00, 0x56, 0xFF, 0x00, 0x01}},
                      PrefixCase{"extra_zero_byte", {0x00}},
                      PrefixCase{"misaligned_code_in_junk", {0x00, 0x00, 0x0B, 0x30}}),
    [](const ::testing::TestParamInfo<PrefixCase> &info) { return std::string(info.param.name); });

TEST_F(HeadersTest, GetHdrStopsAtSequenceEndAndContinuesAfterIt) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  put_picture(b, 0, PCT_I);
  put_slice(b);
  put_sequence_end(b);
  SequenceHeader second;
  second.horizontal = 352;
  put_sequence_header(b, second);
  put_gop(b);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 176);
  // To get here the call first has to pass over the data of the slice left unread by the previous
  // one. The end code gives 0 just as the end of input does, so a caller cannot tell them apart by
  // the result.
  EXPECT_EQ(Get_Hdr(), 0);           // the sequence end code
  EXPECT_EQ(horizontal_size, 176);   // nothing after it read yet
  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(horizontal_size, 352);
  EXPECT_EQ(Get_Hdr(), 0);           // end of input
  EXPECT_EQ(Get_Hdr(), 0);           // and it stays there
}

TEST_F(HeadersTest, EmptyInputGivesNoHeader) {
  Bits b;
  Open(b);
  EXPECT_EQ(Get_Hdr(), 0);
}

// The stream has no sequence extension, and that absence is what marks it as MPEG-1. In this case
// the chroma matrices must still be filled, as copies of the luminance ones.
TEST_F(HeadersTest, MpegOneStreamKeepsMpegOneSyntax) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  put_gop(b);
  put_picture(b, 0, PCT_I);
  put_slice(b);
  Open(b);

  EXPECT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(base.mpeg2_syntax_flag, 0);
  EXPECT_EQ(base.scalable_mode, 0);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], base.non_intra_quantizer_matrix[i]);
  }
}

// ---------------------------------------------------------------------------
// Sequence header and matrices
// ---------------------------------------------------------------------------

TEST_F(HeadersTest, DefaultMatricesReplaceWhateverWasThere) {
  for (int i = 0; i < 64; i++) {
    // 99 marks stale content: it is neither the flat 16 nor the value the default intra matrix
    // should have, so an entry left unwritten fails the comparison below.
    base.intra_quantizer_matrix[i] = base.non_intra_quantizer_matrix[i] = 99;
    base.chroma_intra_quantizer_matrix[i] = base.chroma_non_intra_quantizer_matrix[i] = 99;
  }
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  Open(b);
  // sequence_header() is called directly here, and it expects the reader just behind the start
  // code, so the test consumes those 32 bits itself.
  ASSERT_EQ(Get_Bits32(), SEQUENCE_HEADER_CODE);
  sequence_header();

  // A few literal values are checked in addition to the table, because comparing with
  // default_intra_quantizer_matrix alone would also pass if the table itself had been damaged.
  const int first_row[8] = {8, 16, 19, 22, 26, 27, 29, 34};
  for (int i = 0; i < 8; i++) EXPECT_EQ(base.intra_quantizer_matrix[i], first_row[i]) << i;
  EXPECT_EQ(base.intra_quantizer_matrix[63], 83);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.intra_quantizer_matrix[i], default_intra_quantizer_matrix[i]);
    EXPECT_EQ(base.non_intra_quantizer_matrix[i], 16);
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], 16);
  }
  EXPECT_EQ(base.load_intra_quantizer_matrix, 0);
  EXPECT_EQ(base.load_non_intra_quantizer_matrix, 0);
}

TEST_F(HeadersTest, LoadedMatricesArePlacedInNaturalOrder) {
  Bits b;
  SequenceHeader h;
  h.intra = ascending;
  h.non_intra = descending;
  put_sequence_header(b, h);
  put_sequence_end(b);
  Open(b);
  ASSERT_EQ(Get_Bits32(), SEQUENCE_HEADER_CODE);
  sequence_header();

  // The k-th transmitted value lands at the k-th position of the zigzag scan: 1, 2, 3, 4, 5, 6 go
  // to raster positions 0, 1, 8, 16, 9, 2. Both ends of the scan, 0 and 63, stay in place.
  EXPECT_EQ(base.intra_quantizer_matrix[0], 1);
  EXPECT_EQ(base.intra_quantizer_matrix[1], 2);
  EXPECT_EQ(base.intra_quantizer_matrix[8], 3);
  EXPECT_EQ(base.intra_quantizer_matrix[16], 4);
  EXPECT_EQ(base.intra_quantizer_matrix[9], 5);
  EXPECT_EQ(base.intra_quantizer_matrix[2], 6);
  EXPECT_EQ(base.intra_quantizer_matrix[63], 64);
  EXPECT_EQ(base.non_intra_quantizer_matrix[0], 200);
  // Raster position 8 is third in the scan, and the third value of the falling table is 200 - 2 =
  // 198.
  EXPECT_EQ(base.non_intra_quantizer_matrix[8], 198);
  EXPECT_EQ(base.non_intra_quantizer_matrix[63], 137);
  for (int i = 0; i < 64; i++) {
    EXPECT_EQ(base.chroma_intra_quantizer_matrix[i], base.intra_quantizer_matrix[i]);
    EXPECT_EQ(base.chroma_non_intra_quantizer_matrix[i], base.non_intra_quantizer_matrix[i]);
  }
  // both matrices consumed exactly: the sequence end code follows
  next_start_code();
  EXPECT_EQ(Show_Bits(32), SEQUENCE_END_CODE);
  // 12 header bytes and two matrices of 64 make 140 bytes, 1120 bits. Show_Bits only peeks, so the
  // end code it displayed is not counted.
  EXPECT_EQ(ld->bit_count, 8 * (12 + 128));
}

// The index follows the order of the flags in the extension: intra, non-intra, chroma intra,
// chroma non-intra.
struct QuantMatrixCase {
  const char *name;
  int loaded;  // which of the four matrices the extension loads (0..3)
};

class QuantMatrixExtensionTest : public HeadersTest,
                                 public ::testing::WithParamInterface<QuantMatrixCase> {};

// The sequence header first sets all four matrices to their defaults, then the extension loads
// one. Each parameter thus checks both the matrix that changes and those that have to keep their
// defaults.
TEST_P(QuantMatrixExtensionTest, ChangesOnlyWhatItLoads) {
  const int loaded = GetParam().loaded;
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  const int *matrices[4] = {nullptr, nullptr, nullptr, nullptr};
  matrices[loaded] = ascending;
  put_quant_matrix_extension(b, matrices);
  put_picture(b, 0, PCT_I);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);

  // Same order as the flags in the stream, so that index m means the same matrix here, in matrices
  // and in changed.
  int *const all[4] = {base.intra_quantizer_matrix, base.non_intra_quantizer_matrix,
                       base.chroma_intra_quantizer_matrix,
                       base.chroma_non_intra_quantizer_matrix};
  // a luminance matrix also sets its chroma matrix; a chroma matrix only itself
  int natural[64];  // the transmitted values 1 .. 64 put back in raster order
  // Inverts the scan: entry k of the stream belongs at raster position scan[0][k]. For instance k
  // = 2 carries the value 3 and belongs at position 8.
  for (int k = 0; k < 64; k++) natural[scan[0][k]] = ascending[k];
  bool changed[4] = {false, false, false, false};
  changed[loaded] = true;
  // The chroma counterpart is two places further on: loading matrix 1 marks 1 and 3, while loading
  // 2 or 3 marks just that one.
  if (loaded < 2) changed[loaded + 2] = true;

  for (int m = 0; m < 4; m++) {
    // Even indices are the intra matrices and odd ones the non-intra, which decides whether the
    // default is the table or the flat 16.
    const bool is_intra = (m % 2) == 0;
    for (int i = 0; i < 64; i++) {
      const int unchanged = is_intra ? default_intra_quantizer_matrix[i] : 16;
      const int expected = changed[m] ? natural[i] : unchanged;
      ASSERT_EQ(all[m][i], expected) << "matrix " << m << " entry " << i;
    }
  }
  // Even when a luminance load also rewrites a chroma matrix, the chroma load flag stays 0: the
  // flags record what was in the stream, not what was changed.
  EXPECT_EQ(base.load_intra_quantizer_matrix, loaded == 0);
  EXPECT_EQ(base.load_non_intra_quantizer_matrix, loaded == 1);
  EXPECT_EQ(base.load_chroma_intra_quantizer_matrix, loaded == 2);
  EXPECT_EQ(base.load_chroma_non_intra_quantizer_matrix, loaded == 3);
}

INSTANTIATE_TEST_SUITE_P(Loads, QuantMatrixExtensionTest,
                         ::testing::Values(QuantMatrixCase{"intra", 0},
                                           QuantMatrixCase{"non_intra", 1},
                                           QuantMatrixCase{"chroma_intra", 2},
                                           QuantMatrixCase{"chroma_non_intra", 3}),
                         [](const ::testing::TestParamInfo<QuantMatrixCase> &info) {
                           return std::string(info.param.name);
                         });

// Each merged value needs both parts non-zero, otherwise a wrong shift or a dropped part could go
// unnoticed. The header part is the low end and the extension part is added above it.
TEST_F(HeadersTest, SequenceExtensionAddsHighBits) {
  Bits b;
  SequenceHeader h;
  h.horizontal = 0x2D0;
  h.vertical = 0x240;
  h.bit_rate = 5;
  h.vbv = 7;
  put_sequence_header(b, h);
  SequenceExtension e;
  e.horizontal_ext = 1;
  e.vertical_ext = 2;
  e.bit_rate_ext = 3;
  e.vbv_ext = 4;
  e.chroma = 2;
  e.progressive = 0;
  e.low_delay = 1;
  e.rate_n = 2;
  e.rate_d = 17;
  put_sequence_extension(b, e);
  put_picture(b, 0, PCT_I);
  Open(b);
  // Both stale values have to be cleared by the sequence extension; a scalable mode surviving into
  // a plain sequence would make slice headers be read with fields they do not have.
  base.scalable_mode = SCALE_SNR;  // left over from an earlier sequence
  layer_id = 5;
  ASSERT_EQ(Get_Hdr(), 1);

  // The header supplies 12 bits, so an extension of 1 adds 0x1000: 720 becomes 4816. Vertically 2
  // adds 0x2000.
  EXPECT_EQ(horizontal_size, 0x12D0);
  EXPECT_EQ(vertical_size, 0x2240);
  // The shift is 18, the width of the header's bit rate field: 5 + 786432 = 786437. The buffer
  // size below shifts by its own 10 bits, 7 + 4096 = 4103.
  EXPECT_EQ(bit_rate_value, 5 + (3 << 18));
  EXPECT_EQ(vbv_buffer_size, 7 + (4 << 10));
  EXPECT_EQ(chroma_format, 2);
  EXPECT_EQ(progressive_sequence, 0);
  EXPECT_EQ(low_delay, 1);
  EXPECT_EQ(frame_rate_extension_n, 2);
  EXPECT_EQ(frame_rate_extension_d, 17);
  EXPECT_EQ(profile_and_level_indication, 0x48);
  // 0x48 is 0100 1000 in binary: the top bit is the escape bit, here 0, the next three give
  // profile 4 and the low four give level 8.
  EXPECT_EQ(profile, 4);
  EXPECT_EQ(level, 8);
  EXPECT_EQ(base.mpeg2_syntax_flag, 1);
  EXPECT_EQ(base.scalable_mode, 0);
  EXPECT_EQ(layer_id, 0);
}

TEST_F(HeadersTest, GroupOfPicturesFields) {
  Bits b;
  // Time code values near the top of their ranges, each different from the others, so swapped or
  // truncated fields show. closed is 0 here, unlike the helper's default.
  put_gop(b, 23, 59, 58, 24, 0);
  put_picture(b, 0, PCT_I);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(hour, 23);
  EXPECT_EQ(minute, 59);
  EXPECT_EQ(sec, 58);
  EXPECT_EQ(frame, 24);
  EXPECT_EQ(closed_gop, 0);
  EXPECT_EQ(broken_link, 0);
}

// ---------------------------------------------------------------------------
// Verbose reports
// ---------------------------------------------------------------------------

std::string RunCapturingStdout(int level, void (*body)()) {
  Verbose_Flag = level;
  ::testing::internal::CaptureStdout();
  body();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Cleared at once so that calls made by the test after the capture print nothing.
  Verbose_Flag = 0;
  return out;
}

// Shared input of the two report tests. The positions noted beside the calls follow from the sizes
// of the headers before them: the last matrix extension starts at 95 and takes 69 bytes, so the
// group header is at 164 and the picture header at 172.
void Bits_for_sequence_with_extensions(Bits &b) {
  SequenceHeader h;
  h.horizontal = 720;
  h.vertical = 576;
  h.rate = 3;
  h.bit_rate = 0x3FFFF;
  h.vbv = 112;
  h.intra = ascending;
  put_sequence_header(b, h);          // 12 + 64 bytes
  b.start_code(USER_DATA_START_CODE); // at 76
  // Zero bytes after user data must be skipped as stuffing ahead of the next start code. With the
  // 4-byte code these 5 bytes take 9, which moves the extension from 76 to 85.
  b.raw({'h', 'i', 0, 0, 0});
  SequenceExtension e;
  e.horizontal_ext = 1;
  put_sequence_extension(b, e);       // at 85
  const int *matrices[4] = {nullptr, ascending, nullptr, nullptr};
  put_quant_matrix_extension(b, matrices);  // at 95
  put_gop(b, 1, 2, 3, 4);
  put_picture(b, 0, PCT_I);
}

TEST_F(HeadersTest, VerboseLevelOneReportsOneLinePerHeader) {
  Bits b;
  Bits_for_sequence_with_extensions(b);
  Open(b);
  const std::string out = RunCapturingStdout(1, [] { ASSERT_EQ(Get_Hdr(), 1); });
  // The position given is that of the first byte of the start code, not of the fields behind it.
  // The quant matrix extension lists its load flags even at this level, while the sequence header
  // keeps its own for level 2.
  EXPECT_EQ(out,
            "sequence header (byte 0)\n"
            "user data\n"
            "sequence extension (byte 85)\n"
            "quant matrix extension (byte 95)\n"
            "  load_intra_quantizer_matrix=0\n"
            "  load_non_intra_quantizer_matrix=1\n"
            "  load_chroma_intra_quantizer_matrix=0\n"
            "  load_chroma_non_intra_quantizer_matrix=0\n"
            "group of pictures (byte 164)\n"
            "picture header (byte 172)\n");
}

// Streams longer than 256 MiB: positions keep counting past 2^31 bits.
TEST_F(HeadersTest, BytePositionsBeyondTwoGigabits) {
  Bits b;
  put_gop(b);
  put_picture(b, 0, PCT_I);
  Open(b);
  // The count is in bits: 3 * 2^32 / 8 = 1610612736 bytes, and the picture header comes 8 bytes
  // later. The int64_t is needed because shifting a 32-bit int by 32 is undefined. Just the
  // counter moves, the buffered data stay as they are.
  ld->bit_count += int64_t{3} << 32;  // as if 1.5 GiB had been read before
  const std::string out = RunCapturingStdout(1, [] { ASSERT_EQ(Get_Hdr(), 1); });
  EXPECT_EQ(out,
            "group of pictures (byte 1610612736)\n"
            "picture header (byte 1610612744)\n");
}

TEST_F(HeadersTest, VerboseLevelTwoReportsTheFields) {
  Bits b;
  Bits_for_sequence_with_extensions(b);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] { ASSERT_EQ(Get_Hdr(), 1); });
  // The sequence header must be reported before the extension is merged in: it shows 720 although
  // the final width is 4816. 72 is 0x48 in decimal, split into profile and level on the next line.
  EXPECT_EQ(out,
            "sequence header (byte 0)\n"
            "  horizontal_size=720\n"
            "  vertical_size=576\n"
            "  aspect_ratio_information=1\n"
            "  frame_rate_code=3  bit_rate_value=262143\n"
            "  vbv_buffer_size=112\n"
            "  constrained_parameters_flag=0\n"
            "  load_intra_quantizer_matrix=1\n"
            "  load_non_intra_quantizer_matrix=0\n"
            "user data\n"
            "sequence extension (byte 85)\n"
            "  profile_and_level_indication=72\n"
            "    profile=4, level=8\n"
            "  progressive_sequence=1\n"
            "  chroma_format=1\n"
            "  horizontal_size_extension=1\n"
            "  vertical_size_extension=0\n"
            "  bit_rate_extension=0\n"
            "  vbv_buffer_size_extension=0\n"
            "  low_delay=0\n"
            "  frame_rate_extension_n=0\n"
            "  frame_rate_extension_d=0\n"
            "quant matrix extension (byte 95)\n"
            "  load_intra_quantizer_matrix=0\n"
            "  load_non_intra_quantizer_matrix=1\n"
            "  load_chroma_intra_quantizer_matrix=0\n"
            "  load_chroma_non_intra_quantizer_matrix=0\n"
            "group of pictures (byte 164)\n"
            "  drop_flag=0\n"
            "  timecode 1:02:03:04\n"
            "  closed_gop=1\n"
            "  broken_link=0\n"
            "picture header (byte 172)\n"
            "  temporal_reference=0\n"
            "  picture_coding_type=1\n"
            "  vbv_delay=65535\n");
  EXPECT_EQ(horizontal_size, 0x12D0);  // the report shows the parts, the value is merged
}

TEST_F(HeadersTest, VerboseEscapedProfileHasNoProfileLine) {
  Bits b;
  SequenceExtension e;
  // 0x8E has the top bit set, the escape bit, so the remaining bits are not a profile and level
  // pair.
  e.profile_and_level = 0x8E;
  put_sequence_extension(b, e);
  Open(b);
  // Values that 0x8E would not produce, so that an unwanted split into profile and level shows up
  // as a change.
  profile = 7;
  level = 9;
  const std::string out = RunCapturingStdout(2, [] {
    // The function starts behind the 4-bit identifier, so both the start code and the identifier
    // are consumed here, as the dispatcher would do.
    ASSERT_EQ(Get_Bits32(), EXTENSION_START_CODE);
    ASSERT_EQ(Get_Bits(4), 1u);
    sequence_extension();
  });
  // Searching for the text with the equals sign is enough: the line
  // profile_and_level_indication=142 does not contain it.
  EXPECT_EQ(out.find("profile="), std::string::npos) << out;
  EXPECT_NE(out.find("  profile_and_level_indication=142\n"), std::string::npos) << out;
  EXPECT_EQ(profile, 7);
  EXPECT_EQ(level, 9);
}

TEST_F(HeadersTest, VerbosePictureHeaderOfBPicture) {
  Bits b;
  put_picture(b, 5, PCT_B, 1234, 3, 2);
  PictureCoding p;
  // Four different codes, so that a swap of direction or of component is visible both in the
  // report and in f_code.
  p.f[0] = 1;
  p.f[1] = 2;
  p.f[2] = 3;
  p.f[3] = 4;
  p.qst = 1;
  p.alt = 1;
  put_picture_coding_extension(b, p);  // at 9
  put_slice(b);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] { ASSERT_EQ(Get_Hdr(), 1); });
  EXPECT_EQ(out,
            "picture header (byte 0)\n"
            "  temporal_reference=5\n"
            "  picture_coding_type=3\n"
            "  vbv_delay=1234\n"
            "  full_pel_forward_vector=0\n"
            "  forward_f_code =3\n"
            "  full_pel_backward_vector=1\n"
            "  backward_f_code =2\n"
            "picture coding extension (byte 9)\n"
            "  forward horizontal f_code=1\n"
            "  forward vertical f_code=2\n"
            "  backward horizontal f_code=3\n"
            "  backward_vertical f_code=4\n"
            "  intra_dc_precision=0\n"
            "  picture_structure=3\n"
            "  top_field_first=0\n"
            "  frame_pred_frame_dct=1\n"
            "  concealment_motion_vectors=0\n"
            "  q_scale_type=1\n"
            "  intra_vlc_format=0\n"
            "  alternate_scan=1\n"
            "  repeat_first_field=0\n"
            "  chroma_420_type=1\n"
            "  progressive_frame=1\n"
            "  composite_display_flag=0\n");
  EXPECT_EQ(base.q_scale_type, 1);
  EXPECT_EQ(base.alternate_scan, 1);
  // First index is the direction, second the component, so [1][1] is the fourth code in the
  // stream, backward vertical.
  EXPECT_EQ(f_code[1][1], 4);
}

TEST_F(HeadersTest, IPictureKeepsMotionCodes) {
  Bits b;
  put_picture(b, 0, PCT_I);
  put_picture(b, 1, PCT_D);
  Open(b);
  forward_f_code = backward_f_code = 6;
  full_pel_forward_vector = full_pel_backward_vector = 1;
  ASSERT_EQ(Get_Hdr(), 1);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(picture_coding_type, PCT_D);
  EXPECT_EQ(forward_f_code, 6);
  EXPECT_EQ(backward_f_code, 6);
}

// ---------------------------------------------------------------------------
// Extension dispatcher
// ---------------------------------------------------------------------------

struct ScalableCase {
  const char *name;
  int code;
  // The internal constant is one higher than the transmitted code. A stored 0 is the value of a
  // sequence without scalability, and code 0 is already taken by data partitioning.
  int stored;
  const char *report;
};

class SequenceScalableTest : public HeadersTest,
                             public ::testing::WithParamInterface<ScalableCase> {};

// Calls the extension parser directly for each mode it accepts. Mode 3 ends the program instead
// and has its own test further down.
TEST_P(SequenceScalableTest, StoresModePlusOneAndReportsTheCode) {
  const ScalableCase &c = GetParam();
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(5, 4);
  b.put(c.code, 2);
  b.put(9, 4);  // layer_id
  // Spatial scalability alone carries these 49 further bits; the different factors 1 to 4 expose a
  // wrong reading order.
  if (c.code == 1) {
    b.put(352, 14);
    b.put(1, 1);
    b.put(288, 14);
    b.put(1, 5);
    b.put(2, 5);
    b.put(3, 5);
    b.put(4, 5);
  }
  put_picture(b, 0, PCT_I);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] {
    ASSERT_EQ(Get_Bits32(), EXTENSION_START_CODE);
    ASSERT_EQ(Get_Bits(4), 5u);
    sequence_scalable_extension();
  });
  EXPECT_EQ(base.scalable_mode, c.stored);
  EXPECT_EQ(layer_id, 9);
  // out is a std::string, so this compares the text and not the pointer. The mode in it is the
  // transmitted code, whereas scalable_mode above holds the stored constant.
  EXPECT_EQ(out, c.report);
  next_start_code();
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);  // nothing more read
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SequenceScalableTest,
    ::testing::Values(
        ScalableCase{"data_partitioning", 0, SCALE_DP,
                     "sequence scalable extension (byte 0)\n  scalable_mode=0\n  layer_id=9\n"},
        ScalableCase{"snr", 2, SCALE_SNR,
                     "sequence scalable extension (byte 0)\n  scalable_mode=2\n  layer_id=9\n"},
        ScalableCase{"spatial", 1, SCALE_SPATIAL,
                     "sequence scalable extension (byte 0)\n"
                     "  scalable_mode=1\n"
                     "  layer_id=9\n"
                     "    lower_layer_prediction_horiontal_size=352\n"
                     "    lower_layer_prediction_vertical_size=288\n"
                     "    horizontal_subsampling_factor_m=1\n"
                     "    horizontal_subsampling_factor_n=2\n"
                     "    vertical_subsampling_factor_m=3\n"
                     "    vertical_subsampling_factor_n=4\n"}),
    [](const ::testing::TestParamInfo<ScalableCase> &info) { return std::string(info.param.name); });

TEST_F(HeadersTest, ReservedExtensionIsReportedAndSkipped) {
  Bits b;
  put_sequence_header(b, SequenceHeader{});
  b.start_code(EXTENSION_START_CODE);
  b.put(6, 4);
  // Contains no zero byte, so the search for the next start code cannot stop inside it.
  b.put(0xABCDEF, 24);  // its data
  SequenceExtension e;
  e.chroma = 3;
  put_sequence_extension(b, e);
  put_picture(b, 0, PCT_I);
  Open(b);
  Quiet_Flag = 1;  // the message is not a warning that -q silences
  ::testing::internal::CaptureStderr();
  const int r = Get_Hdr();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 1);
  // The comparison covers the whole of stderr, so a second message or an extra warning would fail
  // as well.
  EXPECT_EQ(err, "reserved extension start code ID 6\n");
  EXPECT_EQ(chroma_format, 3);  // the extension after it was parsed
}

TEST_F(HeadersTest, SequenceDisplayExtensionKeepsColoursWithoutDescription) {
  Bits b;
  // Two display extensions in one stream: the first, with a colour description, sets 1, 6 and 4;
  // the second omits it. The colours must survive from the first, while format and size are
  // replaced by those of the second.
  for (int description = 1; description >= 0; description--) {
    b.start_code(EXTENSION_START_CODE);
    b.put(2, 4);
    b.put(description ? 2 : 5, 3);
    b.put(description, 1);
    if (description) {
      b.put(1, 8);
      b.put(6, 8);
      b.put(4, 8);
    }
    b.put(description ? 704 : 640, 14);
    b.put(1, 1);
    b.put(description ? 480 : 360, 14);
  }
  put_picture(b, 0, PCT_I);
  Open(b);
  // Reads extensions and user data in a loop until another kind of start code comes up, so a
  // single call handles both and stops at the picture header.
  extension_and_user_data();
  EXPECT_EQ(video_format, 5);
  EXPECT_EQ(color_description, 0);
  EXPECT_EQ(color_primaries, 1);
  EXPECT_EQ(transfer_characteristics, 6);
  EXPECT_EQ(matrix_coefficients, 4);
  EXPECT_EQ(display_horizontal_size, 640);
  EXPECT_EQ(display_vertical_size, 360);
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);
}

// The three number parts are 20, 22 and 22 bits wide, separated by marker bits. The large values
// nearly fill the first two, so a field read one bit too short or too long gives a different
// number.
TEST_F(HeadersTest, CopyrightExtension) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(4, 4);
  b.put(1, 1);
  b.put(200, 8);
  b.put(0, 1);
  // The 7 reserved bits are all ones, so they would spoil the following numbers if they were not
  // skipped exactly.
  b.put(0x7F, 7);
  b.put(1, 1);
  b.put(0xFFFFF, 20);
  b.put(1, 1);
  b.put(0x3FFFFE, 22);
  b.put(1, 1);
  b.put(12345, 22);
  put_picture(b, 0, PCT_I);
  Open(b);
  const std::string out = RunCapturingStdout(2, [] { extension_and_user_data(); });
  EXPECT_EQ(out,
            "copyright_extension (byte 0)\n"
            "  copyright_flag =1\n"
            "  copyright_identifier=200\n"
            "  original_or_copy = 0 (original=1, copy=0)\n"
            "  copyright_number_1=1048575\n"
            "  copyright_number_2=4194302\n"
            "  copyright_number_3=12345\n");
  EXPECT_EQ(Show_Bits(32), PICTURE_START_CODE);
}

TEST_F(HeadersTest, TemporalScalabilityInSequenceScalableExtensionIsFatal) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(5, 4);
  b.put(3, 2);
  b.put(0, 4);
  put_picture(b, 0, PCT_I);
  Open(b);
  // The statement runs in a child process, so the exit it causes does not end the test program.
  // The pattern is matched against stderr, with anchors so that no other text is accepted around
  // the message.
  EXPECT_EXIT(extension_and_user_data(), ::testing::ExitedWithCode(1),
              "^temporal scalability not implemented\n$");
}

TEST_F(HeadersTest, PictureTemporalScalableExtensionIsFatal) {
  Bits b;
  put_picture(b, 0, PCT_I);
  b.start_code(EXTENSION_START_CODE);
  b.put(10, 4);
  b.put(0, 24);
  put_slice(b);
  Open(b);
  // Here the fatal extension is reached through Get_Hdr, by way of the picture header, and its
  // message differs from that of the sequence-level extension.
  EXPECT_EXIT(Get_Hdr(), ::testing::ExitedWithCode(1),
              "^temporal scalability not supported\n$");
}

// ---------------------------------------------------------------------------
// Slice header
// ---------------------------------------------------------------------------

struct QuantiserCase {
  // The MPEG-1 rows expect the code itself, whatever q_scale_type says. For MPEG-2, type 0 doubles
  // the code (31 gives 62) and type 1 looks it up in a non-linear table (9 gives 10, 31 gives
  // 112).
  int mpeg2, q_scale_type, code, expected;
};

class SliceQuantiserTest : public HeadersTest,
                           public ::testing::WithParamInterface<QuantiserCase> {};

// slice_header() starts behind the start code, so the stream begins with the quantiser code. Just
// 6 bits belong to the header here.
TEST_P(SliceQuantiserTest, MapsTheCode) {
  const QuantiserCase &c = GetParam();
  Bits b;
  b.put(c.code, 5);
  b.put(0, 1);     // extra_bit_slice
  b.put(0xA5, 8);  // first bits of the macroblock layer
  Open(b);
  base.mpeg2_syntax_flag = c.mpeg2;
  base.q_scale_type = c.q_scale_type;
  // Set beforehand because a header whose extra bit is 0 carries no intra_slice and must clear the
  // one left from an earlier slice.
  base.intra_slice = 1;
  // Below the limit of 2800 lines, so no vertical position extension is read ahead of the
  // quantiser code.
  vertical_size = 576;
  EXPECT_EQ(slice_header(), 0);
  EXPECT_EQ(base.quantizer_scale, c.expected);
  EXPECT_EQ(base.intra_slice, 0);
  // The byte after the header comes back intact only if the parser used exactly as many bits as
  // the header has. The same check is used in several tests below.
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

INSTANTIATE_TEST_SUITE_P(Codes, SliceQuantiserTest,
                         ::testing::Values(QuantiserCase{0, 0, 5, 5}, QuantiserCase{0, 1, 5, 5},
                                           QuantiserCase{1, 0, 5, 10}, QuantiserCase{1, 1, 5, 5},
                                           QuantiserCase{0, 0, 31, 31}, QuantiserCase{1, 0, 31, 62},
                                           QuantiserCase{1, 1, 31, 112},
                                           QuantiserCase{1, 1, 9, 10}, QuantiserCase{1, 0, 1, 2}));

struct SlicePositionCase {
  // reads_extension is 1 when the header must begin with the 3-bit extension. That needs both
  // MPEG-2 and more than 2800 lines, so 2800 itself and a tall MPEG-1 picture give 0.
  int mpeg2, vertical, reads_extension;
};

class SlicePositionTest : public HeadersTest,
                          public ::testing::WithParamInterface<SlicePositionCase> {};

TEST_P(SlicePositionTest, VerticalPositionExtensionOnlyAbove2800) {
  const SlicePositionCase &c = GetParam();
  Bits b;
  if (c.reads_extension) b.put(5, 3);
  b.put(7, 5);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  base.mpeg2_syntax_flag = c.mpeg2;
  vertical_size = c.vertical;
  // The return value is the position extension, 0 when there is none. The caller needs it to find
  // the row, since the start code alone cannot number the rows of a tall picture.
  EXPECT_EQ(slice_header(), c.reads_extension ? 5 : 0);
  // q_scale_type is 0 after Reset, so MPEG-2 doubles the code 7 to 14.
  EXPECT_EQ(base.quantizer_scale, c.mpeg2 ? 14 : 7);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlicePositionTest,
                         ::testing::Values(SlicePositionCase{1, 2800, 0},
                                           SlicePositionCase{1, 2801, 1},
                                           SlicePositionCase{0, 2801, 0}));

TEST_F(HeadersTest, SliceWithPriorityBreakpointAndExtraInformation) {
  Bits b;
  b.put(0x3000, 16);  // a few bytes of the previous slice
  b.start_code(SLICE_START_CODE_MIN + 4);
  // Present because scalable_mode is set to data partitioning below; in other modes the quantiser
  // code would come first.
  b.put(100, 7);  // priority_breakpoint
  b.put(4, 5);
  b.put(1, 1);    // extra_bit_slice
  b.put(1, 1);    // intra_slice
  b.put(1, 1);    // slice_picture_id_enable
  b.put(33, 6);   // slice_picture_id
  // From here each 1 bit announces one byte of extra information to be skipped, until a 0 bit ends
  // the list. One byte is 0xFF and one 0x00, so a parser that mistook data for flags would lose
  // its place.
  b.put(1, 1);
  b.put(0xFF, 8);
  b.put(1, 1);
  b.put(0x00, 8);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  base.mpeg2_syntax_flag = 1;
  base.scalable_mode = SCALE_DP;
  vertical_size = 576;
  // Steps over the two leading bytes to the start code. This makes the reported position 2 instead
  // of 0, which shows that it comes from the stream and not from a constant.
  next_start_code();
  ASSERT_EQ(Get_Bits32(), SLICE_START_CODE_MIN + 4);
  const std::string out = RunCapturingStdout(4, [] { EXPECT_EQ(slice_header(), 0); });
  EXPECT_EQ(base.priority_breakpoint, 100);
  EXPECT_EQ(base.quantizer_scale, 8);
  EXPECT_EQ(base.intra_slice, 1);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
  EXPECT_EQ(out,
            "slice header (byte 2)\n"
            "  priority_breakpoint=100\n"
            "  quantizer_scale_code=4\n"
            "  slice_picture_id_enable = 1\n"
            "  slice_picture_id = 33\n");
}

// ---------------------------------------------------------------------------
// Temporal-reference tracking
// ---------------------------------------------------------------------------

constexpr int GOP = -1;

struct TrackingEvent {
  int tr;  // GOP for a group-of-pictures header
  int type;
};

struct TrackingCase {
  const char *name;
  std::vector<TrackingEvent> events;
  // One entry per picture in stream order; group headers have none.
  std::vector<int> expected;  // True_Framenum after each picture
};

class TrackingTest : public HeadersTest, public ::testing::WithParamInterface<TrackingCase> {};

// A group header is consumed by the same Get_Hdr call as the picture after it, so the number of
// calls equals the number of pictures, and one more call must report the end of input.
TEST_P(TrackingTest, NumbersPictures) {
  const TrackingCase &c = GetParam();
  Bits b;
  int pictures = 0;
  for (const TrackingEvent &e : c.events) {
    if (e.tr == GOP) {
      put_gop(b);
    } else {
      put_picture(b, e.tr, e.type);
      put_slice(b);
      pictures++;
    }
  }
  Open(b);
  std::vector<int> numbers;
  for (int i = 0; i < pictures; i++) {
    ASSERT_EQ(Get_Hdr(), 1);
    numbers.push_back(True_Framenum);
  }
  EXPECT_EQ(Get_Hdr(), 0);
  EXPECT_EQ(numbers, c.expected);
}

// A temporal reference falling from 1023 to 2 without a group header means a wrap, giving 1024 + 2
// = 1026, yet a late B picture with 1022 keeps 1022. A group header restarts the references at the
// highest number so far plus one: after 6 the base is 7, so reference 2 gives 9. Equal references
// in a row are two fields of one frame and share a number. Group headers without pictures between
// them advance the base once, hence 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Streams, TrackingTest,
    ::testing::Values(
        TrackingCase{"gop_reorder",
                     {{GOP, 0}, {2, PCT_I}, {0, PCT_B}, {1, PCT_B}, {5, PCT_P}},
                     {2, 0, 1, 5}},
        TrackingCase{"wrap_without_gop",
                     {{1020, PCT_I}, {1023, PCT_P}, {2, PCT_P}, {0, PCT_B}, {1, PCT_B},
                      {1022, PCT_B}, {5, PCT_P}},
                     {1020, 1023, 1026, 1024, 1025, 1022, 1029}},
        TrackingCase{"gop_then_lower_anchor",
                     {{GOP, 0}, {0, PCT_I}, {3, PCT_P}, {6, PCT_P}, {GOP, 0}, {2, PCT_I},
                      {0, PCT_B}, {5, PCT_P}},
                     {0, 3, 6, 9, 7, 12}},
        TrackingCase{"field_pairs",
                     {{GOP, 0}, {0, PCT_I}, {0, PCT_P}, {3, PCT_P}, {3, PCT_P}, {1, PCT_B},
                      {1, PCT_B}},
                     {0, 0, 3, 3, 1, 1}},
        TrackingCase{"gop_without_pictures_between",
                     {{GOP, 0}, {0, PCT_I}, {GOP, 0}, {GOP, 0}, {0, PCT_I}},
                     {0, 1}}),
    [](const ::testing::TestParamInfo<TrackingCase> &info) { return std::string(info.param.name); });

TEST_F(HeadersTest, SecondFieldLeavesTrackingStateAlone) {
  Bits b;
  put_gop(b);
  put_picture(b, 4, PCT_I);
  // Same temporal reference as the picture before, which is how the second field of a frame is
  // recognised.
  put_picture(b, 4, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  // A copy of the five tracking variables as they are after the first field, in the same order as
  // in after below.
  const int state[5] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old};
  ASSERT_EQ(Get_Hdr(), 1);
  const int after[5] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old};
  // Arrays passed to EXPECT_EQ would be compared by address, so they are copied into vectors,
  // which compare by content.
  EXPECT_EQ(std::vector<int>(state, state + 5), std::vector<int>(after, after + 5));
  EXPECT_EQ(True_Framenum, 4);
}

TEST_F(HeadersTest, EnhancementLayerLeavesTrackingAlone) {
  Bits base_bits;
  put_gop(base_bits);
  put_picture(base_bits, 3, PCT_I);
  // Open puts ld back, so the base layer is still current after both calls and is the one parsed
  // first.
  Open(base_bits, &base);
  Bits enhan_bits;
  put_gop(enhan_bits);
  put_picture(enhan_bits, 700, PCT_I);
  // Falling from 700 to 1 would look like a wrap if this layer were tracked, so the test would see
  // the state change.
  put_picture(enhan_bits, 1, PCT_P);
  Open(enhan_bits, &enhan);

  ASSERT_EQ(Get_Hdr(), 1);
  const int state[6] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old, True_Framenum};
  ld = &enhan;
  ASSERT_EQ(Get_Hdr(), 1);  // its GOP and a picture
  // The temporal reference itself is still stored for the enhancement layer; it is the stream-wide
  // numbering that must not react to it.
  EXPECT_EQ(temporal_reference, 700);
  ASSERT_EQ(Get_Hdr(), 1);  // a lower temporal reference
  ld = &base;
  const int after[6] = {Temporal_Reference_Base, True_Framenum_max, Temporal_Reference_GOP_Reset,
                        temporal_reference_wrap, temporal_reference_old, True_Framenum};
  EXPECT_EQ(std::vector<int>(state, state + 6), std::vector<int>(after, after + 6));
  EXPECT_EQ(True_Framenum, 3);
}

TEST_F(HeadersTest, ResetRestoresTheStartState) {
  Bits b;
  put_gop(b);
  put_picture(b, 1000, PCT_I);
  // Falling from 1000 to 3 moves the tracking away from its start state, so the reset below has
  // something to undo.
  put_picture(b, 3, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  ASSERT_EQ(Get_Hdr(), 1);
  Reset_Temporal_Reference_Tracking();
  EXPECT_EQ(Temporal_Reference_Base, 0);
  // -1 stands for no picture yet. A group header places its base one above the maximum, so the
  // first picture of a stream gets number 0.
  EXPECT_EQ(True_Framenum_max, -1);
  EXPECT_EQ(Temporal_Reference_GOP_Reset, 0);
  EXPECT_EQ(temporal_reference_wrap, 0);
  EXPECT_EQ(temporal_reference_old, 0);
  EXPECT_EQ(True_Framenum, 0);
}

// ---------------------------------------------------------------------------
// Picture-level extensions
// ---------------------------------------------------------------------------

struct OffsetCase {
  // code is the raw 15-bit field in two's complement: from 16384 upwards 32768 is subtracted, so
  // 16384 gives -16384 and 32767 gives -1.
  int code, expected;
};

class LowerLayerOffsetTest : public HeadersTest, public ::testing::WithParamInterface<OffsetCase> {};

// The fields take 46 bits in all, and the same code is sent for both offsets, so each is checked
// for its sign.
TEST_P(LowerLayerOffsetTest, FifteenBitsAreSigned) {
  const OffsetCase &c = GetParam();
  Bits b;
  b.put(77, 10);
  b.put(1, 1);
  b.put(c.code, 15);
  b.put(1, 1);
  b.put(c.code, 15);
  b.put(2, 2);
  b.put(1, 1);
  b.put(0, 1);
  b.put(0xA5, 8);
  Open(b);
  picture_spatial_scalable_extension();
  EXPECT_EQ(lower_layer_horizontal_offset, c.expected);
  EXPECT_EQ(lower_layer_vertical_offset, c.expected);
  EXPECT_EQ(lower_layer_temporal_reference, 77);
  EXPECT_EQ(spatial_temporal_weight_code_table_index, 2);
  EXPECT_EQ(lower_layer_progressive_frame, 1);
  EXPECT_EQ(lower_layer_deinterlaced_field_select, 0);
  EXPECT_EQ(base.spatial_extension_present, 1);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

INSTANTIATE_TEST_SUITE_P(Codes, LowerLayerOffsetTest,
                         ::testing::Values(OffsetCase{0, 0}, OffsetCase{16383, 16383},
                                           OffsetCase{16384, -16384}, OffsetCase{32767, -1}));

TEST_F(HeadersTest, PictureHeaderClearsSpatialExtensionFlag) {
  Bits b;
  put_picture(b, 0, PCT_I);
  b.start_code(EXTENSION_START_CODE);
  b.put(9, 4);
  // The same 46 bits as in the test above, written as one run of zeros with the field widths
  // spelled out.
  b.put(0, 10 + 1 + 15 + 1 + 15 + 4);
  put_picture(b, 1, PCT_P);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(base.spatial_extension_present, 1);
  ASSERT_EQ(Get_Hdr(), 1);
  // The second picture has no spatial extension. Without the clearing it would still be treated as
  // having one, because nothing else in its headers touches the flag.
  EXPECT_EQ(base.spatial_extension_present, 0);
}

struct DisplayCase {
  // count is the number of offset pairs the extension carries. In a progressive sequence it is 1,
  // or with repeat_first_field 2, or 3 if top_field_first is set too. Otherwise a field picture
  // has 1 and a frame picture 2, or 3 with repeat_first_field.
  int progressive_seq, structure, rff, tff, count;
};

class PictureDisplayTest : public HeadersTest, public ::testing::WithParamInterface<DisplayCase> {};

// The count is not in the stream; the parser derives it from four globals, so they must be set
// before the call. Each pair takes 34 bits with its markers, so a wrong count misses the byte
// 0xA5.
TEST_P(PictureDisplayTest, ReadsTheOffsetCountOfThePicture) {
  const DisplayCase &c = GetParam();
  Bits b;
  for (int i = 0; i < c.count; i++) {
    b.put(100 + i, 16);
    b.put(1, 1);
    b.put(200 + i, 16);
    b.put(1, 1);
  }
  b.put(0xA5, 8);
  b.put(0, 32);
  Open(b);
  progressive_sequence = c.progressive_seq;
  picture_structure = c.structure;
  repeat_first_field = c.rff;
  top_field_first = c.tff;
  // -7 marks entries that must stay untouched, as those beyond the count are not to be written.
  for (int i = 0; i < 3; i++) frame_center_horizontal_offset[i] = frame_center_vertical_offset[i] = -7;
  picture_display_extension();
  EXPECT_EQ(Get_Bits(8), 0xA5u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frame_center_horizontal_offset[i], i < c.count ? 100 + i : -7) << i;
    EXPECT_EQ(frame_center_vertical_offset[i], i < c.count ? 200 + i : -7) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, PictureDisplayTest,
    ::testing::Values(DisplayCase{1, 3, 1, 1, 3}, DisplayCase{1, 3, 1, 0, 2},
                      DisplayCase{1, 3, 0, 1, 1}, DisplayCase{1, 1, 0, 0, 1},
                      DisplayCase{0, 1, 1, 1, 1}, DisplayCase{0, 2, 1, 0, 1},
                      DisplayCase{0, 3, 1, 0, 3}, DisplayCase{0, 3, 0, 1, 2}));

TEST_F(HeadersTest, FrameCentreOffsetIsKeptUnsigned) {
  Bits b;
  b.start_code(EXTENSION_START_CODE);
  b.put(7, 4);
  b.put(0xFFFF, 16);
  b.put(1, 1);
  b.put(0x8000, 16);
  b.put(1, 1);
  put_slice(b);
  Open(b);
  // A progressive sequence without repeated field has one offset pair, so just index 0 is filled
  // and reported.
  progressive_sequence = 1;
  repeat_first_field = 0;
  const std::string out = RunCapturingStdout(2, [] { extension_and_user_data(); });
  EXPECT_EQ(frame_center_horizontal_offset[0], 65535);
  EXPECT_EQ(frame_center_vertical_offset[0], 32768);
  EXPECT_EQ(out,
            "picture display extension (byte 0)\n"
            "  frame_center_horizontal_offset[0]=65535\n"
            "  frame_center_vertical_offset[0]=32768\n");
}

// The coding extension has to be parsed before the display extension, since it supplies the
// picture structure and repeat flag from which the count is derived: frame picture, not
// progressive, repeated field gives 3 pairs. With stale values the third pair, 21 and 22, would
// not be read.
TEST_F(HeadersTest, PictureDisplayCountFollowsThePicturesCodingExtension) {
  Bits b;
  put_picture(b, 0, PCT_I);
  PictureCoding p;
  p.progressive = 0;
  p.structure = PS_FRAME;
  p.rff = 1;
  put_picture_coding_extension(b, p);
  b.start_code(EXTENSION_START_CODE);
  b.put(7, 4);
  for (int i = 0; i < 3; i++) {
    b.put(10 * i + 1, 16);
    b.put(1, 1);
    b.put(10 * i + 2, 16);
    b.put(1, 1);
  }
  put_slice(b);
  Open(b);
  progressive_sequence = 0;
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(frame_center_horizontal_offset[2], 21);
  EXPECT_EQ(frame_center_vertical_offset[2], 22);
  EXPECT_EQ(Show_Bits(32), SLICE_START_CODE_MIN);
}

TEST_F(HeadersTest, CompositeDisplayFields) {
  Bits b;
  // Four f codes of 1 in one write. The start code and identifier are missing because
  // picture_coding_extension() is called directly and starts behind them.
  b.put(0x1111, 16);       // f_codes
  b.put(0, 2);
  b.put(3, 2);
  b.put(0, 9);             // top_field_first .. progressive_frame
  // Set to 1, so 20 more bits follow: axis, field sequence, sub-carrier, burst amplitude and
  // phase.
  b.put(1, 1);             // composite_display_flag
  b.put(1, 1);
  b.put(5, 3);
  b.put(1, 1);
  b.put(100, 7);
  b.put(201, 8);
  b.put(0xA5, 8);
  Open(b);
  picture_coding_extension();
  EXPECT_EQ(composite_display_flag, 1);
  EXPECT_EQ(v_axis, 1);
  EXPECT_EQ(field_sequence, 5);
  EXPECT_EQ(sub_carrier, 1);
  EXPECT_EQ(burst_amplitude, 100);
  EXPECT_EQ(sub_carrier_phase, 201);
  EXPECT_EQ(Get_Bits(8), 0xA5u);
}

// A sequence extension is placed behind a picture header. The 4-bit identifier alone decides which
// parser runs, not the header before it, so its chroma format is taken over and the stream counts
// as MPEG-2.
TEST_F(HeadersTest, ExtensionsAfterAPictureHeaderAreParsedByIdentifier) {
  Bits b;
  put_picture(b, 0, PCT_I);
  SequenceExtension e;
  e.chroma = 2;
  put_sequence_extension(b, e);
  put_slice(b);
  Open(b);
  ASSERT_EQ(Get_Hdr(), 1);
  EXPECT_EQ(chroma_format, 2);
  EXPECT_EQ(base.mpeg2_syntax_flag, 1);
}

}  // namespace
