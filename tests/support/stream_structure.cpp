#include "stream_structure.h"

#include <cstddef>

namespace qtest {

namespace {

// Reads bits most significant first from a byte position on; bits past the
// end read as 0.
class Bit_Reader {
 public:
  Bit_Reader(const std::string &d, size_t pos) : data_(d), pos_(pos * 8) {}
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++pos_) {
      size_t byte = pos_ >> 3;
      unsigned bit = byte < data_.size()
                         ? (static_cast<unsigned char>(data_[byte]) >> (7 - (pos_ & 7))) & 1u
                         : 0u;
      v = (v << 1) | bit;
    }
    return v;
  }

 private:
  const std::string &data_;
  size_t pos_;
};

}  // namespace

// Reads the structure of a video elementary stream. Sequences are separated
// by sequence end codes; two field pictures make one frame.
Structure scan_stream(const std::string &data) {
  Structure st;
  Sequence seq;
  bool in_sequence = false, mpeg2 = false;
  bool have_picture = false;   // a picture header was read, its frame not yet placed
  int pic_type = 0, pic_structure = 3, pic_progressive = 1;
  bool pending_first_field = false;

  auto place_picture = [&] {
    if (!have_picture) return;
    have_picture = false;
    int structure = mpeg2 ? pic_structure : 3;
    if (structure != 3 && pending_first_field) {
      Frame_Info &f = seq.coded.back();
      f.second_type = pic_type;
      f.complete = true;
      pending_first_field = false;
      return;
    }
    Frame_Info f;
    f.type = pic_type;
    f.field_pair = structure != 3;
    f.complete = structure == 3;
    f.progressive_frame = mpeg2 ? pic_progressive : 1;
    seq.coded.push_back(f);
    pending_first_field = structure != 3;
  };
  auto finish_sequence = [&] {
    place_picture();
    if (!in_sequence) return;
    // Display order: a B frame is shown at once, a reference frame when the
    // next reference frame arrives (or at the end).
    int pending = -1;
    for (int i = 0; i < static_cast<int>(seq.coded.size()); ++i) {
      if (!seq.coded[static_cast<size_t>(i)].complete) continue;
      if (seq.coded[static_cast<size_t>(i)].type == 3) {
        seq.display.push_back(i);
      } else {
        if (pending >= 0) seq.display.push_back(pending);
        pending = i;
      }
    }
    if (pending >= 0) seq.display.push_back(pending);
    if (!seq.coded.empty()) st.sequences.push_back(seq);
    seq = Sequence{};
    in_sequence = false;
    mpeg2 = false;
    pending_first_field = false;
  };

  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const unsigned code = static_cast<unsigned char>(data[i + 3]);
    Bit_Reader b(data, i + 4);
    if (code == 0xB3) {
      place_picture();
      int w = static_cast<int>(b.get(12)), h = static_cast<int>(b.get(12));
      if (!in_sequence) {
        seq.width = w;
        seq.height = h;
        in_sequence = true;
      }
    } else if (code == 0xB5) {
      unsigned id = b.get(4);
      if (id == 1) {
        mpeg2 = true;
        b.get(8);
        seq.progressive_sequence = static_cast<int>(b.get(1));
        seq.chroma_format = static_cast<int>(b.get(2));
      } else if (id == 8 && have_picture) {
        b.get(16);  // f_codes
        b.get(2);   // intra_dc_precision
        pic_structure = static_cast<int>(b.get(2));
        b.get(8);   // top_field_first .. chroma_420_type
        pic_progressive = static_cast<int>(b.get(1));
      }
    } else if (code == 0x00) {
      place_picture();
      b.get(10);
      pic_type = static_cast<int>(b.get(3));
      pic_structure = 3;
      pic_progressive = 1;
      have_picture = true;
    } else if (code == 0xB7) {
      finish_sequence();
    }
    if (code >= 0x01 && code <= 0xAF) {
      // Slice data: skip to the next start code quickly.
      size_t next = data.find(std::string("\0\0\1", 3), i + 4);
      if (next == std::string::npos) break;
      i = next - 1;
    }
  }
  finish_sequence();
  return st;
}

}  // namespace qtest
