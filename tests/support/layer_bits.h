// Test support: hand-made bitstreams written most significant bit first, and
// bytes made the input of a layer's bit reader through a temporary file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "bitstream/getbits.h"

namespace qtest {

// Writes a bitstream most significant bit first. The last byte is completed
// with zero bits.
class Bit_Writer {
 public:
  // The low n bits of value; bits above the 64th are written as zeros.
  Bit_Writer &put(std::uint64_t value, int n);
  // A string of '0' and '1'; every other character is ignored, so that codes
  // can be spaced for reading.
  Bit_Writer &bits(const char *s);
  Bit_Writer &bits(const std::string &s) { return bits(s.c_str()); }
  // Zero bits up to the next byte boundary.
  Bit_Writer &align();
  // Aligns, then writes the prefix 0x000001 and the low byte of code.
  Bit_Writer &start_code(std::uint32_t code);
  // Aligns, then appends whole bytes.
  Bit_Writer &raw(std::initializer_list<int> list);

  size_t size() const { return bytes_.size(); }
  const std::vector<unsigned char> &bytes() const { return bytes_; }

 private:
  void bit(bool b);
  std::vector<unsigned char> bytes_;
  long long count_ = 0;
};

// The bytes of a string of '0' and '1' (other characters ignored), the last
// byte completed with zeros.
std::vector<unsigned char> pack_bits(const std::string &bits);

// Writes data to a fresh anonymous temporary file and makes it the input of
// layer (its previous input, if any, is closed); then starts the layer's
// reader with ld pointing at it. ld is restored afterwards. The file is the
// caller's to close (fclose(layer.input_file)).
void open_layer_bytes(Layer_State &layer, const std::vector<unsigned char> &data);

// Closes the input files of base and enhan, returns both layers to their
// value-initialised state and points ld at base.
void reset_layers();

}  // namespace qtest
