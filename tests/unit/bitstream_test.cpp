// Bit reader and system-stream demultiplexer: reads hand-built files through
// the layer readers and checks what the parsers above would see.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "bitstream/startcode.h"
#include "layer_bits.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// Files and layers
// ---------------------------------------------------------------------------

std::string temp_path(const std::string &name) {
  static int serial = 0;
  return testing::TempDir() + "bitstream_" + std::to_string(getpid()) + "_" +
         std::to_string(serial++) + "_" + name;
}

class Reader : public testing::Test {
 protected:
  void TearDown() override {
    for (Layer_State *l : {&base, &enhan}) {
      if (l->input_file != nullptr) std::fclose(l->input_file);
      l->input_file = nullptr;
    }
    for (const std::string &p : paths_) std::remove(p.c_str());
    ld = &base;
    System_Stream_Flag = 0;
  }

  // Makes data the input of `layer`, read as a system stream or not; the
  // reader is initialised and ld left at layer.
  void open_layer(const Bytes &data, Layer_State *layer = &base, int system = 0) {
    System_Stream_Flag = system;
    qtest::open_layer_bytes(*layer, data);
    ld = layer;
  }

  // Files the test made (removed afterwards).
  std::vector<std::string> paths_;
};

// The stream-order bytes of the look-ahead plus a check of its invariant.
void expect_sane_look_ahead() {
  EXPECT_GE(ld->bits_available, 25);
  EXPECT_LE(ld->bits_available, 32);
  if (ld->bits_available < 32) {
    EXPECT_EQ(ld->bit_buffer << ld->bits_available, 0u);
  }
  EXPECT_GE(ld->read_pointer, ld->read_buffer);
  EXPECT_LE(ld->read_pointer, ld->read_buffer + READ_BUFFER_SIZE);
}

// n bits of data starting at bit position pos (MSB first); bits past the
// end read as 0.
uint32_t bits_at(const Bytes &d, int64_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int64_t p = pos + i;
    int bit = 0;
    if (p / 8 < static_cast<int64_t>(d.size())) bit = (d[p / 8] >> (7 - p % 8)) & 1;
    v = (v << 1) | bit;
  }
  return v;
}

Bytes random_bytes(std::mt19937 &rng, size_t n, int zero_percent = 0) {
  Bytes d(n);
  std::uniform_int_distribution<int> byte(0, 255), pct(0, 99);
  for (auto &b : d) b = (pct(rng) < zero_percent) ? 0 : static_cast<unsigned char>(byte(rng));
  return d;
}

// Start-code search a byte at a time, as the reader is defined to behave.
void naive_next_start_code() {
  Flush_Buffer(ld->bits_available & 7);
  if (End_Of_Input(ld)) return;
  while (Show_Bits(24) != 0x000001) {
    if (End_Of_Input(ld)) return;
    Flush_Buffer(8);
  }
}

// Flushes n bits (n > 31: a whole word) from both layers, then searches the
// next start code in the base layer with the reader's search and in the
// enhancement layer a byte at a time; ld is left at the enhancement layer.
void flush_and_search_both(int n) {
  for (Layer_State *l : {&base, &enhan}) {
    ld = l;
    if (n > 31) Flush_Buffer32();
    else Flush_Buffer(n);
  }
  ld = &base;
  next_start_code();
  ld = &enhan;
  naive_next_start_code();
}

void expect_same_reader(const Layer_State &a, const Layer_State &b, const std::string &where) {
  EXPECT_EQ(a.bit_count, b.bit_count) << where;
  EXPECT_EQ(a.bit_buffer, b.bit_buffer) << where;
  EXPECT_EQ(a.bits_available, b.bits_available) << where;
  EXPECT_EQ(End_Of_Input(&a), End_Of_Input(&b)) << where;
}

// ---------------------------------------------------------------------------
// Blocks, padding and the look-ahead
// ---------------------------------------------------------------------------

TEST_F(Reader, ShortFileIsPaddedWithSequenceEndCodes) {
  open_layer({0x00, 0x00, 0x01, 0xB3, 0x7F});
  EXPECT_EQ(Show_Bits(32), 0x000001B3u);
  EXPECT_EQ(ld->bits_available, 32);
  const unsigned char *b = ld->read_buffer;
  EXPECT_EQ(b[4], 0x7F);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b[7], 0);
  for (int i = 8; i < READ_BUFFER_SIZE; i += 4) {
    ASSERT_EQ(b[i], 0x00) << i;
    ASSERT_EQ(b[i + 1], 0x00) << i;
    ASSERT_EQ(b[i + 2], 0x01) << i;
    ASSERT_EQ(b[i + 3], 0xB7) << i;
  }
  // The whole file is readable although its only block was short.
  EXPECT_EQ(End_Of_Input(ld), 0);
  EXPECT_EQ(Get_Bits32(), 0x000001B3u);
  EXPECT_EQ(ld->bit_count, 32);
  EXPECT_EQ((ld->bit_count >> 3) - 4, 0);
  EXPECT_EQ(End_Of_Input(ld), 0);
  EXPECT_EQ(Get_Bits(8), 0x7Fu);
  EXPECT_EQ(End_Of_Input(ld), 1);
  next_start_code();  // at the end: stays
  EXPECT_EQ(ld->bit_count, 40);
  EXPECT_EQ(End_Of_Input(ld), 1);
}

TEST_F(Reader, FileOfOneWholeBlockEndsInAnEmptyPaddedBlock) {
  std::mt19937 rng(7);
  Bytes d = random_bytes(rng, READ_BUFFER_SIZE);
  open_layer(d);
  for (int i = 0; i < READ_BUFFER_SIZE; ++i) {
    ASSERT_EQ(End_Of_Input(ld), 0) << i;
    ASSERT_EQ(Get_Bits(8), d[i]) << i;
  }
  EXPECT_EQ(End_Of_Input(ld), 1);
  EXPECT_EQ(Show_Bits(32), 0x000001B7u);
  for (int i = 0; i < READ_BUFFER_SIZE; i += 4) {
    ASSERT_EQ(Show_Bits(32), 0x1B7u) << i;
    Flush_Buffer32();
  }
  EXPECT_EQ(End_Of_Input(ld), 1);
}

TEST_F(Reader, EmptyFileIsAtEndAtOnce) {
  open_layer({});
  EXPECT_EQ(End_Of_Input(ld), 1);
  EXPECT_EQ(Show_Bits(32), 0x000001B7u);
  next_start_code();
  EXPECT_EQ(ld->bit_count, 0);
}

TEST_F(Reader, FlushBelowTheRefillMarkReadsNothing) {
  open_layer({0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0x0F});
  unsigned char *p = ld->read_pointer;
  Flush_Buffer(3);
  EXPECT_EQ(ld->bits_available, 29);
  EXPECT_EQ(ld->read_pointer, p);
  EXPECT_EQ(ld->bit_count, 3);
  Flush_Buffer(8);  // 21 left, then one byte merged at shift 3
  EXPECT_EQ(ld->bits_available, 29);
  EXPECT_EQ(ld->read_pointer, p + 1);
  EXPECT_EQ(ld->bit_count, 11);
  // Bits 11 .. 39 of the file, then three zero bits.
  EXPECT_EQ(ld->bit_buffer, bits_at({0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69}, 11, 29) << 3);
}

TEST_F(Reader, TwelveBitReads) {
  open_layer({0x12, 0x34, 0x56});
  EXPECT_EQ(Get_Bits(12), 0x123u);
  EXPECT_EQ(Get_Bits(12), 0x456u);
  EXPECT_EQ(ld->bit_count, 24);
  EXPECT_EQ(End_Of_Input(ld), 1);
}

TEST_F(Reader, Flush32WithTwentyNineBitsTakesThreeBitsOfTheNextByte) {
  Bytes d = {0x11, 0x22, 0x33, 0x44, 0xF5, 0x66, 0x77, 0x88, 0x99};
  open_layer(d);
  Flush_Buffer(3);
  ASSERT_EQ(ld->bits_available, 29);
  Flush_Buffer32();
  EXPECT_EQ(ld->bit_count, 35);
  EXPECT_EQ(ld->bits_available, 29);
  EXPECT_EQ(Show_Bits(29), bits_at(d, 35, 29));
  EXPECT_EQ(Show_Bits(5), 0x15u);  // last five bits of F5
  EXPECT_EQ(Get_Bits32() >> 3, bits_at(d, 35, 29));
  EXPECT_EQ(ld->bit_count, 67);
}

// Random widths against the bits of the file, across block ends and into
// the padding: the value of every read, bit_count and the end of input.
TEST_F(Reader, RandomWidthReadsFollowTheFile) {
  std::mt19937 rng(11);
  for (size_t size : {size_t{1}, size_t{3}, size_t{2044}, size_t{2047}, size_t{4096}, size_t{9001}}) {
    Bytes d = random_bytes(rng, size, 20);
    open_layer(d);
    std::uniform_int_distribution<int> width(0, 32);
    int64_t pos = 0;
    const int64_t end = static_cast<int64_t>(size) * 8;
    while (pos < end + 200) {
      ASSERT_EQ(End_Of_Input(ld), pos >= end ? 1 : 0) << size << " at " << pos;
      if (pos < end) {
        int k = static_cast<int>(std::min<int64_t>(24, end - pos));
        ASSERT_EQ(Show_Bits(k), bits_at(d, pos, k)) << size << " at " << pos;
      }
      // Every bit the look-ahead holds is the file's (up to 32 when full).
      const int held = ld->bits_available;
      int n = width(rng);
      if (n == 32) {
        uint32_t v = Get_Bits32();
        if (held == 32 && pos + 32 <= end) {
          ASSERT_EQ(v, bits_at(d, pos, 32)) << size << " at " << pos;
        }
      } else if (n == 0) {
        Flush_Buffer(0);
      } else {
        uint32_t v = Get_Bits(n);
        if (pos + n <= end) {
          ASSERT_EQ(v >> (n > held ? n - held : 0), bits_at(d, pos, std::min(n, held)))
              << size << " at " << pos;
        }
      }
      pos += n;
      ASSERT_EQ(ld->bit_count, pos);
      expect_sane_look_ahead();
    }
  }
}

// End_Of_Input turns 1 exactly when the consumed bits reach the end of the
// real data, the last byte of which lies in the last block.
TEST_F(Reader, EndOfInputIsExact) {
  std::mt19937 rng(5);
  for (size_t size : {size_t{2049}, size_t{3000}, size_t{4095}, size_t{4100}}) {
    Bytes d = random_bytes(rng, size);
    d.back() = 0xB7;  // ends like a sequence end code ...
    d[size - 2] = 0x01;
    d[size - 3] = 0x00;
    d[size - 4] = 0x00;
    open_layer(d);
    const int64_t end = static_cast<int64_t>(size) * 8;
    for (int64_t pos = 0; pos < end - 7; pos += 7) ASSERT_EQ(Get_Bits(7), bits_at(d, pos, 7)) << pos;
    int64_t pos = ld->bit_count;
    while (pos < end) {  // ... which is real data to its last bit
      ASSERT_EQ(End_Of_Input(ld), 0) << size << " at " << pos;
      ASSERT_EQ(Get_Bits1(), bits_at(d, pos, 1)) << pos;
      ++pos;
    }
    EXPECT_EQ(End_Of_Input(ld), 1) << size;
  }
}

TEST_F(Reader, SequenceEndCodeInsideTheDataIsNotTheEnd) {
  Bytes d = {0x00, 0x00, 0x01, 0xB7, 0x00, 0x00, 0x01, 0xB3, 0x12};
  open_layer(d);
  EXPECT_EQ(Get_Bits32(), 0x1B7u);
  EXPECT_EQ(End_Of_Input(ld), 0);
  next_start_code();
  EXPECT_EQ(Get_Bits32(), 0x1B3u);
  EXPECT_EQ(End_Of_Input(ld), 0);
  EXPECT_EQ(Get_Bits(8), 0x12u);
  EXPECT_EQ(End_Of_Input(ld), 1);
}

TEST_F(Reader, GetByteAtTheEndGivesPaddingInsideTheBuffer) {
  for (int system = 0; system <= 1; ++system) {
    Bytes d = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0x0F, 0xAB, 0xCD};
    if (system == 0) d = {0xAB, 0xCD};
    open_layer(d, &base, system);
    // Fetch raw bytes far past the end of the file.
    for (int i = 0; i < 3 * READ_BUFFER_SIZE; ++i) {
      unsigned int b = Get_Byte();
      ASSERT_LE(b, 0xFFu);
      ASSERT_GE(ld->read_pointer, ld->read_buffer);
      ASSERT_LE(ld->read_pointer, ld->read_buffer + READ_BUFFER_SIZE);
    }
    // What remains is sequence end codes.
    while ((ld->read_pointer - ld->read_buffer) % 4 != 0) Get_Byte();
    EXPECT_EQ(Get_Word(), 0x0000u) << system;
    EXPECT_EQ(Get_Word(), 0x01B7u) << system;
    // The look-ahead is unaffected and the end is still seen.
    EXPECT_EQ(Get_Bits(16), 0xABCDu) << system;
    EXPECT_EQ(End_Of_Input(ld), 1) << system;
  }
}

// ---------------------------------------------------------------------------
// Start-code search
// ---------------------------------------------------------------------------

struct Search_Case {
  const char *name;
  Bytes data;
  int skip_bits;         // consumed before the search
  int64_t expect_byte;   // where the search stops
  uint32_t expect_code;  // Show_Bits(32) there
};

Bytes with_prefix_at(size_t size, size_t at, unsigned char code) {
  Bytes d(size, 0x5A);
  d[at] = 0;
  d[at + 1] = 0;
  d[at + 2] = 1;
  d[at + 3] = code;
  return d;
}

TEST_F(Reader, StartCodeSearch) {
  const Search_Case cases[] = {
      {"at once", {0x00, 0x00, 0x01, 0xB3, 0x11}, 0, 0, 0x1B3},
      {"after junk", {0xFF, 0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0xB8, 0x11}, 0, 5, 0x1B8},
      {"extra zero bytes", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x22}, 0, 3, 0x100},
      {"one byte in", {0x47, 0x00, 0x00, 0x01, 0xB5, 0x33, 0x33}, 0, 1, 0x1B5},
      {"aligns first", {0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0xB2, 0x44}, 3, 4, 0x1B2},
      {"not byte aligned", {0x80, 0x00, 0x00, 0x80, 0xB3, 0x00, 0x00, 0x01, 0xB8, 0x55}, 0, 5, 0x1B8},
      {"none: end of data", {0x12, 0x00, 0x00, 0x02, 0x00, 0x00}, 0, 6, 0x00000000},
      {"trailing 00 00 01", {0x12, 0x34, 0x00, 0x00, 0x01}, 0, 2, 0x00000100},
      {"straddles block end at 2045", with_prefix_at(3000, 2045, 0xB3), 0, 2045, 0x1B3},
      {"straddles block end at 2046", with_prefix_at(3000, 2046, 0xB3), 0, 2046, 0x1B3},
      {"straddles block end at 2047", with_prefix_at(3000, 2047, 0xB3), 0, 2047, 0x1B3},
      {"right after the block end", with_prefix_at(3000, 2048, 0xB3), 0, 2048, 0x1B3},
      {"far", with_prefix_at(9000, 7001, 0xB8), 0, 7001, 0x1B8},
      {"from inside a block", with_prefix_at(9000, 7001, 0xB8), 8 * 4000 + 5, 7001, 0x1B8},
  };
  for (const Search_Case &c : cases) {
    open_layer(c.data);
    if (c.skip_bits > 0) {
      int left = c.skip_bits;
      while (left > 0) {
        int n = left > 24 ? 24 : left;
        Flush_Buffer(n);
        left -= n;
      }
    }
    next_start_code();
    EXPECT_EQ(ld->bit_count, c.expect_byte * 8) << c.name;
    EXPECT_EQ(Show_Bits(32), c.expect_code) << c.name;
    EXPECT_EQ(ld->bits_available, 32) << c.name;
  }
}

// The scan over read_buffer against the byte-at-a-time search, with random
// consumption between searches: same stops, same look-ahead, same end.
TEST_F(Reader, StartCodeSearchMatchesByteByByteSearch) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    std::uniform_int_distribution<int> size_pick(0, 12000);
    size_t size = round < 8 ? static_cast<size_t>(2048 * (round / 2) + (round % 2 ? 3 : 0))
                            : static_cast<size_t>(size_pick(rng));
    Bytes d = random_bytes(rng, size, round % 3 == 0 ? 60 : 10);
    std::uniform_int_distribution<size_t> where(0, size > 4 ? size - 4 : 0);
    for (int k = 0; size >= 4 && k < 30; ++k) {
      size_t at = (k % 5 == 0) ? 2048 * (1 + k / 5) - 1 - k % 3 : where(rng);
      if (at + 4 > size) at = where(rng);
      d[at] = 0;
      d[at + 1] = 0;
      d[at + 2] = 1;
      d[at + 3] = static_cast<unsigned char>(0xB0 + k % 10);
    }
    if (size >= 2 && round % 4 == 1) d[size - 1] = 0, d[size - 2] = 0;
    open_layer(d, &base);
    open_layer(d, &enhan);
    std::uniform_int_distribution<int> flush(0, 40);
    for (int step = 0; step < 400000; ++step) {
      flush_and_search_both(flush(rng));
      std::string where_ = "round " + std::to_string(round) + " step " + std::to_string(step);
      expect_same_reader(base, enhan, where_);
      if (HasFailure()) return;
      if (End_Of_Input(&base)) break;
    }
    ASSERT_EQ(End_Of_Input(&base), 1) << round;
  }
}

// ---------------------------------------------------------------------------
// System streams
// ---------------------------------------------------------------------------

void put32(Bytes &o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<unsigned char>(v >> s));
}
void put16(Bytes &o, unsigned int v) {
  o.push_back(static_cast<unsigned char>(v >> 8));
  o.push_back(static_cast<unsigned char>(v));
}
void append(Bytes &o, const Bytes &b) { o.insert(o.end(), b.begin(), b.end()); }

void mpeg1_pack(Bytes &o) {
  put32(o, 0x1BA);
  append(o, {0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91});
}
void mpeg2_pack(Bytes &o, int stuffing) {
  put32(o, 0x1BA);
  append(o, {0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, static_cast<unsigned char>(0xF8 | stuffing)});
  for (int i = 0; i < stuffing; ++i) o.push_back(0xFF);
}
// A packet of stream `id` with the given header bytes and payload.
void packet(Bytes &o, unsigned int id, const Bytes &header, const Bytes &payload) {
  put32(o, 0x100 | id);
  put16(o, static_cast<unsigned int>(header.size() + payload.size()));
  append(o, header);
  append(o, payload);
}

const Bytes H_PLAIN = {0x0F};
const Bytes H_STUFF_STD_PTS = {0xFF, 0xFF, 0x4A, 0x33, 0x21, 0x00, 0x01, 0x00, 0x01};
const Bytes H_PTS_DTS = {0x31, 0x00, 0x01, 0x00, 0x01, 0x11, 0x00, 0x01, 0x00, 0x01};
const Bytes H_MPEG2 = {0x81, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
const Bytes H_MPEG2_EMPTY = {0x80, 0x00, 0x00};

// Reads the video data a byte at a time and checks it, and the end.
void expect_video(const Bytes &video, const char *name) {
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(End_Of_Input(ld), 0) << name << " byte " << i;
    ASSERT_EQ(Get_Bits(8), video[i]) << name << " byte " << i;
  }
  EXPECT_EQ(End_Of_Input(ld), 1) << name;
  EXPECT_EQ(ld->bit_count, static_cast<int>(video.size() * 8)) << name;
  next_start_code();
  EXPECT_EQ(ld->bit_count, static_cast<int>(video.size() * 8)) << name;
  EXPECT_EQ(Show_Bits(32), 0x000001B7u) << name;
}

Bytes video_of(int n, unsigned char start) {
  Bytes v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(start + 7 * i));
  return v;
}

struct System_Case {
  const char *name;
  Bytes stream;
  Bytes video;
};

std::vector<System_Case> system_cases() {
  std::vector<System_Case> cases;
  const Bytes a = video_of(40, 0x10), b = video_of(25, 0x90), c = video_of(3000, 0x33);
  auto add = [&](const char *name, auto build, Bytes video) {
    Bytes s;
    build(s);
    cases.push_back({name, s, video});
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes v;
    for (const Bytes &p : parts) append(v, p);
    return v;
  };
  add("stuffing, STD buffer, PTS", [&](Bytes &s) { mpeg1_pack(s); packet(s, 0xE0, H_STUFF_STD_PTS, a); put32(s, 0x1B9); }, a);
  add("header 0x0F", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); packet(s, 0xE0, H_PLAIN, b); put32(s, 0x1B9); }, cat({a, b}));
  add("PTS and DTS", [&](Bytes &s) { mpeg1_pack(s); packet(s, 0xE0, H_PTS_DTS, b); put32(s, 0x1B9); }, b);
  add("MPEG-2 PES header", [&](Bytes &s) { mpeg2_pack(s, 0); packet(s, 0xE0, H_MPEG2, a); packet(s, 0xE0, H_MPEG2_EMPTY, b); put32(s, 0x1B9); }, cat({a, b}));
  add("other packets skipped", [&](Bytes &s) {
    mpeg1_pack(s);
    packet(s, 0xBB, {0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF}, {});  // system header
    packet(s, 0xE0, H_PLAIN, a);
    packet(s, 0xC0, H_PLAIN, video_of(100, 0x00));  // audio
    packet(s, 0xBE, {}, Bytes(77, 0xFF));           // padding
    packet(s, 0xE1, H_PLAIN, video_of(50, 0x01));   // video stream 1
    packet(s, 0xE0, H_PLAIN, b);
    put32(s, 0x1B9); }, cat({a, b}));
  add("MPEG-2 pack header with stuffing", [&](Bytes &s) {
    mpeg2_pack(s, 3); packet(s, 0xE0, H_MPEG2, a); mpeg2_pack(s, 7); packet(s, 0xE0, H_MPEG2, b); put32(s, 0x1B9); }, cat({a, b}));
  add("skip beyond the block", [&](Bytes &s) {
    packet(s, 0xE0, H_PLAIN, a);
    packet(s, 0xC0, H_PLAIN, video_of(5000, 0x44));
    packet(s, 0xBE, {}, Bytes(40000, 0x00));
    packet(s, 0xE0, H_PLAIN, b);
    put32(s, 0x1B9); }, cat({a, b}));
  add("payload across blocks", [&](Bytes &s) { mpeg1_pack(s); packet(s, 0xE0, H_PTS_DTS, c); packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1B9); }, cat({c, a}));
  add("end code ends the video", [&](Bytes &s) {
    packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1B9); packet(s, 0xE0, H_PLAIN, b); }, a);
  add("no end code", [&](Bytes &s) { mpeg1_pack(s); packet(s, 0xE0, H_PLAIN, a); packet(s, 0xE0, H_PLAIN, b); }, cat({a, b}));
  add("junk between packets", [&](Bytes &s) {
    packet(s, 0xE0, H_PLAIN, a); append(s, {0x00, 0x12, 0x00, 0x00, 0x00}); packet(s, 0xE0, H_PLAIN, b); }, cat({a, b}));
  add("empty video packets", [&](Bytes &s) {
    packet(s, 0xE0, H_PLAIN, {}); packet(s, 0xE0, H_PLAIN, a); packet(s, 0xE0, {}, {}); packet(s, 0xE0, H_MPEG2_EMPTY, {});
    packet(s, 0xE0, H_PLAIN, b); }, cat({a, b}));
  add("video first, no pack", [&](Bytes &s) { packet(s, 0xE0, H_STUFF_STD_PTS, c); }, c);
  // Truncated program streams: the file ends inside a payload, a header,
  // a start code, a skip.
  add("cut in a payload", [&](Bytes &s) { mpeg1_pack(s); packet(s, 0xE0, H_PLAIN, c); s.resize(s.size() - 1000); },
      Bytes(c.begin(), c.end() - 1000));
  add("cut in a packet header", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1E0); append(s, {0x00, 0x20, 0xFF}); }, a);
  add("cut in a start code", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); append(s, {0x00, 0x00, 0x01}); }, a);
  add("cut in a length", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1C0); s.push_back(0x40); }, a);
  add("cut in a skip", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); packet(s, 0xC0, H_PLAIN, video_of(6000, 0)); s.resize(s.size() - 3000); }, a);
  add("cut in a pack header", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1BA); s.push_back(0x21); }, a);
  // Hostile headers never take the reader outside the buffer.
  add("length past the end", [&](Bytes &s) { put32(s, 0x1E0); put16(s, 0xFFFF); append(s, H_PLAIN); append(s, a); }, a);
  add("MPEG-2 header data longer than the packet", [&](Bytes &s) {
    put32(s, 0x1E0); put16(s, 5); append(s, {0x80, 0x80, 0xF0, 0x01, 0x02});
    packet(s, 0xE0, H_PLAIN, a); }, a);
  add("time stamps past the packet", [&](Bytes &s) {
    put32(s, 0x1E0); put16(s, 3); append(s, {0x31, 0x00, 0x01});
    packet(s, 0xE0, H_PLAIN, b); }, b);
  add("stuffing past the packet", [&](Bytes &s) {
    put32(s, 0x1E0); put16(s, 4); append(s, {0xFF, 0xFF, 0xFF, 0xFF});
    packet(s, 0xE0, H_PLAIN, b); }, b);
  add("huge skip length", [&](Bytes &s) { packet(s, 0xE0, H_PLAIN, a); put32(s, 0x1C0); put16(s, 0xFFFF); append(s, b); }, a);
  return cases;
}

TEST_F(Reader, SystemStreamDeliversVideoPayloadOnly) {
  for (const System_Case &c : system_cases()) {
    open_layer(c.stream, &base, 1);
    expect_video(c.video, c.name);
    // Reading on in the padding stays in the buffer and at the end.
    for (int i = 0; i < 3000; ++i) Flush_Buffer32();
    EXPECT_EQ(End_Of_Input(ld), 1) << c.name;
    EXPECT_EQ(Show_Bits(32), 0x000001B7u) << c.name;
    if (HasFailure()) return;
  }
}

TEST_F(Reader, StartCodeStraddlingTwoVideoPackets) {
  for (int split = 0; split <= 4; ++split) {
    Bytes video = {0x11, 0x22, 0x33, 0x00, 0x00, 0x01, 0xB3, 0x16, 0x00, 0xF0};
    Bytes s;
    mpeg1_pack(s);
    packet(s, 0xE0, H_STUFF_STD_PTS, Bytes(video.begin(), video.begin() + 3 + split));
    mpeg1_pack(s);
    packet(s, 0xC0, H_PLAIN, {0x00, 0x00, 0x01, 0xB8});  // a start code in another stream
    packet(s, 0xE0, H_MPEG2, Bytes(video.begin() + 3 + split, video.end()));
    put32(s, 0x1B9);
    open_layer(s, &base, 1);
    EXPECT_EQ(Show_Bits(24), 0x112233u) << split;
    next_start_code();
    EXPECT_EQ(ld->bit_count, 24) << split;
    EXPECT_EQ(Get_Bits32(), 0x000001B3u) << split;
    EXPECT_EQ((ld->bit_count >> 3) - 4, 3) << split;
    EXPECT_EQ(Get_Bits(16), 0x1600u) << split;
    EXPECT_EQ(End_Of_Input(ld), 0) << split;
    EXPECT_EQ(Get_Bits(8), 0xF0u) << split;
    EXPECT_EQ(End_Of_Input(ld), 1) << split;
  }
}

// A random video stream cut into random packets among other packets: the
// scanning search and the byte-at-a-time search agree everywhere, and the
// data read is the payload.
TEST_F(Reader, SystemStartCodeSearchMatchesByteByByteSearch) {
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    std::uniform_int_distribution<int> size_pick(0, 20000);
    Bytes video = random_bytes(rng, static_cast<size_t>(size_pick(rng)), 40);
    std::uniform_int_distribution<size_t> where(0, video.size() > 4 ? video.size() - 4 : 0);
    for (int k = 0; video.size() >= 4 && k < 40; ++k) {
      size_t at = where(rng);
      video[at] = 0;
      video[at + 1] = 0;
      video[at + 2] = 1;
      video[at + 3] = static_cast<unsigned char>(0x00 + k);
    }
    Bytes s;
    std::uniform_int_distribution<int> piece(0, round % 2 ? 9 : 3000), kind(0, 9);
    size_t done = 0;
    while (done < video.size()) {
      size_t n = std::min(video.size() - done, static_cast<size_t>(piece(rng)));
      int k = kind(rng);
      if (k == 0) mpeg1_pack(s);
      if (k == 1) mpeg2_pack(s, 2);
      if (k == 2) packet(s, 0xC0, H_PLAIN, random_bytes(rng, 300));
      const Bytes &h = (k == 3) ? H_MPEG2 : (k == 4) ? H_STUFF_STD_PTS : (k == 5) ? H_PTS_DTS : H_PLAIN;
      packet(s, 0xE0, h, Bytes(video.begin() + done, video.begin() + done + n));
      done += n;
    }
    if (round % 3 == 0) put32(s, 0x1B9);
    open_layer(s, &base, 1);
    open_layer(s, &enhan, 1);
    std::uniform_int_distribution<int> flush(0, 40);
    int64_t expect_pos = 0;
    for (int step = 0; step < 400000; ++step) {
      flush_and_search_both(flush(rng));
      expect_same_reader(base, enhan, "round " + std::to_string(round) + " step " + std::to_string(step));
      expect_pos = base.bit_count;
      if (expect_pos / 8 + 4 <= static_cast<int64_t>(video.size()) && expect_pos % 8 == 0) {
        EXPECT_EQ(base.bit_buffer, bits_at(video, expect_pos, 32));
      }
      if (HasFailure()) return;
      if (End_Of_Input(&base)) break;
    }
    ASSERT_EQ(End_Of_Input(&base), 1) << round;
    EXPECT_EQ(base.bit_count, static_cast<int>(video.size() * 8)) << round;
  }
}

// Streams multiplexed by ffmpeg (an MPEG-1 system stream and an MPEG-2
// program stream, both with audio): the video read through the
// demultiplexer is byte for byte the elementary stream ffmpeg extracts.
TEST_F(Reader, MultiplexedStreamsGiveTheirVideo) {
  struct Mux {
    const char *video_codec, *format, *raw_format;
  };
  for (const Mux &m : {Mux{"mpeg1video", "mpeg", "mpeg1video"}, Mux{"mpeg2video", "vob", "mpeg2video"}}) {
    std::string muxed = temp_path("muxed.mpg"), raw = temp_path("video.es");
    paths_.push_back(muxed);
    paths_.push_back(raw);
    std::string make = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y") +
                       " -f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000" +
                       " -t 2 -c:v " + m.video_codec + " -b:v 400k -c:a mp2 -f " + m.format + " " + muxed;
    std::string extract = "ffmpeg -nostdin -hide_banner -loglevel error -y -i " + muxed +
                          " -map 0:v -c copy -f " + m.raw_format + " " + raw;
    if (std::system(make.c_str()) != 0 || std::system(extract.c_str()) != 0) GTEST_SKIP() << "ffmpeg failed";
    Bytes video;
    std::FILE *f = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (int c; (c = std::fgetc(f)) != EOF;) video.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    ASSERT_GT(video.size(), 10000u);
    if (base.input_file != nullptr) std::fclose(base.input_file);
    base.input_file = std::fopen(muxed.c_str(), "rb");
    ASSERT_NE(base.input_file, nullptr);
    System_Stream_Flag = 1;
    ld = &base;
    Initialize_Buffer();
    expect_video(video, m.format);
  }
}

// A layer whose bytes come from memory through the input hook, handed out
// in pieces of at most `piece` bytes per call as a demultiplexer might.
struct Memory_Source {
  const Bytes *data;
  size_t at = 0, piece = 0;
  int rewinds = 0;
  static size_t read(void *self, unsigned char *dst, size_t n) {
    auto *m = static_cast<Memory_Source *>(self);
    size_t got = 0;
    while (got < n && m->at < m->data->size()) {
      size_t k = std::min({n - got, m->data->size() - m->at, m->piece});
      std::copy_n(m->data->begin() + static_cast<std::ptrdiff_t>(m->at), k, dst + got);
      m->at += k;
      got += k;
    }
    return got;
  }
  static void rewind(void *self) {
    auto *m = static_cast<Memory_Source *>(self);
    m->at = 0;
    m->rewinds++;
  }
};

// Through the input hook the reader sees the bytes it sees from a file, and
// a rewind starts them again.
TEST_F(Reader, InputHookDeliversTheSameVideoAsAFile) {
  std::vector<System_Case> cases = system_cases();
  std::mt19937 rng(11);
  Bytes es(5000);
  for (unsigned char &b : es) b = static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng());
  cases.push_back({"elementary stream", es, es});
  for (const System_Case &c : cases) {
    const int system = std::string(c.name) != "elementary stream";
    for (size_t piece : {size_t{1}, size_t{700}, size_t{1} << 20}) {
      Memory_Source m{&c.stream};
      m.piece = piece;
      System_Stream_Flag = system;
      base.read_input = Memory_Source::read;
      base.rewind_input = Memory_Source::rewind;
      base.input_source = &m;
      ld = &base;
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) Rewind_Input(&base);
        Initialize_Buffer();
        expect_video(c.video, c.name);
      }
      EXPECT_EQ(m.rewinds, 1);
      base.read_input = nullptr;
      base.rewind_input = nullptr;
      base.input_source = nullptr;
      if (HasFailure()) return;
    }
  }
}

// ---------------------------------------------------------------------------
// System-layer messages
// ---------------------------------------------------------------------------

void read_all_video() {
  for (int i = 0; i < 100000 && !End_Of_Input(ld); ++i) Flush_Buffer(8);
  std::exit(0);
}

TEST_F(Reader, HeaderByteAboveMpeg1FormIsFatal) {
  for (const Bytes &header : {Bytes{0xC0, 0x01}, Bytes{0xFF, 0x9F, 0x01}}) {
    Bytes s;
    packet(s, 0xE0, H_PLAIN, video_of(10, 0));
    packet(s, 0xE0, header, video_of(10, 0));
    char text[64];
    std::snprintf(text, sizeof text, "^Error #1 in packet header %x\n$", header[header.size() - 2]);
    EXPECT_EXIT((open_layer(s, &base, 1), read_all_video()), testing::ExitedWithCode(1), text);
  }
}

TEST_F(Reader, TimeStampByteAfterStdFieldAboveRangeIsFatal) {
  Bytes s;
  packet(s, 0xE0, {0x40, 0x00, 0x4F, 0x00}, video_of(10, 0));
  EXPECT_EXIT((open_layer(s, &base, 1), read_all_video()), testing::ExitedWithCode(1),
              "^Error #2 in packet header 4f\n$");
}

TEST_F(Reader, BadTimeStampByteIsReportedAndPassedOver) {
  Bytes s;
  packet(s, 0xE0, {0x12}, {0xAB, 0xCD});
  put32(s, 0x1B9);
  testing::internal::CaptureStderr();
  open_layer(s, &base, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error #3 in packet header 18\n");
  EXPECT_EQ(Get_Bits(16), 0xABCDu);
  EXPECT_EQ(End_Of_Input(ld), 1);
}

TEST_F(Reader, VideoStartCodeBetweenPacketsIsReported) {
  Bytes s;
  packet(s, 0xE0, H_PLAIN, {0xAB});
  put32(s, 0x1B3);
  append(s, {0x77, 0x88});
  packet(s, 0xE0, H_PLAIN, {0xCD, 0xEF});
  put32(s, 0x1B9);
  testing::internal::CaptureStderr();
  open_layer(s, &base, 1);
  // The byte after the stray code is taken as video, then the walk resumes.
  EXPECT_EQ(Get_Bits(16), 0xAB77u);
  EXPECT_EQ(Get_Bits(16), 0xCDEFu);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unexpected startcode 000001b3 in system layer\n");
  EXPECT_EQ(End_Of_Input(ld), 1);
}

// The walk over the system layer reads a memory input's whole blocks in
// place. What a reader gives (bits, positions, the end, messages in their
// place among the reads, the exit status) over a file read block by block,
// the same bytes in memory, and in memory with the start-code list, for
// random system streams: packs of both kinds, other packets, every header
// form, stray and bad bytes, stray video start codes, end codes and joined
// streams, slices inside payloads and astride them, fatal headers, and
// files ending at, just before and just after block ends.
std::string reader_trace(const Bytes &s, int how, unsigned seed, const std::string &path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(path.c_str(), "w", stderr)) _exit(5);
    setvbuf(stderr, nullptr, _IONBF, 0);
    System_Stream_Flag = 1;
    ld = &base;
    if (how == 0) {
      qtest::open_layer_bytes(base, s);
    } else {
      Use_Memory_Input(&base, s.data(), static_cast<int64_t>(s.size()));
      if (how == 2) Build_Start_Code_List(&base, 2);
      Initialize_Buffer();
    }
    std::mt19937 rng(seed);
    for (int i = 0; i < 100000 && !End_Of_Input(ld); ++i) {
      const unsigned k = rng() % 8;
      if (k == 0) next_start_code();
      else if (k == 1) next_start_code_past_slices();
      else if (k == 2) Flush_Buffer32();
      else Flush_Buffer(static_cast<int>(rng() % 32));
      const Reader_Position p = Tell_Reader(ld);
      std::fprintf(stderr, "%lld %08x %d | %lld %lld %lld %d %d %d %d\n", static_cast<long long>(ld->bit_count),
                   Show_Bits(32), End_Of_Input(ld), static_cast<long long>(p.block_pos),
                   static_cast<long long>(p.video_base), static_cast<long long>(p.payload_end), p.valid,
                   p.read_offset, p.packet_end_offset, p.flags);
    }
    std::fflush(stderr);
    _exit(End_Of_Input(ld) ? 0 : 3);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  std::FILE *f = std::fopen(path.c_str(), "rb");
  std::string text;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
}

TEST_F(Reader, SystemWalkInPlaceIsTheBlockWalk) {
  std::mt19937 rng(2024);
  const std::string path = temp_path("trace");
  paths_.push_back(path);
  long lines = 0;
  int fatal = 0, stray = 0, bad = 0;  // runs that met each kind of message
  for (int round = 0; round < 60; ++round) {
    Bytes s;
    const size_t target = 1000 + rng() % (round % 3 == 0 ? 3 * READ_BUFFER_SIZE : 12 * READ_BUFFER_SIZE);
    while (s.size() < target) {
      // video: mostly slices, some headers, start codes cut by packet ends
      Bytes v = random_bytes(rng, rng() % 900, 30);
      for (size_t i = 0; i + 4 < v.size(); i += 1 + rng() % 200) {
        v[i] = 0, v[i + 1] = 0, v[i + 2] = 1;
        v[i + 3] = static_cast<unsigned char>(rng() % 4 ? 1 + rng() % 0xAF : rng() % 2 ? 0xB3 : 0x00);
      }
      if (rng() % 4 == 0 && v.size() >= 3) {
        v[v.size() - 2] = 0, v[v.size() - 1] = 0;
        if (rng() % 2) v.back() = 1, v[v.size() - 3] = 0;
      }
      const unsigned k = rng() % 40;
      if (k < 8) mpeg2_pack(s, static_cast<int>(rng() % 8));
      else if (k < 11) mpeg1_pack(s);
      else if (k < 13) packet(s, 0xC0, H_PLAIN, random_bytes(rng, rng() % 400));
      else if (k == 13) packet(s, 0xBE, {}, Bytes(rng() % 3000, 0xFF));
      else if (k == 14) packet(s, 0xBB, {0x80, 0x01, 0x01, 0x04, 0xE1, 0xFF}, {});
      else if (k == 15) append(s, random_bytes(rng, rng() % 6, 50));  // junk
      else if (k == 16) put32(s, 0x100u | (rng() % 0xB9));               // a stray video code
      else if (k == 17 && round % 4 == 1) put32(s, 0x1B9);                // the end
      else if (k == 17) put32(s, 0x1B9), mpeg2_pack(s, 1);                // a joint
      else if (k == 18) packet(s, 0xE0, {static_cast<unsigned char>(rng() % 0x30)}, v);  // Error #3, or 0x0F
      else if (k == 19 && round % 5 == 2) packet(s, 0xE0, {0xC0, 0x01}, v);           // fatal
      const unsigned h = rng() % 5;
      packet(s, 0xE0, h == 0 ? H_MPEG2 : h == 1 ? H_STUFF_STD_PTS : h == 2 ? H_PTS_DTS : h == 3 ? H_MPEG2_EMPTY : H_PLAIN, v);
    }
    // the end at a block end, a few bytes around it, or anywhere
    const size_t blocks = s.size() / READ_BUFFER_SIZE;
    if (round % 3 == 1 && blocks > 0) s.resize(blocks * READ_BUFFER_SIZE - 3 + rng() % 7);
    const std::string file = reader_trace(s, 0, static_cast<unsigned>(round), path);
    lines += std::count(file.begin(), file.end(), '\n');
    fatal += file.find("Error #1") != std::string::npos;
    stray += file.find("Unexpected startcode") != std::string::npos;
    bad += file.find("Error #3") != std::string::npos;
    for (int how : {1, 2}) {
      const std::string memory = reader_trace(s, how, static_cast<unsigned>(round), path);
      ASSERT_EQ(memory, file) << "round " << round << (how == 2 ? " with the list" : " in memory");
    }
  }
  EXPECT_GT(lines, 60 * 100);
  EXPECT_GT(fatal, 2);
  EXPECT_GT(stray, 10);
  EXPECT_GT(bad, 10);
}

// Garbage made to look like a system stream: reading ends, inside the
// buffer, or with one of the fatal header messages.
TEST_F(Reader, GarbageSystemStreamsEnd) {
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    Bytes s = random_bytes(rng, 6000, 30);
    std::uniform_int_distribution<size_t> where(0, s.size() - 8);
    std::uniform_int_distribution<int> code(0xB0, 0xFF);
    for (int k = 0; k < 60; ++k) {
      size_t at = where(rng);
      s[at] = 0, s[at + 1] = 0, s[at + 2] = 1;
      s[at + 3] = static_cast<unsigned char>(k % 3 ? 0xE0 : code(rng));
    }
    EXPECT_EXIT(
        {
          std::freopen("/dev/null", "w", stderr);
          open_layer(s, &base, 1);
          for (int i = 0; i < 1000000 && !End_Of_Input(ld); ++i) {
            next_start_code();
            Flush_Buffer(i % 32);
          }
          std::exit(End_Of_Input(ld) ? 0 : 3);
        },
        [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; }, "");
  }
}

}  // namespace
