// Transport-stream demultiplexer: the pure pieces (section CRC, packet
// layout, PES headers, program choice) by tables of cases, and whole
// streams written by the test muxer read back through the public interface:
// the bytes delivered are exactly the video the muxer put in, whatever the
// packetisation, and damaged or hostile input ends the stream cleanly.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "driver/global.h"
#include "transport/transport.h"
#include "transport/transport_internal.h"
#include "tsmux.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace transport;

// ---------------------------------------------------------------------------
// Pure pieces
// ---------------------------------------------------------------------------

TEST(SectionCrc, MatchesTheStandardCheckValueAndVanishesOverAWholeSection) {
  const char *text = "123456789";
  EXPECT_EQ(Section_CRC(reinterpret_cast<const unsigned char *>(text), 9), 0x0376E6E7u);
  // A PAT section as muxers write it, its CRC included.
  Bytes pat = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
  uint32_t crc = Section_CRC(pat.data(), pat.size());
  for (int s = 24; s >= 0; s -= 8) pat.push_back(static_cast<unsigned char>(crc >> s));
  EXPECT_EQ(Section_CRC(pat.data(), pat.size()), 0u);
  pat[9] ^= 1;
  EXPECT_NE(Section_CRC(pat.data(), pat.size()), 0u);
}

Bytes packets(int size, int count, int lead, bool sync_in_time_code = false) {
  Bytes b(static_cast<size_t>(lead), 0x00);
  for (int i = 0; i < count; ++i) {
    Bytes p(static_cast<size_t>(size), 0x11);
    const size_t sync = static_cast<size_t>(size - 188);
    if (sync_in_time_code) p[0] = 0x47;
    p[sync] = 0x47;
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

TEST(PacketLayout, FoundFromTheSyncSpacing) {
  struct Case {
    const char *name;
    Bytes data;
    int size;
    int64_t first_sync;
  };
  Bytes late_sync(1000, 0x00);
  late_sync[990] = 0x47;  // in the last 188 bytes: nothing to check it against
  Bytes lone_sync_in_junk = packets(188, 6, 50);
  lone_sync_in_junk[10] = 0x47;  // a sync byte without followers
  const Case cases[] = {
      {"188", packets(188, 6, 0), 188, 0},
      {"192", packets(192, 6, 0), 192, 4},
      {"192, time codes beginning with 0x47", packets(192, 6, 0, true), 192, 4},
      {"junk before 188", packets(188, 6, 7), 188, 7},
      {"lone 0x47 in the junk", lone_sync_in_junk, 188, 50},
      {"a single packet", packets(188, 1, 0), 188, 0},
      {"three packets of 192", packets(192, 3, 0), 192, 4},
      {"no sync byte", Bytes(1000, 0x00), 0, 0},
      {"one sync byte near the end", late_sync, 0, 0},
      {"empty", Bytes(), 0, 0},
  };
  for (const Case &c : cases) {
    Packet_Layout l = Find_Packet_Layout(c.data.data(), c.data.size());
    EXPECT_EQ(l.size, c.size) << c.name;
    if (c.size) {
      EXPECT_EQ(l.first_sync, c.first_sync) << c.name;
    }
  }
}

TEST(PesHeader, EveryFormWithBoundedLengths) {
  struct Case {
    const char *name;
    Bytes bytes;
    Pes_Status status;
    int header_length;
    int64_t payload;
    bool scrambled;
  };
  const Case cases[] = {
      {"MPEG-2, PTS", {0, 0, 1, 0xE0, 0x00, 0x12, 0x80, 0x80, 0x05, 0x21, 0, 1, 0, 1},
       PES_DONE, 14, 10, false},
      {"MPEG-2, length 0", {0, 0, 1, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00}, PES_DONE, 9, -1, false},
      {"MPEG-2, scrambled", {0, 0, 1, 0xE0, 0x00, 0x00, 0x90, 0x00, 0x00}, PES_DONE, 9, -1, true},
      {"MPEG-2, header data cut", {0, 0, 1, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05, 0x21},
       PES_NEED_MORE, 0, 0, false},
      {"MPEG-2, header longer than the packet", {0, 0, 1, 0xE0, 0x00, 0x04, 0x80, 0x80, 0x05},
       PES_BAD, 0, 0, false},
      {"MPEG-1, stuffing, STD buffer, PTS",
       {0, 0, 1, 0xE0, 0x00, 0x20, 0xFF, 0xFF, 0x60, 0x2E, 0x21, 0, 1, 0, 1}, PES_DONE, 15, 23,
       false},
      {"MPEG-1, PTS and DTS", {0, 0, 1, 0xE0, 0x00, 0x0B, 0x31, 0, 1, 0, 1, 0x11, 0, 1, 0, 1},
       PES_DONE, 16, 1, false},
      {"MPEG-1, no time stamps", {0, 0, 1, 0xE0, 0x00, 0x05, 0x0F}, PES_DONE, 7, 4, false},
      {"MPEG-1, bad time-stamp byte", {0, 0, 1, 0xE0, 0x00, 0x05, 0x17}, PES_BAD, 0, 0, false},
      {"MPEG-1, only stuffing so far", {0, 0, 1, 0xE0, 0x00, 0x00, 0xFF, 0xFF}, PES_NEED_MORE, 0,
       0, false},
      {"padding: no header fields", {0, 0, 1, 0xBE, 0x00, 0x10}, PES_DONE, 6, 16, false},
      {"not a start-code prefix", {0, 0, 2, 0xE0}, PES_BAD, 0, 0, false},
      {"first byte wrong", {0x47}, PES_BAD, 0, 0, false},
      {"prefix only", {0, 0, 1}, PES_NEED_MORE, 0, 0, false},
  };
  for (const Case &c : cases) {
    Pes_Header h;
    Pes_Status st = Parse_Pes_Header(c.bytes.data(), c.bytes.size(), &h);
    EXPECT_EQ(st, c.status) << c.name;
    if (st != PES_DONE || c.status != PES_DONE) continue;
    EXPECT_EQ(h.header_length, c.header_length) << c.name;
    EXPECT_EQ(h.payload, c.payload) << c.name;
    EXPECT_EQ(h.scrambled, c.scrambled) << c.name;
  }
  // Endless stuffing is refused once it passes the longest header.
  Bytes stuffed = {0, 0, 1, 0xE0, 0x00, 0x00};
  stuffed.resize(PES_HEADER_MAX + 1, 0xFF);
  Pes_Header h;
  EXPECT_EQ(Parse_Pes_Header(stuffed.data(), stuffed.size(), &h), PES_BAD);
}

TEST(ProgramChoice, FirstProgramWithVideoOrTheOneAskedFor) {
  auto prog = [](int number, bool known, int video) {
    Program p;
    p.number = number;
    p.pmt_pid = 0x1000 + number;
    p.map_known = known;
    p.video_pid = video;
    return p;
  };
  struct Case {
    const char *name;
    std::vector<Program> programs;
    bool table_known;
    int wanted;
    bool decided;
    int pid;
  };
  const Case cases[] = {
      {"no table yet", {}, false, 0, false, NO_PID},
      {"first with video", {prog(1, true, 0x100), prog(2, true, 0x200)}, true, 0, true, 0x100},
      {"first without video is passed over", {prog(1, true, NO_PID), prog(2, true, 0x200)}, true, 0,
       true, 0x200},
      {"an earlier map not read yet", {prog(1, false, NO_PID), prog(2, true, 0x200)}, true, 0, false,
       NO_PID},
      {"no video anywhere", {prog(1, true, NO_PID)}, true, 0, true, NO_PID},
      {"asked for the second", {prog(1, true, 0x100), prog(2, true, 0x200)}, true, 2, true, 0x200},
      {"asked for one whose map is unread", {prog(1, true, 0x100), prog(2, false, NO_PID)}, true, 2,
       false, NO_PID},
      {"asked for one not in the table", {prog(1, true, 0x100)}, true, 7, true, NO_PID},
      {"asked for one without video", {prog(1, true, 0x100), prog(2, true, NO_PID)}, true, 2, true,
       NO_PID},
  };
  for (const Case &c : cases) {
    Choice ch = Choose_Video(c.programs, c.table_known, c.wanted);
    EXPECT_EQ(ch.decided, c.decided) << c.name;
    EXPECT_EQ(ch.video_pid, c.pid) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Whole streams
// ---------------------------------------------------------------------------

Bytes noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<unsigned char>(rng());
  // Start codes here and there, as in video, a sequence header first.
  for (size_t i = 0; i + 4 < n; i += 997) {
    b[i] = 0;
    b[i + 1] = 0;
    b[i + 2] = 1;
  }
  if (n >= 4) b[3] = 0xB3;
  return b;
}

mpvw::TsElementary elementary(int pid, int type, int id, size_t n, unsigned seed) {
  mpvw::TsElementary e;
  e.pid = pid;
  e.stream_type = type;
  e.stream_id = id;
  e.data = noise(n, seed);
  return e;
}

// Program 1: video and audio; program 2: audio and video.
std::vector<mpvw::TsProgram> two_programs(size_t video_bytes) {
  mpvw::TsProgram one, two;
  one.number = 1;
  one.pmt_pid = 0x1000;
  one.streams = {elementary(0x100, 0x02, 0xE0, video_bytes, 1),
                 elementary(0x101, 0x03, 0xC0, video_bytes / 10, 2)};
  two.number = 2;
  two.pmt_pid = 0x1100;
  two.streams = {elementary(0x201, 0x04, 0xC0, video_bytes / 10, 3),
                 elementary(0x200, 0x01, 0xE0, video_bytes / 2, 4)};
  return {one, two};
}

struct Opened {
  std::FILE *file;
  Transport_Stream *ts;
};

Opened open_bytes(const Bytes &bytes, int program) {
  std::FILE *f = std::tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return {f, Transport_Open(f, program)};
}

Bytes read_all(Transport_Stream *ts, size_t chunk) {
  Bytes out, buf(chunk);
  for (;;) {
    size_t k = Transport_Read(ts, buf.data(), chunk);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(k));
    if (k < chunk) return out;
  }
}

void close(Opened o) {
  Transport_Close(o.ts);
  std::fclose(o.file);
}

struct Stream_Case {
  const char *name;
  mpvw::TsMuxOptions options;
  int program_number;  // as given with -p
};

std::vector<Stream_Case> stream_cases() {
  std::vector<Stream_Case> v;
  auto add = [&v](const char *name, int program, auto change) {
    mpvw::TsMuxOptions o;
    change(o);
    v.push_back({name, o, program});
  };
  add("plain", 0, [](auto &) {});
  add("192-byte packets", 0, [](auto &o) { o.m2ts = true; });
  add("small PES packets", 0, [](auto &o) { o.pes_sizes = {1, 7, 183, 184, 185, 300}; });
  add("large PES packets", 0, [](auto &o) { o.pes_sizes = {70000, 65520}; });
  add("PES length 0", 0, [](auto &o) { o.video_length_zero = true; });
  add("MPEG-1 PES headers", 0, [](auto &o) { o.mpeg1_pes = true; });
  add("PES header stuffing", 0, [](auto &o) { o.pes_header_stuffing = 200; });
  add("odd adaptation fields, 192", 0, [](auto &o) {
    o.m2ts = true;
    o.odd_adaptation_every = 3;
    o.adaptation_only_every = 5;
  });
  add("null packets, frequent tables", 0, [](auto &o) {
    o.null_every = 4;
    o.psi_every = 7;
  });
  add("duplicates", 0, [](auto &o) { o.duplicate = {0, 3, 4, 50, 51}; });
  add("error-indicator packets", 0, [](auto &o) { o.tei_before = {0, 1, 2, 9, 77}; });
  add("discontinuity indicator", 0, [](auto &o) { o.discontinuity = {5, 40}; });
  add("table change", 0, [](auto &o) { o.change_at_pes = 4; });
  add("second program by number", 2, [](auto &o) { o.target_program = 1; });
  add("second program changes", 2, [](auto &o) {
    o.target_program = 1;
    o.change_at_pes = 2;
    o.m2ts = true;
  });
  return v;
}

TEST(TransportStream, DeliversExactlyTheVideoOfTheChosenProgram) {
  Quiet_Flag = 0;
  for (const Stream_Case &c : stream_cases()) {
    const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(60000), c.options);
    ASSERT_GT(m.video.size(), 1000u) << c.name;
    std::string out = qtest::captured_stdout([&] {
      Opened o = open_bytes(m.ts, c.program_number);
      for (size_t chunk : {size_t(2048), size_t(1), size_t(7), size_t(100000)}) {
        EXPECT_EQ(read_all(o.ts, chunk), m.video) << c.name << ", chunks of " << chunk;
        Transport_Rewind(o.ts);
      }
      close(o);
    });
    EXPECT_EQ(out, "") << c.name;  // nothing lost, nothing to say
  }
}

// The file is read at the demultiplexer's own offsets: a process that
// shares the descriptor (a forked worker) and moves its offset changes
// nothing.
TEST(TransportStream, ReadsDoNotDependOnTheSharedFileOffset) {
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(500000), {});  // beyond one window
  Opened o = open_bytes(m.ts, 0);
  Bytes out, buf(2048);
  for (int i = 0;; i++) {
    lseek(fileno(o.file), static_cast<off_t>(i * 7919 % 50000), SEEK_SET);
    size_t k = Transport_Read(o.ts, buf.data(), buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(k));
    if (k < buf.size()) break;
  }
  EXPECT_EQ(out, m.video);
  close(o);
}

TEST(TransportStream, LostPacketsAreReportedOnceWhereTheyWere) {
  Quiet_Flag = 0;
  mpvw::TsMuxOptions opt;
  opt.drop = {10, 11, 30, 90};
  opt.duplicate = {20};
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(60000), opt);
  ASSERT_EQ(m.gaps.size(), 3u);
  Bytes first, second;
  std::string out = qtest::captured_stdout([&] {
    Opened o = open_bytes(m.ts, 0);
    first = read_all(o.ts, 2048);
    Transport_Rewind(o.ts);
    second = read_all(o.ts, 2048);
    close(o);
  });
  EXPECT_EQ(first, m.video);  // the video with the holes
  EXPECT_EQ(second, m.video);
  // One line per gap, in file order, each naming its packet.
  size_t at = 0;
  for (int64_t g : m.gaps) {
    std::string want = "gap before the video packet at byte " + std::to_string(g) + " ";
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << out;
    at = found + want.size();
  }
  EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), m.gaps.size()) << out;
  // -q silences them.
  Quiet_Flag = 1;
  std::string quiet = qtest::captured_stdout([&] {
    Opened o = open_bytes(m.ts, 0);
    EXPECT_EQ(read_all(o.ts, 2048), m.video);
    close(o);
  });
  Quiet_Flag = 0;
  EXPECT_EQ(quiet, "");
}

TEST(TransportStream, SyncLossIsReportedAndReadingGoesOnAtTheNextPacket) {
  Quiet_Flag = 0;
  mpvw::TsMuxOptions opt;
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(30000), opt);
  Bytes ts = m.ts;
  // Cut 100 bytes out of the middle of the 40th packet.
  const size_t cut = 40 * 188 + 30;
  ts.erase(ts.begin() + static_cast<long>(cut), ts.begin() + static_cast<long>(cut + 100));
  std::string out = qtest::captured_stdout([&] {
    Opened o = open_bytes(ts, 0);
    Bytes v = read_all(o.ts, 2048);
    EXPECT_GT(v.size(), m.video.size() - 400);
    EXPECT_LE(v.size(), m.video.size());
    close(o);
  });
  EXPECT_NE(out.find("transport stream: packet sync lost at byte " + std::to_string(41 * 188) +
                     ", found again at byte " + std::to_string(41 * 188 + 88)),
            std::string::npos)
      << out;
}

// Video that does not begin with a sequence header (a recording started in
// mid-stream): the bytes before the first one are passed over, wherever the
// packet boundaries fall in its start code, and that is said once.
TEST(TransportStream, VideoStartsAtItsFirstSequenceHeader) {
  Quiet_Flag = 0;
  for (size_t junk : {size_t(0), size_t(1), size_t(100), size_t(181), size_t(182), size_t(183),
                      size_t(184), size_t(5000)}) {
    std::vector<mpvw::TsProgram> progs = two_programs(20000);
    Bytes &video = progs[0].streams[0].data;
    Bytes lead(junk, 0x00);  // zeros, the worst case for the search
    for (size_t i = 0; i < junk; i += 50) lead[i] = 0x01;
    video.insert(video.begin(), lead.begin(), lead.end());
    mpvw::TsMuxOptions o;
    o.pes_sizes = {static_cast<int>(junk + 2), 3000};  // the code split by a PES boundary
    const mpvw::TsMuxResult m = mpvw::mux_transport(progs, o);
    const Bytes want(m.video.begin() + static_cast<long>(junk), m.video.end());
    std::string out = qtest::captured_stdout([&] {
      Opened op = open_bytes(m.ts, 0);
      EXPECT_EQ(read_all(op.ts, 2048), want) << junk;
      Transport_Rewind(op.ts);
      EXPECT_EQ(read_all(op.ts, 3), want) << junk;
      close(op);
    });
    const std::string said = junk == 0 ? ""
                                       : "transport stream: " + std::to_string(junk) +
                                             " video bytes before the first sequence header "
                                             "passed over\n";
    EXPECT_EQ(out, said) << junk;
  }
}

// PES packet lengths that do not match the data: a short one cuts its
// packet (the bytes after it, up to the next packet start, are not video),
// a long one ends at the next packet start, one too short for its own
// header leaves the packet out.
TEST(TransportStream, WrongPesLengthsAreBounded) {
  Quiet_Flag = 1;
  mpvw::TsMuxOptions o;
  o.pes_sizes = {4096};
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(40000), o);
  // The PES headers of the video, in order: offset of the length field.
  std::vector<size_t> lengths;
  for (size_t p = 0; p + 188 <= m.ts.size(); p += 188) {
    const int pid = ((m.ts[p + 1] & 0x1F) << 8) | m.ts[p + 2];
    if (pid != 0x100 || !(m.ts[p + 1] & 0x40)) continue;
    size_t start = p + 4;
    if (m.ts[p + 3] & 0x20) start += 1 + m.ts[p + 4];
    lengths.push_back(start + 4);
  }
  ASSERT_GE(lengths.size(), 8u);
  const size_t header = 14;  // 6 + 3 + a 5-byte PTS
  struct Case {
    const char *name;
    int change;        // added to PES_packet_length of the third PES packet
    size_t lost_from;  // video bytes of that packet lost from this offset in it
  };
  const Case cases[] = {
      {"100 bytes short", -100, 4096 - 100},
      {"1000 bytes long", 1000, 4096},
      {"shorter than its header", -(4096 + 8 - 3), 0},
  };
  for (const Case &c : cases) {
    Bytes ts = m.ts;
    const size_t at = lengths[2];
    const int length = ((ts[at] << 8) | ts[at + 1]) + c.change;
    ASSERT_EQ((ts[at] << 8 | ts[at + 1]), static_cast<int>(header - 6 + 4096)) << c.name;
    ts[at] = static_cast<unsigned char>(length >> 8);
    ts[at + 1] = static_cast<unsigned char>(length);
    Bytes want = m.video;
    want.erase(want.begin() + static_cast<long>(2 * 4096 + c.lost_from),
               want.begin() + static_cast<long>(3 * 4096));
    Opened op = open_bytes(ts, 0);
    EXPECT_EQ(read_all(op.ts, 2048), want) << c.name;
    close(op);
  }
  Quiet_Flag = 0;
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(TransportStreamDeathTest, RefusesWhatItCannotRead) {
  const mpvw::TsMuxResult plain = mpvw::mux_transport(two_programs(20000), {});
  Bytes scrambled = plain.ts;
  for (size_t p = 0; p + 188 <= scrambled.size(); p += 188) {
    int pid = ((scrambled[p + 1] & 0x1F) << 8) | scrambled[p + 2];
    if (pid == 0x100) scrambled[p + 3] |= 0x80;
  }
  // Programs whose streams are all of other kinds.
  std::vector<mpvw::TsProgram> other = two_programs(20000);
  other[0].streams[0].stream_type = 0x1B;  // H.264
  other[1].streams[1].stream_type = 0x10;  // MPEG-4 part 2
  const Bytes no_video = mpvw::mux_transport(other, {}).ts;
  EXPECT_EXIT(
      {
        Opened o = open_bytes(scrambled, 0);
        read_all(o.ts, 2048);
      },
      testing::ExitedWithCode(1), "video packet at byte [0-9]+ \\(PID 256\\) is scrambled");
  EXPECT_EXIT(open_bytes(plain.ts, 5), testing::ExitedWithCode(1),
              "^transport stream: no program 5 with MPEG-1 or MPEG-2 video\n$");
  EXPECT_EXIT(open_bytes(no_video, 0), testing::ExitedWithCode(1),
              "^transport stream: no program with MPEG-1 or MPEG-2 video\n$");
  EXPECT_EXIT(open_bytes(no_video, 1), testing::ExitedWithCode(1),
              "^transport stream: no program 1 with MPEG-1 or MPEG-2 video\n$");
  EXPECT_EXIT(open_bytes(Bytes(5000, 0x00), 0), testing::ExitedWithCode(1),
              "^transport stream: no packets found");
  EXPECT_EXIT(open_bytes(Bytes(), 0), testing::ExitedWithCode(1),
              "^transport stream: no packets found");
  // Only null packets.
  Bytes nulls;
  for (int i = 0; i < 20; ++i) {
    Bytes p(188, 0xFF);
    p[0] = 0x47, p[1] = 0x1F, p[2] = 0xFF, p[3] = 0x10;
    nulls.insert(nulls.end(), p.begin(), p.end());
  }
  EXPECT_EXIT(open_bytes(nulls, 0), testing::ExitedWithCode(1),
              "^transport stream: no program with MPEG-1 or MPEG-2 video\n$");
}

// ---------------------------------------------------------------------------
// Damage: whatever the bytes, the stream ends, and (in the sanitizer build)
// nothing is read outside a buffer.
// ---------------------------------------------------------------------------

void drain_damaged(const Bytes &bytes) {
  Opened o = open_bytes(bytes, 0);
  Bytes v = read_all(o.ts, 2048);
  Transport_Rewind(o.ts);
  EXPECT_EQ(read_all(o.ts, 333), v);  // the same after a rewind
  close(o);
}

TEST(TransportStream, DamagedInputEndsCleanly) {
  Quiet_Flag = 1;
  mpvw::TsMuxOptions opt;
  opt.m2ts = false;
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(40000), opt);
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    Bytes b = m.ts;
    const int kind = round % 4;
    for (int k = 0; k < 30; ++k) {
      size_t at = rng() % b.size();
      if (kind == 0) b[at] ^= static_cast<unsigned char>(1 + rng() % 255);        // byte errors
      if (kind == 1 && at % 188 < 12) b[at] = static_cast<unsigned char>(rng());  // headers
      if (kind == 2) b[at - at % 188 + 4] = 0xFF;  // endless adaptation fields
      if (kind == 3 && b.size() > 400) b.erase(b.begin() + static_cast<long>(at),
                                               b.begin() + static_cast<long>(at + rng() % 300) %
                                                               static_cast<long>(b.size()));
    }
    drain_damaged(b);
  }
  // Truncated at every length within the first packets, and near the end.
  for (size_t n = 1; n < 4 * 188; n += 13) {
    Bytes b(m.ts.begin(), m.ts.begin() + static_cast<long>(n));
    if (n < 188 * 3) continue;  // too short to hold the tables: refused (above)
    drain_damaged(b);
  }
  for (size_t cut = 1; cut < 400; cut += 37) {
    Bytes b(m.ts.begin(), m.ts.end() - static_cast<long>(cut));
    drain_damaged(b);
  }
  Quiet_Flag = 0;
}

// PSI sections with wrong lengths or CRCs are passed over: the video is
// still found through the good copies that follow.
TEST(TransportStream, BadTablesArePassedOver) {
  Quiet_Flag = 1;
  mpvw::TsMuxOptions opt;
  opt.psi_every = 10;
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(30000), opt);
  struct Damage {
    const char *name;
    int offset;      // in the first PAT/PMT packets' payload
    unsigned char value;
  };
  const Damage damages[] = {
      {"section length beyond the packet", 6, 0xFF},
      {"section length short", 7, 0x05},
      {"section length 0", 7, 0x00},
      {"section length 1", 7, 0x01},
      {"CRC", 20, 0x5A},
      {"pointer field beyond the packet", 4, 0xF0},
      {"program info length too long", 15, 0xFF},
  };
  for (const Damage &d : damages) {
    Bytes b = m.ts;
    // the first three packets are the PAT and the two maps
    for (int p = 0; p < 3; ++p) b[static_cast<size_t>(p * 188 + d.offset)] = d.value;
    Opened o = open_bytes(b, 0);
    Bytes v = read_all(o.ts, 2048);
    // The choice comes from the good copies, and holds from the start.
    EXPECT_EQ(v, m.video) << d.name;
    close(o);
  }
  Quiet_Flag = 0;
}

// ---------------------------------------------------------------------------
// A mapped file is walked once at open and read from its index: the same
// bytes, the same messages at the same reads, seeks anywhere, and the list
// of its video's start codes.
// ---------------------------------------------------------------------------

struct Mapped {
  std::FILE *file = nullptr;
  Input_Mapping mapping{};
  Transport_Stream *ts = nullptr;
};

std::unique_ptr<Mapped> open_mapped(const Bytes &bytes, int program, int threads = 0) {
  auto m = std::make_unique<Mapped>();
  m->file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), m->file);
  std::fflush(m->file);
  std::rewind(m->file);
  void *p = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fileno(m->file), 0);
  EXPECT_NE(p, MAP_FAILED);
  m->mapping.data = static_cast<unsigned char *>(p);
  m->mapping.length = static_cast<int64_t>(bytes.size());
  m->mapping.fd = fileno(m->file);
  m->mapping.end.store(m->mapping.length);
  m->ts = Transport_Open(m->file, program, &m->mapping, threads);
  EXPECT_TRUE(Transport_Indexed(m->ts));
  return m;
}

void close(std::unique_ptr<Mapped> m) {
  Transport_Close(m->ts);
  munmap(m->mapping.data, static_cast<size_t>(m->mapping.length));
  std::fclose(m->file);
}

// Everything the reading gives, read by read: the bytes and, after each
// read's mark, what it printed.
std::string read_log(Transport_Stream *ts, size_t chunk, Bytes *video) {
  video->clear();
  return qtest::captured_stdout([&] {
    Bytes buf(chunk);
    for (int i = 0;; ++i) {
      const size_t k = Transport_Read(ts, buf.data(), chunk);
      std::printf("[read %d: %zu]\n", i, k);
      video->insert(video->end(), buf.begin(), buf.begin() + static_cast<long>(k));
      if (k < chunk) break;
    }
  });
}

std::vector<int64_t> prefixes_of(const Bytes &v, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t x = std::max<int64_t>(2, from); x < to && x < static_cast<int64_t>(v.size()); ++x)
    if (v[x] == 1 && v[x - 1] == 0 && v[x - 2] == 0) out.push_back(x);
  return out;
}

// The reading of an indexed stream that skips blocks (as the start-code
// search does, jumping over slices) against the reading of every block: at
// each read the same bytes, and everything printed so far the same.
void compare_skips(const Bytes &bytes, int program, const Bytes &want, const std::string &what) {
  constexpr size_t BLOCK = 2048;
  std::mt19937 rng(static_cast<unsigned>(want.size()));
  std::vector<std::string> printed;  // by the reads of blocks 0 .. i
  {
    auto m = open_mapped(bytes, program);
    std::string so_far;
    Bytes buf(BLOCK);
    for (size_t k = BLOCK; k == BLOCK;) {
      so_far += qtest::captured_stdout([&] { k = Transport_Read(m->ts, buf.data(), BLOCK); });
      printed.push_back(so_far);
    }
    close(std::move(m));
  }
  for (int round = 0; round < 3; ++round) {
    auto m = open_mapped(bytes, program);
    std::string so_far;
    Bytes buf(BLOCK);
    for (size_t b = 0; b < printed.size();) {
      size_t k = 0;
      so_far += qtest::captured_stdout([&] { k = Transport_Read(m->ts, buf.data(), BLOCK); });
      const size_t at = b * BLOCK;
      ASSERT_EQ(k, std::min(BLOCK, want.size() - at)) << what << " block " << b;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(k), want.begin() + static_cast<long>(at)))
          << what << " block " << b;
      EXPECT_EQ(so_far, printed[b]) << what << " block " << b;
      EXPECT_EQ(Transport_Skip(m->ts, static_cast<int64_t>(at)), -1) << what;  // backwards
      b += 1 + rng() % (round == 0 ? 2 : 40);
      if (b >= printed.size()) break;
      so_far += qtest::captured_stdout([&] { ASSERT_EQ(Transport_Skip(m->ts, static_cast<int64_t>(b * BLOCK)), 0); });
      EXPECT_EQ(so_far, printed[b - 1]) << what << " skip to block " << b;  // as if blocks up to b had been read
    }
    EXPECT_EQ(Transport_Video_End(m->ts), static_cast<int64_t>(want.size())) << what;
    EXPECT_EQ(Transport_Skip(m->ts, static_cast<int64_t>(want.size()) + 1), -1) << what;
    EXPECT_EQ(Transport_Skip(m->ts, static_cast<int64_t>(want.size())), 0) << what;
    close(std::move(m));
  }
}

// The indexed reading of `bytes` against the window's.
// With `released`, the listing after the reads goes without what the walk
// kept for it (Transport_Release_Listing_Aids).
void compare_indexed(const Bytes &bytes, int program, const std::string &what, std::mt19937 &rng, int threads = 0,
                     bool released = false) {
  Opened plain = open_bytes(bytes, program);
  auto mapped = open_mapped(bytes, program, threads);
  Bytes want, got;
  for (size_t chunk : {size_t(2048), size_t(7), size_t(100000)}) {
    const std::string a = read_log(plain.ts, chunk, &want);
    const std::string b = read_log(mapped->ts, chunk, &got);
    EXPECT_EQ(got, want) << what << ", chunks of " << chunk;
    EXPECT_EQ(b, a) << what << ", chunks of " << chunk;
    Transport_Rewind(plain.ts);
    Transport_Rewind(mapped->ts);
  }
  close(plain);
  const int64_t total = static_cast<int64_t>(want.size());
  // Seeks to any byte, and to the end.
  for (int i = 0; i < 40; ++i) {
    const int64_t v = i == 0 ? total : i == 1 ? 0 : static_cast<int64_t>(rng() % (want.size() + 1));
    ASSERT_EQ(Transport_Seek(mapped->ts, v), 0) << what << " at " << v;
    Bytes buf(3000);
    const size_t k = Transport_Read(mapped->ts, buf.data(), buf.size());
    const size_t left = static_cast<size_t>(total - v);
    ASSERT_EQ(k, std::min(left, buf.size())) << what << " at " << v;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(k), want.begin() + v))
        << what << " at " << v;
  }
  EXPECT_EQ(Transport_Seek(mapped->ts, total + 1), -1);
  EXPECT_EQ(Transport_Seek(mapped->ts, -1), -1);
  // The start codes, of the whole and of pieces.
  // The headers among them: the codes whose next byte begins no slice.
  auto headers_of = [&](const std::vector<int64_t> &codes) {
    std::vector<int64_t> out;
    for (int64_t x : codes)
      if (x + 1 >= total || want[x + 1] == 0 || want[x + 1] > 0xAF) out.push_back(x);
    return out;
  };
  if (released) {
    ASSERT_TRUE(transport::Release_Listing_Aids(mapped->ts)) << what;
  }
  std::vector<int64_t> list, heads;
  EXPECT_TRUE(List_Video_Start_Codes(mapped->ts, 0, total, SIZE_MAX, list, &heads));
  EXPECT_EQ(list, prefixes_of(want, 0, total)) << what;
  EXPECT_EQ(heads, headers_of(list)) << what;
  for (int i = 0; i < 60 && total > 0; ++i) {
    const int64_t from = static_cast<int64_t>(rng() % static_cast<uint64_t>(total));
    const int64_t to = std::min(total, from + 1 + static_cast<int64_t>(rng() % (i < 30 ? 8 : 5000)));
    EXPECT_TRUE(List_Video_Start_Codes(mapped->ts, from, to, SIZE_MAX, list, i % 2 ? &heads : nullptr));
    EXPECT_EQ(list, prefixes_of(want, from, to)) << what << " [" << from << ", " << to << ")";
    if (i % 2) {
      EXPECT_EQ(heads, headers_of(list)) << what << " [" << from << ", " << to << ")";
    }
  }
  const std::vector<int64_t> all = prefixes_of(want, 0, total);
  if (all.size() > 2) {
    EXPECT_FALSE(List_Video_Start_Codes(mapped->ts, 0, total, 1, list, &heads)) << what;
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], all[0]);
  }
  close(std::move(mapped));
  compare_skips(bytes, program, want, what);
}

// The start codes are listed from the prefixes found when the file was
// sorted out at open, or, where those were not kept (more than the list
// may hold) or were given back after the walk, by the lister's own search:
// every way is compared.
TEST(IndexedTransportStream, ReadsAsTheWalkOfTheFile) {
  Quiet_Flag = 0;
  const size_t saved = Start_Code_List_Limit;
  struct Mode {
    size_t limit;
    bool released;
    const char *name;
  };
  for (const Mode mode : {Mode{saved, false, "prefixes found at open"}, Mode{0, false, "prefixes searched by the lister"},
                          Mode{saved, true, "prefixes found at open, given back after the walk"}}) {
    Start_Code_List_Limit = mode.limit;
    std::mt19937 rng(15);  // the same streams every way
    SCOPED_TRACE(mode.name);
    for (const Stream_Case &c : stream_cases()) {
      const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(60000), c.options);
      compare_indexed(m.ts, c.program_number, c.name, rng, 0, mode.released);
    }
    // Lost, doubled and flagged packets (warnings among the reads), video
    // that starts in mid-stream, zeros around the packet boundaries.
    mpvw::TsMuxOptions lost;
    lost.drop = {10, 11, 30, 90};
    lost.duplicate = {20};
    lost.tei_before = {3, 60};
    compare_indexed(mpvw::mux_transport(two_programs(60000), lost).ts, 0, "lost packets", rng, 0, mode.released);
    for (size_t junk : {size_t(1), size_t(182), size_t(183), size_t(5000)}) {
      std::vector<mpvw::TsProgram> progs = two_programs(20000);
      Bytes &video = progs[0].streams[0].data;
      Bytes lead(junk, 0x00);
      for (size_t i = 0; i < junk; i += 50) lead[i] = 0x01;
      video.insert(video.begin(), lead.begin(), lead.end());
      mpvw::TsMuxOptions o;
      o.pes_sizes = {static_cast<int>(junk + 2), 3000};
      compare_indexed(mpvw::mux_transport(progs, o).ts, 0, "lead " + std::to_string(junk), rng, 0, mode.released);
    }
    for (bool m2ts : {false, true}) {
      std::vector<mpvw::TsProgram> progs = two_programs(30000);
      Bytes &video = progs[0].streams[0].data;
      for (size_t i = 100; i < video.size(); i += 184 * 3) std::fill(video.begin() + i, video.begin() + i + 4, 0);
      for (size_t i = 600; i + 1 < video.size(); i += 97) video[i] = (i / 97) % 3 == 0 ? 1 : 0;
      mpvw::TsMuxOptions o;
      o.pes_sizes = {1, 2, 3, 183, 184, 185, 1000};
      o.m2ts = m2ts;
      std::mt19937 own(16);  // (the damaged streams below stay those of rng)
      compare_indexed(mpvw::mux_transport(progs, o).ts, 0, m2ts ? "prefixes across packets, 192" : "prefixes across packets",
                      m2ts ? own : rng, 0, mode.released);
    }
    // Damaged bytes, headers, adaptation fields, cuts and syncs lost.
    const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(40000), {});
    for (int round = 0; round < 24; ++round) {
      Bytes b = m.ts;
      const int kind = round % 4;
      for (int k = 0; k < 20; ++k) {
        size_t at = rng() % b.size();
        if (kind == 0) b[at] ^= static_cast<unsigned char>(1 + rng() % 255);
        if (kind == 1 && at % 188 < 12) b[at] = static_cast<unsigned char>(rng());
        if (kind == 2) b[at - at % 188 + 4] = 0xFF;
        if (kind == 3 && b.size() > 4000) b.erase(b.begin() + static_cast<long>(at % (b.size() - 400)),
                                                  b.begin() + static_cast<long>(at % (b.size() - 400) + rng() % 300));
      }
      compare_indexed(b, 0, "damage " + std::to_string(round), rng, 0, mode.released);
    }
  }
  Start_Code_List_Limit = saved;
}

// Packets sorted out at open by many threads, a few packets each, from the
// mapping or read in first (the mapping filled, or the file copied out) as
// for a file not in the page cache: the same reading as the window's.
// The walk on a thread of its own (two threads or more) hands its runs
// over while the reading goes on: here a few bytes at a time, the reading
// waiting for no more than it needs, or in the usual steps. A list limit
// reached in the middle keeps the prefixes of the first shares only.
// `bytes` (188-byte packets) with the PES_packet_length of some video PES
// packets of PID 0x100 lowered: the k-th PES packet by shorter[k] bytes
// (0: unchanged), so that it ends inside one of its packets, the bytes after
// that end being no video.
Bytes with_short_pes(Bytes bytes, const std::vector<int> &shorter) {
  size_t k = 0;
  for (size_t at = 0; at + 188 <= bytes.size() && k < shorter.size(); at += 188) {
    unsigned char *p = bytes.data() + at;
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (((p[1] & 0x1F) << 8) | p[2]) != 0x100 || (p[3] & 0x10) == 0) continue;
    const size_t start = 4 + ((p[3] & 0x20) != 0 ? 1 + p[4] : 0);
    if (start + 6 > 188 || p[start] != 0 || p[start + 1] != 0 || p[start + 2] != 1 || p[start + 3] != 0xE0) continue;
    const int length = (p[start + 4] << 8) | p[start + 5];
    const int now = shorter[k++];
    if (now == 0 || length <= now + 3) continue;
    p[start + 4] = static_cast<unsigned char>((length - now) >> 8);
    p[start + 5] = static_cast<unsigned char>((length - now) & 0xFF);
  }
  return bytes;
}

TEST(IndexedTransportStream, SortedOutByManyThreadsAsByOne) {
  Quiet_Flag = 0;
  std::mt19937 rng(16);
  const size_t saved = Transport_Share_Packets, saved_limit = Start_Code_List_Limit;
  const int64_t saved_step = Transport_Hand_Over_Bytes, saved_ahead = Transport_Wait_Ahead_Bytes;
  const Scan_Source saved_source = Start_Code_Scan_Source;
  for (const Scan_Source source : {SCAN_MAPPING, SCAN_READ, SCAN_READ_COPY})
  for (size_t share : {size_t(1), size_t(3), size_t(64)})
  for (int threads : {1, 2, 0}) {
    SCOPED_TRACE(source == SCAN_READ ? "read in first" : source == SCAN_READ_COPY ? "copied in first" : "from the mapping");
    SCOPED_TRACE("threads " + std::to_string(threads) + ", shares of " + std::to_string(share));
    Start_Code_Scan_Source = source;
    Transport_Share_Packets = share;
    const bool small_steps = threads != 1 && share != 64;
    Transport_Hand_Over_Bytes = small_steps ? 1 : saved_step;
    Transport_Wait_Ahead_Bytes = small_steps ? 0 : saved_ahead;
    mpvw::TsMuxOptions lost;
    lost.drop = {10, 11, 30, 90};
    lost.duplicate = {20};
    lost.tei_before = {3, 60};
    compare_indexed(mpvw::mux_transport(two_programs(60000), lost).ts, 0, "lost packets", rng, threads);
    mpvw::TsMuxOptions o;
    o.pes_sizes = {1, 2, 3, 183, 184, 185, 1000};
    compare_indexed(mpvw::mux_transport(two_programs(30000), o).ts, 0, "small PES packets", rng, threads);
    // PES packets that end inside a run of whole payloads: at the end of a
    // packet, one byte before or after it, in its middle.
    compare_indexed(with_short_pes(mpvw::mux_transport(two_programs(60000), {}).ts, {0, 1000, 552, 553, 551, 368, 367, 369, 1, 2000}),
                    0, "PES packets ending early", rng, threads);
    Start_Code_List_Limit = 40;
    compare_indexed(mpvw::mux_transport(two_programs(30000), o).ts, 0, "list limit reached", rng, threads);
    Start_Code_List_Limit = saved_limit;
  }
  Transport_Share_Packets = saved;
  Transport_Hand_Over_Bytes = saved_step;
  Transport_Wait_Ahead_Bytes = saved_ahead;
  Start_Code_Scan_Source = saved_source;
}

// The walk takes one by one only the packets that are not plain (here the
// last packet of each PES packet has an adaptation field), and the first:
// whole stretches of plain packets at once, in every share of the sorting.
TEST(IndexedTransportStream, WalkTakesPlainPacketsTogether) {
  Quiet_Flag = 1;
  const size_t saved = Transport_Share_Packets;
  const Bytes ts = mpvw::mux_transport(two_programs(60000), {}).ts;
  size_t not_plain = 0;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const unsigned char *p = ts.data() + at;
    const bool video = (((p[1] & 0x1F) << 8) | p[2]) == 0x100;
    if (!video || (p[1] & 0xC0) != 0 || (p[3] & 0xF0) != 0x10) ++not_plain;
  }
  ASSERT_GT(ts.size() / 188, not_plain + 250);  // hundreds of plain packets
  for (size_t share : {size_t(3), size_t(64), size_t(1) << 13}) {
    SCOPED_TRACE("shares of " + std::to_string(share));
    Transport_Share_Packets = share;
    auto m = open_mapped(ts, 0, 1);
    EXPECT_GE(m->ts->walked_one_by_one, not_plain);
    EXPECT_LE(m->ts->walked_one_by_one, not_plain + 2);
    close(std::move(m));
  }
  Transport_Share_Packets = saved;
}

// What the sorting at open published for every share (the copy that
// counts): its prefixes, whether they were kept, and the tails of its packets.
struct Published {
  std::vector<std::vector<int64_t>> prefixes;
  std::vector<int> kept;
  std::vector<int> tails;
};
Published published(const Transport_Stream *ts) {
  Published p;
  for (size_t s = 0; s < ts->prefix_shares.size(); ++s) {
    const int c = ts->share_copy[s];
    p.prefixes.push_back(ts->prefixes[c][s]);
    p.kept.push_back(ts->prefix_kept[c][s]);
  }
  for (size_t g = 0; g < ts->tail_count; ++g) p.tails.push_back(ts->tails[ts->share_copy[g / ts->share_packets]][g]);
  return p;
}

// Sorting helpers held up while the walk waits for their shares (as when
// they are pre-empted): the walk sorts those shares out again itself, and
// whichever copy ends first counts. The helpers of the odd shares below 12
// are held up at each piece; in the second case the walk is held up longer
// once it has taken a share over (its first two pieces), so that the helper
// mostly ends first. Either way the reading is the same as one thread's,
// every share publishes the same prefixes, kept flags and tails, and the
// walk still passes plain packets together (the breaks of the copy that
// counts).
std::atomic<int> helper_hold_ms{0}, walk_hold_ms{0};
std::atomic<size_t> walk_copies_begun{0};
std::atomic<bool> helper_held{false};  // a helper has been held up at a share
void hold_up(size_t share, int copy) {
  // The walk's first share (the helpers begin with the second): it goes on
  // once a helper is held up at its share (at most 2 s later), so that it
  // then finds that share taken and not done, however late the helpers
  // started on a loaded machine.
  if (share == 0 && copy == 0 && helper_hold_ms > 0)
    for (int i = 0; i < 2000 && !helper_held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool walk_held = copy == 1 && walk_copies_begun++ < 2;  // (its first two pieces only)
  const int ms = copy == 1 ? (walk_held ? walk_hold_ms.load() : 0) : share % 2 == 1 && share < 12 ? helper_hold_ms.load() : 0;
  if (ms > 0 && copy == 0) helper_held = true;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(IndexedTransportStream, WalkTakesOverSharesHeldUp) {
  Quiet_Flag = 1;
  const size_t saved = Transport_Share_Packets;
  const int64_t saved_after = Transport_Take_Over_Nanoseconds;
  const size_t saved_limit = Start_Code_List_Limit;
  struct Case {
    const char *name;
    int helper_ms, walk_ms;
    int64_t after_ns;   // no headway for this long: taken over
    bool walk_wins;     // the walk's copies must count for some shares
    size_t list_limit;  // 0: the usual (then which shares keep their prefixes depends on the threads' order)
  };
  const Case cases[] = {
      {"helpers held up", 30, 0, 2000000, true, 0},
      {"the walk held up after it took over", 20, 80, 0, false, 0},
      {"helpers held up, list limit reached", 30, 0, 2000000, true, 40},
  };
  // Prefixes in payloads and across them (zeros at payload ends, ones at
  // their starts), PES packets that end inside stretches of plain packets.
  std::vector<mpvw::TsProgram> progs = two_programs(60000);
  Bytes &video = progs[0].streams[0].data;
  for (size_t i = 100; i < video.size(); i += 184 * 3) std::fill(video.begin() + i, video.begin() + i + 4, 0);
  for (size_t i = 600; i + 1 < video.size(); i += 97) video[i] = (i / 97) % 3 == 0 ? 1 : 0;
  const Bytes small = with_short_pes(mpvw::mux_transport(progs, {}).ts, {0, 1000, 552, 553, 1});
  const Bytes large = mpvw::mux_transport(two_programs(900000), {}).ts;  // shares of several pieces
  std::mt19937 rng(17);
  for (const Case &c : cases)
  for (size_t share : {size_t(3), size_t(64), size_t(2048)})
  for (int threads : {3, 0}) {
    SCOPED_TRACE(std::string(c.name) + ", shares of " + std::to_string(share) + ", threads " + std::to_string(threads));
    const Bytes &bytes = share == 2048 ? large : small;
    Transport_Share_Packets = share;
    Transport_Take_Over_Nanoseconds = c.after_ns;
    Start_Code_List_Limit = c.list_limit != 0 ? c.list_limit : saved_limit;
    // One thread, nothing held up: what every share must publish.
    Transport_Sorting_Piece_Hook = nullptr;
    auto one = open_mapped(bytes, 0, 1);
    Bytes want;
    const std::string want_log = read_log(one->ts, 100000, &want);
    const Published want_published = published(one->ts);
    const size_t want_one_by_one = one->ts->walked_one_by_one;
    std::vector<int64_t> want_codes, want_headers;
    ASSERT_TRUE(transport::List_Video_Start_Codes(one->ts, 0, INT64_MAX, SIZE_MAX, want_codes, &want_headers));
    ASSERT_EQ(one->ts->shares_taken_over, 0u);
    close(std::move(one));
    helper_hold_ms = c.helper_ms;
    walk_hold_ms = c.walk_ms;
    Transport_Sorting_Piece_Hook = hold_up;
    // A loaded machine may run the helpers so late that the walk sorts
    // every share out itself: then the stream is opened again.
    std::unique_ptr<Mapped> m;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (m) close(std::move(m));
      walk_copies_begun = 0;
      helper_held = false;
      m = open_mapped(bytes, 0, threads);
      Transport_Video_End(m->ts);  // (the walk's end)
      if (walk_copies_begun > 0 && (!c.walk_wins || m->ts->shares_taken_over > 0)) break;
    }
    Bytes got;
    EXPECT_EQ(read_log(m->ts, 100000, &got), want_log);
    EXPECT_EQ(got, want);
    const Published p = published(m->ts);
    if (c.list_limit == 0) {
      EXPECT_EQ(p.prefixes, want_published.prefixes);
      EXPECT_EQ(p.kept, want_published.kept);
    }
    EXPECT_EQ(p.tails, want_published.tails);
    EXPECT_GT(walk_copies_begun.load(), 0u);
    if (c.walk_wins) {
      EXPECT_GT(m->ts->shares_taken_over, 0u);
    }
    EXPECT_LE(m->ts->shares_taken_over, walk_copies_begun.load());
    EXPECT_EQ(m->ts->walked_one_by_one, want_one_by_one);
    // The list reads the copies that count: the others spoilt (no
    // prefixes, yet kept; tails turned over) change nothing.
    for (size_t s = 0; s < m->ts->prefix_shares.size(); ++s) {
      const int lost = 1 - m->ts->share_copy[s];
      m->ts->prefixes[lost][s].clear();
      m->ts->prefix_kept[lost][s] = 1;
      for (size_t g = s * share; g < std::min(m->ts->tail_count, (s + 1) * share); ++g) m->ts->tails[lost][g] ^= 3;
    }
    std::vector<int64_t> codes, headers;
    ASSERT_TRUE(transport::List_Video_Start_Codes(m->ts, 0, INT64_MAX, SIZE_MAX, codes, &headers));
    EXPECT_EQ(codes, want_codes);
    EXPECT_EQ(headers, want_headers);
    EXPECT_GT(want_codes.size(), 10u);
    close(std::move(m));
    Transport_Sorting_Piece_Hook = nullptr;
    // The reading's every way (seeks, skips, listing) with shares taken over.
    Transport_Sorting_Piece_Hook = hold_up;
    compare_indexed(bytes, 0, c.name, rng, threads);
    Transport_Sorting_Piece_Hook = nullptr;
  }
  Transport_Share_Packets = saved;
  Transport_Take_Over_Nanoseconds = saved_after;
  Start_Code_List_Limit = saved_limit;
}

// Threads of this process.
size_t threads_running() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A stream closed while its walk still runs, and a fork while it runs: the
// fork waits for the walk (the child has no thread of it), and the child
// reads the whole video.
TEST(IndexedTransportStream, WalkOnItsOwnThreadEndsCleanly) {
  Quiet_Flag = 1;
  const size_t saved = Transport_Share_Packets;
  const int64_t saved_step = Transport_Hand_Over_Bytes;
  Transport_Share_Packets = 1;
  Transport_Hand_Over_Bytes = 1;
  mpvw::TsMuxOptions o;
  o.pes_sizes = {100, 3000};
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(400000), o);
  for (int i = 0; i < 4; ++i) close(open_mapped(m.ts, 0, 4));
  auto mapped = open_mapped(m.ts, 0, 4);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a wait for the parent's walk would hang here
    Bytes got, buf(2048);
    for (size_t k; (k = Transport_Read(mapped->ts, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(k));
    _exit(got == m.video ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(std::move(mapped));
  // A fork just after a walk has handed its end over: the walk's thread is
  // gone by then (one still on its way out may hold a lock of the memory
  // allocator, which the child would then wait for forever).
  const mpvw::TsMuxResult small = mpvw::mux_transport(two_programs(20000), o);
  const size_t threads_before = threads_running();
  for (int i = 0; i < 100; ++i) {
    auto s = open_mapped(small.ts, 0, 4);
    Bytes buf(1 << 16);
    while (Transport_Read(s->ts, buf.data(), buf.size()) > 0) {
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);
      std::vector<Bytes> blocks;
      for (int k = 0; k < 64; ++k) blocks.emplace_back(static_cast<size_t>(k) * 4096 + 1);
      std::thread([] {}).join();
      _exit(0);
    }
    const size_t threads_now = threads_running();
    waitpid(child, &status, 0);
    ASSERT_EQ(threads_now, threads_before) << "fork " << i;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i << ": " << status;
    close(std::move(s));
  }
  Transport_Share_Packets = saved;
  Transport_Hand_Over_Bytes = saved_step;
  Quiet_Flag = 0;
}

// A seek passes over the messages of what lies before the place (as a walk
// taken up there would), and a seek back prints nothing twice.
TEST(IndexedTransportStream, SeeksPassOverTheMessagesBeforeThem) {
  Quiet_Flag = 0;
  mpvw::TsMuxOptions lost;
  lost.drop = {10, 30, 60, 90, 120};
  const mpvw::TsMuxResult m = mpvw::mux_transport(two_programs(60000), lost);
  std::vector<std::pair<int64_t, std::string>> lines;  // video byte, line
  {
    auto whole = open_mapped(m.ts, 0);
    Bytes v;
    const std::string log = read_log(whole->ts, 2048, &v);
    size_t at = 0;
    for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = log.substr(at, nl + 1 - at);
      const size_t k = line.find("(video byte ");
      if (k != std::string::npos) lines.push_back({std::atoll(line.c_str() + k + 12), line});
    }
    close(std::move(whole));
  }
  ASSERT_EQ(lines.size(), m.gaps.size());
  const int64_t middle = lines[2].first;
  auto mapped = open_mapped(m.ts, 0);
  std::string out = qtest::captured_stdout([&] {
    ASSERT_EQ(Transport_Seek(mapped->ts, middle), 0);
    Bytes buf(2048);
    while (Transport_Read(mapped->ts, buf.data(), buf.size()) == buf.size()) {
    }
    ASSERT_EQ(Transport_Seek(mapped->ts, 0), 0);
    while (Transport_Read(mapped->ts, buf.data(), buf.size()) == buf.size()) {
    }
  });
  std::string want;
  for (const auto &[byte, line] : lines)
    if (byte >= middle) want += line;
  EXPECT_EQ(out, want);
  close(std::move(mapped));
}

// A scrambled video packet in the middle ends the program when the reading
// gets to it, not at open.
TEST(IndexedTransportStreamDeathTest, FatalErrorsComeWhereTheReadingMeetsThem) {
  const mpvw::TsMuxResult plain = mpvw::mux_transport(two_programs(60000), {});
  Bytes scrambled = plain.ts;
  int video_packets = 0;
  for (size_t p = 0; p + 188 <= scrambled.size(); p += 188) {
    int pid = ((scrambled[p + 1] & 0x1F) << 8) | scrambled[p + 2];
    if (pid == 0x100 && ++video_packets == 200) scrambled[p + 3] |= 0x80;
  }
  auto mapped = open_mapped(scrambled, 0);
  Bytes buf(2048);
  ASSERT_EQ(Transport_Read(mapped->ts, buf.data(), buf.size()), buf.size());  // before it
  EXPECT_EXIT(
      {
        while (Transport_Read(mapped->ts, buf.data(), buf.size()) == buf.size()) {
        }
      },
      testing::ExitedWithCode(1), "video packet at byte [0-9]+ \\(PID 256\\) is scrambled");
  close(std::move(mapped));
}

}  // namespace
