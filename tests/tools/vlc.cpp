/*
 * Turns values of the macroblock and block layers into bits by finding each in a constant list and
 * handing the row's bit string to the BitWriter. Plain lists are scanned from the start, while
 * (run, level) pairs go through a map built on first use. Apart from that map the functions keep
 * no state, so the caller sees to the order of the syntax elements. A pair without a code makes
 * put_coefficient_code return false, and the caller can then choose one of the two escape forms.
 */
#include "vlc.h"

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "vlc_rows.h"

namespace mpvw {

namespace {

const char *find_row(const CodeRow *rows, int count, int value) {
  for (int i = 0; i < count; ++i)
    if (rows[i].value == value) return rows[i].code;
  return nullptr;
}

struct CoefficientIndex {
  std::map<std::pair<int, int>, const CoefficientRow *> by_pair;
  CoefficientIndex() {
    for (int i = 0; i < kCoefficientRowCount; ++i)
      by_pair[{kCoefficientRows[i].run, kCoefficientRows[i].level}] = &kCoefficientRows[i];
  }
};

const CoefficientRow *find_coefficient(int run, int level) {
  static const CoefficientIndex index;
  auto it = index.by_pair.find({run, level});
  return it == index.by_pair.end() ? nullptr : it->second;
}

[[noreturn]] void fail(const std::string &what) { throw WriterError(what); }

}  // namespace

const char *find_macroblock_type_code(MbTypeTable table, int flags) {
  const CodeList &list = kMbTypeLists[table];
  return find_row(list.rows, list.count, flags);
}

void put_macroblock_type(BitWriter &bw, MbTypeTable table, int flags) {
  const char *code = find_macroblock_type_code(table, flags);
  if (!code) fail("no macroblock_type code for flags " + std::to_string(flags));
  bw.put_code(code);
}

void put_address_stuffing(BitWriter &bw) {
  bw.put_code(find_row(kAddressIncrementRows, kAddressIncrementRowCount, kMbaStuffing));
}

void put_address_escape(BitWriter &bw) {
  bw.put_code(find_row(kAddressIncrementRows, kAddressIncrementRowCount, kMbaEscape));
}

void put_address_increment(BitWriter &bw, int increment, int stuffing) {
  if (increment < 1) fail("macroblock_address_increment below 1");
  for (int i = 0; i < stuffing; ++i) put_address_stuffing(bw);
  // 33 has a code of its own, so the loop stops there: 67 becomes escape, escape, 1, while 33 is
  // written without an escape.
  while (increment > 33) {
    put_address_escape(bw);
    increment -= 33;
  }
  bw.put_code(find_row(kAddressIncrementRows, kAddressIncrementRowCount, increment));
}

void put_coded_block_pattern(BitWriter &bw, int pattern) {
  const char *code = find_row(kCodedBlockPatternRows, kCodedBlockPatternRowCount, pattern);
  if (!code) fail("coded_block_pattern out of range");
  bw.put_code(code);
}

void put_motion_code(BitWriter &bw, int motion_code) {
  const char *code = find_row(kMotionCodeRows, kMotionCodeRowCount, std::abs(motion_code));
  if (!code) fail("motion_code out of range");
  bw.put_code(code);
  // The list holds magnitudes; the sign follows as one bit, 1 for negative, and zero has none.
  if (motion_code != 0) bw.put1(motion_code < 0);
}

void put_dmvector(BitWriter &bw, int value) {
  const char *code = find_row(kDmvectorRows, kDmvectorRowCount, value);
  if (!code) fail("dmvector out of range");
  bw.put_code(code);
}

// Counts the bits of the magnitude: 0 gives 0, 4 to 7 give 3, 2047 gives 11.
int dc_size(int diff) {
  int m = std::abs(diff), size = 0;
  while (m) {
    ++size;
    m >>= 1;
  }
  return size;
}

void put_dc_differential(BitWriter &bw, bool chroma, int diff) {
  if (diff < -2047 || diff > 2047) fail("DC differential out of range");
  int size = dc_size(diff);
  const char *code = chroma ? find_row(kDcSizeChrominanceRows, kDcSizeChrominanceRowCount, size)
                            : find_row(kDcSizeLuminanceRows, kDcSizeLuminanceRowCount, size);
  bw.put_code(code);
  if (size == 0) return;
  // Negative differentials are sent as diff + 2^size - 1 (leading bit 0).
  uint32_t bits = diff > 0 ? static_cast<uint32_t>(diff) : static_cast<uint32_t>(diff + (1 << size) - 1);
  // For -7 the size is 3 and the value is -7 + 8 - 1 = 0, sent as 000; 7 is sent as 111.
  bw.put(bits, size);
}

// One row carries both codes, so a pair is in both tables or in neither and b15 makes no
// difference.
bool has_coefficient_code(int run, int level, bool b15) {
  (void)b15;
  return find_coefficient(run, std::abs(level)) != nullptr && level != 0;
}

bool put_coefficient_code(BitWriter &bw, int run, int level, bool b15, bool first) {
  if (level == 0) fail("coefficient level 0");
  const CoefficientRow *row = find_coefficient(run, std::abs(level));
  if (!row) return false;
  // The short code with its sign can look like the B-14 end of block (10), so it is used only
  // where a block cannot end yet.
  if (first && !b15 && run == 0 && std::abs(level) == 1)
    bw.put_code(kFirstRun0Level1);
  else
    bw.put_code(b15 ? row->b15 : row->b14);
  bw.put1(level < 0);
  return true;
}

void put_escape_mpeg2(BitWriter &bw, int run, int level) {
  if (run < 0 || run > 63) fail("escape run out of range");
  if (level == 0 || level < -2047 || level > 2047) fail("MPEG-2 escape level out of range");
  bw.put_code(kCoefficientEscape);
  bw.put(static_cast<uint32_t>(run), 6);
  // Two's complement in 12 bits: -1 becomes 0xFFF.
  bw.put(static_cast<uint32_t>(level) & 0xFFFu, 12);
}

void put_escape_mpeg1(BitWriter &bw, int run, int level) {
  if (run < 0 || run > 63) fail("escape run out of range");
  if (level == 0 || level < -255 || level > 255) fail("MPEG-1 escape level out of range");
  bw.put_code(kCoefficientEscape);
  bw.put(static_cast<uint32_t>(run), 6);
  if (level >= 128) {
    bw.put(0x00, 8);
    bw.put(static_cast<uint32_t>(level), 8);
  } else if (level <= -128) {
    bw.put(0x80, 8);
    bw.put(static_cast<uint32_t>(level + 256), 8);
  } else {
    // Levels from -127 to 127 without 0 give a byte that is neither 0x00 nor 0x80, which is how a
    // reader tells this form from the two longer ones.
    bw.put(static_cast<uint32_t>(level) & 0xFFu, 8);
  }
}

void put_end_of_block(BitWriter &bw, bool b15) { bw.put_code(b15 ? kEndOfBlockB15 : kEndOfBlockB14); }

}  // namespace mpvw
