// Data partitioning of an encoded MPEG-2 video elementary stream.
//
// repartition() parses every slice of a single-layer stream down to the
// coefficient codes and shares the macroblock data out between a base and an
// enhancement partition at one priority_breakpoint, by copying the bits of
// each syntax element to the partition it belongs to:
//   1      everything below the slice header in the enhancement partition;
//   2      address increments in the base, the rest in the enhancement;
//   3      also macroblock modes, quantiser codes and motion vectors in the
//          base; coded_block_pattern and the blocks in the enhancement;
//   64+k   everything but the coefficient blocks in the base, and of each
//          block the DC differential (intra) and the first k+1 run/level
//          codes; the rest of the block, end of block included, in the
//          enhancement (a block that ends earlier stays in the base).
// Both partitions get every start code, every header and extension, a
// sequence scalable extension (data partitioning, layer_id 0 in the base and
// 1 in the enhancement) after each sequence extension, and every slice
// header with the 7-bit priority_breakpoint in front of quantiser_scale_code.
// Each partition's slices are zero-padded to a byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace mpvw {

struct RepartitionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PartitionFigures {
  int sequences = 0;
  int pictures = 0;
  int slices = 0;
  int coded_macroblocks = 0;
  int skipped_macroblocks = 0;
  int coded_blocks = 0;
  // What the stream uses (counted whatever the breakpoint).
  int intra_macroblocks = 0;
  int quantiser_changes = 0;         // macroblocks with quantiser_scale_code
  int field_dct_macroblocks = 0;     // dct_type 1
  int field_motion_macroblocks = 0;  // field prediction in a frame picture
  int backward_macroblocks = 0;      // backward or bidirectional prediction
  int second_table_blocks = 0;       // intra blocks coded with Table B-15
  int escapes = 0;
  // Blocks whose codes fall into both partitions (breakpoints 64..127).
  int blocks_split = 0;
  // Bits of macroblock data (everything after the slice headers, before
  // the padding) in each partition.
  long long base_macroblock_bits = 0;
  long long enh_macroblock_bits = 0;
  // The size each partition has without any macroblock data: all headers,
  // extensions and user data, and every slice start code with its header.
  size_t header_bytes = 0;
};

struct Partitions {
  std::vector<uint8_t> base, enh;
  PartitionFigures figures;
};

// The breakpoints a partitioner may write: 1, 2, 3 and 64..127 (0 and
// 4..63 are reserved).
bool valid_priority_breakpoint(int priority_breakpoint);

// Splits a video elementary stream. Throws RepartitionError for a
// breakpoint that is not valid, for MPEG-1 syntax, a stream that already has
// a sequence scalable extension, D pictures, and any code or structure it
// cannot parse.
Partitions repartition(const std::vector<uint8_t> &stream, int priority_breakpoint);

}  // namespace mpvw
