// Test support: the frame structure of a video elementary stream (sequences,
// sizes, chroma format, picture types and structures, progressive_frame),
// read by a small scanner of the sequence and picture headers, independent of
// the program.
#pragma once

#include <string>
#include <vector>

#include "picture.h"

namespace qtest {

struct Frame_Info {
  int type = 0;              // picture_coding_type of the first picture (field)
  int second_type = 0;       // of the second field, 0 for a frame picture
  bool field_pair = false;   // coded as two field pictures
  bool complete = true;      // false: a lone first field
  int progressive_frame = 1;
};

struct Sequence {
  int width = 0, height = 0;
  int chroma_format = qtest::CHROMA_420;
  int progressive_sequence = 1;
  std::vector<Frame_Info> coded;    // frames in coding order
  std::vector<int> display;         // display position -> index into coded
};

struct Structure {
  std::vector<Sequence> sequences;
  int total_frames() const {
    int n = 0;
    for (const Sequence &s : sequences) n += static_cast<int>(s.coded.size());
    return n;
  }
};

// Reads the structure of a video elementary stream. Sequences are separated
// by sequence end codes; two field pictures make one frame.
Structure scan_stream(const std::string &data);

}  // namespace qtest
