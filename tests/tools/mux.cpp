#include "mux.h"

#include <algorithm>

#include "bitwriter.h"

namespace mpvw {

namespace {

void start(BitWriter &bw, uint8_t code) {
  bw.put(0x000001, 24);
  bw.put(code, 8);
}

// 33-bit time value in the 5-byte form with a 4-bit prefix.
void put_timestamp(BitWriter &bw, int prefix, uint64_t t) {
  bw.put(static_cast<uint32_t>(prefix), 4);
  bw.put(static_cast<uint32_t>((t >> 30) & 7), 3);
  bw.put1(1);
  bw.put(static_cast<uint32_t>((t >> 15) & 0x7FFF), 15);
  bw.put1(1);
  bw.put(static_cast<uint32_t>(t & 0x7FFF), 15);
  bw.put1(1);
}

void pack_header(BitWriter &bw, const MuxOptions &o, uint64_t scr) {
  start(bw, 0xBA);
  const uint32_t mux_rate = 2500;  // units of 50 bytes/s
  if (!o.mpeg2) {
    put_timestamp(bw, 0x2, scr);
    bw.put1(1);
    bw.put(mux_rate, 22);
    bw.put1(1);
    return;
  }
  bw.put(1, 2);
  bw.put(static_cast<uint32_t>((scr >> 30) & 7), 3);
  bw.put1(1);
  bw.put(static_cast<uint32_t>((scr >> 15) & 0x7FFF), 15);
  bw.put1(1);
  bw.put(static_cast<uint32_t>(scr & 0x7FFF), 15);
  bw.put1(1);
  bw.put(0, 9);  // SCR extension
  bw.put1(1);
  bw.put(mux_rate, 22);
  bw.put1(1);
  bw.put1(1);
  bw.put(0x1F, 5);
  bw.put(static_cast<uint32_t>(o.pack_stuffing & 7), 3);
  for (int i = 0; i < (o.pack_stuffing & 7); ++i) bw.put(0xFF, 8);
}

void system_header(BitWriter &bw, const MuxOptions &o) {
  std::vector<uint8_t> streams = {0xE0};
  if (o.audio_every) streams.push_back(0xC0);
  if (o.other_video_every) streams.push_back(0xE1);
  start(bw, 0xBB);
  bw.put(static_cast<uint32_t>(6 + 3 * streams.size()), 16);
  bw.put1(1);
  bw.put(2500, 22);  // rate_bound
  bw.put1(1);
  bw.put(o.audio_every ? 1 : 0, 6);  // audio_bound
  bw.put1(0);                        // fixed_flag
  bw.put1(0);                        // CSPS_flag
  bw.put1(1);                        // system_audio_lock_flag
  bw.put1(1);                        // system_video_lock_flag
  bw.put1(1);
  bw.put(o.other_video_every ? 2 : 1, 5);  // video_bound
  if (o.mpeg2) {
    bw.put1(0);  // packet_rate_restriction_flag
    bw.put(0x7F, 7);
  } else {
    bw.put(0xFF, 8);
  }
  for (uint8_t id : streams) {
    bw.put(id, 8);
    bw.put(3, 2);
    bool video = id >= 0xE0;
    bw.put1(video ? 1 : 0);          // buffer bound scale: 1024 bytes for video, 128 for audio
    bw.put(video ? 232 : 32, 13);
  }
}

// A packet of a stream other than video 0: plain header, then the payload.
void other_packet(BitWriter &bw, const MuxOptions &o, uint8_t id, const std::vector<uint8_t> &payload) {
  start(bw, id);
  if (id == 0xBE) {  // padding: all 0xFF
    bw.put(static_cast<uint32_t>(payload.size()), 16);
    bw.put_bytes(payload);
    return;
  }
  if (o.mpeg2) {
    bw.put(static_cast<uint32_t>(payload.size() + 3), 16);
    bw.put(0x80, 8);
    bw.put(0x00, 8);
    bw.put(0x00, 8);
  } else {
    bw.put(static_cast<uint32_t>(payload.size() + 1), 16);
    bw.put(0x0F, 8);
  }
  bw.put_bytes(payload);
}

void video_packet(BitWriter &bw, const MuxOptions &o, const uint8_t *data, size_t n, TimeStamps ts,
                  uint64_t pts, uint64_t dts) {
  BitWriter h;  // header bytes after the length field
  if (o.mpeg2) {
    h.put(0x80, 8);  // '10', not scrambled, no priority, no alignment, no copyright, copy
    int flags = ts == TS_PTS ? 0x80 : ts == TS_PTS_DTS ? 0xC0 : 0x00;
    h.put(static_cast<uint32_t>(flags), 8);
    int len = (ts == TS_PTS ? 5 : ts == TS_PTS_DTS ? 10 : 0) + o.pes_header_stuffing;
    h.put(static_cast<uint32_t>(len), 8);
    if (ts == TS_PTS) put_timestamp(h, 0x2, pts);
    if (ts == TS_PTS_DTS) {
      put_timestamp(h, 0x3, pts);
      put_timestamp(h, 0x1, dts);
    }
    for (int i = 0; i < o.pes_header_stuffing; ++i) h.put(0xFF, 8);
  } else {
    for (int i = 0; i < o.mpeg1_stuffing; ++i) h.put(0xFF, 8);
    if (o.std_buffer) {
      h.put(1, 2);
      h.put1(1);      // scale 1024
      h.put(46, 13);  // 46 KiB
    }
    if (ts == TS_PTS) put_timestamp(h, 0x2, pts);
    if (ts == TS_PTS_DTS) {
      put_timestamp(h, 0x3, pts);
      put_timestamp(h, 0x1, dts);
    }
    if (ts == TS_NONE) h.put(0x0F, 8);
  }
  const std::vector<uint8_t> &hb = h.bytes();
  start(bw, 0xE0);
  bw.put(static_cast<uint32_t>(hb.size() + n), 16);
  bw.put_bytes(hb);
  for (size_t i = 0; i < n; ++i) bw.put(data[i], 8);
}

// Presentation and decoding times (90 kHz) of each picture that starts a
// frame, by the position of its picture start code: display order from the
// GOP and temporal_reference, one frame of reordering delay.
struct PictureTime {
  size_t pos;
  uint64_t pts, dts;
};

std::vector<PictureTime> picture_times(const std::vector<uint8_t> &v) {
  std::vector<PictureTime> out;
  int64_t gop_base = 0, max_display = -1, decoded = 0;
  int last_tr = -1;
  uint64_t frame = 3600;  // 90 kHz ticks per frame, from frame_rate_code
  for (size_t i = 0; i + 5 < v.size(); ++i) {
    if (v[i] || v[i + 1] || v[i + 2] != 1) continue;
    uint8_t code = v[i + 3];
    if (code == 0xB8) {
      gop_base = max_display + 1;
      last_tr = -1;
    } else if (code == 0xB7 || code == 0xB3) {
      last_tr = -1;
      static const uint64_t ticks[16] = {3600, 3754, 3750, 3600, 3003, 3000, 1800, 1502, 1500,
                                         3600, 3600, 3600, 3600, 3600, 3600, 3600};
      if (code == 0xB3 && i + 7 < v.size()) frame = ticks[v[i + 7] & 15];
    } else if (code == 0x00) {
      int tr = (v[i + 4] << 2) | (v[i + 5] >> 6);
      if (tr == last_tr) continue;  // second field of a frame
      last_tr = tr;
      int64_t display = gop_base + tr;
      max_display = std::max(max_display, display);
      const uint64_t base = 3 * frame;
      out.push_back({i, base + static_cast<uint64_t>(display + 1) * frame, base + static_cast<uint64_t>(decoded) * frame});
      ++decoded;
    }
  }
  return out;
}

// One valid MPEG-1 Layer II audio frame of silence: 48 kHz, 64 kbit/s, mono,
// every subband unallocated.
std::vector<uint8_t> silent_audio_frame() {
  std::vector<uint8_t> f(192, 0);
  f[0] = 0xFF;
  f[1] = 0xFD;
  f[2] = 0x44;
  f[3] = 0xC0;
  return f;
}

}  // namespace

std::vector<uint8_t> mux_video(const std::vector<uint8_t> &video, const MuxOptions &o) {
  if (o.payload_sizes.empty() || o.timestamps.empty()) throw WriterError("empty packetisation lists");
  for (int s : o.payload_sizes)
    if (s < 1 || s > 65000) throw WriterError("payload size out of range");
  std::vector<size_t> start_codes;
  for (size_t i = 0; i + 3 < video.size(); ++i)
    if (video[i] == 0 && video[i + 1] == 0 && video[i + 2] == 1) start_codes.push_back(i);

  const std::vector<PictureTime> times = picture_times(video);
  const std::vector<uint8_t> audio_frame = silent_audio_frame();
  BitWriter bw;
  size_t pos = 0, next_time = 0;
  int packet = 0, split = 0, stamped = 0;
  uint64_t scr = 0;
  size_t other_pos = 0;
  auto other_video_packet = [&]() {
    size_t m = std::min<size_t>(200, o.other_video.size() - other_pos);
    other_packet(bw, o, 0xE1,
                 std::vector<uint8_t>(o.other_video.begin() + static_cast<long>(other_pos),
                                      o.other_video.begin() + static_cast<long>(other_pos + m)));
    other_pos += m;
  };
  while (pos < video.size()) {
    if (packet % std::max(1, o.packets_per_pack) == 0) {
      pack_header(bw, o, scr);
      if (packet == 0 && o.system_header) system_header(bw, o);
      scr += 900;
    }
    size_t n = static_cast<size_t>(o.payload_sizes[packet % o.payload_sizes.size()]);
    if (o.split_start_codes) {
      auto it = std::lower_bound(start_codes.begin(), start_codes.end(), pos + n);
      if (it != start_codes.end()) {
        n = *it + 1 + static_cast<size_t>(split % 3) - pos;
        ++split;
      }
    }
    n = std::min(n, video.size() - pos);
    if (n > 65000) n = 65000;
    // At most one picture starts in a packet, so every picture gets its own
    // time stamp: cut before a second one.
    {
      size_t k = next_time;
      while (k < times.size() && times[k].pos < pos) ++k;
      if (k + 1 < times.size() && times[k].pos < pos + n && times[k + 1].pos < pos + n)
        n = times[k + 1].pos - pos;
    }
    // A time stamp belongs to the first picture that starts in the packet;
    // packets without a picture start carry none.
    TimeStamps ts = TS_NONE;
    uint64_t pts = 0, dts = 0;
    while (next_time < times.size() && times[next_time].pos < pos) ++next_time;
    if (next_time < times.size() && times[next_time].pos < pos + n) {
      ts = o.timestamps[static_cast<size_t>(stamped++) % o.timestamps.size()];
      pts = times[next_time].pts;
      dts = times[next_time].dts;
      // a lone PTS means DTS = PTS: reordered anchor pictures need both
      if (ts == TS_PTS && pts != dts) ts = TS_PTS_DTS;
    }
    video_packet(bw, o, video.data() + pos, n, ts, pts, dts);
    pos += n;
    ++packet;
    if (o.padding_every && packet % o.padding_every == 0)
      other_packet(bw, o, 0xBE, std::vector<uint8_t>(static_cast<size_t>(o.padding_size), 0xFF));
    if (o.audio_every && packet % o.audio_every == 0)
      other_packet(bw, o, 0xC0, audio_frame);
    if (o.other_video_every && packet % o.other_video_every == 0 && other_pos < o.other_video.size())
      other_video_packet();
  }
  while (o.other_video_every && other_pos < o.other_video.size()) other_video_packet();
  if (o.end_code) start(bw, 0xB9);
  return bw.bytes();
}

}  // namespace mpvw
