// PNG, JPEG and YUV4MPEG2 output seen from the command line: PNG files hold
// exactly the PPM pixels, JPEG files are close to them, YUV4MPEG2 files hold
// exactly the planar (-o0 -f) planes under a header that describes the
// stream; ffmpeg, when installed, reads all three the same way.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "picture.h"
#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = QUORVID_FIXTURES;

// Goes through the shell, so a missing program gives a nonzero status and the ffmpeg tests skip
// instead of failing. Both outputs are discarded to keep the version text out of the test log.
bool have_ffmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// A value left at its defaults is how the readers report failure: width 0 and no pixels. Two
// failed reads would compare equal, so a test has to check the width of one side first.
struct Rgb_Image {
  int width = 0, height = 0;
  std::string rgb;  // r, g, b per pixel
};

// A binary PPM file with maxval 255.
Rgb_Image read_ppm(const std::string &path) {
  const std::string data = read_file(path);
  Rgb_Image im;
  int maxval = 0, consumed = 0;
  // `%n` stores the offset reached but does not count in the result, so 3 means that both sizes
  // and maxval were read.
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &im.width, &im.height, &maxval, &consumed) != 3 ||
      maxval != 255)
    return Rgb_Image{};
  // One whitespace byte separates maxval from the pixels. After "P6 176 144 255" consumed is 14,
  // and the pixels start at 15.
  im.rgb = data.substr((size_t)consumed + 1);
  // The length must match exactly, so trailing bytes are refused as well as a short file.
  if (im.rgb.size() != (size_t)im.width * im.height * 3) return Rgb_Image{};
  return im;
}

// A PNG file read back through libpng: it must be 8-bit RGB without alpha.
Rgb_Image read_png(const std::string &path) {
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgb_Image im;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return im;
  // At this point format still describes the file itself, so this check must come before the next
  // line overwrites it with the layout wanted in memory. An alpha channel, a palette, grey or
  // 16-bit samples would all show up here.
  EXPECT_EQ(image.format, (png_uint_32)PNG_FORMAT_RGB) << path;
  image.format = PNG_FORMAT_RGB;
  im.width = (int)image.width;
  im.height = (int)image.height;
  // The size macro works from format, width and height, so it is right only after format is set: 3
  // bytes per pixel, rows without padding, which matches the row stride of 0 passed below.
  im.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, im.rgb.data(), 0, nullptr)) return Rgb_Image{};
  return im;
}

// The decoded pixels together with facts from the file's header, which the decoded pixels alone
// would not show. The defaults, all false and zero, make the format checks fail for a file too
// short to read.
struct Jpeg_Image {
  Rgb_Image pixels;
  bool jfif = false, baseline = false, ycbcr = false;
  int sampling[3][2] = {};  // h, v factors per component
};

// A JPEG file read back through libjpeg.
Jpeg_Image read_jpeg(const std::string &path) {
  // jpeg_mem_src keeps a pointer to these bytes and does not copy them, so the string has to live
  // until decompression is finished.
  const std::string data = read_file(path);
  Jpeg_Image out;
  if (data.size() < 4) return out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error manager must be in place before jpeg_create_decompress, which already reports
  // problems through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  out.jfif = cinfo.saw_JFIF_marker;
  // Baseline: the SOF0 frame marker, 8-bit samples, Huffman coding, one pass.
  out.baseline = data.find("\xff\xc0", 0, 2) != std::string::npos && !cinfo.progressive_mode &&
                 !cinfo.arith_code && cinfo.data_precision == 8;
  // This is the colour space stored in the file. It is separate from out_color_space below, which
  // selects what the decoder hands back.
  out.ycbcr = cinfo.jpeg_color_space == JCS_YCbCr && cinfo.num_components == 3;
  for (int c = 0; c < 3 && c < cinfo.num_components; c++) {
    out.sampling[c][0] = cinfo.comp_info[c].h_samp_factor;
    out.sampling[c][1] = cinfo.comp_info[c].v_samp_factor;
  }
  // jpeg_read_header fills in a default output colour space and jpeg_start_decompress acts on it,
  // so the choice has to be made between the two calls.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.pixels.width = (int)cinfo.output_width;
  out.pixels.height = (int)cinfo.output_height;
  out.pixels.rgb.resize((size_t)3 * cinfo.output_width * cinfo.output_height);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and places the row: at
  // width 176, row 2 starts at byte 3 * 176 * 2 = 1056. All rows must be read before
  // jpeg_finish_decompress.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(out.pixels.rgb.data()) +
                   (size_t)3 * cinfo.output_width * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Peak signal-to-noise ratio over bytes, in dB. Strings that are empty or differ in length give
// -1, which fails any of the floors used here; identical ones give infinity, which passes. A
// difference of 1 in every byte gives 10 * log10(65025), about 48.13 dB.
double psnr(const std::string &a, const std::string &b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter where char is signed: a sample of 200 would otherwise count as -56.
    const double d = (double)(unsigned char)a[i] - (unsigned char)b[i];
    se += d * d;
  }
  if (se == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * (double)a.size() / se);
}

// The JFIF luma (BT.601 weights, full range) of r, g, b pixels.
std::string luma(const std::string &rgb) {
  // One output byte per three input bytes. The weights add up to 1, so the rounded result stays
  // within 0 to 255: white gives 255, pure red 76.245 and so 76.
  std::string y(rgb.size() / 3, '\0');
  for (size_t i = 0; i < y.size(); i++) {
    const double v = 0.299 * (unsigned char)rgb[3 * i] + 0.587 * (unsigned char)rgb[3 * i + 1] +
                     0.114 * (unsigned char)rgb[3 * i + 2];
    y[i] = (char)(int)std::lround(v);
  }
  return y;
}

// Files of the directory with the extension, by name without it.
std::vector<std::string> stems(const fs::path &dir, const std::string &ext) {
  std::vector<std::string> out;
  // Names keep the order list_files gives, which lets the tests compare or pair two lists by
  // position. A file whose whole name is the extension is left out.
  for (const std::string &name : qtest::list_files(dir.string()))
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
      out.push_back(name.substr(0, name.size() - ext.size()));
  return out;
}

// Streams with frames and fields, every chroma format, MPEG-1 and MPEG-2 and
// both colour matrices the fixtures carry.
const char *const kRgbStreams[] = {
    "rgb/rgb.m2v",          "m1_ipb.m1v",        "m2_il_tff.m2v",       "writer/m2_422.m2v",
    "writer/m2_444.m2v",    "m2_422_ipb.m2v",    "writer/m2_extensions.m2v", "writer/m2_two_sizes.m2v",
};

// Decodes each stream twice into one directory under the same pattern, so a PPM and a PNG of the
// same picture share a stem and differ only in extension.
TEST(PngOutput, HoldsExactlyThePpmPixels) {
  for (const char *stream : kRgbStreams) {
    SCOPED_TRACE(stream);
    const fs::path dir = make_temp_dir("png");
    const std::string in = kFixtures + "/" + stream;
    ASSERT_EQ(run_tool({"-b", in, "-q", "-o3", (dir / "f%d%c").string()}).status, 0);
    // Run without -q, because the "saving" lines it reports are checked for each file below.
    const Tool_Run run = run_tool({"-b", in, "-o6", (dir / "f%d%c").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> names = stems(dir, ".png");
    EXPECT_EQ(names, stems(dir, ".ppm"));
    // Without this, a run that wrote nothing would pass: the two lists would be equal and the loop
    // would have no turns.
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
      SCOPED_TRACE(name);
      EXPECT_NE(run.err.find("saving " + (dir / name).string() + ".png\n"), std::string::npos);
      const Rgb_Image ppm = read_ppm((dir / name).string() + ".ppm");
      const Rgb_Image png = read_png((dir / name).string() + ".png");
      // An unreadable PPM has width 0 and no pixels, and would equal an unreadable PNG in the
      // comparisons that follow.
      ASSERT_GT(ppm.width, 0);
      EXPECT_EQ(png.width, ppm.width);
      EXPECT_EQ(png.height, ppm.height);
      // Compared inside EXPECT_TRUE so that a failure does not print two whole pictures of binary
      // data.
      EXPECT_TRUE(png.rgb == ppm.rgb);
    }
    fs::remove_all(dir);
  }
}

// Quality 90 keeps the luma within 38 dB of the PPM pixels. The colours
// lose more: 4:2:0 sampling halves the chroma again after the chroma
// interpolation of the RGB conversion, which on these synthetic pictures
// (saturated colour edges, interlaced motion) costs far more than the
// quantisation; the RGB figures are printed and held to a floor.
TEST(JpegOutput, BaselineJfifCloseToThePpmPixels) {
  // Minima start at infinity, the value psnr gives for identical pictures, so any picture with a
  // difference lowers them.
  double worst_luma = INFINITY, worst_rgb = INFINITY;
  for (const char *stream : kRgbStreams) {
    SCOPED_TRACE(stream);
    const fs::path dir = make_temp_dir("jpeg");
    const std::string in = kFixtures + "/" + stream;
    ASSERT_EQ(run_tool({"-b", in, "-q", "-o3", (dir / "f%d%c").string()}).status, 0);
    ASSERT_EQ(run_tool({"-b", in, "-q", "-o8", (dir / "f%d%c").string()}).status, 0);
    const std::vector<std::string> names = stems(dir, ".jpg");
    EXPECT_EQ(names, stems(dir, ".ppm"));
    ASSERT_FALSE(names.empty());
    double lowest_luma = INFINITY, lowest_rgb = INFINITY;
    for (const std::string &name : names) {
      SCOPED_TRACE(name);
      const Rgb_Image ppm = read_ppm((dir / name).string() + ".ppm");
      const Jpeg_Image jpg = read_jpeg((dir / name).string() + ".jpg");
      EXPECT_TRUE(jpg.jfif);
      EXPECT_TRUE(jpg.baseline);
      EXPECT_TRUE(jpg.ycbcr);
      EXPECT_EQ(jpg.sampling[0][0], 2);  // 4:2:0: luminance 2x2, chroma 1x1
      EXPECT_EQ(jpg.sampling[0][1], 2);
      EXPECT_EQ(jpg.sampling[1][0], 1);
      EXPECT_EQ(jpg.sampling[2][1], 1);
      EXPECT_EQ(jpg.pixels.width, ppm.width);
      EXPECT_EQ(jpg.pixels.height, ppm.height);
      const double db_luma = psnr(luma(ppm.rgb), luma(jpg.pixels.rgb));
      const double db_rgb = psnr(ppm.rgb, jpg.pixels.rgb);
      // 38 dB allows a mean squared error of about 10.3 per sample, since 65025 / 10^3.8 is 10.3.
      // The RGB floor of 22 dB allows about 410.
      EXPECT_GE(db_luma, 38.0);
      EXPECT_GE(db_rgb, 22.0);
      lowest_luma = std::min(lowest_luma, db_luma);
      lowest_rgb = std::min(lowest_rgb, db_rgb);
    }
    printf("%-26s JPEG against PPM, lowest PSNR: luma %.2f dB, RGB %.2f dB (%zu files)\n",
           stream, lowest_luma, lowest_rgb, names.size());
    worst_luma = std::min(worst_luma, lowest_luma);
    worst_rgb = std::min(worst_rgb, lowest_rgb);
    fs::remove_all(dir);
  }
  printf("JPEG against PPM, lowest PSNR: luma %.2f dB, RGB %.2f dB\n", worst_luma, worst_rgb);
}

// ---------------------------------------------------------------------------
// YUV4MPEG2
// ---------------------------------------------------------------------------

// Header edits on a copy of a fixture stream. None changes the number of
// macroblocks, so the pictures decode as before.
using Patch = std::function<void(std::string &)>;

// Returns the offset just past each four-byte start code, where its payload begins, so the patches
// can index header bytes from 0. A code at the very start of the stream gives 4.
std::vector<size_t> start_codes(const std::string &s, unsigned char code) {
  std::vector<size_t> out;
  // Built from a list of characters because a string literal would end at its first zero byte.
  const std::string prefix{'\0', '\0', '\1', (char)code};
  for (size_t p = s.find(prefix); p != std::string::npos; p = s.find(prefix, p + 4))
    out.push_back(p + 4);
  return out;
}

// Byte 3 of a sequence header holds the aspect code in its high half and the frame rate code in
// its low half, so (3, 4) writes 0x34. Both must stay within 0 to 15. Repeated sequence headers
// are all changed, which keeps them consistent. The numbers are captured by value because the
// patch runs after this call has returned.
Patch aspect_and_rate(int aspect, int rate) {
  return [=](std::string &s) {
    for (size_t p : start_codes(s, 0xB3)) s[p + 3] = (char)((aspect << 4) | rate);
  };
}

// Width and height are 12 bits each, packed into the first three bytes: 175x143 becomes 0A F0 8F.
// The width's low four bits share the middle byte with the height's high four, so neither may
// exceed 4095.
Patch picture_size(int width, int height) {
  return [=](std::string &s) {
    for (size_t p : start_codes(s, 0xB3)) {
      s[p] = (char)(width >> 4);
      s[p + 1] = (char)(((width & 15) << 4) | (height >> 8));
      s[p + 2] = (char)(height & 255);
    }
  };
}

// frame_rate_extension_n and _d of every sequence extension.
Patch rate_extension(int n, int d) {
  return [=](std::string &s) {
    // Code B5 introduces all kinds of MPEG-2 extensions; the high four bits of the payload tell
    // them apart, and 1 is the sequence extension. In its byte 5 the top bit is another field and
    // is kept. The rate is multiplied by (n + 1) / (d + 1): (2, 1) turns 25 into 75:2.
    for (size_t p : start_codes(s, 0xB5))
      if (((unsigned char)s[p] >> 4) == 1)
        s[p + 5] = (char)(((unsigned char)s[p + 5] & 0x80) | (n << 5) | d);
  };
}

// One stream, the edits made to it and the header expected from the result. The cases are filled
// in by position, so a new field has to be added to all of them.
struct Y4M_Case {
  const char *name;
  const char *stream;
  std::vector<Patch> patches;
  int width, height;
  // Texts as they follow the tag letter in the header; "0:0" stands for an unknown rate or aspect.
  const char *rate, *interlacing, *aspect, *chroma;
  // 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4. It has to agree with the chroma text.
  int chroma_format;
};

const std::vector<Y4M_Case> &y4m_cases() {
  // MPEG-1 aspect codes give the sample shape directly, so code 3 is 64:45 whatever the picture
  // size. MPEG-2 codes give the shape of the display, from which the sample aspect follows as
  // ratio * height / width: 16:9 at 176x144 is 2304:1584, or 16:11, and 4:3 at 175x143 is 572:525.
  // With a display size, that rectangle counts: 4:3 over 80x48 is 192:240, or 4:5.
  static const std::vector<Y4M_Case> cases = {
      {"mpeg1", "m1_ipb.m1v", {}, 128, 96, "25:1", "p", "1:1", "420jpeg", 1},
      {"mpeg1 pel aspect 0.9157, 23.976 Hz", "m1_ipb.m1v", {aspect_and_rate(8, 1)}, 128, 96,
       "24000:1001", "p", "10000:9157", "420jpeg", 1},
      {"mpeg1 16:9 625-line pels, odd size", "m1_ipb.m1v",
       {aspect_and_rate(3, 3), picture_size(127, 95)}, 127, 95, "25:1", "p", "64:45", "420jpeg", 1},
      {"mpeg2 progressive 16:9", "m2_intra.m2v", {aspect_and_rate(3, 4)}, 176, 144, "30000:1001",
       "p", "16:11", "420mpeg2", 1},
      {"mpeg2 4:3, rate extension", "m2_intra.m2v", {aspect_and_rate(2, 4), rate_extension(1, 0)},
       176, 144, "60000:1001", "p", "12:11", "420mpeg2", 1},
      {"mpeg2 2.21:1, rate extension 3/2", "m2_intra.m2v",
       {aspect_and_rate(4, 3), rate_extension(2, 1)}, 176, 144, "75:2", "p", "1989:1100",
       "420mpeg2", 1},
      {"mpeg2 reserved aspect and rate", "m2_intra.m2v", {aspect_and_rate(5, 9)}, 176, 144, "0:0",
       "p", "0:0", "420mpeg2", 1},
      {"mpeg2 odd size", "m2_intra.m2v", {picture_size(175, 143), aspect_and_rate(2, 3)}, 175, 143,
       "25:1", "p", "572:525", "420mpeg2", 1},
      {"interlaced top field first", "m2_il_tff.m2v", {}, 176, 144, "25:1", "t", "1:1",
       "420mpeg2", 1},
      {"interlaced bottom field first", "m2_il_bff.m2v", {}, 176, 144, "25:1", "b", "1:1",
       "420mpeg2", 1},
      {"field pictures top first", "writer/m2_field_tff.m2v", {}, 96, 64, "25:1", "t", "1:1",
       "420mpeg2", 1},
      {"field pictures bottom first", "writer/m2_field_bff.m2v", {}, 96, 64, "25:1", "b", "1:1",
       "420mpeg2", 1},
      {"4:2:2 progressive", "m2_422_ipb.m2v", {}, 128, 96, "25:1", "p", "1:1", "422", 2},
      {"4:2:2 interlaced", "writer/m2_422.m2v", {}, 64, 64, "25:1", "t", "1:1", "422", 2},
      {"4:4:4", "writer/m2_444.m2v", {}, 64, 64, "25:1", "t", "1:1", "444", 3},
      // The display extension gives 80x48: 4:3 over that rectangle.
      {"display size 80x48 at 4:3", "writer/m2_extensions.m2v", {aspect_and_rate(2, 3)}, 96, 64,
       "25:1", "t", "4:5", "420mpeg2", 1},
      {"display size, square samples", "writer/m2_extensions.m2v", {}, 96, 64, "25:1", "t", "1:1",
       "420mpeg2", 1},
  };
  return cases;
}

// ok is set as the last step of parsing, so while it is false the tags and planes may be partly
// filled.
struct Y4M_File {
  std::map<char, std::string> tags;  // W, H, F, I, A, C: the text after the letter
  qtest::Picture picture;
  bool ok = false;
};

// Parses a one-frame YUV4MPEG2 file; the planes must fill it exactly.
Y4M_File parse_y4m(const std::string &path) {
  const std::string data = read_file(path);
  Y4M_File f;
  const size_t eol = data.find('\n');
  if (data.compare(0, 10, "YUV4MPEG2 ") != 0 || eol == std::string::npos) return f;
  std::istringstream words(data.substr(10, eol - 10));
  // "W176" is stored as tags['W'] = "176". A repeated letter would replace the earlier text.
  for (std::string w; words >> w;) f.tags[w[0]] = w.substr(1);
  if (data.compare(eol + 1, 6, "FRAME\n") != 0) return f;
  const int w = std::atoi(f.tags['W'].c_str()), h = std::atoi(f.tags['H'].c_str());
  const std::string c = f.tags['C'];
  // Halves are rounded up: width 175 gives 88 chroma columns. Only 4:4:4 keeps the full width.
  const int cw = c == "444" ? w : (w + 1) / 2;
  // A prefix test, so that both 420jpeg and 420mpeg2 halve the height; 4:2:2 and 4:4:4 keep it.
  const int ch = c.rfind("420", 0) == 0 ? (h + 1) / 2 : h;
  // Skips the header's newline and the six bytes of "FRAME\n".
  size_t at = eol + 7;
  const int widths[3] = {w, cw, cw}, heights[3] = {h, ch, ch};
  for (int p = 0; p < 3; p++) {
    qtest::Plane &plane = f.picture.planes[p];
    plane.width = widths[p];
    plane.height = heights[p];
    const size_t n = (size_t)plane.width * plane.height;
    // Checked before the copy, which would otherwise run past the end of a file that was cut
    // short.
    if (data.size() < at + n) return f;
    plane.samples.assign(data.begin() + (long)at, data.begin() + (long)(at + n));
    at += n;
  }
  // Leftover bytes, such as a second frame, make the file fail.
  f.ok = at == data.size();
  return f;
}

// The leftmost `width` columns of a plane.
qtest::Plane left_columns(const qtest::Plane &plane, int width) {
  // width must not exceed the plane's own, as the samples are fetched by column without a check
  // here.
  qtest::Plane out;
  out.width = width;
  out.height = plane.height;
  for (int y = 0; y < plane.height; y++)
    for (int x = 0; x < width; x++) out.samples.push_back(plane.at(x, y));
  return out;
}

// Writes the case's stream (patched) into dir and returns its path.
std::string case_stream(const Y4M_Case &c, const fs::path &dir) {
  std::string data = read_file(kFixtures + "/" + c.stream);
  EXPECT_FALSE(data.empty()) << c.stream;
  // Edits the copy in memory; the fixture itself stays as it is. The size patch writes bytes 0 to
  // 2 and the aspect patch byte 3, so their order does not matter.
  for (const Patch &patch : c.patches) patch(data);
  // The extension differs from those the tests pass to stems, so the input is not taken for an
  // output file.
  const std::string path = (dir / "in.mpv").string();
  EXPECT_TRUE(qtest::write_file(path, data));
  return path;
}

// Planar output serves as the reference for the samples, and the case table for the header.
TEST(Y4mOutput, HeaderDescribesTheStreamAndPlanesAreThoseOfPlanarOutput) {
  for (const Y4M_Case &c : y4m_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("y4m");
    const std::string in = case_stream(c, dir);
    ASSERT_EQ(run_tool({"-b", in, "-q", "-f", "-o0", (dir / "f%d").string()}).status, 0);
    // A field character in the pattern still names whole frames.
    const Tool_Run run = run_tool({"-b", in, "-o7", (dir / "f%d%c").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> names = stems(dir, ".y4m");
    const std::vector<std::string> planar_names = stems(dir, ".Y");
    ASSERT_EQ(names.size(), planar_names.size());
    for (size_t k = 0; k < names.size(); k++) {
      const std::string &name = planar_names[k];  // f0, f3, ... against f0f, f3f, ...
      SCOPED_TRACE(name);
      ASSERT_EQ(names[k], name + "f");
      const Y4M_File y = parse_y4m((dir / names[k]).string() + ".y4m");
      // Has to stop the test here: tags.at throws if a letter is absent.
      ASSERT_TRUE(y.ok);
      EXPECT_EQ(y.tags.at('W'), std::to_string(c.width));
      EXPECT_EQ(y.tags.at('H'), std::to_string(c.height));
      EXPECT_EQ(y.tags.at('F'), c.rate);
      EXPECT_EQ(y.tags.at('I'), c.interlacing);
      EXPECT_EQ(y.tags.at('A'), c.aspect);
      EXPECT_EQ(y.tags.at('C'), c.chroma);
      // Together with the lookups above, this shows that the header has no tag beyond the six.
      EXPECT_EQ(y.tags.size(), 6u);
      qtest::Picture planar;
      std::string error;
      ASSERT_TRUE(qtest::load_yuv_files((dir / name).string(), c.width, c.height, c.chroma_format,
                                        &planar, &error))
          << error;
      // Planar files halve odd sizes rounding down; YUV4MPEG2 readers expect
      // the halves rounded up, which the coded picture holds.
      EXPECT_TRUE(qtest::same_plane(y.picture.planes[0], planar.planes[0]));
      for (int p = 1; p < 3; p++) {
        // The comparison yields 1 or 0, so the mask picks out the width's lowest bit where chroma
        // is subsampled across: 175 gives 88 - 87 = 1, and an even width or 4:4:4 gives 0. The
        // height is treated the same way below, but for 4:2:0 alone.
        EXPECT_EQ(y.picture.planes[p].width - planar.planes[p].width, c.width & (c.chroma_format != 3));
        EXPECT_EQ(y.picture.planes[p].height - planar.planes[p].height,
                  c.height & (c.chroma_format == 1));
        qtest::Plane top = y.picture.planes[p];
        top.height = planar.planes[p].height;
        // Samples are stored row by row, so shortening the vector drops the extra bottom row.
        // left_columns then drops the extra column, leaving the area both files hold.
        top.samples.resize((size_t)top.width * top.height);
        EXPECT_TRUE(qtest::same_plane(left_columns(top, planar.planes[p].width), planar.planes[p]));
      }
    }
    fs::remove_all(dir);
  }
}

// ffmpeg's YUV4MPEG2 reader gives back the planes, and understands the aspect
// ratio, the field order and the chroma format.
TEST(Y4mOutput, FfmpegReadsThePlanesAndTheHeader) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  for (const Y4M_Case &c : y4m_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("y4mff");
    const std::string in = case_stream(c, dir);
    ASSERT_EQ(run_tool({"-b", in, "-q", "-o7", (dir / "f%d").string()}).status, 0);
    const std::string y4m = (dir / "f0").string() + ".y4m";
    const Y4M_File y = parse_y4m(y4m);
    ASSERT_TRUE(y.ok);
    const std::string raw = (dir / "f0.raw").string();
    // No pixel format is requested, so ffmpeg writes the planes in the format it understood from
    // the header, one after another and without a header of its own.
    const std::string convert =
        "ffmpeg -hide_banner -loglevel error -y -i " + y4m + " -f rawvideo " + raw;
    ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
    std::string mine;
    // Joined in the order Y, Cb, Cr, the layout of planar raw video.
    for (const qtest::Plane &p : y.picture.planes) mine.append(p.samples.begin(), p.samples.end());
    EXPECT_TRUE(read_file(raw) == mine);
    const std::string probe = (dir / "probe.txt").string();
    // The chosen output form prints plain key=value lines, which the searches below rely on.
    const std::string command =
        "ffprobe -v error -show_entries stream=pix_fmt,sample_aspect_ratio,field_order "
        "-of default=nw=1 " + y4m + " > " + probe;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = read_file(probe);
    const std::string pix = std::string("pix_fmt=yuv") + (c.chroma_format == 1 ? "420p"
                                                          : c.chroma_format == 2 ? "422p"
                                                                                 : "444p");
    EXPECT_NE(text.find(pix), std::string::npos) << text;
    // An unknown aspect has no ratio to look for, so that case checks the other properties only.
    if (std::string(c.aspect) != "0:0") {
      EXPECT_NE(text.find(std::string("sample_aspect_ratio=") + c.aspect), std::string::npos)
          << text;
    }
    // ffprobe names the field order "tt" for top first and "bb" for bottom first.
    const char *order = *c.interlacing == 'p' ? "progressive" : *c.interlacing == 't' ? "tt" : "bb";
    EXPECT_NE(text.find(std::string("field_order=") + order), std::string::npos) << text;
    fs::remove_all(dir);
  }
}

TEST(ImageOutput, FfmpegReadsPngAndJpeg) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const fs::path dir = make_temp_dir("imgff");
  const std::string in = kFixtures + "/rgb/rgb.m2v";
  for (const char *type : {"-o3", "-o6", "-o8"})
    ASSERT_EQ(run_tool({"-b", in, "-q", type, (dir / "f%d").string()}).status, 0);
  // The PPM of picture 7 is the reference for both formats, which were written from the same
  // stream under the same pattern.
  const std::string ppm = read_ppm((dir / "f7.ppm").string()).rgb;
  for (const std::string ext : {"png", "jpg"}) {
    const std::string file = (dir / "f7.").string() + ext;
    const std::string out = file + ".rgb";
    // rgb24 is r, g, b bytes without padding, the layout of the PPM pixels. PNG is lossless and
    // must match them exactly, while JPEG is held to the luma floor of the JPEG test.
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -i " + file +
                                " -f rawvideo -pix_fmt rgb24 " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string theirs = read_file(out);
    if (ext == "png")
      EXPECT_TRUE(theirs == ppm);
    else
      EXPECT_GE(psnr(luma(ppm), luma(theirs)), 38.0);
  }
  fs::remove_all(dir);
}

TEST(ImageOutput, UncreatableFileEndsTheRun) {
  const std::string in = kFixtures + "/m2_intra.m2v";
  const fs::path dir = make_temp_dir("imgfail");
  for (const auto &[type, ext] : std::vector<std::pair<std::string, std::string>>{
           {"-o6", ".png"}, {"-o7", ".y4m"}, {"-o8", ".jpg"}}) {
    SCOPED_TRACE(type);
    // The "missing" directory is not created, so opening the first file, f0, fails. The run must
    // then end with status 1 and name that file with the extension of its type.
    const std::string pattern = (dir / "missing" / "f%d").string();
    const Tool_Run run = run_tool({"-b", in, "-q", type, pattern});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Couldn't create " + (dir / "missing" / "f0").string() + ext + "\n"),
              std::string::npos)
        << run.err;
  }
  fs::remove_all(dir);
}

}  // namespace
