// System-stream demultiplexer: walks pack headers, system headers and the
// packets of other streams up to the payload of the next packet of video
// stream 0, and tells the bit reader where that payload ends.
//
// A packet header never reaches past its packet: header bytes that the
// packet length does not cover are not read, and the payload of such a
// packet is empty. The end of the file ends the walk anywhere (in the search
// for a start code, inside a header, inside a skip) just like the system end
// code: the reader then delivers sequence end codes. An end code directly
// followed by a pack header is the joint of two streams and does not end it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bitstream/getbits.h"
#include "headers/gethdr.h"

unsigned int Get_Long() {
  unsigned int hi = Get_Word();
  return (hi << 16) | Get_Word();
}

namespace {

// How a video packet's header ends: its payload follows (with the byte
// that Error #3 names, or -1), or one of the fatal header errors.
enum Header_End { HEADER_PAYLOAD, HEADER_ERROR_1, HEADER_ERROR_2 };

// The fields of a video packet's header after its length, read through
// next_byte() (the next byte of the packet, -1 when there is none) and
// skip(n) (passes over up to n bytes of the packet). *bad is the byte
// Error #1, #2 or #3 names (-1: no Error #3).
template <class Next_Byte, class Skip>
Header_End packet_header_fields(Next_Byte next_byte, Skip skip, int *bad) {
  *bad = -1;
  int b = next_byte();
  if (b < 0) return HEADER_PAYLOAD;
  if ((b & 0xC0) == 0x80) {  // MPEG-2: flags, header data length, header data
    skip(1);
    int h = next_byte();
    if (h > 0) skip(h);
    return HEADER_PAYLOAD;
  }
  while (b == 0xFF) {  // stuffing
    b = next_byte();
    if (b < 0) return HEADER_PAYLOAD;
  }
  if (b >= 0x40) {
    if (b >= 0x80) {
      *bad = b;
      return HEADER_ERROR_1;
    }
    skip(1);  // STD buffer field
    b = next_byte();
    if (b < 0) return HEADER_PAYLOAD;
  }
  if (b >= 0x30) {
    if (b >= 0x40) {
      *bad = b;
      return HEADER_ERROR_2;
    }
    skip(9);  // presentation and decoding time stamps
  } else if (b >= 0x20) {
    skip(4);  // presentation time stamp
  } else if (b != 0x0F) {
    *bad = b;
  }
  return HEADER_PAYLOAD;
}

// The messages of a header's end (the fatal ones end the program).
void report_header(Header_End end, int bad) {
  if (end == HEADER_ERROR_1) {
    std::fprintf(stderr, "Error #1 in packet header %x\n", static_cast<unsigned int>(bad));
    std::exit(1);
  }
  if (end == HEADER_ERROR_2) {
    std::fprintf(stderr, "Error #2 in packet header %x\n", static_cast<unsigned int>(bad));
    std::exit(1);
  }
  if (bad >= 0) std::fprintf(stderr, "Error #3 in packet header %d\n", bad);
}

// The header of a video packet, after its start code. Returns the file
// offset at which the payload ends.
int64_t video_packet_header() {
  unsigned int len = Get_Word();
  int64_t end = Input_Position() + len;
  if (Input_Exhausted()) return end;
  int64_t left = len;  // bytes of the packet not yet read
  auto next_byte = [&left]() -> int {
    if (left <= 0) return -1;
    --left;
    unsigned int b = Get_Byte();
    return Input_Exhausted() ? -1 : static_cast<int>(b);
  };
  auto skip = [&left](int64_t n) {
    if (n > left) n = left;
    left -= n;
    Skip_Bytes(n);
  };
  int bad;
  const Header_End e = packet_header_fields(next_byte, skip, &bad);
  report_header(e, bad);
  return end;
}

// What a walk over the system layer met at its end.
enum Walk_End { WALK_PAYLOAD, WALK_END_CODE, WALK_UNEXPECTED };

struct Walk {
  int64_t at;           // file offset where the reader stands after it
  int64_t payload_end;  // as Next_Packet passes it on (-1: the end code)
  Walk_End end;
  Header_End header;    // of the video packet (WALK_PAYLOAD)
  int bad;              // the byte its message names, -1 when none
  unsigned int code;    // the unexpected start code (WALK_UNEXPECTED)
};

// The walk of Next_Packet over the bytes d[from .. to) in place, the same
// decisions on the same bytes. False when it would need a byte at `to` or
// later (the block-by-block walk then does it, ending the input where the
// file ends).
bool walk_in_place(const unsigned char *d, int64_t from, int64_t to, Walk *w) {
  int64_t p = from;
  for (;;) {
    // The first 00 00 01 at p or later, and the byte after it.
    int64_t i = p;
    for (;;) {
      if (i + 3 >= to) return false;
      const unsigned char c = d[i + 2];
      if (c == 0) {
        ++i;
      } else if (c == 1 && d[i + 1] == 0 && d[i] == 0) {
        break;
      } else {
        i += 3;  // no prefix begins at i, i + 1 or i + 2
      }
    }
    const unsigned int code = 0x100u | d[i + 3];
    p = i + 4;
    if (code == PACK_START_CODE) {
      p += 8;
      if (p > to) return false;
      continue;
    }
    if (code == VIDEO_ELEMENTARY_STREAM) {
      if (p + 2 > to) return false;
      const int64_t len = (d[p] << 8) | d[p + 1];
      p += 2;
      int64_t left = len;
      bool overrun = false;  // a header byte at `to` or later was wanted
      auto next_byte = [&]() -> int {
        if (left <= 0) return -1;
        if (p >= to) {
          overrun = true;
          return -1;
        }
        --left;
        return d[p++];
      };
      auto skip = [&](int64_t n) {
        if (n > left) n = left;
        left -= n;
        p += n;
      };
      w->header = packet_header_fields(next_byte, skip, &w->bad);
      w->at = p;
      w->payload_end = i + 6 + len;
      w->end = WALK_PAYLOAD;
      return !overrun && p <= to;
    }
    if (code == SYSTEM_END_CODE) {
      if (p + 4 > to) return false;
      const bool joined = d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1 && d[p + 3] == (PACK_START_CODE & 0xFF);
      p += 4;
      if (!joined) {
        w->at = p;
        w->payload_end = -1;
        w->end = WALK_END_CODE;
        return true;
      }
      p += 8;
      if (p > to) return false;
      continue;
    }
    if (code > PACK_START_CODE) {
      if (p + 2 > to) return false;
      p += 2 + ((d[p] << 8) | d[p + 1]);
      if (p > to) return false;
      continue;
    }
    w->at = p;
    w->payload_end = p + 1;
    w->end = WALK_UNEXPECTED;
    w->code = code;
    return true;
  }
}

// Next_Packet on the bytes in place; false, with nothing done, where the
// block-by-block walk must do it.
bool next_packet_in_place() {
  const unsigned char *d;
  int64_t from, to;
  if (!Packet_Bytes_In_Place(&d, &from, &to)) return false;
  Walk w{};
  if (!walk_in_place(d, from, to, &w)) return false;
  // A file cut meanwhile: its end is found block by block.
  const unsigned char *d2;
  int64_t from2, to2;
  if (!Packet_Bytes_In_Place(&d2, &from2, &to2) || to2 < w.at) return false;
  Begin_Packet_Search();
  Pass_Bytes_In_Place(w.at);
  if (w.end == WALK_PAYLOAD) report_header(w.header, w.bad);
  if (w.end == WALK_UNEXPECTED) std::fprintf(stderr, "Unexpected startcode %08x in system layer\n", w.code);
  // The next packet's header is wanted when this payload is used up: on
  // its way while the payload is read.
  if (w.payload_end >= 0 && w.payload_end < to2) __builtin_prefetch(d + w.payload_end);
  End_Packet_Search(w.payload_end);
  return true;
}

}  // namespace

void Next_Packet() {
  if (next_packet_in_place()) return;
  Begin_Packet_Search();
  int64_t payload_end = -1;  // stays so at the end code and at the end of the file
  while (!Input_Exhausted()) {
    unsigned int code = Get_Long();
    while ((code >> 8) != 1 && !Input_Exhausted()) code = (code << 8) | Get_Byte();
    if (Input_Exhausted()) break;
    if (code == PACK_START_CODE) {
      Skip_Bytes(8);
      continue;
    }
    if (code == VIDEO_ELEMENTARY_STREAM) {
      payload_end = video_packet_header();
      break;
    }
    if (code == SYSTEM_END_CODE) {
      // Joined streams: a pack header right after the end code starts the
      // next stream, which is read on. Anything else ends the input.
      if (Get_Long() != PACK_START_CODE || Input_Exhausted()) break;
      Skip_Bytes(8);
      continue;
    }
    if (code > PACK_START_CODE) {
      unsigned int len = Get_Word();
      Skip_Bytes(len);
      continue;
    }
    std::fprintf(stderr, "Unexpected startcode %08x in system layer\n", code);
    // The byte after it is taken as video data, then the walk goes on.
    payload_end = Input_Position() + 1;
    break;
  }
  End_Packet_Search(payload_end);
}
