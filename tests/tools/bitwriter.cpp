/*
 * Packs bits into bytes and reads them back, most significant bit first. Codes, padding, start
 * codes and byte runs all go through BitWriter::put, so one count, nbits_, decides where the next
 * bit lands.
 */
#include "bitwriter.h"

namespace mpvw {

void BitWriter::put(uint32_t value, int n) {
  if (n < 0 || n > 32) throw WriterError("bit count out of range");
  for (int i = n - 1; i >= 0; --i) {
    // Each byte starts as zero, so only 1 bits need setting and a partial last byte is already
    // padded: put(5, 3) on an empty writer leaves 0xA0.
    if (nbits_ % 8 == 0) buf_.push_back(0);
    if ((value >> i) & 1u) buf_.back() |= static_cast<uint8_t>(0x80u >> (nbits_ % 8));
    ++nbits_;
  }
}

void BitWriter::put_code(const char *bits) {
  for (const char *p = bits; *p; ++p) {
    if (*p != '0' && *p != '1') throw WriterError(std::string("bad code string ") + bits);
    put1(*p == '1');
  }
}

void BitWriter::align() {
  while (nbits_ % 8) put1(0);
}

void BitWriter::start_code(uint8_t code) {
  align();
  put(0x000001, 24);
  put(code, 8);
}

void BitWriter::put_bytes(const std::vector<uint8_t> &bytes) {
  for (uint8_t b : bytes) put(b, 8);
}

const std::vector<uint8_t> &BitWriter::bytes() { return buf_; }

uint32_t BitReader::get(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint64_t byte = pos_ / 8;
    int bit = 0;
    if (byte < buf_.size()) bit = (buf_[byte] >> (7 - pos_ % 8)) & 1;
    v = (v << 1) | static_cast<uint32_t>(bit);
    ++pos_;
  }
  return v;
}

std::string BitReader::get_string(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += get(1) ? '1' : '0';
  return s;
}

}  // namespace mpvw
