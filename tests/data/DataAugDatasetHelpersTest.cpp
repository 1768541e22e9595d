// The data set's single-value readers: zero augmentation settings, one image file, labels as
// tensors.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Deadline.h"
#include "ImageTree.h"
#include "TempDir.h"
#include "data/DataAugDataset.h"

namespace {

using vandel::testing::TempDirTest;

TEST(DataAugDatasetHelpers, AugParam0HoldsTheTenSettingsAllZero) {
  const AugParams settings = DataAugDataset::get_aug_param0();
  const AugParams expected = {{"X Slide Sigma", 0.0},   {"Y Slide Sigma", 0.0},  {"Aspect Sigma", 0.0},
                              {"Yaw Sigma", 0.0},       {"Pitch Sigma", 0.0},    {"Roll Sigma", 0.0},
                              {"Noise Max Sigma", 0.0}, {"Blur Max Sigma", 0.0}, {"HFlip Prob", 0.0},
                              {"VFlip Prob", 0.0}};
  // Map equality covers the keys as well as the values: a missing, extra or renamed setting fails
  // just like a value other than zero.
  EXPECT_EQ(settings, expected);
}

// A 2 x 3 image whose pixel (row r, column c) has the channels (10 r + c, 100 + c, 200 + r).
cv::Mat numbered_image() {
  // Pixel (1, 2) holds (12, 102, 201). Row, column and channel each leave their own mark, so
  // swapped channels or a transposed image cannot pass.
  cv::Mat image(2, 3, CV_8UC3);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      image.at<cv::Vec3b>(r, c) =
          cv::Vec3b(static_cast<uchar>(10 * r + c), static_cast<uchar>(100 + c), static_cast<uchar>(200 + r));
  return image;
}

class ReadDataTest : public TempDirTest {};

TEST_F(ReadDataTest, DecodesTheFileInColourOrGivesAnEmptyImage) {
  cv::Mat gray(1, 2, CV_8UC1);
  gray.at<uchar>(0, 0) = 17;
  gray.at<uchar>(0, 1) = 250;
  cv::Mat gray_as_colour(1, 2, CV_8UC3);
  gray_as_colour.at<cv::Vec3b>(0, 0) = cv::Vec3b(17, 17, 17);
  gray_as_colour.at<cv::Vec3b>(0, 1) = cv::Vec3b(250, 250, 250);

  // The callable writes its file when the case runs and not when the table is built. An empty
  // expected image stands for a read that decodes nothing and does not throw.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // writes the file, returns its path
    cv::Mat expected;                   // empty: nothing decoded
  };
  const std::vector<Case> cases = {
      {"colour PNG",
       [&] {
         vandel::testing::write_image(dir() / "colour.png", numbered_image());
         return file("colour.png");
       },
       numbered_image()},
      // Read in colour: one gray channel becomes three equal ones.
      {"gray PNG",
       [&] {
         vandel::testing::write_image(dir() / "gray.png", gray);
         return file("gray.png");
       },
       gray_as_colour},
      {"missing file", [&] { return file("missing.png"); }, cv::Mat()},
      {"not an image",
       [&] {
         vandel::testing::write_file(dir() / "text.png", "no picture here");
         return file("text.png");
       },
       cv::Mat()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat image = DataAugDataset::read_data(c.make());
    if (c.expected.empty()) {
      EXPECT_TRUE(image.empty());
      continue;
    }
    // Type and size are asserted first because cv::norm throws on images that differ in either,
    // which would hide what went wrong.
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.size(), c.expected.size());
    // NORM_INF is the largest difference of a single channel value, so 0 means that the images are
    // identical. PNG keeps the bytes exactly, which makes this strict check possible.
    EXPECT_EQ(cv::norm(image, c.expected, cv::NORM_INF), 0.0);
  }
}

// Opening a FIFO for reading would wait for a writer that never comes.
TEST_F(ReadDataTest, AFifoOrADeviceGivesAnEmptyImageWithoutWaiting) {
  // The name ends like an ordinary picture, so it is the kind of file that leads to the empty
  // image and not the extension.
  const std::string fifo = file("odd.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    // The device never reaches an end, so a reader that opened it would not return; the limit
    // turns such a wait into a failure.
    const cv::Mat image = vandel::testing::within(std::chrono::seconds(1), "reading a special file",
                                                  [&] { return DataAugDataset::read_data(path); });
    EXPECT_TRUE(image.empty());
  }
}

void expect_labels(const std::vector<at::Tensor>& labels, const std::vector<float>& expected) {
  // Ends this helper when the counts differ, because the loop uses one index for both lists.
  ASSERT_EQ(labels.size(), expected.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(labels[i].scalar_type(), torch::kFloat);
    // The shape must be {1}, not that of a scalar tensor without dimensions; item() would accept
    // either, so it is checked separately.
    EXPECT_EQ(labels[i].sizes(), (std::vector<int64_t>{1}));
    EXPECT_EQ(labels[i].item<float>(), expected[i]);
  }
}

TEST(DataAugDatasetHelpers, ReadLabelHoldsTheValueInAFloatTensorOfOne) {
  for (const float value : {3.5f, -2.25f, 0.0f, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(value);
    expect_labels({DataAugDataset::read_label(value)}, {value});
  }
}

TEST(DataAugDatasetHelpers, ReadLabelMakesANewTensorEachTime) {
  const at::Tensor first = DataAugDataset::read_label(1.0f);
  const at::Tensor second = DataAugDataset::read_label(1.0f);
  // Writes in place. If both calls handed out one shared or cached tensor, the second would now
  // read 9 as well.
  first.fill_(9.0f);
  EXPECT_EQ(second.item<float>(), 1.0f);
}

// Whole numbers above 2^24 have no float of their own: 2^24 + 1 and 2^53 + 1 round to the even
// neighbours 2^24 and 2^53.
TEST(DataAugDatasetHelpers, ProcessLabelsLongAppendsEachValueAsAFloatInOrder) {
  struct Case {
    const char* name;
    std::vector<long> values;
    std::vector<float> appended;
  };
  const std::vector<Case> cases = {
      {"small", {0, 7, -3}, {0.0f, 7.0f, -3.0f}},
      {"beyond float precision", {16777217L, 9007199254740993L}, {16777216.0f, 9007199254740992.0f}},
      {"none", {}, {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // The 42 already in the list shows that values are appended: a function that cleared or
    // overwrote the list would lose it. An empty input leaves just this entry and still returns 0.
    std::vector<at::Tensor> out = {DataAugDataset::read_label(42.0f)};
    EXPECT_EQ(DataAugDataset::process_labels_long(c.values, out), 0);
    std::vector<float> expected = {42.0f};
    expected.insert(expected.end(), c.appended.begin(), c.appended.end());
    expect_labels(out, expected);
  }
}

TEST(DataAugDatasetHelpers, ProcessLabelsFloatAppendsEachValueInOrder) {
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  // 0.1f and 1e-30f must arrive unchanged, since the helper compares with == and allows no
  // tolerance.
  const std::vector<Case> cases = {
      {"several", {3.5f, -1.0f, 0.1f}},
      {"one", {1e-30f}},
      {"none", {}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // One entry is in place beforehand, so the results must come after it and not replace it.
    std::vector<at::Tensor> out = {DataAugDataset::read_label(42.0f)};
    EXPECT_EQ(DataAugDataset::process_labels_float(c.values, out), 0);
    std::vector<float> expected = {42.0f};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    expect_labels(out, expected);
  }
}

}  // namespace
