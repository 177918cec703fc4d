// Block-for-block comparison of the block decoders with the reference
// decoders: random block parameters, valid blocks written from the code
// lists, random and damaged data, elementary and system streams. Each block
// is decoded by both and must give the same coefficients, bits consumed,
// reader state, Fault_Flag, layer (data partitioning) and DC predictors,
// and the whole run the same messages and trace.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "layer_bits.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"
#include "vlc_reference_decoders.h"
#include "vlc_test_bits.h"

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

using Bytes = std::vector<unsigned char>;

inline void put32(Bytes &o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<unsigned char>(v >> s));
}

// Wraps video data in an MPEG-1 system stream or MPEG-2 program stream with
// payloads of random sizes, many of them tiny, so that codes and blocks
// straddle packet ends everywhere.
inline Bytes Wrap_System(const Bytes &video, bool mpeg2, std::mt19937 &rng) {
  Bytes o;
  size_t at = 0;
  std::uniform_int_distribution<int> pct(0, 99);
  while (at < video.size()) {
    int size;
    const int p = pct(rng);
    if (p < 25) size = 1 + static_cast<int>(rng() % 8);
    else if (p < 85) size = 9 + static_cast<int>(rng() % 300);
    else size = 300 + static_cast<int>(rng() % 3000);
    size = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), video.size() - at));
    put32(o, 0x1BA);
    if (mpeg2) {
      for (unsigned char b : {0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}) o.push_back(b);
    } else {
      for (unsigned char b : {0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91}) o.push_back(b);
    }
    const Bytes header = mpeg2 ? Bytes{0x81, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01} : Bytes{0x0F};
    put32(o, 0x1E0);
    const int len = static_cast<int>(header.size()) + size;
    o.push_back(static_cast<unsigned char>(len >> 8));
    o.push_back(static_cast<unsigned char>(len));
    o.insert(o.end(), header.begin(), header.end());
    o.insert(o.end(), video.begin() + static_cast<long>(at), video.begin() + static_cast<long>(at + size));
    at += static_cast<size_t>(size);
  }
  put32(o, 0x1B9);
  return o;
}

// A system stream whose video packets carry payloads of 1 to 6 bytes.
inline Bytes Tiny_Packets(const Bytes &v, std::mt19937 &rng) {
  Bytes o;
  size_t at = 0;
  while (at < v.size()) {
    const size_t size = std::min<size_t>(1 + rng() % 6, v.size() - at);
    put32(o, 0x1BA);
    for (unsigned char b : {0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91}) o.push_back(b);
    put32(o, 0x1E0);
    o.push_back(0);
    o.push_back(static_cast<unsigned char>(size + 1));
    o.push_back(0x0F);
    o.insert(o.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + size));
    at += size;
  }
  put32(o, 0x1B9);
  return o;
}

// ---------------------------------------------------------------------------
// Blocks to decode
// ---------------------------------------------------------------------------

struct Block_Params {
  bool mpeg2 = true, intra = true;
  int comp = 0;
  int chroma_format = 1;
  int qs[2] = {1, 1};            // quantizer_scale of base and enhan
  int alternate_scan[2] = {0, 0};
  int scalable_mode[2] = {0, 0};
  int priority_breakpoint = 0;   // base
  int start_enhan = 0;           // ld at the start of the block
  int intra_vlc_format = 0;
  int intra_dc_precision = 0;
  int picture_coding_type = PCT_I;
  int trace = 0, quiet = 1;
  int reset_dc = 0;
  int skip_after_fault = 1;      // bits dropped after a failed block
  int matrix_seed = -1;          // >= 0: new random matrices before the block
};

inline bool Partitioned(const Block_Params &p) { return p.scalable_mode[0] == SCALE_DP; }

struct Mix {
  bool mpeg1 = true, mpeg2 = true;
  bool partitioning = false;     // base layer in data partitioning
  bool odd_layers = false;       // any scalable_mode on either layer, ld either layer
  int trace_percent = 0;
  int loud_percent = 0;          // messages not suppressed
};

inline Block_Params Random_Params(std::mt19937 &rng, const Mix &mix, int index) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  Block_Params p;
  p.mpeg2 = mix.mpeg1 && mix.mpeg2 ? pick(2) == 0 : mix.mpeg2;
  p.intra = pick(2) == 0;
  p.chroma_format = 1 + pick(3);
  const int blocks = p.chroma_format == 1 ? 6 : p.chroma_format == 2 ? 8 : 12;
  p.comp = pick(blocks);
  for (int l = 0; l < 2; ++l) {
    // every quantiser value of both mappings, and now and then 0 (damaged)
    p.qs[l] = pick(50) == 0 ? 0 : 1 + pick(112);
    p.alternate_scan[l] = pick(2);
  }
  if (mix.partitioning && p.mpeg2) {
    p.scalable_mode[0] = SCALE_DP;
    p.scalable_mode[1] = pick(4) == 0 ? 0 : SCALE_DP;
    const int r = pick(10);
    p.priority_breakpoint = r < 3 ? pick(64) : r < 9 ? 64 + pick(8) : 64 + pick(64);
  } else if (mix.odd_layers) {
    const int modes[] = {0, SCALE_DP, SCALE_SNR, SCALE_SPATIAL};
    p.scalable_mode[0] = p.mpeg2 ? modes[pick(4)] : 0;
    p.scalable_mode[1] = modes[pick(4)];
    p.priority_breakpoint = pick(128);
    p.start_enhan = pick(2);
  }
  p.intra_vlc_format = pick(2);
  p.intra_dc_precision = pick(4);
  p.picture_coding_type = p.intra ? (pick(8) == 0 ? PCT_D : PCT_I) : (pick(2) ? PCT_P : PCT_B);
  p.trace = p.mpeg2 && pick(100) < mix.trace_percent;
  p.quiet = pick(100) >= mix.loud_percent;
  p.reset_dc = pick(8) == 0;
  p.skip_after_fault = 1 + pick(31);
  if (index == 0 || pick(500) == 0) p.matrix_seed = static_cast<int>(rng() & 0x7FFFFFFF);
  return p;
}

// The layer the block's bits start in, as the decoders choose it.
inline int Reading_Layer(const Block_Params &p) {
  if (p.mpeg2 && Partitioned(p)) return p.priority_breakpoint < 64 ? 1 : 0;
  return p.start_enhan;
}

// ---------------------------------------------------------------------------
// Valid blocks, written from the code lists
// ---------------------------------------------------------------------------

// A code of the list, short codes far more often than long ones (as in real
// streams), with a run that keeps the position at or below limit when
// possible.
inline const DCT_code *Pick_Code(std::mt19937 &rng, const DCT_code *rows, size_t count, int limit) {
  for (int tries = 0; tries < 64; ++tries) {
    const DCT_code &row = rows[rng() % count];
    if (row.run >= RUN_EOB) continue;
    if (row.run > limit) continue;
    const int len = static_cast<int>(std::strlen(row.bits));
    // keep a code of n bits with probability about 2^-(n/3)
    if (static_cast<int>(rng() % 1024) >= (1024 >> (len / 3))) continue;
    return &row;
  }
  return nullptr;
}

inline void Put_Escape(qtest::Bit_Writer &w, bool mpeg2, int run, int level) {
  w.bits("000001");
  w.put(static_cast<uint32_t>(run), 6);
  if (mpeg2) {
    w.put(static_cast<uint32_t>(level) & 4095, 12);
  } else if (level >= 1 && level <= 127) {
    w.put(static_cast<uint32_t>(level), 8);
  } else if (level >= -127 && level <= -1) {
    w.put(static_cast<uint32_t>(256 + level), 8);
  } else if (level > 0) {
    w.put(0, 8);
    w.put(static_cast<uint32_t>(level), 8);
  } else {
    w.put(128, 8);
    w.put(static_cast<uint32_t>(level + 256), 8);
  }
}

// Writes a block that decodes without fault under p (with the given
// probability of a run that leaves the block, which fails).
inline void Write_Block(const Block_Params &p, std::mt19937 &rng, qtest::Bit_Writer layers[2]) {
  int layer = Reading_Layer(p);
  auto w = [&]() -> qtest::Bit_Writer & { return layers[layer]; };
  if (p.intra) {
    const bool luma = p.comp < 4;
    const VLC_code *sizes = luma ? dct_dc_size_luminance_codes : dct_dc_size_chrominance_codes;
    const int size = static_cast<int>(rng() % 100) < 70 ? static_cast<int>(rng() % 6)
                                                        : static_cast<int>(rng() % 12);
    for (int k = 0; k < 12; ++k)
      if (sizes[k].value == size) w().bits(sizes[k].bits);
    if (size > 0) w().put(static_cast<uint32_t>(rng()), size);
    if (!p.mpeg2 && p.picture_coding_type == PCT_D) return;
  }
  const bool second = p.mpeg2 && p.intra && p.intra_vlc_format;
  const DCT_code *rows = second ? dct_coefficient_codes_b15 : dct_coefficient_codes_b14;
  const size_t count = second ? std::size(dct_coefficient_codes_b15) : std::size(dct_coefficient_codes_b14);
  const int wanted = static_cast<int>(rng() % 100) < 10 ? static_cast<int>(rng() % 64)
                                                         : static_cast<int>(rng() % 20);
  const bool overflow = rng() % 50 == 0;
  int i = p.intra ? 1 : 0;
  int n = 0;
  const int switch_after = p.mpeg2 && Partitioned(p) ? p.priority_breakpoint - 63 : -1;
  for (int k = 0; k < (p.intra ? wanted : wanted + 1); ++k) {
    if (i > 63) break;  // full: only the end of block can follow
    const int limit = overflow ? 63 : 63 - i;
    int run, level;
    if (rng() % 100 < 6) {  // escape
      run = static_cast<int>(rng() % static_cast<unsigned>(limit + 1));
      const int max_level = p.mpeg2 ? 2047 : 255;
      level = 1 + static_cast<int>(rng() % static_cast<unsigned>(rng() % 4 == 0 ? max_level : 40));
      if (rng() % 2) level = -level;
      Put_Escape(w(), p.mpeg2, run, level);
    } else {
      const DCT_code *row = nullptr;
      if (!p.intra && k == 0) row = Pick_Code(rng, rows, count, limit);
      if (!p.intra && k == 0 && (row == nullptr || rng() % 3 == 0)) {
        w().bits("1");  // run 0, level 1 as the first code (a block has one)
        run = 0;
      } else {
        if (row == nullptr) row = Pick_Code(rng, rows, count, limit);
        if (row == nullptr) break;
        // run 0, level 1 is 1 as the first code of a non-intra block
        const bool first_one = !p.intra && k == 0 && row->run == 0 && row->level == 1;
        w().bits(first_one ? "1" : row->bits);
        run = row->run;
      }
      w().put(rng() & 1, 1);
    }
    i += run;
    if (i > 63) return;
    ++n;
    if (n == switch_after) layer = 1;
    ++i;
  }
  w().bits(second ? "0110" : "10");
}

// ---------------------------------------------------------------------------
// Running a sequence of blocks through one set of decoders
// ---------------------------------------------------------------------------

struct Decoders {
  void (*mpeg1_intra)(int, int *);
  void (*mpeg1_non_intra)(int);
  void (*mpeg2_intra)(int, int *);
  void (*mpeg2_non_intra)(int);
};

inline const Decoders FAST = {Decode_MPEG1_Intra_Block, Decode_MPEG1_Non_Intra_Block,
                              Decode_MPEG2_Intra_Block, Decode_MPEG2_Non_Intra_Block};
inline const Decoders REFERENCE = {reference::Reference_MPEG1_Intra_Block,
                                   reference::Reference_MPEG1_Non_Intra_Block,
                                   reference::Reference_MPEG2_Intra_Block,
                                   reference::Reference_MPEG2_Non_Intra_Block};

struct Layer_Record {
  int64_t bit_count;
  uint32_t bit_buffer;
  int bits_available;
  long read_offset, packet_end_offset;
  int end_of_input;
  uint64_t block_hash;  // coefficient block comp
  bool operator==(const Layer_Record &) const = default;
};

struct Record {
  Layer_Record layer[2];
  int fault;
  int ld_enhan;
  int dc[3];
  bool operator==(const Record &) const = default;
};

inline uint64_t Hash(const short *v, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int k = 0; k < n; ++k) {
    h ^= static_cast<uint16_t>(v[k]);
    h *= 1099511628211ull;
  }
  return h;
}

inline Layer_Record Layer_State_Of(const Layer_State &l, int comp) {
  return {l.bit_count,
          l.bit_buffer,
          l.bits_available,
          static_cast<long>(l.read_pointer - l.read_buffer),
          static_cast<long>(l.packet_end - l.read_buffer),
          End_Of_Input(&l),
          Hash(l.coefficient_blocks[comp], 64)};
}

struct Pass_Result {
  std::vector<Record> records;
  std::string out, err;
  uint64_t all_blocks = 0;  // every coefficient of both layers at the end
  int faults = 0;
};

inline void Set_Matrices(Layer_State &l, int seed) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  int *m[4] = {l.intra_quantizer_matrix, l.non_intra_quantizer_matrix,
               l.chroma_intra_quantizer_matrix, l.chroma_non_intra_quantizer_matrix};
  const int style = static_cast<int>(rng() % 3);
  for (int *q : m)
    for (int k = 0; k < 64; ++k)
      q[k] = style == 0 ? 16 : style == 1 ? 1 + static_cast<int>(rng() % 255) : 8 + k % 50;
}

inline void Open_Layer(Layer_State &l, const std::string &path) {
  l.input_file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(l.input_file, nullptr) << path;
  ld = &l;
  Initialize_Buffer();
}

// The layers closed and reset, and the state the decoders read at the
// defaults of these runs (quiet, an I picture).
inline void Reset_Layers() {
  Reset_State();
  Quiet_Flag = 1;
  picture_coding_type = PCT_I;
}

// Sets the layers and picture globals one case of Block_Params describes
// (matrices, quantiser and scan per layer, chroma format, flags), with
// mpeg2_syntax_flag as given, and resets the DC predictors where it asks.
inline void Apply_Block_Params(const Block_Params &p, int mpeg2, int dc[3]) {
  if (p.matrix_seed >= 0) {
    Set_Matrices(base, p.matrix_seed);
    Set_Matrices(enhan, p.matrix_seed + 1);
  }
  Layer_State *layers[2] = {&base, &enhan};
  for (int l = 0; l < 2; ++l) {
    layers[l]->quantizer_scale = p.qs[l];
    layers[l]->alternate_scan = p.alternate_scan[l];
    layers[l]->scalable_mode = p.scalable_mode[l];
    layers[l]->mpeg2_syntax_flag = mpeg2;
  }
  base.priority_breakpoint = p.priority_breakpoint;
  enhan.priority_breakpoint = 127 - p.priority_breakpoint;
  chroma_format = Store_Geometry.chroma_format = p.chroma_format;
  intra_vlc_format = p.intra_vlc_format;
  intra_dc_precision = p.intra_dc_precision;
  picture_coding_type = p.picture_coding_type;
  Trace_Flag = p.trace;
  Quiet_Flag = p.quiet;
  Fault_Flag = 0;
  if (p.reset_dc) dc[0] = dc[1] = dc[2] = 0;
  ld = p.start_enhan ? &enhan : &base;
}

// skip: after a failed block, drop its skip_after_fault bits (else go on
// where the decoder stopped, as in a valid stream with intended failures).
inline Pass_Result Run_Pass(const Decoders &d, const std::vector<Block_Params> &blocks,
                            const std::string &base_path, const std::string &enhan_path, int system,
                            bool skip) {
  Pass_Result result;
  Reset_Layers();
  System_Stream_Flag = system;
  Open_Layer(enhan, enhan_path);
  Open_Layer(base, base_path);
  int dc[3] = {0, 0, 0};
  result.records.reserve(blocks.size());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (const Block_Params &p : blocks) {
    Apply_Block_Params(p, p.mpeg2, dc);
    std::memset(base.coefficient_blocks[p.comp], 0, sizeof base.coefficient_blocks[p.comp]);
    std::memset(enhan.coefficient_blocks[p.comp], 0, sizeof enhan.coefficient_blocks[p.comp]);
    if (p.mpeg2) {
      if (p.intra) d.mpeg2_intra(p.comp, dc);
      else d.mpeg2_non_intra(p.comp);
    } else {
      if (p.intra) d.mpeg1_intra(p.comp, dc);
      else d.mpeg1_non_intra(p.comp);
    }
    if (p.trace) std::printf("\n");
    Record r;
    r.layer[0] = Layer_State_Of(base, p.comp);
    r.layer[1] = Layer_State_Of(enhan, p.comp);
    r.fault = Fault_Flag;
    r.ld_enhan = ld == &enhan ? 1 : ld == &base ? 0 : -1;
    std::copy(dc, dc + 3, r.dc);
    result.records.push_back(r);
    if (Fault_Flag) {
      ++result.faults;
      if (skip) Flush_Buffer(p.skip_after_fault);  // move on, as a resynchronisation would
    }
  }
  std::fflush(stdout);
  result.out = testing::internal::GetCapturedStdout();
  result.err = testing::internal::GetCapturedStderr();
  for (Layer_State *l : {&base, &enhan}) result.all_blocks ^= Hash(&l->coefficient_blocks[0][0], 12 * 64);
  Reset_Layers();
  return result;
}

inline std::string Describe(const Block_Params &p) {
  char text[400];
  std::snprintf(text, sizeof text,
                "%s %s comp %d chroma_format %d qs %d/%d scan %d/%d modes %d/%d pb %d start %s "
                "vlc %d dcp %d type %d trace %d quiet %d",
                p.mpeg2 ? "MPEG-2" : "MPEG-1", p.intra ? "intra" : "non-intra", p.comp,
                p.chroma_format, p.qs[0], p.qs[1], p.alternate_scan[0], p.alternate_scan[1],
                p.scalable_mode[0], p.scalable_mode[1], p.priority_breakpoint,
                p.start_enhan ? "enhan" : "base", p.intra_vlc_format, p.intra_dc_precision,
                p.picture_coding_type, p.trace, p.quiet);
  return text;
}

inline std::string Temp_Path(const std::string &name) {
  static int serial = 0;
  return testing::TempDir() + "vlc_speed_" + std::to_string(getpid()) + "_" +
         std::to_string(serial++) + "_" + name;
}

inline void Write_File(const std::string &path, const Bytes &data) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!data.empty()) {
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  std::fclose(f);
}

// Decodes the blocks with both sets of decoders and compares them block by
// block. Returns the number of failed blocks (the same in both).
inline int Expect_Same_Decoding(const std::vector<Block_Params> &blocks, const Bytes &base_data,
                                const Bytes &enhan_data, int system, bool skip,
                                const std::string &what) {
  const std::string bp = Temp_Path("base.bin"), ep = Temp_Path("enhan.bin");
  Write_File(bp, base_data);
  Write_File(ep, enhan_data);
  const Pass_Result ref = Run_Pass(REFERENCE, blocks, bp, ep, system, skip);
  const Pass_Result fast = Run_Pass(FAST, blocks, bp, ep, system, skip);
  std::remove(bp.c_str());
  std::remove(ep.c_str());
  EXPECT_EQ(ref.records.size(), blocks.size()) << what;
  EXPECT_EQ(fast.records.size(), blocks.size()) << what;
  for (size_t k = 0; k < blocks.size() && k < ref.records.size() && k < fast.records.size(); ++k) {
    const Record &a = ref.records[k], &b = fast.records[k];
    if (a == b) continue;
    std::string diff;
    for (int l = 0; l < 2; ++l) {
      const Layer_Record &x = a.layer[l], &y = b.layer[l];
      diff += (l ? " enhan:" : " base:");
      if (x.bit_count != y.bit_count) diff += " bit_count " + std::to_string(x.bit_count) + "/" + std::to_string(y.bit_count);
      if (x.bit_buffer != y.bit_buffer) diff += " bit_buffer";
      if (x.bits_available != y.bits_available) diff += " bits_available " + std::to_string(x.bits_available) + "/" + std::to_string(y.bits_available);
      if (x.read_offset != y.read_offset) diff += " read_pointer";
      if (x.packet_end_offset != y.packet_end_offset) diff += " packet_end";
      if (x.end_of_input != y.end_of_input) diff += " end_of_input";
      if (x.block_hash != y.block_hash) diff += " coefficients";
    }
    if (a.fault != b.fault) diff += " Fault_Flag";
    if (a.ld_enhan != b.ld_enhan) diff += " ld";
    if (!std::equal(a.dc, a.dc + 3, b.dc)) diff += " dc";
    ADD_FAILURE() << what << ": block " << k << " (" << Describe(blocks[k]) << ") differs:" << diff;
    return ref.faults;
  }
  EXPECT_EQ(ref.all_blocks, fast.all_blocks) << what;
  EXPECT_TRUE(ref.out == fast.out) << what << ": standard output differs (" << ref.out.size()
                                   << " / " << fast.out.size() << " bytes)";
  EXPECT_TRUE(ref.err == fast.err) << what << ": standard error differs";
  return ref.faults;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int SCALE = 8;  // the sanitised build runs an eighth of the blocks
#else
constexpr int SCALE = 1;
#endif

inline Bytes Random_Bytes(std::mt19937 &rng, size_t n, int one_percent) {
  Bytes d(n);
  for (auto &b : d) {
    unsigned v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 1) | (static_cast<int>(rng() % 100) < one_percent ? 1u : 0u);
    b = static_cast<unsigned char>(v);
  }
  return d;
}

inline void Damage(Bytes &d, std::mt19937 &rng, int per_million_bits) {
  for (auto &b : d)
    for (int k = 0; k < 8; ++k)
      if (static_cast<int>(rng() % 1000000) < per_million_bits) b ^= static_cast<unsigned char>(1u << k);
}

struct Case {
  const char *name;
  Mix mix;
  int system;  // 0 elementary, 1 MPEG-1 system stream, 2 MPEG-2 program stream
};

inline const Case CASES[] = {
    {"plain", {}, 0},
    {"plain, MPEG-1 system stream", {}, 1},
    {"plain, MPEG-2 program stream", {}, 2},
    {"data partitioning", {.mpeg1 = false, .partitioning = true}, 0},
    {"data partitioning, program stream", {.mpeg1 = false, .partitioning = true}, 2},
    {"any layer modes", {.odd_layers = true}, 0},
    {"any layer modes, system stream", {.odd_layers = true}, 1},
    {"messages and trace", {.trace_percent = 10, .loud_percent = 30}, 0},
    {"messages and trace, partitioned, system stream",
     {.mpeg1 = false, .partitioning = true, .trace_percent = 10, .loud_percent = 30}, 1},
};

inline std::vector<Block_Params> Params(std::mt19937 &rng, const Mix &mix, int n) {
  std::vector<Block_Params> blocks;
  for (int k = 0; k < n; ++k) blocks.push_back(Random_Params(rng, mix, k));
  return blocks;
}
