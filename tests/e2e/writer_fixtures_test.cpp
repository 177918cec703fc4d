// End-to-end check of the writer's fixtures (tests/fixtures/writer): every
// stream is sampled by the program, the set of files written must be exactly
// the one the frame selection asks for, and every written frame (or field)
// must equal, sample for sample, the frame at that display position in the
// reference decode: ffmpeg's, or the writer's own exact frames where ffmpeg
// does not decode the stream. Only the fixtures whose samples depend on the
// inverse transform are compared by PSNR.
//
// The frame structure of each stream (sequences, sizes, chroma format, picture
// types and structures, progressive_frame) is read here by a small scanner of
// the sequence and picture headers (tests/support/stream_structure.h),
// independent of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "picture.h"
#include "run_tool.h"
#include "stream_structure.h"

namespace {

namespace fs = std::filesystem;
using qtest::Frame_Info;
using qtest::Picture;
using qtest::scan_stream;
using qtest::Sequence;
using qtest::Structure;

const std::string kDir = std::string(QUORVID_FIXTURES) + "/writer/";

// ---------------------------------------------------------------------------
// The manifest
// ---------------------------------------------------------------------------

struct Manifest_Entry {
  std::string file;       // stream file name
  std::string name;       // file name without extension
  int width = 0, height = 0;
  int chroma_format = qtest::CHROMA_420;
  int frames = 0;
  std::string exercises;
  bool ffmpeg_decodes = false;
  std::vector<std::string> references;  // reference .yuv files
};

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(trim(part));
  return parts;
}

const std::vector<Manifest_Entry> &manifest() {
  static const std::vector<Manifest_Entry> all = [] {
    std::vector<Manifest_Entry> entries;
    std::istringstream in(read_file(kDir + "manifest.txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f = split(line, '|');
      if (f.size() != 6) {
        ADD_FAILURE() << "manifest line with " << f.size() << " fields: " << line;
        continue;
      }
      Manifest_Entry e;
      e.file = f[0];
      e.name = e.file.substr(0, e.file.rfind('.'));
      char chroma[8] = {};
      if (std::sscanf(f[1].c_str(), "%dx%d %7s", &e.width, &e.height, chroma) != 3)
        ADD_FAILURE() << "bad size field: " << f[1];
      e.chroma_format = std::string(chroma) == "444"   ? qtest::CHROMA_444
                        : std::string(chroma) == "422" ? qtest::CHROMA_422
                                                       : qtest::CHROMA_420;
      e.frames = std::atoi(f[2].c_str());
      e.exercises = f[3];
      e.ffmpeg_decodes = f[4] == "yes";
      if (f[5] != "none")
        for (const std::string &r : split(f[5], ' '))
          if (!r.empty()) e.references.push_back(r);
      entries.push_back(e);
    }
    return entries;
  }();
  return all;
}

const Manifest_Entry *entry(const std::string &name) {
  for (const Manifest_Entry &e : manifest())
    if (e.name == name) return &e;
  return nullptr;
}

// The elementary stream a system-stream fixture carries ("... stream of NAME: ...").
std::string system_source(const Manifest_Entry &e) {
  size_t at = e.exercises.find("stream of ");
  if (at == std::string::npos) return "";
  at += 10;
  size_t end = e.exercises.find_first_of(": ,", at);
  return e.exercises.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool is_system(const Manifest_Entry &e) {
  return e.file.size() > 4 && e.file.compare(e.file.size() - 4, 4, ".mpg") == 0;
}

// Two-layer fixtures: decoded together, compared with the reference named.
struct Layered {
  const char *base, *enhancement, *reference;
};
constexpr Layered kLayered[] = {
    {"m2_dp_base", "m2_dp_enh", "m2_dp_full.ffmpeg.yuv"},
    {"m2_snr_base", "m2_snr_enh", "m2_snr_enh.expected.yuv"},
};

// Fixtures whose samples depend on the inverse transform's rounding.
bool idct_dependent(const std::string &name) {
  return name == "m2_coefficients" || name == "m1_coefficients";
}
constexpr double kMinPsnr = 50.0;

// ---------------------------------------------------------------------------
// What the program must write
// ---------------------------------------------------------------------------

struct Written_Frame {
  int sequence = 0;
  int display = 0;       // display position inside the sequence
  bool as_fields = false;
};

struct Frame_Place {
  int sequence, index;  // index inside the sequence (coding order = display numbering)
};

// Frame number (stream-wide, frames in coding order) -> sequence and index.
std::optional<Frame_Place> place_of(const Structure &st, int n) {
  for (int s = 0; s < static_cast<int>(st.sequences.size()); ++s) {
    int count = static_cast<int>(st.sequences[static_cast<size_t>(s)].coded.size());
    if (n < count) return Frame_Place{s, n};
    n -= count;
  }
  return std::nullopt;
}

// The selection: targets 1, N/5, 2N/5, (3N-1)/5, 4N/5, N over the frames of
// the whole stream. A decoded target t (1 <= t < N, not the first frame of its
// sequence, completing a frame) writes the frame at display position t - 1;
// the end of each sequence writes its last frame, unless that frame is a lone
// field.
std::map<int, Written_Frame> frames_to_write(const Structure &st, bool frame_flag) {
  const long long n = st.total_frames();
  const long long targets[6] = {1, n / 5, 2 * n / 5, n >= 1 ? (3 * n - 1) / 5 : 0, 4 * n / 5, n};
  std::map<int, Written_Frame> out;
  auto add = [&](int number) {
    std::optional<Frame_Place> p = place_of(st, number);
    if (!p) return;
    const Sequence &s = st.sequences[static_cast<size_t>(p->sequence)];
    if (p->index >= static_cast<int>(s.display.size())) return;
    const Frame_Info &f = s.coded[static_cast<size_t>(s.display[static_cast<size_t>(p->index)])];
    out[number] = {p->sequence, p->index,
                   !frame_flag && !s.progressive_sequence && !f.progressive_frame};
  };
  for (long long t : targets) {
    if (t < 1 || t >= n) continue;
    std::optional<Frame_Place> p = place_of(st, static_cast<int>(t));
    if (!p || p->index == 0) continue;
    if (!st.sequences[static_cast<size_t>(p->sequence)].coded[static_cast<size_t>(p->index)].complete)
      continue;
    add(static_cast<int>(t - 1));
  }
  int first = 0;
  for (const Sequence &s : st.sequences) {
    int last = static_cast<int>(s.coded.size()) - 1;
    if (s.coded.back().complete) add(first + last);
    first += static_cast<int>(s.coded.size());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pictures
// ---------------------------------------------------------------------------

Picture picture_from(const std::string &data, size_t offset, int width, int height, int chroma) {
  Picture p;
  p.chroma_format = chroma;
  for (int cc = 0; cc < 3; ++cc) {
    qtest::Plane &pl = p.planes[static_cast<size_t>(cc)];
    pl.width = cc ? qtest::chroma_width(width, chroma) : width;
    pl.height = cc ? qtest::chroma_height(height, chroma) : height;
    size_t bytes = static_cast<size_t>(pl.width) * pl.height;
    pl.samples.assign(data.begin() + static_cast<long>(offset),
                      data.begin() + static_cast<long>(offset + bytes));
    offset += bytes;
  }
  return p;
}

// A reference file: the complete frames of every sequence in display order.
struct Reference {
  std::string file;
  std::vector<std::vector<Picture>> frames;  // [sequence][display position]
};

Reference load_reference(const std::string &file, const Structure &st) {
  Reference r;
  r.file = file;
  const std::string data = read_file(kDir + file);
  size_t want = 0;
  for (const Sequence &s : st.sequences)
    want += s.display.size() * qtest::picture_bytes(s.width, s.height, s.chroma_format);
  EXPECT_EQ(data.size(), want) << file << ": not the frames of the stream";
  if (data.size() != want) return r;
  size_t pos = 0;
  for (const Sequence &s : st.sequences) {
    r.frames.emplace_back();
    for (size_t d = 0; d < s.display.size(); ++d) {
      r.frames.back().push_back(picture_from(data, pos, s.width, s.height, s.chroma_format));
      pos += qtest::picture_bytes(s.width, s.height, s.chroma_format);
    }
  }
  return r;
}

std::map<std::string, long long> expected_files(const Structure &st,
                                                const std::map<int, Written_Frame> &frames) {
  std::map<std::string, long long> files;
  for (const auto &[number, w] : frames) {
    const Sequence &s = st.sequences[static_cast<size_t>(w.sequence)];
    for (char c : std::string(w.as_fields ? "ab" : "f")) {
      int rows = w.as_fields ? s.height >> 1 : s.height;
      long long y = static_cast<long long>(s.width) * rows;
      long long uv = static_cast<long long>(qtest::chroma_width(s.width, s.chroma_format)) *
                     qtest::chroma_height(rows, s.chroma_format);
      std::string base = qtest::numbered("f", number, c);
      files[base + ".Y"] = y;
      files[base + ".U"] = uv;
      files[base + ".V"] = uv;
    }
  }
  return files;
}

// Where two pictures first differ, for the failure message.
std::string first_difference(const Picture &want, const Picture &got) {
  static const char *const plane[3] = {"Y", "U", "V"};
  int count = 0;
  std::string where;
  for (int cc = 0; cc < 3; ++cc) {
    const qtest::Plane &a = want.planes[static_cast<size_t>(cc)], &b = got.planes[static_cast<size_t>(cc)];
    if (a.width != b.width || a.height != b.height) return std::string(plane[cc]) + " size differs";
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        if (a.at(x, y) != b.at(x, y)) {
          if (where.empty())
            where = std::string(plane[cc]) + " (" + std::to_string(x) + "," + std::to_string(y) +
                    ") want " + std::to_string(a.at(x, y)) + " got " + std::to_string(b.at(x, y));
          ++count;
        }
  }
  return std::to_string(count) + " samples differ, first " + where;
}

// ---------------------------------------------------------------------------
// Cases
// ---------------------------------------------------------------------------

struct Case {
  std::string label;
  std::string stream;       // -b
  std::string enhancement;  // -e, or empty
  std::string structure_of; // elementary stream whose headers give the structure
  std::string system_source;  // system stream: the elementary stream it carries
  std::vector<std::string> references;
  bool frame_flag = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

std::vector<Case> cases() {
  std::vector<Case> all;
  std::set<std::string> layered;
  for (const Layered &l : kLayered) {
    layered.insert(l.base);
    layered.insert(l.enhancement);
  }
  auto both = [&](Case c) {
    for (bool f : {true, false}) {
      c.frame_flag = f;
      all.push_back(c);
      all.back().label += f ? "_frames" : "_fields";
    }
  };
  for (const Manifest_Entry &e : manifest()) {
    if (layered.count(e.name) && e.name != "m2_snr_base") continue;
    Case c;
    c.label = e.name;
    c.stream = e.file;
    c.references = e.references;
    if (is_system(e)) {
      const Manifest_Entry *src = entry(system_source(e));
      if (!src) {
        ADD_FAILURE() << e.name << ": source elementary stream not found in the manifest";
        continue;
      }
      c.system_source = src->file;
      c.structure_of = src->file;
    } else {
      c.structure_of = e.file;
    }
    both(c);
  }
  for (const Layered &l : kLayered) {
    const Manifest_Entry *b = entry(l.base), *x = entry(l.enhancement);
    if (!b || !x) {
      ADD_FAILURE() << l.base << "/" << l.enhancement << " missing from the manifest";
      continue;
    }
    Case c;
    c.label = std::string(l.base) + "_with_" + l.enhancement;
    c.stream = b->file;
    c.enhancement = x->file;
    c.structure_of = b->file;
    c.references = {l.reference};
    both(c);
  }
  return all;
}

// Standard output of a clean run: the counting report only, plus the notice
// for a sequence that ends after a lone field.
void expect_clean_output(const std::string &out, const Structure &st) {
  bool lone_field_at_end = false;
  for (const Sequence &s : st.sequences) lone_field_at_end |= !s.coded.back().complete;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Found ", 0) == 0 || line.rfind("First I frame ", 0) == 0 ||
        line == "No I frame found")
      continue;
    if (lone_field_at_end && line == "last frame incomplete, not stored") continue;
    ADD_FAILURE() << "unexpected message: " << line;
  }
}

void expect_only_saving_lines(const std::string &err) {
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("saving ", 0) != 0) ADD_FAILURE() << "unexpected on standard error: " << line;
}

struct Dir_Guard {
  fs::path path;
  ~Dir_Guard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Frames compared and the lowest PSNR seen (PSNR comparisons only).
struct Check_Result {
  std::map<int, Written_Frame> written;
  std::array<double, 3> worst = {INFINITY, INFINITY, INFINITY};
};

// Runs the program on `stream` (with `enhancement` as a second layer when not
// empty), checks the files written against the selection for `st`, and every
// written frame against `ref`: exactly, or at kMinPsnr per plane when by_psnr.
Check_Result run_and_compare(const std::string &stream, const std::string &enhancement,
                             const Structure &st, const Reference &ref, bool frame_flag,
                             bool by_psnr, const fs::path &dir) {
  Check_Result result;
  result.written = frames_to_write(st, frame_flag);
  std::vector<std::string> args = {"-b", stream};
  if (!enhancement.empty()) {
    args.push_back("-e");
    args.push_back(enhancement);
  }
  args.push_back("-o0");
  args.push_back((dir / "f%d%c").string());
  if (frame_flag) args.push_back("-f");
  const Tool_Run r = run_tool(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0) return result;
  expect_clean_output(r.out, st);
  expect_only_saving_lines(r.err);

  const auto expected = expected_files(st, result.written);
  const auto actual = qtest::files_with_sizes(dir.string());
  EXPECT_EQ(actual, expected) << "written:" << qtest::describe_files(actual) << "\nexpected:"
                              << qtest::describe_files(expected);
  if (actual != expected || ref.frames.size() != st.sequences.size()) return result;

  for (const auto &[number, w] : result.written) {
    const Sequence &s = st.sequences[static_cast<size_t>(w.sequence)];
    const Picture &frame = ref.frames[static_cast<size_t>(w.sequence)][static_cast<size_t>(w.display)];
    for (int part = 0; part < (w.as_fields ? 2 : 1); ++part) {
      const char kind = w.as_fields ? "ab"[part] : 'f';
      const Picture want = w.as_fields ? qtest::field_of(frame, part) : frame;
      Picture got;
      std::string error;
      const int rows = w.as_fields ? s.height >> 1 : s.height;
      if (!qtest::load_yuv_files((dir / qtest::numbered("f", number, kind)).string(), s.width, rows,
                                 s.chroma_format, &got, &error)) {
        ADD_FAILURE() << error;
        continue;
      }
      if (by_psnr) {
        const std::array<double, 3> p = qtest::psnr(want, got);
        for (size_t cc = 0; cc < 3; ++cc) {
          result.worst[cc] = std::min(result.worst[cc], p[cc]);
          EXPECT_GE(p[cc], kMinPsnr) << ref.file << " frame " << number << kind << " plane "
                                     << "YUV"[cc];
        }
      } else {
        EXPECT_TRUE(qtest::same_picture(want, got))
            << ref.file << " frame " << number << kind << ": " << first_difference(want, got);
      }
    }
  }
  return result;
}

bool is_idct_dependent_file(const std::string &file) {
  return idct_dependent(file.substr(0, file.rfind('.')));
}

void print_psnr(const std::string &label, const std::string &file, const std::array<double, 3> &w) {
  std::printf("%s against %s: lowest PSNR Y %.2f dB, U %.2f dB, V %.2f dB\n", label.c_str(),
              file.c_str(), w[0], w[1], w[2]);
}

class WriterFixture : public testing::TestWithParam<Case> {};

TEST(WriterManifest, EveryStreamIsCoveredAndDescribedRight) {
  ASSERT_GE(manifest().size(), 30u) << "tests/fixtures/writer/manifest.txt missing or short";
  std::set<std::string> covered;
  for (const Case &c : cases()) {
    covered.insert(c.stream);
    if (!c.enhancement.empty()) covered.insert(c.enhancement);
  }
  for (const Manifest_Entry &e : manifest()) {
    EXPECT_TRUE(covered.count(e.file)) << e.file << " is not run";
    for (const std::string &r : e.references)
      EXPECT_GT(qtest::file_size(kDir + r), 0) << r;
    if (is_system(e)) continue;
    // The header scanner agrees with the manifest on size and frame count.
    Structure st = scan_stream(read_file(kDir + e.file));
    ASSERT_FALSE(st.sequences.empty()) << e.file;
    EXPECT_EQ(st.sequences[0].width, e.width) << e.file;
    EXPECT_EQ(st.sequences[0].height, e.height) << e.file;
    EXPECT_EQ(st.sequences[0].chroma_format, e.chroma_format) << e.file;
    int complete = 0;
    for (const Sequence &s : st.sequences) complete += static_cast<int>(s.display.size());
    EXPECT_EQ(complete, e.frames) << e.file;
  }
}

TEST_P(WriterFixture, WritesTheSelectedFramesAsTheReferenceHasThem) {
  const Case &c = GetParam();
  const Structure st = scan_stream(read_file(kDir + c.structure_of));
  ASSERT_FALSE(st.sequences.empty()) << c.structure_of << ": no sequence found";
  ASSERT_FALSE(c.references.empty()) << c.label << ": no reference frames";
  const bool by_psnr = is_idct_dependent_file(c.structure_of);

  Dir_Guard dir{make_temp_dir("writer_fixture")};
  for (const std::string &file : c.references) {
    const Reference ref = load_reference(file, st);
    ASSERT_FALSE(ref.frames.empty()) << file;
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    const Check_Result r =
        run_and_compare(kDir + c.stream, c.enhancement.empty() ? "" : kDir + c.enhancement, st,
                        ref, c.frame_flag, by_psnr, dir.path);
    if (by_psnr) print_psnr(c.label, file, r.worst);
  }

  if (!c.system_source.empty()) {
    // A system stream gives exactly the files of the stream it carries.
    Dir_Guard es_dir{make_temp_dir("writer_fixture_es")};
    std::vector<std::string> args = {"-b", kDir + c.system_source, "-o0",
                                     (es_dir.path / "f%d%c").string()};
    if (c.frame_flag) args.push_back("-f");
    const Tool_Run es = run_tool(args);
    ASSERT_EQ(es.status, 0) << es.err;
    const auto es_files = qtest::files_with_sizes(es_dir.path.string());
    const auto files = qtest::files_with_sizes(dir.path.string());
    ASSERT_EQ(files, es_files);
    for (const auto &[name, size] : es_files)
      EXPECT_TRUE(read_file((dir.path / name).string()) == read_file((es_dir.path / name).string()))
          << name << " differs from the elementary stream's";
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFixture, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.label; });

// The last frame of a sequence is the newest reference frame; a B picture
// decoded after it must not decide whether it is written as a frame or as two
// fields. m2_frame_fieldpred (I P B B, interlaced) with progressive_frame set
// in its last B picture: that B is written as a frame, the P after it in
// display order still as two fields. Picture samples do not depend on the flag.
TEST(WriterFixtureProgressiveFrame, LastFrameIsWrittenWithItsOwnProgressiveFrame) {
  const Manifest_Entry *e = entry("m2_frame_fieldpred");
  ASSERT_NE(e, nullptr);
  std::string data = read_file(kDir + e->file);
  size_t last_picture = std::string::npos, extension = std::string::npos;
  for (size_t i = 0; i + 5 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (data[i + 3] == 0) last_picture = i;
    if (static_cast<unsigned char>(data[i + 3]) == 0xB5 && last_picture != std::string::npos &&
        (static_cast<unsigned char>(data[i + 4]) >> 4) == 8)
      extension = i;
  }
  ASSERT_NE(extension, std::string::npos);
  ASSERT_GT(extension, last_picture);
  ASSERT_EQ((static_cast<unsigned char>(data[last_picture + 5]) >> 3) & 7, 3) << "last picture not B";
  // progressive_frame: bit 32 after the extension start code
  data[extension + 8] = static_cast<char>(data[extension + 8] | 0x80);
  const Structure st = scan_stream(data);
  ASSERT_EQ(st.sequences.size(), 1u);
  const Sequence &s = st.sequences[0];
  ASSERT_EQ(s.display.size(), 4u);
  ASSERT_EQ(s.coded[static_cast<size_t>(s.display[2])].progressive_frame, 1);
  ASSERT_EQ(s.coded[static_cast<size_t>(s.display[3])].progressive_frame, 0);

  Dir_Guard dir{make_temp_dir("writer_progressive")};
  const std::string path = (dir.path / "stream.m2v").string();
  ASSERT_TRUE(qtest::write_file(path, data));
  const fs::path out = dir.path / "out";
  fs::create_directories(out);
  const Check_Result r = run_and_compare(path, "", st, load_reference(e->references[0], st),
                                         false, false, out);
  ASSERT_EQ(r.written.size(), 4u);
  EXPECT_FALSE(r.written.at(2).as_fields);
  EXPECT_TRUE(r.written.at(3).as_fields);
  EXPECT_TRUE(fs::exists(out / "f3a.Y") && fs::exists(out / "f3b.Y") && fs::exists(out / "f2f.Y"));
}

// ---------------------------------------------------------------------------
// Every display frame, not only the sample
// ---------------------------------------------------------------------------
//
// A plain run writes a sample of the frames. To see every frame of a fixture,
// the fixture is wrapped between m and s copies of a one-frame sequence (its
// own first frame, cut off after that frame and closed by a sequence end code),
// which moves the targets of the whole stream, counted over all sequences, onto
// the frame wanted. Every frame written by such a run is compared too.

// The fixture's first frame as a sequence of its own: everything up to the
// header after the first frame's slices, then a sequence end code.
std::string first_frame_sequence(const std::string &data, const Structure &st) {
  const int pictures = st.sequences[0].coded[0].field_pair ? 2 : 1;
  int seen = 0;
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const unsigned code = static_cast<unsigned char>(data[i + 3]);
    if (code == 0x00) {
      if (seen == pictures) return data.substr(0, i) + std::string("\0\0\1\xB7", 4);
      ++seen;
    } else if (seen == pictures && (code == 0xB3 || code == 0xB8 || code == 0xB7)) {
      return data.substr(0, i) + std::string("\0\0\1\xB7", 4);
    }
  }
  return "";
}

struct Wrap {
  int before = 0, after = 0;
};

// Frame number, stream-wide, of display position d of sequence k.
int number_of(const Structure &st, int k, int d) {
  int n = 0;
  for (int i = 0; i < k; ++i) n += static_cast<int>(st.sequences[static_cast<size_t>(i)].coded.size());
  return n + d;
}

// Smallest wrap whose targets write display position d of sequence k. None
// when the picture that would write it does not complete a frame (a lone field).
std::optional<Wrap> wrap_for(const Structure &st, int k, int d) {
  const int total = st.total_frames();
  const std::optional<Frame_Place> writer = place_of(st, number_of(st, k, d) + 1);
  if (!writer || writer->sequence != k ||
      !st.sequences[static_cast<size_t>(k)].coded[static_cast<size_t>(writer->index)].complete)
    return std::nullopt;
  for (int sum = 0; sum <= 60; ++sum)
    for (int before = 0; before <= sum; ++before) {
      const long long n = total + sum;
      const long long t = before + number_of(st, k, d) + 1;  // writes t - 1
      const long long targets[4] = {n / 5, 2 * n / 5, (3 * n - 1) / 5, 4 * n / 5};
      for (long long x : targets)
        if (x == t) return Wrap{before, sum - before};
    }
  return std::nullopt;
}

// Is the picture after display position d of sequence k (in coding order) a
// lone first field?
bool lone_field_follows(const Structure &st, int k, int d) {
  const Sequence &s = st.sequences[static_cast<size_t>(k)];
  const size_t next = static_cast<size_t>(d) + 1;
  return next < s.coded.size() && !s.coded[next].complete;
}

struct Coverage_Case {
  std::string name;  // elementary-stream fixture
  bool frame_flag = false;
};

void PrintTo(const Coverage_Case &c, std::ostream *os) { *os << c.name; }

std::vector<Coverage_Case> coverage_cases() {
  std::set<std::string> layered;
  for (const Layered &l : kLayered) {
    layered.insert(l.base);
    layered.insert(l.enhancement);
  }
  std::vector<Coverage_Case> all;
  for (const Manifest_Entry &e : manifest())
    if (!is_system(e) && !layered.count(e.name) && !e.references.empty())
      for (bool f : {true, false}) all.push_back({e.name, f});
  return all;
}

class WriterFixtureEveryFrame : public testing::TestWithParam<Coverage_Case> {};

TEST_P(WriterFixtureEveryFrame, EveryDisplayFrameMatchesTheReference) {
  const Coverage_Case &c = GetParam();
  const Manifest_Entry &e = *entry(c.name);
  const std::string data = read_file(kDir + e.file);
  const Structure st = scan_stream(data);
  ASSERT_FALSE(st.sequences.empty());
  const std::string unit = first_frame_sequence(data, st);
  ASSERT_FALSE(unit.empty()) << "cannot cut the first frame of " << e.file;
  const Structure unit_st = scan_stream(unit);
  ASSERT_EQ(unit_st.sequences.size(), 1u);
  ASSERT_EQ(unit_st.sequences[0].display.size(), 1u);
  const bool by_psnr = idct_dependent(c.name);

  for (const std::string &file : e.references) {
    const Reference ref = load_reference(file, st);
    ASSERT_FALSE(ref.frames.empty()) << file;
    // Frames seen so far, by sequence and display position.
    std::set<std::pair<int, int>> seen;
    for (const auto &[number, w] : frames_to_write(st, c.frame_flag)) seen.insert({w.sequence, w.display});
    std::array<double, 3> worst = {INFINITY, INFINITY, INFINITY};
    int runs = 0;
    for (int k = 0; k < static_cast<int>(st.sequences.size()); ++k)
      for (int d = 0; d < static_cast<int>(st.sequences[static_cast<size_t>(k)].display.size()); ++d) {
        if (seen.count({k, d})) continue;
        const std::optional<Wrap> wrap = wrap_for(st, k, d);
        if (!wrap && lone_field_follows(st, k, d)) {
          // Only the lone field could write it, and a lone field completes no
          // frame; the end of the sequence keeps nothing of an incomplete frame.
          std::printf("%s: frame %d of sequence %d is written by no selection (a lone field follows)\n",
                      c.name.c_str(), d, k);
          continue;
        }
        ASSERT_TRUE(wrap) << "no wrap writes frame " << d << " of sequence " << k;
        ++runs;
        std::string stream;
        Reference wrapped;
        wrapped.file = file;
        for (int i = 0; i < wrap->before; ++i) {
          stream += unit;
          wrapped.frames.push_back({ref.frames[0][0]});
        }
        stream += data;
        for (const auto &frames : ref.frames) wrapped.frames.push_back(frames);
        for (int i = 0; i < wrap->after; ++i) {
          stream += unit;
          wrapped.frames.push_back({ref.frames[0][0]});
        }
        const Structure wst = scan_stream(stream);
        ASSERT_EQ(wst.sequences.size(), st.sequences.size() + wrap->before + wrap->after);

        Dir_Guard dir{make_temp_dir("writer_every_frame")};
        const std::string path = (dir.path / "wrapped.bits").string();
        ASSERT_TRUE(qtest::write_file(path, stream));
        const fs::path out = dir.path / "out";
        fs::create_directories(out);
        SCOPED_TRACE(file + ": frame " + std::to_string(d) + " of sequence " + std::to_string(k) +
                     " between " + std::to_string(wrap->before) + " and " +
                     std::to_string(wrap->after) + " one-frame sequences");
        const Check_Result r = run_and_compare(path, "", wst, wrapped, c.frame_flag, by_psnr, out);
        for (const auto &[number, w] : r.written) {
          const int inner = w.sequence - wrap->before;
          if (inner >= 0 && inner < static_cast<int>(st.sequences.size())) seen.insert({inner, w.display});
        }
        for (size_t cc = 0; cc < 3; ++cc) worst[cc] = std::min(worst[cc], r.worst[cc]);
        EXPECT_TRUE(seen.count({k, d})) << "frame " << d << " of sequence " << k << " not written";
      }
    int frames = 0;
    for (const Sequence &q : st.sequences) frames += static_cast<int>(q.display.size());
    std::printf("%s%s against %s: %d of %d frames compared, %d of them through wrapped runs\n",
                c.name.c_str(), c.frame_flag ? " -f" : "", file.c_str(),
                static_cast<int>(seen.size()), frames, runs);
    if (by_psnr && runs) print_psnr(c.name + " (every frame)", file, worst);
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFixtureEveryFrame, testing::ValuesIn(coverage_cases()),
                         [](const testing::TestParamInfo<Coverage_Case> &param_info) {
                           return param_info.param.name + (param_info.param.frame_flag ? "_frames" : "_fields");
                         });

}  // namespace
