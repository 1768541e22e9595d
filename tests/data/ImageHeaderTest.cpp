/*
 * Feeds hand-built header bytes of many image formats to image_header_extent and checks the width
 * and height it reads, or that it gives none. Small builders write little more than the fields
 * that lead to the size, so a case of 30000 by 20000 pixels needs no pixel data. header_cases
 * pairs each byte string with its expected extent; the single test passes each through extent_of
 * and compares.
 */
#include "data/ImageHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ImageHeaderBytes.h"

namespace {

using vandel::image_header_extent;
using vandel::ImageExtent;
using vandel::testing::big_endian;
using vandel::testing::jpeg_frame;
using vandel::testing::kJpegStart;
using vandel::testing::little_endian;
using vandel::testing::png_header;

// A fresh stream for each call starts at byte 0, so no case depends on how far an earlier one was
// read.
std::optional<ImageExtent> extent_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return image_header_extent(in);
}

// The length 16 counts its own two bytes and the 14 after them. Those contain NUL bytes, so the
// explicit size is needed: without it the string would end after "JFIF".
const std::string kApp0 =
    std::string("\xFF\xE0", 2) + big_endian(16, 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);

// Apart from the 12-byte header, the output is 54 bytes whatever header_size says. With 124 the
// stream therefore ends long before the declared header does.
std::string bmp_header(uint32_t header_size, int32_t width, int32_t height) {
  std::string out =
      "BM" + little_endian(0, 4) + little_endian(0, 4) + little_endian(54, 4) + little_endian(header_size, 4);
  // This header stores width and height in 16 bits each, the others in 32.
  if (header_size == 12)
    return out + little_endian(width, 2) + little_endian(height, 2) + little_endian(1, 2) + little_endian(24, 2);
  // A negative height marks rows stored from the top. -200 is written as 4294967096, bytes 38 FF
  // FF FF, and has to be read back as 200.
  return out + little_endian(static_cast<uint32_t>(width), 4) + little_endian(static_cast<uint32_t>(height), 4) +
         little_endian(1, 2) + little_endian(24, 2) + std::string(24, '\0');
}

// A classic TIFF (or BigTIFF) whose one directory holds the given (tag, type, count, value).
struct TiffEntry {
  uint16_t tag, type;
  uint64_t count, value;
};

// The directory follows the file header at once, at offset 8 in a classic TIFF and 16 in a
// BigTIFF, which is what the offset field says.
std::string tiff(bool little, bool big_tiff, const std::vector<TiffEntry>& entries) {
  const auto number = [little](uint64_t value, int bytes) {
    return little ? little_endian(value, bytes) : big_endian(value, bytes);
  };
  std::string out = little ? "II" : "MM";
  if (big_tiff) {
    out += number(43, 2) + number(8, 2) + number(0, 2) + number(16, 8) + number(entries.size(), 8);
  } else {
    out += number(42, 2) + number(8, 4) + number(entries.size(), 2);
  }
  for (const TiffEntry& e : entries) {
    out += number(e.tag, 2) + number(e.type, 2) + number(e.count, big_tiff ? 8 : 4);
    const int value_bytes = big_tiff ? 8 : 4;
    // Bytes of one value by its type. A big-endian 480 of type 3 becomes 01 E0 00 00; written as a
    // 4-byte number it would be 00 00 01 E0, and its first two bytes would read as 0. Type 16
    // takes 8 bytes, so use it with big_tiff only: in a 4-byte field the padding count would be
    // negative.
    const int size = e.type == 3 || e.type == 8 ? 2 : e.type == 16 ? 8 : e.type == 1 || e.type == 6 ? 1 : 4;
    // Values shorter than the field are left-justified.
    out += number(e.value, size) + std::string(static_cast<size_t>(value_bytes - size), '\0');
  }
  // A next-directory offset of 0 ends the chain.
  return out + number(0, big_tiff ? 8 : 4);
}

// The RIFF size counts the four bytes of "WEBP" and the chunk, but not itself or "RIFF".
std::string webp(const std::string& chunk) { return "RIFF" + little_endian(4 + chunk.size(), 4) + "WEBP" + chunk; }

// Sizes are stored less one in 24 bits: 16384 becomes 16383, bytes FF 3F 00.
std::string vp8x(uint32_t width, uint32_t height) {
  return webp("VP8X" + little_endian(10, 4) + little_endian(0x10, 4) + little_endian(width - 1, 3) +
              little_endian(height - 1, 3));
}

// Unlike the other two WebP forms, this one stores the size itself. It has 14 bits, hence 16383 as
// the largest width.
std::string vp8(uint16_t width, uint16_t height) {
  return webp("VP8 " + little_endian(10, 4) + std::string("\x30\x01\x00\x9D\x01\x2A", 6) + little_endian(width, 2) +
              little_endian(height, 2));
}

// Width and height, each less one, share a 32-bit number with 14 bits apiece. The shift binds
// before the "|", so 16384 by 1 packs to 0x3FFF.
std::string vp8l(uint32_t width, uint32_t height) {
  return webp("VP8L" + little_endian(13, 4) + "\x2F" + little_endian((width - 1) | (height - 1) << 14, 4) +
              std::string(8, '\0'));
}

// The window's corners are inclusive: -10 to 29989 is 29989 + 10 + 1 = 30000 pixels, and 5 to 4 is
// none. The attribute in front makes the reader step over one to reach dataWindow.
std::string exr(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max) {
  return std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + std::string("compression\0compression\0", 24) +
         little_endian(1, 4) + std::string("\0", 1) + std::string("dataWindow\0box2i\0", 17) + little_endian(16, 4) +
         little_endian(static_cast<uint32_t>(x_min), 4) + little_endian(static_cast<uint32_t>(y_min), 4) +
         little_endian(static_cast<uint32_t>(x_max), 4) + little_endian(static_cast<uint32_t>(y_max), 4) +
         std::string("\0", 1);
}

// The image covers the grid from the offset to the size, so 30100 with an offset of 100 is 30000
// wide.
std::string j2k(uint32_t x_size, uint32_t y_size, uint32_t x_offset, uint32_t y_offset) {
  return std::string("\xFF\x4F\xFF\x51", 4) + big_endian(47, 2) + big_endian(0, 2) + big_endian(x_size, 4) +
         big_endian(y_size, 4) + big_endian(x_offset, 4) + big_endian(y_offset, 4) + std::string(16, '\0');
}

// The "jp2h" box is left empty, so the size can come only from the code stream.
std::string jp2(const std::string& codestream) {
  return std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + big_endian(20, 4) + "ftypjp2 " + big_endian(0, 4) + "jp2 " +
         big_endian(8, 4) + "jp2h" + big_endian(8 + codestream.size(), 4) + "jp2c" + codestream;
}

struct HeaderCase {
  std::string what;
  std::string bytes;
  std::optional<ImageExtent> extent;
};

// Rows without an extent include formats that are recognisable but give no size here, such as
// DICOM, as well as plain text and an empty stream.
std::vector<HeaderCase> header_cases() {
  const std::optional<ImageExtent> none;
  // Takes long long because the BigTIFF width of 1 << 33 does not fit in 32 bits.
  const auto size = [](long long w, long long h) { return std::optional<ImageExtent>(ImageExtent{w, h}); };
  return {
      {"PNG", png_header(30000, 20000), size(30000, 20000)},
      {"PNG without IHDR first",
       std::string("\x89PNG\r\n\x1A\n", 8) + big_endian(13, 4) + "tEXt" + std::string(13, 'a'), none},
      {"JPEG after an APP0 segment", kJpegStart + kApp0 + jpeg_frame(0xC0, 20000, 30000), size(20000, 30000)},
      // libjpeg steps over stray bytes and fill bytes before a marker, and over a stuffed 0xFF 0x00.
      {"JPEG behind stray and fill bytes",
       kJpegStart + kApp0 + std::string("xyz\xFF\x00\xFF\xFF\xFF", 8) + jpeg_frame(0xC2, 640, 480).substr(1),
       size(640, 480)},
      {"JPEG with a comment and tables",
       kJpegStart + "\xFF\xFE" + big_endian(5, 2) + "hi!" + "\xFF\xDB" + big_endian(4, 2) + "ab" +
           jpeg_frame(0xC1, 7, 5),
       size(7, 5)},
      {"JPEG whose scan comes first", kJpegStart + "\xFF\xDA" + big_endian(8, 2) + std::string(6, '\0'), none},
      {"lossless JPEG", kJpegStart + jpeg_frame(0xC3, 640, 480), none},
      {"JPEG ending before a frame", kJpegStart + kApp0, none},
      {"BMP", bmp_header(40, 30000, 20000), size(30000, 20000)},
      {"top-down BMP", bmp_header(124, 300, -200), size(300, 200)},
      {"OS/2 BMP", bmp_header(12, 640, 480), size(640, 480)},
      {"BMP of an unknown header", bmp_header(20, 640, 480), none},
      {"little-endian TIFF", tiff(true, false, {{256, 3, 1, 30000}, {257, 4, 1, 20000}}), size(30000, 20000)},
      {"big-endian TIFF", tiff(false, false, {{254, 4, 1, 0}, {256, 4, 1, 640}, {257, 3, 1, 480}}), size(640, 480)},
      {"BigTIFF", tiff(true, true, {{256, 16, 1, 1ULL << 33}, {257, 3, 1, 2}}), size(1LL << 33, 2)},
      {"TIFF without a length", tiff(true, false, {{256, 3, 1, 640}}), none},
      {"TIFF with two widths in one field", tiff(true, false, {{256, 3, 2, 640}, {257, 3, 1, 480}}), none},
      {"extended WebP", vp8x(16384, 16384), size(16384, 16384)},
      {"lossy WebP", vp8(16383, 3), size(16383, 3)},
      {"lossless WebP", vp8l(16384, 1), size(16384, 1)},
      {"OpenEXR", exr(-10, 0, 29989, 19999), size(30000, 20000)},
      {"OpenEXR with an empty window", exr(5, 0, 4, 10), none},
      {"Sun raster",
       std::string("\x59\xA6\x6A\x95", 4) + big_endian(30000, 4) + big_endian(20000, 4) + big_endian(24, 4),
       size(30000, 20000)},
      {"PPM with comments", "P6\n# made by hand\n30000 # wide\n  20000\n255\n", size(30000, 20000)},
      {"PBM", "P1 5 3 ", size(5, 3)},
      {"PGM with a letter for a number", "P5\nwide 20\n255\n", none},
      {"PAM", "P7\nWIDTH 30000\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n# note\nTUPLTYPE RGB\nENDHDR\n", size(30000, 2)},
      {"PAM with a field the decoder does not know", "P7\nWIDTH 3\nHEIGHT 2\nCOLOUR 3\nENDHDR\n", none},
      {"PFM", "PF\n30000 20000\n-1.0\n", size(30000, 20000)},
      {"Radiance HDR", "#?RADIANCE\nGAMMA=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 20000 +X 30000\n", size(30000, 20000)},
      {"Radiance HDR with the axes the other way", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n+X 30000 -Y 20000\n", none},
      {"JPEG 2000 code stream", j2k(30100, 20000, 100, 0), size(30000, 20000)},
      {"JP2", jp2(j2k(640, 480, 0, 0)), size(640, 480)},
      {"DICOM", std::string(128, '\0') + "DICM" + std::string(64, '\0'), none},
      {"text", "not an image", none},
      {"nothing", "", none},
  };
}

TEST(ImageHeaderExtent, ReadsTheSizeEachFormatsHeaderDeclares) {
  for (const HeaderCase& c : header_cases()) {
    SCOPED_TRACE(c.what);
    const auto found = extent_of(c.bytes);
    ASSERT_EQ(found.has_value(), c.extent.has_value());
    // Both sides are empty here, and reading through an empty optional is undefined.
    if (!found) continue;
    EXPECT_EQ(found->width, c.extent->width);
    EXPECT_EQ(found->height, c.extent->height);
  }
}

}  // namespace
