// The counting pass against ffprobe: for every fixture stream the number of
// frames and the positions of the I-pictures that the tool reports are those
// of ffprobe's packet list (one packet per picture, key packets intra).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

struct Probe {
  unsigned frames = 0;
  std::vector<unsigned> intra;
};

Probe read_probe(const std::string &path) {
  Probe p;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.find('K') != std::string::npos) p.intra.push_back(p.frames);
    p.frames++;
  }
  return p;
}

TEST(CountingPass, AgreesWithFfprobe) {
  const fs::path dir = fs::path(QUORVID_FIXTURES) / "probe";
  int streams = 0;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string record = entry.path().filename().string();
    const std::string name = record.substr(0, record.find(".packets.txt"));
    std::string stream;
    for (const char *ext : {".m2v", ".m1v"})
      if (fs::exists(fs::path(QUORVID_FIXTURES) / (name + ext)))
        stream = (fs::path(QUORVID_FIXTURES) / (name + ext)).string();
    ASSERT_FALSE(stream.empty()) << name;
    SCOPED_TRACE(name);

    const Probe p = read_probe(entry.path().string());
    ASSERT_GT(p.frames, 0u);
    ASSERT_FALSE(p.intra.empty());
    std::ostringstream want;
    want << "Found " << p.frames << " frames\n"
         << "First I frame " << p.intra.front() << ", last I frame " << p.intra.back() << " ("
         << p.intra.size() << " total)\n";
    const Tool_Run r = run_tool({"-b", stream});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want.str());
    streams++;
  }
  EXPECT_GE(streams, 20);
}

}  // namespace
