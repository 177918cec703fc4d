// System-layer multiplexer: MPEG-1 system streams and MPEG-2 program streams
// carrying one video elementary stream (stream 0xE0), with the packetisation
// chosen by the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace mpvw {

enum TimeStamps { TS_NONE, TS_PTS, TS_PTS_DTS };

struct MuxOptions {
  bool mpeg2 = false;              // MPEG-2 program stream (else MPEG-1 system stream)
  std::vector<int> payload_sizes = {2048};  // video payload per packet, used in turn
  // End each packet 1, 2 or 3 bytes (in turn) into the next start code that
  // lies at least the nominal payload size ahead, so start codes are split.
  bool split_start_codes = false;
  int mpeg1_stuffing = 0;          // 0xFF bytes in each MPEG-1 packet header
  bool std_buffer = true;          // MPEG-1 STD buffer field (MPEG-2: P-STD in the PES extension is not written)
  // Forms used in turn by the packets in which a picture starts (the others
  // carry no time stamp); the times follow the pictures' display order.
  std::vector<TimeStamps> timestamps = {TS_PTS};
  int pes_header_stuffing = 0;     // MPEG-2: stuffing bytes inside the PES header data
  int packets_per_pack = 1;
  int pack_stuffing = 0;           // MPEG-2 pack header stuffing bytes (0..7)
  bool system_header = true;       // in the first pack
  int padding_every = 0;           // a padding packet (0xBE) after every n-th video packet
  int audio_every = 0;             // an audio packet (0xC0, one silent Layer II frame) after every n-th video packet
  int other_video_every = 0;       // a packet of video stream 0xE1 after every n-th video packet
  std::vector<uint8_t> other_video;  // payload source for stream 0xE1 (cut in pieces)
  int padding_size = 24;
  bool end_code = true;            // 0x000001B9 at the end
};

std::vector<uint8_t> mux_video(const std::vector<uint8_t> &video, const MuxOptions &o);

}  // namespace mpvw
