// Test support: the damaged streams of the robustness test, made from the
// committed fixtures by deterministic mutations (truncations, bit flips,
// overwritten byte runs, spliced start codes, moved blocks, header fields set
// to extreme or reserved values, joined streams, damaged layers) plus the
// streams under fixtures/damaged, each with the options it is run with.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qtest {

using Bytes = std::vector<uint8_t>;

// One damaged input and how the program is run on it.
struct Damaged_Case {
  std::string name;
  Bytes base;
  Bytes enhancement;  // second layer when use_enhancement
  bool use_enhancement = false;
  bool lower_layer = false;          // -l: lower-layer pictures from files
  bool substitute = false;           // -x: substitution pictures from files
  std::vector<std::string> options;  // besides -b, -e, -l, -x and the output pattern
  int output_type = 0;               // -o<n>
};


// Every case, in a fixed order (the mutations are seeded).
std::vector<Damaged_Case> damaged_cases();

// The case's name with its options, for messages.
std::string describe(const Damaged_Case &c);

// The fixtures the mutations start from (relative to the fixture folder).
constexpr int MUTATED_FIXTURES = 20;
extern const char *const mutated_fixtures[MUTATED_FIXTURES];

// Transport streams the mutations start from, and the kinds of packet
// damage: damage_packets drops, overwrites with noise, flags as damaged or
// cuts short (kind 0 .. 3) one packet in `every`, at random places.
constexpr int TRANSPORT_FIXTURES = 4;
extern const char *const transport_fixtures[TRANSPORT_FIXTURES];
extern const char *const packet_damage_names[4];
Bytes damage_packets(const Bytes &d, std::mt19937 &rng, int kind, int every);

// The whole file as bytes, empty when it cannot be read.
Bytes load(const std::string &path);

}  // namespace qtest
