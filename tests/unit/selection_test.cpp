// The choice of pictures to decode, checked by simulating the frame stores:
// whatever the plan skips, every frame written must be the frame a decode of
// every picture writes under the same number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/quorvid.h"

namespace {

// A stream in coding order: one character per frame, 'I', 'P', 'B', 'D';
// '|' starts a new sequence; "ip" after a letter pair marks a field pair
// whose second field has the second type (written as e.g. "Ip" = I then P).
std::vector<Picture_Record> parse(const std::string &text) {
  std::vector<Picture_Record> out;
  int sequence = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ' ') continue;
    if (c == '|') {
      sequence++;
      continue;
    }
    auto type = [](char ch) {
      switch (ch) {
        case 'I': case 'i': return PCT_I;
        case 'P': case 'p': return PCT_P;
        case 'B': case 'b': return PCT_B;
        default: return PCT_D;
      }
    };
    if (c >= 'a' && c <= 'z') {
      // second field of the frame before
      out.back().second_field_type = type(c);
      out.back().picture_structure = PS_TOP_FIELD;
      continue;
    }
    out.push_back({type(c), 0, PS_FRAME, sequence});
  }
  return out;
}

// Usual encoder output: an I-picture every `gop` frames, anchors every
// `m` frames, the B-pictures of each anchor sent after it.
std::string gop_stream(int n, int gop, int m) {
  std::string s;
  int display = 0;
  while (display < n) {
    // one anchor then up to m-1 B-pictures displayed before it
    int anchor = std::min(display + m - 1, n - 1);
    if (display == 0) anchor = 0;
    s += (anchor % gop == 0) ? 'I' : 'P';
    for (int b = display; b < anchor; b++) s += 'B';
    display = anchor + 1;
  }
  return s;
}

using Written = std::map<int, uint64_t>;

uint64_t mix(uint64_t a, uint64_t b) { return (a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2))) * 0xff51afd7ed558ccdULL; }

// Runs the stores over the stream, decoding where decode[] says so, and
// returns the frames written, by number, as content hashes.
Written simulate(const std::vector<Picture_Record> &recs, const std::vector<unsigned char> &decode,
                 const int targets[6], int *decoded_count) {
  Written written;
  const uint64_t grey = 1;
  uint64_t fwd = grey, bwd = grey, aux = grey;
  int count = 0;
  const int n = (int)recs.size();
  for (int i = 0; i < n; i++) {
    const bool first = i == 0 || recs[i].sequence != recs[i - 1].sequence;
    if (first) fwd = bwd = aux = grey;
    if (decode[i]) {
      count++;
      const Picture_Record &r = recs[i];
      if (r.picture_coding_type == PCT_B) {
        aux = mix(mix(i, fwd), bwd);
      } else {
        std::swap(fwd, bwd);
        const bool intra = (r.picture_coding_type == PCT_I || r.picture_coding_type == PCT_D) &&
                           (r.second_field_type == 0 || r.second_field_type == PCT_I);
        bwd = intra ? mix(i, 0) : mix(i, fwd);
      }
      const bool target = std::find(targets, targets + 6, i) != targets + 6;
      if (target && !first) written[i - 1] = (r.picture_coding_type == PCT_B) ? aux : fwd;
    }
    const bool last = i + 1 == n || recs[i + 1].sequence != recs[i].sequence;
    if (last) written[i] = bwd;
  }
  if (decoded_count) *decoded_count = count;
  return written;
}

struct Outcome {
  std::vector<int> numbers;
  int decoded;
};

Outcome check(const std::string &stream) {
  const std::vector<Picture_Record> recs = parse(stream);
  const int n = (int)recs.size();
  int targets[6] = {1, n / 5, 2 * n / 5, n >= 1 ? (3 * n - 1) / 5 : 0, 4 * n / 5, n};
  std::vector<unsigned char> plan(n), all(n, 1);
  Plan_Decoding(recs.data(), n, targets, plan.data());
  int decoded = 0;
  const Written got = simulate(recs, plan, targets, &decoded);
  const Written want = simulate(recs, all, targets, nullptr);
  EXPECT_EQ(got, want) << "stream " << stream;
  Outcome o{{}, decoded};
  for (auto &[k, v] : got) o.numbers.push_back(k);
  return o;
}

TEST(Selection, WorkedCasesKeepTheirWrittenNumbers) {
  struct Case {
    std::string stream;
    std::vector<int> numbers;
  } cases[] = {
      {gop_stream(100, 12, 1), {0, 19, 39, 58, 79, 99}},
      {gop_stream(100, 20, 1), {0, 19, 39, 58, 79, 99}},
      {gop_stream(100, 12, 3), {0, 19, 39, 58, 79, 99}},
      {gop_stream(15, 12, 1), {0, 2, 5, 7, 11, 14}},
      {gop_stream(5, 12, 1), {0, 1, 3, 4}},
      {gop_stream(3, 12, 1), {0, 1, 2}},
      {"I", {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(check(c.stream).numbers, c.numbers);
  }
}

TEST(Selection, EveryWrittenFrameMatchesAFullDecode) {
  const char *streams[] = {
      "IPBBPBBPBBIBBPBBPBBPBBIBBPBBPBB",      // open GOPs: B after I refers across
      "IPBBPBBIPBBPBBPBBIPBBPBB",             // closed GOPs
      "IBBPBBPBBPBBIBBPBBPBBPBBIBB",          // leading B-pictures
      "IIIIIIIIIIIIIIIIIIII",                 // I-pictures only
      "PPPPPPPPPPPPPPPP",                     // no I-picture at all
      "IpPpPpBbBbPpBbBbIpBbBbPpBbBb",         // field pairs, I/P first frame
      "IiPpBbBbPpBbBbPpIiBbBbPpBbBbPp",       // field pairs
      "IPBBPBBPBB|IPBBPBBPBBPBB|IPPP",        // three sequences
      "IPBBPBBPBBIBB|PPPPIPBB",               // a sequence that starts with P
      "DDDDDDDDDD",                           // D-pictures only
      "IPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPI",  // I-picture targets
  };
  for (const char *s : streams) {
    SCOPED_TRACE(s);
    check(s);
  }
}

TEST(Selection, SkipsWhatNoWrittenFrameNeeds) {
  // Long GOPs with B-pictures: only chains to the targets are decoded.
  const std::string stream = gop_stream(300, 30, 3);
  const Outcome o = check(stream);
  EXPECT_LT(o.decoded, 150);
  // An I-only stream decodes each target with the frame it writes (the
  // one before it), and the last picture: 0, 1, 19, 20, 39, 40, 58, 59,
  // 79, 80, 99.
  EXPECT_EQ(check(std::string(100, 'I')).decoded, 11);
}

TEST(Selection, StreamsWithoutIntraPicturesDecodeEverything) {
  const std::vector<Picture_Record> recs = parse("PPBPPBPP");
  int targets[6] = {1, 1, 3, 4, 6, 8};
  std::vector<unsigned char> plan(recs.size(), 0);
  Plan_Decoding(recs.data(), (int)recs.size(), targets, plan.data());
  for (unsigned char d : plan) EXPECT_EQ(d, 1);
}

TEST(Selection, TargetsOutsideTheStreamAreIgnored) {
  const std::vector<Picture_Record> recs = parse("IPP");
  int targets[6] = {1, -5, 0, 3, 1000, 3};
  std::vector<unsigned char> plan(recs.size(), 7);
  Plan_Decoding(recs.data(), (int)recs.size(), targets, plan.data());
  EXPECT_EQ(plan, (std::vector<unsigned char>{1, 1, 1}));
  Plan_Decoding(recs.data(), 0, targets, plan.data());  // nothing counted: nothing read
}

}  // namespace
