// Transport-stream demultiplexer: packet sync, packet headers, adaptation
// fields, continuity, and the PES packets of the chosen video stream, whose
// payload bytes are handed out in order.
//
// The file is read through a window of whole blocks; the payload of the
// packet being handed out stays in the window until it has been copied, and
// the window moves on only between packets. Every length read from the
// stream (adaptation field, PES header, PES packet, section) is checked
// against the bytes that are really there before it is used.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include "bitstream/getbits.h"
#include "bitstream/input.h"
#include "bitstream/startcode.h"
#include "bitstream/startcode_internal.h"
#include "driver/quorvid.h"
#include "transport/transport_internal.h"

using namespace transport;

namespace {

constexpr size_t WINDOW = 192 * 1024;
constexpr int LIST_THREADS = 4;  // at most, for the start-code list of an indexed stream

// The file is read at the stream's own offset (pread), so that nothing else
// that shares the descriptor, such as a forked process reading the same
// file, moves it; a file that cannot be read that way (a pipe) is read
// through its stdio stream.
size_t read_file(Transport_Stream *ts, unsigned char *dst, size_t n) {
  if (ts->positional) {
    size_t got = 0;
    while (got < n) {
      const ssize_t k = pread(ts->fd, dst + got, n - got, static_cast<off_t>(ts->file_pos));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && got == 0 && ts->file_pos == 0 && errno == ESPIPE) {
        ts->positional = false;
        return read_file(ts, dst, n);
      }
      if (k <= 0) break;
      got += static_cast<size_t>(k);
      ts->file_pos += k;
    }
    return got;
  }
  return std::fread(dst, 1, n, ts->file);
}

// The end of the mapped file's data: lowered when the file is found cut.
size_t mapped_end(const Transport_Stream *ts) {
  return static_cast<size_t>(ts->mapping->end.load(std::memory_order_relaxed));
}

void refill(Transport_Stream *ts) {
  if (ts->mapping != nullptr) {  // the whole file is the window
    ts->len = mapped_end(ts);
    ts->file_end = true;
    return;
  }
  size_t keep = ts->next_sync;
  if (keep >= ts->len) {
    size_t skip = keep - ts->len;  // bytes past the window (a cut packet at the end)
    ts->window_offset += static_cast<int64_t>(keep);
    ts->len = 0;
    while (skip > 0 && !ts->file_end) {
      size_t want = std::min(skip, ts->buf.size());
      size_t k = read_file(ts, ts->buf.data(), want);
      if (k < want) ts->file_end = true;
      skip -= k;
    }
  } else if (keep > 0) {
    std::memmove(ts->buf.data(), ts->buf.data() + keep, ts->len - keep);
    ts->len -= keep;
    ts->window_offset += static_cast<int64_t>(keep);
  }
  ts->next_sync = 0;
  while (ts->len < ts->buf.size() && !ts->file_end) {
    size_t want = ts->buf.size() - ts->len;
    size_t k = read_file(ts, ts->buf.data() + ts->len, want);
    if (k < want) ts->file_end = true;
    ts->len += k;
  }
}

// An event of the walk, handed over at once (readers wait for the runs
// before they look for events, see print_events).
void add_event(Transport_Stream *ts, bool fatal, const char *text) {
  std::lock_guard<std::mutex> hold(ts->events_lock);
  ts->events.push_back(Stream_Event{ts->video_bytes, fatal, text});
  ts->events_known.store(ts->events.size(), std::memory_order_release);
}

// Warnings about the stream, once per place in the file.
// While a mapped file is indexed they are kept, with the place in the video
// where the walk met them, and printed when the reading gets there.
void warn(Transport_Stream *ts, int64_t offset, const char *format, ...) {
  if (ts->scanning || offset < ts->warned_up_to) return;
  ts->warned_up_to = offset + 1;
  if (Quiet_Flag) return;
  va_list args;
  va_start(args, format);
  if (ts->recording) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    add_event(ts, false, text);
  } else {
    std::vprintf(format, args);
  }
  va_end(args);
}

// All state that the stream builds up, back to that of its first byte.
void restart(Transport_Stream *ts) {
  ts->file_pos = 0;
  if (!ts->positional) {
    std::fseek(ts->file, 0, SEEK_SET);
    std::clearerr(ts->file);
  }
  ts->pos = ts->len = 0;
  ts->window_offset = 0;
  ts->file_end = false;
  ts->next_sync = 0;
  refill(ts);
  ts->next_sync = static_cast<size_t>(ts->layout.first_sync);
  ts->table_known = false;
  ts->table_version = -1;
  ts->table_crc = 0;
  ts->programs.clear();
  ts->sections.clear();
  Psi_Reset(ts);
  ts->video_pid = ts->initial_video_pid;
  ts->pes_state = Transport_Stream::WAIT_START;
  ts->header.clear();
  ts->pes_left = -1;
  ts->video_cc = -1;
  ts->pending = nullptr;
  ts->pending_len = 0;
  ts->video_bytes = 0;
  ts->seeking_sequence = true;
  ts->code_matched = 0;
  ts->skipped = 0;
  ts->lead_next = ts->lead_end = 0;
}

// After damage: the next place from which sync bytes follow at the packet
// spacing (or, at the end of the file, the next sync byte).
void resync(Transport_Stream *ts) {
  const int64_t lost = ts->window_offset + static_cast<int64_t>(ts->next_sync);
  const size_t spacing = static_cast<size_t>(ts->layout.size);
  size_t q = ts->next_sync + 1;
  for (;;) {
    if (q + spacing >= ts->len) {
      if (!ts->file_end) {
        ts->next_sync = q;
        refill(ts);
        q = 0;
        if (q + spacing < ts->len || !ts->file_end) continue;
      }
      while (q < ts->len && ts->win[q] != SYNC_BYTE) ++q;
      break;
    }
    if (ts->win[q] == SYNC_BYTE && ts->win[q + spacing] == SYNC_BYTE) break;
    ++q;
  }
  ts->next_sync = q;
  const int64_t found = ts->window_offset + static_cast<int64_t>(q);
  if (q < ts->len) {
    warn(ts, lost, "transport stream: packet sync lost at byte %lld, found again at byte %lld\n",
         static_cast<long long>(lost), static_cast<long long>(found));
  } else {
    warn(ts, lost, "transport stream: packet sync lost at byte %lld, not found again\n",
         static_cast<long long>(lost));
  }
  // What follows is not a continuation of what came before.
  ts->video_cc = -1;
  for (auto &s : ts->sections) s.second.last_cc = -1;
}

// A fatal error: at once, or in the walk of a mapped file an event that
// ends the walk (the caller returns).
void fail(Transport_Stream *ts, const char *format, long long a, long long b) {
  if (!ts->recording) {
    std::snprintf(Error_Text, sizeof Error_Text, format, a, b);
    Error(Error_Text);
  }
  char text[256];  // the walk may run beside the reading, which owns Error_Text
  std::snprintf(text, sizeof text, format, a, b);
  add_event(ts, true, text);
  ts->stopped = true;
}

// Payload of a packet of the video PID.
void video_payload(Transport_Stream *ts, const unsigned char *d, size_t m, bool pusi,
                   int64_t offset) {
  if (pusi) {
    ts->pes_state = Transport_Stream::IN_HEADER;
    ts->header.clear();
  }
  if (ts->pes_state == Transport_Stream::IN_HEADER) {
    const size_t had = ts->header.size();
    const size_t k = std::min(m, static_cast<size_t>(PES_HEADER_MAX) - had);
    ts->header.insert(ts->header.end(), d, d + k);
    Pes_Header h;
    Pes_Status st = Parse_Pes_Header(ts->header.data(), ts->header.size(), &h);
    if (st == PES_NEED_MORE) {
      if (ts->header.size() >= static_cast<size_t>(PES_HEADER_MAX))
        ts->pes_state = Transport_Stream::SKIPPING;
      return;
    }
    if (st == PES_BAD || static_cast<size_t>(h.header_length) < had) {
      ts->pes_state = Transport_Stream::SKIPPING;
      return;
    }
    if ((h.stream_id & 0xF0) != 0xE0) {  // not a video stream: nothing for the reader
      ts->pes_state = Transport_Stream::SKIPPING;
      return;
    }
    if (h.scrambled) {
      fail(ts,
           "transport stream: the video PES packet at byte %lld (PID %lld) is scrambled; "
           "scrambled video cannot be decoded\n",
           offset, ts->video_pid);
      return;
    }
    const size_t used = static_cast<size_t>(h.header_length) - had;
    d += used;
    m -= used;
    ts->pes_left = h.payload;
    ts->pes_state = Transport_Stream::IN_PAYLOAD;
  }
  if (ts->pes_state != Transport_Stream::IN_PAYLOAD) return;
  size_t k = m;
  if (ts->pes_left >= 0) {
    if (static_cast<int64_t>(k) > ts->pes_left) k = static_cast<size_t>(ts->pes_left);
    ts->pes_left -= static_cast<int64_t>(k);
    // Bytes after the end of the PES packet are not video: the next packet
    // starts in a later transport packet.
    if (ts->pes_left == 0) ts->pes_state = Transport_Stream::SKIPPING;
  }
  ts->pending = d;
  ts->pending_len = k;
  ts->pending_offset = offset;
}

// One transport packet of n bytes (188, or fewer when the file is cut),
// whose sync byte is at file offset `offset`.
void packet(Transport_Stream *ts, const unsigned char *p, size_t n, int64_t offset) {
  if (n < 4) return;
  if (p[1] & 0x80) return;  // transport_error_indicator: the packet is damaged
  const int pid = ((p[1] & 0x1F) << 8) | p[2];
  const bool video = pid == ts->video_pid && !ts->scanning;
  const int psi = ts->pid_is_psi[pid];
  if (!video && !psi) return;
  const bool pusi = (p[1] & 0x40) != 0;
  const int scrambling = p[3] >> 6;
  const int control = (p[3] >> 4) & 3;
  const int cc = p[3] & 0x0F;
  if (control == 0) return;  // reserved: no content
  size_t start = 4;
  bool discontinuity = false;
  if (control & 2) {  // adaptation field
    if (n < 5) return;
    const size_t length = p[4];
    if (5 + length > n) return;  // longer than the packet: damaged
    if (length > 0) discontinuity = (p[5] & 0x80) != 0;
    start = 5 + length;
  }
  if ((control & 1) == 0) return;  // no payload, and the counter does not move
  if (psi) {
    if (scrambling == 0) Psi_Packet(ts, pid, cc, pusi, p + start, n - start);
    return;
  }
  if (scrambling != 0) {
    fail(ts,
         "transport stream: the video packet at byte %lld (PID %lld) is scrambled; "
         "scrambled video cannot be decoded\n",
         offset, pid);
    return;
  }
  if (ts->video_cc >= 0 && !discontinuity) {
    if (cc == ts->video_cc) return;  // duplicate packet
    if (cc != ((ts->video_cc + 1) & 0x0F)) {
      warn(ts, offset,
           "transport stream: continuity counter gap before the video packet at byte %lld "
           "(video byte %lld): packets lost\n",
           static_cast<long long>(offset), static_cast<long long>(ts->video_bytes));
    }
  }
  ts->video_cc = cc;
  video_payload(ts, p + start, n - start, pusi, offset);
}

// Reads and handles the next packet. False at the end of the file.
bool next_packet(Transport_Stream *ts) {
  if (ts->stopped) return false;
  if (ts->mapping != nullptr) ts->len = std::min(ts->len, mapped_end(ts));
  if (ts->next_sync >= ts->len || ts->len - ts->next_sync < static_cast<size_t>(TS_PACKET)) {
    if (!ts->file_end) refill(ts);
    if (ts->next_sync >= ts->len) return false;
  }
  if (ts->win[ts->next_sync] != SYNC_BYTE) {
    resync(ts);
    return ts->next_sync < ts->len;
  }
  const unsigned char *p = ts->win + ts->next_sync;
  const size_t n = std::min(ts->len - ts->next_sync, static_cast<size_t>(TS_PACKET));
  const int64_t offset = ts->window_offset + static_cast<int64_t>(ts->next_sync);
  ts->next_sync += static_cast<size_t>(ts->layout.size);
  packet(ts, p, n, offset);
  return true;
}

bool plain_form(int id) {
  switch (id) {
    case 0xBC:  // program stream map
    case 0xBE:  // padding
    case 0xBF:  // private stream 2
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // ITU-T H.222.1 type E
    case 0xFF:  // program stream directory
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace transport {

namespace {

// Sync bytes at p and at up to four more places `size` bytes apart, as
// many as the data holds; a lone sync byte counts only at the very start
// (a file of a single packet).
bool sync_run(const unsigned char *data, size_t n, size_t p, int size) {
  if (p >= n || data[p] != SYNC_BYTE) return false;
  int followers = 0;
  for (int k = 1; k <= 4; ++k) {
    size_t q = p + static_cast<size_t>(k * size);
    if (q >= n) break;
    if (data[q] != SYNC_BYTE) return false;
    ++followers;
  }
  return followers > 0 || p == 0;
}

}  // namespace

Packet_Layout Find_Packet_Layout(const unsigned char *data, size_t n) {
  for (size_t p = 0; p < n; ++p) {
    if (data[p] != SYNC_BYTE) continue;
    if (sync_run(data, n, p, 188)) return Packet_Layout{188, static_cast<int64_t>(p)};
    if (sync_run(data, n, p, 192)) {
      // A time code may itself begin with 0x47: the sync byte is then the
      // one four bytes on.
      if (sync_run(data, n, p + 4, 192)) p += 4;
      return Packet_Layout{192, static_cast<int64_t>(p)};
    }
  }
  return Packet_Layout{};
}

Pes_Status Parse_Pes_Header(const unsigned char *b, size_t n, Pes_Header *h) {
  if (n >= 1 && b[0] != 0) return PES_BAD;
  if (n >= 2 && b[1] != 0) return PES_BAD;
  if (n >= 3 && b[2] != 1) return PES_BAD;
  if (n < 6) return PES_NEED_MORE;
  h->stream_id = b[3];
  const int64_t length = (b[4] << 8) | b[5];
  size_t i = 6;
  h->scrambled = false;
  if (!plain_form(h->stream_id)) {
    if (n < 7) return PES_NEED_MORE;
    if ((b[6] & 0xC0) == 0x80) {  // MPEG-2 form
      if (n < 9) return PES_NEED_MORE;
      h->scrambled = (b[6] & 0x30) != 0;
      i = 9 + b[8];
    } else {  // MPEG-1 form
      while (i < n && b[i] == 0xFF) ++i;
      if (i >= n) return i >= static_cast<size_t>(PES_HEADER_MAX) ? PES_BAD : PES_NEED_MORE;
      if ((b[i] & 0xC0) == 0x40) {  // STD buffer field
        i += 2;
        if (i >= n) return PES_NEED_MORE;
      }
      const int c = b[i];
      if ((c & 0xF0) == 0x20)
        i += 5;
      else if ((c & 0xF0) == 0x30)
        i += 10;
      else if (c == 0x0F)
        i += 1;
      else
        return PES_BAD;
    }
  }
  if (length != 0 && static_cast<int64_t>(i) > 6 + length) return PES_BAD;
  if (i > static_cast<size_t>(PES_HEADER_MAX)) return PES_BAD;
  if (n < i) return PES_NEED_MORE;
  h->header_length = static_cast<int>(i);
  h->payload = length == 0 ? -1 : 6 + length - static_cast<int64_t>(i);
  return PES_DONE;
}

void Follow_Choice(Transport_Stream *ts) {
  Choice c = Choose_Video(ts->programs, ts->table_known, ts->wanted_program);
  if (!c.decided || c.video_pid == ts->video_pid) return;
  ts->video_pid = c.video_pid;
  ts->pes_state = Transport_Stream::WAIT_START;
  ts->video_cc = -1;
}

}  // namespace transport

namespace {
void index_video(Transport_Stream *ts, int threads);
}  // namespace

Transport_Stream *Transport_Open(std::FILE *file, int program_number, const Input_Mapping *mapping,
                                 int threads) {
  Transport_Stream *ts = new Transport_Stream;
  ts->file = file;
  ts->fd = fileno(file);
  ts->positional = ts->fd >= 0;
  ts->wanted_program = program_number;
  if (mapping != nullptr && mapping->data != nullptr) {
    ts->mapping = mapping;
    ts->win = mapping->data;
  } else {
    ts->buf.resize(WINDOW);
    ts->win = ts->buf.data();
  }
  ts->layout.first_sync = 0;
  ts->layout.size = TS_PACKET;
  ts->scanning = true;
  restart(ts);
  ts->layout = Find_Packet_Layout(ts->win, std::min(ts->len, WINDOW));
  if (ts->layout.size == 0) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "transport stream: no packets found (no sync bytes 0x47 188 or 192 bytes "
                  "apart)\n");
    Transport_Close(ts);  // the error ends the run: nothing refers to the stream
    Error(Error_Text);
  }
  // The choice at the start: the tables are read up to the point where they
  // decide which video stream to take.
  ts->next_sync = static_cast<size_t>(ts->layout.first_sync);
  while (ts->video_pid == NO_PID && next_packet(ts)) {
  }
  if (ts->video_pid == NO_PID && program_number == 0) {
    for (const Program &p : ts->programs) {  // a table whose other maps never came
      if (p.map_known && p.video_pid != NO_PID) {
        ts->video_pid = p.video_pid;
        break;
      }
    }
  }
  if (ts->video_pid == NO_PID) {
    if (program_number == 0)
      std::snprintf(Error_Text, sizeof Error_Text,
                    "transport stream: no program with MPEG-1 or MPEG-2 video\n");
    else
      std::snprintf(Error_Text, sizeof Error_Text,
                    "transport stream: no program %d with MPEG-1 or MPEG-2 video\n",
                    program_number);
    Transport_Close(ts);
    Error(Error_Text);
  }
  ts->initial_video_pid = ts->video_pid;
  ts->scanning = false;
  restart(ts);
  if (ts->mapping != nullptr) index_video(ts, threads);
  return ts;
}

namespace {

// Before the first sequence header the video cannot be decoded (a recording
// that begins in the middle of the stream, or a lost first packet): those
// bytes are passed over, so that the video begins with its sequence header
// as an elementary stream does. Returns with pending empty, or pointing just
// after the part of the sequence header code that lay in earlier packets;
// that part is then handed out first (code[lead_next .. lead_end)).
const unsigned char SEQUENCE_HEADER[4] = {0x00, 0x00, 0x01, 0xB3};

int match_step(int m, unsigned char b) {
  switch (m) {
    case 0:
      return b == 0x00 ? 1 : 0;
    case 1:
      return b == 0x00 ? 2 : 0;
    case 2:
      return b == 0x01 ? 3 : (b == 0x00 ? 2 : 0);
    default:
      return b == 0xB3 ? 4 : (b == 0x00 ? 1 : 0);
  }
}

void seek_sequence_header(Transport_Stream *ts) {
  const unsigned char *p = ts->pending;
  int m = ts->code_matched;
  for (size_t i = 0; i < ts->pending_len; ++i) {
    m = match_step(m, p[i]);
    if (m < 4) continue;
    ts->seeking_sequence = false;
    if (i >= 3) {
      ts->skipped += static_cast<int64_t>(i - 3);
      ts->pending += i - 3;
      ts->pending_len -= i - 3;
    } else {
      const int before = static_cast<int>(3 - i);  // code bytes in earlier packets
      ts->lead_next = 0;
      ts->lead_end = before;
      ts->skipped -= before;
    }
    if (ts->skipped > 0)
      warn(ts, ts->pending_offset,
           "transport stream: %lld video bytes before the first sequence header passed over\n",
           static_cast<long long>(ts->skipped));
    return;
  }
  ts->code_matched = m;
  ts->skipped += static_cast<int64_t>(ts->pending_len);
  ts->pending_len = 0;
}

}  // namespace

namespace {

// Notes where the video can be taken up again: at every read, unless the
// place has been noted before or lies inside a PES header or a table
// section that continues in a later packet (those places are not needed:
// the reader asks for blocks, and a block boundary there is rare).
void note_checkpoint(Transport_Stream *ts) {
  if (!ts->checkpoints.empty() && ts->video_bytes <= ts->checkpoints.back().video_offset) return;
  if (ts->pes_state == Transport_Stream::IN_HEADER && !ts->header.empty()) return;
  for (const auto &s : ts->sections)
    if (s.second.active && !s.second.data.empty()) return;
  if (ts->tables_changed) {
    ts->table_history.push_back(
        Table_State{ts->table_known, ts->table_version, ts->table_crc, ts->programs});
    ts->tables_changed = false;
  }
  Checkpoint c{};
  c.video_offset = ts->video_bytes;
  c.packet_offset = -1;
  if (ts->pending_len > 0) {
    c.packet_offset = ts->pending_offset;
    c.pending_from = static_cast<uint16_t>(ts->pending - ts->win -
                                           (ts->pending_offset - ts->window_offset));
    c.pending_len = static_cast<uint16_t>(ts->pending_len);
  }
  c.next_packet = ts->window_offset + static_cast<int64_t>(ts->next_sync);
  c.pes_left = ts->pes_left;
  c.skipped = ts->skipped;
  c.video_pid = ts->video_pid;
  c.tables = static_cast<int32_t>(ts->table_history.size()) - 1;
  c.pes_state = static_cast<int8_t>(ts->pes_state);
  c.video_cc = static_cast<int8_t>(ts->video_cc);
  c.code_matched = static_cast<int8_t>(ts->code_matched);
  c.lead_next = static_cast<int8_t>(ts->lead_next);
  c.lead_end = static_cast<int8_t>(ts->lead_end);
  c.seeking_sequence = ts->seeking_sequence;
  ts->checkpoints.push_back(c);
}

}  // namespace

namespace {

// The walk of a mapped file: every packet in file order, as the reading
// from the start would meet them, with the video payload noted as runs
// instead of being copied.
void add_run(Transport_Stream *ts, int64_t packet, int from, int len) {
  if (len <= 0) return;
  if (packet >= 0 && !ts->runs.empty() && from == 4 && len == FULL_PAYLOAD) {
    Video_Run &r = ts->runs.back();
    if (r.packet >= 0 && r.full < UINT32_MAX &&
        packet == r.packet + (static_cast<int64_t>(r.full) + 1) * ts->layout.size) {
      r.full += 1;
      ts->video_bytes += len;
      return;
    }
  }
  ts->runs.push_back(Video_Run{ts->video_bytes, packet, 0, static_cast<uint8_t>(from), static_cast<uint8_t>(len)});
  ts->video_bytes += len;
}

// k whole payloads of the packets from file offset `packet` on, one after
// the other on the grid: as add_run of each.
void add_full_packets(Transport_Stream *ts, int64_t packet, size_t k) {
  if (k == 0) return;
  add_run(ts, packet, 4, FULL_PAYLOAD);
  Video_Run &r = ts->runs.back();
  size_t more = k - 1;
  const size_t room = UINT32_MAX - r.full;
  if (more > room) {  // longer than a run may be: the rest one by one
    for (size_t q = 1; q < k; ++q) add_run(ts, packet + static_cast<int64_t>(q) * ts->layout.size, 4, FULL_PAYLOAD);
    return;
  }
  r.full += static_cast<uint32_t>(more);
  ts->video_bytes += static_cast<int64_t>(more) * FULL_PAYLOAD;
}

// The first two and the last two bytes of a whole payload, what prefixes
// across payloads are found from.
constexpr uint8_t EDGE_FIRST_ZERO = 1, EDGE_FIRST_ONE = 2, EDGE_SECOND_ONE = 4, EDGE_NEXT_TO_LAST_ZERO = 8,
                  EDGE_LAST_ZERO = 16;
// Bits of Transport_Stream::tails: the last two bytes of a packet.
constexpr uint8_t TAIL_NEXT_TO_LAST_ZERO = 1, TAIL_LAST_ZERO = 2;
// Those of the whole payload at q (FULL_PAYLOAD bytes).
inline uint8_t edge_bits(const unsigned char *q) {
  return static_cast<uint8_t>((q[0] == 0 ? EDGE_FIRST_ZERO : 0) | (q[0] == 1 ? EDGE_FIRST_ONE : 0) |
                              (q[1] == 1 ? EDGE_SECOND_ONE : 0) |
                              (q[FULL_PAYLOAD - 2] == 0 ? EDGE_NEXT_TO_LAST_ZERO : 0) |
                              (q[FULL_PAYLOAD - 1] == 0 ? EDGE_LAST_ZERO : 0));
}

// x / size for the packet spacing size, 188 or 192: a division by a
// constant (the walk and the lister divide by it at every packet or run).
inline int64_t over_spacing(int64_t x, int64_t size) { return size == TS_PACKET ? x / TS_PACKET : x / 192; }

// A prefix as the lister keeps it: four times the file offset of its 01
// byte, plus 2 for one across two packets' whole payloads (ENTRY_ACROSS:
// its first bytes are the end of the packet before), plus 1 when the file
// byte after its 01 byte (where there is one) begins no slice.
constexpr int64_t ENTRY_ACROSS = 2, ENTRY_HEADER = 1;
inline int64_t prefix_entry(const unsigned char *win, int64_t end, int64_t x, bool across = false) {
  return x * 4 + (across ? ENTRY_ACROSS : 0) + (x + 1 < end && win[x + 1] >= 0x01 && win[x + 1] <= 0xAF ? 0 : ENTRY_HEADER);
}

// The packets the walk meets most: a video packet of the stream's video
// PID, whole, in its place on the packet grid, with payload and no
// adaptation field, neither damaged, scrambled nor starting a PES packet.
// Their continuity counters, 0x10 | cc, else 0, for every whole packet on
// the grid from the first sync byte on, are found share by share with the
// last two bytes of every grid packet and, for the start-code list, the
// prefixes of the file's bytes and those across whole payloads: one pass
// over the file for all (the list's threads then read none of it).
// Worker threads take the shares in file order; the walk, which needs the
// classes in that order, sorts a share out itself when it gets there
// first, and else waits for the thread that took it. A helper that makes
// no headway for a while (pre-empted, while the walk waits for its share)
// loses the share: the walk sorts it out again into copies of its own, and
// whichever of the two ends first publishes its copy (both are the same);
// the other gives up at its next piece. The workers read only the mapping,
// what is copied here (the walk changes the stream) and write only their
// own copies of their shares' parts of the stream's prefixes and tails.
class Packet_Sorting {
 public:
  // With `threads` threads, the walk's included (at least one).
  Packet_Sorting(Transport_Stream *ts, int threads)
      : data_(ts->win),
        first_(static_cast<size_t>(ts->layout.first_sync)),
        size_(static_cast<size_t>(ts->layout.size)),
        end_(ts->sorted_end),
        pid_(ts->video_pid) {
    count_ = end_ >= first_ + TS_PACKET ? (end_ - first_ - TS_PACKET) / size_ + 1 : 0;
    share_ = share_packets();
    shares_ = (count_ + share_ - 1) / share_;
    list_ = Start_Code_List_Enabled && shares_ > 0;
    // Not cleared here: each share's thread writes its part (and so takes
    // the page faults of its part).
    for (int c = 0; c < 2; ++c) {
      classes_[c].reset(new uint8_t[count_]);
      tails_[c] = ts->tails[c].get();
      prefixes_[c] = ts->prefixes[c].data();
      kept_[c] = ts->prefix_kept[c].get();
      breaks_[c] = std::make_unique<std::vector<uint32_t>[]>(shares_);
    }
    share_copy_ = ts->share_copy.get();
    taken_over_ = &ts->shares_taken_over;
    state_ = std::make_unique<std::atomic<int>[]>(shares_);
    pieces_ = std::make_unique<std::atomic<uint32_t>[]>(shares_);
    size_t helpers = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)) - 1, shares_ > 0 ? shares_ - 1 : 0);
    // A file not in the page cache is read from storage while it is sorted
    // out: by a thread of its own in file order (Read_Into_Page_Cache),
    // which few threads follow piece by piece, so that the storage sees
    // long reads in sequence rather than page faults all over the file.
    const bool cold = ts->fd >= 0 && ts->mapping != nullptr && Start_Code_Scan_Source != SCAN_MAPPING &&
                      (Start_Code_Scan_Source == SCAN_READ || Start_Code_Scan_Source == SCAN_READ_COPY ||
                       !File_Range_Cached(ts->fd, 0, static_cast<int64_t>(end_)));
    if (cold) {
      helpers = std::min(helpers, COLD_HELPERS);
      take_over_after_ = -1;  // a helper waits for the reading, as the walk would
      reading_.fd = ts->fd;
      reading_.data = data_;
      reading_.size = static_cast<int64_t>(end_);
      reading_.mapping = const_cast<Input_Mapping *>(ts->mapping);  // (one of the inputs' mappings, whose end it may lower)
      reading_.copy_out = Start_Code_Scan_Source == SCAN_READ_COPY;
      reading_.stop = &stop_reading_;
      reading_.read_to.store(0, std::memory_order_relaxed);
      try {
        read_buffer_.reset(static_cast<unsigned char *>(std::aligned_alloc(4096, PAGE_CACHE_READ_PIECE)));
        reading_.buffer = read_buffer_.get();
        reader_ = std::thread([this] { Read_Into_Page_Cache(reading_); });
      } catch (...) {
        reading_.read_to.store(INT64_MAX, std::memory_order_relaxed);  // the sorting's page faults read it
      }
    }
    // The first share is the walk's (it needs it at once): the helpers
    // begin with the second.
    for (size_t t = 0; t < helpers; ++t) {
      try {
        pool_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer helpers
      }
    }
  }
  ~Packet_Sorting() { finish(); }

  // Sorts out (or waits for) the share that holds grid packet i < count:
  // the end of that share.
  size_t ready_to(size_t i) {
    if (i - ready_from_ < ready_end_ - ready_from_) return ready_end_;  // in the share asked for last
    const size_t s = i / share_;
    int now = state_[s].load(std::memory_order_acquire);
    if (now < DONE) {
      if (now == WAITING && claim(s))
        sort(s, 0);
      else
        wait_or_take_over(s);
      now = state_[s].load(std::memory_order_acquire);
    }
    copy_ = now - DONE;
    // (written once, before the walk hands over runs of the share)
    if (copy_ != 0 && share_copy_[s] == 0) share_copy_[s] = 1;
    ready_from_ = s * share_;
    ready_end_ = std::min(count_, (s + 1) * share_);
    return ready_end_;
  }
  // The classes of the share made ready last, by grid packet.
  const uint8_t *classes() const { return classes_[copy_].get(); }

  // Asks early for the packets the walk will handle one by one (those not
  // plain) among the next PREFETCH sorted-out packets from grid packet i
  // on: the walk meets them at no place the processor could foresee.
  void prefetch_from(size_t i) {
    if (pf_ >= i + PREFETCH / 2 || pf_ >= count_) return;
    if (pf_ < i) pf_ = i;
    const size_t to = std::min(count_, i + PREFETCH);
    const unsigned char *grid = data_ + first_;
    while (pf_ < to) {
      const size_t s = pf_ / share_;
      const int now = state_[s].load(std::memory_order_acquire);
      if (now < DONE) return;
      const size_t stop = std::min(to, (s + 1) * share_);
      // The packets not plain are among the breaks.
      const std::vector<uint32_t> &b = breaks_[now - DONE][s];
      const uint8_t *const cls = classes_[now - DONE].get();
      const size_t base = s * share_;
      for (auto it = std::lower_bound(b.begin(), b.end(), pf_ - base); it != b.end() && base + *it < stop; ++it) {
        if (cls[base + *it] != 0) continue;
        const unsigned char *p = grid + (base + *it) * size_;
        __builtin_prefetch(p);
        __builtin_prefetch(p + 63);
      }
      pf_ = stop;
    }
  }

  // The first break after grid packet i, in the share the walk made ready
  // last (which holds i): the packets from i + 1 up to it each follow the
  // one before them as plain packets with the next counter value. i when
  // that share's breaks are not known (its sorting was abandoned).
  size_t stretch_end(size_t i) const {
    const std::vector<uint32_t> &b = breaks_[copy_][ready_from_ / share_];
    const auto it = std::upper_bound(b.begin(), b.end(), i - ready_from_);
    return it == b.end() ? i : ready_from_ + *it;
  }
  size_t count() const { return count_; }

  // Every share sorted out (or, abandoned, none begun any more) and the
  // helpers gone.
  void finish(bool abandoned = false) {
    next_.store(shares_, std::memory_order_relaxed);
    for (size_t s = 0; s < shares_; ++s) {
      if (abandoned && claim(s))
        publish(s, 0);
      else
        ready_to(s * share_);
    }
    for (std::thread &t : pool_) t.join();
    pool_.clear();
    stop_reading_.store(true, std::memory_order_relaxed);
    if (reader_.joinable()) reader_.join();
  }

  // Packets per share (breaks_ counts them in 32 bits).
  static size_t share_packets() { return std::clamp<size_t>(Transport_Share_Packets, 1, size_t{1} << 30); }

  // The stream's parts the shares fill in, for `count` packets on the grid
  // in shares of `share` packets (as the sorting divides them).
  static void prepare(Transport_Stream *ts, size_t count, size_t share) {
    const size_t shares = (count + share - 1) / share;
    for (int c = 0; c < 2; ++c) {
      ts->tails[c].reset(new uint8_t[count]);  // (the pages of copy 1 are touched only where it counts)
      ts->prefixes[c].assign(shares, {});
      ts->prefix_kept[c].reset(new uint8_t[shares]());
    }
    ts->share_copy.reset(new uint8_t[shares]());
    ts->share_packets = share;
    ts->tail_count = count;
    ts->prefix_shares.clear();
    for (size_t s = 0; s < shares; ++s)
      ts->prefix_shares.push_back(s == 0 ? 0 : static_cast<int64_t>(ts->layout.first_sync) + static_cast<int64_t>(s * share) * ts->layout.size);
  }

 private:
  // A share's state; DONE + c: sorted out, copy c counts.
  static constexpr int WAITING = 0, SORTING = 1, DONE = 2;
  static constexpr size_t PIECE = 1024;  // packets sorted out together, in the processor's cache
  static constexpr size_t PREFETCH = 1024;  // packets looked ahead of the walk
  static constexpr size_t COLD_HELPERS = 2;  // threads besides the walk's for a file not in the page cache

  bool claim(size_t s) {
    int expected = WAITING;
    return state_[s].compare_exchange_strong(expected, SORTING, std::memory_order_acq_rel);
  }

  void work() {
    for (size_t s; (s = next_.fetch_add(1, std::memory_order_relaxed)) < shares_;)
      if (claim(s)) sort(s, 0);
  }

  // Copy c of share s counts, unless the other one was published first:
  // whether it was published.
  bool publish(size_t s, int c) {
    int expected = SORTING;
    if (!state_[s].compare_exchange_strong(expected, DONE + c, std::memory_order_acq_rel)) return false;
    // (the walk may wait on the state's word with a time limit)
    syscall(SYS_futex, reinterpret_cast<int *>(&state_[s]), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    return true;
  }

  // The walk at share s, which another thread is sorting out: waits for it
  // while that thread makes headway, else sorts the share out itself.
  void wait_or_take_over(size_t s) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    int *const word = reinterpret_cast<int *>(&state_[s]);
    uint32_t seen = pieces_[s].load(std::memory_order_relaxed);
    const auto arrived = std::chrono::steady_clock::now();
    auto since = arrived;
    const timespec tick{0, CHECK_NANOSECONDS};
    while (state_[s].load(std::memory_order_acquire) == SORTING) {
      if (take_over_after_ < 0) {
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, SORTING, nullptr, nullptr, 0);
        continue;
      }
      const uint32_t now = pieces_[s].load(std::memory_order_relaxed);
      const auto t = std::chrono::steady_clock::now();
      if (now != seen) {
        seen = now;
        since = t;
      }
      if (t - since >= std::chrono::nanoseconds(take_over_after_) ||
          t - arrived >= std::chrono::nanoseconds(TAKE_OVER_IN_ALL * take_over_after_)) {
        if (sort(s, 1)) ++*taken_over_;
        return;
      }
      syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, SORTING, &tick, nullptr, 0);
    }
  }

  // Sorts share s out into copy `copy`: whether that copy counts.
  bool sort(size_t s, int copy) {
    const size_t a = s * share_, b = std::min(count_, a + share_);
    const unsigned char *grid = data_ + first_;
    std::vector<int64_t> &mine = prefixes_[copy][s];
    std::vector<int64_t> *found = list_ && !over_.load(std::memory_order_relaxed) ? &mine : nullptr;
    size_t added = 0;  // to found_
    int64_t chunk[1024];
    uint8_t last_class = 0;  // of the packet before in this share
    uint32_t pieces = 0;
    for (size_t c = a; c < b; c += PIECE) {
      if (Transport_Sorting_Piece_Hook != nullptr) Transport_Sorting_Piece_Hook(s, copy);
      if (state_[s].load(std::memory_order_relaxed) != SORTING) return give_up(s, copy, added);  // the other copy counts
      if (copy == 0) pieces_[s].store(++pieces, std::memory_order_relaxed);
      const size_t ce = std::min(b, c + PIECE);
      // The piece's bytes (and the one after them; for the last piece all
      // up to the end) read in.
      Wait_Read_To(reading_, static_cast<int64_t>(ce == count_ ? end_ : std::min(end_, first_ + ce * size_ + 1)));
      // The prefixes whose 01 byte lies in this piece's bytes: from the
      // file's start for the first share, to its end for the last.
      if (found != nullptr && over_.load(std::memory_order_relaxed)) found = nullptr;
      const size_t before_piece = found != nullptr ? found->size() : 0;
      if (found != nullptr) {
        const size_t lo = c == 0 ? 0 : first_ + c * size_;
        const size_t hi = ce == count_ ? end_ : first_ + ce * size_;
        const size_t before = found->size();
        for (size_t at = lo >= 2 ? lo - 2 : 0; at < hi;) {
          const size_t k = Kernels.find_start_codes(data_ + at, hi - at, static_cast<int64_t>(at), chunk, 1024);
          for (size_t j = 0; j < k; ++j) found->push_back(prefix_entry(data_, static_cast<int64_t>(end_), chunk[j]));
          if (k < 1024) break;
          at = static_cast<size_t>(chunk[k - 1] - 1);
        }
        // More than the list may hold: the lister's own search finds them
        // in this share and those after it.
        added += found->size() - before;
        if (found_.fetch_add(found->size() - before, std::memory_order_relaxed) + found->size() - before >
            Start_Code_List_Limit) {
          over_.store(true, std::memory_order_relaxed);
          std::vector<int64_t>().swap(*found);
          found = nullptr;
        }
      }
      const size_t mid = found != nullptr ? found->size() : 0;
      // The header bytes of a plain packet (sync byte, neither error nor
      // start flag, the PID, no scrambling, payload only), read as one
      // little-endian word and compared under a mask (the priority bit
      // does not count).
      const uint32_t want = 0x47u | static_cast<uint32_t>(pid_ >> 8) << 8 | static_cast<uint32_t>(pid_ & 0xFF) << 16 | 0x10u << 24;
      const size_t spacing = size_;
      const unsigned char *p = grid + c * spacing;
      uint8_t *const cls = classes_[copy].get(), *const tails = tails_[copy];
      std::vector<uint32_t> &breaks = breaks_[copy][s];
      // Whether the packet before ends in one or two zero bytes.
      uint8_t before = c > 0 ? static_cast<uint8_t>((p[186 - static_cast<ptrdiff_t>(spacing)] == 0 ? TAIL_NEXT_TO_LAST_ZERO : 0) |
                                                    (p[187 - static_cast<ptrdiff_t>(spacing)] == 0 ? TAIL_LAST_ZERO : 0))
                             : 0;
      for (size_t i = c; i < ce; ++i, p += spacing) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        const uint8_t k = (w & 0xF0FFDFFFu) == want ? static_cast<uint8_t>(0x10 | ((w >> 24) & 0x0F)) : 0;
        cls[i] = k;
        if (k != (0x10 | ((last_class + 1) & 0x0F))) breaks.push_back(static_cast<uint32_t>(i - a));  // (every packet of class 0)
        last_class = k;
        const uint8_t tail = static_cast<uint8_t>((p[186] == 0 ? TAIL_NEXT_TO_LAST_ZERO : 0) | (p[187] == 0 ? TAIL_LAST_ZERO : 0));
        tails[i] = tail;
        // A prefix across the whole payloads of the packet before and this
        // one (as the payloads of a run follow each other): its 01 byte is
        // this payload's first or second byte.
        if ((before & TAIL_LAST_ZERO) != 0 && p[4] <= 1 && (w & 0x10000000u) != 0 && found != nullptr) {
          const int64_t at = static_cast<int64_t>(first_ + i * spacing);
          if (p[4] == 1 && (before & TAIL_NEXT_TO_LAST_ZERO) != 0)
            found->push_back(prefix_entry(data_, static_cast<int64_t>(end_), at + 4, true));
          else if (p[4] == 0 && p[5] == 1)
            found->push_back(prefix_entry(data_, static_cast<int64_t>(end_), at + 5, true));
        }
        before = tail;
      }
      if (found != nullptr && found->size() > mid)
        std::inplace_merge(found->begin() + static_cast<ptrdiff_t>(before_piece), found->begin() + static_cast<ptrdiff_t>(mid), found->end());
    }
    breaks_[copy][s].push_back(static_cast<uint32_t>(b - a));  // the share's end ends its last stretch
    // Kept when every piece was: a share whose search was given up holds none.
    if (found != nullptr) {
      kept_[copy][s] = 1;
    } else if (list_) {
      std::vector<int64_t>().swap(mine);
    }
    return publish(s, copy) || give_up(s, copy, added);
  }

  // The other copy of share s counts: this one's parts are let go.
  bool give_up(size_t s, int copy, size_t added) {
    found_.fetch_sub(added, std::memory_order_relaxed);
    std::vector<int64_t>().swap(prefixes_[copy][s]);
    std::vector<uint32_t>().swap(breaks_[copy][s]);
    return false;
  }

  const unsigned char *data_;
  size_t first_, size_, end_, count_ = 0, share_ = 1, shares_ = 0;
  int pid_;
  bool list_ = false;
  // Each in two copies (see publish).
  std::unique_ptr<uint8_t[]> classes_[2];
  uint8_t *tails_[2] = {};                  // the stream's tails
  std::vector<int64_t> *prefixes_[2] = {};  // the stream's prefixes of each share
  uint8_t *kept_[2] = {};                   // and whether they were kept
  uint8_t *share_copy_ = nullptr;           // the stream's copy that counts, per share
  size_t *taken_over_ = nullptr;            // the stream's count of shares taken over
  int64_t take_over_after_ = Transport_Take_Over_Nanoseconds;  // < 0: never
  static constexpr long CHECK_NANOSECONDS = 50000;  // how often a waiting walk looks at the helper's headway
  static constexpr int TAKE_OVER_IN_ALL = 3;  // nor for longer than this many times that in all
  std::unique_ptr<std::atomic<int>[]> state_;
  std::unique_ptr<std::atomic<uint32_t>[]> pieces_;  // per share, the pieces begun by its copy 0
  // Per share, increasing, counted from its first packet: its packets
  // whose class is not the one after that of the packet before in the share
  // (every packet not plain among them), then the share's end. From a plain
  // packet the walk has checked up to the next break, every packet follows
  // the one before it; the walk passes them at once, all but the last of a
  // PES packet.
  std::unique_ptr<std::vector<uint32_t>[]> breaks_[2];
  std::vector<std::thread> pool_;
  // A file not in the page cache at the start: its reading.
  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> read_buffer_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  // Apart from what every thread reads: what the walk or the helpers change.
  alignas(64) size_t pf_ = 0;               // the walk's packets before it have been asked for
  size_t ready_from_ = 0, ready_end_ = 0;   // the packets of the share the walk made ready last
  int copy_ = 0;                            // and its copy that counts
  alignas(64) std::atomic<size_t> next_{1};  // the next share a helper takes
  alignas(64) Page_Cache_Reading reading_;   // (read_to raised by the reader)
  alignas(64) std::atomic<size_t> found_{0};  // prefixes found in all
  std::atomic<bool> over_{false};           // more than the list may hold: no more kept
};

// The walk over a stretch of such packets from next_sync on, where the
// state lets them through as a whole payload each (or, outside a PES
// packet, as nothing): exactly what packet() would do with them.
void walk_plain_packets(Transport_Stream *ts, Packet_Sorting &sorting) {
  const size_t first = static_cast<size_t>(ts->layout.first_sync);
  const size_t size = static_cast<size_t>(ts->layout.size);
  if (ts->next_sync < first) return;
  const size_t from = static_cast<size_t>(over_spacing(static_cast<int64_t>(ts->next_sync - first), static_cast<int64_t>(size)));
  if (first + from * size != ts->next_sync) return;  // off the grid
  const int pid = ts->video_pid;
  if (pid == NO_PID || pid != ts->initial_video_pid || ts->pid_is_psi[pid] != 0) return;
  const size_t end = std::min(ts->len, mapped_end(ts));
  const size_t whole =
      end >= first + TS_PACKET ? static_cast<size_t>(over_spacing(static_cast<int64_t>(end - first - TS_PACKET), static_cast<int64_t>(size))) + 1 : 0;
  const size_t count = std::min(sorting.count(), whole);
  if (ts->pes_state == Transport_Stream::IN_HEADER || ts->video_cc < 0) return;
  if (from >= count) return;
  const bool payload = ts->pes_state == Transport_Stream::IN_PAYLOAD;
  int cc = ts->video_cc;
  int64_t left = ts->pes_left;
  size_t i = from;
  size_t known = std::min(count, sorting.ready_to(from));
  const uint8_t *classes = sorting.classes();
  for (;;) {
    // A stretch from i to the next break: when packet i is plain with the
    // counter value after cc, so are all of them, one after the other. All
    // are passed while the PES packet, when bounded, has room for more than
    // their payloads; the one that ends it takes the full walk.
    if (classes[i] != (0x10 | ((cc + 1) & 0x0F))) break;
    const size_t stop = std::min(known, sorting.stretch_end(i));
    if (stop <= i) break;
    size_t take = stop - i;
    if (payload && left >= 0) {
      take = std::min(take, left > FULL_PAYLOAD ? static_cast<size_t>((left - 1) / FULL_PAYLOAD) : size_t{0});
      left -= static_cast<int64_t>(take) * FULL_PAYLOAD;
    }
    if (take == 0) break;
    i += take;
    cc = classes[i - 1] & 0x0F;
    if (i < known) continue;  // at a break (or the PES packet's end): looked at again
    if (known >= count) break;
    known = std::min(count, sorting.ready_to(known));  // on into the next share
    classes = sorting.classes();
  }
  if (i == from) return;
  ts->video_cc = cc;
  ts->pes_left = left;
  if (payload) add_full_packets(ts, static_cast<int64_t>(first + from * size), i - from);
  ts->next_sync = first + i * size;
}

// Hands the runs the walk will not change any more over to the readers,
// all of them at the end of the walk.
void hand_over(Transport_Stream *ts, bool end) {
  // (the runs end at video_bytes: no step yet while that is short of one)
  if (!end && ts->video_bytes < ts->handed_end + ts->hand_over_step) return;
  const size_t n = ts->runs.size();
  const int64_t reached = n == 0 ? 0 : ts->runs[n - 1].video_offset;  // the end of the runs but the last
  // Runs are handed over in steps of Transport_Hand_Over_Bytes (each time
  // costs the readers a cache miss).
  if (!end && reached < ts->handed_end + ts->hand_over_step) return;
  ts->handed_end = reached;
  const uint64_t now = 2 * static_cast<uint64_t>(end || n == 0 ? n : n - 1) + (end ? 1 : 0);
  std::unique_lock<std::mutex> hold(ts->wait_lock, std::defer_lock);
  if (end) {
    // Under the lock, so that no reader about to wait misses it.
    hold.lock();
    ts->progress.store(now, std::memory_order_seq_cst);
  } else {
    // Either a reader that is about to wait sees this, or this sees what
    // it wants (both sequentially consistent).
    ts->progress.store(now, std::memory_order_seq_cst);
    if (reached < ts->wanted.load(std::memory_order_seq_cst)) return;
    hold.lock();
  }
  // Only the readers whose bytes are there are woken.
  int64_t next = INT64_MAX;
  for (Transport_Stream::Waiter *w : ts->waiters) {
    if (end || w->target <= reached)
      w->reached.notify_one();
    else
      next = std::min(next, w->target);
  }
  ts->wanted.store(next, std::memory_order_relaxed);
}

// The walk over every packet of the file, sorted out by `threads` threads
// (its own included).
void walk_packets(Transport_Stream *ts, int threads) {
  Packet_Sorting sorting(ts, threads);
  const size_t first = static_cast<size_t>(ts->layout.first_sync);
  const size_t size = static_cast<size_t>(ts->layout.size);
  const size_t count = sorting.count();
  // The grid packet at or before next_sync.
  auto grid_place = [&] { return static_cast<size_t>(over_spacing(static_cast<int64_t>(ts->next_sync - first), static_cast<int64_t>(size))); };
  while (!ts->stopped && !ts->abandon.load(std::memory_order_relaxed)) {
    if (ts->next_sync >= first) sorting.prefetch_from(grid_place());
    if (ts->pending_len == 0 && ts->lead_next >= ts->lead_end && !ts->seeking_sequence)
      walk_plain_packets(ts, sorting);
    hand_over(ts, false);
    if (ts->lead_next < ts->lead_end) {
      add_run(ts, -1, ts->lead_next, ts->lead_end - ts->lead_next);
      ts->lead_next = ts->lead_end;
      continue;
    }
    if (ts->pending_len > 0 && ts->seeking_sequence) {
      seek_sequence_header(ts);
      continue;
    }
    if (ts->pending_len > 0) {
      add_run(ts, ts->pending_offset, static_cast<int>(ts->pending - (ts->win + ts->pending_offset)),
              static_cast<int>(ts->pending_len));
      ts->pending_len = 0;
      continue;
    }
    // The packet's bytes are sorted out (so their prefixes and tails are
    // there when its run is handed over): those of its grid place and the
    // next, which an off-grid packet reaches into.
    if (ts->next_sync >= first) {
      const size_t grid = grid_place();
      if (grid < count) sorting.ready_to(grid);
      if (grid + 1 < count) sorting.ready_to(grid + 1);
    }
    ++ts->walked_one_by_one;
    if (!next_packet(ts)) break;
  }
  sorting.finish(ts->stopped || ts->abandon.load(std::memory_order_relaxed));
}

// The walk of the whole file, and the end handed over.
void walk_file(Transport_Stream *ts, int threads) {
  walk_packets(ts, threads);
  ts->recording = false;
  ts->walked_end = ts->len;
  ts->video_total = ts->video_bytes;
  hand_over(ts, true);
}

// A fork joins the walks on threads of their own: a child has only the
// forking thread, and would wait for the rest of a walk forever.
void join_walks() {
  for (int i = 0; i < Transport_Walk_Count; i++) pthread_join(Transport_Walks[i]->walk_thread, nullptr);
  Transport_Walk_Count = 0;
}

// A run that ends while its streams are walked (a fatal error) stops the
// walks first.
void end_walks_at_exit() {
  for (int i = 0; i < Transport_Walk_Count; i++) Transport_Walks[i]->abandon.store(true, std::memory_order_relaxed);
  join_walks();
}

// Joins the walk of ts unless a fork has joined it already.
void join_walk(Transport_Stream *ts) {
  for (int i = 0; i < Transport_Walk_Count; i++) {
    if (Transport_Walks[i] != ts) continue;
    pthread_join(ts->walk_thread, nullptr);
    Transport_Walks[i] = Transport_Walks[--Transport_Walk_Count];
    return;
  }
}

void ensure_fork_waits() {
  if (Transport_Fork_Wait_Registered) return;
  Transport_Fork_Wait_Registered = pthread_atfork(join_walks, nullptr, nullptr) == 0 && std::atexit(end_walks_at_exit) == 0;
}

struct Walk_Job {
  Transport_Stream *ts;
  int threads;
};

void *walk_thread(void *job) {
  const Walk_Job j = *static_cast<Walk_Job *>(job);
  delete static_cast<Walk_Job *>(job);
  walk_file(j.ts, j.threads);
  return nullptr;
}

// Walks the file, with threads on a thread of its own (readers then wait
// for what they need), else here.
void index_video(Transport_Stream *ts, int threads) {
  if (threads <= 0) threads = Available_Cores();
  ts->recording = true;
  ts->indexed = true;
  ts->sorted_end = ts->len;
  ts->hand_over_step = std::max<int64_t>(Transport_Hand_Over_Bytes, 0);
  ts->wait_ahead = std::max<int64_t>(Transport_Wait_Ahead_Bytes, 0);
  const size_t first = static_cast<size_t>(ts->layout.first_sync);
  const size_t count =
      ts->len >= first + TS_PACKET ? (ts->len - first - TS_PACKET) / static_cast<size_t>(ts->layout.size) + 1 : 0;
  Packet_Sorting::prepare(ts, count, Packet_Sorting::share_packets());
  ensure_fork_waits();
  if (threads >= 2 && Transport_Fork_Wait_Registered && Transport_Walk_Count < 2) {
    auto *job = new (std::nothrow) Walk_Job{ts, threads};
    if (job != nullptr && pthread_create(&ts->walk_thread, nullptr, walk_thread, job) == 0) {
      Transport_Walks[Transport_Walk_Count++] = ts;
      ts->walking = true;
      return;
    }
    delete job;  // no thread: the walk is made here
  }
  walk_file(ts, threads);
}

// Video bytes of a run.
int64_t run_length(const Video_Run &r) {
  return r.head_len + static_cast<int64_t>(r.full) * FULL_PAYLOAD;
}

// What the walk has handed over: runs [0, runs) hold the video bytes
// [0, end); once it has ended (done), end is where the video ends.
struct Known {
  size_t runs;
  int64_t end;
  bool done;
};

Known known(const Transport_Stream *ts, std::memory_order order = std::memory_order_acquire) {
  const uint64_t p = ts->progress.load(order);
  Known k{static_cast<size_t>(p / 2), 0, (p & 1) != 0};
  if (k.done)
    k.end = ts->video_total;
  else if (k.runs > 0)
    k.end = ts->runs[k.runs - 1].video_offset + run_length(ts->runs[k.runs - 1]);
  return k;
}

// Waits until the walk has handed over video byte v - 1, or has ended.
Known known_to(Transport_Stream *ts, int64_t v) {
  Known k = known(ts);
  if (k.done || k.end >= v) return k;
  std::unique_lock<std::mutex> hold(ts->wait_lock);
  // A reader that has caught up with the walk waits until the walk is
  // Transport_Wait_Ahead_Bytes further on than it needs: it then reads on
  // for a while without waiting (each wait costs the walk a wake-up call),
  // in bytes the walk has only just passed, still in the processor's cache.
  const int64_t ahead = ts->wait_ahead;
  Transport_Stream::Waiter me{v <= INT64_MAX - ahead ? v + ahead : INT64_MAX, {}};
  ts->waiters.push_back(&me);
  if (me.target < ts->wanted.load(std::memory_order_relaxed)) ts->wanted.store(me.target, std::memory_order_seq_cst);
  for (;;) {
    k = known(ts, std::memory_order_seq_cst);  // after the store of `wanted` (see hand_over)
    if (k.done || k.end >= v) break;
    me.reached.wait(hold);
  }
  ts->waiters.erase(std::find(ts->waiters.begin(), ts->waiters.end(), &me));
  int64_t next = INT64_MAX;
  for (const Transport_Stream::Waiter *w : ts->waiters) next = std::min(next, w->target);
  ts->wanted.store(next, std::memory_order_relaxed);
  return k;
}

// The end of the video for the reading: where the walk ended it, or
// where a file found cut after the walk ends it.
int64_t read_limit(const Transport_Stream *ts, const Known &k) { return std::min(k.end, ts->read_end); }

// The run that holds video offset v (v below the end handed over), looked
// for from the cursor on (reads go forwards), else by halving.
size_t run_at(Transport_Stream *ts, int64_t v) {
  const Run_List &runs = ts->runs;
  const size_t count = known(ts).runs;
  size_t r = ts->cursor_run;
  if (r < count && runs[r].video_offset <= v) {
    for (int step = 0; step < 4 && r + 1 < count && runs[r + 1].video_offset <= v; ++step) ++r;
    if (r + 1 >= count || runs[r + 1].video_offset > v) return r;
  }
  return runs.last_at_or_before(v, count);
}

// The bytes of run r from video offset v on, as far as they lie together
// in memory: their address and number.
const unsigned char *run_bytes(const Transport_Stream *ts, const Video_Run &r, int64_t v, size_t *n) {
  int64_t off = v - r.video_offset;
  if (off < r.head_len) {
    *n = static_cast<size_t>(r.head_len - off);
    if (r.packet < 0) return SEQUENCE_HEADER + r.head_from + off;
    return ts->win + r.packet + r.head_from + off;
  }
  off -= r.head_len;
  const int64_t j = off / FULL_PAYLOAD + 1, in = off % FULL_PAYLOAD;
  *n = static_cast<size_t>(FULL_PAYLOAD - in);
  return ts->win + r.packet + j * ts->layout.size + 4 + in;
}

// Prints the events met before video offset `limit` (the walk has handed
// over the runs before it, or has ended); a fatal one ends the program
// there.
void print_events(Transport_Stream *ts, int64_t limit) {
  while (ts->next_event < ts->events_known.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> hold(ts->events_lock);
    const Stream_Event &e = ts->events[ts->next_event];
    if (e.video_offset >= limit) return;
    ts->next_event++;
    if (e.fatal) {
      std::snprintf(Error_Text, sizeof Error_Text, "%s", e.text.c_str());
      hold.unlock();
      Error(Error_Text);
    }
    const std::string text = e.text;
    hold.unlock();
    std::fputs(text.c_str(), stdout);
  }
}

// Transport_Read of an indexed file: the bytes from the runs. What the walk
// met while it handed out these bytes is printed first, as the walk would
// have printed it; at the end of the video, everything that is left.
size_t read_indexed(Transport_Stream *ts, unsigned char *dst, size_t n) {
  const Known k = known_to(ts, ts->read_at + static_cast<int64_t>(n));
  print_events(ts, ts->read_at + static_cast<int64_t>(n));
  size_t out = 0;
  if (ts->read_wanted > ts->read_at) {
    // Bytes the reader will not look at (it jumps over them): left out.
    out = static_cast<size_t>(std::min({ts->read_wanted, read_limit(ts, k), ts->read_at + static_cast<int64_t>(n)}) - ts->read_at);
    ts->read_at += static_cast<int64_t>(out);
  }
  ts->read_wanted = 0;
  const unsigned char *const end = ts->win + mapped_end(ts);
  const int64_t size = ts->layout.size;
  while (out < n && ts->read_at < read_limit(ts, k)) {
    const size_t r = run_at(ts, ts->read_at);
    ts->cursor_run = r;
    const Video_Run &run = ts->runs[r];
    int64_t off = ts->read_at - run.video_offset;
    if (off < run.head_len) {
      size_t m;
      const unsigned char *src = run_bytes(ts, run, ts->read_at, &m);
      m = std::min(m, n - out);
      // A file cut after the walk: its data ends where it now ends.
      if (run.packet >= 0 && src + m > end) {
        ts->read_end = ts->read_at;
        break;
      }
      std::memcpy(dst + out, src, m);
      out += m;
      ts->read_at += static_cast<int64_t>(m);
      off += static_cast<int64_t>(m);
    }
    // Then the run's whole payloads, one packet after the other.
    off -= run.head_len;
    if (off < 0) continue;
    int64_t j = off / FULL_PAYLOAD + 1, in = off % FULL_PAYLOAD;
    const unsigned char *src = ts->win + run.packet + j * size + 4 + in;
    while (out < n && j <= static_cast<int64_t>(run.full)) {
      const size_t m = std::min(static_cast<size_t>(FULL_PAYLOAD - in), n - out);
      if (src + m > end) {
        ts->read_end = ts->read_at;
        break;
      }
      if (m == static_cast<size_t>(FULL_PAYLOAD))
        std::memcpy(dst + out, src, FULL_PAYLOAD);
      else
        std::memcpy(dst + out, src, m);
      out += m;
      ts->read_at += static_cast<int64_t>(m);
      src += size - in;
      in = 0;
      ++j;
    }
    if (ts->read_at >= ts->read_end) break;
  }
  if (out < n) print_events(ts, INT64_MAX);
  return out;
}

}  // namespace

bool Transport_Indexed(const Transport_Stream *ts) { return ts->indexed; }

namespace transport {

// The start codes of an indexed file in video offsets (Start_Code_Lister),
// from the prefixes of the file's bytes found at open (or, where those were
// not kept, by the search kernel over the file bytes of each run): a prefix
// counts where its three bytes lie in one payload; prefixes that span
// payloads are found at each payload's first two bytes (on the packet grid,
// found at open too).
namespace {

// The entries (prefix_entry) of the prefixes found at open whose 01 byte
// lies in file bytes [lo, hi), onto `hits`; false, with nothing added, when
// a share of those bytes did not keep its prefixes.
bool found_prefixes(const Transport_Stream *ts, int64_t lo, int64_t hi, std::vector<int64_t> &hits) {
  const std::vector<int64_t> &starts = ts->prefix_shares;
  size_t s0 = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), lo) - starts.begin());
  s0 = s0 > 0 ? s0 - 1 : 0;
  size_t s = s0;
  for (; s < starts.size() && starts[s] < hi; ++s)
    if (!ts->prefix_kept[ts->share_copy[s]][s]) return false;
  for (size_t t = s0; t < s; ++t) {
    const std::vector<int64_t> &v = ts->prefixes[ts->share_copy[t]][t];
    for (auto it = std::lower_bound(v.begin(), v.end(), 4 * lo); it != v.end() && *it < 4 * hi; ++it) hits.push_back(*it);
  }
  return true;
}

// The tail bits of grid packet g, from the copy of its share that counts.
uint8_t tail_bits(const Transport_Stream *ts, int64_t g) {
  const size_t k = static_cast<size_t>(g);
  return ts->tails[ts->share_copy[k / ts->share_packets]][k];
}

// Whether video byte v begins a slice after a prefix (is 01 .. AF): read
// in its run. The walk has handed over k, and byte v when it has not ended.
bool slice_byte_at(const Transport_Stream *ts, const Known &k, int64_t v) {
  if (v >= k.end) return false;
  size_t n;
  const unsigned char b = *run_bytes(ts, ts->runs[ts->runs.last_at_or_before(v, k.runs)], v, &n);
  return b >= 0x01 && b <= 0xAF;
}

}  // namespace

bool List_Video_Start_Codes(void *source, int64_t from, int64_t to, size_t limit, std::vector<int64_t> &out,
                            std::vector<int64_t> *headers) {
  Transport_Stream *ts = static_cast<Transport_Stream *>(source);
  out.clear();
  if (headers != nullptr) headers->clear();
  // The byte after the range too: it tells whether the last prefix begins
  // a slice.
  const Known k = known_to(ts, to < INT64_MAX ? to + 1 : to);
  to = std::min(to, k.end);
  const int64_t begin = std::max<int64_t>(0, from - 2);
  if (begin >= to) return true;
  const Start_Code_Kernel kernel = Kernels.find_start_codes;
  const Run_List &runs = ts->runs;
  const size_t run_count = k.runs;
  size_t r = runs.last_at_or_before(begin, run_count);
  // Bytes before the place being looked at: z1, z2 that of one and two bytes
  // before are zero. Before `begin` they count as not zero: a prefix found
  // there ends before `from`.
  bool z1 = false, z2 = false;
  // The prefix at video offset v; header 0: the byte after it (in the same
  // payload) begins a slice, 1: it does not, 2: it is looked up.
  auto emit = [&](int64_t v, int header) {
    out.push_back(v);
    if (headers != nullptr && header != 0 && (header == 1 || !slice_byte_at(ts, k, v + 1))) headers->push_back(v);
  };
  std::vector<int64_t> hits;  // prefix entries (prefix_entry) of a run's payloads
  int64_t chunk[1024];
  const int64_t size = ts->layout.size;
  for (; r < run_count && runs[r].video_offset < to; ++r) {
    const Video_Run &run = runs[r];
    // The payloads of the run from the one that holds `begin` to the one
    // that holds to - 1.
    const int64_t v0 = std::max(begin, run.video_offset);
    const int64_t v1 = std::min(to, run.video_offset + run_length(run));
    if (run.packet < 0) {
      for (int64_t v = v0; v < v1; ++v) {
        const unsigned char b = SEQUENCE_HEADER[run.head_from + (v - run.video_offset)];
        if (b == 1 && z1 && z2 && v >= from) emit(v, 2);
        z2 = z1;
        z1 = b == 0;
      }
      continue;
    }
    // Payload index p: 0 the head, p >= 1 the p-th whole one. Those from
    // the one that holds `begin` to the one that holds to - 1 are looked at.
    auto payload_of = [&](int64_t v) -> int64_t {
      const int64_t off = v - run.video_offset;
      return off < run.head_len ? 0 : (off - run.head_len) / FULL_PAYLOAD + 1;
    };
    const int64_t p0 = payload_of(v0), p1 = payload_of(v1 - 1);
    const int64_t full0 = run.packet + 4;  // whole payload p is at full0 + p * size
    const int64_t fa = p0 == 0 ? run.packet + run.head_from : full0 + p0 * size;
    const int64_t fb = p1 == 0 ? run.packet + run.head_from + run.head_len : full0 + p1 * size + FULL_PAYLOAD;
    // The kernel's prefixes in the file bytes of these payloads.
    hits.clear();
    const bool found = found_prefixes(ts, fa + 2, fb, hits);
    if (!found) {
      for (int64_t at = fa; at < fb;) {
        const size_t m = kernel(ts->win + at, static_cast<size_t>(fb - at), at, chunk, 1024);
        for (size_t i = 0; i < m; ++i) hits.push_back(prefix_entry(ts->win, static_cast<int64_t>(ts->sorted_end), chunk[i]));
        if (m < 1024) break;
        at = chunk[m - 1] - 1;
      }
    }
    size_t h = 0;
    // The grid packet whose payload ends before file offset e, when its
    // last bytes are in tails; else -1.
    const int64_t first = ts->layout.first_sync;
    auto tail_of = [&](int64_t e) -> int64_t {
      const int64_t at = e - TS_PACKET - first;
      if (at < 0) return -1;
      const int64_t g = over_spacing(at, size);
      return g * size == at && g < static_cast<int64_t>(ts->tail_count) ? g : -1;
    };
    // One payload: file offset f, video offset v, length len, of which the
    // first `skip` bytes lie before `begin`.
    auto payload = [&](int64_t f, int64_t v, int64_t len, int64_t skip) {
      const unsigned char *b = ts->win + f;
      if (skip == 0 && z1) {
        if (b[0] == 1 && z2 && v >= from && v < to) emit(v, 2);
        if (len >= 2 && b[1] == 1 && b[0] == 0 && v + 1 >= from && v + 1 < to) emit(v + 1, 2);
      }
      for (; h < hits.size() && (hits[h] >> 2) < f + len; ++h) {
        const int64_t x = hits[h] >> 2;
        // begins before the payload (or before `begin`), or lies across packets
        if (x - 2 < f + skip || (hits[h] & ENTRY_ACROSS) != 0) continue;
        const int64_t vx = v + (x - f);
        if (vx >= from && vx < to) emit(vx, x + 1 < f + len ? static_cast<int>(hits[h] & ENTRY_HEADER) : 2);
      }
      if (len - skip >= 2) {
        const int64_t g = tail_of(f + len);
        if (g >= 0) {
          const uint8_t tail = tail_bits(ts, g);
          z2 = (tail & TAIL_NEXT_TO_LAST_ZERO) != 0;
          z1 = (tail & TAIL_LAST_ZERO) != 0;
        } else {
          z2 = b[len - 2] == 0;
          z1 = b[len - 1] == 0;
        }
      } else if (len - skip == 1) {
        z2 = z1;
        z1 = b[len - 1] == 0;
      }
    };
    int64_t p = p0;
    if (p == 0) {
      payload(run.packet + run.head_from, run.video_offset, run.head_len, std::max<int64_t>(0, begin - run.video_offset));
      ++p;
    }
    int64_t v = run.video_offset + run.head_len + (p - 1) * FULL_PAYLOAD;
    if (p <= p1) {
      payload(full0 + p * size, v, FULL_PAYLOAD, std::max<int64_t>(0, begin - v));
      ++p;
      v += FULL_PAYLOAD;
    }
    // The rest whole, from `begin` on: the common case, kept short.
    if (found && p <= p1 && run.packet >= first &&
        over_spacing(run.packet - first, size) * size == run.packet - first) {
      // On the packet grid, the prefixes found at open tell all: those in
      // a payload, and those across payloads p - 1 and p (p >= 2: both are
      // the run's whole payloads, of packets one after the other). Payload
      // q is at full0 + q * size, video offset v + (q - p) * FULL_PAYLOAD.
      const int64_t vq = v - p * FULL_PAYLOAD, fend = full0 + p1 * size + FULL_PAYLOAD;
      for (; h < hits.size(); ++h) {
        const int64_t x = hits[h] >> 2;
        if (x >= fend) break;
        const int64_t d = x - full0;
        const int64_t q = over_spacing(d, size);
        const int64_t in = d - q * size;
        if (q < p || in >= FULL_PAYLOAD || (in < 2) != ((hits[h] & ENTRY_ACROSS) != 0)) continue;
        const int64_t vx = vq + q * FULL_PAYLOAD + in;
        if (vx >= from && vx < to) emit(vx, in + 1 < FULL_PAYLOAD ? static_cast<int>(hits[h] & ENTRY_HEADER) : 2);
      }
      const int64_t g = tail_of(full0 + p1 * size + FULL_PAYLOAD);
      const unsigned char *last = ts->win + full0 + p1 * size;
      const uint8_t tail = g >= 0 ? tail_bits(ts, g) : 0;
      z2 = g >= 0 ? (tail & TAIL_NEXT_TO_LAST_ZERO) != 0 : last[FULL_PAYLOAD - 2] == 0;
      z1 = g >= 0 ? (tail & TAIL_LAST_ZERO) != 0 : last[FULL_PAYLOAD - 1] == 0;
    } else {
      // Off the grid (after damage), or without the prefixes found at
      // open: the edges of each payload read here.
      bool y1 = z1, y2 = z2;
      const int64_t *hit = hits.data() + h, *const hits_end = hits.data() + hits.size();
      int64_t next_hit = hit < hits_end ? *hit : INT64_MAX;  // an entry
      const unsigned char *const win = ts->win;
      for (int64_t f = full0 + p * size; p <= p1; ++p, f += size, v += FULL_PAYLOAD) {
        const uint8_t e = edge_bits(win + f);
        if (y1 && (e & (EDGE_FIRST_ZERO | EDGE_FIRST_ONE | EDGE_SECOND_ONE))) {
          if ((e & EDGE_FIRST_ONE) && y2 && v >= from && v < to) emit(v, 2);
          if ((e & EDGE_SECOND_ONE) && (e & EDGE_FIRST_ZERO) && v + 1 >= from && v + 1 < to) emit(v + 1, 2);
        }
        for (; next_hit < 4 * (f + FULL_PAYLOAD); next_hit = ++hit < hits_end ? *hit : INT64_MAX) {
          const int64_t x = next_hit >> 2;
          if (x - 2 < f || (next_hit & ENTRY_ACROSS) != 0) continue;
          const int64_t vx = v + (x - f);
          if (vx >= from && vx < to) emit(vx, x + 1 < f + FULL_PAYLOAD ? static_cast<int>(next_hit & ENTRY_HEADER) : 2);
        }
        y2 = (e & EDGE_NEXT_TO_LAST_ZERO) != 0;
        y1 = (e & EDGE_LAST_ZERO) != 0;
      }
      z1 = y1;
      z2 = y2;
    }
    if (out.size() > limit) return false;
  }
  return true;
}

}  // namespace transport

int Transport_Seek(Transport_Stream *ts, int64_t video_offset) {
  if (ts->indexed) {
    if (video_offset < 0) return -1;
    const Known k = known_to(ts, video_offset);
    if (video_offset > read_limit(ts, k)) return -1;
    // What lies before the place is passed over, printed or not, as a walk
    // taken up there would pass it over.
    {
      std::lock_guard<std::mutex> hold(ts->events_lock);
      auto first = std::lower_bound(ts->events.begin(), ts->events.end(), video_offset,
                                    [](const Stream_Event &e, int64_t v) { return e.video_offset < v; });
      ts->next_event = std::max(ts->next_event, static_cast<size_t>(first - ts->events.begin()));
    }
    ts->read_at = video_offset;
    ts->read_wanted = 0;
    ts->cursor_run = 0;
    if (video_offset < k.end) ts->cursor_run = run_at(ts, video_offset);
    return 0;
  }
  auto it = std::lower_bound(
      ts->checkpoints.begin(), ts->checkpoints.end(), video_offset,
      [](const Checkpoint &c, int64_t v) { return c.video_offset < v; });
  if (it == ts->checkpoints.end() || it->video_offset != video_offset) return -1;
  if (!ts->positional) return -1;
  const Checkpoint c = *it;
  const Table_State &t = ts->table_history[static_cast<size_t>(c.tables)];
  ts->table_known = t.table_known;
  ts->table_version = t.table_version;
  ts->table_crc = t.table_crc;
  ts->programs = t.programs;
  ts->sections.clear();
  Psi_Reset(ts);
  ts->tables_changed = false;
  ts->video_pid = c.video_pid;
  ts->pes_state = static_cast<decltype(ts->pes_state)>(c.pes_state);
  ts->header.clear();
  ts->pes_left = c.pes_left;
  ts->video_cc = c.video_cc;
  ts->seeking_sequence = c.seeking_sequence;
  ts->code_matched = c.code_matched;
  ts->skipped = c.skipped;
  ts->lead_next = c.lead_next;
  ts->lead_end = c.lead_end;
  ts->video_bytes = c.video_offset;
  // The window starts again at the packet whose payload is pending, or at
  // the next packet.
  const int64_t from = c.packet_offset >= 0 ? c.packet_offset : c.next_packet;
  ts->file_pos = from;
  ts->window_offset = from;
  ts->len = 0;
  ts->file_end = false;
  ts->next_sync = 0;
  refill(ts);
  ts->pending = nullptr;
  ts->pending_len = 0;
  if (c.packet_offset >= 0) {
    if (static_cast<size_t>(c.pending_from) + c.pending_len > ts->len) return -1;
    ts->pending = ts->win + c.pending_from;
    ts->pending_len = c.pending_len;
    ts->pending_offset = c.packet_offset;
  }
  ts->next_sync = static_cast<size_t>(c.next_packet - from);
  return 0;
}

int Transport_Skip(Transport_Stream *ts, int64_t video_offset) {
  if (!ts->indexed || video_offset < ts->read_at) return -1;
  const Known k = known_to(ts, video_offset);
  if (video_offset > read_limit(ts, k)) return -1;
  // What reading the bytes would have printed, in the same order.
  print_events(ts, video_offset);
  ts->read_at = video_offset;
  if (video_offset < k.end) ts->cursor_run = run_at(ts, video_offset);
  return 0;
}

namespace {

// Transport_Video_End, or, while the walk still goes on past video offset
// at_least, a place up to which the video is certain to reach, at_least
// or later.
int64_t video_end_from(Transport_Stream *ts, int64_t at_least) {
  if (!ts->indexed) return -1;
  const Known k = known_to(ts, at_least);
  if (!k.done) return ts->read_end < INT64_MAX ? -1 : k.end;
  if (mapped_end(ts) < ts->walked_end) return -1;
  return std::min(k.end, ts->read_end);
}

}  // namespace

int64_t Transport_Video_End(Transport_Stream *ts) { return video_end_from(ts, INT64_MAX); }

size_t Transport_Read(Transport_Stream *ts, unsigned char *dst, size_t n) {
  if (ts->indexed) return read_indexed(ts, dst, n);
  note_checkpoint(ts);
  size_t out = 0;
  while (out < n) {
    if (ts->lead_next < ts->lead_end) {
      dst[out++] = SEQUENCE_HEADER[ts->lead_next++];
      ts->video_bytes += 1;
      continue;
    }
    if (ts->pending_len > 0 && ts->seeking_sequence) {
      seek_sequence_header(ts);
      continue;
    }
    if (ts->pending_len > 0) {
      const size_t k = std::min(n - out, ts->pending_len);
      std::memcpy(dst + out, ts->pending, k);
      ts->pending += k;
      ts->pending_len -= k;
      ts->video_bytes += static_cast<int64_t>(k);
      out += k;
      continue;
    }
    if (!next_packet(ts)) break;
  }
  return out;
}

void Transport_Rewind(Transport_Stream *ts) {
  if (ts->indexed) {
    ts->read_at = 0;
    ts->read_wanted = 0;
    ts->cursor_run = 0;
    return;
  }
  restart(ts);
}

void Transport_Close(Transport_Stream *ts) {
  if (ts->walking) {
    ts->abandon.store(true, std::memory_order_relaxed);
    join_walk(ts);
  }
  delete ts;
}

namespace {

size_t read_source(void *source, unsigned char *dst, size_t n) {
  return Transport_Read(static_cast<Transport_Stream *>(source), dst, n);
}

void rewind_source(void *source) { Transport_Rewind(static_cast<Transport_Stream *>(source)); }

int seek_source(void *source, int64_t offset) {
  return Transport_Seek(static_cast<Transport_Stream *>(source), offset);
}

int skip_source(void *source, int64_t offset, int64_t wanted) {
  Transport_Stream *ts = static_cast<Transport_Stream *>(source);
  if (Transport_Skip(ts, offset) != 0) return -1;
  ts->read_wanted = wanted;
  return 0;
}

int64_t source_end(void *source, int64_t at_least) {
  return video_end_from(static_cast<Transport_Stream *>(source), at_least);
}

}  // namespace

void Transport_Attach(Layer_State *layer, int program_number, int threads) {
  // The demultiplexer reads the file itself, in its mapping when it is
  // mapped; the list of start codes (file offsets) is replaced by one of the
  // video's start codes in video offsets.
  Release_Start_Code_List(layer);
  const Input_Mapping &m = input_mappings[layer == &base ? 0 : 1];
  const bool mapped = m.data != nullptr && layer->input_data == m.data;
  Use_Memory_Input(layer, nullptr, 0);
  Transport_Stream *ts = Transport_Open(layer->input_file, program_number, mapped ? &m : nullptr, threads);
  layer->input_source = ts;
  layer->read_input = read_source;
  layer->rewind_input = rewind_source;
  layer->seek_input = seek_source;
  if (ts->indexed) {
    // The start-code search jumps over what lies between the listed codes.
    layer->skip_input = skip_source;
    layer->input_end = source_end;
    // While the walk goes on, the video's length is not known: the list
    // covers as many bytes as the file has (its shares past the video's
    // end list nothing). Its threads have little to do (the prefixes were
    // found with the sorting at open): a few, so that the sorting and the
    // walk keep the cores.
    const Known k = known(ts);
    Build_Start_Code_List_Of(layer, k.done ? k.end : static_cast<int64_t>(ts->sorted_end), List_Video_Start_Codes, ts,
                             std::min(threads > 0 ? threads : Available_Cores(), LIST_THREADS));
  }
}

bool transport::Release_Listing_Aids(Transport_Stream *ts) {
  if (!ts->indexed || (ts->progress.load(std::memory_order_acquire) & 1) == 0) return false;
  join_walk(ts);
  for (int c = 0; c < 2; ++c) {
    for (size_t s = 0; s < ts->prefix_shares.size(); ++s) ts->prefix_kept[c][s] = 0;
    std::vector<std::vector<int64_t>>().swap(ts->prefixes[c]);
    ts->tails[c].reset();
  }
  ts->tail_count = 0;
  return true;
}

void Transport_Release_Listing_Aids(Layer_State *layer) {
  if (layer->read_input == read_source) transport::Release_Listing_Aids(static_cast<Transport_Stream *>(layer->input_source));
}

void Transport_Detach(Layer_State *layer) {
  if (layer->read_input != read_source) return;
  Release_Start_Code_List(layer);  // its threads read the demultiplexer's runs
  Transport_Close(static_cast<Transport_Stream *>(layer->input_source));
  layer->input_source = nullptr;
  layer->read_input = nullptr;
  layer->rewind_input = nullptr;
  layer->seek_input = nullptr;
  layer->skip_input = nullptr;
  layer->input_end = nullptr;
}
