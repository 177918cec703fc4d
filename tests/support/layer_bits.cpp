/*
 * Builds bitstreams in memory and makes them the input of a layer's bit reader. Text, numbers and
 * padding pass through bit(), which grows the byte vector, while raw() appends whole bytes once
 * aligned. open_layer_bytes hands finished bytes over in a temporary file, and reset_layers closes
 * such files and clears both layers.
 */
#include "layer_bits.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qtest {

void Bit_Writer::bit(bool b) {
  // A zero byte is added whenever count_ is a multiple of 8, so unwritten low bits already serve
  // as padding. With count_ at 10, the mask is 0x80 >> 2 = 0x20 in the second byte.
  if ((count_ & 7) == 0) bytes_.push_back(0);
  if (b) bytes_.back() |= static_cast<unsigned char>(0x80 >> (count_ & 7));
  count_++;
}

Bit_Writer &Bit_Writer::put(std::uint64_t value, int n) {
  for (int i = n - 1; i >= 0; i--) bit(i < 64 && ((value >> i) & 1));
  return *this;
}

Bit_Writer &Bit_Writer::bits(const char *s) {
  for (; *s; s++)
    if (*s == '0' || *s == '1') bit(*s == '1');
  return *this;
}

Bit_Writer &Bit_Writer::align() {
  while (count_ & 7) bit(false);
  return *this;
}

Bit_Writer &Bit_Writer::start_code(std::uint32_t code) {
  align();
  return put(0x000001, 24).put(code & 0xFF, 8);
}

Bit_Writer &Bit_Writer::raw(std::initializer_list<int> list) {
  align();
  for (int b : list) bytes_.push_back(static_cast<unsigned char>(b));
  // bit() is bypassed here, so count_ must be advanced by hand to keep later alignment right.
  count_ += 8 * static_cast<long long>(list.size());
  return *this;
}

std::vector<unsigned char> pack_bits(const std::string &bits) {
  Bit_Writer w;
  w.bits(bits);
  return w.bytes();
}

void open_layer_bytes(Layer_State &layer, const std::vector<unsigned char> &data) {
  if (layer.input_file != nullptr) {
    std::fclose(layer.input_file);
    layer.input_file = nullptr;
  }
  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
    std::fclose(f);
    FAIL() << "cannot write the temporary input file";
  }
  std::rewind(f);
  layer.input_file = f;
  Layer_State *saved = ld;
  ld = &layer;
  Initialize_Buffer();
  ld = saved;
}

void reset_layers() {
  for (Layer_State *l : {&base, &enhan}) {
    if (l->input_file != nullptr) std::fclose(l->input_file);
    *l = Layer_State{};
  }
  ld = &base;
}

}  // namespace qtest
