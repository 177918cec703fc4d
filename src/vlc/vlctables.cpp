// Compile-time proofs about the code tables of vlctables.h. The builders
// already refuse colliding codes and empty selectable slots; here every
// decoder's peek arithmetic is replayed over all peek values and every code
// of every list, so that a wrong threshold, shift or offset, or a code that
// no table reaches, stops the build.
#include "vlc/vlctables.h"

namespace {

// One branch of a decoder: peeks lo .. hi select table[(c >> shift) - offset].
template <class Entry>
struct Peek_range {
  const Entry *table;
  int size;
  unsigned lo, hi;
  int shift;
  int offset;
};

constexpr bool same_entry(const VLC_entry &e, const VLC_code &code, int len) {
  return e.value == code.value && e.length == len;
}
constexpr bool same_entry(const DCT_entry &e, const DCT_code &code, int len) {
  return e.run == code.run && e.level == code.level && e.length == len;
}

// The selected entry of peek c; hit tells whether a branch takes c. (No
// pointer is compared with null: some compilers cannot fold that for these
// tables in constant expressions when building with sanitizers.)
template <class Entry>
struct Selection {
  bool hit;
  Entry entry;
};

template <class Entry, std::size_t R>
constexpr Selection<Entry> select(const Peek_range<Entry> (&ranges)[R], unsigned c) {
  Selection<Entry> s{false, {}};
  for (const Peek_range<Entry> &r : ranges) {
    if (c < r.lo || c > r.hi) continue;
    if (s.hit) throw "two branches take the same peek";
    const long index = long(c >> r.shift) - r.offset;
    if (index < 0 || index >= r.size) throw "index outside the table";
    s = {true, r.table[index]};
  }
  return s;
}

// All peeks of `peek` bits: exactly those in covered_lo .. covered_hi reach a
// table, and there they hit a filled slot. Every code (after `skip` leading
// zeros read before the peek), followed by zeros or by ones, hits its own
// entry; `outside` codes are decided without a table.
// The coefficient decoder itself (Find_DCT_slot, DCT_table), for the first
// list with the short-code table `first`, or for the second list.
template <bool Second_List>
struct DCT_decoder {
  const DCT_entry *first;
};

template <bool Second_List>
constexpr Selection<DCT_entry> select(const DCT_decoder<Second_List> &d, unsigned c) {
  const DCT_slot s = Find_DCT_slot<Second_List>(c);
  if (s.table == DCT_NO_CODE) return {false, {}};
  if (s.index < 0 || s.index >= static_cast<int>(DCT_slots(Second_List, s.table)))
    throw "index outside the table";
  return {true, DCT_table<Second_List>(s.table, d.first)[s.index]};
}

// decoder: an array of Peek_range, or a DCT_decoder.
template <class Decoder, class Codes>
constexpr bool check_decoder(const Decoder &decoder, int peek, unsigned covered_lo,
                             unsigned covered_hi, const Codes &codes, int skip, int outside) {
  for (unsigned c = 0; c < (1u << peek); ++c) {
    const auto s = select(decoder, c);
    const bool covered = c >= covered_lo && c <= covered_hi;
    if (s.hit != covered) throw "a peek is decided wrongly";
    if (s.hit && (s.entry.length <= 0 || s.entry.length > peek)) throw "a peek hits an empty slot";
  }
  int not_in_tables = 0;
  for (const auto &code : codes) {
    const int total = code_length(code.bits);
    bool tabled = total > skip;
    for (int k = 0; k < skip && tabled; ++k) tabled = code.bits[k] == '0';
    if (!tabled) {
      ++not_in_tables;
      continue;
    }
    const int len = total - skip;
    if (len > peek) throw "a code is longer than the peek";
    const unsigned zeros = code_value(code.bits, skip) << (peek - len);
    const unsigned ones = zeros | ((1u << (peek - len)) - 1);
    const auto s0 = select(decoder, zeros);
    const auto s1 = select(decoder, ones);
    if (!s0.hit && !s1.hit) {
      ++not_in_tables;
      continue;
    }
    if (!s0.hit || !s1.hit || !same_entry(s0.entry, code, len) || !same_entry(s1.entry, code, len))
      throw "a code does not decode to its own value";
  }
  if (not_in_tables != outside) throw "codes left out of the tables";
  return true;
}

using VR = Peek_range<VLC_entry>;

constexpr VR P_ranges[] = {{PMBtab0.data(), 8, 8, 63, 3, 0}, {PMBtab1.data(), 8, 1, 7, 0, 0}};
static_assert(check_decoder(P_ranges, 6, 1, 63, P_macroblock_type_codes, 0, 0));

constexpr VR B_ranges[] = {{BMBtab0.data(), 16, 8, 63, 2, 0}, {BMBtab1.data(), 8, 1, 7, 0, 0}};
static_assert(check_decoder(B_ranges, 6, 1, 63, B_macroblock_type_codes, 0, 0));

constexpr VR spI_ranges[] = {{spIMBtab.data(), 16, 1, 15, 0, 0}};
static_assert(check_decoder(spI_ranges, 4, 1, 15, I_Spatial_macroblock_type_codes, 0, 0));

constexpr VR spP_ranges[] = {{spPMBtab0.data(), 16, 16, 127, 3, 0},
                             {spPMBtab1.data(), 16, 2, 15, 0, 0}};
static_assert(check_decoder(spP_ranges, 7, 2, 127, P_Spatial_macroblock_type_codes, 0, 0));

constexpr VR spB_ranges[] = {{spBMBtab0.data(), 14, 64, 511, 5, 2},
                             {spBMBtab1.data(), 12, 16, 63, 2, 4},
                             {spBMBtab2.data(), 8, 8, 15, 0, 8}};
static_assert(check_decoder(spB_ranges, 9, 8, 511, B_Spatial_macroblock_type_codes, 0, 0));

constexpr VR SNR_ranges[] = {{SNRMBtab.data(), 8, 1, 7, 0, 0}};
static_assert(check_decoder(SNR_ranges, 3, 1, 7, SNR_macroblock_type_codes, 0, 0));

// motion_code 0 (code 1) is the leading bit itself.
constexpr VR MV_ranges[] = {{MVtab0.data(), 8, 64, 511, 6, 0},
                            {MVtab1.data(), 8, 24, 63, 3, 0},
                            {MVtab2.data(), 12, 12, 23, 0, 12}};
static_assert(check_decoder(MV_ranges, 9, 12, 511, motion_code_codes, 1, 1));

constexpr VR CBP_ranges[] = {{CBPtab0.data(), 32, 128, 511, 4, 0},
                             {CBPtab1.data(), 64, 8, 127, 1, 0},
                             {CBPtab2.data(), 8, 1, 7, 0, 0}};
static_assert(check_decoder(CBP_ranges, 9, 1, 511, coded_block_pattern_codes, 0, 0));

// Increment 1, escape and stuffing are decided by comparisons.
constexpr VR MBA_ranges[] = {{MBAtab1.data(), 16, 128, 1023, 6, 0},
                             {MBAtab2.data(), 104, 24, 127, 0, 24}};
static_assert(check_decoder(MBA_ranges, 11, 24, 1023, macroblock_address_increment_codes, 0, 3));
static_assert(code_value("00000001000", 0) == MBA_ESCAPE_CODE);
static_assert(code_value("00000001111", 0) == MBA_STUFFING_CODE);

// The DC decoders peek 5 bits first; replayed here on the longer peek.
constexpr VR DClum_ranges[] = {{DClumtab0.data(), 32, 0, 495, 4, 0},
                               {DClumtab1.data(), 16, 496, 511, 0, 496}};
static_assert(check_decoder(DClum_ranges, 9, 0, 511, dct_dc_size_luminance_codes, 0, 0));
constexpr VR DCchrom_ranges[] = {{DCchromtab0.data(), 32, 0, 991, 5, 0},
                                 {DCchromtab1.data(), 32, 992, 1023, 0, 992}};
static_assert(check_decoder(DCchrom_ranges, 10, 0, 1023, dct_dc_size_chrominance_codes, 0, 0));

// Coefficients, through the decoder itself: every 16-bit peek from 16 up
// reaches a code.
static_assert(check_decoder(DCT_decoder<false>{DCTtabfirst.data()}, 16, 16, 65535,
                            dct_first_coefficient_codes, 0, 0));
static_assert(check_decoder(DCT_decoder<false>{DCTtabnext.data()}, 16, 16, 65535,
                            dct_coefficient_codes_b14, 0, 0));
static_assert(check_decoder(DCT_decoder<true>{DCTtabnext.data()}, 16, 16, 65535,
                            dct_coefficient_codes_b15, 0, 0));

// DCTtab2 .. DCTtab6 are built from the first list and serve both: the
// second list's codes of 12 to 16 bits are a subset of the first list's with
// the same run and level (checked above through the second-list decoder), and the
// few 12- and 13-bit codes it leaves unused keep their first-list meaning.

}  // namespace
