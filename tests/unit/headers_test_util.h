// Helpers of the header parsing tests: writers of the headers and extensions
// as the stream carries them, the fixture that feeds them to a layer's reader
// and resets the header state, and the capture of the verbose reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitstream/getbits.h"
#include "driver/global.h"
#include "headers/gethdr.h"
#include "layer_bits.h"

using Bits = qtest::Bit_Writer;

// The defaults make a complete header, so a test sets only the fields it checks. The two sizes go
// out as 12 bits each; anything above 4095 needs the extra high bits of SequenceExtension. 262143
// is the largest value the 18-bit rate field holds.
struct SequenceHeader {
  int horizontal = 176, vertical = 144, aspect = 1, rate = 3;
  int bit_rate = 262143, vbv = 3, constrained = 0;
  const int *intra = nullptr;      // 64 values in stream order, or none
  const int *non_intra = nullptr;  // likewise
};

// Without matrices the header takes 96 bits, 12 bytes, and each matrix adds 64 more. A matrix
// pointer does double duty: null writes a 0 flag and nothing else, non-null writes a 1 flag and
// then reads exactly 64 values through it.
inline void put_sequence_header(Bits &b, const SequenceHeader &h) {
  b.start_code(SEQUENCE_HEADER_CODE);
  b.put(h.horizontal, 12);
  b.put(h.vertical, 12);
  b.put(h.aspect, 4);
  b.put(h.rate, 4);
  b.put(h.bit_rate, 18);
  // Marker bit, a fixed 1 in the MPEG syntax between the bit rate and the buffer size.
  b.put(1, 1);
  b.put(h.vbv, 10);
  b.put(h.constrained, 1);
  b.put(h.intra != nullptr, 1);
  if (h.intra)
    for (int i = 0; i < 64; i++) b.put(h.intra[i], 8);
  b.put(h.non_intra != nullptr, 1);
  if (h.non_intra)
    for (int i = 0; i < 64; i++) b.put(h.non_intra[i], 8);
}

struct SequenceExtension {
  int profile_and_level = 0x48, progressive = 1, chroma = 1;
  int horizontal_ext = 0, vertical_ext = 0, bit_rate_ext = 0, vbv_ext = 0;
  int low_delay = 0, rate_n = 0, rate_d = 0;
};

// Comes to exactly 80 bits, so whatever follows starts 10 bytes later.
inline void put_sequence_extension(Bits &b, const SequenceExtension &e) {
  b.start_code(EXTENSION_START_CODE);
  // The 4-bit identifier after the shared start code tells the extensions apart: 1 here, 3 for the
  // quant matrices, 8 for picture coding.
  b.put(1, 4);
  b.put(e.profile_and_level, 8);
  b.put(e.progressive, 1);
  b.put(e.chroma, 2);
  b.put(e.horizontal_ext, 2);
  b.put(e.vertical_ext, 2);
  b.put(e.bit_rate_ext, 12);
  b.put(1, 1);
  b.put(e.vbv_ext, 8);
  b.put(e.low_delay, 1);
  b.put(e.rate_n, 2);
  b.put(e.rate_d, 5);
}

// Four flag / matrix pairs: intra, non-intra, chroma intra, chroma non-intra.
inline void put_quant_matrix_extension(Bits &b, const int *const matrices[4]) {
  b.start_code(EXTENSION_START_CODE);
  b.put(3, 4);
  for (int m = 0; m < 4; m++) {
    b.put(matrices[m] != nullptr, 1);
    if (matrices[m])
      for (int i = 0; i < 64; i++) b.put(matrices[m][i], 8);
  }
}

// Writes 59 bits. The next start code lies on a byte boundary, so the group occupies 8 bytes in
// the expected positions.
inline void put_gop(Bits &b, int hour_v = 0, int minute_v = 0, int sec_v = 0, int frame_v = 0,
             int closed = 1) {
  b.start_code(GROUP_START_CODE);
  b.put(0, 1);
  b.put(hour_v, 5);
  b.put(minute_v, 6);
  b.put(1, 1);
  b.put(sec_v, 6);
  b.put(frame_v, 6);
  b.put(closed, 1);
  b.put(0, 1);
}

inline void put_picture(Bits &b, int tr, int type, int vbv = 0xFFFF, int forward = 1, int backward = 1) {
  b.start_code(PICTURE_START_CODE);
  b.put(tr, 10);
  b.put(type, 3);
  b.put(vbv, 16);
  if (type == PCT_P || type == PCT_B) {
    b.put(0, 1);
    b.put(forward, 3);
  }
  if (type == PCT_B) {
    // The full-pel flag is 1 here but 0 for the forward vector, so a report that mixes up the two
    // directions differs from the expected text.
    b.put(1, 1);
    b.put(backward, 3);
  }
  b.put(0, 1);  // extra_bit_picture
}

// f holds forward horizontal, forward vertical, backward horizontal and backward vertical, in that
// order. The defaults describe a progressive frame picture, with 15 marking each f_code as unused.
struct PictureCoding {
  int f[4] = {15, 15, 15, 15};
  int dc = 0, structure = 3, tff = 0, fpfd = 1, cmv = 0, qst = 0, ivlc = 0, alt = 0;
  int rff = 0, c420 = 1, progressive = 1;
};

inline void put_picture_coding_extension(Bits &b, const PictureCoding &p) {
  b.start_code(EXTENSION_START_CODE);
  b.put(8, 4);
  for (int i = 0; i < 4; i++) b.put(p.f[i], 4);
  b.put(p.dc, 2);
  b.put(p.structure, 2);
  b.put(p.tff, 1);
  b.put(p.fpfd, 1);
  b.put(p.cmv, 1);
  b.put(p.qst, 1);
  b.put(p.ivlc, 1);
  b.put(p.alt, 1);
  b.put(p.rff, 1);
  b.put(p.c420, 1);
  b.put(p.progressive, 1);
  b.put(0, 1);  // composite_display_flag
}

// Rows count from 1, since the row is part of the start code itself. The payload has no zero byte
// and so cannot imitate a start code.
inline void put_slice(Bits &b, int row = 1) {
  b.start_code(SLICE_START_CODE_MIN + row - 1);
  b.put(0x5A5A5A, 24);  // stands for slice data
}

inline void put_sequence_end(Bits &b) { b.start_code(SEQUENCE_END_CODE); }

class HeadersTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    // The files must be closed before Reset, which zeroes both layers and with them the only
    // handles used here.
    for (Layer_State *l : {&base, &enhan})
      if (l->input_file != nullptr) std::fclose(l->input_file);
    Reset();
  }

  // Runs before and after each test because the parser keeps its state in globals. Only what is
  // listed here is restored; a test that relies on another global, such as profile_and_level, has
  // to set it itself.
  static void Reset() {
    std::memset(&base, 0, sizeof base);
    std::memset(&enhan, 0, sizeof enhan);
    ld = &base;
    System_Stream_Flag = 0;
    Verbose_Flag = 0;
    Quiet_Flag = 0;
    horizontal_size = vertical_size = 0;
    progressive_sequence = picture_structure = repeat_first_field = top_field_first = 0;
    Reset_Temporal_Reference_Tracking();
  }

  // Makes the bytes the input of a layer and starts its reader.
  void Open(const Bits &b, Layer_State *layer = &base) { qtest::open_layer_bytes(*layer, b.bytes()); }
};

// Matrix values in stream order.
inline const int *ascending_values() {  // 1 .. 64
  static int v[64];
  for (int i = 0; i < 64; i++) v[i] = i + 1;
  return v;
}
inline const int *descending_values() {  // 200 .. 137
  static int v[64];
  for (int i = 0; i < 64; i++) v[i] = 200 - i;
  return v;
}
// The two matrices share no value (1 to 64 against 137 to 200), so one loaded entry shows both its
// matrix and its stream index.
inline const int *const ascending = ascending_values();
inline const int *const descending = descending_values();

// Runs body with the verbose level set and returns what it printed.
inline std::string RunCapturingStdout(int level, void (*body)()) {
  // body is a plain function pointer, so a lambda passed here cannot capture and must work through
  // globals. A failing ASSERT inside it returns from body only; the capture still ends and the
  // level is still put back to 0.
  Verbose_Flag = level;
  ::testing::internal::CaptureStdout();
  body();
  std::string out = ::testing::internal::GetCapturedStdout();
  Verbose_Flag = 0;
  return out;
}
