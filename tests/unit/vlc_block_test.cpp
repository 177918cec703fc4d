// DCT coefficient blocks: every coefficient code through the four block
// decoders, every 16-bit peek of the coefficient tables, inverse
// quantisation, escapes, scans, bounds, data partitioning, chroma formats,
// traces, and random data.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vlc_test_bits.h"

namespace {

// Feeds hand-written bit strings to the coefficient tables and the four block decoders, then
// compares run, level, bits consumed, coefficients, Fault_Flag and messages with values worked out
// from the code lists. The decoders take their settings from globals and from the layers base and
// enhan, so a case first resets that state, then sets quantiser, matrices and flags, loads the
// bits and decodes. Where several cases share one test, the reset comes before each of them, or
// settings of the last would leak into the next. Expected values rest on small quantiser and
// matrix choices that keep the arithmetic easy to follow. The last test drops exact values and
// runs random bits through the decoders and the other code readers, checking only progress or a
// fault.
class BlockTest : public VlcTest {};

// ---------------------------------------------------------------------------
// Coefficient tables: every 16-bit peek
// ---------------------------------------------------------------------------

template <bool Second_List, class Rows>
void Check_All_Peeks(const Rows &rows, const DCT_entry *first, const char *name) {
  // Walks all values a 16-bit peek can take and looks each one up twice: through the fast table,
  // and by searching the list for the row whose bits are a prefix of the peek. The two must agree
  // on run, level and length, so a slot filled with a neighbour's entry shows up even if just one
  // peek selects it.
  for (unsigned c = 0; c < 65536; ++c) {
    const std::string bits = Binary(c, 16);
    const DCT_entry *e = Find_DCT_entry<Second_List>(c, first);
    const DCT_code *row = Prefix_Row<DCT_code>(rows, bits);
    // Values below 16 start with twelve zeros, which no code in the lists does. Both lookups must
    // return null here, because that null is what the decoders' invalid code path depends on.
    if (c < 16) {
      ASSERT_EQ(e, nullptr) << name << " " << bits;
      ASSERT_EQ(row, nullptr) << name << " " << bits;
      continue;
    }
    ASSERT_NE(e, nullptr) << name << " " << bits;
    if (row == nullptr) {
      // The second list leaves a few long codes free; they keep the
      // meaning they have in the first list.
      ASSERT_TRUE(Second_List) << name << " " << bits;
      row = Prefix_Row<DCT_code>(dct_coefficient_codes_b14, bits);
      ASSERT_NE(row, nullptr) << bits;
      // Only codes of 12 bits or more may fall back to the first list. A shorter one missing from
      // the second list would mean a hole in the list itself.
      ASSERT_GE(Length(row->bits), 12) << bits;
    }
    ASSERT_EQ(e->run, row->run) << name << " " << bits;
    ASSERT_EQ(e->level, row->level) << name << " " << bits;
    ASSERT_EQ(e->length, Length(row->bits)) << name << " " << bits;
  }
}

// The second-list check passes a null first table, so it holds only while that lookup leaves the
// argument unread.
TEST(DctTables, EveryPeekFindsItsCode) {
  Check_All_Peeks<false>(dct_first_coefficient_codes, DCTtabfirst.data(), "first");
  Check_All_Peeks<false>(dct_coefficient_codes_b14, DCTtabnext.data(), "next");
  Check_All_Peeks<true>(dct_coefficient_codes_b15, nullptr, "intra_vlc_format 1");
}

TEST(DctTables, MarkersAndSizes) {
  // The index is the code left-aligned in 16 bits, shifted down to the table's peek width, less
  // the 4 lowest values that belong to longer codes. For 10 that is 8 - 4 = 4, for 0110 it is 0x60
  // - 4 = 92, and for 000001 it is 4 - 4 = 0, the first slot.
  EXPECT_EQ(DCTtabnext[(0x8000 >> 12) - 4].run, RUN_EOB);    // 10
  EXPECT_EQ(DCTtabnext[(0x8000 >> 12) - 4].length, 2);
  EXPECT_EQ(DCTtab0a[(0x6000 >> 8) - 4].run, RUN_EOB);       // 0110
  EXPECT_EQ(DCTtab0a[(0x6000 >> 8) - 4].length, 4);
  EXPECT_EQ(DCTtab0[(0x0400 >> 8) - 4].run, RUN_ESCAPE);     // 000001
  EXPECT_EQ(DCTtab0a[(0x0400 >> 8) - 4].run, RUN_ESCAPE);
  EXPECT_EQ(DCTtab0[(0x0400 >> 8) - 4].level, 0);
  EXPECT_EQ(DCTtab0[(0x0400 >> 8) - 4].length, 6);
  EXPECT_EQ(DCTtabfirst[(0x8000 >> 12) - 4].run, 0);         // 1 as the first code
  EXPECT_EQ(DCTtabfirst[(0x8000 >> 12) - 4].level, 1);
  EXPECT_EQ(DCTtabfirst[(0x8000 >> 12) - 4].length, 1);
  // An 8-bit peek has 256 values and the lowest 4 are left to other tables, so 252 slots remain
  // and the highest index is 255 - 4 = 251.
  EXPECT_EQ(DCTtab0a.size(), 252u);
  EXPECT_EQ(MBAtab2.size(), 104u);
  // Never-selected slots of the macroblock tables.
  EXPECT_EQ(PMBtab0[0].value, VLC_ERROR);
  EXPECT_EQ(PMBtab0[0].length, 0);
  EXPECT_EQ(CBPtab1[3].value, VLC_ERROR);
  EXPECT_EQ(MVtab1[2].value, VLC_ERROR);
  EXPECT_EQ(DClumtab0[31].value, VLC_ERROR);
  EXPECT_EQ(MBAtab1[1].length, 0);
  // Motion entries leave out the leading 0 and the sign.
  EXPECT_EQ(MVtab2[0].value, 16);  // 0000001100
  // The code above has ten bits; without its leading 0, nine remain.
  EXPECT_EQ(MVtab2[0].length, 9);
}

// ---------------------------------------------------------------------------
// Coefficient blocks
// ---------------------------------------------------------------------------

// Writes the code list row, its sign, as the only coefficient after a
// leading one (non-intra: the first-code 1 + sign 0) and checks where it
// lands. Non-intra MPEG-2 with qs 2 and W 16 stores 2L + 1; MPEG-1 with qs 1
// and W 16 also 2L + 1 (already odd); MPEG-2 intra with qs 2, W 8 stores L.
TEST_F(BlockTest, EveryCoefficientCodeDecodesInABlock) {
  Quiet_Flag = 1;
  // One way of running the lists: which decoder, which list its codes come from and the end of
  // block code that goes with that list. The eob must match the list, since 0110 in the first list
  // is a coefficient, not an end.
  struct Mode {
    const char *name;
    int mpeg2, intra, vlc_format;
    const DCT_code *rows;
    int count;
    const char *eob;
  };
  const Mode modes[] = {
      {"MPEG-2 non-intra", 1, 0, 0, dct_coefficient_codes_b14,
       static_cast<int>(std::size(dct_coefficient_codes_b14)), "10"},
      {"MPEG-1 non-intra", 0, 0, 0, dct_coefficient_codes_b14,
       static_cast<int>(std::size(dct_coefficient_codes_b14)), "10"},
      {"MPEG-2 intra, first list", 1, 1, 0, dct_coefficient_codes_b14,
       static_cast<int>(std::size(dct_coefficient_codes_b14)), "10"},
      {"MPEG-2 intra, second list", 1, 1, 1, dct_coefficient_codes_b15,
       static_cast<int>(std::size(dct_coefficient_codes_b15)), "0110"},
      {"MPEG-1 intra", 0, 1, 1, dct_coefficient_codes_b14,  // MPEG-1 ignores the format
       static_cast<int>(std::size(dct_coefficient_codes_b14)), "10"},
  };
  for (const Mode &m : modes)
    for (int k = 0; k < m.count; ++k) {
      const DCT_code &row = m.rows[k];
      // Rows from RUN_EOB upwards are markers, not run and level pairs, so they have no sign bit
      // to append and no position to check.
      if (row.run >= RUN_EOB) continue;
      for (int sign : {0, 1}) {
        SCOPED_TRACE(std::string(m.name) + " " + row.bits + " sign " + char('0' + sign));
        Reset_State();
        Quiet_Flag = 1;
        intra_vlc_format = m.vlc_format;
        picture_coding_type = m.intra ? PCT_I : PCT_P;
        base.mpeg2_syntax_flag = m.mpeg2;
        const bool mpeg1_intra = !m.mpeg2 && m.intra;
        // The scales differ because the shifts do. For non-intra blocks MPEG-2 gives (2L + 1) x 2
        // x 16 >> 5 and MPEG-1 gives (2L + 1) x 1 x 16 >> 4, both equal to 2L + 1.
        base.quantizer_scale = m.mpeg2 ? 2 : 1;
        // The arguments are the intra, non-intra, chroma intra and chroma non-intra values.
        // Component 0 is luma, so the 99s must not be used; picking a chroma matrix would change
        // the result.
        Set_Matrices(base, mpeg1_intra ? 8 : (m.intra ? 8 : 16), 16, 99, 99);
        // Intra: DC size 0; non-intra: first coefficient run 0 level 1.
        const std::string lead = m.intra ? "100" : "10";
        const std::string bits =
            lead + row.bits + (sign ? "1" : "0") + m.eob;
        // The tail of zeros is an invalid code, so a decoder that misses the end of block raises a
        // fault instead of quietly reading on.
        Load(bits + Fill('0'));
        int dc[3] = {0, 0, 0};
        if (m.intra && m.mpeg2) Decode_MPEG2_Intra_Block(0, dc);
        if (m.intra && !m.mpeg2) Decode_MPEG1_Intra_Block(0, dc);
        if (!m.intra && m.mpeg2) Decode_MPEG2_Non_Intra_Block(0);
        if (!m.intra && !m.mpeg2) Decode_MPEG1_Non_Intra_Block(0);
        ASSERT_EQ(Fault_Flag, 0);
        EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(bits)));
        const short *bp = base.coefficient_blocks[0];
        int expected;
        if (!m.intra) {
          expected = 2 * row.level + 1;
        } else if (m.mpeg2) {
          expected = row.level;
        } else {  // MPEG-1 intra, qs 1, W 8: L, made odd
          expected = row.level;
          // An even value drops by one and an odd one stays: L = 2 gives 1 | 1 = 1, L = 3 gives 2
          // | 1 = 3.
          expected = (expected - 1) | 1;
        }
        // Both leads use up position 0, by the DC or by the first coefficient, so the tested code
        // counts its run from position 1. A run of 3 lands at scan position 4.
        const int pos = 1 + row.run;
        EXPECT_EQ(bp[scan[0][pos]], sign ? -expected : expected);
        int nonzero = 0;
        for (int i = 0; i < 64; ++i) nonzero += bp[i] != 0;
        // In an intra block the DC stays 0 (size 0 on a zero predictor), which leaves just the
        // tested coefficient; a non-intra block also has the leading one.
        EXPECT_EQ(nonzero, m.intra ? 1 : 2);
        if (!m.intra) {
          EXPECT_EQ(bp[0], 3);
        }
      }
    }
}

// The first code of a non-intra block from the first-coefficient list.
TEST_F(BlockTest, EveryFirstCoefficientCodeDecodes) {
  for (const DCT_code &row : dct_first_coefficient_codes) {
    if (row.run >= RUN_EOB) continue;
    SCOPED_TRACE(row.bits);
    Reset_State();
    base.quantizer_scale = 2;
    Set_Matrices(base, 0, 16, 0, 0);
    // The code is followed by sign 1 and the end of block, so the expected value is negative. With
    // no coefficient before it, the run counts from position 0.
    const std::string bits = std::string(row.bits) + "1" + "10";
    Load(bits + Fill('1'));
    Decode_MPEG2_Non_Intra_Block(0);
    ASSERT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(bits)));
    EXPECT_EQ(base.coefficient_blocks[0][scan[0][row.run]], -(2 * row.level + 1));
  }
}

// Decodes one block of the given kind from ld.
void Decode(bool mpeg2, bool intra, int comp, int dc[3]) {
  // Only the intra decoders receive dc, so callers may pass nullptr for non-intra blocks.
  if (mpeg2) {
    if (intra)
      Decode_MPEG2_Intra_Block(comp, dc);
    else
      Decode_MPEG2_Non_Intra_Block(comp);
  } else {
    if (intra)
      Decode_MPEG1_Intra_Block(comp, dc);
    else
      Decode_MPEG1_Non_Intra_Block(comp);
  }
}

// The bits 10 mean run 0, level 1, sign 0 at the start of a non-intra block and end of block
// anywhere later. The decoder must therefore switch tables after its first code; using either
// table throughout would misread one of these strings.
TEST_F(BlockTest, FirstCoefficientOneAgainstEndOfBlock) {
  for (bool mpeg2 : {false, true}) {
    Reset_State();
    base.quantizer_scale = mpeg2 ? 2 : 1;
    Set_Matrices(base, 0, 16, 0, 0);
    // 1 0: run 0 level 1 at position 0; later 10 is the end of block.
    Load("10 10" + Fill('1'));
    // Spaces in the strings are only for the reader and are not loaded as bits, hence 4 consumed
    // here and not 5.
    Decode(mpeg2, false, 0, nullptr);
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Consumed(), 4);
    EXPECT_EQ(base.coefficient_blocks[0][0], 3);
    // 1 1, then 011 0, then 10: -1 at position 0, run 1 level 1 at
    // position 2, end of block.
    Reset_State();
    base.quantizer_scale = mpeg2 ? 2 : 1;
    Set_Matrices(base, 0, 16, 0, 0);
    Load("1 1 011 0 10" + Fill('1'));
    Decode(mpeg2, false, 0, nullptr);
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Consumed(), 8);
    EXPECT_EQ(base.coefficient_blocks[0][0], -3);
    EXPECT_EQ(base.coefficient_blocks[0][scan[0][2]], 3);
  }
}

TEST_F(BlockTest, IntraVlcFormatChoosesTheSecondList) {
  base.mpeg2_syntax_flag = 1;
  base.quantizer_scale = 2;
  Set_Matrices(base, 8, 0, 0, 0);
  int dc[3] = {0, 0, 0};
  // With the second list, 0110 right after the DC is the end of block.
  intra_vlc_format = 1;
  Load("100 0110" + Fill('1'));
  Decode_MPEG2_Intra_Block(0, dc);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(Consumed(), 7);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(base.coefficient_blocks[0][i], 0) << i;
  // With the first list the same bits are run 1, level 1, sign 0.
  Reset_State();
  base.quantizer_scale = 2;
  Set_Matrices(base, 8, 0, 0, 0);
  intra_vlc_format = 0;
  Load("100 0110 10" + Fill('1'));
  Decode_MPEG2_Intra_Block(0, dc);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(Consumed(), 9);
  // The run of 1 starts from position 1, after the DC, and so reaches scan position 2. The value
  // is 1 x 2 x 8 >> 4 = 1.
  EXPECT_EQ(base.coefficient_blocks[0][scan[0][2]], 1);
}

TEST_F(BlockTest, Mpeg1Reconstruction) {
  // MPEG-1 computes L x qs x W >> 3 for intra and (2L + 1) x qs x W >> 4 for non-intra blocks,
  // then lowers an even nonzero magnitude by one: 1 x 2 x 16 >> 3 = 4 becomes 3. Zero has to be
  // left out of that step, since (0 - 1) | 1 would be -1. Clipping comes last, because -2048 is
  // even and would otherwise end as -2047.
  const struct {
    const char *name;
    bool intra;
    int qs, w;
    const char *coefficient;  // code and sign bits after the DC or as first code
    int position;             // raster position written
    int expected;
  } cases[] = {
      {"intra L1 qs2 W16", true, 2, 16, "11 0", 1, 3},
      {"intra L1 qs1 W8", true, 1, 8, "11 0", 1, 1},
      {"intra L1 qs1 W8 negative", true, 1, 8, "11 1", 1, -1},
      {"non-intra L1 qs1 W16", false, 1, 16, "1 0", 0, 3},
      {"non-intra L1 qs1 W16 negative", false, 1, 16, "1 1", 0, -3},
      {"non-intra even product made odd", false, 2, 16, "1 0", 0, 5},  // 6 -> 5
      {"intra zero stays zero", true, 1, 1, "11 0", 1, 0},             // 1 >> 3 = 0
      // Escapes with the two-byte level: 250 x 10 x 16 >> 3 = 5000.
      {"intra saturates at 2047", true, 10, 16, "000001 000000 00000000 11111010", 1, 2047},
      {"intra saturates at -2048", true, 10, 16, "000001 000000 10000000 00000110", 1, -2048},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset_State();
    base.quantizer_scale = c.qs;
    Set_Matrices(base, c.w, c.w, 0, 0);
    picture_coding_type = c.intra ? PCT_I : PCT_P;
    Load(std::string(c.intra ? "100 " : "") + c.coefficient + " 10" + Fill('1'));
    int dc[3] = {0, 0, 0};
    Decode(false, c.intra, 0, dc);
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(base.coefficient_blocks[0][c.position], c.expected);
  }
}

// Non-intra, qs 1, W 16: a level L is stored as 2L + 1 with its sign.
TEST_F(BlockTest, Mpeg1EscapeLevels) {
  // A single level byte covers -127 to 127 in two's complement, so 10000001 is 129 - 256 = -127. A
  // first byte of 00000000 means a second byte holds a larger positive level. A first byte of
  // 10000000 means the second byte less 256 is the level: 00000001 gives -255 and 10000000 gives
  // -128.
  const struct {
    const char *level_bits;
    int level;
  } cases[] = {
      {"00000000 10000000", 128}, {"10000000 00000001", -255}, {"11111111", -1},
      {"01111111", 127},          {"00000001", 1},             {"10000001", -127},
      {"00000000 11111111", 255}, {"10000000 10000000", -128},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level_bits);
    Reset_State();
    base.quantizer_scale = 1;
    Set_Matrices(base, 0, 16, 0, 0);
    // The run field 000011 is 3, so the level lands at scan position 3. An escape carries its sign
    // inside the level and has no sign bit after it.
    const std::string bits = std::string("000001 000011 ") + c.level_bits + " 10";
    Load(bits + Fill('1'));
    Decode_MPEG1_Non_Intra_Block(0);
    EXPECT_EQ(Fault_Flag, 0);
    EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(bits)));
    const int magnitude = c.level < 0 ? -c.level : c.level;
    const int v = 2 * magnitude + 1;
    EXPECT_EQ(base.coefficient_blocks[0][scan[0][3]], c.level < 0 ? -v : v);
  }
}

TEST_F(BlockTest, Mpeg2EscapeLevels) {
  // MPEG-2 levels are 12-bit two's complement: 100000000001 is 2049 - 4096 = -2047. Zero and -2048
  // are the two patterns that are refused.
  const struct {
    const char *level_bits;
    int level;  // 0: invalid escape
  } cases[] = {
      {"100000000000", 0}, {"000000000000", 0}, {"111111111111", -1},
      {"011111111111", 2047}, {"100000000001", -2047}, {"000000000101", 5},
  };
  for (bool intra : {false, true})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(intra ? "intra " : "non-intra ") + c.level_bits);
      Reset_State();
      base.quantizer_scale = 2;
      Set_Matrices(base, 8, 16, 0, 0);
      const std::string lead = intra ? "100 " : "";
      const std::string bits = lead + "000001 000011 " + c.level_bits;
      Load(bits + " 10" + Fill('1'));
      int dc[3] = {0, 0, 0};
      testing::internal::CaptureStdout();
      Decode(true, intra, 0, dc);
      const std::string out = testing::internal::GetCapturedStdout();
      // Intra coefficients start at position 1 and non-intra ones at 0, so the same run of 3
      // reaches position 4 or 3.
      const int pos = scan[0][(intra ? 1 : 0) + 3];
      if (c.level == 0) {
        EXPECT_EQ(out, intra ? "invalid escape in Decode_MPEG2_Intra_Block()\n"
                             : "invalid escape in Decode_MPEG2_Non_Intra_Block()\n");
        EXPECT_EQ(Fault_Flag, 1);
        EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(bits)));  // the escape is consumed
        EXPECT_EQ(base.coefficient_blocks[0][pos], 0);
      } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(Fault_Flag, 0);
        const int magnitude = c.level < 0 ? -c.level : c.level;
        // intra: L x 2 x 8 >> 4 = L; non-intra: (2L + 1) x 2 x 16 >> 5 = 2L + 1
        const int v = intra ? magnitude : 2 * magnitude + 1;
        EXPECT_EQ(base.coefficient_blocks[0][pos], c.level < 0 ? -v : v);
      }
    }
}

TEST_F(BlockTest, IntraDcPrecisionScalesTheDc) {
  for (int precision = 0; precision < 4; ++precision) {
    Reset_State();
    intra_dc_precision = precision;
    Load("101 111 10" + Fill('1'));  // DC differential 7, end of block
    // A predictor other than zero shows that the differential is added to it and that the sum is
    // written back: 10 + 7 = 17.
    int dc[3] = {10, 0, 0};
    Decode_MPEG2_Intra_Block(0, dc);
    EXPECT_EQ(dc[0], 17);
    // The stored DC is 136, 68, 34 and 17 for precisions 0 to 3, while the predictor itself stays
    // unscaled at 17.
    EXPECT_EQ(base.coefficient_blocks[0][0], 17 << (3 - precision)) << precision;
  }
  // MPEG-1 always multiplies by 8.
  Reset_State();
  // Precision 3 would leave 17 unscaled if the MPEG-1 decoder looked at it; the 136 below shows
  // that it does not.
  intra_dc_precision = 3;
  Load("101 111 10" + Fill('1'));
  int dc[3] = {10, 0, 0};
  Decode_MPEG1_Intra_Block(0, dc);
  EXPECT_EQ(dc[0], 17);
  EXPECT_EQ(base.coefficient_blocks[0][0], 136);
}

TEST_F(BlockTest, AlternateScanPlacesCoefficients) {
  base.alternate_scan = 1;
  base.quantizer_scale = 2;
  Set_Matrices(base, 8, 16, 0, 0);
  int dc[3] = {0, 0, 0};
  Load("100 11 0 10" + Fill('1'));  // i = 1
  Decode_MPEG2_Intra_Block(0, dc);
  // Scan position 1 is raster 8 in the alternate scan, the first column of the second row, and
  // raster 1 in zigzag order. Checking that raster 1 is still empty tells the two apart.
  EXPECT_EQ(base.coefficient_blocks[0][8], 1);
  EXPECT_EQ(base.coefficient_blocks[0][1], 0);

  Reset_State();
  base.alternate_scan = 1;
  base.quantizer_scale = 2;
  Set_Matrices(base, 8, 16, 0, 0);
  Load("1 0 011 1 10" + Fill('1'));  // i = 0, then i = 2
  Decode_MPEG2_Non_Intra_Block(0);
  EXPECT_EQ(base.coefficient_blocks[0][0], 3);
  // Scan position 2 is raster 16 here; the zigzag order would have put it at 8.
  EXPECT_EQ(base.coefficient_blocks[0][16], -3);

  // MPEG-1 keeps the zigzag order.
  Reset_State();
  base.alternate_scan = 1;
  base.quantizer_scale = 1;
  Set_Matrices(base, 8, 16, 0, 0);
  Load("100 11 0 10" + Fill('1'));
  Decode_MPEG1_Intra_Block(0, dc);
  EXPECT_EQ(base.coefficient_blocks[0][1], 1);
}

TEST_F(BlockTest, RunPastTheBlockEndIsRefused) {
  // The escape run is 63 for non-intra and 62 for intra blocks, which start at position 1, so both
  // reach 63 exactly. After that even run 0 falls on position 64 and must be refused before
  // anything is stored there.
  const struct {
    bool mpeg2, intra;
    const char *bits;  // a coefficient at position 63, then one more
    const char *message;
  } cases[] = {
      {true, false, "000001 111111 000000000001 11 0", "DCT coeff index (i) out of bounds (inter2)\n"},
      {true, true, "100 000001 111110 000000000001 11 0", "DCT coeff index (i) out of bounds (intra2)\n"},
      {false, false, "000001 111111 00000001 11 0", "DCT coeff index (i) out of bounds (inter)\n"},
      {false, true, "100 000001 111110 00000001 11 0", "DCT coeff index (i) out of bounds (intra)\n"},
  };
  for (int quiet : {0, 1})
    for (const auto &c : cases) {
      SCOPED_TRACE(c.message);
      Reset_State();
      Quiet_Flag = quiet;
      base.quantizer_scale = 2;
      Set_Matrices(base, 16, 16, 0, 0);
      picture_coding_type = c.intra ? PCT_I : PCT_P;
      Load(std::string(c.bits) + Fill('1'));
      int dc[3] = {0, 0, 0};
      testing::internal::CaptureStderr();
      testing::internal::CaptureStdout();
      Decode(c.mpeg2, c.intra, 0, dc);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      // Quiet_Flag silences this message only; the fault must be raised either way, as callers
      // depend on it. The bounds message goes to standard error, while the invalid code and
      // invalid escape messages go to standard output.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), quiet ? "" : c.message);
      EXPECT_EQ(Fault_Flag, 1);
      EXPECT_NE(base.coefficient_blocks[0][63], 0);  // the earlier coefficient stays
      // The code that ran over is consumed along with its sign, so the reader stands after it.
      EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(c.bits)));
    }
}

TEST_F(BlockTest, InvalidCoefficientCodeIsRefused) {
  const struct {
    bool mpeg2, intra;
    const char *message;
  } cases[] = {
      {true, false, "invalid Huffman code in Decode_MPEG2_Non_Intra_Block()\n"},
      {true, true, "invalid Huffman code in Decode_MPEG2_Intra_Block()\n"},
      {false, false, "invalid Huffman code in Decode_MPEG1_Non_Intra_Block()\n"},
      {false, true, "invalid Huffman code in Decode_MPEG1_Intra_Block()\n"},
  };
  for (int vlc_format : {0, 1})
    for (const auto &c : cases) {
      SCOPED_TRACE(c.message);
      Reset_State();
      intra_vlc_format = vlc_format;
      picture_coding_type = c.intra ? PCT_I : PCT_P;
      // A coefficient (run 0, level 1 in the list in use), then sixteen
      // bits 000000000000 1111: below 16.
      const std::string lead =
          !c.intra ? "1 0" : (c.mpeg2 && vlc_format ? "100 10 0" : "100 11 0");
      Load(lead + " 000000000000 1111" + Fill('1'));
      int dc[3] = {0, 0, 0};
      testing::internal::CaptureStdout();
      Decode(c.mpeg2, c.intra, 0, dc);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
      EXPECT_EQ(Fault_Flag, 1);
      // The invalid bits are not consumed: the reader stops right after the last good code.
      // Whoever goes on after this fault has to move the reader on, or the next call meets the
      // same bits.
      EXPECT_EQ(Consumed(), static_cast<int>(Load_Size(lead)));
    }
}

TEST_F(BlockTest, Mpeg1DPictureBlockHoldsOnlyTheDc) {
  picture_coding_type = PCT_D;
  Load("101 111 11 0 10" + Fill('1'));
  int dc[3] = {0, 0, 0};
  Decode_MPEG1_Intra_Block(0, dc);
  // Size code and differential take 3 + 3 bits. The coefficient and end of block behind them must
  // be left unread, since a D picture block has neither.
  EXPECT_EQ(Consumed(), 6);
  EXPECT_EQ(base.coefficient_blocks[0][0], 56);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(base.coefficient_blocks[0][i], 0);
}

// ---------------------------------------------------------------------------
// Data partitioning
// ---------------------------------------------------------------------------

void Set_Up_Partitioning(int breakpoint) {
  // A breakpoint of 64 or more leaves breakpoint - 63 coefficients in the base layer before
  // reading moves to enhan; below 64 the block is read from enhan from the start.
  Reset_State();
  base.scalable_mode = SCALE_DP;
  enhan.scalable_mode = SCALE_DP;
  base.priority_breakpoint = breakpoint;
  base.mpeg2_syntax_flag = enhan.mpeg2_syntax_flag = 1;
  base.quantizer_scale = 2;
  enhan.quantizer_scale = 30;  // never used: blocks live in the base layer
  Set_Matrices(base, 8, 16, 8, 16);
  // Reading may move to enhan, but dequantisation must stay with the base values. Taking them from
  // enhan would turn a first coefficient of 3 into 3 x 30 x 50 >> 5 = 140.
  Set_Matrices(enhan, 50, 50, 50, 50);
}

TEST_F(BlockTest, PartitioningBreakpoint64SplitsTheBlock) {
  // Non-intra: the first coefficient from the base layer, the rest and the
  // end of block from the enhancement layer.
  Set_Up_Partitioning(64);
  Load(base, "1 0" + Fill('0'));  // the zeros would be an invalid code
  Load(enhan, "011 1 10" + Fill('0'));
  Decode_MPEG2_Non_Intra_Block(0);
  EXPECT_EQ(Fault_Flag, 0);
  // The decoder leaves ld on the layer where the block ended and does not switch back, so code
  // that goes on to read base data must set ld itself.
  EXPECT_EQ(ld, &enhan);
  EXPECT_EQ(Consumed(base), 2);
  EXPECT_EQ(Consumed(enhan), 6);
  EXPECT_EQ(base.coefficient_blocks[0][0], 3);
  EXPECT_EQ(base.coefficient_blocks[0][scan[0][2]], -3);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(enhan.coefficient_blocks[0][i], 0);

  // Intra: the DC and the first AC coefficient from the base layer.
  Set_Up_Partitioning(64);
  Load(base, "101 111 11 0" + Fill('0'));
  Load(enhan, "0100 0 10" + Fill('0'));
  int dc[3] = {0, 0, 0};
  Decode_MPEG2_Intra_Block(0, dc);
  EXPECT_EQ(Fault_Flag, 0);
  // The DC does not count towards the breakpoint: its 6 bits and one coefficient of 3 bits come
  // from the base layer before the switch.
  EXPECT_EQ(Consumed(base), 9);
  EXPECT_EQ(Consumed(enhan), 7);
  EXPECT_EQ(base.coefficient_blocks[0][0], 7 * 8);
  EXPECT_EQ(base.coefficient_blocks[0][scan[0][1]], 1);
  EXPECT_EQ(base.coefficient_blocks[0][scan[0][2]], 2);
}

TEST_F(BlockTest, PartitioningBreakpointRulesTheLayers) {
  // Below 64 the whole block, DC included, is read from the enhancement layer.
  Set_Up_Partitioning(2);
  Load(base, Fill('0'));
  Load(enhan, "101 111 11 0 10" + Fill('0'));
  int dc[3] = {0, 0, 0};
  Decode_MPEG2_Intra_Block(0, dc);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(ld, &enhan);
  // The base layer holds only zeros, so a DC read from there would be wrong as well as counted
  // here.
  EXPECT_EQ(Consumed(base), 0);
  EXPECT_EQ(base.coefficient_blocks[0][0], 56);
  EXPECT_EQ(base.coefficient_blocks[0][1], 1);

  // 66: three coefficients from the base layer; a block that ends first
  // stays there.
  Set_Up_Partitioning(66);
  Load(base, "1 0 11 0 10" + Fill('0'));
  Load(enhan, Fill('0'));
  Decode_MPEG2_Non_Intra_Block(0);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(ld, &base);
  EXPECT_EQ(Consumed(base), 7);
  EXPECT_EQ(Consumed(enhan), 0);

  Set_Up_Partitioning(66);
  // Three coefficients, 66 - 63, use up the base layer's share. The fourth code comes from enhan,
  // but the position carries on at 3 and does not restart.
  Load(base, "1 0 11 0 11 1" + Fill('0'));
  Load(enhan, "11 0 10" + Fill('0'));
  Decode_MPEG2_Non_Intra_Block(0);
  EXPECT_EQ(Fault_Flag, 0);
  EXPECT_EQ(ld, &enhan);
  EXPECT_EQ(Consumed(base), 8);
  EXPECT_EQ(Consumed(enhan), 5);
  const short *bp = base.coefficient_blocks[0];
  EXPECT_EQ(bp[scan[0][0]], 3);
  EXPECT_EQ(bp[scan[0][1]], 3);
  EXPECT_EQ(bp[scan[0][2]], -3);
  EXPECT_EQ(bp[scan[0][3]], 3);
}

// ---------------------------------------------------------------------------
// Chroma formats
// ---------------------------------------------------------------------------

TEST_F(BlockTest, ChromaBlocksPickPredictorAndMatrix) {
  // Even chroma components use predictor 1 and odd ones predictor 2. The chroma matrices apply
  // only from format 2 on; in format 1 chroma shares the luma matrices, hence 8 and 16 in those
  // rows. The predictor is -1 for non-intra blocks, where it is not used.
  const struct {
    int format, comp;
    bool intra;
    int predictor;  // dc index for intra blocks
    int w;          // matrix value expected in use
  } cases[] = {
      {2, 6, true, 1, 32},  {2, 7, true, 2, 32},   {2, 4, true, 1, 32},
      {2, 5, false, -1, 64}, {3, 10, true, 1, 32}, {3, 11, false, -1, 64},
      {1, 4, true, 1, 8},   {1, 5, false, -1, 16}, {2, 3, true, 0, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " comp " + std::to_string(c.comp));
    Reset_State();
    chroma_format = Store_Geometry.chroma_format = c.format;
    base.quantizer_scale = 2;
    Set_Matrices(base, 8, 16, 32, 64);
    // Intra: DC size 2 with bits 11 (3) in the table of the component; then
    // run 0 level 1; non-intra: first code run 0 level 1.
    const std::string dc_bits = c.predictor == 0 ? "01 11" : "10 11";
    Load((c.intra ? dc_bits + " 11 0" : std::string("1 0")) + " 10" + Fill('1'));
    int dc[3] = {100, 200, 300};
    Decode(true, c.intra, c.comp, dc);
    EXPECT_EQ(Fault_Flag, 0);
    const short *bp = base.coefficient_blocks[c.comp];
    if (c.intra) {
      // Three different starting values show that exactly one predictor moves. For component 6
      // only the second changes, 200 + 3 = 203, and the stored DC is 203 x 8 = 1624.
      int expected_dc[3] = {100, 200, 300};
      expected_dc[c.predictor] += 3;
      EXPECT_EQ(dc[0], expected_dc[0]);
      EXPECT_EQ(dc[1], expected_dc[1]);
      EXPECT_EQ(dc[2], expected_dc[2]);
      EXPECT_EQ(bp[0], expected_dc[c.predictor] * 8);
      // Each matrix gives its own result: W 8 gives 1 and W 32 gives 4 here, while W 16 gives 3
      // and W 64 gives 12 in the non-intra branch.
      EXPECT_EQ(bp[1], (1 * 2 * c.w) >> 4);
    } else {
      EXPECT_EQ(bp[0], (3 * 2 * c.w) >> 5);
    }
  }
}

TEST_F(BlockTest, Mpeg1ChromaPredictors) {
  for (int comp : {4, 5}) {
    Reset_State();
    Load("10 11 10" + Fill('1'));  // chroma size 2, bits 11: +3
    int dc[3] = {1, 2, 3};
    Decode_MPEG1_Intra_Block(comp, dc);
    EXPECT_EQ(dc[0], 1);
    // Component 4 moves the second predictor, 2 + 3 = 5, and component 5 the third, 3 + 3 = 6; the
    // other two must stay as they were.
    EXPECT_EQ(dc[1], comp == 4 ? 5 : 2);
    EXPECT_EQ(dc[2], comp == 5 ? 6 : 3);
    EXPECT_EQ(base.coefficient_blocks[comp][0], (comp == 4 ? 5 : 6) * 8);
  }
}

// ---------------------------------------------------------------------------
// Block traces
// ---------------------------------------------------------------------------

TEST_F(BlockTest, TraceLinesOfBlocks) {
  Trace_Flag = 1;
  // A trace shows each code with its sign bit, then run/level with the signed level; the DC is not
  // traced. An escape is printed as its three fields. When its level is invalid the line breaks
  // off before the closing bracket and the error message follows directly. The MPEG-1 decoders
  // print no trace even with Trace_Flag set.
  const struct {
    bool mpeg2, intra;
    int comp, vlc_format;
    const char *bits;
    const char *trace;
  } cases[] = {
      {true, true, 0, 0, "100 011 0 10", "DCT(0)i: (0110): 1/1 (10): EOB\n"},
      {true, true, 1, 1, "100 110 1 0110", "DCT(1)i: (1101): 0/-2 (0110): EOB\n"},
      {true, false, 2, 0, "000001 000011 000000000101 0100 1 10",
       "DCT(2)n: (000001 000011 000000000101): 3/5 (01001): 0/-2 (10): EOB\n"},
      {true, false, 3, 0, "1 1 10", "DCT(3)n: (11): 0/-1 (10): EOB\n"},
      {true, false, 0, 0, "000001 000000 000000000000",
       "DCT(0)n: (000001 000000 000000000000invalid escape in Decode_MPEG2_Non_Intra_Block()\n"},
      {false, false, 0, 0, "1 1 10", ""},
      {false, true, 0, 0, "100 11 0 10", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bits);
    Reset_State();
    Trace_Flag = 1;
    intra_vlc_format = c.vlc_format;
    base.quantizer_scale = 2;
    Set_Matrices(base, 16, 16, 16, 16);
    Load(std::string(c.bits) + Fill('1'));
    int dc[3] = {0, 0, 0};
    testing::internal::CaptureStdout();
    Decode(c.mpeg2, c.intra, c.comp, dc);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
  }
}

// ---------------------------------------------------------------------------
// Arbitrary data
// ---------------------------------------------------------------------------

// Random bits through every decoder, in every mode: each call ends, moves
// forward or reports a fault, and stays inside its tables and block (the
// sanitizer build checks the memory side).
TEST_F(BlockTest, RandomDataNeverEscapesTheTables) {
  // The fixed seed gives the same bits and choices on every run, so the pick and step in a failure
  // message can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    Reset_State();
    Quiet_Flag = 1;
    std::string bits;
    for (int k = 0; k < 40000; ++k) bits += (rng() & 1) ? '1' : '0';
    Load(base, bits);
    Load(enhan, bits);
    const bool dp = round % 3 == 0;
    if (dp) {
      base.scalable_mode = SCALE_DP;
      base.priority_breakpoint = static_cast<int>(rng() % 128);
    }
    base.quantizer_scale = enhan.quantizer_scale = 1 + static_cast<int>(rng() % 112);
    // 255 in every entry, with quantiser scales up to 112, drives the products far past the
    // coefficient range.
    Set_Matrices(base, 255, 255, 255, 255);
    Set_Matrices(enhan, 255, 255, 255, 255);
    chroma_format = Store_Geometry.chroma_format = 1 + round % 3;
    base.alternate_scan = round & 1;
    intra_vlc_format = (round >> 1) & 1;
    intra_dc_precision = round & 3;
    base.spatial_extension_present = (round >> 2) & 1;
    int dc[3] = {0, 0, 0};
    // Stopping at 30000 of 40000 bits keeps every call clear of the end of the data, as a block of
    // 64 escapes at 28 bits takes under 2000. The limit of 400 steps ends the round even when
    // faults keep the readers from moving.
    for (int step = 0; step < 400 && Consumed(base) < 30000 && Consumed(enhan) < 30000; ++step) {
      Fault_Flag = 0;
      // Both layers are added up because a partitioned block may consume bits from enhan alone.
      const int before = Consumed(base) + Consumed(enhan);
      const int pick = static_cast<int>(rng() % 14);
      picture_coding_type = 1 + static_cast<int>(rng() % 4);
      base.scalable_mode = dp ? SCALE_DP : ((round & 4) ? SCALE_SNR : 0);
      // The previous block may have left ld on enhan, so each step starts again from base.
      ld = &base;
      switch (pick) {
        case 0: Get_macroblock_type(); break;
        case 1: Get_macroblock_address_increment(); break;
        case 2: Get_coded_block_pattern(); break;
        case 3: Get_motion_code(); break;
        case 4: Get_dmvector(); break;
        case 5: Get_Luma_DC_dct_diff(); break;
        case 6: Get_Chroma_DC_dct_diff(); break;
        // Picks 7 to 13 reach all four decoders: bit 0 selects MPEG-2 and bit 1 intra, so 7 is
        // MPEG-2 intra and 8 is MPEG-1 non-intra. The component runs to 11 whatever the chroma
        // format, which also tries components the format does not have.
        default: Decode(pick & 1, pick & 2, static_cast<int>(rng() % 12), dc); break;
      }
      ASSERT_TRUE(ld == &base || ld == &enhan);
      const int after = Consumed(base) + Consumed(enhan);
      ASSERT_TRUE(after > before || Fault_Flag == 1)
          << "pick " << pick << " step " << step;
      // After a fault that consumed nothing, the same bits would fail again. Reloading from a
      // later start, one bit further for each step, gives the next call different data.
      if (after == before) Load(base, bits.substr(static_cast<size_t>(step) + 1));
    }
  }
}

}  // namespace
