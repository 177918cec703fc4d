// Helpers shared by the writer's test files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "bitwriter.h"

namespace mpvw_test {

using mpvw::BitReader;
using mpvw::BitWriter;

// Cutting at bit_position() keeps the unused bits of a partly filled last byte out of the string.
inline std::string bits_of(BitWriter &bw) {
  std::vector<uint8_t> b = bw.bytes();
  BitReader r(b);
  return r.get_string(static_cast<int>(bw.bit_position()));
}

template <typename F>
inline std::string written(F f) {
  BitWriter bw;
  f(bw);
  return bits_of(bw);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// The process id keeps test programs that run side by side apart; within one process the same name
// gives the same path.
inline std::string temp_path(const std::string &name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/mpvw_" + std::to_string(::getpid()) + "_" + name;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Runs a shell command; returns its exit status and what it wrote to stderr.
inline int run(const std::string &cmd, std::string &err) {
  // Calls in one process share this path, so the text is read back and the file removed before
  // returning.
  std::string errfile = temp_path("stderr.txt");
  int rc = std::system((cmd + " 2>" + errfile).c_str());
  std::vector<uint8_t> e = read_file(errfile);
  err.assign(e.begin(), e.end());
  std::remove(errfile.c_str());
  return rc;
}


}  // namespace mpvw_test
