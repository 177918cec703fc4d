/*
 * Builds an MPEG transport stream in memory from elementary streams, with irregularities on
 * request such as lost, repeated or damaged packets. mux_transport() checks the PES sizes and runs
 * a Muxer, which writes the program tables and then keeps sending a packet of the stream that is
 * least far through its data. stream_packet() fetches a new PES packet when the old one is used
 * up, and emit() appends the result, adding null packets and repeated tables by packet count. The
 * result also records the target video bytes that were sent and where gaps appear. A Muxer serves
 * one run, since its counters are not reset.
 */
#include "tsmux.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mpvw {

namespace {

using Bytes = std::vector<uint8_t>;

// Works from the top bit down, starts from all ones and does not invert the result, as MPEG
// sections require.
uint32_t crc32_mpeg(const Bytes &d) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) {
    c ^= static_cast<uint32_t>(b) << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
  }
  return c;
}

void put16(Bytes &b, int v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A long section header (after table_id), the body, then the CRC.
Bytes section(int table_id, int extension, int version, const Bytes &body) {
  Bytes s;
  s.push_back(static_cast<uint8_t>(table_id));
  // Counts what follows the length field: five header bytes, the body and the CRC. A table with
  // one 4-byte entry gives 5 + 4 + 4 = 13.
  const int length = 5 + static_cast<int>(body.size()) + 4;
  put16(s, 0xB000 | length);  // syntax indicator, '0', reserved
  put16(s, extension);
  s.push_back(static_cast<uint8_t>(0xC1 | ((version & 0x1F) << 1)));  // current
  s.push_back(0);  // section_number
  s.push_back(0);  // last_section_number
  s.insert(s.end(), body.begin(), body.end());
  // The CRC covers the section from table_id on, so it must be computed before its own bytes are
  // added.
  uint32_t crc = crc32_mpeg(s);
  put16(s, static_cast<int>(crc >> 16));
  put16(s, static_cast<int>(crc & 0xFFFF));
  return s;
}

struct StreamState {
  int program = 0;
  // Points into the caller's programs, which must outlive the run.
  const TsElementary *es = nullptr;
  int pid = 0;
  int cc = 0;
  size_t es_pos = 0;      // elementary bytes put into PES packets so far
  int pes_index = -1;
  Bytes pes;              // the current PES packet
  size_t header_len = 0;  // its header bytes
  size_t off = 0;         // bytes of it already in packets
  int packets = 0;        // packets with payload written
  bool video = false;
  bool target = false;
};

// Spreads 33 bits over five bytes as 3, 15 and 15 bits, each group followed by a 1 bit. With
// prefix 2, t = 90000 is 2 * 32768 + 24464 and gives 21 00 05 BF 21 in hex.
void put_timestamp(Bytes &b, int prefix, uint64_t t) {
  b.push_back(static_cast<uint8_t>((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
  put16(b, static_cast<int>((((t >> 15) & 0x7FFF) << 1) | 1));
  put16(b, static_cast<int>(((t & 0x7FFF) << 1) | 1));
}

class Muxer {
 public:
  Muxer(const std::vector<TsProgram> &programs, const TsMuxOptions &o) : programs_(programs), o_(o) {}

  TsMuxResult run() {
    for (size_t p = 0; p < programs_.size(); ++p) {
      pmt_pids_.push_back(programs_[p].pmt_pid);
      for (const TsElementary &e : programs_[p].streams) {
        StreamState s;
        s.program = static_cast<int>(p);
        s.es = &e;
        s.pid = e.pid;
        s.video = e.stream_type == 0x01 || e.stream_type == 0x02;
        // Only the first video stream of the target program becomes the target; the faults and the
        // recorded video apply to it alone.
        if (s.video && static_cast<int>(p) == o_.target_program && target_ < 0) {
          s.target = true;
          target_ = static_cast<int>(streams_.size());
        }
        streams_.push_back(s);
      }
    }
    write_psi();
    for (;;) {
      int next = -1;
      double least = 2.0;
      for (size_t i = 0; i < streams_.size(); ++i) {
        const StreamState &s = streams_[i];
        // A stream is finished when its data is all in PES packets and the last of those is sent.
        // One without data is passed over from the start.
        if (s.es_pos >= s.es->data.size() && s.off >= s.pes.size()) continue;
        double f = s.es->data.empty() ? 1.0 : static_cast<double>(s.es_pos) / s.es->data.size();
        // Progress moves a whole PES packet at a time: 1000 of 4000 bytes (0.25) goes before 300
        // of 1000 (0.3). On a tie the earlier stream wins.
        if (f < least) {
          least = f;
          next = static_cast<int>(i);
        }
      }
      if (next < 0) break;
      stream_packet(streams_[static_cast<size_t>(next)]);
    }
    return std::move(out_);
  }

 private:
  const std::vector<TsProgram> &programs_;
  const TsMuxOptions &o_;
  std::vector<StreamState> streams_;
  std::vector<int> pmt_pids_;
  int target_ = -1;
  int version_ = 0;
  // One continuity counter for each 13-bit PID; packet() keeps the low four bits.
  int psi_cc_[8192] = {};
  int written_ = 0;
  int odd_ = 0;
  bool gap_pending_ = false;
  bool in_psi_ = false;
  // The fixed seed makes the junk packets the same on every run.
  uint32_t noise_ = 12345;
  TsMuxResult out_;

  uint8_t noise() {
    noise_ = noise_ * 1103515245u + 12345u;
    return static_cast<uint8_t>(noise_ >> 16);
  }

  void emit(const Bytes &packet) {
    if (packet.size() != 188) throw std::runtime_error("packet size");
    // The four extra bytes make each packet 192 bytes long; the last three hold the packet count
    // so far.
    if (o_.m2ts) {
      out_.ts.push_back(0x47);  // a time code that begins like a sync byte
      out_.ts.push_back(static_cast<uint8_t>(written_ >> 16));
      out_.ts.push_back(static_cast<uint8_t>(written_ >> 8));
      out_.ts.push_back(static_cast<uint8_t>(written_));
    }
    out_.ts.insert(out_.ts.end(), packet.begin(), packet.end());
    ++written_;
    if (o_.null_every && written_ % o_.null_every == 0) {
      Bytes null(188, 0xFF);
      null[0] = 0x47;
      null[1] = 0x1F;
      null[2] = 0xFF;
      null[3] = 0x10;
      // The nested call advances written_, so the table check below sees the count after the null
      // packet.
      emit(null);
    }
    // write_psi() sends its packets through emit() as well; the flag keeps those from starting
    // another round of tables.
    if (o_.psi_every && written_ % o_.psi_every == 0 && !in_psi_) {
      in_psi_ = true;
      write_psi();
      in_psi_ = false;
    }
  }

  // A packet: header, adaptation field of af bytes (-1: none), payload.
  Bytes packet(int pid, bool pusi, int cc, int af, const uint8_t *payload, size_t n, int af_flags = 0) {
    Bytes p;
    p.push_back(0x47);
    put16(p, (pusi ? 0x4000 : 0) | pid);
    int control = (af >= 0 ? 2 : 0) | (n > 0 ? 1 : 0);
    p.push_back(static_cast<uint8_t>((control << 4) | (cc & 15)));
    // af does not count the length byte, so 0 still takes up one byte. For 7 the field is the
    // length, the flags and six bytes of FF.
    if (af >= 0) {
      p.push_back(static_cast<uint8_t>(af));
      if (af > 0) {
        p.push_back(static_cast<uint8_t>(af_flags));
        for (int i = 1; i < af; ++i) p.push_back(0xFF);
      }
    }
    const size_t at = p.size();
    p.resize(at + n);
    // GCC 12 inlines this into write_section and loses the bound on n there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    if (n > 0) std::memcpy(p.data() + at, payload, n);
#pragma GCC diagnostic pop
    if (p.size() != 188) throw std::runtime_error("payload does not fill the packet");
    return p;
  }

  void write_section(int pid, const Bytes &s) {
    Bytes payload;
    payload.push_back(0);  // pointer_field
    payload.insert(payload.end(), s.begin(), s.end());
    // Fills the packet with FF after the section, which must fit in the 183 bytes behind the
    // pointer.
    payload.resize(184, 0xFF);
    emit(packet(pid, true, psi_cc_[pid]++, -1, payload.data(), payload.size()));
  }

  int pmt_pid(size_t p) const { return pmt_pids_[p]; }

  void write_psi() {
    Bytes pat;
    for (size_t p = 0; p < programs_.size(); ++p) {
      put16(pat, programs_[p].number);
      put16(pat, 0xE000 | pmt_pid(p));
    }
    write_section(0, section(0x00, 1, version_, pat));
    for (size_t p = 0; p < programs_.size(); ++p) {
      Bytes body;
      // The program's first stream carries the clock PID; a program without streams gets 0x1FFF.
      int pcr = NO_STREAM;
      for (const StreamState &s : streams_)
        if (s.program == static_cast<int>(p) && pcr == NO_STREAM) pcr = s.pid;
      put16(body, 0xE000 | (pcr == NO_STREAM ? 0x1FFF : pcr));
      // program_info: one 4-byte descriptor, odd enough to need the length
      put16(body, 0xF000 | 4);
      body.insert(body.end(), {0x05, 0x02, 'q', 'v'});
      int k = 0;
      for (const StreamState &s : streams_) {
        if (s.program != static_cast<int>(p)) continue;
        body.push_back(static_cast<uint8_t>(s.es->stream_type));
        put16(body, 0xE000 | s.pid);
        // Every second stream of a program gets a 3-byte descriptor, 0A 01 01, so a reader has to
        // honour the length to find the next entry.
        int info = (k++ % 2) ? 3 : 0;
        put16(body, 0xF000 | info);
        for (int i = 0; i < info; ++i) body.push_back(static_cast<uint8_t>(i == 0 ? 0x0A : 1));
      }
      write_section(pmt_pid(p), section(0x02, programs_[p].number, version_, body));
    }
  }

  static constexpr int NO_STREAM = -1;

  void next_pes(StreamState &s) {
    const Bytes &data = s.es->data;
    // The sizes are used in rotation: with three sizes, the fourth packet takes the first size
    // again. The last packet is cut to the data left.
    size_t n = static_cast<size_t>(o_.pes_sizes[static_cast<size_t>(s.pes_index + 1) % o_.pes_sizes.size()]);
    n = std::min(n, data.size() - s.es_pos);
    ++s.pes_index;
    Bytes h;
    if (o_.mpeg1_pes) {
      h = {0xFF, 0xFF, 0x60, 0x2E};  // stuffing, STD buffer field
      put_timestamp(h, 0x2, 90000 + 3600ull * static_cast<uint64_t>(s.pes_index));
    } else {
      h = {0x80, 0x80, static_cast<uint8_t>(5 + o_.pes_header_stuffing)};
      put_timestamp(h, 0x2, 90000 + 3600ull * static_cast<uint64_t>(s.pes_index));
      for (int i = 0; i < o_.pes_header_stuffing; ++i) h.push_back(0xFF);
    }
    size_t length = h.size() + n;
    // Zero means no stated length; it also stands in for a length that does not fit in 16 bits.
    if ((s.video && o_.video_length_zero) || length > 0xFFFF) length = 0;
    s.pes = {0x00, 0x00, 0x01, static_cast<uint8_t>(s.es->stream_id)};
    put16(s.pes, static_cast<int>(length));
    s.pes.insert(s.pes.end(), h.begin(), h.end());
    s.header_len = s.pes.size();
    s.pes.insert(s.pes.end(), data.begin() + static_cast<long>(s.es_pos),
                 data.begin() + static_cast<long>(s.es_pos + n));
    s.es_pos += n;
    s.off = 0;
    // Done before any packet of this PES goes out, so the new tables come ahead of the first
    // packet on the new PID.
    if (s.target && s.pes_index == o_.change_at_pes) {
      // A new association table version moves the program's map, and the
      // new map moves its video.
      ++version_;
      pmt_pids_[static_cast<size_t>(s.program)] += 0x10;
      s.pid += 0x10;
      s.cc = 0;
      write_psi();
    }
  }

  void stream_packet(StreamState &s) {
    if (s.off >= s.pes.size()) next_pes(s);
    const bool pusi = s.off == 0;
    const int index = s.packets;
    // The damaged packet is an extra one on the target PID with the error bit set. It does not
    // advance s.cc or s.packets, so the real packet follows unchanged.
    if (s.target && o_.tei_before.count(index)) {
      Bytes junk(188);
      for (auto &b : junk) b = noise();
      junk[0] = 0x47;
      junk[1] = static_cast<uint8_t>(0x80 | (junk[1] & 0x40) | (s.pid >> 8));
      junk[2] = static_cast<uint8_t>(s.pid);
      junk[3] = static_cast<uint8_t>(0x10 | (junk[3] & 0x0F));
      emit(junk);
    }
    bool disc = s.target && o_.discontinuity.count(index);
    // The counter jumps, and the discontinuity flag 0x80 set below announces the jump.
    if (disc) s.cc += 5;
    size_t left = s.pes.size() - s.off;
    int af = -1;
    int flags = 0;
    size_t cap = 184;
    if (disc) {
      af = 1;
      flags = 0x80;
    } else if (o_.odd_adaptation_every && ++odd_ % o_.odd_adaptation_every == 0) {
      static const int lengths[5] = {0, 1, 7, 2, 30};
      // With a period of 10, the tenth counted packet gets length 1 and the twentieth length 7.
      // The count runs over all streams.
      af = lengths[(odd_ / o_.odd_adaptation_every) % 5];
      flags = af == 7 ? 0x10 : 0;  // a PCR
    }
    // Four header bytes and the length byte leave 183 for the field and the payload. With 100
    // bytes left, the field grows to 83.
    if (af >= 0) cap = 183 - static_cast<size_t>(af);
    size_t n = std::min(cap, left);
    if (n < cap || (af < 0 && n < 184)) {
      // fill the rest with adaptation stuffing
      af = static_cast<int>(183 - n);
    }
    Bytes p = packet(s.pid, pusi, s.cc, af, s.pes.data() + s.off, n, flags);
    // Packets that start a PES packet are never dropped, so PES headers always arrive.
    const bool dropped = s.target && !pusi && o_.drop.count(index);
    if (s.target && !dropped) {
      // Leaves the PES header out: with 14 header bytes, a first packet of 184 contributes bytes
      // 14 to 183.
      size_t from = std::max(s.off, s.header_len), to = s.off + n;
      if (to > from) out_.video.insert(out_.video.end(), s.pes.begin() + static_cast<long>(from),
                                       s.pes.begin() + static_cast<long>(to));
    }
    s.off += n;
    // Advances for a dropped packet too, which is how a receiver notices the loss.
    s.cc = (s.cc + 1) & 15;
    ++s.packets;
    if (dropped) {
      gap_pending_ = true;
      return;
    }
    if (s.target && gap_pending_) {
      // Records where the next target packet starts, past the m2ts prefix if there is one. Several
      // drops in a row give one gap.
      out_.gaps.push_back(static_cast<int64_t>(out_.ts.size()) + (o_.m2ts ? 4 : 0));
      gap_pending_ = false;
    }
    emit(p);
    if (s.target && o_.duplicate.count(index)) emit(p);
    if (o_.adaptation_only_every && s.packets % o_.adaptation_only_every == 0) {
      // A packet without payload repeats the counter of the last payload packet; adding 15 modulo
      // 16 steps back by one.
      Bytes only = packet(s.pid, false, (s.cc + 15) & 15, 183, nullptr, 0);
      emit(only);
    }
  }
};

}  // namespace

TsMuxResult mux_transport(const std::vector<TsProgram> &programs, const TsMuxOptions &o) {
  // next_pes() takes an index modulo the list size, so an empty list would divide by zero; a
  // negative size would turn huge when cast.
  if (o.pes_sizes.empty()) throw std::runtime_error("empty PES size list");
  for (int s : o.pes_sizes)
    if (s < 1) throw std::runtime_error("PES size out of range");
  Muxer m(programs, o);
  return m.run();
}

}  // namespace mpvw
