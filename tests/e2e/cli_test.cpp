// The program as a user meets it on the command line: usage text, option
// errors, input-file errors, the counting report and output patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "picture.h"

namespace {

using qtest::Run_Result;
using qtest::run_quorvid;

// The manifest is read on the first call and kept for the rest of the process, so the parameter
// generators and the tests below work from one and the same list.
const std::vector<qtest::Fixture> &fixtures() {
  static const std::vector<qtest::Fixture> all = qtest::read_manifest();
  return all;
}

// An unknown name gives a path such as "missing-fixture-m2_ipb" instead of a null dereference, so
// the program's own output then tells which fixture the manifest lacks.
std::string stream(const char *name) {
  const qtest::Fixture *f = qtest::find_fixture(fixtures(), name);
  return f ? f->stream_path() : std::string("missing-fixture-") + name;
}

// Sanitizer reports go to standard error. UndefinedBehaviorSanitizer by default prints its
// "runtime error:" line and lets the program run on, so the exit status alone would not show it.
// In a build without sanitizers this finds nothing, and the checks that use it pass.
bool sanitizer_complained(const Run_Result &r) {
  return r.err.find("Sanitizer") != std::string::npos ||
         r.err.find("runtime error:") != std::string::npos;
}

// Compared byte for byte, including the line of blanks near the end. The version line is not part
// of it: the test below puts it in front.
const char USAGE[] =
    "Usage:  quorvid {options}\n"
    "Options: -b  file  main bitstream (base or spatial enhancement layer)\n"
    "         -cn file  conformance report (n: level)\n"
    "         -e  file  enhancement layer bitstream (SNR or Data Partitioning)\n"
    "         -f        store/display interlaced video in frame format\n"
    "         -g        concatenated file format for substitution method (-x)\n"
    "         -in file  information & statistics report  (n: level)\n"
    "         -l  file  file name pattern for lower layer sequence\n"
    "                   (for spatial scalability)\n"
    "         -on file  output format (0:YUV 1:SIF 2:TGA 3:PPM 4:X11 5:X11HiQ)\n"
    "         -q        disable warnings to stderr\n"
    "         -r        use double precision reference IDCT\n"
    "         -t        enable low level tracing to stdout\n"
    "         -u  file  print user_data to stdio or file\n"
    "         -vn       verbose output (n: level)\n"
    "         -x  file  filename pattern of picture substitution sequence\n"
    "\n"
    "File patterns:  for sequential filenames, \"printf\" style, e.g. rec%d\n"
    "                 or rec%d%c for fieldwise storage\n"
    "Levels:        0:none 1:sequence 2:picture 3:slice 4:macroblock 5:block\n"
    "\n"
    "Example:       quorvid -b bitstream.mpg -f -r -o0 rec%d\n"
    "         \n"
    "\n";

// A run without arguments counts as a request for help: status 0 and the text on standard output,
// unlike the option errors below, which end with 255.
TEST(Usage, NoArgumentsPrintsVersionAndUsage) {
  Run_Result r = run_quorvid({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("\nquorvid V1.2a, 96/07/19, quorvid developers\n") + USAGE);
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Option errors: status 255
// ---------------------------------------------------------------------------

struct Option_Error {
  // Becomes the last part of the test's name, so it has to be unique among the rows and made of
  // letters, digits and underscores, as googletest demands.
  const char *label;
  std::vector<std::string> args;  // "@" stands for a valid stream
  const char *out;                // expected standard output
  const char *err;                // expected standard error
};

class Option_Errors : public testing::TestWithParam<Option_Error> {};

// Each row runs in a fresh, empty working directory. The listing at the end therefore shows that
// the program gave up before it created any file, even one with a relative name.
TEST_P(Option_Errors, PrintTheMessageAndExit255) {
  std::vector<std::string> args;
  // Only an argument that is exactly "@" is replaced. The path of the stream comes from the
  // manifest at run time, so the table cannot hold it.
  for (const std::string &a : GetParam().args) args.push_back(a == "@" ? stream("m2_intra") : a);
  qtest::Temp_Dir cwd("quorvid-cli");
  Run_Result r = run_quorvid(args, cwd.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_TRUE(qtest::list_files(cwd.path()).empty());
}

// The rows fix the output stream as well as the text: messages about undefined options are
// expected on standard error, the others on standard output. In the last row, printf's rule that
// the value 0 with precision 0 prints no characters makes "%.0d" an empty name for frame 0, though
// the pattern itself is not empty.
INSTANTIATE_TEST_SUITE_P(
    Cli, Option_Errors,
    testing::Values(
        Option_Error{"undefined", {"-b", "@", "-z"}, "", "undefined option -z ignored. Exiting program\n"},
        Option_Error{"undefined_first", {"-k", "-b", "@"}, "",
                     "undefined option -k ignored. Exiting program\n"},
        Option_Error{"e_last", {"-b", "@", "-e"}, "ERROR: -e must be followed by filename\n", ""},
        Option_Error{"e_before_option", {"-b", "@", "-e", "-q"},
                     "ERROR: -e must be followed by filename\n", ""},
        Option_Error{"l_last", {"-b", "@", "-l"}, "ERROR: -l must be followed by filename\n", ""},
        Option_Error{"o_last", {"-b", "@", "-o0"}, "ERROR: -o must be followed by filename\n", ""},
        Option_Error{"o_before_option", {"-b", "@", "-o", "-q"},
                     "ERROR: -o must be followed by filename\n", ""},
        Option_Error{"x_last", {"-b", "@", "-x"}, "ERROR: -x must be followed by filename\n", ""},
        // a lone "-" names no option letter: it is shown as given
        Option_Error{"lone_dash", {"-b", "@", "-"}, "", "undefined option - ignored. Exiting program\n"},
        // patterns that give the first frame no name at all (only the extension)
        Option_Error{"empty_pattern", {"-b", "@", "-o3", ""},
                     "ERROR: -o file name pattern \"\" gives an empty file name\n", ""},
        Option_Error{"pattern_empty_for_0", {"-b", "@", "-o0", "%.0d"},
                     "ERROR: -o file name pattern \"%.0d\" gives an empty file name\n", ""}),
    [](const testing::TestParamInfo<Option_Error> &param_info) { return std::string(param_info.param.label); });

// Option numbers far beyond the range of int are read without overflow
// (the build under UndefinedBehaviorSanitizer reports any): the output type
// saturates to one that writes nothing, the verbose level to the highest.
TEST(Option_Numbers, ThatOverflowAreReadWithoutUndefinedBehaviour) {
  // Twenty nines exceed even a 64-bit integer (about 9.2e18), so the number overflows whatever
  // width it is read with. Both signs are tried, because each saturates at its own end of the
  // range.
  for (const char *type : {"-o99999999999999999999", "-o-99999999999999999999"}) {
    qtest::Temp_Dir cwd("quorvid-cli");
    Run_Result r = run_quorvid({"-b", stream("m2_intra"), "-q", type, "f%d"}, cwd.path());
    EXPECT_EQ(r.status, 0) << type << r.err;
    EXPECT_FALSE(sanitizer_complained(r)) << r.err;
    EXPECT_TRUE(qtest::list_files(cwd.path()).empty()) << type;
  }
  Run_Result big = run_quorvid({"-b", stream("m2_intra"), "-q", "-v99999999999999999999"});
  // 2147483647 is the largest 32-bit int, the value a saturating read of the longer number arrives
  // at. Equal output from both runs is the evidence that it did.
  Run_Result top = run_quorvid({"-b", stream("m2_intra"), "-q", "-v2147483647"});
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_FALSE(sanitizer_complained(big)) << big.err;
  EXPECT_EQ(big.out, top.out);
  // Two empty outputs would also be equal, so the comparison above means something only if the
  // verbose run printed something.
  EXPECT_FALSE(big.out.empty());
}

// ---------------------------------------------------------------------------
// Input-file errors: status 1
// ---------------------------------------------------------------------------

TEST(Input_Errors, NoMainBitstream) {
  // Both messages appear: the complaint about the missing option on standard output, then the
  // failed opening on standard error.
  Run_Result r = run_quorvid({"-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "There must be a main bitstream specified (-b filename)\n");
  // Three spaces stand where MissingFile expects a space, the path and a space, so a single blank
  // is left in the place of the name.
  EXPECT_EQ(r.err, "Base layer input file   not found\n");
}

// Unlike -e, -l, -o and -x without a name, which end with 255, this reports the option and still
// goes on to the failed opening, so the status is 1.
TEST(Input_Errors, DashBWithoutName) {
  Run_Result r = run_quorvid({"-q", "-b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: -b must be followed the main bitstream filename\n");
  EXPECT_EQ(r.err, "Base layer input file   not found\n");
}

// The directory has just been made and is empty, so the path cannot exist. With -b given properly,
// standard output stays empty.
TEST(Input_Errors, MissingFile) {
  qtest::Temp_Dir dir("quorvid-cli");
  std::string path = dir / "no-such-stream.m2v";
  Run_Result r = run_quorvid({"-b", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Base layer input file " + path + " not found\n");
}

struct Bad_Input {
  const char *label;
  // The whole content of the input file. It may hold zero bytes, so rows that contain them pass an
  // explicit length; built from the literal alone, the string would end at the first zero.
  std::string bytes;
  const char *err;
};

class Bad_Inputs : public testing::TestWithParam<Bad_Input> {};

// Input and output pattern share one directory, so a listing of just "input" proves that no
// picture file was created for a refused stream.
TEST_P(Bad_Inputs, AreRefused) {
  qtest::Temp_Dir dir("quorvid-cli");
  std::string path = dir / "input";
  // Without this stop, a failed write would turn the case into a test of the missing-file error,
  // which also has status 1.
  ASSERT_TRUE(qtest::write_file(path, GetParam().bytes));
  Run_Result r = run_quorvid({"-b", path, "-o0", dir / "f%d%c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_FALSE(sanitizer_complained(r));
  EXPECT_EQ(qtest::list_files(dir.path()), std::vector<std::string>{"input"});
}

const char TS[] = "Decoder currently does not parse transport streams\n";
const char UNKNOWN[] = "Unable to recognize stream type\n";

// Two equal packets of 188 bytes, the packet size of MPEG transport streams, so the sync byte 0x47
// stands at offsets 0 and 188, as in a real stream.
std::string transport_packet() {
  std::string p(188, '\xff');
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x00;
  p[3] = 0x10;
  return p + p;
}

// Finding a start code is not enough: when the first one is 00, b7 or c0 the stream is still
// unknown. The second row holds the sequence header code b3, yet its leading 0x47 decides.
INSTANTIATE_TEST_SUITE_P(
    Cli, Bad_Inputs,
    testing::Values(
        Bad_Input{"transport_stream", transport_packet(), TS},
        // the sync byte alone is enough, whatever follows it
        Bad_Input{"sync_byte_then_sequence_header", std::string("\x47\x00\x00\x01\xb3", 5), TS},
        Bad_Input{"empty", "", UNKNOWN},
        Bad_Input{"text", "this is not a video stream at all\n", UNKNOWN},
        Bad_Input{"zeros", std::string(5000, '\0'), UNKNOWN},
        Bad_Input{"picture_start_code_first", std::string("\x00\x00\x01\x00\x12\x34", 6), UNKNOWN},
        Bad_Input{"sequence_end_code_first", std::string("\x00\x00\x01\xb7", 4), UNKNOWN},
        Bad_Input{"other_packet_first", std::string("\x00\x00\x01\xc0\x00\x00", 6), UNKNOWN}),
    [](const testing::TestParamInfo<Bad_Input> &param_info) { return std::string(param_info.param.label); });

// Junk before the first sequence header: recognised by its first start code,
// then decoded from byte 0 exactly as the clean stream.
TEST(Input, JunkBeforeTheSequenceHeaderIsAccepted) {
  const qtest::Fixture *fx = qtest::find_fixture(fixtures(), "m2_intra");
  ASSERT_NE(fx, nullptr);
  std::string clean;
  ASSERT_TRUE(qtest::read_file(fx->stream_path(), &clean));
  qtest::Temp_Dir dir("quorvid-cli");
  std::string path = dir / "junk.m2v";
  // Twenty bytes, none of them zero, so the junk cannot hold or complete a start code. It moves
  // the whole stream by 20 bytes, which also changes where its headers fall in any fixed-size
  // read.
  std::string junk = "JUNK JUNK JUNK \x01\x02\x03\xff\xfe";
  ASSERT_TRUE(qtest::write_file(path, junk + clean));
  qtest::Temp_Dir out_junk("quorvid-cli"), out_clean("quorvid-cli");
  Run_Result r = run_quorvid({"-b", path, "-o0", out_junk / "f%d%c"});
  Run_Result c = run_quorvid({"-b", fx->stream_path(), "-o0", out_clean / "f%d%c"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error is left out of the comparison, because the saving messages name files in two
  // different directories.
  EXPECT_EQ(r.out, c.out);
  std::vector<std::string> names = qtest::list_files(out_clean.path());
  EXPECT_EQ(qtest::list_files(out_junk.path()), names);
  // Three plane files for each written frame: the five sampled frames of this stream make 15.
  // Without this count, two runs that both wrote nothing would pass.
  EXPECT_EQ(names.size(), 3 * fx->written.size());
  for (const std::string &n : names) {
    std::string a, b;
    ASSERT_TRUE(qtest::read_file(out_junk / n, &a));
    ASSERT_TRUE(qtest::read_file(out_clean / n, &b));
    // Written as a plain truth test so that a difference prints the file's name and not the binary
    // content of both strings.
    EXPECT_TRUE(a == b) << n;
  }
}

// ---------------------------------------------------------------------------
// The counting report
// ---------------------------------------------------------------------------

class Counting_Report : public testing::TestWithParam<qtest::Fixture> {};

// The list of picture types and the manifest's frame count are two separate records of the same
// stream. They must agree first, since the expected report is built from the list.
TEST_P(Counting_Report, MatchesThePictureTypesOfTheStream) {
  const qtest::Fixture &fx = GetParam();
  std::string types = qtest::read_picture_types(fx.name);
  ASSERT_EQ(types.size(), static_cast<size_t>(fx.frames));
  qtest::Temp_Dir cwd("quorvid-cli");
  Run_Result r = run_quorvid({"-b", fx.stream_path()}, cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, qtest::counting_report(types));
  // no -o: nothing is written, nothing is reported as saved
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(qtest::list_files(cwd.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Counting_Report, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<qtest::Fixture> &param_info) {
                           // The fixture's name becomes the test's name, so manifest names must be
                           // unique and free of characters that googletest refuses, such as
                           // dashes.
                           return param_info.param.name;
                         });

// The report is spelled out here instead of being built by counting_report, so a mistake in that
// helper cannot hide here. The count of I-pictures adds up as 0, then 7 to 43 in steps of 6: 1 + 7
// = 8.
TEST(Counting_Report_Known, MainStreamFigures) {
  // m2_ipb: 48 frames in groups of 8, I-pictures at 0, 7, 13, ..., 43.
  Run_Result r = run_quorvid({"-b", stream("m2_ipb")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Found 48 frames\nFirst I frame 0, last I frame 43 (8 total)\n");
}

TEST(Options, QuietSuppressesTheCountingReportAndSavingMessages) {
  qtest::Temp_Dir dir("quorvid-cli");
  Run_Result r = run_quorvid({"-b", stream("m2_intra"), "-q", "-o0", dir / "f%d%c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Quiet must silence the messages but not the work, so files are still expected.
  EXPECT_FALSE(qtest::list_files(dir.path()).empty());
}

// Each letter is checked by its effect: -B by the successful run, -Q by the empty standard output,
// where the counting report would otherwise stand, and -O0 by the files, 5 frames times 3 planes =
// 15.
TEST(Options, LettersAreCaseInsensitive) {
  qtest::Temp_Dir dir("quorvid-cli");
  Run_Result r = run_quorvid({"-B", stream("m2_intra"), "-Q", "-O0", dir / "f%d%c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qtest::list_files(dir.path()).size(), 15u);
}

// The expected text follows the order of writing, frame by frame and Y, U, V within a frame. A
// directory listing could not show this order, because sorted names put .Y last.
TEST(Options, SavingMessagesNameEveryFileInWritingOrder) {
  const qtest::Fixture *fx = qtest::find_fixture(fixtures(), "m2_intra");
  ASSERT_NE(fx, nullptr);
  qtest::Temp_Dir dir("quorvid-cli");
  Run_Result r = run_quorvid({"-b", fx->stream_path(), "-o0", dir / "f%d%c"});
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (int d : fx->written)
    for (const char *ext : {".Y", ".U", ".V"})
      want += "saving " + (dir / qtest::numbered("f", d, 'f')) + ext + "\n";
  EXPECT_EQ(r.err, want);
}

// The surplus words "report.txt" and "stray" cause no error, and the -b after them still takes
// effect. With -q the counting report is absent, so the two messages are the entire output, in the
// order of their options.
TEST(Options, NotCompiledOptionsOnlyPrintAMessage) {
  qtest::Temp_Dir cwd("quorvid-cli");
  Run_Result r = run_quorvid({"-c3", "report.txt", "-i2", "-q", "stray", "-b", stream("m2_intra")},
                             cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "This program not compiled for Verify_Flag option\n"
            "WARNING: This program not compiled for -i option\n");
  EXPECT_TRUE(qtest::list_files(cwd.path()).empty());
}

// These types need no file name pattern, whereas -o0 as the last argument is an error in the table
// above.
TEST(Options, DisplayOutputTypesWriteNothing) {
  for (const char *type : {"-o4", "-o5"}) {
    qtest::Temp_Dir cwd("quorvid-cli");
    Run_Result r = run_quorvid({"-b", stream("m2_intra"), type, "-q"}, cwd.path());
    EXPECT_EQ(r.status, 0) << type << r.err;
    EXPECT_EQ(r.err, "") << type;
    EXPECT_TRUE(qtest::list_files(cwd.path()).empty()) << type;
  }
}

// ---------------------------------------------------------------------------
// Output file name patterns
// ---------------------------------------------------------------------------

class Bad_Patterns : public testing::TestWithParam<const char *> {};

// A pattern is formatted with an int and a char; any other conversion would
// read arguments that are not there, so it is refused before anything is read.
TEST_P(Bad_Patterns, AreRefusedWithStatus255) {
  qtest::Temp_Dir dir("quorvid-cli");
  // The directory becomes part of the pattern, so its path must not contain a percent sign, or the
  // case would test something else.
  Run_Result r = run_quorvid({"-b", stream("m2_intra"), "-q", "-o0", dir / GetParam()});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // The wording and the stream of the message are left open; it is enough that one of the two
  // outputs is not empty.
  EXPECT_FALSE(r.out.empty() && r.err.empty()) << "refused without a message";
  EXPECT_FALSE(sanitizer_complained(r));
  EXPECT_TRUE(qtest::list_files(dir.path()).empty());
}

// Beyond the wrong types, some rows use valid conversions wrongly: "f%d%d" asks for a second int,
// "f%c%d" reverses the order, and "f%*d" takes an additional int for the width.
INSTANTIATE_TEST_SUITE_P(Cli, Bad_Patterns,
                         testing::Values("f%s", "f%n", "f%d%d", "f%c%d", "f%d%c%d", "f%f",
                                         "f%p", "f%ld", "f%d%s", "f%*d"),
                         [](const testing::TestParamInfo<const char *> &param_info) {
                           // The patterns hold characters that googletest refuses in names, so the
                           // row's index is used. Inserting a row renumbers those after it.
                           return "pattern" + std::to_string(param_info.index);
                         });

struct Good_Pattern {
  const char *pattern;
  // Must be in sorted order, because the test compares it with the directory listing as a whole
  // vector. planes_of takes care of that.
  std::vector<std::string> files;  // files written for m2_intra (frames 0,1,2,3,5)
};

class Good_Patterns : public testing::TestWithParam<Good_Pattern> {};

TEST_P(Good_Patterns, NameTheFiles) {
  qtest::Temp_Dir dir("quorvid-cli");
  Run_Result r = run_quorvid({"-b", stream("m2_intra"), "-q", "-o0", dir / GetParam().pattern});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qtest::list_files(dir.path()), GetParam().files);
}

// Turns base names into the three plane files of each: "n0" gives n0.U, n0.V and n0.Y. Sorting the
// result makes the order of the bases irrelevant.
std::vector<std::string> planes_of(std::vector<std::string> bases) {
  std::vector<std::string> files;
  for (const std::string &b : bases)
    for (const char *ext : {".U", ".V", ".Y"}) files.push_back(b + ext);
  std::sort(files.begin(), files.end());
  return files;
}

// In "pct%%%d" the first two percent signs print one, and the rest prints the number, so frame 2
// becomes "pct%2". With "same", the 15 planes of the five frames end up in just three files.
INSTANTIATE_TEST_SUITE_P(
    Cli, Good_Patterns,
    testing::Values(Good_Pattern{"f%d%c", planes_of({"f0f", "f1f", "f2f", "f3f", "f5f"})},
                    Good_Pattern{"n%d", planes_of({"n0", "n1", "n2", "n3", "n5"})},
                    Good_Pattern{"w%03d_%c", planes_of({"w000_f", "w001_f", "w002_f", "w003_f",
                                                        "w005_f"})},
                    Good_Pattern{"pct%%%d", planes_of({"pct%0", "pct%1", "pct%2", "pct%3",
                                                       "pct%5"})},
                    // neither conversion: every frame lands in the same files
                    Good_Pattern{"same", planes_of({"same"})}),
    [](const testing::TestParamInfo<Good_Pattern> &param_info) {
      return "pattern" + std::to_string(param_info.index);
    });

}  // namespace
