// The writer's test streams: one generator function per fixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpvw {

struct Fixture {
  const char *name;       // also the file name stem
  const char *extension;  // "m2v", "m1v" or "mpg"
  const char *exercises;
  int width, height;
  const char *chroma;  // "420", "422", "444"
  int frames;          // frames a decoder outputs
  std::vector<uint8_t> (*make)();
  bool ffmpeg_decodes = true;  // ffmpeg decodes it without a message
  bool ffmpeg_traces = true;   // ffmpeg's trace_headers filter reads it (MPEG-2 only)
  // Exact decoded frames (planar, display order) worked out by the writer,
  // for fixtures simple enough to have them; nullptr otherwise.
  std::vector<uint8_t> (*expected)() = nullptr;
};

const std::vector<Fixture> &fixtures();
const Fixture *find_fixture(const std::string &name);

// Generators shared by the system-stream fixtures.
std::vector<uint8_t> make_m2_frame_ipb();
std::vector<uint8_t> make_m2_field_tff();
std::vector<uint8_t> make_m1_fullpel();
std::vector<uint8_t> make_m1_dpicture();
std::vector<uint8_t> make_m1_stuffing();

}  // namespace mpvw
