// Streams read from a pipe or a FIFO: the program copies what it cannot
// rewind and then samples it exactly as the same bytes in a regular file,
// reports and picture files byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "picture.h"

namespace {

using qtest::Run_Result;

struct Pipe_Case {
  const char *label;
  const char *stream;  // inside the fixture directory
  bool fifo;           // through a FIFO, else a pipe on standard input
  const char *output;  // -o option
  const char *pattern;
};

class Unrewindable_Input : public testing::TestWithParam<Pipe_Case> {};

void expect_same_files(const std::string &a, const std::string &b) {
  const std::vector<std::string> names = qtest::list_files(a);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(qtest::list_files(b), names);
  for (const std::string &n : names) {
    std::string x, y;
    ASSERT_TRUE(qtest::read_file(a + "/" + n, &x));
    ASSERT_TRUE(qtest::read_file(b + "/" + n, &y));
    EXPECT_TRUE(x == y) << n;
  }
}

TEST_P(Unrewindable_Input, GivesTheOutputOfTheRegularFile) {
  const Pipe_Case &c = GetParam();
  const std::string path = qtest::fixture_path(c.stream);
  qtest::Temp_Dir file_out("quorvid-pipe"), pipe_out("quorvid-pipe");
  Run_Result want = qtest::run_quorvid({"-b", path, "-v1", c.output, file_out / c.pattern});
  ASSERT_EQ(want.status, 0) << want.err;

  qtest::Run_Setup setup;
  std::string data;
  ASSERT_TRUE(qtest::read_file(path, &data));
  std::string name = "/dev/stdin";
  if (c.fifo) {
    name = pipe_out / "stream.fifo";
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  }
  setup.feeds.push_back({c.fifo ? name : "", data});
  qtest::Temp_Dir files("quorvid-pipe");
  Run_Result got = qtest::run_quorvid_with(setup, {"-b", name, "-v1", c.output, files / c.pattern});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
  // the saving messages differ only in the folder
  std::string err = got.err;
  for (size_t at; (at = err.find(files.path())) != std::string::npos;)
    err.replace(at, files.path().size(), file_out.path());
  EXPECT_EQ(err, want.err);
  expect_same_files(file_out.path(), files.path());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Unrewindable_Input,
    testing::Values(Pipe_Case{"elementary_pipe", "m2_ipb.m2v", false, "-o0", "f%d%c"},
                    Pipe_Case{"elementary_fifo", "m2_ipb.m2v", true, "-o3", "f%d"},
                    Pipe_Case{"interlaced_pipe", "m2_il_tff.m2v", false, "-o0", "f%d%c"},
                    Pipe_Case{"program_stream_pipe", "system/mpeg2_program.vob", false, "-o0",
                              "f%d%c"},
                    Pipe_Case{"system_stream_fifo", "system/mpeg1_system.mpg", true, "-o1",
                              "f%d"}),
    [](const testing::TestParamInfo<Pipe_Case> &param_info) { return std::string(param_info.param.label); });

// An empty pipe is an empty stream, refused as an empty file is.
TEST(Unrewindable_Input_Empty, IsRefusedAsAnEmptyFile) {
  qtest::Run_Setup setup;
  setup.feeds.push_back({"", ""});
  Run_Result r = qtest::run_quorvid_with(setup, {"-b", "/dev/stdin", "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable to recognize stream type\n");
}

}  // namespace
