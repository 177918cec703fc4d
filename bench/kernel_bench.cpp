// Speed of every kernel of the kernel table in the version of each
// processor level this machine runs (million calls per second, and the
// speed-up over the reference version), on typical input: decoder-range
// coefficient blocks, random reference samples, 720-sample chroma rows.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls `run(t, i)` with growing counts until 0.2 s pass; returns calls per
// second.
double calls_per_second(const Kernel_Table &t, const std::function<void(const Kernel_Table &, int)> &run) {
  // Doubling the batch keeps clock reads rare however fast the kernel is: 256 calls, then 512,
  // then 1024, for 1792 after three batches. The rate divides by the time really spent, so running
  // past 0.2 s does no harm.
  long calls = 0;
  int batch = 256;
  const auto t0 = Clock::now();
  double s = 0;
  do {
    // The index starts again from 0 in each batch, and a kernel's closure masks it to pick its
    // input.
    for (int i = 0; i < batch; i++) run(t, i);
    calls += batch;
    batch *= 2;
    s = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (s < 0.2);
  return calls / s;
}

// The table is a parameter of run, so one closure serves every processor level. The closures refer
// to buffers local to main and must not outlive them.
struct Bench {
  std::string name;
  std::function<void(const Kernel_Table &, int)> run;
};

}  // namespace

int main() {
  std::mt19937 gen(14);
  // 1024 coefficient blocks: sparse ones as encoders leave them, in the
  // decoder's range
  std::vector<short> blocks(1024 * 64, 0);
  for (size_t b = 0; b < 1024; b++) {
    blocks[64 * b] = static_cast<short>(static_cast<int>(gen() % 2048) - 1024);
    // Up to 11 further values from -100 to 99. A position may repeat or be 0, in which case the
    // later value replaces the earlier one or the DC.
    for (int n = static_cast<int>(gen() % 12); n > 0; n--)
      blocks[64 * b + gen() % 64] = static_cast<short>(static_cast<int>(gen() % 200) - 100);
  }
  alignas(32) short work[64];
  alignas(32) short blocks6[6 * 64] = {};
  const int W = 720;
  std::vector<unsigned char> plane(static_cast<size_t>(W) * 64), dst(static_cast<size_t>(W) * 64);
  for (auto &v : plane) v = static_cast<unsigned char>(gen());
  // The row kernels start at row + 3, which leaves three readable samples to the left of the
  // start. The output has room for three bytes per pixel of a 720-pixel row.
  std::vector<unsigned char> row(W + 6), out(3 * W), y(W), u(W), v(W);
  for (auto &c : row) c = static_cast<unsigned char>(gen());
  for (size_t i = 0; i < y.size(); i++) y[i] = static_cast<unsigned char>(gen()), u[i] = static_cast<unsigned char>(gen()), v[i] = static_cast<unsigned char>(gen());
  const unsigned char *rows[6];
  for (int k = 0; k < 6; k++) rows[k] = plane.data() + k * W;
  // The taps add up to 256.
  const short taps[6] = {3, -16, 67, 227, -32, 7};
  const Rgb_Coefficients rgb = {104597, 132201, 25675, 53279};

  // Masks keep each input and output in bounds: i & 1023 wraps around the 1024 blocks, and 8 * (i
  // & 63) is at most 504, so an 8-sample block ends inside the 720-sample row.
  std::vector<Bench> benches = {
      {"idct (sparse blocks)",
       [&](const Kernel_Table &t, int i) {
         // The transform works in place, so the block is copied in first; the copy counts in the
         // time at every level alike.
         std::memcpy(work, &blocks[64 * static_cast<size_t>(i & 1023)], sizeof work);
         t.idct(work);
       }},
      {"add_block", [&](const Kernel_Table &t, int i) { t.add_block(&blocks[64 * static_cast<size_t>(i & 1023)], dst.data() + 8 * (i & 63), W); }},
      {"put_block", [&](const Kernel_Table &t, int i) { t.put_block(&blocks[64 * static_cast<size_t>(i & 1023)], dst.data() + 8 * (i & 63), W); }},
      {"clear_block", [&](const Kernel_Table &t, int) { t.clear_block(work); }},
      {"clear_blocks (6)", [&](const Kernel_Table &t, int) { t.clear_blocks(blocks6, 6); }},
      {"saturate_block",
       [&](const Kernel_Table &t, int i) {
         std::memcpy(work, &blocks[64 * static_cast<size_t>(i & 1023)], sizeof work);
         t.saturate_block(work);
       }},
      {"reconstruct, mismatch, put",
       [&](const Kernel_Table &t, int i) {
         std::memcpy(work, &blocks[64 * static_cast<size_t>(i & 1023)], sizeof work);
         t.reconstruct[1][0](work, dst.data() + 8 * (i & 63), W);
       }},
      {"reconstruct, mismatch, add",
       [&](const Kernel_Table &t, int i) {
         std::memcpy(work, &blocks[64 * static_cast<size_t>(i & 1023)], sizeof work);
         t.reconstruct[1][1](work, dst.data() + 8 * (i & 63), W);
       }},
      {"chroma_filter_rows (360)", [&](const Kernel_Table &t, int) { t.chroma_filter_rows(rows, taps, dst.data(), 360); }},
      {"chroma_row_mpeg2 (360)", [&](const Kernel_Table &t, int) { t.chroma_row_mpeg2(row.data() + 3, out.data(), 360); }},
      {"chroma_row_mpeg1 (360)", [&](const Kernel_Table &t, int) { t.chroma_row_mpeg1(row.data() + 3, out.data(), 360); }},
      {"rgb_row (720)", [&](const Kernel_Table &t, int i) { t.rgb_row(y.data(), u.data(), v.data(), out.data(), W, rgb, i & 1); }},
  };
  for (int wi = 0; wi < 2; wi++)
    for (int k = 0; k < 8; k++) {
      const int w = wi ? 8 : 16;
      char name[64];
      // The bits of k select the variant: bit 0 is xh, bit 1 is yh and bit 2 is averaging. For
      // example, k = 6 reads as xh 0, yh 1, average.
      std::snprintf(name, sizeof name, "predict %2d wide, xh %d yh %d %s", w, k & 1, (k >> 1) & 1, k & 4 ? "average" : "store");
      // wi and k are captured by value because the closure runs after these loops have ended; the
      // buffers are captured by reference.
      benches.push_back({name, [&, wi, k](const Kernel_Table &t, int i) {
                           t.predict[wi][k](plane.data() + (i & 31), W, 2 * W, dst.data() + (i & 15) * 16, 2 * W, 8);
                         }});
    }
  for (int k = 0; k < 8; k++) {
    char name[64];
    std::snprintf(name, sizeof name, "predict_pair 8 wide, xh %d yh %d %s", k & 1, (k >> 1) & 1, k & 4 ? "average" : "store");
    benches.push_back({name, [&, k](const Kernel_Table &t, int i) {
                         // The two sources lie 360 samples apart, and the two 8-wide results sit
                         // side by side in one 16-byte slot, so neighbouring slots do not overlap.
                         t.predict_pair[k](plane.data() + (i & 31), plane.data() + W / 2 + (i & 31), W, 2 * W,
                                           dst.data() + (i & 15) * 16, dst.data() + 8 + (i & 15) * 16, 2 * W, 8);
                       }});
  }

  std::printf("%-40s", "kernel (M calls/s)");
  // The headings use the same order and the same support test as the loop that prints the rates,
  // which keeps the columns lined up; change both together.
  for (int l = 0; l < CPU_LEVEL_COUNT; l++)
    if (Cpu_Supports(static_cast<Cpu_Level>(l))) std::printf(" %10s", Cpu_Level_Name(static_cast<Cpu_Level>(l)));
  std::printf("   best/reference\n");
  for (const Bench &b : benches) {
    std::printf("%-40s", b.name.c_str());
    double ref = 0, best = 0;
    // Level 0 supplies the reference rate, and best ends up as the rate of the last supported
    // level. The 36 kernels take at least 0.2 s each, so a level needs 7.2 s or more.
    for (int l = 0; l < CPU_LEVEL_COUNT; l++) {
      const Cpu_Level level = static_cast<Cpu_Level>(l);
      if (!Cpu_Supports(level)) continue;
      const double r = calls_per_second(Kernel_Table_For(level), b.run) / 1e6;
      if (l == 0) ref = r;
      best = r;
      std::printf(" %10.2f", r);
    }
    std::printf("   %6.2fx\n", best / ref);
  }
  // Reading the output buffers here keeps the kernels' work in use.
  std::printf("(checksum %d)\n", dst[100] + out[100] + work[5]);
  return 0;
}
