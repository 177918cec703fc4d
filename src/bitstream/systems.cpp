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
#include <cstdio>
#include <cstdlib>

#include "bitstream/getbits.h"
#include "headers/gethdr.h"

unsigned int Get_Long() {
  unsigned int hi = Get_Word();
  return (hi << 16) | Get_Word();
}

namespace {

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

  int b = next_byte();
  if (b < 0) return end;
  if ((b & 0xC0) == 0x80) {  // MPEG-2: flags, header data length, header data
    skip(1);
    int h = next_byte();
    if (h > 0) skip(h);
    return end;
  }
  while (b == 0xFF) {  // stuffing
    b = next_byte();
    if (b < 0) return end;
  }
  if (b >= 0x40) {
    if (b >= 0x80) {
      std::fprintf(stderr, "Error #1 in packet header %x\n", static_cast<unsigned int>(b));
      std::exit(1);
    }
    skip(1);  // STD buffer field
    b = next_byte();
    if (b < 0) return end;
  }
  if (b >= 0x30) {
    if (b >= 0x40) {
      std::fprintf(stderr, "Error #2 in packet header %x\n", static_cast<unsigned int>(b));
      std::exit(1);
    }
    skip(9);  // presentation and decoding time stamps
  } else if (b >= 0x20) {
    skip(4);  // presentation time stamp
  } else if (b != 0x0F) {
    std::fprintf(stderr, "Error #3 in packet header %d\n", b);
  }
  return end;
}

}  // namespace

void Next_Packet() {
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
