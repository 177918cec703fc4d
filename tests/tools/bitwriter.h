// MSB-first bit writer for building video and system-layer streams.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mpvw {

class BitWriter {
 public:
  // Appends the n low bits of value, most significant first (0 <= n <= 32).
  void put(uint32_t value, int n);
  void put1(int bit) { put(bit ? 1u : 0u, 1); }
  // Appends a code written as a string of '0' and '1'.
  void put_code(const char *bits);
  // Pads with zero bits up to the next byte boundary.
  void align();
  bool aligned() const { return nbits_ % 8 == 0; }
  // Aligns and writes 00 00 01 code.
  void start_code(uint8_t code);
  void put_bytes(const std::vector<uint8_t> &bytes);
  // Number of bits written so far.
  uint64_t bit_position() const { return nbits_; }
  // The bytes written; a partial last byte is zero-padded.
  const std::vector<uint8_t> &bytes();

 private:
  std::vector<uint8_t> buf_;
  uint64_t nbits_ = 0;
};

// Reads back what BitWriter wrote (used by the tests).
class BitReader {
 public:
  explicit BitReader(const std::vector<uint8_t> &b) : buf_(b) {}
  uint32_t get(int n);
  uint64_t position() const { return pos_; }
  std::string get_string(int n);  // n bits as '0'/'1' characters

 private:
  const std::vector<uint8_t> &buf_;
  uint64_t pos_ = 0;
};

struct WriterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace mpvw
