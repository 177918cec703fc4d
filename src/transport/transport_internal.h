// Inside of the transport-stream demultiplexer, for its own files and its
// tests: the state of one open stream and the pure pieces (section CRC,
// packet-size detection, PES header parsing, program choice).
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace transport {

constexpr int TS_PACKET = 188;
constexpr int SYNC_BYTE = 0x47;
constexpr int PID_COUNT = 8192;
constexpr int NO_PID = -1;

// CRC-32 of the PSI sections (polynomial 0x04C11DB7, initial value all
// ones, no reflection). A whole section with its CRC field gives 0.
uint32_t Section_CRC(const unsigned char *data, size_t n);

// Packet layout found from the spacing of sync bytes.
struct Packet_Layout {
  int size = 0;             // 188 or 192; 0 when none was found
  int64_t first_sync = 0;   // offset of the first sync byte
};
// Looks for the first offset in data[0 .. n) from which sync bytes follow
// at a spacing of 188 (tried first) or 192 bytes, five times or up to the
// end of the data, whichever comes first.
Packet_Layout Find_Packet_Layout(const unsigned char *data, size_t n);

// A PES packet header, parsed from its first bytes.
enum Pes_Status { PES_NEED_MORE, PES_BAD, PES_DONE };
struct Pes_Header {
  int stream_id = 0;
  int header_length = 0;    // bytes up to the first payload byte
  int64_t payload = -1;     // payload bytes by the packet length, -1 when unbounded (length 0)
  bool scrambled = false;   // PES_scrambling_control is not 0
};
// Parses the header at data[0 .. n): MPEG-2 form, MPEG-1 form (stuffing,
// STD buffer field, time stamps), or the bare form of the streams that have
// no header fields. PES_NEED_MORE when more bytes are needed (n never needs
// to exceed PES_HEADER_MAX), PES_BAD when the bytes are no PES header or
// the header does not fit its own packet length.
constexpr int PES_HEADER_MAX = 320;
Pes_Status Parse_Pes_Header(const unsigned char *data, size_t n, Pes_Header *h);

// What the program association table and the program maps have told.
struct Program {
  int number = 0;
  int pmt_pid = NO_PID;
  bool map_known = false;   // a program map of this program has been read
  int map_version = -1;
  uint32_t map_crc = 0;
  int video_pid = NO_PID;   // its first MPEG-1/2 video stream
};

struct Choice {
  bool decided = false;     // false: not enough is known yet
  int video_pid = NO_PID;
};

// The video stream to read: of program `wanted` (> 0), or for 0 of the
// first program in table order whose map lists video. Undecided while a
// map that decides it has not been read.
Choice Choose_Video(const std::vector<Program> &programs, bool table_known, int wanted);

// What the tables said at some point of the stream.
struct Table_State {
  bool table_known = false;
  int table_version = -1;
  uint32_t table_crc = 0;
  std::vector<Program> programs;
};

// The demultiplexer's state right after it handed out the video byte before
// video_offset, when it was asked for more: enough to carry on from there
// (see Transport_Seek).
struct Checkpoint {
  int64_t video_offset;
  int64_t packet_offset;     // file offset of the packet whose payload is pending, -1 none
  int64_t next_packet;       // file offset of the next packet's sync byte
  int64_t pes_left;
  int64_t skipped;
  int32_t video_pid;
  int32_t tables;            // index into Transport_Stream::table_history
  uint16_t pending_from;     // offset of the pending payload in its packet
  uint16_t pending_len;
  int8_t pes_state;
  int8_t video_cc;
  int8_t code_matched;
  int8_t lead_next, lead_end;
  bool seeking_sequence;
};

// A run of the video payload in a mapped file: a first part (head_len bytes
// from head_from on in the packet at file offset `packet`), then `full`
// whole payloads (184 bytes from byte 4 on) of the packets that follow it at
// the packet spacing. packet < 0: the part of the sequence header code that
// lay in earlier packets (SEQUENCE_HEADER[head_from .. head_from + head_len)).
struct Video_Run {
  int64_t video_offset;      // video offset of its first byte
  int64_t packet;
  uint32_t full;
  uint8_t head_from;
  uint8_t head_len;
};
constexpr int FULL_PAYLOAD = TS_PACKET - 4;

// The runs of a stream, in pieces that never move: while the walk at open
// adds runs, other threads read those it has handed over (see
// Transport_Stream::progress). Piece k holds FIRST << k runs.
class Run_List {
 public:
  size_t size() const { return size_; }  // the walk's own count
  bool empty() const { return size_ == 0; }
  Video_Run &operator[](size_t i) { return at(i); }
  const Video_Run &operator[](size_t i) const { return const_cast<Run_List *>(this)->at(i); }
  Video_Run &back() { return at(size_ - 1); }
  void push_back(const Video_Run &r) {
    const size_t k = piece_of(size_);
    if (!pieces_[k]) pieces_[k].reset(new Video_Run[FIRST << k]);
    at(size_) = r;
    ++size_;
  }
  // The last of runs [0, n) whose video_offset is at most v (0 when none).
  size_t last_at_or_before(int64_t v, size_t n) const {
    size_t lo = 0, hi = n;  // the answer is below hi; runs below lo start at v or before
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].video_offset <= v)
        lo = mid;
      else
        hi = mid;
    }
    return lo;
  }

 private:
  static constexpr size_t FIRST = 256;
  static size_t piece_of(size_t i) { return static_cast<size_t>(std::bit_width(i / FIRST + 1)) - 1; }
  Video_Run &at(size_t i) {
    const size_t k = piece_of(i);
    return pieces_[k][i - FIRST * ((size_t{1} << k) - 1)];
  }
  std::unique_ptr<Video_Run[]> pieces_[48];
  alignas(64) size_t size_ = 0;  // apart from the pieces, which readers look up
};

// A warning (or, fatal, the error that ends the program) met while a mapped
// file was indexed, to be printed when the reading reaches it: when the
// block read that would have met it in the file's walk is read.
struct Stream_Event {
  int64_t video_offset;      // video bytes handed out before the place
  bool fatal;
  std::string text;
};

// Section being put together from the packets of one PSI PID.
struct Section_Buffer {
  std::vector<unsigned char> data;
  bool active = false;      // inside a section
  int last_cc = -1;
  // The last whole section read from the PID, and the table generation it
  // was read in (Transport_Stream::psi_generation): the same bytes again
  // in the same generation change nothing (tables are repeated all the time).
  std::vector<unsigned char> last;
  uint64_t generation = 0;
};

}  // namespace transport

// Its parts lie apart by what writes them: the parts the walk at open
// changes at every packet, the parts it hands over to the readers (which
// other threads read meanwhile) and the reading's own parts sit in cache
// lines of their own, so that the walk and the reading do not slow each
// other down by writing near what the other reads.
struct Transport_Stream {
  // Set at open, then only read.
  std::FILE *file = nullptr;
  int fd = -1;               // its descriptor
  int wanted_program = 0;
  const unsigned char *win = nullptr;  // see the window below
  const Input_Mapping *mapping = nullptr;  // the file's mapping, when it is read there
  transport::Packet_Layout layout;
  int initial_video_pid = transport::NO_PID;     // the choice made at open

  // Window over the file: win[pos .. len) holds the file bytes from
  // window_offset + pos on; win is buf, or the whole mapped file.
  alignas(64) bool positional = true;    // read with pread at file_pos (else through `file`)
  int64_t file_pos = 0;      // next file offset to read
  std::vector<unsigned char> buf;
  size_t pos = 0, len = 0;
  int64_t window_offset = 0;
  bool file_end = false;

  size_t next_sync = 0;      // buffer index where the next sync byte is due
  bool searching_sync = false;

  // Program association and maps.
  bool table_known = false;
  int table_version = -1;
  uint32_t table_crc = 0;
  std::vector<transport::Program> programs;
  std::vector<unsigned char> pid_is_psi;         // per PID: 1 PAT, 2 program map
  std::map<int, transport::Section_Buffer> sections;
  uint64_t psi_generation = 1;  // moves on whenever the PID roles are set anew (Psi_Reset)
  int video_pid = transport::NO_PID;

  // Video PES state.
  enum { WAIT_START, IN_HEADER, IN_PAYLOAD, SKIPPING } pes_state = WAIT_START;
  std::vector<unsigned char> header;
  int64_t pes_left = -1;     // payload bytes the PES packet still holds, -1 unbounded
  int video_cc = -1;         // last continuity counter, -1 unknown

  // Payload of the current packet not yet handed out (points into buf).
  const unsigned char *pending = nullptr;
  size_t pending_len = 0;
  int64_t pending_offset = 0;  // file offset of the packet it came from
  int64_t video_bytes = 0;   // video bytes handed out since the last rewind

  // Start of the video: everything before the first sequence header is
  // passed over (see Transport_Read).
  bool seeking_sequence = true;
  int code_matched = 0;      // bytes of 00 00 01 B3 matched at the end of what was passed over
  int64_t skipped = 0;       // bytes passed over
  int lead_next = 0, lead_end = 0;  // part of the code still to hand out

  // Places the video can be taken up again from (Transport_Seek), in
  // increasing video_offset, and the table states they refer to.
  std::vector<transport::Checkpoint> checkpoints;
  std::vector<transport::Table_State> table_history;
  bool tables_changed = true;  // since the last entry of table_history

  bool scanning = false;     // the choice at open: no video, no warnings
  int64_t warned_up_to = 0;  // warnings are printed only for file offsets from here on

  // A mapped file is walked once, from open on: its video payload becomes a
  // list of runs, read (and sought) from there, its warnings a list of
  // events. With several threads the walk runs on a thread of its own
  // while the stream is read: it hands over the runs as they are made, and
  // a read, seek or listing waits for the runs it needs.
  bool recording = false;    // in the walk: warnings and errors become events
  bool stopped = false;      // the walk met a fatal error
  size_t walked_one_by_one = 0;  // packets the walk took one by one, not with others
  int64_t handed_end = 0;    // the end of the runs handed over
  int64_t hand_over_step = 0;  // Transport_Hand_Over_Bytes at open
  transport::Run_List runs;
  std::vector<transport::Stream_Event> events;  // under events_lock while the walk runs

  // Between the walk and the readers.
  alignas(64) std::mutex events_lock;
  std::atomic<size_t> events_known{0};  // events handed over
  // Handed over: 2 * runs (those the walk will not change any more), plus 1
  // once the walk has ended (then every run is, and video_total is set).
  std::atomic<uint64_t> progress{0};
  // Readers waiting for the walk (under wait_lock), each until it has
  // handed over the video bytes before its target; `wanted` is the
  // smallest target.
  struct Waiter {
    int64_t target;
    std::condition_variable reached;
  };
  std::vector<Waiter *> waiters;
  std::mutex wait_lock;
  std::atomic<int64_t> wanted{INT64_MAX};
  std::atomic<bool> abandon{false};  // the stream is closed: the walk stops
  bool walking = false;      // the walk runs (or ran) on a thread of its own
  pthread_t walk_thread{};   // that thread (joined by the close, a fork or the exit)

  // Set before the walk begins (or, the first two, when it ends), then
  // only read.
  alignas(64) int64_t video_total = 0;   // video bytes of the runs
  size_t walked_end = 0;     // the end of the file's data when it was walked
  size_t sorted_end = 0;     // the end of the file's data when the walk began
  bool indexed = false;      // the video is read from the runs
  int64_t wait_ahead = 0;    // Transport_Wait_Ahead_Bytes at open
  // Found at open for the start-code list, share by share of the sorting
  // (demux.cpp) while not more than the list may hold (prefix_kept): the
  // prefixes 00 00 01 of the file's bytes and those across the whole
  // payloads of packets one after the other on the grid, increasing (the
  // lister's entries, demux.cpp), in pieces whose bytes begin at the file
  // offsets prefix_shares; and per packet on the grid, its last two bytes
  // (TAIL_ bits, demux.cpp). Each share's part is complete once the walk
  // has handed over a run with bytes in it. A share is sorted out into
  // copy 0 of the prefixes, kept flags and tails, or, when the walk takes
  // over a share whose helper is held up, into copy 1 as well: share_copy
  // tells whose copy counts (the other one is being thrown away).
  std::vector<std::vector<int64_t>> prefixes[2];
  std::unique_ptr<uint8_t[]> prefix_kept[2];
  std::vector<int64_t> prefix_shares;
  std::unique_ptr<uint8_t[]> tails[2];
  std::unique_ptr<uint8_t[]> share_copy;  // per share, 0 or 1 (written by the walk)
  size_t share_packets = 1;  // grid packets per share
  size_t tail_count = 0;
  size_t shares_taken_over = 0;  // shares the walk sorted out itself, its copy counting

  // The reading of an indexed stream (the walk counts in video_bytes).
  alignas(64) int64_t read_at = 0;  // video offset of the next byte to read
  int64_t read_end = INT64_MAX;  // where a file found cut after the walk ends
  size_t next_event = 0;     // events before it have been printed
  size_t cursor_run = 0;     // the run that holds read_at (or the one before)
  int64_t read_wanted = 0;   // the next read need not deliver the bytes before this
};

namespace transport {

// PSI packet of a PAT or program-map PID (psi.cpp). The payload is
// data[0 .. n); pusi is its payload_unit_start_indicator.
void Psi_Packet(Transport_Stream *ts, int pid, int cc, bool pusi, const unsigned char *data,
                size_t n);
// Rebuilds the PID roles after the association table changed.
void Psi_Reset(Transport_Stream *ts);

// Applies the current choice of the video stream (demux.cpp).
void Follow_Choice(Transport_Stream *ts);

// The start codes of an indexed stream's video (a Start_Code_Lister).
bool List_Video_Start_Codes(void *source, int64_t from, int64_t to, size_t limit,
                            std::vector<int64_t> &out, std::vector<int64_t> *headers);

// Transport_Release_Listing_Aids of a stream; false (nothing done) unless
// it is indexed and its walk has ended.
bool Release_Listing_Aids(Transport_Stream *ts);

}  // namespace transport
