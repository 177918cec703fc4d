// Decoding speed: decodes every picture of a stream (no picture files) and
// prints pictures per second.
//   decode_bench STREAM [extra quorvid options...]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/quorvid.h"

int main(int argc, char *argv[]) {
  if (argc < 2) {
    fprintf(stderr, "usage: decode_bench STREAM [options]\n");
    return 2;
  }
  std::vector<std::string> args = {"quorvid", "-q", "-b", argv[1]};
  for (int i = 2; i < argc; i++) args.push_back(argv[i]);
  std::vector<char *> av;
  for (auto &a : args) av.push_back(a.data());
  av.push_back(nullptr);

  Decode_All_Pictures = 1;
  const auto start = std::chrono::steady_clock::now();
  quorvid_main((int)args.size(), av.data());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%s: %d pictures (counting pass + full decode) in %.3f s: %.1f pictures/s\n", argv[1],
         nframes, seconds, nframes / seconds);
  return 0;
}
