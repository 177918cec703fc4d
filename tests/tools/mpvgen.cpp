// mpvgen: writes the writer's test streams.
//   mpvgen <fixture-name> <output-file>   write one fixture
//   mpvgen --list                         names, one a line
//   mpvgen --describe <fixture-name>      one manifest line
//   mpvgen --flags <fixture-name>         "decodes traces expected" as 0/1 words
//   mpvgen --expected <fixture-name> <out> exact decoded frames, where known
//   mpvgen --split-sequences <in> <prefix> writes <prefix>N.<ext> per sequence
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "fixtures.h"

using namespace mpvw;

namespace {

// Returns a process exit status. The result of fclose counts too, because buffered bytes may only
// fail to reach the disk at that point.
int write_file(const char *path, const std::vector<uint8_t> &bytes) {
  std::FILE *out = std::fopen(path, "wb");
  bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path);
  return ok ? 0 : 1;
}

// Appends to bytes without clearing it, so the caller passes an empty vector.
bool read_file(const char *path, std::vector<uint8_t> &bytes) {
  std::FILE *in = std::fopen(path, "rb");
  if (!in) return false;
  int c;
  while ((c = std::fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(in);
  return true;
}

}  // namespace

// Exits with 2 for bad usage or a fixture that cannot be found, and 1 when reading, generating or
// writing fails. Each option is matched together with its exact argument count; with one extra
// argument, --list falls through and is looked up as a fixture name.
int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const Fixture &f : fixtures()) std::printf("%s.%s\n", f.name, f.extension);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--describe") == 0) {
    const Fixture *f = find_fixture(argv[2]);
    if (!f) {
      std::fprintf(stderr, "unknown fixture %s\n", argv[2]);
      return 2;
    }
    std::printf("%s.%s | %dx%d %s | %d frames | %s\n", f->name, f->extension, f->width, f->height, f->chroma,
                f->frames, f->exercises);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--flags") == 0) {
    const Fixture *f = find_fixture(argv[2]);
    if (!f) return 2;
    std::printf("%d %d %d\n", f->ffmpeg_decodes ? 1 : 0, f->ffmpeg_traces ? 1 : 0, f->expected ? 1 : 0);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--expected") == 0) {
    const Fixture *f = find_fixture(argv[2]);
    // A fixture without known frames leaves expected unset, so it must be tested before the call
    // below.
    if (!f || !f->expected) {
      std::fprintf(stderr, "no expected frames for %s\n", argv[2]);
      return 2;
    }
    return write_file(argv[3], f->expected());
  }
  if (argc == 4 && std::strcmp(argv[1], "--split-sequences") == 0) {
    std::vector<uint8_t> in;
    if (!read_file(argv[2], in)) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    // cut after every sequence end code
    std::string ext = argv[2];
    // Keeps the dot, so clip.m2v yields parts ending in .m2v.
    ext = ext.rfind('.') == std::string::npos ? "" : ext.substr(ext.rfind('.'));
    size_t start = 0;
    int n = 0;
    // Adding to i rather than subtracting from the size keeps inputs shorter than four bytes from
    // wrapping the unsigned bound. Each part includes its end code, and numbering starts at 1.
    for (size_t i = 0; i + 3 < in.size(); ++i)
      if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && in[i + 3] == 0xB7) {
        std::vector<uint8_t> part(in.begin() + static_cast<long>(start), in.begin() + static_cast<long>(i + 4));
        if (write_file((std::string(argv[3]) + std::to_string(++n) + ext).c_str(), part)) return 1;
        start = i + 4;
      }
    // Bytes after the last end code form a final part, so input without any end code comes out
    // whole as part 1, while empty input writes nothing and prints 0.
    if (start < in.size()) {
      std::vector<uint8_t> part(in.begin() + static_cast<long>(start), in.end());
      if (write_file((std::string(argv[3]) + std::to_string(++n) + ext).c_str(), part)) return 1;
    }
    std::printf("%d\n", n);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: mpvgen <fixture-name> <output-file> | --list | --describe <fixture-name>\n");
    return 2;
  }
  std::string name = argv[1];
  // Dropping the extension lets the names printed by --list be passed back as they are.
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  const Fixture *f = find_fixture(name);
  if (!f) {
    std::fprintf(stderr, "unknown fixture %s\n", argv[1]);
    return 2;
  }
  try {
    // make() finishes before write_file opens the output, so a fixture that throws leaves an
    // existing file untouched.
    return write_file(argv[2], f->make());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", f->name, e.what());
    return 1;
  }
}
