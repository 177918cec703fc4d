// mpvsplit: data-partitions an MPEG-2 video elementary stream.
//   mpvsplit IN BASE ENH BREAKPOINT
// writes the base partition to BASE and the enhancement partition to ENH,
// split at priority_breakpoint BREAKPOINT (1, 2, 3 or 64..127), and prints
// what it did. Exit status 0 on success, 1 on any error, 2 on a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "repartition.h"

namespace {

// Appends the file to bytes in 64 KiB pieces; when it returns false after a read error, part of
// the file may already be there.
bool read_file(const char *path, std::vector<uint8_t> &bytes) {
  std::FILE *in = std::fopen(path, "rb");
  if (!in) return false;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread() returns 0 both at the end of the file and on an error, and ferror() tells the two
  // apart.
  const bool ok = !std::ferror(in);
  std::fclose(in);
  return ok;
}

bool write_file(const char *path, const std::vector<uint8_t> &bytes) {
  std::FILE *out = std::fopen(path, "wb");
  if (!out) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Buffered data may reach the file only at the close, so a full disk can show up here first.
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: mpvsplit IN BASE ENH BREAKPOINT\n"
               "  splits the MPEG-2 video elementary stream IN into a base partition BASE and\n"
               "  an enhancement partition ENH at priority_breakpoint BREAKPOINT\n"
               "  (1, 2, 3 or 64..127)\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return usage();
  char *end = nullptr;
  // strtol() reports overflow through errno but never clears it, so an old value has to be wiped
  // first.
  errno = 0;
  const long breakpoint = std::strtol(argv[4], &end, 10);
  // Refuses text without digits, trailing characters as in 64x, and values outside 0 to 127.
  // Reserved values such as 10 pass here and are refused by repartition(), which leads to exit
  // status 1 instead of 2.
  if (errno != 0 || end == argv[4] || *end != '\0' || breakpoint < 0 || breakpoint > 127) return usage();

  std::vector<uint8_t> stream;
  if (!read_file(argv[1], stream)) {
    std::fprintf(stderr, "mpvsplit: cannot read %s\n", argv[1]);
    return 1;
  }
  mpvw::Partitions p;
  // The whole split is done in memory before an output is opened, so a stream that cannot be
  // parsed leaves BASE and ENH untouched.
  try {
    p = mpvw::repartition(stream, static_cast<int>(breakpoint));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "mpvsplit: %s: %s\n", argv[1], e.what());
    return 1;
  }
  if (!write_file(argv[2], p.base)) {
    std::fprintf(stderr, "mpvsplit: cannot write %s\n", argv[2]);
    return 1;
  }
  // BASE has been written by now and stays in place if this fails.
  if (!write_file(argv[3], p.enh)) {
    std::fprintf(stderr, "mpvsplit: cannot write %s\n", argv[3]);
    return 1;
  }
  const mpvw::PartitionFigures &f = p.figures;
  std::printf("priority_breakpoint %ld: %d pictures, %d slices, %d coded and %d skipped macroblocks, %d blocks\n",
              breakpoint, f.pictures, f.slices, f.coded_macroblocks, f.skipped_macroblocks, f.coded_blocks);
  std::printf("input %zu bytes; base %zu bytes, enhancement %zu bytes, headers alone %zu bytes\n",
              stream.size(), p.base.size(), p.enh.size(), f.header_bytes);
  // Slice padding is left out of these counts, so they need not match the byte sizes printed
  // above.
  std::printf("macroblock data: base %lld bits, enhancement %lld bits\n", f.base_macroblock_bits,
              f.enh_macroblock_bits);
  std::printf("stream uses: %d intra macroblocks, %d quantiser changes, %d field DCT, %d field motion, "
              "%d backward-predicted macroblocks, %d B-15 blocks, %d escapes; %d blocks split\n",
              f.intra_macroblocks, f.quantiser_changes, f.field_dct_macroblocks, f.field_motion_macroblocks,
              f.backward_macroblocks, f.second_table_blocks, f.escapes, f.blocks_split);
  return 0;
}
