// The bit-level trace (-t) of whole streams: every line is one of the
// trace texts of the slice, macroblock, motion vector and block layers, the
// bits it shows are as many as its element has, and the elements appear.
// std::regex as GCC 12 instantiates it trips a false -Wmaybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "run_tool.h"

namespace {

// The name is the key under which classify() counts a line, and must_see refers to it, so both
// spellings have to agree.
struct Form {
  const char *name;
  std::regex pattern;
};

// The table is a function-local static, so the expressions are compiled once and reused for every
// line of every stream. A pattern has to cover a whole line: in "increment", any number of the two
// 11-bit codes, each followed by a blank, may stand before a last code of 1 or of 3 to 11 bits.
const std::vector<Form> &forms() {
  static const std::vector<Form> f = {
      {"frame", std::regex(R"(frame \d+, MB \d+)")},
      {"increment", std::regex(R"(macroblock_address_increment \(((00000001111|00000001000) )*(1|[01]{3,11})\): \d+)")},
      {"type I", std::regex(R"(macroblock_type\(I\) \((1\): Intra \(1\)|01\): Intra, Quant \(17\)))")},
      {"type P/B", std::regex(R"(macroblock_type\((P|B)\) \([01]{1,6}\): (No MC, Coded|Bwd, Not Coded|Bwd, Coded|Fwd, Not Coded|Fwd, Coded|Interp, Not Coded|Interp, Coded|Intra|Intra, Quant|No MC, Coded, Quant|Bwd, Coded, Quant|Fwd, Coded, Quant|Interp, Coded, Quant) \(\d+\))")},
      {"cbp", std::regex(R"(coded_block_pattern_420 \([01]{3,9}\): [01]{6} \(\d+\))")},
      {"cbp 4:2:2", std::regex(R"(coded_block_pattern_1: [01]{2} \(\d+\))")},
      {"quantiser", std::regex(R"(quantiser_scale_code \([01]{5}\): \d+)")},
      {"frame motion", std::regex(R"(frame_motion_type \([01]{2}\): (Field|Frame|Dual_Prime|Invalid))")},
      {"dct type", std::regex(R"(dct_type \([01]\): (Field|Frame))")},
      {"field select", std::regex(R"(motion_vertical_field_select\[[01]?\]\[[01]\] \([01]\): [01])")},
      {"motion code", std::regex(R"(motion_code \(([01]{1,10}[01]|0)\): -?\d+)")},
      {"residual", std::regex(R"(motion_residual \([01]+\): \d+)")},
      {"pmv", std::regex(R"(PMV = -?\d+,-?\d+)")},
      {"block", std::regex(R"(DCT\(\d+\)[in]:( \([01]+( [01]{6} [01]{12})?\): \d+/-?\d+)* \([01]+\): EOB)")},
  };
  return f;
}

// Counts the lines of each form; a form that never matched has no entry in the result. An
// unmatched line fails the running test without stopping it.
std::map<std::string, int> classify(const std::string &trace) {
  std::map<std::string, int> seen;
  std::istringstream in(trace);
  std::string line;
  int unknown = 0;
  while (std::getline(in, line)) {
    bool matched = false;
    for (const Form &f : forms())
      if (std::regex_match(line, f.pattern)) {
        seen[f.name]++;
        matched = true;
        // Leaving at the first match counts a line once, so the order of forms() would decide if
        // two patterns fitted.
        break;
      }
    // The && advances unknown for unmatched lines only: the first five are printed, and later ones
    // add no further output to a test that has already failed.
    if (!matched && unknown++ < 5) ADD_FAILURE() << "unexpected trace line: " << line;
  }
  return seen;
}

TEST(Trace, EveryLineIsATraceText) {
  // must_see names just the forms expected of that stream; classify() still holds its lines to the
  // full table.
  struct Case {
    const char *stream;
    std::vector<std::string> must_see;
  } cases[] = {
      {"m2_ipb.m2v", {"frame", "increment", "type I", "type P/B", "cbp", "motion code", "pmv", "block"}},
      {"m2_il_tff.m2v", {"frame motion", "dct type", "field select", "residual"}},
      {"m2_422_ipb.m2v", {"cbp 4:2:2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stream);
    const Tool_Run r = run_tool({"-b", std::string(QUORVID_FIXTURES) + "/" + c.stream, "-t", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto seen = classify(r.out);
    // seen is const, so operator[], which may insert, is not available; a missing name counts as 0
    // and fails here.
    for (const std::string &name : c.must_see) EXPECT_GT(seen.count(name) ? seen.at(name) : 0, 0) << name;
  }
}

}  // namespace
