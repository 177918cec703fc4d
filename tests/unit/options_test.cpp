// Command-line parsing: defaults, option letters, numbers, file names and
// the error exits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/quorvid.h"

namespace {

// The option globals point into the argument texts, so these outlive a parse.
std::vector<std::string> args;

// Puts the program name first, builds a null-ended argv over the strings and clears the options,
// so nothing carries over from an earlier case. The next call replaces args, so option names must
// be checked before parsing again.
void parse(std::vector<std::string> given) {
  args = given;
  args.insert(args.begin(), "quorvid");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Clear_Options();
  testing::internal::CaptureStdout();
  Process_Options((int)args.size(), argv.data());
  testing::internal::GetCapturedStdout();
}

// Output_Type 9 matches no writer, so without -o Write_Frame produces no files.
TEST(Options, DefaultsAfterAMainBitstream) {
  parse({"-b", "in.m2v"});
  EXPECT_EQ(Main_Bitstream_Flag, 1);
  EXPECT_STREQ(Main_Bitstream_Filename, "in.m2v");
  EXPECT_EQ(Output_Type, 9);
  EXPECT_STREQ(Output_Picture_Filename, "");
  EXPECT_EQ(Verbose_Flag, 0);
  EXPECT_EQ(Two_Streams, 0);
  EXPECT_STREQ(Enhancement_Layer_Bitstream_Filename, " ");
}

TEST(Options, LettersAreCaseInsensitiveAndNumbersFollowThem) {
  // A number is read from the rest of the same argument: "-v" alone gives 0, "-v3x" stops at the x
  // and gives 3, and "-v 4" is a single argument whose space is skipped.
  struct Case {
    std::vector<std::string> args;
    int verbose, output;
  } cases[] = {
      {{"-B", "x", "-V2"}, 2, 9},
      {{"-b", "x", "-v"}, 0, 9},
      {{"-b", "x", "-v3x"}, 3, 9},
      {{"-b", "x", "-v 4"}, 4, 9},
      {{"-b", "x", "-o3", "out%d"}, 0, 3},
      {{"-b", "x", "-O0", "out%d%c"}, 0, 0},
      {{"-b", "x", "-o4"}, 0, 4},
      {{"-b", "x", "-v2", "-u"}, 2, 9},  // -u leaves the verbose level alone
  };
  for (const Case &c : cases) {
    parse(c.args);
    EXPECT_EQ(Verbose_Flag, c.verbose);
    EXPECT_EQ(Output_Type, c.output);
  }
}

TEST(Options, FlagsAndNames) {
  // The last word belongs to no option; parsing must still return with the earlier values in
  // place.
  parse({"-b", "base", "-e", "enh", "-f", "-g", "-q", "-r", "-t", "-x", "sub", "-l", "low%d", "stray"});
  EXPECT_EQ(Two_Streams, 1);
  EXPECT_STREQ(Enhancement_Layer_Bitstream_Filename, "enh");
  EXPECT_EQ(Frame_Store_Flag, 1);
  EXPECT_EQ(Big_Picture_Flag, 1);
  EXPECT_EQ(Quiet_Flag, 1);
  EXPECT_EQ(Reference_IDCT_Flag, 1);
  EXPECT_EQ(Trace_Flag, 1);
  EXPECT_EQ(Ersatz_Flag, 1);
  EXPECT_STREQ(Substitute_Picture_Filename, "sub");
  EXPECT_STREQ(Lower_Layer_Picture_Filename, "low%d");
}

TEST(Options, MissingMainBitstreamNameGoesOn) {
  // The argv is built by hand because parse() discards the captured output checked here. It has no
  // closing null, so the count of 2 alone marks the end.
  args = {"quorvid", "-b"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  Clear_Options();
  testing::internal::CaptureStdout();
  Process_Options(2, argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: -b must be followed the main bitstream filename\n");
  EXPECT_EQ(Main_Bitstream_Flag, 1);
  EXPECT_STREQ(Main_Bitstream_Filename, " ");
}

// Body of the death test's child process. Reaching exit(0) means the parser accepted the words,
// which sets those rows apart from the ones expecting 255.
void run(std::vector<std::string> words) {
  words.insert(words.begin(), "quorvid");
  std::vector<char *> argv;
  for (auto &a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  Clear_Options();
  Process_Options((int)words.size(), argv.data());
  fflush(stdout);
  exit(0);
}

TEST(OptionsDeathTest, ErrorsExitWithTheirMessages) {
  // The text is a regular expression searched for in stderr, so an empty one checks the status
  // alone. An exit status keeps eight bits, so exit(-1) is seen as 255.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *stderr_text;
  } cases[] = {
      {{"-b", "x", "-z"}, 255, "undefined option -z ignored. Exiting program\n"},
      {{"-b", "x", "-"}, 255, "undefined option -"},
      {{"-b", "x", "-e"}, 255, ""},
      {{"-b", "x", "-l"}, 255, ""},
      {{"-b", "x", "-x", "-q"}, 255, ""},
      {{"-b", "x", "-o", "-q"}, 255, ""},
      {{"-b", "x", "-o0", "out%s"}, 255, ""},
      {{"-b", "x", "-o0", "out%d%d"}, 255, ""},
      {{"-b", "x", "-o0", "out%n"}, 255, ""},
      {{"-b", "x", "-o0", "out%c%d"}, 255, ""},
      {{"-b", "x", "-x", "sub%s"}, 255, ""},
      {{"-b", "x", "-l", "low%p"}, 255, ""},
      {{"-b", "x", "-g", "-x", "any%s.yuv"}, 0, ""},  // -g: the name is a plain file
      {{"-b", "x", "-c3", "file"}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EXIT(run(c.args), testing::ExitedWithCode(c.status), c.stderr_text);
  }
}

TEST(Options, PrintBitsPrintsLeadingBits) {
  testing::internal::CaptureStdout();
  // 0x5 in four bits is 0101; a length of 2 prints its top two bits, 01, not the low ones.
  Print_Bits(0x5, 4, 4);
  Print_Bits(0x5, 4, 2);
  Print_Bits(0x1, 11, 11);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "0101" "01" "00000000001");
}

}  // namespace
