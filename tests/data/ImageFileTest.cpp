#include "data/ImageFile.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Expect.h"
#include "ImageTree.h"
#include "TempDir.h"
#include "data/DataAugDataset.h"
#include "engine/VdData.h"

namespace {

using vandel::image_header_extent;
using vandel::ImageExtent;
using vandel::read_image_file;
using vandel::read_image_files;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;

std::optional<ImageExtent> extent_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return image_header_extent(in);
}

std::string big_endian(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

std::string little_endian(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}

// Header bytes of each format, laid out by hand from the format's own description, for a
// `width` x `height` image and without any pixel data.
std::string png_header(uint32_t width, uint32_t height) {
  return std::string("\x89PNG\r\n\x1A\n", 8) + big_endian(13, 4) + "IHDR" + big_endian(width, 4) +
         big_endian(height, 4) + std::string("\x08\x02\x00\x00\x00", 5) + big_endian(0, 4);
}

std::string jpeg_frame(int code, uint16_t width, uint16_t height) {
  return std::string("\xFF") + static_cast<char>(code) + big_endian(17, 2) + "\x08" + big_endian(height, 2) +
         big_endian(width, 2) + std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
}

const std::string kJpegStart("\xFF\xD8", 2);
const std::string kApp0 =
    std::string("\xFF\xE0", 2) + big_endian(16, 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);

std::string bmp_header(uint32_t header_size, int32_t width, int32_t height) {
  std::string out =
      "BM" + little_endian(0, 4) + little_endian(0, 4) + little_endian(54, 4) + little_endian(header_size, 4);
  if (header_size == 12)
    return out + little_endian(width, 2) + little_endian(height, 2) + little_endian(1, 2) + little_endian(24, 2);
  return out + little_endian(static_cast<uint32_t>(width), 4) + little_endian(static_cast<uint32_t>(height), 4) +
         little_endian(1, 2) + little_endian(24, 2) + std::string(24, '\0');
}

// A classic TIFF (or BigTIFF) whose one directory holds the given (tag, type, count, value).
struct TiffEntry {
  uint16_t tag, type;
  uint64_t count, value;
};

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
    const int size = e.type == 3 || e.type == 8 ? 2 : e.type == 16 ? 8 : e.type == 1 || e.type == 6 ? 1 : 4;
    // Values shorter than the field are left-justified.
    out += number(e.value, size) + std::string(static_cast<size_t>(value_bytes - size), '\0');
  }
  return out + number(0, big_tiff ? 8 : 4);
}

std::string webp(const std::string& chunk) { return "RIFF" + little_endian(4 + chunk.size(), 4) + "WEBP" + chunk; }

std::string vp8x(uint32_t width, uint32_t height) {
  return webp("VP8X" + little_endian(10, 4) + little_endian(0x10, 4) + little_endian(width - 1, 3) +
              little_endian(height - 1, 3));
}

std::string vp8(uint16_t width, uint16_t height) {
  return webp("VP8 " + little_endian(10, 4) + std::string("\x30\x01\x00\x9D\x01\x2A", 6) + little_endian(width, 2) +
              little_endian(height, 2));
}

std::string vp8l(uint32_t width, uint32_t height) {
  return webp("VP8L" + little_endian(13, 4) + "\x2F" + little_endian((width - 1) | (height - 1) << 14, 4) +
              std::string(8, '\0'));
}

std::string exr(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max) {
  return std::string("\x76\x2F\x31\x01\x02\0\0\0", 8) + std::string("compression\0compression\0", 24) +
         little_endian(1, 4) + std::string("\0", 1) + std::string("dataWindow\0box2i\0", 17) + little_endian(16, 4) +
         little_endian(static_cast<uint32_t>(x_min), 4) + little_endian(static_cast<uint32_t>(y_min), 4) +
         little_endian(static_cast<uint32_t>(x_max), 4) + little_endian(static_cast<uint32_t>(y_max), 4) +
         std::string("\0", 1);
}

std::string j2k(uint32_t x_size, uint32_t y_size, uint32_t x_offset, uint32_t y_offset) {
  return std::string("\xFF\x4F\xFF\x51", 4) + big_endian(47, 2) + big_endian(0, 2) + big_endian(x_size, 4) +
         big_endian(y_size, 4) + big_endian(x_offset, 4) + big_endian(y_offset, 4) + std::string(16, '\0');
}

std::string jp2(const std::string& codestream) {
  return std::string("\0\0\0\x0CjP  \r\n\x87\n", 12) + big_endian(20, 4) + "ftypjp2 " + big_endian(0, 4) + "jp2 " +
         big_endian(8, 4) + "jp2h" + big_endian(8 + codestream.size(), 4) + "jp2c" + codestream;
}

struct HeaderCase {
  std::string what;
  std::string bytes;
  std::optional<ImageExtent> extent;
};

std::vector<HeaderCase> header_cases() {
  const std::optional<ImageExtent> none;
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
    if (!found) continue;
    EXPECT_EQ(found->width, c.extent->width);
    EXPECT_EQ(found->height, c.extent->height);
  }
}

class ImageFile : public TempDirTest {};

struct WrittenCase {
  std::string extension;
  int type;
  std::vector<int> options;
};

// The image library's own writers, with the size they were asked for.
TEST_F(ImageFile, FilesOfEveryWriterGiveTheirSizeAndDecode) {
  const WrittenCase cases[] = {
      {"jpg", CV_8UC3, {}},
      {"jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
      {"png", CV_8UC3, {}},
      {"png", CV_16UC1, {}},
      {"bmp", CV_8UC3, {}},
      {"bmp", CV_8UC1, {}},
      {"webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 80}},
      {"webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 101}},
      {"webp", CV_8UC4, {cv::IMWRITE_WEBP_QUALITY, 80}},
      {"tiff", CV_8UC3, {}},
      {"tiff", CV_16UC1, {}},
      {"jp2", CV_8UC3, {}},
      {"exr", CV_32FC3, {}},
      {"hdr", CV_32FC3, {}},
      {"ras", CV_8UC3, {}},
      {"ppm", CV_8UC3, {}},
      {"ppm", CV_8UC3, {cv::IMWRITE_PXM_BINARY, 0}},
      {"pgm", CV_8UC1, {}},
      {"pam", CV_8UC3, {}},
      {"pfm", CV_32FC3, {}},
  };
  for (const WrittenCase& c : cases) {
    const std::string path = file("image." + c.extension);
    SCOPED_TRACE(path + " type " + std::to_string(c.type));
    cv::Mat image(37, 53, c.type);
    cv::randu(image, 0, CV_MAT_DEPTH(c.type) == CV_32F ? 1 : 200);
    ASSERT_TRUE(cv::imwrite(path, image, c.options));
    std::ifstream in(path, std::ios::binary);
    const auto found = image_header_extent(in);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->width, 53);
    EXPECT_EQ(found->height, 37);
    const cv::Mat decoded = read_image_file(path);
    EXPECT_EQ(decoded.size(), cv::Size(53, 37));
    EXPECT_EQ(decoded.type(), CV_8UC3);
  }
}

struct RefusedCase {
  std::string what;
  std::string name;
  std::string bytes;   // empty: an 8200 x 8200 PNG the library writes
  std::string reason;  // after "Image file <path>" or "Cannot read image file <path>"
  bool too_large;
};

// Refused before decoding; the limit itself passes the check (and then fails to decode, having
// no pixel data).
TEST_F(ImageFile, RefusesFilesBeyondTheLimitOrOfNoReadableSizeNamingThem) {
  const RefusedCase cases[] = {
      {"a whole PNG", "black.png", "", " is 8200 x 8200 pixels; expected at most 67108864 (8192 x 8192)", true},
      {"a PNG header", "huge.png", png_header(30000, 30000),
       " is 30000 x 30000 pixels; expected at most 67108864 (8192 x 8192)", true},
      {"one pixel beyond", "wide.png", png_header(8193, 8192),
       " is 8193 x 8192 pixels; expected at most 67108864 (8192 x 8192)", true},
      {"a JPEG header", "huge.jpg", kJpegStart + jpeg_frame(0xC0, 65000, 65000),
       " is 65000 x 65000 pixels; expected at most 67108864 (8192 x 8192)", true},
      {"the limit, without data", "limit.png", png_header(8192, 8192), "", false},
      {"a DICOM file", "scan.dcm", std::string(128, '\0') + "DICM" + std::string(64, '\0'),
       ": its header gives no size that can be checked before decoding", false},
      {"a JPEG cut short", "cut.jpg", kJpegStart + "\xFF\xE0",
       ": its header gives no size that can be checked before decoding", false},
      {"text", "notes.png", "not an image", "", false},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = file(c.name);
    if (c.bytes.empty()) {
      ASSERT_TRUE(cv::imwrite(path, cv::Mat::zeros(8200, 8200, CV_8UC1)));
    } else {
      write_file(path, c.bytes);
    }
    EXPECT_THROWS_WITH(read_image_file(path), std::runtime_error,
                       (c.too_large ? "Image file " : "Cannot read image file ") + path + c.reason);
  }
}

// Within the limit but longer than the library reads (2^20 columns): its refusal names the file.
TEST_F(ImageFile, TheLibrarysOwnRefusalNamesTheFile) {
  const std::string path = file("long.ras");
  write_file(path, std::string("\x59\xA6\x6A\x95", 4) + big_endian(7340039, 4) + big_endian(5, 4) + big_endian(24, 4) +
                       std::string(20, '\0'));
  const std::string start = "Cannot read image file " + path + ": ";
  EXPECT_THROWS_WITH(read_image_file(path), std::runtime_error,
                     ::testing::AllOf(::testing::StartsWith(start), ::testing::SizeIs(::testing::Gt(start.size()))));
}

TEST_F(ImageFile, ADataSetBuildRefusesAnImageBeyondTheLimitNamingIt) {
  vandel::testing::write_image(file("small.png"), vandel::testing::solid_image(4, 4, cv::Scalar(1, 2, 3)));
  write_file(file("huge.png"), png_header(30000, 30000));
  std::vector<std::string> paths = {file("small.png"), file("huge.png")};
  VdDataStruct record;
  record.image_paths = &paths;
  SharedRng rng;
  EXPECT_THROWS_WITH(
      DataAugDataset(&record, VdData().params, rng, [](std::vector<std::string>) { return 0; }), std::runtime_error,
      "Image file " + file("huge.png") + " is 30000 x 30000 pixels; expected at most 67108864 (8192 x 8192)");
}

// What a reading of many files handed over: the positions in the order taken, the colour of
// each image's corner and whether every take was on the thread that asked for the reading.
struct Taken {
  std::vector<size_t> positions;
  std::vector<cv::Vec3b> corners;
  bool on_caller = true;
};

size_t threads_of_this_process() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

class ImageFiles : public TempDirTest {
 protected:
  // File i is a 3 x 2 PNG of colour (i, 2 i, 9), lossless.
  std::vector<std::string> write_files(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(file(std::to_string(i) + ".png"));
      vandel::testing::write_image(paths.back(), vandel::testing::solid_image(3, 2, colour(i)));
    }
    return paths;
  }
  static cv::Scalar colour(int i) { return cv::Scalar(i, 2 * i, 9); }

  // Reads `paths` on `workers` threads; `stop_after` positions are taken before the taker asks
  // to stop (none: never). A failure is left to the caller.
  static Taken read(const std::vector<std::string>& paths, size_t workers, size_t stop_after = SIZE_MAX) {
    Taken taken;
    const auto caller = std::this_thread::get_id();
    read_image_files(paths, workers, [&](size_t i, cv::Mat image) {
      taken.positions.push_back(i);
      taken.corners.push_back(image.at<cv::Vec3b>(1, 2));
      taken.on_caller = taken.on_caller && std::this_thread::get_id() == caller;
      return taken.positions.size() < stop_after;
    });
    return taken;
  }

  // An image whose decoding takes a while and then fails: the rows of a 2000 x 2000 PNG cut off
  // after some 60 % of its bytes. The files behind it are read (and fail) long before it does.
  std::string slow_failure(const std::string& name) {
    const std::string whole = file(name + ".whole.png");
    cv::Mat gradient(2000, 2000, CV_8UC3);
    for (int r = 0; r < gradient.rows; ++r)
      for (int c = 0; c < gradient.cols; ++c) gradient.at<cv::Vec3b>(r, c) = cv::Vec3b(r % 256, c % 256, (r + c) % 7);
    vandel::testing::write_image(whole, gradient);
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string path = file(name + ".png");
    write_file(path, bytes.substr(0, bytes.size() * 6 / 10));
    return path;
  }
};

TEST_F(ImageFiles, EveryWorkerCountTakesTheImagesInTheirOrderOnTheCallingThread) {
  const auto paths = write_files(60);
  std::vector<size_t> positions;
  std::vector<cv::Vec3b> corners;
  for (int i = 0; i < 60; ++i) {
    positions.push_back(static_cast<size_t>(i));
    corners.emplace_back(static_cast<uchar>(i), static_cast<uchar>(2 * i), 9);
  }
  const size_t threads = threads_of_this_process();
  for (const size_t workers : {0, 1, 2, 4, 8, 100}) {
    SCOPED_TRACE(workers);
    const Taken taken = read(paths, workers);
    EXPECT_EQ(taken.positions, positions);
    EXPECT_EQ(taken.corners, corners);
    EXPECT_TRUE(taken.on_caller);
    EXPECT_EQ(threads_of_this_process(), threads);
  }
  for (const size_t workers : {1, 4}) EXPECT_TRUE(read({}, workers).positions.empty());
}

struct FailingCase {
  std::string what;
  std::vector<std::string> bad;  // at positions 10, 11, ... of files that are good otherwise
  std::string message;           // of bad[0]
};

// The first file in the order fails the reading even when a later one fails first, and nothing at
// or behind it is taken.
TEST_F(ImageFiles, TheFirstFailingFileInTheOrderIsRaised) {
  const std::string slow = slow_failure("slow");
  const std::string huge = file("huge.png");
  write_file(huge, png_header(9000, 9000));
  const std::string text = file("text.jpg");
  write_file(text, "not an image");
  const FailingCase cases[] = {
      {"a slow failure before quick ones", {slow, huge, text}, "Cannot read image file " + slow},
      {"a size beyond the limit before a slow failure",
       {huge, slow, text},
       "Image file " + huge + " is 9000 x 9000 pixels; expected at most 67108864 (8192 x 8192)"},
      {"undecodable bytes before a size beyond the limit", {text, huge}, "Cannot read image file " + text},
  };
  const auto good = write_files(30);
  std::vector<size_t> first_ten(10);
  for (size_t i = 0; i < 10; ++i) first_ten[i] = i;
  const size_t threads = threads_of_this_process();
  for (const FailingCase& c : cases) {
    auto paths = good;
    std::copy(c.bad.begin(), c.bad.end(), paths.begin() + 10);
    for (const size_t workers : {1, 4, 8}) {
      SCOPED_TRACE(c.what + ", workers " + std::to_string(workers));
      Taken taken;
      const auto caller = std::this_thread::get_id();
      try {
        read_image_files(paths, workers, [&](size_t i, cv::Mat) {
          taken.positions.push_back(i);
          taken.on_caller = taken.on_caller && std::this_thread::get_id() == caller;
          return true;
        });
        ADD_FAILURE() << "read every file";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(taken.positions, first_ten);
      EXPECT_TRUE(taken.on_caller);
      EXPECT_EQ(threads_of_this_process(), threads);
    }
  }
}

// A stop ends the reading at once: a bad file behind it is never raised.
TEST_F(ImageFiles, AStopOfTheTakerEndsTheReadingWithoutLaterFailures) {
  auto paths = write_files(40);
  write_file(paths[7], "not an image");
  const size_t threads = threads_of_this_process();
  for (const size_t workers : {1, 4, 8}) {
    SCOPED_TRACE(workers);
    const Taken taken = read(paths, workers, 5);
    EXPECT_EQ(taken.positions, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(taken.on_caller);
    EXPECT_EQ(threads_of_this_process(), threads);
  }
}

}  // namespace
