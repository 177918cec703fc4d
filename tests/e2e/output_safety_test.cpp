// What happens to the files the program writes when writing goes wrong or
// the names collide: failed writes (full device, file-size limit, standard
// output), both fields of a frame under one name, and output names that
// are the input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "picture.h"

namespace {

using qtest::Run_Result;
using qtest::run_quorvid;

std::string stream(const char *name) {
  static const std::vector<qtest::Fixture> all = qtest::read_manifest();
  const qtest::Fixture *f = qtest::find_fixture(all, name);
  return f ? f->stream_path() : std::string("missing-fixture-") + name;
}

// ---------------------------------------------------------------------------
// Failed writes end the run with status 1 and name the file
// ---------------------------------------------------------------------------

struct Writer {
  const char *option;
  const char *first_file;  // the first file the pattern f%d gives for frame 0
};

class Failed_Writes : public testing::TestWithParam<Writer> {};

TEST_P(Failed_Writes, OnAFullDeviceEndWithStatus1) {
  qtest::Temp_Dir dir("quorvid-full");
  const std::string first = dir / GetParam().first_file;
  std::filesystem::create_symlink("/dev/full", first);
  Run_Result r = run_quorvid({"-b", stream("m2_intra"), "-q", GetParam().option, dir / "f%d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't write " + first + "\n");
}

// The file-size limit cuts the first file short: inside the first buffer
// load, at exactly one buffer load, and after a few of them.
TEST_P(Failed_Writes, PastTheFileSizeLimitEndWithStatus1) {
  qtest::Temp_Dir whole("quorvid-fsize");
  ASSERT_EQ(run_quorvid({"-b", stream("m2_intra"), "-q", GetParam().option, whole / "f%d"}).status,
            0);
  const long long size = qtest::file_size(whole / GetParam().first_file);
  ASSERT_GT(size, 4096);
  for (long long limit : {0LL, 100LL, 4096LL, 3 * 4096LL + 5}) {
    if (limit >= size) continue;
    qtest::Temp_Dir dir("quorvid-fsize");
    qtest::Run_Setup setup;
    setup.file_size_limit = limit;
    Run_Result r = qtest::run_quorvid_with(
        setup, {"-b", stream("m2_intra"), "-q", GetParam().option, dir / "f%d"});
    EXPECT_EQ(r.status, 1) << limit;
    EXPECT_EQ(r.err, "Couldn't write " + (dir / GetParam().first_file) + "\n") << limit;
    EXPECT_EQ(qtest::file_size(dir / GetParam().first_file), limit);
  }
}

// The planar Y file of a 176x144 picture is 25344 bytes: a limit above
// every file the run writes changes nothing.
TEST(Failed_Writes_Control, ALimitAboveEveryFileLetsTheRunSucceed) {
  qtest::Temp_Dir dir("quorvid-fsize");
  qtest::Run_Setup setup;
  setup.file_size_limit = 1 << 20;
  Run_Result r = qtest::run_quorvid_with(setup, {"-b", stream("m2_intra"), "-q", "-o3", dir / "f%d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qtest::list_files(dir.path()).size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Writers, Failed_Writes,
                         testing::Values(Writer{"-o0", "f0.Y"}, Writer{"-o1", "f0.SIF"},
                                         Writer{"-o2", "f0.tga"}, Writer{"-o3", "f0.ppm"},
                                         Writer{"-o6", "f0.png"}, Writer{"-o7", "f0.y4m"},
                                         Writer{"-o8", "f0.jpg"}),
                         [](const testing::TestParamInfo<Writer> &param_info) {
                           return std::string(param_info.param.option + 1);
                         });

struct Stdout_Case {
  const char *label;
  std::vector<std::string> args;  // "@" stands for a valid stream
  int status;                     // with standard output on /dev/full
  const char *err;
};

class Full_Standard_Output : public testing::TestWithParam<Stdout_Case> {};

TEST_P(Full_Standard_Output, FailsTheRunWithAMessageOnStandardError) {
  std::vector<std::string> args;
  for (const std::string &a : GetParam().args) args.push_back(a == "@" ? stream("m2_ipb") : a);
  qtest::Run_Setup setup;
  setup.stdout_path = "/dev/full";
  Run_Result r = qtest::run_quorvid_with(setup, args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.err, GetParam().err);
}

const char STDOUT_FAILED[] = "Couldn't write standard output\n";

INSTANTIATE_TEST_SUITE_P(
    Reports, Full_Standard_Output,
    testing::Values(Stdout_Case{"usage", {}, 1, STDOUT_FAILED},
                    Stdout_Case{"counting_report", {"-b", "@"}, 1, STDOUT_FAILED},
                    Stdout_Case{"headers", {"-b", "@", "-q", "-v4"}, 1, STDOUT_FAILED},
                    Stdout_Case{"trace", {"-b", "@", "-q", "-t"}, 1, STDOUT_FAILED},
                    Stdout_Case{"option_error", {"-b", "@", "-e"}, 1, STDOUT_FAILED},
                    // -q prints nothing there, so nothing fails
                    Stdout_Case{"quiet", {"-b", "@", "-q"}, 0, ""}),
    [](const testing::TestParamInfo<Stdout_Case> &param_info) { return std::string(param_info.param.label); });

// ---------------------------------------------------------------------------
// Both fields of an interlaced frame under one name
// ---------------------------------------------------------------------------

// Without %c the two field files would get the same name and the bottom
// field would replace the top one: the whole frame is written, as -f does.
TEST(Field_Names, APatternWithoutTheFieldCharacterWritesWholeFrames) {
  for (const char *type : {"-o0", "-o1", "-o3"}) {
    qtest::Temp_Dir plain("quorvid-fields"), framed("quorvid-fields");
    Run_Result a = run_quorvid({"-b", stream("m2_il_tff"), "-q", type, plain / "f%d"});
    Run_Result b = run_quorvid({"-b", stream("m2_il_tff"), "-q", "-f", type, framed / "f%d"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> names = qtest::list_files(framed.path());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(qtest::list_files(plain.path()), names) << type;
    for (const std::string &n : names) {
      std::string x, y;
      ASSERT_TRUE(qtest::read_file(plain / n, &x));
      ASSERT_TRUE(qtest::read_file(framed / n, &y));
      EXPECT_TRUE(x == y) << type << " " << n;
    }
  }
}

TEST(Field_Names, APatternWithTheFieldCharacterKeepsFieldFiles) {
  qtest::Temp_Dir dir("quorvid-fields");
  Run_Result r = run_quorvid({"-b", stream("m2_il_tff"), "-q", "-o0", dir / "f%d%c"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string top;
  ASSERT_TRUE(qtest::read_file(dir / "f0a.Y", &top));
  EXPECT_EQ(top.size(), 176u * 72u);
  EXPECT_GT(qtest::file_size(dir / "f0b.Y"), 0);
  EXPECT_EQ(qtest::file_size(dir / "f0f.Y"), -1);
}

// ---------------------------------------------------------------------------
// Output names that are an input file
// ---------------------------------------------------------------------------

struct Input_Alias {
  const char *label;
  void (*make)(const std::string &stream, const std::string &alias);
};

void same_name(const std::string &, const std::string &) {}
void hard_link(const std::string &stream, const std::string &alias) {
  std::filesystem::create_hard_link(stream, alias);
}
void symbolic_link(const std::string &stream, const std::string &alias) {
  std::filesystem::create_symlink(stream, alias);
}

class Output_Is_Input : public testing::TestWithParam<Input_Alias> {};

// The input is dir/in0.ppm; the output pattern dir/X%d gives dir/X0.ppm for
// the first frame, which is the input itself, or a link to it.
TEST_P(Output_Is_Input, IsRefusedAndTheInputStaysIntact) {
  qtest::Temp_Dir dir("quorvid-self");
  std::string original;
  ASSERT_TRUE(qtest::read_file(stream("m2_intra"), &original));
  const std::string input = dir / "in0.ppm";
  ASSERT_TRUE(qtest::write_file(input, original));
  const bool same = GetParam().make == same_name;
  const std::string prefix = same ? "in" : "alias";
  if (!same) GetParam().make(input, dir / "alias0.ppm");
  Run_Result r = run_quorvid({"-b", input, "-q", "-o3", dir / (prefix + "%d")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Couldn't create " + (dir / (prefix + "0.ppm")) + ": it is an input file\n");
  std::string after;
  ASSERT_TRUE(qtest::read_file(input, &after));
  EXPECT_TRUE(after == original);
}

INSTANTIATE_TEST_SUITE_P(Names, Output_Is_Input,
                         testing::Values(Input_Alias{"same_name", same_name},
                                         Input_Alias{"hard_link", hard_link},
                                         Input_Alias{"symbolic_link", symbolic_link}),
                         [](const testing::TestParamInfo<Input_Alias> &param_info) {
                           return std::string(param_info.param.label);
                         });

// A file of the same name as the input in another folder is not the input.
TEST(Output_Is_Input_Control, ACopyOfTheInputIsOverwritten) {
  qtest::Temp_Dir in("quorvid-self"), out("quorvid-self");
  std::string original;
  ASSERT_TRUE(qtest::read_file(stream("m2_intra"), &original));
  ASSERT_TRUE(qtest::write_file(in / "f0.ppm", original));
  ASSERT_TRUE(qtest::write_file(out / "f0.ppm", original));
  Run_Result r = run_quorvid({"-b", in / "f0.ppm", "-q", "-o3", out / "f%d"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string written;
  ASSERT_TRUE(qtest::read_file(out / "f0.ppm", &written));
  EXPECT_EQ(written.rfind("P6\n176 144\n255\n", 0), 0u);
}

}  // namespace
