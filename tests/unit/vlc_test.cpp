// Macroblock-level variable-length codes: every code of every list decoded
// through the bit reader, every peek value of every decoder, the invalid
// codes and their messages, and the traces.
#include <gtest/gtest.h>

#include <string>

#include "motion/motion.h"
#include "picture/getpic_internal.h"
#include "vlc_test_bits.h"

namespace {

// ---------------------------------------------------------------------------
// macroblock_type
// ---------------------------------------------------------------------------

struct Type_Case {
  const char *name;
  int picture_type;
  int spatial;
  // Nonzero makes Select() set SCALE_SNR. The three cases that use it expect the SNR table
  // whatever the picture type, and even when the spatial flag is set as well.
  int snr;
  const VLC_code *rows;
  // Row count of the table behind rows, kept here because the pointer no longer knows the size of
  // the array.
  int count;
  // The peek test runs through 1 << peek patterns, so this must be no smaller than the longest
  // code of the table. A longer code could not match as a prefix and its pattern would be expected
  // to be invalid.
  int peek;  // bits the decoder peeks
};

// Takes the table by reference to an array so that N, and with it the count, comes from the table
// itself. A table that gains or loses a row needs no change here, and a bare pointer does not
// compile.
template <std::size_t N>
Type_Case Type(const char *name, int pct, int spatial, int snr, const VLC_code (&rows)[N],
               int peek) {
  return {name, pct, spatial, snr, rows, static_cast<int>(N), peek};
}

const Type_Case type_cases[] = {
    Type("P", PCT_P, 0, 0, P_macroblock_type_codes, 6),
    Type("B", PCT_B, 0, 0, B_macroblock_type_codes, 6),
    Type("I spatial", PCT_I, 1, 0, I_Spatial_macroblock_type_codes, 4),
    Type("P spatial", PCT_P, 1, 0, P_Spatial_macroblock_type_codes, 7),
    Type("B spatial", PCT_B, 1, 0, B_Spatial_macroblock_type_codes, 9),
    Type("SNR in a P picture", PCT_P, 0, 1, SNR_macroblock_type_codes, 3),
    Type("SNR in a B picture", PCT_B, 0, 1, SNR_macroblock_type_codes, 3),
    Type("SNR in an I picture, spatial flag set", PCT_I, 1, 1, SNR_macroblock_type_codes, 3),
};

// Sets the globals by which Get_macroblock_type() picks its table. It writes the three of them for
// each case, also when the value is 0, so that no choice of the case before stays in force.
void Select(const Type_Case &t) {
  picture_coding_type = t.picture_type;
  base.spatial_extension_present = t.spatial;
  base.scalable_mode = t.snr ? SCALE_SNR : 0;
}

TEST_F(VlcTest, EveryMacroblockTypeCodeDecodes) {
  for (const Type_Case &t : type_cases)
    for (int k = 0; k < t.count; ++k)
      for (char filler : {'0', '1'}) {
        const VLC_code &row = t.rows[k];
        SCOPED_TRACE(std::string(t.name) + " code " + row.bits + " filler " + filler);
        Select(t);
        // The code is followed once by zeros and once by ones. If the decoder let bits behind the
        // code influence the value or the length, one of the two fillers would show it.
        Load(std::string(row.bits) + Fill(filler));
        Fault_Flag = 0;
        EXPECT_EQ(Get_macroblock_type(), row.value);
        EXPECT_EQ(Consumed(), Length(row.bits));
        EXPECT_EQ(Fault_Flag, 0);
      }
}

// Every peek value: a code that is a prefix decodes and is consumed alone;
// anything else is invalid, consumes nothing and returns 0.
TEST_F(VlcTest, EveryMacroblockTypePeekDecodesOrIsRefused) {
  // Keeps the message of each invalid pattern out of the test output. Fault_Flag is still raised
  // when quiet, and the test relies on that.
  Quiet_Flag = 1;
  for (const Type_Case &t : type_cases) {
    int invalid = 0;
    for (unsigned c = 0; c < (1u << t.peek); ++c) {
      const std::string bits = Binary(c, t.peek);
      SCOPED_TRACE(std::string(t.name) + " peek " + bits);
      const VLC_code *row = nullptr;
      // Looks for the code that begins the pattern, independently of the decoder's own tables.
      // With the P table, for example, the peek is 6 bits and the code 1 matches the 32 patterns
      // that start with a 1, each of which must consume a single bit.
      for (int k = 0; k < t.count && row == nullptr; ++k)
        if (bits.compare(0, std::strlen(t.rows[k].bits), t.rows[k].bits) == 0) row = &t.rows[k];
      Select(t);
      Load(bits + Fill('1'));
      Fault_Flag = 0;
      const int value = Get_macroblock_type();
      if (row != nullptr) {
        EXPECT_EQ(value, row->value);
        EXPECT_EQ(Consumed(), Length(row->bits));
        EXPECT_EQ(Fault_Flag, 0);
      } else {
        ++invalid;
        EXPECT_EQ(value, 0);
        EXPECT_EQ(Consumed(), 0);
        EXPECT_EQ(Fault_Flag, 1);
      }
    }
    // Each table must leave at least one pattern without a code, or the branch for refused codes
    // would not have run for this case.
    EXPECT_GT(invalid, 0) << t.name;
  }
}

TEST_F(VlcTest, InvalidMacroblockTypeWarnsAndLeavesTheBits) {
  picture_coding_type = PCT_P;
  Load("000000" + Fill('1'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Get_macroblock_type(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid macroblock_type code\n");
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_EQ(Consumed(), 0);
  EXPECT_EQ(Show_Bits(7), 1u);  // 000000 then the filler

  // Second half: the same kind of failure with Quiet_Flag set, in a B picture with the spatial
  // extension. The text disappears, but the fault, the 0 and the unmoved read position stay.
  Quiet_Flag = 1;
  // The first call left the flag at 1, so it is cleared to make the check below speak for the
  // second call.
  Fault_Flag = 0;
  picture_coding_type = PCT_B;
  base.spatial_extension_present = 1;
  Load("000000111" + Fill('1'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Get_macroblock_type(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_EQ(Consumed(), 0);
}

TEST_F(VlcTest, IntraMacroblockTypeReadsBitByBit) {
  picture_coding_type = PCT_I;
  // Here an invalid code is not left in the stream as with the table-driven types. 00 consumes its
  // two bits and returns the same value as 01, so that Fault_Flag and the message are what tells
  // them apart.
  const struct {
    const char *bits;
    int value, consumed, fault;
    const char *output;
  } cases[] = {
      {"1", MBTYPE_INTRA, 1, 0, ""},
      {"01", MBTYPE_QUANT | MBTYPE_INTRA, 2, 0, ""},
      {"00", MBTYPE_QUANT | MBTYPE_INTRA, 2, 1, "Invalid macroblock_type code\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    Load(std::string(c.bits) + Fill('0'));
    Fault_Flag = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_macroblock_type(), c.value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(Consumed(), c.consumed);
    EXPECT_EQ(Fault_Flag, c.fault);
  }
}

TEST_F(VlcTest, DPictureMacroblockTypeIsAlwaysIntra) {
  picture_coding_type = PCT_D;
  Load("1" + Fill('0'));
  EXPECT_EQ(Get_macroblock_type(), MBTYPE_INTRA);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(Consumed(), 1);

  // A 0 in place of the expected 1 raises the fault, yet the bit is consumed and the type is still
  // intra.
  Load("0" + Fill('1'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Get_macroblock_type(), MBTYPE_INTRA);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid macroblock_type code\n");
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_EQ(Consumed(), 1);
}

TEST_F(VlcTest, UnknownPictureTypeIsReportedEvenWhenQuiet) {
  Quiet_Flag = 1;
  // Values that are none of the I, P, B and D types. The decoder prints its message in spite of
  // Quiet_Flag, takes no bits and leaves Fault_Flag at 0, unlike the case of an invalid code.
  for (int pct : {0, 5, 7}) {
    picture_coding_type = pct;
    Load(Fill('1'));
    Fault_Flag = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_macroblock_type(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Get_macroblock_type(): unrecognized picture coding type\n");
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Consumed(), 0);
  }
}

// ---------------------------------------------------------------------------
// macroblock_address_increment
// ---------------------------------------------------------------------------

TEST_F(VlcTest, EveryAddressIncrementCodeDecodes) {
  for (const VLC_code &row : macroblock_address_increment_codes)
    for (char filler : {'0', '1'}) {
      SCOPED_TRACE(std::string(row.bits) + " filler " + filler);
      const std::string code = row.bits;
      // Escape (worth 33) and stuffing (worth 0) do not end the decoding. The 1 appended for them
      // is an increment of 1, so the escape gives 33 + 1 = 34 and the stuffing 0 + 1 = 1, each
      // with one bit more than its own 11.
      const bool prefix_code = code == "00000001000" || code == "00000001111";
      // The escape and stuffing codes need an increment after them.
      Load(code + (prefix_code ? "1" : "") + Fill(filler));
      Fault_Flag = 0;
      EXPECT_EQ(Get_macroblock_address_increment(), row.value + (prefix_code ? 1 : 0));
      EXPECT_EQ(Consumed(), Length(row.bits) + (prefix_code ? 1 : 0));
      EXPECT_EQ(Fault_Flag, 0);
    }
}

TEST_F(VlcTest, EveryAddressIncrementPeekDecodesOrIsRefused) {
  Quiet_Flag = 1;
  for (unsigned c = 0; c < 2048; ++c) {
    const std::string bits = Binary(c, 11);
    SCOPED_TRACE(bits);
    const VLC_code *row = Prefix_Row<VLC_code>(macroblock_address_increment_codes, bits);
    // The extra 1 matters to the escape and the stuffing, which go on to read an increment after
    // the 11 bits. For the other patterns it lies behind the code and must stay unread.
    Load(bits + "1" + Fill('0'));
    Fault_Flag = 0;
    const int value = Get_macroblock_address_increment();
    if (row == nullptr) {
      // The value for an invalid increment is 1, not the 0 that the other decoders here return, so
      // a caller has to look at Fault_Flag to tell it from the valid code 1.
      EXPECT_EQ(value, 1);
      EXPECT_EQ(Fault_Flag, 1);
      EXPECT_EQ(Consumed(), 0);
    } else if (c == 8 || c == 15) {  // escape, stuffing: then the 1
      EXPECT_EQ(value, row->value + 1);
      EXPECT_EQ(Consumed(), 12);
    } else {
      EXPECT_EQ(value, row->value);
      EXPECT_EQ(Consumed(), Length(row->bits));
      EXPECT_EQ(Fault_Flag, 0);
    }
  }
}

TEST_F(VlcTest, AddressIncrementEscapesAndStuffing) {
  // Blanks in the strings are for the reader and do not count as bits. The fourth row adds 33 + 0
  // + 33 + 0 + 3 = 69 and takes 4 * 11 + 3 = 47 bits. In the last row the 33 of the escape is
  // dropped: the result is 1, though the 11 bits of the escape stay consumed.
  const struct {
    const char *bits;
    int value, consumed, fault;
  } cases[] = {
      {"00000001000 00000001000 1", 67, 23, 0},
      {"00000001111 011", 2, 14, 0},
      {"00000011000", 33, 11, 0},
      {"00000001000 00000001111 00000001000 00000001111 010", 69, 47, 0},
      {"00000001000 00000011000", 66, 22, 0},
      {"00000000000", 1, 0, 1},
      {"00000001000 00000001001", 1, 11, 1},  // the escape is taken, then a bad code
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    Load(std::string(c.bits) + Fill('0'));
    Fault_Flag = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Get_macroblock_address_increment(), c.value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              c.fault ? "Invalid macroblock_address_increment code\n" : "");
    EXPECT_EQ(Consumed(), c.consumed);
    EXPECT_EQ(Fault_Flag, c.fault);
  }
}

// A very long run of escapes (more than any picture has macroblocks) keeps
// the increment far above every address limit without overflowing.
TEST_F(VlcTest, EndlessEscapesDoNotOverflow) {
  const int escapes = 200000;
  std::string bits;
  bits.reserve(static_cast<size_t>(escapes) * 11 + 80);
  for (int k = 0; k < escapes; ++k) bits += "00000001000";
  Load(bits + "1" + Fill('0'));
  const int value = Get_macroblock_address_increment();
  // The escapes add up to 200000 * 33 = 6600000, above 1 << 22 = 4194304. Checking a lower bound
  // leaves the decoder free to stop adding at some limit, as long as that limit is not below 1 <<
  // 22.
  EXPECT_GE(value, 1 << 22);
  EXPECT_EQ(Fault_Flag, 0);
}

// ---------------------------------------------------------------------------
// coded_block_pattern
// ---------------------------------------------------------------------------

TEST_F(VlcTest, EveryCodedBlockPatternCodeDecodes) {
  for (const VLC_code &row : coded_block_pattern_codes)
    for (char filler : {'0', '1'}) {
      SCOPED_TRACE(std::string(row.bits) + " filler " + filler);
      Load(std::string(row.bits) + Fill(filler));
      EXPECT_EQ(Get_coded_block_pattern(), row.value);
      EXPECT_EQ(Consumed(), Length(row.bits));
      EXPECT_EQ(Fault_Flag, 0);
    }
}

TEST_F(VlcTest, EveryCodedBlockPatternPeekDecodesOrIsRefused) {
  Quiet_Flag = 1;
  for (unsigned c = 0; c < 512; ++c) {
    const std::string bits = Binary(c, 9);
    SCOPED_TRACE(bits);
    const VLC_code *row = Prefix_Row<VLC_code>(coded_block_pattern_codes, bits);
    Load(bits + Fill('1'));
    Fault_Flag = 0;
    const int value = Get_coded_block_pattern();
    if (row == nullptr) {
      // Nine zeros are the one pattern without a code, so the other 511 must each find a row.
      EXPECT_EQ(c, 0u);
      EXPECT_EQ(value, 0);
      EXPECT_EQ(Fault_Flag, 1);
      EXPECT_EQ(Consumed(), 0);
    } else {
      EXPECT_EQ(value, row->value);
      EXPECT_EQ(Consumed(), Length(row->bits));
      EXPECT_EQ(Fault_Flag, 0);
    }
  }
}

// The pattern 0 has a valid code, 000000001, and an invalid code returns 0 too. The two differ in
// the fault and in the bits consumed: 9 for the valid code, none for the invalid one.
TEST_F(VlcTest, CodedBlockPatternCases) {
  const struct {
    const char *bits;
    int value, consumed;
  } cases[] = {{"000000001", 0, 9}, {"111", 60, 3}, {"01011", 1, 5}};
  for (const auto &c : cases) {
    Load(std::string(c.bits) + Fill('1'));
    EXPECT_EQ(Get_coded_block_pattern(), c.value) << c.bits;
    EXPECT_EQ(Consumed(), c.consumed) << c.bits;
  }
  Load("000000000" + Fill('1'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Get_coded_block_pattern(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid coded_block_pattern code\n");
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_EQ(Consumed(), 0);
}

// ---------------------------------------------------------------------------
// motion_code and dmvector
// ---------------------------------------------------------------------------

TEST_F(VlcTest, EveryMotionCodeDecodesWithItsSign) {
  for (const VLC_code &row : motion_code_codes)
    for (int sign : {0, 1})
      for (char filler : {'0', '1'}) {
        // The code for 0 stands alone, so both rounds of the sign loop load the same bits for it
        // and expect 0. For other values the sign bit follows the code, a 1 meaning negative, and
        // adds one to the length.
        const bool zero = row.value == 0;  // no sign bit follows
        SCOPED_TRACE(std::string(row.bits) + " sign " + char('0' + sign) + " filler " + filler);
        Load(std::string(row.bits) + (zero ? "" : (sign ? "1" : "0")) + Fill(filler));
        EXPECT_EQ(Get_motion_code(), sign && !zero ? -row.value : row.value);
        EXPECT_EQ(Consumed(), Length(row.bits) + (zero ? 0 : 1));
        EXPECT_EQ(Fault_Flag, 0);
      }
}

TEST_F(VlcTest, EveryMotionCodePeekDecodesOrIsRefused) {
  Quiet_Flag = 1;
  for (unsigned c = 0; c < 512; ++c) {
    // The leading 0 excludes the code 1 for the value 0, so a row found here has a sign bit after
    // it. The 9 bits behind the 0 then reach to the end of the longest codes, which have 10 bits.
    const std::string bits = std::string("0").append(Binary(c, 9));
    SCOPED_TRACE(bits);
    const VLC_code *row = Prefix_Row<VLC_code>(motion_code_codes, bits);
    // The sign bit is whatever follows the code; fill with ones after the peek.
    Load(bits + Fill('1'));
    Fault_Flag = 0;
    const int value = Get_motion_code();
    if (row == nullptr) {
      // The smallest valid pattern is 0000001100, which is c = 12 and the code for 16. A pattern
      // that finds no row must lie below it.
      EXPECT_LT(c, 12u);
      EXPECT_EQ(value, 0);
      EXPECT_EQ(Fault_Flag, 1);
      // The decoder takes the first bit before it looks at the rest, so an invalid code costs one
      // bit here, where the table-driven macroblock types cost none.
      EXPECT_EQ(Consumed(), 1);  // the leading 0 only
    } else {
      const int len = Length(row->bits);
      // The sign is the bit right after the code. For a short code it lies within the pattern; for
      // a 10-bit code it is the first bit of the filler, which is why the filler is appended again
      // before indexing.
      const char sign = (bits + Fill('1'))[static_cast<size_t>(len)];
      EXPECT_EQ(value, sign == '1' ? -row->value : row->value);
      EXPECT_EQ(Consumed(), len + 1);
      EXPECT_EQ(Fault_Flag, 0);
    }
  }
}

TEST_F(VlcTest, MotionCodeCases) {
  Load("1" + Fill('0'));
  EXPECT_EQ(Get_motion_code(), 0);
  EXPECT_EQ(Consumed(), 1);

  Load("0000001100 1" + Fill('0'));
  EXPECT_EQ(Get_motion_code(), -16);
  EXPECT_EQ(Consumed(), 11);

  // The message quotes these two globals, so they get distinct values that show if they are
  // swapped or not printed.
  global_MBA = 17;
  global_pic = 4;
  Load("0000000111" + Fill('1'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(Get_motion_code(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid motion_vector code (MBA 17, pic 4)\n");
  EXPECT_EQ(Fault_Flag, 1);
  EXPECT_EQ(Consumed(), 1);
}

// The codes 0, 10 and 11 cover whatever the stream can start with, so there is no invalid code to
// test. The sign is part of the code and no separate bit follows.
TEST_F(VlcTest, EveryDmvectorCodeDecodes) {
  for (const VLC_code &row : dmvector_codes)
    for (char filler : {'0', '1'}) {
      Load(std::string(row.bits) + Fill(filler));
      EXPECT_EQ(Get_dmvector(), row.value) << row.bits;
      EXPECT_EQ(Consumed(), Length(row.bits)) << row.bits;
    }
}

// ---------------------------------------------------------------------------
// DC differentials
// ---------------------------------------------------------------------------

struct Dc_Case {
  const char *name;
  const VLC_code *rows;
  int count;
  int peek;
  // Reads the size code and then that many bits, and returns the signed differential. The pointer
  // lets the tests below run the same checks on both decoders.
  int (*decode)();
};

// The row counts are written by hand and bound the loops over the tables, so they must follow the
// tables. The 12 rows stand for the sizes 0 to 11.
const Dc_Case dc_cases[] = {
    {"luminance", dct_dc_size_luminance_codes, 12, 9, Get_Luma_DC_dct_diff},
    {"chrominance", dct_dc_size_chrominance_codes, 12, 10, Get_Chroma_DC_dct_diff},
};

// The differential of size s written as its s bits: value for a set top bit,
// value - 2^s + 1 otherwise.
TEST_F(VlcTest, EveryDcSizeCodeDecodesWithItsBits) {
  for (const Dc_Case &t : dc_cases)
    for (int k = 0; k < t.count; ++k) {
      const VLC_code &row = t.rows[k];
      const int s = row.value;
      // The four ends of the two value ranges. For s = 3 they are 111 = 7, 000 = -7, 100 = 4 and
      // 011 = -4. For s = 0 no bits follow and each value is 0; the tests on s keep the shift and
      // the fill length from becoming -1.
      struct {
        std::string bits;
        int value;
      } diffs[] = {{Fill('1', s), (1 << s) - 1},
                   {Fill('0', s), -((1 << s) - 1)},
                   {s ? std::string("1").append(Fill('0', s - 1)) : "", s ? 1 << (s - 1) : 0},
                   {s ? std::string("0").append(Fill('1', s - 1)) : "", s ? -(1 << (s - 1)) : 0}};
      for (const auto &d : diffs)
        for (char filler : {'0', '1'}) {
          SCOPED_TRACE(std::string(t.name) + " " + row.bits + " " + d.bits + " filler " + filler);
          Load(std::string(row.bits) + d.bits + Fill(filler));
          EXPECT_EQ(t.decode(), d.value);
          EXPECT_EQ(Consumed(), Length(row.bits) + s);
        }
    }
}

TEST_F(VlcTest, EveryDcSizePeekDecodes) {
  for (const Dc_Case &t : dc_cases)
    for (unsigned c = 0; c < (1u << t.peek); ++c) {
      const std::string bits = Binary(c, t.peek);
      SCOPED_TRACE(std::string(t.name) + " " + bits);
      const VLC_code *row = nullptr;
      for (int k = 0; k < t.count && row == nullptr; ++k)
        if (bits.compare(0, std::strlen(t.rows[k].bits), t.rows[k].bits) == 0) row = &t.rows[k];
      // ASSERT and not EXPECT, because row is dereferenced below and the test has to stop on a
      // null pointer.
      ASSERT_NE(row, nullptr);  // no invalid size code exists
      Load(bits + Fill('1'));
      t.decode();
      // The size code and its differential bits must be consumed together. Those bits are the rest
      // of the pattern, continued by ones from the filler where it is too short, so the value is
      // not compared here.
      EXPECT_EQ(Consumed(), Length(row->bits) + row->value);
      EXPECT_EQ(Fault_Flag, 0);
    }
}

TEST_F(VlcTest, DcDifferentialCases) {
  // Worked values: 101 is luminance size 3, so 000 gives 0 - 8 + 1 = -7 and 011 gives 3 - 8 + 1 =
  // -4. The longest codes carry size 11, which makes 9 + 11 = 20 bits for luminance and 10 + 11 =
  // 21 for chrominance.
  const struct {
    int (*decode)();
    const char *bits;
    int value, consumed;
  } cases[] = {
      {Get_Luma_DC_dct_diff, "100", 0, 3},
      {Get_Luma_DC_dct_diff, "111111111 00000000000", -2047, 20},
      {Get_Luma_DC_dct_diff, "111111111 11111111111", 2047, 20},
      {Get_Chroma_DC_dct_diff, "1111111111 11111111111", 2047, 21},
      {Get_Chroma_DC_dct_diff, "1111111111 00000000000", -2047, 21},
      {Get_Luma_DC_dct_diff, "101 000", -7, 6},
      {Get_Luma_DC_dct_diff, "101 011", -4, 6},
      {Get_Luma_DC_dct_diff, "101 100", 4, 6},
      {Get_Luma_DC_dct_diff, "101 111", 7, 6},
      {Get_Chroma_DC_dct_diff, "00", 0, 2},
  };
  for (const auto &c : cases) {
    Load(std::string(c.bits) + Fill('1'));
    EXPECT_EQ(c.decode(), c.value) << c.bits;
    EXPECT_EQ(Consumed(), c.consumed) << c.bits;
  }
}

// ---------------------------------------------------------------------------
// Traces
// ---------------------------------------------------------------------------

// Without the trace the macroblock modes of P and B pictures and the
// components of a motion vector are taken from one look at the stream;
// with it, field by field through the reader. Every 11-bit beginning (all
// codes, the fields after them, the invalid codes) gives both the same
// values, bits consumed and fault.
struct Modes {
  // The start value -1 marks an output that was not written. If one path sets a field that the
  // other leaves alone, the comparison fails on it, unless the value set is itself -1.
  int type = -1, stwtype = -1, stwclass = -1, motion_type = -1, count = -1, format = -1, dmv = -1,
      mvscale = -1, dct_type = -1, consumed = -1, fault = -1;
  // The defaulted comparison takes in each member, so a field added later is compared without a
  // change here.
  bool operator==(const Modes &) const = default;
};

// Decodes the modes once from the start of bits and collects the outputs, the bits consumed and
// the fault. It loads the stream and clears the fault itself, so that two calls can be compared
// whatever ran before.
Modes Modes_Of(const std::string &bits, int trace) {
  Load(bits);
  Fault_Flag = 0;
  Trace_Flag = trace;
  Modes m;
  // The trace text is captured and thrown away; it would flood the test output over thousands of
  // patterns. Capturing ends before the flag is cleared, and the flag is cleared so that later
  // calls run without the trace.
  if (trace) testing::internal::CaptureStdout();
  macroblock_modes(&m.type, &m.stwtype, &m.stwclass, &m.motion_type, &m.count, &m.format, &m.dmv, &m.mvscale,
                   &m.dct_type);
  if (trace) testing::internal::GetCapturedStdout();
  Trace_Flag = 0;
  m.consumed = Consumed();
  m.fault = Fault_Flag;
  return m;
}

TEST_F(VlcTest, MacroblockModesFromOneLookEqualTheReader) {
  Quiet_Flag = 1;
  // The picture type, the structure and frame_pred_frame_dct decide which fields follow the type,
  // so the combinations are crossed: 2 * 2 * 2 * 2048 = 16384 inputs, each decoded both ways.
  for (int pct : {PCT_P, PCT_B})
    for (int structure : {PS_FRAME, PS_TOP_FIELD})
      for (int frame_dct : {0, 1})
        for (unsigned c = 0; c < 2048; ++c) {
          picture_coding_type = pct;
          picture_structure = structure;
          frame_pred_frame_dct = frame_dct;
          const std::string bits = Binary(c, 11) + Fill('1');
          SCOPED_TRACE(std::to_string(pct) + " " + std::to_string(structure) + " " + std::to_string(frame_dct) +
                       " " + bits.substr(0, 11));
          // The two calls may be evaluated in either order. That does no harm, since each one
          // reloads the stream and sets the flags it depends on.
          EXPECT_EQ(Modes_Of(bits, 0), Modes_Of(bits, 1));
        }
}

TEST_F(VlcTest, MotionVectorFromOneLookEqualsTheReader) {
  Quiet_Flag = 1;
  // Sizes from no residual bits up to 14, the length of the pattern placed after the first 11
  // bits. Beginnings below 1024 start with a 0 and are tried one by one; from 1024 on the first
  // bit is already the whole code for 0, so steps of 97 are enough there.
  for (int r_size : {0, 1, 3, 8, 14})
    for (int full_pel : {0, 1})
      for (unsigned c = 0; c < 2048; c += (c < 1024 ? 1 : 97)) {
        // the horizontal component c, then a residual pattern and a valid
        // vertical component (code 1: value 0)
        const std::string bits = Binary(c, 11) + "10110100110101" + "1" + Fill('0');
        SCOPED_TRACE(std::to_string(r_size) + " " + std::to_string(full_pel) + " " + bits.substr(0, 11));
        // Indexed by the trace flag, then by result: the horizontal prediction after the call, the
        // bits consumed and the fault.
        int got[2][3];
        for (int trace : {0, 1}) {
          Load(bits);
          Fault_Flag = 0;
          Trace_Flag = trace;
          // Declared inside the loop because motion_vector() updates PMV in place; the second run
          // must not start from the result of the first. Nonzero starting values make the
          // prediction count in the result.
          int PMV[2] = {7, -5}, dmvector[2] = {0, 0};
          if (trace) testing::internal::CaptureStdout();
          motion_vector(PMV, dmvector, r_size, r_size, 0, 0, full_pel);
          if (trace) testing::internal::GetCapturedStdout();
          Trace_Flag = 0;
          got[trace][0] = PMV[0];
          got[trace][1] = Consumed();
          got[trace][2] = Fault_Flag;
        }
        EXPECT_EQ(got[0][0], got[1][0]);
        EXPECT_EQ(got[0][1], got[1][1]);
        EXPECT_EQ(got[0][2], got[1][2]);
      }
}

TEST_F(VlcTest, TraceLinesOfMacroblockCodes) {
  Trace_Flag = 1;
  // The types in the spatial tables are printed in hexadecimal, as 3a shows, the plain ones in
  // decimal: 17 is MBTYPE_QUANT | MBTYPE_INTRA. The increment line joins the codes read and gives
  // the sum, 33 + 0 + 2 = 35. The empty string in the last row states that the DC decoder prints
  // no trace of its own.
  const struct {
    int (*decode)();
    int picture_type, spatial;
    const char *bits;
    const char *trace;
  } cases[] = {
      {Get_macroblock_type, PCT_P, 0, "1", "macroblock_type(P) (1): Fwd, Coded (10)\n"},
      {Get_macroblock_type, PCT_P, 0, "000001", "macroblock_type(P) (000001): Intra, Quant (17)\n"},
      {Get_macroblock_type, PCT_B, 0, "0011", "macroblock_type(B) (0011): Fwd, Coded (10)\n"},
      {Get_macroblock_type, PCT_B, 1, "000001101", "macroblock_type(B,spat) (000001101): 52\n"},
      {Get_macroblock_type, PCT_P, 1, "11", "macroblock_type(P,spat) (11): 3a\n"},
      {Get_macroblock_type, PCT_I, 1, "0001", "macroblock_type(I,spat) (0001): 40\n"},
      {Get_macroblock_type, PCT_I, 0, "01", "macroblock_type(I) (01): Intra, Quant (17)\n"},
      {Get_macroblock_type, PCT_I, 0, "00",
       "macroblock_type(I) Invalid macroblock_type code\n(01): Intra, Quant (17)\n"},
      {Get_macroblock_type, PCT_P, 0, "000000",
       "macroblock_type(P) (Invalid macroblock_type code\n"},
      {Get_coded_block_pattern, PCT_P, 0, "111", "coded_block_pattern_420 (111): 111100 (60)\n"},
      {Get_coded_block_pattern, PCT_P, 0, "000000001",
       "coded_block_pattern_420 (000000001): 000000 (0)\n"},
      {Get_macroblock_address_increment, PCT_P, 0, "1", "macroblock_address_increment (1): 1\n"},
      {Get_macroblock_address_increment, PCT_P, 0, "00000001000 00000001111 011",
       "macroblock_address_increment (00000001000 00000001111 011): 35\n"},
      {Get_macroblock_address_increment, PCT_P, 0, "00000011000",
       "macroblock_address_increment (00000011000): 33\n"},
      {Get_motion_code, PCT_P, 0, "1", "motion_code (0): 0\n"},
      {Get_motion_code, PCT_P, 0, "0000001100 1", "motion_code (0000011001): -16\n"},
      {Get_motion_code, PCT_P, 0, "01 0", "motion_code (10): 1\n"},
      {Get_motion_code, PCT_P, 0, "000011 1", "motion_code (000111): -4\n"},
      {Get_dmvector, PCT_P, 0, "11", "dmvector (11): -1\n"},
      {Get_dmvector, PCT_P, 0, "10", "dmvector (10): 1\n"},
      {Get_dmvector, PCT_P, 0, "0", "dmvector (0): 0\n"},
      {Get_Luma_DC_dct_diff, PCT_P, 0, "101 111", ""},
  };
  for (const auto &c : cases) {
    // These two settings choose the table for macroblock_type. The rows for the other decoders
    // carry PCT_P and 0 just to fill the fields.
    picture_coding_type = c.picture_type;
    base.spatial_extension_present = c.spatial;
    Load(std::string(c.bits) + Fill('0'));
    testing::internal::CaptureStdout();
    c.decode();
    // Traces and error messages both go to stdout, so the comparison also fixes their order, such
    // as a message that appears in the middle of a trace line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace) << c.bits;
  }
}

}  // namespace
