// Bit reader: 2048-byte blocks, a 32-bit look-ahead refilled whole bytes at
// a time, the start-code search, and the end of input.
//
// Positions. Besides the fields of Layer_State each layer keeps (in its
// Reader_Extra) the file offset of read_buffer[0] and a base from which the
// number of video bytes merged into the look-ahead is read off the buffer
// position: delivered = video_base + (read_pointer - read_buffer). In an
// elementary stream video_base is the file offset of the block; in a system
// stream the demultiplexer moves it at every packet so that only payload
// bytes count. These are 64-bit, like bit_count.
//
// End of input. The real data is followed by padding: in an elementary
// stream the short (or empty) last block is filled with zero bytes up to a
// multiple of 4 and then with the sequence end code 00 00 01 B7 repeated; in
// a system stream the demultiplexer supplies whole blocks of 00 00 01 B7 once
// the file is used up or the system end code is met. real_end_bits is set,
// when the padding is first put in place, to eight times the number of real
// video bytes. End_Of_Input is 1 exactly when the bits consumed (64-bit
// count) are at least
// real_end_bits, i.e. when every real bit has been consumed and the next bit
// is padding. A sequence end code inside the real data is real data.
#include "bitstream/getbits.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bitstream/startcode.h"

namespace {

inline Reader_Extra &X(Layer_State *l) { return l->extra; }
inline const Reader_Extra &X(const Layer_State *l) { return l->extra; }

inline int64_t delivered(const Layer_State *l, const Reader_Extra &x) {
  return x.video_base + (l->read_pointer - l->read_buffer);
}

constexpr unsigned char END_GROUP[4] = {0x00, 0x00, 0x01, 0xB7};

// Bytes from `from` to the end of the buffer: zero up to a multiple of 4,
// then sequence end codes.
void pad_block(unsigned char *buf, int from) {
  int i = from;
  for (; i % 4 != 0; ++i) buf[i] = 0;
  for (; i < READ_BUFFER_SIZE; i += 4) std::memcpy(buf + i, END_GROUP, 4);
}

// End of a memory input's data: its size, or less once a mapped file was
// found shorter.
int64_t memory_end(const Layer_State *l) {
  const Input_Mapping &m = input_mappings[l == &base ? 0 : 1];
  if (m.data != nullptr && m.data == l->input_data)
    return std::min(l->input_size, m.end.load(std::memory_order_acquire));
  return l->input_size;
}

// The next block of the input into read_buffer: a memory input's whole
// blocks are used where they are, everything else lands in own_buffer.
// Returns the number of input bytes in it (fewer than a block at the end).
size_t fetch_block(Layer_State *l) {
  if (l->input_data != nullptr) {
    const int64_t end = memory_end(l);
    const int64_t left = std::max<int64_t>(0, end - l->input_pos);
    if (left >= READ_BUFFER_SIZE) {
      l->read_buffer = const_cast<unsigned char *>(l->input_data + l->input_pos);
      l->input_pos += READ_BUFFER_SIZE;
      return READ_BUFFER_SIZE;
    }
  }
  l->read_buffer = l->own_buffer;
  return Read_Input(l, l->own_buffer, READ_BUFFER_SIZE);
}

void note_real_end(Layer_State *l, int64_t real_bytes) {
  if (l->real_end_bits < 0) l->real_end_bits = real_bytes * 8;
}

// System stream: the video data has ended after `real` video bytes; the
// buffer becomes a run of sequence end codes and stays so.
void start_padding(Layer_State *l, Reader_Extra &x, int64_t real) {
  l->read_buffer = l->own_buffer;
  pad_block(l->read_buffer, 0);
  l->read_pointer = l->read_buffer;
  l->packet_end = l->read_buffer + READ_BUFFER_SIZE;
  x.valid = READ_BUFFER_SIZE;
  x.video_base = real;
  x.exhausted = true;
  note_real_end(l, real);
}

// Video bytes delivered so far, as the end of input must count them.
int64_t real_so_far(const Layer_State *l, const Reader_Extra &x) {
  return x.in_search ? x.search_start : delivered(l, x);
}

void set_packet_end(Layer_State *l, const Reader_Extra &x) {
  int64_t rel = x.payload_end - x.block_pos;
  if (rel < 0) rel = 0;
  if (rel > x.valid) rel = x.valid;
  l->packet_end = l->read_buffer + rel;
}

// System stream: reads the next block of the file. False at the end of the
// file (nothing changed then).
bool load_block(Layer_State *l, Reader_Extra &x) {
  if (x.exhausted || x.eof_seen) return false;
  unsigned char *previous = l->read_buffer;
  size_t k = fetch_block(l);
  if (k < static_cast<size_t>(READ_BUFFER_SIZE)) x.eof_seen = true;
  if (k == 0) {
    // Nothing more: the reader stays in the block it has (a memory input's
    // last whole block is not own_buffer).
    l->read_buffer = previous;
    return false;
  }
  x.block_pos += READ_BUFFER_SIZE;
  x.video_base += READ_BUFFER_SIZE;
  x.valid = static_cast<int>(k);
  l->read_pointer = l->read_buffer;
  set_packet_end(l, x);
  return true;
}

// System stream, read_pointer at packet_end: moves on to more payload, in
// the next block when the packet goes on there, else in the next packet.
void advance_payload(Layer_State *l, Reader_Extra &x) {
  if (!x.exhausted && x.block_pos + (l->read_pointer - l->read_buffer) < x.payload_end) {
    if (!load_block(l, x)) start_padding(l, x, delivered(l, x));  // cut by the end of the file
    return;
  }
  Next_Packet();
}

// 16 bytes at a time (SSE2, NEON or plain words, as the compiler maps it).
typedef unsigned char Byte_Vector __attribute__((vector_size(16)));

inline Byte_Vector load_vector(const unsigned char *p) {
  Byte_Vector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first x >= s, x < e, with *x == 1 and two zero bytes before it, the
// bytes before s being `carry` (two bytes, the earlier one high).
unsigned char *find_prefix(unsigned char *s, unsigned char *e, unsigned int carry) {
  std::ptrdiff_t n = e - s;
  if (n >= 1 && s[0] == 1 && carry == 0) return s;
  if (n >= 2 && s[1] == 1 && s[0] == 0 && (carry & 0xFF) == 0) return s + 1;
  // From here on p is the first byte of a candidate 00 00 01.
  unsigned char *p = s;
  const Byte_Vector zero = {}, one = zero + 1;
  while (e - p >= 18) {
    auto hit = (load_vector(p) == zero) & (load_vector(p + 1) == zero) & (load_vector(p + 2) == one);
    uint64_t half[2];
    std::memcpy(half, &hit, sizeof half);
    if ((half[0] | half[1]) != 0) break;  // found among these 16: located below
    p += 16;
  }
  for (; e - p >= 3; ++p) {
    if (p[2] == 1 && p[1] == 0 && p[0] == 0) return p + 2;
  }
  return nullptr;
}

// find_prefix by the layer's start-code list: the file bytes of the block
// are the buffer's, so a prefix wholly inside [s, e) is a listed one whose
// 01 byte lies in [s + 2, e); the two places where the prefix begins before
// s are checked with the carry as find_prefix does.
// With past_slices (a search over the payload of a system stream that
// passes over slices), a prefix wholly inside [s, e) whose next byte also
// lies there and begins a slice is passed over: taking it and searching on
// finds the next one, its four bytes holding no other prefix. The list
// tells slices by the file byte after the prefix, which is the payload's
// up to the prefix whose 01 byte ends [s, e): that one is found whatever
// follows it.
unsigned char *find_listed(Layer_State *l, const Reader_Extra &x, unsigned char *s, unsigned char *e,
                           unsigned int carry, bool past_slices) {
  std::ptrdiff_t n = e - s;
  if (n >= 1 && s[0] == 1 && carry == 0) return s;
  if (n >= 2 && s[1] == 1 && s[0] == 0 && (carry & 0xFF) == 0) return s + 1;
  const int64_t origin = x.block_pos;  // file offset of read_buffer[0]
  const int64_t lo = origin + (s - l->read_buffer) + 2, hi = origin + (e - l->read_buffer);
  if (!past_slices) {
    const int64_t q = Next_Listed_Start_Code(l, lo);
    return q < hi ? l->read_buffer + (q - origin) : nullptr;
  }
  const int64_t q = Next_Listed_Header_Code(l, lo);
  if (q < hi - 1) return l->read_buffer + (q - origin);
  if (n >= 3 && e[-1] == 1 && e[-2] == 0 && e[-3] == 0) return e - 1;
  return nullptr;
}

// The start-code search may jump by the layer's list: over a memory input,
// or a source that can skip (the list is then one of the source's bytes).
inline bool can_jump(const Layer_State *l) {
  return l->start_code_list != nullptr && !System_Stream_Flag &&
         (l->input_data != nullptr || l->skip_input != nullptr);
}

// Places the reader `advance` bytes after the position of the look-ahead's
// first byte: zero_bytes zero bytes, then the stream from p.
void restart_at(Layer_State *l, unsigned char *p, int zero_bytes, int64_t advance) {
  l->bit_count += advance * 8;
  l->read_pointer = p;
  l->bit_buffer = 0;
  bitstream_detail::refill(l, 8 * zero_bytes);
}

// The search of next_start_code in an elementary stream read from memory
// (or from a source that can skip) with a list, from the look-ahead's first
// byte at offset `at` (its four bytes hold no prefix): the input is
// contiguous, so the bytes before any place are the input's and the first
// prefix found by scanning is the first listed one whose 01 byte is at
// at + 4 or later, if it lies before the end of the data; else the search
// ends at that end. The reader goes straight to the block that holds the
// place (a source skips to it, and need not deliver the block's bytes
// before the place: the reader looks at none of them).
// False, with nothing done, when the end of the data lies before at + 4: a
// mapped file cut while the reader held its bytes, or a source whose end is
// not certain (the block-by-block search then finds the end).
// With headers_only, the prefixes that begin a slice are passed over too.
bool jump_to_listed(Layer_State *l, Reader_Extra &x, int64_t at, bool headers_only = false) {
  // A source may still be finding its end: asked whether it reaches a place.
  const bool source = l->real_end_bits < 0 && l->input_data == nullptr;
  int64_t end = l->real_end_bits >= 0      ? l->real_end_bits >> 3
                : l->input_data != nullptr ? memory_end(l)
                                           : l->input_end(l->input_source, at + 4);
  if (end < at + 4) return false;
  const int64_t q = headers_only ? Next_Listed_Header_Code(l, at + 4) : Next_Listed_Start_Code(l, at + 4);
  if (source) {
    end = l->input_end(l->input_source, q < INT64_MAX ? q + 1 : INT64_MAX);
    if (end < at + 4) return false;
  }
  int64_t target = end;
  int zeros = 0;
  if (q < end) {
    target = q;
    zeros = 2;
  }
  const int64_t block = target & ~static_cast<int64_t>(READ_BUFFER_SIZE - 1);
  if (block != x.block_pos) {
    if (l->input_data != nullptr)
      l->input_pos = block;
    else if (l->skip_input(l->input_source, block, target) != 0)
      return false;
    x.block_pos = block - READ_BUFFER_SIZE;
    Fill_Buffer();
  }
  restart_at(l, l->read_buffer + (target - block), zeros, target - zeros - at);
  return true;
}

}  // namespace

size_t Read_Input(Layer_State *l, unsigned char *dst, size_t n) {
  if (l->input_data != nullptr) {
    const int64_t left = std::max<int64_t>(0, memory_end(l) - l->input_pos);
    const size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
    if (k > 0) std::memcpy(dst, l->input_data + l->input_pos, k);
    l->input_pos += static_cast<int64_t>(k);
    return k;
  }
  if (l->read_input != nullptr) return l->read_input(l->input_source, dst, n);
  return std::fread(dst, 1, n, l->input_file);
}

void Use_Memory_Input(Layer_State *l, const unsigned char *data, int64_t size) {
  l->input_data = data;
  l->input_size = data != nullptr ? size : 0;
  l->input_pos = 0;
  l->start_code_share = 0;
  l->start_code_cursor = 0;
}

void Rewind_Input(Layer_State *l) {
  if (l->input_data != nullptr)
    l->input_pos = 0;
  else if (l->rewind_input != nullptr)
    l->rewind_input(l->input_source);
  else
    std::rewind(l->input_file);
}

void Initialize_Buffer() {
  Layer_State *l = ld;
  Reader_Extra &x = X(l);
  for (Reader_Position &h : l->header_start) h.bit_count = -1;
  l->read_buffer = l->own_buffer;
  l->start_code_share = 0;
  l->start_code_cursor = 0;
  l->bits_available = 0;
  l->bit_buffer = 0;
  l->bit_count = 0;
  l->read_pointer = l->read_buffer + READ_BUFFER_SIZE;
  l->packet_end = l->read_buffer + READ_BUFFER_SIZE;
  l->real_end_bits = -1;
  x = Reader_Extra{};
  x.block_pos = -READ_BUFFER_SIZE;
  x.video_base = -READ_BUFFER_SIZE;
  x.payload_end = 0;  // a packet end is due at once
  x.valid = READ_BUFFER_SIZE;
  Flush_Buffer(0);
}

void Fill_Buffer() {
  Layer_State *l = ld;
  Reader_Extra &x = X(l);
  if (System_Stream_Flag) {
    if (!load_block(l, x)) start_padding(l, x, real_so_far(l, x));
    return;
  }
  size_t k = 0;
  if (!x.eof_seen)
    k = fetch_block(l);
  else
    l->read_buffer = l->own_buffer;
  x.block_pos += READ_BUFFER_SIZE;
  x.video_base = x.block_pos;
  l->read_pointer = l->read_buffer;
  l->packet_end = l->read_buffer + READ_BUFFER_SIZE;
  if (k < static_cast<size_t>(READ_BUFFER_SIZE)) {
    x.eof_seen = true;
    note_real_end(l, x.block_pos + static_cast<int64_t>(k));
    pad_block(l->read_buffer, static_cast<int>(k));
  }
}

unsigned int Get_Byte() {
  Layer_State *l = ld;
  if (!System_Stream_Flag) {
    if (l->read_pointer >= l->read_buffer + READ_BUFFER_SIZE) Fill_Buffer();
    return *l->read_pointer++;
  }
  Reader_Extra &x = X(l);
  while (l->read_pointer >= l->read_buffer + x.valid) {
    if (!load_block(l, x)) start_padding(l, x, real_so_far(l, x));
  }
  return *l->read_pointer++;
}

unsigned int Get_Word() {
  unsigned int hi = Get_Byte();
  return (hi << 8) | Get_Byte();
}

void Refill_Look_Ahead(int c) {
  Layer_State *l = ld;
  if (System_Stream_Flag) {
    Reader_Extra &x = X(l);
    while (c <= 24) {
      while (l->read_pointer >= l->packet_end) advance_payload(l, x);
      l->bit_buffer |= static_cast<uint32_t>(*l->read_pointer++) << (24 - c);
      c += 8;
    }
  } else {
    while (c <= 24) {
      if (l->read_pointer >= l->read_buffer + READ_BUFFER_SIZE) Fill_Buffer();
      l->bit_buffer |= static_cast<uint32_t>(*l->read_pointer++) << (24 - c);
      c += 8;
    }
  }
  l->bits_available = c;
}

int End_Of_Input(const Layer_State *layer) {
  if (layer->real_end_bits < 0) return 0;
  int64_t consumed = delivered(layer, X(layer)) * 8 - layer->bits_available;
  return consumed >= layer->real_end_bits;
}

// Stops at the next byte-aligned 00 00 01 or at the end of the real data,
// whichever comes first, exactly as stepping a byte at a time would; the
// bytes are scanned in read_buffer (block by block, packet by packet) and
// the look-ahead is rebuilt at the place found.
namespace {

// next_start_code; with past_slices, a system stream read with a list
// passes over the slices that lie wholly inside a payload on the way.
void search_start_code(bool past_slices) {
  Layer_State *l = ld;
  Flush_Buffer(l->bits_available & 7);  // now 32 bits: four whole bytes
  if (End_Of_Input(l)) return;
  uint32_t w = l->bit_buffer;
  if ((w >> 8) == 1) return;
  if ((w & 0xFFFFFF) == 1) {
    Flush_Buffer(8);
    return;
  }
  Reader_Extra &x = X(l);
  const int64_t at = delivered(l, x) - 4;  // video position of the look-ahead's first byte
  if (l->real_end_bits >= 0) {
    // A prefix cannot straddle the end of the real data (the padding starts
    // with two zero bytes), so when that end lies inside the look-ahead
    // the search stops there.
    int64_t ahead = (l->real_end_bits >> 3) - at;
    if (ahead <= 3) {
      Flush_Buffer(static_cast<int>(8 * ahead));
      return;
    }
  }
  if (can_jump(l) && jump_to_listed(l, x, at)) return;
  unsigned int carry = w & 0xFFFF;  // the two bytes before read_pointer
  for (;;) {
    unsigned char *s = l->read_pointer;
    unsigned char *e = System_Stream_Flag ? l->packet_end : l->read_buffer + READ_BUFFER_SIZE;
    bool at_real_end = false;
    if (l->real_end_bits >= 0) {
      int64_t left = (l->real_end_bits >> 3) - delivered(l, x);
      if (left <= 0) {
        restart_at(l, s, 0, delivered(l, x) - at);
        return;
      }
      if (e - s >= left) {
        e = s + left;
        at_real_end = true;
      }
    }
    if (s < e) {
      unsigned char *hit = l->start_code_list != nullptr ? find_listed(l, x, s, e, carry, past_slices)
                                                         : find_prefix(s, e, carry);
      if (hit != nullptr) {
        restart_at(l, hit, 2, delivered(l, x) + (hit - s) - 2 - at);
        return;
      }
      if (e - s >= 2)
        carry = (static_cast<unsigned int>(e[-2]) << 8) | e[-1];
      else
        carry = ((carry << 8) | e[-1]) & 0xFFFF;
      l->read_pointer = e;
    }
    if (at_real_end) continue;
    if (System_Stream_Flag) {
      while (l->read_pointer >= l->packet_end) advance_payload(l, x);
    } else {
      Fill_Buffer();
    }
  }
}

}  // namespace

void next_start_code() { search_start_code(false); }

void next_start_code_past_slices() {
  Layer_State *l = ld;
  for (;;) {
    // A system stream's payloads are searched past the slices inside them.
    search_start_code(System_Stream_Flag && l->start_code_list != nullptr);
    if (End_Of_Input(l)) return;
    const uint32_t code = Show_Bits(32);
    if (code < 0x101 || code > 0x1AF) return;
    // A slice: its code and everything up to the next prefix are passed
    // over, as many slices at once as the list allows.
    if (can_jump(l) && l->bits_available == 32) {
      Reader_Extra &x = X(l);
      const int64_t at = delivered(l, x) - 4;  // the slice's prefix
      // No prefix other than the next listed one can begin inside the
      // slice's four bytes: their 01 and slice code are not zero.
      if (jump_to_listed(l, x, at, true)) continue;
    }
    Flush_Buffer32();
  }
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

namespace {

constexpr uint8_t POS_EOF_SEEN = 1;
constexpr uint8_t POS_EXHAUSTED = 2;

int seek_input(Layer_State *l, int64_t offset) {
  if (l->input_data != nullptr) {
    l->input_pos = offset;
    return 0;
  }
  if (l->seek_input != nullptr) return l->seek_input(l->input_source, offset);
  if (l->read_input != nullptr || l->input_file == nullptr) return -1;
  return fseeko(l->input_file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

}  // namespace

Reader_Position Tell_Reader(const Layer_State *l) {
  const Reader_Extra &x = X(l);
  Reader_Position p{};
  p.bit_count = l->bit_count;
  p.block_pos = x.block_pos;
  p.video_base = x.video_base;
  p.payload_end = x.payload_end;
  p.real_end_bits = l->real_end_bits;
  p.bit_buffer = l->bit_buffer;
  p.read_offset = static_cast<int16_t>(l->read_pointer - l->read_buffer);
  p.packet_end_offset = static_cast<int16_t>(l->packet_end - l->read_buffer);
  p.valid = static_cast<int16_t>(x.valid);
  p.bits_available = static_cast<int8_t>(l->bits_available);
  p.flags = static_cast<uint8_t>((x.eof_seen ? POS_EOF_SEEN : 0) | (x.exhausted ? POS_EXHAUSTED : 0));
  return p;
}

// The block is read again from the file (or rebuilt as padding); every
// other part of the state is taken over as it was.
int Seek_Reader(Layer_State *l, const Reader_Position &p) {
  const bool exhausted = (p.flags & POS_EXHAUSTED) != 0;
  const bool has_block = !exhausted && p.block_pos >= 0;
  size_t k = 0;
  if (has_block) {
    if (seek_input(l, p.block_pos) != 0) return -1;
    k = fetch_block(l);
  } else if (!exhausted) {
    // Before the first block: the input starts again from its first byte.
    if (seek_input(l, 0) != 0) return -1;
  }
  if (!has_block) l->read_buffer = l->own_buffer;
  if (exhausted) {
    pad_block(l->read_buffer, 0);
  } else if (k < static_cast<size_t>(READ_BUFFER_SIZE)) {
    if (System_Stream_Flag)
      std::memset(l->read_buffer + k, 0, READ_BUFFER_SIZE - k);
    else
      pad_block(l->read_buffer, static_cast<int>(k));
  }
  Reader_Extra &x = X(l);
  x = Reader_Extra{};
  x.block_pos = p.block_pos;
  x.video_base = p.video_base;
  x.payload_end = p.payload_end;
  x.valid = p.valid;
  x.eof_seen = (p.flags & POS_EOF_SEEN) != 0;
  x.exhausted = exhausted;
  l->bit_count = p.bit_count;
  l->real_end_bits = p.real_end_bits;
  l->bit_buffer = p.bit_buffer;
  l->bits_available = p.bits_available;
  l->read_pointer = l->read_buffer + p.read_offset;
  l->packet_end = l->read_buffer + p.packet_end_offset;
  return 0;
}

void Note_Header_Start_Slow(unsigned int code) {
  const int which = code == 0x1B3 ? HEADER_SEQUENCE : code == 0x1B8 ? HEADER_GROUP : HEADER_PICTURE;
  ld->header_start[which] = Tell_Reader(ld);
}

// ---------------------------------------------------------------------------
// Hooks for the demultiplexer
// ---------------------------------------------------------------------------

int64_t Input_Position() {
  const Reader_Extra &x = X(ld);
  return x.block_pos + (ld->read_pointer - ld->read_buffer);
}

int Input_Exhausted() {
  const Reader_Extra &x = X(ld);
  return System_Stream_Flag ? x.exhausted : x.eof_seen;
}

void Skip_Bytes(int64_t n) {
  Layer_State *l = ld;
  Reader_Extra &x = X(l);
  while (n > 0) {
    if (System_Stream_Flag && x.exhausted) return;
    const int limit = System_Stream_Flag ? x.valid : READ_BUFFER_SIZE;
    int64_t avail = (l->read_buffer + limit) - l->read_pointer;
    if (n <= avail) {
      l->read_pointer += n;
      return;
    }
    n -= avail;
    l->read_pointer = l->read_buffer + limit;
    if (System_Stream_Flag) {
      if (!load_block(l, x)) {
        start_padding(l, x, real_so_far(l, x));
        return;
      }
    } else {
      if (x.eof_seen) return;  // stays at the end of the padded block
      Fill_Buffer();
    }
  }
}

bool Packet_Bytes_In_Place(const unsigned char **data, int64_t *from, int64_t *to) {
  const Layer_State *l = ld;
  const Reader_Extra &x = X(l);
  // Without a short read every block came whole from the mapping.
  if (l->input_data == nullptr || x.eof_seen || x.exhausted) return false;
  *data = l->input_data;
  *from = x.block_pos + (l->read_pointer - l->read_buffer);
  *to = memory_end(l) & ~static_cast<int64_t>(READ_BUFFER_SIZE - 1);
  return *from < *to;
}

void Pass_Bytes_In_Place(int64_t at) {
  Layer_State *l = ld;
  Reader_Extra &x = X(l);
  // A block is read when its first byte is wanted: the reader ends in the
  // block of the last byte passed.
  const int64_t block = (at - 1) & ~static_cast<int64_t>(READ_BUFFER_SIZE - 1);
  if (block != x.block_pos) {
    l->read_buffer = const_cast<unsigned char *>(l->input_data + block);
    l->input_pos = block + READ_BUFFER_SIZE;
    x.video_base += block - x.block_pos;
    x.block_pos = block;
    x.valid = READ_BUFFER_SIZE;
    set_packet_end(l, x);
  }
  l->read_pointer = l->read_buffer + (at - block);
}

void Begin_Packet_Search() {
  Reader_Extra &x = X(ld);
  x.search_start = delivered(ld, x);
  x.in_search = true;
}

void End_Packet_Search(int64_t payload_end) {
  Layer_State *l = ld;
  Reader_Extra &x = X(l);
  x.in_search = false;
  if (payload_end < 0 || x.exhausted) {
    start_padding(l, x, x.search_start);
    return;
  }
  x.payload_end = payload_end;
  x.video_base = x.search_start - (l->read_pointer - l->read_buffer);
  set_packet_end(l, x);
}
