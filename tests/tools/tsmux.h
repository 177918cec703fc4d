// Transport-stream multiplexer for tests: programs with any number of
// elementary streams, written with the syntax that ffmpeg never writes
// (192-byte packets with time codes that contain sync bytes, adaptation
// fields of every odd length, adaptation-only packets, PES packets of length
// 0 or MPEG-1 form, a change of the association table and program map in
// the middle, duplicate packets, lost packets, packets with the transport
// error indicator set), and the video bytes that a demultiplexer must
// deliver for one of its video streams.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace mpvw {

struct TsElementary {
  int pid = 0x100;
  int stream_type = 0x02;   // 0x01/0x02 video, 0x03/0x04 audio, anything else
  int stream_id = 0xE0;     // PES stream_id
  std::vector<uint8_t> data;
};

struct TsProgram {
  int number = 1;
  int pmt_pid = 0x1000;
  std::vector<TsElementary> streams;
};

struct TsMuxOptions {
  bool m2ts = false;                    // 192-byte packets (time code first byte 0x47)
  std::vector<int> pes_sizes = {4096};  // elementary bytes per PES packet, used in turn
  bool video_length_zero = false;       // PES_packet_length 0 on every video PES packet
  bool mpeg1_pes = false;               // MPEG-1-form PES headers
  int pes_header_stuffing = 0;          // MPEG-2 form: stuffing bytes in the header data
  int odd_adaptation_every = 0;         // every n-th packet with payload carries an adaptation field
  int adaptation_only_every = 0;        // an adaptation-only packet on the PID after every n-th
  int psi_every = 50;                   // PAT and maps again after every n packets
  int null_every = 0;                   // a null packet after every n-th packet

  // The damage and the changes all concern one video stream: the first
  // video stream of programs[target_program]. Packet indexes count that
  // stream's packets with payload, in the order they are written.
  int target_program = 0;
  int change_at_pes = -1;     // from this PES packet on, new PAT version, new map PID and video PID
  std::set<int> duplicate;    // sent twice
  std::set<int> drop;         // not sent (a packet that starts a PES packet is kept)
  std::set<int> tei_before;   // a garbage packet with transport_error_indicator set goes first
  std::set<int> discontinuity;  // counter jumps by 5 with discontinuity_indicator set
};

struct TsMuxResult {
  std::vector<uint8_t> ts;
  std::vector<uint8_t> video;   // the target video stream as a demultiplexer must deliver it
                                // (empty when the target program has no video)
  std::vector<int64_t> gaps;    // file offsets of the packets that follow a dropped one
};

TsMuxResult mux_transport(const std::vector<TsProgram> &programs, const TsMuxOptions &o);

}  // namespace mpvw
