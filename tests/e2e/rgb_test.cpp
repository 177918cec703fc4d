// RGB output and the reference inverse DCT on a real stream: Targa and PPM
// files carry the same pixels (b-g-r against r-g-b), they are close to
// ffmpeg's own RGB conversion of the same display frames, and -r changes the
// pictures by rounding only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "run_tool.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

const std::string kDir = std::string(QUORVID_FIXTURES) + "/rgb/";
constexpr int kWidth = 176, kHeight = 144;
const int kFrames[] = {0, 3, 7, 10, 15, 19};

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // r, g, b per pixel
};

// Reads an uncompressed 24-bit Targa file with its origin at the top left.
Image read_tga(const std::string &path) {
  const std::string data = read_file(path);
  Image im;
  if (data.size() < 18) return im;
  const auto *h = reinterpret_cast<const unsigned char *>(data.data());
  EXPECT_EQ(h[2], 2);
  EXPECT_EQ(h[16], 24);
  EXPECT_EQ(h[17], 0x20);
  im.width = h[12] | (h[13] << 8);
  im.height = h[14] | (h[15] << 8);
  const size_t n = (size_t)im.width * im.height;
  if (data.size() != 18 + 3 * n) return Image{};
  im.rgb.resize(3 * n);
  for (size_t i = 0; i < n; i++) {
    im.rgb[3 * i + 0] = h[18 + 3 * i + 2];
    im.rgb[3 * i + 1] = h[18 + 3 * i + 1];
    im.rgb[3 * i + 2] = h[18 + 3 * i + 0];
  }
  return im;
}

// Reads a binary PPM file with maxval 255.
Image read_ppm(const std::string &path) {
  const std::string data = read_file(path);
  Image im;
  int maxval = 0, consumed = 0;
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &im.width, &im.height, &maxval, &consumed) != 3)
    return Image{};
  EXPECT_EQ(maxval, 255);
  const size_t start = (size_t)consumed + 1;  // one white-space byte after maxval
  const size_t n = (size_t)im.width * im.height * 3;
  if (data.size() != start + n) return Image{};
  im.rgb.assign(data.begin() + start, data.end());
  return im;
}

double psnr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

TEST(RgbOutput, TargaAndPpmCarryTheSamePixelsCloseToFfmpeg) {
  const fs::path tga = make_temp_dir("tga"), ppm = make_temp_dir("ppm");
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-o2", (tga / "f%d").string()}).status, 0);
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-o3", (ppm / "f%d").string()}).status, 0);
  double worst = 99;
  for (int f : kFrames) {
    SCOPED_TRACE(f);
    const std::string name = std::string("f").append(std::to_string(f));
    EXPECT_EQ(fs::file_size(tga / (name + ".tga")), 18u + kWidth * kHeight * 3u);
    EXPECT_EQ(fs::file_size(ppm / (name + ".ppm")), 15u + kWidth * kHeight * 3u);
    const Image t = read_tga((tga / (name + ".tga")).string());
    const Image p = read_ppm((ppm / (name + ".ppm")).string());
    ASSERT_EQ(t.width, kWidth);
    ASSERT_EQ(p.height, kHeight);
    EXPECT_TRUE(t.rgb == p.rgb);
    const std::string ref = read_file(kDir + "rgb.ref" + std::to_string(f) + ".rgb");
    const double db = psnr(p.rgb, std::vector<unsigned char>(ref.begin(), ref.end()));
    worst = std::min(worst, db);
    EXPECT_GE(db, 30.0);
  }
  printf("PPM against ffmpeg rgb24: lowest PSNR %.2f dB\n", worst);
  fs::remove_all(tga);
  fs::remove_all(ppm);
}

// ffmpeg's image readers, when ffmpeg is installed, see the same pixels in
// both files as the reader above.
TEST(RgbOutput, FfmpegReadsTheSamePixels) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const fs::path dir = make_temp_dir("rgbff");
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-o2", (dir / "f%d").string()}).status, 0);
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-o3", (dir / "f%d").string()}).status, 0);
  for (const std::string ext : {"tga", "ppm"}) {
    const std::string in = (dir / "f7").string() + "." + ext;
    const std::string out = in + ".rgb";
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -i " + in +
                                " -f rawvideo -pix_fmt rgb24 " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Image mine = ext == "tga" ? read_tga(in) : read_ppm(in);
    const std::string theirs = read_file(out);
    EXPECT_TRUE(std::string(mine.rgb.begin(), mine.rgb.end()) == theirs) << ext;
  }
  fs::remove_all(dir);
}

TEST(ReferenceIdct, ChangesPicturesByRoundingOnly) {
  const fs::path fast = make_temp_dir("fast"), ref = make_temp_dir("ref");
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-o0", (fast / "f%d").string()}).status, 0);
  ASSERT_EQ(run_tool({"-b", kDir + "rgb.m2v", "-q", "-r", "-o0", (ref / "f%d").string()}).status, 0);
  double worst = 99;
  int files = 0;
  for (int f : kFrames)
    for (const char *plane : {".Y", ".U", ".V"}) {
      const std::string name = std::string("f").append(std::to_string(f)).append(plane);
      const std::string a = read_file((fast / name).string()), b = read_file((ref / name).string());
      ASSERT_FALSE(a.empty()) << name;
      const double db = psnr(std::vector<unsigned char>(a.begin(), a.end()),
                             std::vector<unsigned char>(b.begin(), b.end()));
      worst = std::min(worst, db);
      files++;
    }
  EXPECT_EQ(files, 18);
  EXPECT_GE(worst, 45.0);
  printf("-r against the fast inverse DCT: lowest PSNR %.2f dB\n", worst);
  fs::remove_all(fast);
  fs::remove_all(ref);
}

}  // namespace
