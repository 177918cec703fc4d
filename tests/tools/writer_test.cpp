// Tests of the test-stream writer: bit writer, code writers, vector coding,
// header and slice layout, the multiplexer, the committed fixtures, and
// (where ffmpeg is installed) that ffmpeg reads and decodes what it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

#include "fixture_util.h"
#include "fixtures.h"
#include "headers.h"
#include "mblayer.h"
#include "mux.h"
#include "vlc.h"
#include "vlc_rows.h"

using namespace mpvw;

namespace {

std::string bits_of(BitWriter &bw) {
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  return r.get_string(static_cast<int>(bw.bit_position()));
}

template <typename F>
std::string written(F f) {
  BitWriter bw;
  f(bw);
  return bits_of(bw);
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

std::string temp_path(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/mpvw_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a shell command; returns its exit status and what it wrote to stderr.
int run(const std::string &cmd, std::string &err) {
  std::string errfile = temp_path("stderr.txt");
  int rc = std::system((cmd + " 2>" + errfile).c_str());
  std::vector<uint8_t> e = read_file(errfile);
  err.assign(e.begin(), e.end());
  std::remove(errfile.c_str());
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bit writer

TEST(BitWriter, ValuesOfEveryWidthReadBack) {
  std::mt19937 rng(7);
  std::vector<std::pair<uint32_t, int>> items;
  BitWriter bw;
  for (int i = 0; i < 2000; ++i) {
    int n = static_cast<int>(rng() % 33);
    uint32_t v = n == 32 ? rng() : static_cast<uint32_t>(rng() & ((1ull << n) - 1));
    items.push_back({v, n});
    bw.put(v, n);
  }
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  for (auto [v, n] : items) ASSERT_EQ(r.get(n), v) << n;
}

TEST(BitWriter, StartCodesAreByteAligned) {
  BitWriter bw;
  bw.put(5, 3);
  bw.start_code(0xB3);
  bw.put1(1);
  bw.start_code(0x01);
  std::vector<uint8_t> expect = {0xA0, 0x00, 0x00, 0x01, 0xB3, 0x80, 0x00, 0x00, 0x01, 0x01};
  EXPECT_EQ(bw.bytes(), expect);
  EXPECT_THROW(bw.put(0, 33), WriterError);
  EXPECT_THROW(bw.put_code("012"), WriterError);
}

// ---------------------------------------------------------------------------
// Code writers: each writes the listed code.

TEST(Codes, AddressIncrement) {
  struct Case {
    int inc, stuffing;
    const char *bits;
  } cases[] = {{1, 0, "1"},
               {2, 0, "011"},
               {8, 0, "0000111"},
               {16, 0, "0000010111"},
               {33, 0, "00000011000"},
               {34, 0, "000000010001"},
               {67, 0, "00000001000000000010001"},
               {2, 1, "00000001111011"},
               {35, 2, "0000000111100000001111" "00000001000" "011"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_address_increment(bw, c.inc, c.stuffing); }), c.bits) << c.inc;
  BitWriter bw;
  EXPECT_THROW(put_address_increment(bw, 0), WriterError);
}

TEST(Codes, MacroblockType) {
  struct Case {
    MbTypeTable t;
    int flags;
    const char *bits;
  } cases[] = {{MBT_I, 1, "1"},          {MBT_I, 17, "01"},         {MBT_P, 10, "1"},
               {MBT_P, 2, "01"},         {MBT_P, 8, "001"},         {MBT_P, 1, "00011"},
               {MBT_P, 26, "00010"},     {MBT_P, 18, "00001"},      {MBT_P, 17, "000001"},
               {MBT_B, 12, "10"},        {MBT_B, 14, "11"},         {MBT_B, 4, "010"},
               {MBT_B, 30, "00010"},     {MBT_B, 22, "000010"},     {MBT_B, 17, "000001"},
               {MBT_D, 1, "1"},          {MBT_I_SPATIAL, 64, "0001"}, {MBT_P_SPATIAL, 2, "0000100"},
               {MBT_B_SPATIAL, 54, "000001100"}, {MBT_B_SPATIAL, 66, "000001111"}, {MBT_SNR, 0, "001"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_macroblock_type(bw, c.t, c.flags); }), c.bits)
        << c.t << " " << c.flags;
  BitWriter bw;
  EXPECT_THROW(put_macroblock_type(bw, MBT_P, MB_BACKWARD), WriterError);  // no such P type
  EXPECT_THROW(put_macroblock_type(bw, MBT_I, MB_PATTERN), WriterError);
}

TEST(Codes, CodedBlockPatternMotionCodeDmvector) {
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 0); }), "000000001");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 60); }), "111");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 1); }), "01011");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 63); }), "001100");
  EXPECT_EQ(written([](BitWriter &bw) { put_coded_block_pattern(bw, 39); }), "000000010");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 0); }), "1");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 1); }), "010");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, -1); }), "011");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 4); }), "0000110");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, -16); }), "00000011001");
  EXPECT_EQ(written([](BitWriter &bw) { put_motion_code(bw, 11); }), "00000100010");
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, 0); }), "0");
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, 1); }), "10");
  EXPECT_EQ(written([](BitWriter &bw) { put_dmvector(bw, -1); }), "11");
  BitWriter bw;
  EXPECT_THROW(put_motion_code(bw, 17), WriterError);
  EXPECT_THROW(put_coded_block_pattern(bw, 64), WriterError);
}

TEST(Codes, DcDifferential) {
  struct Case {
    bool chroma;
    int diff;
    const char *bits;
  } cases[] = {{false, 0, "100"},          {false, -7, "101000"},  {false, -4, "101011"},
               {false, 4, "101100"},       {false, 7, "101111"},   {false, 1, "001"},
               {false, -1, "000"},         {true, 0, "00"},        {true, 2, "1010"},
               {false, -2047, "11111111100000000000"},
               {true, 2047, "111111111111111111111"},
               {true, -255, "1111111000000000"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { put_dc_differential(bw, c.chroma, c.diff); }), c.bits) << c.diff;
  BitWriter bw;
  EXPECT_THROW(put_dc_differential(bw, false, 2048), WriterError);
}

TEST(Codes, Coefficients) {
  struct Case {
    int run, level;
    bool b15, first;
    const char *bits;
  } cases[] = {{0, 1, false, true, "10"},        {0, -1, false, true, "11"},
               {0, 1, false, false, "110"},      {0, 1, true, false, "100"},
               {1, 1, false, false, "0110"},     {1, -1, true, false, "0101"},
               {0, 2, false, true, "01000"},     {2, 3, true, false, "111111000"},
               {31, 1, false, false, "00000000000110110"},
               {0, 40, false, false, "0000000000100000"},
               {0, 40, true, false, "0000000000100000"},
               {0, 5, true, false, "111010"},    {16, 1, true, false, "00000011010"}};
  for (const Case &c : cases)
    EXPECT_EQ(written([&](BitWriter &bw) { EXPECT_TRUE(put_coefficient_code(bw, c.run, c.level, c.b15, c.first)); }),
              c.bits)
        << c.run << "/" << c.level;
  BitWriter bw;
  EXPECT_FALSE(put_coefficient_code(bw, 0, 41, false, false));
  EXPECT_FALSE(put_coefficient_code(bw, 32, 1, true, false));
  EXPECT_EQ(bw.bit_position(), 0u);
  EXPECT_EQ(written([](BitWriter &b) { put_end_of_block(b, false); }), "10");
  EXPECT_EQ(written([](BitWriter &b) { put_end_of_block(b, true); }), "0110");
}

TEST(Codes, Escapes) {
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg2(bw, 5, -1); }), "000001000101111111111111");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg2(bw, 0, 2047); }), "000001000000011111111111");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 1, 128); }), "000001000001" "00000000" "10000000");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 1, -255); }), "000001000001" "10000000" "00000001");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 63, -1); }), "000001111111" "11111111");
  EXPECT_EQ(written([](BitWriter &bw) { put_escape_mpeg1(bw, 2, 127); }), "000001000010" "01111111");
  BitWriter bw;
  EXPECT_THROW(put_escape_mpeg2(bw, 0, -2048), WriterError);
  EXPECT_THROW(put_escape_mpeg1(bw, 0, 256), WriterError);
}

// Each code list must be prefix-free and hold each value once; this guards the
// transcription of the rows.
TEST(Codes, ListsArePrefixFree) {
  auto check = [](std::vector<std::string> codes, const char *what) {
    for (size_t i = 0; i < codes.size(); ++i)
      for (size_t j = 0; j < codes.size(); ++j)
        if (i != j) {
          EXPECT_NE(codes[j].rfind(codes[i], 0), 0u) << what << ": " << codes[i] << " / " << codes[j];
        }
  };
  auto rows = [](const CodeRow *r, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(r[i].code);
    return v;
  };
  check(rows(kAddressIncrementRows, kAddressIncrementRowCount), "address increment");
  check(rows(kCodedBlockPatternRows, kCodedBlockPatternRowCount), "coded_block_pattern");
  check(rows(kMotionCodeRows, kMotionCodeRowCount), "motion_code");
  check(rows(kDcSizeLuminanceRows, kDcSizeLuminanceRowCount), "dc luminance");
  check(rows(kDcSizeChrominanceRows, kDcSizeChrominanceRowCount), "dc chrominance");
  for (int t = MBT_I; t <= MBT_SNR; ++t) check(rows(kMbTypeLists[t].rows, kMbTypeLists[t].count), "macroblock_type");
  std::vector<std::string> b14 = {kEndOfBlockB14, kCoefficientEscape}, b15 = {kEndOfBlockB15, kCoefficientEscape};
  for (int i = 0; i < kCoefficientRowCount; ++i) {
    b14.push_back(std::string(kCoefficientRows[i].b14) + "s");
    b15.push_back(std::string(kCoefficientRows[i].b15) + "s");
  }
  check(b14, "B-14");
  check(b15, "B-15");
  EXPECT_EQ(kCoefficientRowCount, 111);
  EXPECT_EQ(kCodedBlockPatternRowCount, 64);
}

// ---------------------------------------------------------------------------
// Vector coding

TEST(Vectors, RangeWrapAndFullSample) {
  int pred = 14;
  RawComponent c = encode_component(pred, -15, 0, false);
  EXPECT_EQ(c.motion_code, 3);  // 14 + 3 = 17 wraps to -15
  EXPECT_EQ(pred, -15);
  pred = -16;
  c = encode_component(pred, 15, 0, false);
  EXPECT_EQ(c.motion_code, -1);  // -17 wraps to 15
  pred = 6;                      // 3 full samples
  c = encode_component(pred, 8, 0, true);
  EXPECT_EQ(c.motion_code, 1);
  EXPECT_EQ(pred, 8);
  pred = 0;
  EXPECT_THROW(encode_component(pred, 16, 0, false), WriterError);  // outside f_code 1
  EXPECT_THROW(encode_component(pred, 3, 0, true), WriterError);    // odd full-sample vector
}

TEST(Vectors, EveryPairOfSmallRangesRoundTrips) {
  for (int r = 0; r <= 3; ++r) {
    int lim = 16 << r;
    for (int pred = -lim; pred < lim; ++pred)
      for (int t = -lim; t < lim; ++t) {
        int p = pred;
        RawComponent c = encode_component(p, t, r, false);
        ASSERT_LE(std::abs(c.motion_code), 16);
        ASSERT_LT(c.residual, 1 << r);
        ASSERT_EQ(decode_component(pred, r, c.motion_code, c.residual, false), t);
      }
  }
}

TEST(Vectors, FieldVectorInFramePictureUsesHalvedPredictor) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  ctx.frame_pred_frame_dct = 0;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 1;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_FORWARD;
  a.motion_type = MT_FRAME;
  a.mv[0][0] = {0, -3};
  write_macroblock(bw, ctx, st, a);
  Macroblock b;
  b.type = MB_FORWARD;
  b.motion_type = MT_FIELD;
  b.field_select[0][0] = 1;
  b.field_select[1][0] = 0;
  b.mv[0][0] = {0, -1};  // predictor -3 >> 1 = -2: difference +1
  b.mv[1][0] = {0, -1};  // second predictor, copied from the first macroblock: -3 >> 1 = -2
  write_macroblock(bw, ctx, st, b);
  // inc 1, type 001, motion type 10, mv (1)(0001 1 = -3); inc 1, type 001,
  // motion type 01, select 1, (1)(010 = +1), select 0, (1)(010 = +1)
  EXPECT_EQ(bits_of(bw), "1" "001" "10" "1" "00011" "1" "001" "01" "1" "1" "010" "0" "1" "010");
  EXPECT_EQ(st.pmv[0][0][1], -2);
  EXPECT_EQ(st.pmv[1][0][1], -2);
}

TEST(Vectors, PredictorResets) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 2;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_FORWARD;
  a.mv[0][0] = {5, 5};
  write_macroblock(bw, ctx, st, a);
  EXPECT_EQ(st.pmv[1][0][0], 5);  // one vector: copied to the second predictor
  Macroblock skip = a;
  skip.increment = 3;  // skipped macroblocks in a P picture reset the predictors
  skip.mv[0][0] = {1, 0};
  write_macroblock(bw, ctx, st, skip);
  EXPECT_EQ(st.pmv[0][0][0], 1);
  Macroblock intra;
  intra.type = MB_INTRA;
  intra.blocks.resize(6);
  for (auto &blk : intra.blocks) blk.dc = 100;
  write_macroblock(bw, ctx, st, intra);
  EXPECT_EQ(st.pmv[0][0][0], 0);
  EXPECT_EQ(st.dc_pred[0], 100);
  Macroblock nomc;
  nomc.type = MB_PATTERN;
  nomc.blocks = residual_blocks(ctx, 1, 1);
  write_macroblock(bw, ctx, st, nomc);
  EXPECT_EQ(st.dc_pred[0], 128);  // non-intra macroblock resets the DC predictors
}

// ---------------------------------------------------------------------------
// Header and slice layout

TEST(Headers, SequenceHeaderAndExtensionFields) {
  BitWriter bw;
  SequenceHeader h;
  h.horizontal_size = 0x12D0;
  h.vertical_size = 576;
  write_sequence_header(bw, h);
  write_sequence_extension(bw, SequenceExtension{}, 0x12D0, 576);
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  EXPECT_EQ(r.get(32), 0x1B3u);
  EXPECT_EQ(r.get(12), 0x2D0u);
  EXPECT_EQ(r.get(12), 576u);
  r.get(4 + 4 + 18);
  EXPECT_EQ(r.get(1), 1u);  // marker
  r.get(10 + 1);
  EXPECT_EQ(r.get(2), 0u);  // no matrices
  EXPECT_EQ(r.get(32), 0x1B5u);
  EXPECT_EQ(r.get(4), 1u);
  r.get(8 + 1 + 2);
  EXPECT_EQ(r.get(2), 1u);  // horizontal_size_extension
  EXPECT_EQ(r.get(2), 0u);
}

TEST(Headers, LoadedMatrixIsWrittenInZigzagOrder) {
  SequenceHeader h;
  Matrix m;
  for (int i = 0; i < 64; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);  // natural order
  h.intra_quantizer_matrix = m;
  BitWriter bw;
  write_sequence_header(bw, h);
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  r.get(32 + 12 + 12 + 4 + 4 + 18 + 1 + 10 + 1);
  EXPECT_EQ(r.get(1), 1u);
  EXPECT_EQ(r.get(8), 1u);
  EXPECT_EQ(r.get(8), 2u);
  EXPECT_EQ(r.get(8), 9u);   // raster position 8
  EXPECT_EQ(r.get(8), 17u);  // raster position 16
}

TEST(Headers, SliceVerticalPositionExtension) {
  struct Case {
    int vertical_size, row;
    uint8_t code;
    int ext;  // -1: none
  } cases[] = {{2800, 174, 0xAF, -1}, {2816, 130, 0x03, 1}, {2816, 0, 0x01, 0}, {2816, 175, 0x30, 1}};
  for (const Case &c : cases) {
    PictureContext ctx;
    ctx.vertical_size = c.vertical_size;
    SliceState st;
    BitWriter bw;
    SliceHeader h;
    h.mb_row = c.row;
    h.quantiser_scale_code = 5;
    write_slice_header(bw, ctx, st, h);
    std::vector<uint8_t> b = bw.bytes();
    BitReader r(b);
    EXPECT_EQ(r.get(24), 1u);
    EXPECT_EQ(r.get(8), c.code) << c.row;
    if (c.ext >= 0) {
      EXPECT_EQ(static_cast<int>(r.get(3)), c.ext);
    }
    EXPECT_EQ(r.get(5), 5u);
    EXPECT_EQ(r.get(1), 0u);
  }
  PictureContext ctx;
  ctx.vertical_size = 2800;
  SliceState st;
  BitWriter bw;
  SliceHeader h;
  h.mb_row = 175;
  EXPECT_THROW(write_slice_header(bw, ctx, st, h), WriterError);
}

TEST(Headers, PictureDisplayOffsetCount) {
  EXPECT_EQ(frame_centre_offset_count(1, 3, 1, 1), 3);
  EXPECT_EQ(frame_centre_offset_count(1, 3, 1, 0), 2);
  EXPECT_EQ(frame_centre_offset_count(1, 3, 0, 1), 1);
  EXPECT_EQ(frame_centre_offset_count(0, 1, 1, 1), 1);
  EXPECT_EQ(frame_centre_offset_count(0, 3, 1, 0), 3);
  EXPECT_EQ(frame_centre_offset_count(0, 3, 0, 0), 2);
}

// ---------------------------------------------------------------------------
// Multiplexer: an independent walk over the system layer gets the video back
// and sees the requested packet forms.

namespace {

struct Demuxed {
  std::vector<uint8_t> video;
  int packs = 0, system_headers = 0, padding = 0, audio = 0, other_video = 0, end_codes = 0;
  int ts_none = 0, ts_pts = 0, ts_pts_dts = 0, std_fields = 0, max_stuffing = 0;
  int pack_stuffing = -1, pes_stuffing_seen = 0, split_start_codes = 0;
};

Demuxed demux(const std::vector<uint8_t> &s) {
  Demuxed d;
  size_t i = 0;
  auto u16 = [&](size_t p) { return static_cast<size_t>(s.at(p) << 8 | s.at(p + 1)); };
  while (i + 4 <= s.size()) {
    EXPECT_TRUE(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) << "lost sync at " << i;
    if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) break;
    uint8_t id = s[i + 3];
    i += 4;
    if (id == 0xB9) {
      ++d.end_codes;
      continue;
    }
    if (id == 0xBA) {
      ++d.packs;
      if ((s[i] >> 6) == 1) {  // MPEG-2 pack header
        d.pack_stuffing = s[i + 9] & 7;
        i += 10 + static_cast<size_t>(s[i + 9] & 7);
      } else {
        i += 8;
      }
      continue;
    }
    size_t len = u16(i);
    i += 2;
    size_t end = i + len;
    if (id == 0xBB) ++d.system_headers;
    if (id == 0xBE) ++d.padding;
    if (id == 0xC0) ++d.audio;
    if (id == 0xE1) ++d.other_video;
    if (id == 0xE0) {
      size_t p = i;
      if ((s[p] >> 6) == 2) {  // MPEG-2 PES header
        int flags = s[p + 1] >> 6;
        size_t h = s[p + 2];
        if (flags == 0) ++d.ts_none;
        if (flags == 2) ++d.ts_pts;
        if (flags == 3) ++d.ts_pts_dts;
        size_t ts = flags == 2 ? 5 : flags == 3 ? 10 : 0;
        if (h > ts) ++d.pes_stuffing_seen;
        p += 3 + h;
      } else {
        int stuffing = 0;
        while (s[p] == 0xFF) ++p, ++stuffing;
        d.max_stuffing = std::max(d.max_stuffing, stuffing);
        if ((s[p] >> 6) == 1) ++d.std_fields, p += 2;
        if ((s[p] >> 4) == 3) ++d.ts_pts_dts, p += 10;
        else if ((s[p] >> 4) == 2) ++d.ts_pts, p += 5;
        else if (s[p] == 0x0F) ++d.ts_none, p += 1;
        else ADD_FAILURE() << "bad time-stamp byte";
      }
      // a payload ending inside a start code prefix
      if (end - p >= 1 && s[end - 1] == 0) ++d.split_start_codes;
      else if (end - p >= 1 && s[end - 1] == 1 && end - p >= 3 && s[end - 2] == 0 && s[end - 3] == 0) ++d.split_start_codes;
      d.video.insert(d.video.end(), s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(end));
    }
    i = end;
  }
  return d;
}

}  // namespace

TEST(Mux, Mpeg1SystemStreamWithEveryPacketForm) {
  std::vector<uint8_t> video = make_m1_fullpel();
  MuxOptions o;
  o.payload_sizes = {7, 100, 2, 333, 1};
  o.split_start_codes = true;
  o.mpeg1_stuffing = 3;
  o.timestamps = {TS_PTS, TS_PTS_DTS};
  o.packets_per_pack = 3;
  o.padding_every = 3;
  o.audio_every = 4;
  o.other_video_every = 5;
  o.other_video = make_m1_stuffing();
  Demuxed d = demux(mux_video(video, o));
  EXPECT_EQ(d.video, video);
  EXPECT_EQ(d.end_codes, 1);
  EXPECT_EQ(d.system_headers, 1);
  EXPECT_GT(d.packs, 1);
  EXPECT_GT(d.padding, 0);
  EXPECT_GT(d.audio, 0);
  EXPECT_GT(d.other_video, 0);
  EXPECT_GT(d.ts_none, 0);
  EXPECT_GT(d.ts_pts, 0);  // B pictures
  EXPECT_GT(d.ts_pts_dts, 0);
  EXPECT_GT(d.std_fields, 0);
  EXPECT_EQ(d.max_stuffing, 3);
  EXPECT_GT(d.split_start_codes, 0);
}

TEST(Mux, Mpeg2ProgramStream) {
  std::vector<uint8_t> video = make_m2_field_tff();
  MuxOptions o;
  o.mpeg2 = true;
  o.payload_sizes = {5, 3000, 64, 2};
  o.split_start_codes = true;
  o.pack_stuffing = 3;
  o.pes_header_stuffing = 2;
  o.timestamps = {TS_PTS_DTS, TS_PTS};
  o.padding_every = 2;
  o.padding_size = 3000;
  o.end_code = false;
  Demuxed d = demux(mux_video(video, o));
  EXPECT_EQ(d.video, video);
  EXPECT_EQ(d.end_codes, 0);
  EXPECT_EQ(d.pack_stuffing, 3);
  EXPECT_GT(d.pes_stuffing_seen, 0);
  EXPECT_GT(d.ts_none, 0);
  EXPECT_GT(d.ts_pts_dts, 0);
  EXPECT_GT(d.split_start_codes, 0);
  EXPECT_GT(d.padding, 0);
}

// ---------------------------------------------------------------------------
// Committed fixtures are exactly what the generators write now.

TEST(Fixtures, CommittedFilesMatchTheGenerators) {
  for (const Fixture &f : fixtures()) {
    std::string path = std::string(WRITER_FIXTURES) + "/" + f.name + "." + f.extension;
    std::vector<uint8_t> committed = read_file(path);
    ASSERT_FALSE(committed.empty()) << path << " missing: run make_writer_fixtures.sh";
    EXPECT_TRUE(committed == f.make()) << f.name << " differs from its generator";
    if (f.expected) {
      std::vector<uint8_t> exp = read_file(std::string(WRITER_FIXTURES) + "/" + f.name + ".expected.yuv");
      EXPECT_TRUE(exp == f.expected()) << f.name << ".expected.yuv differs";
    }
  }
}

TEST(Fixtures, ManifestListsEveryFixture) {
  std::vector<uint8_t> m = read_file(std::string(WRITER_FIXTURES) + "/manifest.txt");
  std::string text(m.begin(), m.end());
  for (const Fixture &f : fixtures())
    EXPECT_NE(text.find(std::string("\n") + f.name + "." + f.extension + " |"), std::string::npos) << f.name;
}

// ---------------------------------------------------------------------------
// ffmpeg reads what the writer writes (skipped without ffmpeg).

TEST(Ffmpeg, ElementaryStreamsParseAndDecodeCleanly) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Fixture &f : fixtures()) {
    if (std::string(f.extension) == "mpg" || !f.ffmpeg_decodes) continue;
    std::string path = temp_path(std::string(f.name) + "." + f.extension);
    write_file(path, f.make());
    std::string err;
    if (std::string(f.extension) == "m2v" && f.ffmpeg_traces) {
      int rc = run("ffmpeg -nostdin -v error -i " + path + " -c:v copy -bsf:v trace_headers -f null - >/dev/null", err);
      EXPECT_EQ(rc, 0) << f.name;
      EXPECT_EQ(err, "") << f.name;
    }
    int rc = run("ffmpeg -nostdin -v error -i " + path + " -f null -", err);
    EXPECT_EQ(rc, 0) << f.name;
    EXPECT_EQ(err, "") << f.name;
    std::remove(path.c_str());
  }
}

TEST(Ffmpeg, SystemStreamsDemultiplexToTheElementaryStream) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Fixture &f : fixtures()) {
    if (std::string(f.extension) != "mpg") continue;
    std::vector<uint8_t> muxed = f.make();
    std::string path = temp_path(std::string(f.name) + ".mpg"), out = temp_path(std::string(f.name) + ".es");
    write_file(path, muxed);
    std::string err;
    int rc = run("ffmpeg -nostdin -v error -i " + path + " -map 0:i:0x1e0 -c:v copy -f mpeg2video -y " + out, err);
    EXPECT_EQ(rc, 0) << f.name;
    EXPECT_EQ(err, "") << f.name;
    EXPECT_TRUE(read_file(out) == demux(muxed).video) << f.name;
    rc = run("ffmpeg -nostdin -v error -i " + path + " -f null -", err);
    EXPECT_EQ(err, "") << f.name;
    std::remove(path.c_str());
    std::remove(out.c_str());
  }
}

TEST(Ffmpeg, ExactExpectedFramesMatchFfmpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Fixture &f : fixtures()) {
    if (!f.expected || !f.ffmpeg_decodes) continue;
    std::string path = temp_path(std::string(f.name) + "." + f.extension), out = temp_path("frames.yuv");
    write_file(path, f.make());
    std::string err;
    run("ffmpeg -nostdin -v error -i " + path + " -vsync passthrough -f rawvideo -y " + out, err);
    EXPECT_TRUE(read_file(out) == f.expected()) << f.name;
    std::remove(path.c_str());
    std::remove(out.c_str());
  }
}

// ---------------------------------------------------------------------------
// Vector coding checked against an independent decoder: an I picture of flat
// blocks, then P pictures whose vectors sit at the range limits (so their
// differences wrap) and use field prediction in a frame picture (halved
// vertical predictors); ffmpeg's luma must equal the prediction worked out
// here.

namespace {

int sample(const std::vector<uint8_t> &plane, int w, int x, int y, int hx, int hy, int line_step, int line0) {
  auto at = [&](int xx, int yy) { return static_cast<int>(plane[static_cast<size_t>((line0 + yy * line_step) * w + xx)]); };
  int a = at(x, y);
  if (hx && hy) return (a + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1) + 2) >> 2;
  if (hx) return (a + at(x + 1, y) + 1) >> 1;
  if (hy) return (a + at(x, y + 1) + 1) >> 1;
  return a;
}

}  // namespace

TEST(Ffmpeg, VectorsAtTheRangeLimitsAndFieldVectorsPredictAsModelled) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  Gen g;
  g.sequence(96, 64, 1, true, 0);
  g.gop(1);
  PicOpts o;
  o.frame_pred_frame_dct = 0;
  o.progressive_frame = 0;
  o.f_code[0][0] = 1;
  o.f_code[0][1] = 1;
  auto i = g.picture(1, 0, o);
  auto intra = [&](int x, int y) { return dc_macroblock(i, x, y, 3); };
  motion_picture(g, i, intra);
  std::vector<uint8_t> ref = render_dc_picture(g, i, intra);
  ref.resize(96 * 64);  // luma only
  const int W = 96;

  // P1: frame prediction, horizontal vectors alternating between +15 and -16
  // half samples where the picture allows, vertical ones +-7.
  auto p1 = g.picture(2, 1, o);
  Vector v1[4][6];
  std::vector<uint8_t> out1(ref.size());
  motion_picture(g, p1, [&](int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD;
    mb.motion_type = MT_FRAME;
    const int xs[] = {(x & 1) ? -16 : 15, (x & 1) ? -15 : 14, (x & 1) ? 15 : -16, 0};
    const int ys[] = {(y & 1) ? -7 : 7, (y & 1) ? 7 : -7, 0};
    for (int a : xs)
      for (int b : ys)
        if (!frame_vector_ok(g, x, y, mb.mv[0][0]) || (mb.mv[0][0].x == 0 && mb.mv[0][0].y == 0)) mb.mv[0][0] = {a, b};
    if (!frame_vector_ok(g, x, y, mb.mv[0][0])) mb.mv[0][0] = {};
    v1[y][x] = mb.mv[0][0];
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        Vector v = v1[y][x];
        out1[static_cast<size_t>((y * 16 + r) * W + x * 16 + c)] = static_cast<uint8_t>(
            sample(ref, W, x * 16 + c + (v.x >> 1), y * 16 + r + (v.y >> 1), v.x & 1, v.y & 1, 1, 0));
      }
    return mb;
  });

  // P2 from P1: field prediction, each field from a chosen field of P1.
  auto p2 = g.picture(2, 2, o);
  std::vector<uint8_t> out2(ref.size());
  motion_picture(g, p2, [&](int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD;
    mb.motion_type = MT_FIELD;
    for (int r = 0; r < 2; ++r) {
      mb.field_select[0 + r][0] = (x + y + r) & 1;
      mb.mv[r][0] = pick_vector(x * 7 + y * 3 + r, 15, [&](Vector v) { return field_in_frame_vector_ok(g, x, y, v); });
      Vector v = mb.mv[r][0];
      int sel = mb.field_select[r][0];
      for (int k = 0; k < 8; ++k)
        for (int c = 0; c < 16; ++c) {
          int field_row = y * 8 + k;
          out2[static_cast<size_t>((2 * field_row + r) * W + x * 16 + c)] = static_cast<uint8_t>(
              sample(out1, W, x * 16 + c + (v.x >> 1), field_row + (v.y >> 1), v.x & 1, v.y & 1, 2, sel));
        }
    }
    return mb;
  });
  g.end();

  std::string path = temp_path("model.m2v"), out = temp_path("model.yuv");
  write_file(path, g.bytes());
  std::string err;
  run("ffmpeg -nostdin -v error -i " + path + " -vsync passthrough -f rawvideo -y " + out, err);
  EXPECT_EQ(err, "");
  std::vector<uint8_t> frames = read_file(out);
  const size_t frame_size = 96 * 64 * 3 / 2;
  ASSERT_EQ(frames.size(), 3 * frame_size);
  std::vector<uint8_t> y0(frames.begin(), frames.begin() + 96 * 64);
  std::vector<uint8_t> y1(frames.begin() + frame_size, frames.begin() + frame_size + 96 * 64);
  std::vector<uint8_t> y2(frames.begin() + 2 * frame_size, frames.begin() + 2 * frame_size + 96 * 64);
  EXPECT_TRUE(y0 == ref);
  EXPECT_TRUE(y1 == out1);
  EXPECT_TRUE(y2 == out2);
  std::remove(path.c_str());
  std::remove(out.c_str());
}

// ---------------------------------------------------------------------------
// Two-layer syntax

TEST(Layers, DataPartitioningSplitsAtThePriorityBreakpoint) {
  PictureContext ctx;
  ctx.picture_coding_type = 2;
  ctx.f_code[0][0] = ctx.f_code[0][1] = 1;
  ctx.data_partitioning = true;
  Macroblock mb;
  mb.type = MB_FORWARD | MB_PATTERN;
  mb.mv[0][0] = {1, 0};
  mb.blocks = residual_blocks(ctx, 0x01, 1);  // block 0: run 0 level 1 (first code "1s")
  // increment 1; type "Fwd, Coded" 1, vector (010)(1); block 0 is bit 5 of
  // the pattern: 32 = 1010; first coefficient 1 0; end of block 10
  const std::string inc = "1", modes = "1" "010" "1", pattern = "1010", coef = "10", eob = "10";
  struct Case {
    int pb;
    std::string base, enh;
  } cases[] = {{1, "", inc + modes + pattern + coef + eob},
               {2, inc, modes + pattern + coef + eob},
               {3, inc + modes, pattern + coef + eob},
               {10, inc + modes + pattern, coef + eob},
               {64, inc + modes + pattern + coef, eob},
               {65, inc + modes + pattern + coef + eob, ""}};
  for (const Case &c : cases) {
    SliceState st;
    st.reset(ctx);
    BitWriter base, enh, full;
    write_macroblock_partitioned(base, enh, c.pb, ctx, st, mb);
    EXPECT_EQ(bits_of(base), c.base) << c.pb;
    EXPECT_EQ(bits_of(enh), c.enh) << c.pb;
    SliceState fst;
    fst.reset(ctx);
    write_macroblock(full, ctx, fst, mb);
    EXPECT_EQ(bits_of(full), c.base + c.enh);
  }
}

TEST(Layers, IntraBlockDcFollowsThePartition) {
  PictureContext ctx;
  ctx.data_partitioning = true;
  Macroblock mb = dc_macroblock(ctx, 0, 0, 1);
  SliceState st;
  st.reset(ctx);
  BitWriter base, enh;
  write_macroblock_partitioned(base, enh, 64, ctx, st, mb);  // no AC codes: whole blocks stay in the base
  EXPECT_EQ(enh.bit_position(), 0u);
  st.reset(ctx);
  BitWriter base2, enh2;
  write_macroblock_partitioned(base2, enh2, 63, ctx, st, mb);  // below 64: blocks, DC included, in the enhancement
  EXPECT_EQ(bits_of(base2), "1" "1");  // increment, macroblock_type
  EXPECT_EQ(enh2.bit_position() + 2, base.bit_position());
}

TEST(Layers, SnrEnhancementMacroblocks) {
  PictureContext ctx;
  ctx.snr = true;
  SliceState st;
  st.reset(ctx);
  BitWriter bw;
  Macroblock a;
  a.type = MB_PATTERN;
  a.blocks = residual_blocks(ctx, 0x01, 1);
  write_macroblock(bw, ctx, st, a);
  Macroblock b;
  b.type = MB_PATTERN | MB_QUANT;
  b.quantiser_scale_code = 9;
  b.increment = 2;
  b.blocks = residual_blocks(ctx, 0x20, -2);
  write_macroblock(bw, ctx, st, b);
  Macroblock c;
  c.type = 0;
  write_macroblock(bw, ctx, st, c);
  EXPECT_EQ(bits_of(bw), "1" "1" "1010" "10" "10"            // pattern, block 0: 1 0, EOB
                         "011" "01" "01001" "01011" "01000" "10"  // inc 2, pattern+quant, q 9, block 5: +2
                         "1" "001");                        // coded without pattern
}
