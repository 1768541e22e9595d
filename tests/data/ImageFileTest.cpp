#include "data/ImageFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Expect.h"
#include "ImageHeaderBytes.h"
#include "ImageTree.h"
#include "RefusalWithin.h"
#include "TempDir.h"
#include "data/DataAugDataset.h"
#include "data/ImageHeader.h"
#include "data/WorkerThreads.h"
#include "engine/VdData.h"

namespace {

namespace fs = std::filesystem;
using vandel::image_header_extent;
using vandel::read_image_file;
using vandel::read_image_files;
using vandel::WorkerThreads;
using vandel::testing::big_endian;
using vandel::testing::jpeg_frame;
using vandel::testing::kJpegStart;
using vandel::testing::png_header;
using vandel::testing::refusal_within_a_second;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;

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

struct SpecialCase {
  std::string what;
  std::string path;
  std::string kind;  // as the refusal names it
};

// Opening a FIFO for reading would wait for a writer, a device would be read without end: neither
// reaches the header reader or the decoder, also behind a link.
TEST_F(ImageFile, WhatIsNotARegularFileIsRefusedBeforeItIsOpenedNamingIt) {
  const std::string fifo = file("odd.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir() / "fifo-link.jpg");
  fs::create_directories(dir() / "folder.jpg");
  fs::create_directory_symlink(dir() / "folder.jpg", dir() / "folder-link.jpg");
  fs::create_symlink("/dev/zero", dir() / "zero.jpg");
  const SpecialCase cases[] = {
      {"a FIFO", fifo, "a FIFO"},
      {"a link to a FIFO", file("fifo-link.jpg"), "a FIFO"},
      {"a folder", file("folder.jpg"), "a folder"},
      {"a link to a folder", file("folder-link.jpg"), "a folder"},
      {"a character device", "/dev/null", "a character device"},
      {"a link to a device that never ends", file("zero.jpg"), "a character device"},
  };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal_within_a_second(c.what.c_str(), [&] { read_image_file(c.path); }),
              "Cannot read image file " + c.path + ": it is " + c.kind + ", not a regular file");
  }
}

// What a reading of many files handed over: the positions in the order taken, the colour of
// each image's corner, whether every take was on the thread that asked for the reading and the
// most threads the reader had running beside it at a take.
struct Taken {
  std::vector<size_t> positions;
  std::vector<cv::Vec3b> corners;
  bool on_caller = true;
  size_t helpers = 0;

  void take(size_t i, std::thread::id caller) {
    positions.push_back(i);
    on_caller = on_caller && std::this_thread::get_id() == caller;
    helpers = std::max(helpers, WorkerThreads::running());
  }
};

// The threads that decode beside the calling thread: all but one of `workers`, and no more than
// there are files to share.
size_t helpers_for(size_t workers, size_t files) { return workers <= 1 ? 0 : std::min(workers, files) - 1; }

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
      taken.take(i, caller);
      taken.corners.push_back(image.at<cv::Vec3b>(1, 2));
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
  for (const size_t workers : {0, 1, 2, 4, 8, 100}) {
    SCOPED_TRACE(workers);
    const Taken taken = read(paths, workers);
    EXPECT_EQ(taken.positions, positions);
    EXPECT_EQ(taken.corners, corners);
    EXPECT_TRUE(taken.on_caller);
    EXPECT_EQ(taken.helpers, helpers_for(workers, 60));
    EXPECT_EQ(WorkerThreads::running(), 0u);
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
  for (const FailingCase& c : cases) {
    auto paths = good;
    std::copy(c.bad.begin(), c.bad.end(), paths.begin() + 10);
    for (const size_t workers : {1, 4, 8}) {
      SCOPED_TRACE(c.what + ", workers " + std::to_string(workers));
      Taken taken;
      const auto caller = std::this_thread::get_id();
      try {
        read_image_files(paths, workers, [&](size_t i, cv::Mat) {
          taken.take(i, caller);
          return true;
        });
        ADD_FAILURE() << "read every file";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(taken.positions, first_ten);
      EXPECT_TRUE(taken.on_caller);
      EXPECT_EQ(taken.helpers, helpers_for(workers, paths.size()));
      EXPECT_EQ(WorkerThreads::running(), 0u);
    }
  }
}

// A stop ends the reading at once: a bad file behind it is never raised.
TEST_F(ImageFiles, AStopOfTheTakerEndsTheReadingWithoutLaterFailures) {
  auto paths = write_files(40);
  write_file(paths[7], "not an image");
  for (const size_t workers : {1, 4, 8}) {
    SCOPED_TRACE(workers);
    const Taken taken = read(paths, workers, 5);
    EXPECT_EQ(taken.positions, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(taken.on_caller);
    EXPECT_EQ(taken.helpers, helpers_for(workers, 40));
    EXPECT_EQ(WorkerThreads::running(), 0u);
  }
}

// The files before the FIFO are taken; the FIFO itself is refused by whichever thread reaches it.
TEST_F(ImageFiles, AFifoAmongTheFilesIsRefusedAfterTheImagesBeforeIt) {
  auto paths = write_files(12);
  const std::string fifo = file("odd.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  paths[5] = fifo;
  for (const size_t workers : {0, 3}) {
    SCOPED_TRACE(workers);
    Taken taken;
    EXPECT_EQ(refusal_within_a_second("reading a FIFO among image files",
                                      [&] {
                                        const auto caller = std::this_thread::get_id();
                                        read_image_files(paths, workers, [&](size_t i, cv::Mat) {
                                          taken.take(i, caller);
                                          return true;
                                        });
                                      }),
              "Cannot read image file " + fifo + ": it is a FIFO, not a regular file");
    EXPECT_EQ(taken.positions, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(taken.on_caller);
    EXPECT_EQ(WorkerThreads::running(), 0u);
  }
}

}  // namespace
