// Tests of whole streams: the multiplexer, the committed fixtures, and
// (where ffmpeg is installed) that ffmpeg reads and decodes what the writer
// writes and predicts as the writer's vectors say.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixture_util.h"
#include "fixtures.h"
#include "headers.h"
#include "mblayer.h"
#include "mux.h"
#include "test_util.h"
#include "vlc.h"
#include "vlc_rows.h"

using namespace mpvw;
using namespace mpvw_test;

// ---------------------------------------------------------------------------
// Multiplexer: an independent walk over the system layer gets the video back
// and sees the requested packet forms.

namespace {

// What the walk found: the payload of stream 0xE0 joined together, and counts of the packet and
// header forms met on the way. pack_stuffing keeps the value of the last MPEG-2 pack header and
// stays -1 if there was none; max_stuffing is the longest run of stuffing bytes in an MPEG-1
// packet header.
struct Demuxed {
  std::vector<uint8_t> video;
  int packs = 0, system_headers = 0, padding = 0, audio = 0, other_video = 0, end_codes = 0;
  int ts_none = 0, ts_pts = 0, ts_pts_dts = 0, std_fields = 0, max_stuffing = 0;
  int pack_stuffing = -1, pes_stuffing_seen = 0, split_start_codes = 0;
};

// Steps from start code to start code, using the fixed layout of a pack header and the length
// field of every other unit except the end code. It shares no code with the multiplexer's own
// header writing, so an error there shows up as lost sync or as different video bytes.
Demuxed demux(const std::vector<uint8_t> &s) {
  Demuxed d;
  size_t i = 0;
  // Big-endian 16-bit read; at() throws when a cut-off stream has no room for the length field.
  auto u16 = [&](size_t p) { return static_cast<size_t>(s.at(p) << 8 | s.at(p + 1)); };
  while (i + 4 <= s.size()) {
    EXPECT_TRUE(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) << "lost sync at " << i;
    // EXPECT_TRUE only records the failure, so the loop has to be left here; going on would read
    // arbitrary bytes as lengths.
    if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)) break;
    uint8_t id = s[i + 3];
    i += 4;
    if (id == 0xB9) {
      ++d.end_codes;
      continue;
    }
    if (id == 0xBA) {
      ++d.packs;
      // The top two bits are 01 in an MPEG-2 pack header and 00 in the MPEG-1 form, which has a
      // fixed 8 bytes after the start code.
      if ((s[i] >> 6) == 1) {  // MPEG-2 pack header
        d.pack_stuffing = s[i + 9] & 7;
        // Ten fixed bytes follow the start code, and the low three bits of the last one say how
        // many stuffing bytes come next.
        i += 10 + static_cast<size_t>(s[i + 9] & 7);
      } else {
        i += 8;
      }
      continue;
    }
    size_t len = u16(i);
    i += 2;
    // The length counts from the byte after the length field, so end must be taken after i has
    // moved past it.
    size_t end = i + len;
    if (id == 0xBB) ++d.system_headers;
    if (id == 0xBE) ++d.padding;
    if (id == 0xC0) ++d.audio;
    if (id == 0xE1) ++d.other_video;
    if (id == 0xE0) {
      size_t p = i;
      if ((s[p] >> 6) == 2) {  // MPEG-2 PES header
        // PTS_DTS_flags: 0 for no time stamp, 2 for a PTS of 5 bytes, 3 for PTS and DTS with 10
        // bytes together.
        int flags = s[p + 1] >> 6;
        size_t h = s[p + 2];
        if (flags == 0) ++d.ts_none;
        if (flags == 2) ++d.ts_pts;
        if (flags == 3) ++d.ts_pts_dts;
        size_t ts = flags == 2 ? 5 : flags == 3 ? 10 : 0;
        // Header data longer than the time stamps is taken as stuffing: with a PTS and two
        // stuffing bytes h is 7 against 5.
        if (h > ts) ++d.pes_stuffing_seen;
        p += 3 + h;
      } else {
        // The MPEG-1 header has no length field, so its parts must be taken in stream order: 0xFF
        // stuffing, an optional two-byte buffer size field starting with 01, then a time stamp
        // told by its upper four bits, or the single byte 0x0F for none.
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
    // The step relies on the length alone, so start codes inside the video payload are never taken
    // for packets.
    i = end;
  }
  return d;
}

}  // namespace

// Asks for each optional MPEG-1 form at once and checks through the counters that it really
// appeared; equal video alone would also pass if the multiplexer ignored the options.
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
  // The second video differs from the first, so any of its packets sent under 0xE0 would break the
  // comparison of the video bytes.
  o.other_video = make_m1_stuffing();
  Demuxed d = demux(mux_video(video, o));
  EXPECT_EQ(d.video, video);
  EXPECT_EQ(d.end_codes, 1);
  EXPECT_EQ(d.system_headers, 1);
  EXPECT_GT(d.packs, 1);
  EXPECT_GT(d.padding, 0);
  EXPECT_GT(d.audio, 0);
  EXPECT_GT(d.other_video, 0);
  // Packets without a time stamp are expected as well, although the timestamps option names only
  // the two stamped kinds.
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
  // This also proves that MPEG-2 pack headers were written, as the field would otherwise still be
  // -1.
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
    // Compared inside EXPECT_TRUE so that a mismatch prints the fixture name and not two whole
    // byte vectors.
    EXPECT_TRUE(committed == f.make()) << f.name << " differs from its generator";
    if (f.expected) {
      std::vector<uint8_t> exp = read_file(std::string(WRITER_FIXTURES) + "/" + f.name + ".expected.yuv");
      EXPECT_TRUE(exp == f.expected()) << f.name << ".expected.yuv differs";
    }
  }
}

// The search text starts with a newline and ends with " |", so a name that is only the tail or the
// beginning of another entry does not match. A fixture on the very first line of the manifest
// would not be found, so some line has to come before the entries.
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
      // Copying through trace_headers parses the headers without decoding pictures, so a header
      // error is reported apart from the decoding errors of the second run.
      int rc = run("ffmpeg -nostdin -v error -i " + path + " -c:v copy -bsf:v trace_headers -f null - >/dev/null", err);
      EXPECT_EQ(rc, 0) << f.name;
      EXPECT_EQ(err, "") << f.name;
    }
    int rc = run("ffmpeg -nostdin -v error -i " + path + " -f null -", err);
    EXPECT_EQ(rc, 0) << f.name;
    // ffmpeg can meet damaged data and still exit with 0, so the error text has to be empty too.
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
    // The map option picks the stream by its id, 0x1E0, which is the video with stream_id 0xE0; a
    // second video in the file is left out. Copying keeps the bytes as they were for the
    // comparison with demux().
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
    // With passthrough ffmpeg neither repeats nor drops frames to suit the time stamps, so the
    // output holds the decoded frames one for one.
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

// Half-sample interpolation with halves rounded up: 3 and 4 give (3 + 4 + 1) >> 1 = 4. line_step 1
// with line0 0 reads whole frames; line_step 2 reads one field, with line0 0 for the top and 1 for
// the bottom. There is no bounds check, so the vector must already keep the block inside the
// plane.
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
  // Zero is needed for P2, since it lets a frame picture choose field prediction for each
  // macroblock.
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
  // One entry for each macroblock: 96x64 luma samples are 6 columns by 4 rows.
  Vector v1[4][6];
  std::vector<uint8_t> out1(ref.size());
  motion_picture(g, p1, [&](int x, int y) {
    Macroblock mb;
    mb.type = MB_FORWARD;
    mb.motion_type = MT_FRAME;
    // Even columns try 15 first and odd ones -16. Between such neighbours the difference is -31,
    // which with f_code 1 has to wrap by 32 and be sent as +1.
    const int xs[] = {(x & 1) ? -16 : 15, (x & 1) ? -15 : 14, (x & 1) ? 15 : -16, 0};
    const int ys[] = {(y & 1) ? -7 : 7, (y & 1) ? 7 : -7, 0};
    // There is no early exit: a candidate is overwritten while it is zero or not allowed, so the
    // first usable non-zero vector survives the rest. The last candidate is never tested inside
    // the loops, hence the check after them.
    for (int a : xs)
      for (int b : ys)
        if (!frame_vector_ok(g, x, y, mb.mv[0][0]) || (mb.mv[0][0].x == 0 && mb.mv[0][0].y == 0)) mb.mv[0][0] = {a, b};
    if (!frame_vector_ok(g, x, y, mb.mv[0][0])) mb.mv[0][0] = {};
    v1[y][x] = mb.mv[0][0];
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        Vector v = v1[y][x];
        // The macroblock has no coded blocks, so its prediction is the final picture. The shift
        // rounds down and the low bit adds the half: -15 gives -8 and 1, which is -7.5.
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
      // The two fields of a macroblock read opposite fields of P1, and the choice swaps from one
      // macroblock to the next.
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
  // ASSERT, because the slices taken below would run past the end of a shorter file. A 4:2:0 frame
  // is 9216 bytes, and only its first 6144, the luma, are compared.
  ASSERT_EQ(frames.size(), 3 * frame_size);
  std::vector<uint8_t> y0(frames.begin(), frames.begin() + 96 * 64);
  std::vector<uint8_t> y1(frames.begin() + frame_size, frames.begin() + frame_size + 96 * 64);
  std::vector<uint8_t> y2(frames.begin() + 2 * frame_size, frames.begin() + 2 * frame_size + 96 * 64);
  // Each picture is predicted from the one before, so the first of these three that fails points
  // to the picture at fault.
  EXPECT_TRUE(y0 == ref);
  EXPECT_TRUE(y1 == out1);
  EXPECT_TRUE(y2 == out2);
  std::remove(path.c_str());
  std::remove(out.c_str());
}

