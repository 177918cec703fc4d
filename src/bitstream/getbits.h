// Bit reader with a 32-bit look-ahead over 2048-byte blocks, and the
// system-stream demultiplexer that feeds it the payload of video packets.
// Every function works on the layer that `ld` points to.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/global.h"

// The next up to n bytes of the layer's input (its read_input source, or
// else its input_file); fewer than n only at the end of the input.
size_t Read_Input(Layer_State *l, unsigned char *dst, size_t n);
// Starts the layer's input again from its first byte (the reader itself is
// set up again by Initialize_Buffer).
void Rewind_Input(Layer_State *l);

// Makes data[0 .. size) the layer's input, read in place (no copy); the
// bytes must stay there and unchanged while the layer reads them. nullptr
// ends it (the layer reads input_file or its read_input source again).
void Use_Memory_Input(Layer_State *l, const unsigned char *data, int64_t size);

void Initialize_Buffer();

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------
//
// Tell_Reader takes down the whole state of the layer's reader (at any
// point, aligned or not). Seek_Reader puts the reader back into that state
// on a layer reading the same input: from there on it delivers exactly what
// it delivered after the Tell the first time (the same bits, bit_count,
// video byte positions, packet-layer walk and messages, end of input).
// Seeking needs an input that can be positioned (a regular file, the input
// mapping, or a source with seek_input); Seek_Reader returns 0 then, else
// -1 with the reader unchanged.
Reader_Position Tell_Reader(const Layer_State *l);
int Seek_Reader(Layer_State *l, const Reader_Position &p);
// Video bytes before a position (the "(byte %d)" numbering of reports).
inline int64_t Video_Offset(const Reader_Position &p) { return p.bit_count >> 3; }

// Get_Hdr notes with this, before consuming a start code, where the
// sequence, group of pictures and picture headers begin (header_start[]).
void Note_Header_Start_Slow(unsigned int code);
inline void Note_Header_Start(unsigned int code) {
  if (code == 0x100 || code == 0x1B3 || code == 0x1B8) Note_Header_Start_Slow(code);
}
void Fill_Buffer();
unsigned int Get_Byte();
unsigned int Get_Word();
inline unsigned int Get_Bits(int n);   // 1 <= n <= 31
inline unsigned int Get_Bits1();
inline void Flush_Buffer(int n);       // 0 <= n <= 31
inline void Flush_Buffer32();
inline unsigned int Get_Bits32();
void next_start_code();
// next_start_code, then over every slice start code (00 00 01 01 .. AF)
// and what follows it, to the first start code that begins no slice or to
// the end of the input: the same as consuming each slice's code and
// searching again.
void next_start_code_past_slices();

// The next n bits (1 <= n <= 32), right-aligned, without consuming them.
inline unsigned int Show_Bits(int n) { return ld->bit_buffer >> (32 - n); }

// 1 once the layer's reader has consumed all of its real data and stands in
// the padding of sequence end codes that follows it (the end of the layer's
// input as the parsers see it). Precisely: 1 when the bits consumed since
// Initialize_Buffer (bit_count, counted without wrapping) are at least
// real_end_bits, eight times the number of real video bytes (all file bytes
// of an elementary stream; the payload bytes up to the system end code or
// the end of the file in a system stream); 0 while that number is not yet
// known (real_end_bits < 0), i.e. before the padding has been reached.
int End_Of_Input(const Layer_State *layer);

// systems.cpp
void Next_Packet();
unsigned int Get_Long();

// ---------------------------------------------------------------------------
// Refill of the look-ahead
// ---------------------------------------------------------------------------
//
// `packet_end` doubles as the limit of the fast refill: in an elementary
// stream it always points at the end of read_buffer, in a system stream at
// the end of the video payload that lies inside read_buffer. More than four
// bytes before it, a refill (at most four bytes) needs no test at all.

// Merges bytes into the look-ahead until more than 24 bits are valid, when
// c bits (-7 .. 24) are valid now and the fast path does not apply:
// crosses block ends, packet ends and the end of the input.
void Refill_Look_Ahead(int c);

namespace bitstream_detail {

inline void refill(Layer_State *l, int c) {
  unsigned char *p = l->read_pointer;
  if (l->packet_end - p > 4) {
    // Four bytes are there: merge the 1..4 that are needed in one go.
    uint32_t w;
    std::memcpy(&w, p, 4);
    w = __builtin_bswap32(w);
    int k = (32 - c) >> 3;          // bytes needed: c + 8k ends in 25 .. 32
    int valid = c + 8 * k;
    uint32_t part = static_cast<uint32_t>((static_cast<uint64_t>(w) << 32) >> (32 + c));
    part &= static_cast<uint32_t>(0xFFFFFFFF00000000ull >> valid);
    l->bit_buffer |= part;
    l->read_pointer = p + k;
    l->bits_available = valid;
  } else {
    Refill_Look_Ahead(c);
  }
}

// bit_count is 64-bit, so byte positions stay right in streams of any length.
inline void count_bits(Layer_State *l, int n) { l->bit_count += n; }

}  // namespace bitstream_detail

inline void Flush_Buffer(int n) {
  Layer_State *l = ld;
  l->bit_buffer <<= n;
  bitstream_detail::count_bits(l, n);
  int c = l->bits_available - n;
  if (c > 24) {
    l->bits_available = c;
    return;
  }
  bitstream_detail::refill(l, c);
}

inline unsigned int Get_Bits(int n) {
  unsigned int v = Show_Bits(n);
  Flush_Buffer(n);
  return v;
}

inline unsigned int Get_Bits1() { return Get_Bits(1); }

inline void Flush_Buffer32() {
  Layer_State *l = ld;
  l->bit_buffer = 0;
  bitstream_detail::count_bits(l, 32);
  bitstream_detail::refill(l, l->bits_available - 32);
}

inline unsigned int Get_Bits32() {
  unsigned int v = ld->bit_buffer;
  Flush_Buffer32();
  return v;
}

// ---------------------------------------------------------------------------
// Hooks of the demultiplexer (systems.cpp) into the reader's block handling
// ---------------------------------------------------------------------------

// File offset of read_pointer.
int64_t Input_Position();
// Passes over n bytes of the file, reading further blocks as needed; a skip
// beyond the end of the file ends the input.
void Skip_Bytes(int64_t n);
// 1 once the file's data is used up (or a system end code was met): from
// then on the reader delivers only sequence end codes.
int Input_Exhausted();
// Next_Packet brackets its walk over the system layer with these two calls.
// The walk ends at a video payload that ends at file offset payload_end, or
// with payload_end < 0 at the end code of the system stream.
void Begin_Packet_Search();
void End_Packet_Search(int64_t payload_end);
// The file bytes the walk may read in place: when the layer reads a mapped
// input block by block and whole blocks of it lie ahead, *data is the
// mapping, *from the file offset of read_pointer and *to the end of the
// whole blocks (from < to); false otherwise. Pass_Bytes_In_Place(at),
// from < at <= to, then leaves the reader exactly as reading or skipping
// the bytes up to at one by one does.
bool Packet_Bytes_In_Place(const unsigned char **data, int64_t *from, int64_t *to);
void Pass_Bytes_In_Place(int64_t at);
