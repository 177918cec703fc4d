// mpvgen: writes the writer's test streams.
//   mpvgen <fixture-name> <output-file>   write one fixture
//   mpvgen --list                         names, one a line
//   mpvgen --describe <fixture-name>      one manifest line
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "fixtures.h"

int main(int argc, char **argv) {
  using namespace mpvw;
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
  if (argc != 3) {
    std::fprintf(stderr, "usage: mpvgen <fixture-name> <output-file> | --list | --describe <fixture-name>\n");
    return 2;
  }
  std::string name = argv[1];
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  const Fixture *f = find_fixture(name);
  if (!f) {
    std::fprintf(stderr, "unknown fixture %s\n", argv[1]);
    return 2;
  }
  try {
    std::vector<uint8_t> bytes = f->make();
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s: %s\n", f->name, e.what());
    return 1;
  }
  return 0;
}
