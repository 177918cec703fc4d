// Helpers of the variable-length decoding tests: bit strings written to a
// temporary file and read through a layer's bit reader, and the reset of the
// state the decoders use.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bitstream/getbits.h"
#include "layer_bits.h"
#include "vlc/getvlc.h"
#include "vlc/vlctables.h"

// ---------------------------------------------------------------------------
// Bits in, through a temporary file and the layer's reader
// ---------------------------------------------------------------------------

inline std::string Fill(char bit, int n = 64) { return std::string(static_cast<size_t>(n), bit); }

inline std::string Binary(unsigned v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

// Makes the bits (characters other than 0 and 1 are ignored; the last byte
// is completed with zeros) the input of the layer through a temporary file
// and initialises its reader. The previous file of the layer is closed.
inline void Load(Layer_State &layer, const std::string &bits) {
  qtest::open_layer_bytes(layer, qtest::pack_bits(bits));
}

inline void Load(const std::string &bits) { Load(base, bits); }

// Number of bits in a bit string (blanks ignored).
inline size_t Load_Size(const std::string &bits) {
  size_t n = 0;
  for (char ch : bits) n += ch == '0' || ch == '1';
  return n;
}

inline int Consumed(const Layer_State &layer = base) { return layer.bit_count; }

inline void Set_Matrices(Layer_State &layer, int intra, int non_intra, int chroma_intra,
                         int chroma_non_intra) {
  for (int i = 0; i < 64; ++i) {
    layer.intra_quantizer_matrix[i] = intra;
    layer.non_intra_quantizer_matrix[i] = non_intra;
    layer.chroma_intra_quantizer_matrix[i] = chroma_intra;
    layer.chroma_non_intra_quantizer_matrix[i] = chroma_non_intra;
  }
}

// Closes the layers' inputs and returns them and the state the decoders
// read to the defaults of these tests: not quiet, a P picture, 4:2:0.
inline void Reset_State() {
  qtest::reset_layers();
  System_Stream_Flag = 0;
  Trace_Flag = 0;
  Quiet_Flag = 0;
  Fault_Flag = 0;
  picture_coding_type = PCT_P;
  intra_vlc_format = 0;
  intra_dc_precision = 0;
  chroma_format = 1;
  global_MBA = 0;
  global_pic = 0;
}

class VlcTest : public testing::Test {
 protected:
  void SetUp() override { Reset_State(); }
  void TearDown() override { Reset_State(); }
};

// The row of a code list whose code is a prefix of bits, or nullptr.
template <class Row, class Rows>
const Row *Prefix_Row(const Rows &rows, const std::string &bits) {
  for (const Row &r : rows)
    if (bits.compare(0, std::strlen(r.bits), r.bits) == 0) return &r;
  return nullptr;
}

inline int Length(const char *bits) { return static_cast<int>(std::strlen(bits)); }
