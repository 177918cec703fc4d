// Test support: the damaged streams of the robustness test.
#include "damaged_streams.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <tuple>

#include "run_tool.h"

namespace qtest {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Header fields by bit position after a start code
// ---------------------------------------------------------------------------

std::vector<size_t> start_codes(const Bytes &d, int code) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 3 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == code) at.push_back(i);
  return at;
}

// Extensions with the given extension_start_code_identifier.
std::vector<size_t> extensions(const Bytes &d, int id) {
  std::vector<size_t> at;
  for (size_t p : start_codes(d, 0xB5))
    if (p + 4 < d.size() && (d[p + 4] >> 4) == id) at.push_back(p);
  return at;
}

// Sets n bits at bit offset `bit` from the start of the start code at p.
void set_bits(Bytes &d, size_t p, int bit, int n, unsigned value) {
  for (int k = 0; k < n; k++) {
    const size_t byte = p + static_cast<size_t>((bit + k) / 8);
    if (byte >= d.size()) return;
    const int shift = 7 - (bit + k) % 8;
    const unsigned b = (value >> (n - 1 - k)) & 1;
    d[byte] = static_cast<uint8_t>((d[byte] & ~(1u << shift)) | (b << shift));
  }
}

struct Field_Patch {
  const char *name;
  int code;         // start code value, or -1 for an extension
  int extension;    // extension id when code is -1
  int bit, bits;    // position after the 32-bit start code, width
  unsigned value;
};

// Extreme and reserved values of the fields that size buffers or index tables.
const Field_Patch field_patches[] = {
    {"size_4095x4095", 0xB3, 0, 0, 24, 0xFFFFFF},
    {"size_0x0", 0xB3, 0, 0, 24, 0},
    {"size_1x1", 0xB3, 0, 0, 24, 0x001001},
    {"size_width_17", 0xB3, 0, 0, 12, 17},
    {"chroma_format_0", -1, 1, 4 + 8 + 1, 2, 0},
    {"chroma_format_444", -1, 1, 4 + 8 + 1, 2, 3},
    {"chroma_format_422", -1, 1, 4 + 8 + 1, 2, 2},
    {"progressive_sequence_0", -1, 1, 4 + 8, 1, 0},
    {"size_extension_3", -1, 1, 4 + 8 + 1 + 2, 4, 0x5},
    {"scalable_mode_spatial", -1, 5, 4, 2, 1},
    {"f_code_0", -1, 8, 4, 16, 0},
    {"f_code_15", -1, 8, 4, 16, 0xFFFF},
    {"intra_dc_precision_3", -1, 8, 4 + 16, 2, 3},
    {"picture_structure_0", -1, 8, 4 + 16 + 2, 2, 0},
    {"picture_structure_top", -1, 8, 4 + 16 + 2, 2, 1},
    {"picture_structure_frame", -1, 8, 4 + 16 + 2, 2, 3},
    {"coding_type_0", 0x00, 0, 10, 3, 0},
    {"coding_type_D", 0x00, 0, 10, 3, 4},
    {"coding_type_7", 0x00, 0, 10, 3, 7},
    {"coding_type_B", 0x00, 0, 10, 3, 3},
    {"mpeg1_f_code_0", 0x00, 0, 29, 4, 0},
    {"quantiser_scale_code_0", 0x01, 0, 0, 5, 0},  // every slice
    {"slice_row_175", 0x01, 0, -8, 8, 0xAF},      // start code value of every slice
};

// Applies a patch to every header of its kind (every slice for slices).
Bytes patch_fields(Bytes d, const Field_Patch &f) {
  std::vector<size_t> at;
  if (f.code == -1) {
    at = extensions(d, f.extension);
  } else if (f.code == 0x01) {
    for (int c = 0x01; c <= 0xAF; c++)
      for (size_t p : start_codes(d, c)) at.push_back(p);
  } else {
    at = start_codes(d, f.code);
  }
  for (size_t p : at) set_bits(d, p, 32 + f.bit, f.bits, f.value);
  return d;
}

// A sequence scalable extension announcing data partitioning, after the
// first sequence extension: the slices then carry a priority breakpoint and
// the blocks continue in a second layer.
Bytes with_partitioning(Bytes d) {
  const std::vector<size_t> at = extensions(d, 1);
  if (at.empty() || at[0] + 10 > d.size()) return d;
  const uint8_t extension[] = {0, 0, 1, 0xB5, 0x50, 0x00};
  d.insert(d.begin() + static_cast<std::ptrdiff_t>(at[0] + 10), std::begin(extension),
           std::end(extension));
  return d;
}

// Bits written most significant first.
struct Bit_Writer {
  Bytes bytes;
  int used = 0;
  void put(unsigned value, int n) {
    for (int k = n - 1; k >= 0; k--) {
      if (used % 8 == 0) bytes.push_back(0);
      if ((value >> k) & 1) bytes.back() |= static_cast<uint8_t>(0x80u >> (used % 8));
      used++;
    }
  }
};

struct Spatial_Layout {
  const char *name;
  int lower_width, lower_height;
  int h_m, h_n, v_m, v_n;
  int h_offset, v_offset;
  int weight_table, lower_progressive;
};

// A spatial enhancement layer: the sequence scalable extension after the
// sequence extension and a picture spatial scalable extension before the
// first slice of every picture. The macroblock data was not coded for it,
// which is what damaged data looks like too.
Bytes with_spatial_layer(const Bytes &d, const Spatial_Layout &l) {
  Bit_Writer sequence;
  sequence.put(0x000001B5, 32);
  sequence.put(5, 4);
  sequence.put(1, 2);  // spatial
  sequence.put(1, 4);
  sequence.put(static_cast<unsigned>(l.lower_width), 14);
  sequence.put(1, 1);
  sequence.put(static_cast<unsigned>(l.lower_height), 14);
  for (int f : {l.h_m, l.h_n, l.v_m, l.v_n}) sequence.put(static_cast<unsigned>(f), 5);
  Bit_Writer picture;
  picture.put(0x000001B5, 32);
  picture.put(9, 4);
  picture.put(0, 10);
  picture.put(1, 1);
  picture.put(static_cast<unsigned>(l.h_offset) & 0x7FFF, 15);
  picture.put(1, 1);
  picture.put(static_cast<unsigned>(l.v_offset) & 0x7FFF, 15);
  picture.put(static_cast<unsigned>(l.weight_table), 2);
  picture.put(static_cast<unsigned>(l.lower_progressive), 1);
  picture.put(0, 1);

  Bytes out;
  bool picture_pending = false;
  for (size_t i = 0; i < d.size();) {
    if (i + 4 < d.size() && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      const int code = d[i + 3];
      if (code == 0xB5 && (d[i + 4] >> 4) == 1 && i + 10 <= d.size()) {
        out.insert(out.end(), d.begin() + static_cast<std::ptrdiff_t>(i),
                   d.begin() + static_cast<std::ptrdiff_t>(i + 10));
        out.insert(out.end(), sequence.bytes.begin(), sequence.bytes.end());
        i += 10;
        continue;
      }
      if (code >= 0x01 && code <= 0xAF && picture_pending) {
        out.insert(out.end(), picture.bytes.begin(), picture.bytes.end());
        picture_pending = false;
      }
      if (code == 0x00) picture_pending = true;
    }
    out.push_back(d[i++]);
  }
  return out;
}

const Spatial_Layout spatial_layouts[] = {
    {"half size", 48, 32, 1, 2, 1, 2, 0, 0, 1, 1},
    {"same size", 96, 64, 1, 1, 1, 1, 0, 0, 2, 1},
    {"odd factors", 37, 21, 3, 7, 2, 5, 0, 0, 3, 0},
    {"lower layer larger", 400, 300, 1, 2, 1, 2, 0, 0, 1, 1},
    {"far offsets", 48, 32, 1, 2, 1, 2, -40, 300, 2, 0},
    {"negative offsets", 48, 32, 1, 2, 1, 2, -16000, -16000, 1, 0},
    {"factor 0", 48, 32, 0, 2, 1, 0, 0, 0, 1, 1},
    {"lower size 0", 0, 0, 1, 2, 1, 2, 0, 0, 1, 1},
    {"interlaced lower layer", 96, 33, 1, 1, 1, 1, 8, 7, 0, 0},
};

// ---------------------------------------------------------------------------
// Random mutations (fixed seeds)
// ---------------------------------------------------------------------------

Bytes flip_bits(Bytes d, std::mt19937 &rng, int flips) {
  if (d.empty()) return d;
  for (int i = 0; i < flips; i++) {
    const size_t bit = rng() % (d.size() * 8);
    d[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
  return d;
}

Bytes overwrite_run(Bytes d, std::mt19937 &rng) {
  if (d.empty()) return d;
  const size_t length = 1 + rng() % 64;
  const size_t at = rng() % d.size();
  const int kind = static_cast<int>(rng() % 4);
  for (size_t i = at; i < std::min(d.size(), at + length); i++)
    d[i] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : kind == 2 ? 0x01 : static_cast<uint8_t>(rng());
  return d;
}

// Start codes of every layer, the system layer's included.
const uint8_t splice_codes[] = {0x00, 0x01, 0x02, 0xAF, 0xB0, 0xB2, 0xB3, 0xB4, 0xB5,
                                0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBD, 0xBE, 0xE0, 0xFF};

// Inserts or overwrites a start code (with a few random bytes after it).
Bytes splice_start_code(Bytes d, std::mt19937 &rng) {
  const size_t at = d.empty() ? 0 : rng() % d.size();
  Bytes code = {0, 0, 1, splice_codes[rng() % sizeof splice_codes]};
  for (int i = 0, n = static_cast<int>(rng() % 8); i < n; i++) code.push_back(static_cast<uint8_t>(rng()));
  if (rng() % 2) {
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), code.begin(), code.end());
  } else {
    for (size_t i = 0; i < code.size() && at + i < d.size(); i++) d[at + i] = code[i];
  }
  return d;
}

// Moves a block of the stream elsewhere: headers meet data that was not
// made for them.
Bytes transpose_block(Bytes d, std::mt19937 &rng) {
  if (d.size() < 16) return d;
  const size_t from = rng() % d.size();
  const size_t length = std::min<size_t>(1 + rng() % 512, d.size() - from);
  Bytes block(d.begin() + static_cast<std::ptrdiff_t>(from),
              d.begin() + static_cast<std::ptrdiff_t>(from + length));
  d.erase(d.begin() + static_cast<std::ptrdiff_t>(from),
          d.begin() + static_cast<std::ptrdiff_t>(from + length));
  const size_t to = d.empty() ? 0 : rng() % d.size();
  d.insert(d.begin() + static_cast<std::ptrdiff_t>(to), block.begin(), block.end());
  return d;
}


// Option sets the mutated streams are run with, in turn: every writer,
// field and frame files, both inverse transforms, the reports and the trace.
std::vector<std::string> options_for(size_t k, int *output_type) {
  static const std::vector<std::vector<std::string>> sets = {
      {}, {"-q"}, {"-f"}, {"-r", "-q"}, {"-v2"}, {"-v4", "-t"}, {"-f", "-q"}, {"-q"}};
  *output_type = static_cast<int>(k % 4);
  return sets[(k / 4 + k) % sets.size()];
}
}  // namespace


// Small fixtures that between them cover MPEG-1 and MPEG-2, frame and field
// pictures, 4:2:0, 4:2:2 and 4:4:4, dual prime, 16x8 and field prediction,
// skipped macroblocks, quantiser matrices, two sequences and system streams.
const char *const mutated_fixtures[MUTATED_FIXTURES] = {
    "writer/m1_coefficients.m1v", "writer/m1_fullpel.m1v",     "writer/m1_dpicture.m1v",
    "writer/m2_frame_ipb.m2v",    "writer/m2_field_tff.m2v",    "writer/m2_dualprime_field.m2v",
    "writer/m2_dualprime_frame.m2v", "writer/m2_16x8.m2v",      "writer/m2_422.m2v",
    "writer/m2_444.m2v",          "writer/m2_qmatrix.m2v",      "writer/m2_two_sizes.m2v",
    "writer/m2_concealment.m2v",  "writer/m2_skipped_field.m2v", "writer/m2_mv_wrap.m2v",
    "writer/m1_system_plain.mpg", "writer/m2_program_plain.mpg", "writer/m2_then_m1.m2v",
    "opengop/opengop_cut.m2v",    "damaged/joined_program_streams.mpg",
};

// Transport packets: one in `every` (at random places) dropped, filled with
// noise, flagged by the transport error indicator, or cut short.
const char *const packet_damage_names[4] = {"packets dropped", "packets overwritten",
                                            "packets flagged as damaged", "packets cut short"};

Bytes damage_packets(const Bytes &d, std::mt19937 &rng, int kind, int every) {
  const size_t size = !d.empty() && d[0] == 0x47 ? 188 : 192;
  const size_t sync = size - 188;
  Bytes out;
  for (size_t p = 0; p < d.size(); p += size) {
    Bytes packet(d.begin() + static_cast<std::ptrdiff_t>(p),
                 d.begin() + static_cast<std::ptrdiff_t>(std::min(d.size(), p + size)));
    if (rng() % static_cast<unsigned>(every) == 0 && packet.size() > sync + 4) {
      if (kind == 0) continue;
      if (kind == 1)
        for (size_t i = sync + 4; i < packet.size(); i++) packet[i] = static_cast<uint8_t>(rng());
      if (kind == 2) packet[sync + 1] |= 0x80;
      if (kind == 3) packet.resize(sync + 4 + rng() % 180);
    }
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

// Transport streams of ffmpeg's: 188-byte packets with audio, 192-byte
// packets, three programs.
const char *const transport_fixtures[TRANSPORT_FIXTURES] = {"ts/ipb_audio.ts", "ts/il_tff.m2ts", "ts/programs.ts",
                                          "ts/small.ts"};

Bytes load(const std::string &path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}


std::vector<Damaged_Case> damaged_cases() {
  std::vector<Damaged_Case> cases;
  size_t k = 0;
  auto add = [&](const std::string &name, Bytes data) {
    Damaged_Case c;
    c.name = name;
    c.base = std::move(data);
    c.options = options_for(k++, &c.output_type);
    cases.push_back(std::move(c));
  };

  std::mt19937 rng(20261222);
  for (const char *fixture : mutated_fixtures) {
    const std::string path = std::string(QUORVID_FIXTURES) + "/" + fixture;
    const Bytes original = load(path);
    if (original.empty()) continue;  // reported by Fixtures_Are_There
    const std::string tag = fs::path(fixture).filename().string();

    // Truncations: inside the first headers, then spread over the stream.
    for (size_t n : {size_t{3}, size_t{4}, size_t{7}, size_t{11}, size_t{12}, size_t{20}})
      add(tag + " truncated at " + std::to_string(n), Bytes(original.begin(), original.begin() + std::min(n, original.size())));
    for (int i = 1; i <= 5; i++) {
      const size_t n = original.size() * i / 6 + rng() % 7;
      add(tag + " truncated at " + std::to_string(n),
          Bytes(original.begin(), original.begin() + std::min(n, original.size())));
    }
    for (int flips : {1, 2, 4, 16, 64}) add(tag + " " + std::to_string(flips) + " bit flips", flip_bits(original, rng, flips));
    for (int i = 0; i < 3; i++) add(tag + " byte run " + std::to_string(i), overwrite_run(original, rng));
    for (int i = 0; i < 4; i++) add(tag + " spliced start code " + std::to_string(i), splice_start_code(original, rng));
    add(tag + " moved block", transpose_block(original, rng));
  }

  // Header fields, each on the fixtures whose headers carry it.
  const char *const patched_fixtures[] = {"writer/m2_frame_ipb.m2v", "writer/m2_field_tff.m2v",
                                          "writer/m1_fullpel.m1v", "writer/m2_program_plain.mpg"};
  for (const char *fixture : patched_fixtures) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    if (original.empty()) continue;
    for (const Field_Patch &f : field_patches) {
      Bytes patched = patch_fields(original, f);
      if (patched != original) add(fs::path(fixture).filename().string() + " " + f.name, std::move(patched));
    }
    add(std::string(fixture) + " partitioned, one layer", with_partitioning(original));
  }

  // A sequence header that changes the picture size or the chroma format
  // in mid-sequence, without a sequence end code before it.
  auto without_end = [](Bytes d) {
    while (d.size() >= 4 && d[d.size() - 4] == 0 && d[d.size() - 3] == 0 && d[d.size() - 2] == 1 &&
           d[d.size() - 1] == 0xB7)
      d.resize(d.size() - 4);
    return d;
  };
  const std::vector<std::pair<const char *, const char *>> joins = {
      {"writer/m2_frame_ipb.m2v", "writer/m2_mba_escape.m2v"},
      {"writer/m2_mba_escape.m2v", "writer/m2_frame_ipb.m2v"},
      {"writer/m2_frame_ipb.m2v", "writer/m2_422.m2v"},
      {"writer/m2_444.m2v", "writer/m2_field_tff.m2v"},
      {"writer/m2_field_tff.m2v", "writer/m1_fullpel.m1v"},
      {"writer/m2_tall.m2v", "writer/m2_odd_fields.m2v"}};
  for (const auto &[first, second] : joins) {
    Bytes a = without_end(load(std::string(QUORVID_FIXTURES) + "/" + first));
    const Bytes b = load(std::string(QUORVID_FIXTURES) + "/" + second);
    if (a.empty() || b.empty()) continue;
    a.insert(a.end(), b.begin(), b.end());
    for (int t = 0; t < 2; t++) add(std::string(first) + " then " + second, a);
  }

  // Two layers: an enhancement layer that is damaged, truncated or another
  // stream altogether.
  const char *const layered[] = {"writer/m2_frame_ipb.m2v", "writer/m2_field_tff.m2v",
                                 "writer/m2_422.m2v"};
  for (const char *fixture : layered) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    if (original.empty()) continue;
    const std::string tag = fs::path(fixture).filename().string();
    const std::vector<std::pair<std::string, Bytes>> enhancements = {
        {"same", original},
        {"flipped", flip_bits(original, rng, 8)},
        {"truncated", Bytes(original.begin(), original.begin() + original.size() / 3)},
        {"empty", Bytes{}},
        {"partitioned", with_partitioning(original)},
        {"system stream", load(std::string(QUORVID_FIXTURES) + "/writer/m2_program_plain.mpg")}};
    for (const auto &[what, enhancement] : enhancements) {
      add(tag + " with enhancement layer " + what, original);
      cases.back().enhancement = enhancement;
      cases.back().use_enhancement = true;
    }
  }

  // The layered fixture pairs (data partitioning, SNR scalability) with
  // either layer damaged.
  for (const char *kind : {"dp", "snr"}) {
    const std::string prefix = std::string(QUORVID_FIXTURES) + "/writer/m2_" + kind;
    const Bytes base_layer = load(prefix + "_base.m2v");
    const Bytes enhancement_layer = load(prefix + "_enh.m2v");
    if (base_layer.empty() || enhancement_layer.empty()) continue;
    const std::vector<std::tuple<std::string, Bytes, Bytes>> pairs = {
        {"intact", base_layer, enhancement_layer},
        {"enhancement flipped", base_layer, flip_bits(enhancement_layer, rng, 4)},
        {"enhancement spliced", base_layer, splice_start_code(enhancement_layer, rng)},
        {"enhancement truncated", base_layer,
         Bytes(enhancement_layer.begin(), enhancement_layer.begin() + enhancement_layer.size() / 2)},
        {"base flipped", flip_bits(base_layer, rng, 4), enhancement_layer},
        {"base truncated", Bytes(base_layer.begin(), base_layer.begin() + base_layer.size() * 2 / 3),
         enhancement_layer},
        {"base spliced", splice_start_code(base_layer, rng), enhancement_layer},
        {"layers swapped", enhancement_layer, base_layer}};
    for (const auto &[what, b, e] : pairs) {
      add(std::string("m2_") + kind + " layers, " + what, b);
      cases.back().enhancement = e;
      cases.back().use_enhancement = true;
    }
  }

  // Spatial scalability: lower-layer pictures of the wrong size, odd and
  // zero factors, offsets far outside the picture.
  const char *const spatial_fixtures[] = {"writer/m2_frame_ipb.m2v", "writer/m2_field_tff.m2v"};
  for (const char *fixture : spatial_fixtures) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    if (original.empty()) continue;
    for (const Spatial_Layout &l : spatial_layouts) {
      add(std::string(fixture) + " spatial " + l.name, with_spatial_layer(original, l));
      cases.back().lower_layer = true;
    }
  }

  // Picture substitution from files that are missing, short or too long.
  const char *const substituted[] = {"writer/m2_frame_ipb.m2v", "writer/m2_field_tff.m2v",
                                     "writer/m2_444.m2v", "writer/m1_fullpel.m1v"};
  for (const char *fixture : substituted) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    if (original.empty()) continue;
    for (int g = 0; g < 2; g++) {
      add(std::string(fixture) + " substituted" + (g ? " (-g)" : ""), original);
      cases.back().substitute = true;
      if (g) cases.back().options.push_back("-g");
      add(std::string(fixture) + " damaged, substituted" + (g ? " (-g)" : ""), flip_bits(original, rng, 6));
      cases.back().substitute = true;
      if (g) cases.back().options.push_back("-g");
    }
  }

  // Transport streams read with -p: damaged packets, lost packets, cuts.
  for (const char *fixture : transport_fixtures) {
    const Bytes original = load(std::string(QUORVID_FIXTURES) + "/" + fixture);
    if (original.empty()) continue;
    const std::string tag = fs::path(fixture).filename().string();
    auto add_ts = [&](const std::string &what, Bytes data) {
      add(tag + " " + what, std::move(data));
      cases.back().options.push_back("-p");
    };
    for (int i = 1; i <= 3; i++) {
      const size_t n = original.size() * i / 4 + rng() % 200;
      add_ts("truncated at " + std::to_string(n), Bytes(original.begin(), original.begin() + std::min(n, original.size())));
    }
    for (int flips : {4, 64, 512}) add_ts(std::to_string(flips) + " bit flips", flip_bits(original, rng, flips));
    for (int i = 0; i < 3; i++) add_ts("byte run " + std::to_string(i), overwrite_run(original, rng));
    add_ts("moved block", transpose_block(original, rng));
    for (int kind = 0; kind < 4; kind++)
      add_ts(std::string("1% ") + packet_damage_names[kind], damage_packets(original, rng, kind, 100));
  }

  // Streams that once made the program fail.
  for (const auto &entry : fs::directory_iterator(std::string(QUORVID_FIXTURES) + "/damaged")) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.substr(name.size() - 4) == ".txt") continue;
    for (int t = 0; t < 4; t++) {
      add("damaged/" + name, load(entry.path().string()));
      if (name.substr(name.size() - 3) == ".ts") cases.back().options.push_back("-p");
    }
  }
  return cases;
}

std::string describe(const Damaged_Case &c) {
  std::string s = c.name + " [-o" + std::to_string(c.output_type);
  for (const std::string &o : c.options) s += " " + o;
  if (c.use_enhancement) s += " -e";
  if (c.lower_layer) s += " -l";
  if (c.substitute) s += " -x";
  return s + "]";
}

}  // namespace qtest
