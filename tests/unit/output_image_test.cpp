// The PNG and JPEG encoders on random pictures of edge-case sizes, and the
// YUV4MPEG2 header fields for every frame rate and aspect ratio code.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/global.h"
#include "output/encode_internal.h"

namespace {

// The same seed gives the same bytes, so a failure can be repeated. Rows are packed at three bytes
// per pixel with no padding, the layout both encoders are given.
std::vector<unsigned char> random_rgb(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> rgb((size_t)3 * width * height);
  for (auto &v : rgb) v = (unsigned char)rng();
  return rgb;
}

const int kSizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {3, 5}, {17, 2}, {64, 48}, {333, 3}};

// PNG is lossless, so whatever the level and filters, the decoded bytes must equal the input
// exactly. The seed advances with each size and setting, giving 28 different pictures.
TEST(EncodePng, RoundTripsEveryPixelAtEverySetting) {
  const PNG_Settings settings[] = {PNG_Output_Settings(),
                                   {0, PNG_FILTER_NONE, 0},
                                   {9, PNG_ALL_FILTERS, 0},
                                   {1, PNG_FILTER_PAETH, 3}};
  unsigned seed = 1;
  for (const auto &size : kSizes)
    for (const PNG_Settings &s : settings) {
      SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " level " +
                   std::to_string(s.level));
      const std::vector<unsigned char> rgb = random_rgb(size[0], size[1], seed++);
      std::vector<unsigned char> file;
      Encode_PNG(rgb.data(), size[0], size[1], s, file);
      // libpng's simplified reader needs a zeroed image with the version set before the first
      // call. The format it reports is left unchanged, so the pixels come back as the file stores
      // them; alpha or grey output would fail the format check.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
      EXPECT_EQ(image.width, (png_uint_32)size[0]);
      EXPECT_EQ(image.height, (png_uint_32)size[1]);
      EXPECT_EQ(image.format, (png_uint_32)PNG_FORMAT_RGB);
      std::vector<unsigned char> back(PNG_IMAGE_SIZE(image));
      // A row stride of 0 asks for tightly packed rows, which is what makes a direct comparison
      // with rgb possible.
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
      EXPECT_TRUE(back == rgb);
    }
}

TEST(EncodePng, AppendsToWhatTheBufferHolds) {
  const std::vector<unsigned char> rgb = random_rgb(4, 4, 9);
  std::vector<unsigned char> file = {1, 2, 3};
  Encode_PNG(rgb.data(), 4, 4, PNG_Output_Settings(), file);
  // Three earlier bytes plus the eight-byte PNG signature make 11, so a larger size also shows
  // that chunks follow. The signature must start at index 3, right behind the old content.
  ASSERT_GT(file.size(), 11u);
  EXPECT_EQ(file[0], 1);
  EXPECT_EQ(file[3], 0x89);
  EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 7), "PNG");
}

TEST(EncodeJpeg, DecodesToThePictureSizeAndCloseOnSmoothPictures) {
  for (const auto &size : kSizes) {
    SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
    // A smooth grey ramp: 4:2:0 sampling loses nothing of it.
    std::vector<unsigned char> rgb((size_t)3 * size[0] * size[1]);
    // Values stay far from the limits: 64x48 peaks at 64 + 15 + 11 = 90 and 333x3 at 64 + 83 =
    // 147. Nothing wraps or clips, and equal channels leave the chroma neutral.
    for (int y = 0; y < size[1]; y++)
      for (int x = 0; x < size[0]; x++)
        for (int c = 0; c < 3; c++) rgb[3 * ((size_t)y * size[0] + x) + c] = (unsigned char)(64 + x / 4 + y / 4);
    std::vector<unsigned char> file = {7};  // replaced, not appended to
    Encode_JPEG(rgb.data(), size[0], size[1], 90, file);
    ASSERT_GT(file.size(), 2u);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager must be in place before the decompressor is created, since creation can
    // already report errors. The standard one exits the process on a fatal error, so a corrupt
    // file stops the test program instead of failing one expectation.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    EXPECT_EQ(cinfo.output_width, (JDIMENSION)size[0]);
    EXPECT_EQ(cinfo.output_height, (JDIMENSION)size[1]);
    std::vector<unsigned char> back(rgb.size());
    // The library advances output_scanline as it delivers rows, so the destination is computed
    // from it afresh on each pass. All rows must be read before jpeg_finish_decompress.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = back.data() + (size_t)3 * size[0] * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    int worst = 0;
    // Both bytes are promoted to int before subtracting, so the difference can be negative and abs
    // is needed. JPEG is lossy; a largest error of 3 allows for quantisation and colour rounding.
    for (size_t i = 0; i < rgb.size(); i++) worst = std::max(worst, std::abs(rgb[i] - back[i]));
    EXPECT_LE(worst, 3);
  }
}

struct Rate_Case {
  int code, n, d, mpeg2;
  Ratio expected;
};

TEST(Y4mHeader, FrameRates) {
  // With MPEG-2 syntax the rate is the code's base rate times (n + 1) / (d + 1): code 4 with 3/31
  // gives 30000/1001 * 4/32 = 3750/1001. With MPEG-1 syntax the extension is ignored, so code 3
  // with n = 3 stays 25/1. Codes without a rate give 0/0.
  const Rate_Case cases[] = {
      {0, 0, 0, 1, {0, 0}},        {1, 0, 0, 1, {24000, 1001}}, {2, 0, 0, 1, {24, 1}},
      {3, 0, 0, 1, {25, 1}},       {4, 0, 0, 1, {30000, 1001}}, {5, 0, 0, 1, {30, 1}},
      {6, 0, 0, 1, {50, 1}},       {7, 0, 0, 1, {60000, 1001}}, {8, 0, 0, 1, {60, 1}},
      {9, 0, 0, 1, {0, 0}},        {15, 0, 0, 1, {0, 0}},       {3, 1, 0, 1, {50, 1}},
      {4, 3, 31, 1, {3750, 1001}}, {7, 1, 1, 1, {60000, 1001}}, {3, 3, 0, 0, {25, 1}},
      {9, 0, 0, 0, {0, 0}},
  };
  for (const Rate_Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.n) + "/" + std::to_string(c.d));
    frame_rate_code = c.code;
    frame_rate_extension_n = c.n;
    frame_rate_extension_d = c.d;
    base.mpeg2_syntax_flag = c.mpeg2;
    const Ratio r = Y4M_Frame_Rate();
    // Numerator and denominator are compared separately, so the ratio must be in lowest terms;
    // 50/2 for 25/1 would fail.
    EXPECT_EQ(r.num, c.expected.num);
    EXPECT_EQ(r.den, c.expected.den);
  }
}

struct Aspect_Case {
  int mpeg2, code, width, height, display_width, display_height;
  Ratio expected;
};

TEST(Y4mHeader, SampleAspectRatios) {
  // The result is sample width over height. MPEG-1 codes hold the inverse, so code 12 (1.095)
  // becomes 200/219. For MPEG-2, code 2 means a 4:3 display: 720x576 gives (4 * 576) / (3 * 720) =
  // 16/15, while a display width of 704 gives 12/11. Code 3 at 1920x1088 reaches 1/1 because the
  // display height of 1080 is used.
  const Aspect_Case cases[] = {
      // MPEG-1: pel aspect ratios (sample height / width)
      {0, 0, 352, 288, 0, 0, {0, 0}},
      {0, 1, 352, 288, 0, 0, {1, 1}},
      {0, 2, 352, 288, 0, 0, {2000, 1347}},
      {0, 3, 352, 288, 0, 0, {64, 45}},
      {0, 6, 352, 288, 0, 0, {32, 27}},
      {0, 8, 352, 288, 0, 0, {10000, 9157}},
      {0, 12, 352, 240, 0, 0, {200, 219}},
      {0, 14, 352, 288, 0, 0, {2000, 2403}},
      {0, 15, 352, 288, 0, 0, {0, 0}},
      // a display size of an earlier MPEG-2 sequence does not count
      {0, 1, 352, 288, 100, 100, {1, 1}},
      // MPEG-2: display aspect ratios over the picture or the display size
      {1, 0, 720, 576, 0, 0, {0, 0}},
      {1, 1, 720, 576, 0, 0, {1, 1}},
      {1, 1, 720, 576, 704, 576, {1, 1}},
      {1, 2, 720, 576, 0, 0, {16, 15}},
      {1, 3, 720, 576, 0, 0, {64, 45}},
      {1, 2, 720, 480, 0, 0, {8, 9}},
      {1, 2, 720, 576, 704, 576, {12, 11}},
      {1, 3, 720, 576, 704, 576, {16, 11}},
      {1, 4, 720, 576, 0, 0, {221, 125}},
      {1, 3, 1920, 1088, 1920, 1080, {1, 1}},
      {1, 2, 175, 143, 0, 0, {572, 525}},
      {1, 5, 720, 576, 0, 0, {0, 0}},
      {1, 15, 720, 576, 0, 0, {0, 0}},
  };
  for (const Aspect_Case &c : cases) {
    SCOPED_TRACE(std::string(c.mpeg2 ? "MPEG-2" : "MPEG-1") + " code " + std::to_string(c.code) +
                 " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " display " +
                 std::to_string(c.display_width) + "x" + std::to_string(c.display_height));
    base.mpeg2_syntax_flag = c.mpeg2;
    aspect_ratio_information = c.code;
    // The picture size comes from the store geometry, not from the sequence header globals. A
    // display size of 0 stands for none given, and the picture size is then used.
    Store_Geometry.horizontal_size = c.width;
    Store_Geometry.vertical_size = c.height;
    display_horizontal_size = c.display_width;
    display_vertical_size = c.display_height;
    const Ratio r = Y4M_Sample_Aspect();
    EXPECT_EQ(r.num, c.expected.num);
    EXPECT_EQ(r.den, c.expected.den);
  }
}

}  // namespace
