/*
 * Builds data sets from the record a host fills in and checks what they hold, what they refuse and
 * what they hand out. The constructor reads the record and the settings; get then makes one
 * example, with an image, token rows or a tabular row as its data and the remaining pieces joined
 * as its target. Tabular values stay views of the host's vectors, so the host must outlive the
 * set, while images are copied. Random draws come from a shared generator, one seed for an image
 * example, and from std::rand for text windows. The later fixtures hold get_stacked to the results
 * and draws of get, and the loader tests run augmented images through worker threads.
 */
#include "data/DataAugDataset.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <set>

#include "DescribedHost.h"
#include "Expect.h"
#include "HostData.h"
#include "ImageTree.h"
#include "RefusalWithin.h"
#include "TempDir.h"
#include "engine/Handles.h"
#include "engine/VdData.h"

namespace {

namespace fs = std::filesystem;
using vandel::testing::solid_image;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;
using vandel::testing::write_image;

using Host = vandel::testing::DescribedHost;
using vandel::testing::Planes;
using Reports = std::vector<std::vector<std::string>>;

// Starts from the settings of a newly made data object, so a test writes down only what it
// changes.
VdParamMap defaults() { return VdData().params; }

VdProgressCallback silent() {
  return [](std::vector<std::string>) { return 0; };
}

// The callback keeps a reference to the caller's list, which must live as long as the callback. It
// gives the same answer to all reports; 0 lets the build go on.
VdProgressCallback recording(Reports& reports, int answer = 0) {
  return [&reports, answer](std::vector<std::string> message) {
    reports.push_back(message);
    return answer;
  };
}

at::Tensor floats(std::vector<float> values) { return torch::tensor(values, torch::kFloat); }

// Only the two tabular rows; callers attach more.
std::unique_ptr<Host> tabular_host() {
  auto host = std::make_unique<Host>();
  // Clears whatever the host attached by itself. The record then points at a vector inside the
  // same host, which is why the host is returned by pointer: its address does not change when the
  // pointer is moved.
  host->record = VdDataStruct{};
  host->record.rows = 2;
  host->record.columns = 2;
  host->record.tabular = &host->tabular;
  return host;
}

class Dataset : public TempDirTest {
 protected:
  DataAugDataset build(Host& host, VdProgressCallback progress = silent()) {
    // The set receives the address of the record and the fixture's generator by reference, so
    // several sets built in one test draw from the same sequence.
    return DataAugDataset(&host.record, params, rng, std::move(progress));
  }
  // `count` small lossless files of distinct colours.
  std::vector<std::string> write_files(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(file("img/" + std::to_string(i) + ".png"));
      // The index is spread over two channels so that more than 256 files stay distinct: file 300
      // gets (44, 1, 9).
      write_image(paths.back(), solid_image(2, 2, cv::Scalar(i % 256, (i / 256) % 256, 9)));
    }
    return paths;
  }

  VdParamMap params = defaults();
  SharedRng rng;
};

TEST_F(Dataset, MergesHostPlanesInReverseOrder) {
  Host host;
  const auto set = build(host);
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.size().value(), 2u);
  EXPECT_TRUE(set.has_images);
  ASSERT_EQ(set.images.size(), 2u);
  for (int c = 0; c < 2; ++c) {
    const cv::Mat& image = set.images[c];
    ASSERT_EQ(image.type(), CV_8UC3);
    ASSERT_EQ(image.cols, 3);
    ASSERT_EQ(image.rows, 2);
    for (int r = 0; r < 2; ++r)
      for (int col = 0; col < 3; ++col) {
        const auto pixel = image.at<cv::Vec3b>(r, col);
        // The third plane goes to channel 0 and the first to channel 2. For image 1, row 1, column
        // 2 the base is 10 + 2 + 1 = 13, so the pixel is (213, 113, 13).
        const int base = 10 * r + col + c;
        EXPECT_EQ(pixel, cv::Vec3b(200 + base, 100 + base, base)) << c << " " << r << " " << col;
      }
  }
  // The stored images own their pixels.
  host.planes[0][0][0] = 99;
  // The first pixel of the first plane has just been changed in the host; channel 2 of the stored
  // image must still hold its old value, 0.
  EXPECT_EQ(set.images[0].at<cv::Vec3b>(0, 0)[2], 0);
}

TEST_F(Dataset, DecodesImageFilesInTheirOrder) {
  const auto paths = write_files(3);
  Host host;
  host.paths = paths;
  host.record = VdDataStruct{};
  host.record.image_paths = &host.paths;
  const auto set = build(host);
  ASSERT_EQ(set.size().value(), 3u);
  // File i was filled with (i, 0, 9), so the first channel tells which file ended up at which
  // place.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.images[i].at<cv::Vec3b>(1, 1), cv::Vec3b(i, 0, 9));
}

TEST_F(Dataset, ReportsProgressEveryThousandImagesAndStopsOnANonZeroAnswer) {
  Host files;
  files.paths = write_files(2500);
  files.record = VdDataStruct{};
  files.record.image_paths = &files.paths;
  Reports reports;
  build(files, recording(reports));
  // Files are reported after each full thousand, so the last 500 bring no report. Host planes,
  // below, are reported at the start of each thousand, which adds a report for 0.
  EXPECT_EQ(reports, (Reports{{"1000", "2500"}, {"2000", "2500"}}));

  Host planes;
  const auto first = planes.planes[0];
  // 2500 copies of one small image suffice, because only the count matters here. A size entry is
  // width, then height.
  planes.planes.assign(2500, first);
  planes.sizes.assign(2500, {3, 2});
  planes.record = VdDataStruct{};
  planes.record.images = &planes.planes;
  planes.record.image_sizes = &planes.sizes;
  reports.clear();
  build(planes, recording(reports));
  EXPECT_EQ(reports, (Reports{{"0", "2500"}, {"1000", "2500"}, {"2000", "2500"}}));

  struct Case {
    Host* host;
    int answer;
  };
  // Two different answers show that the number in the message is the one the callback gave and not
  // a fixed value.
  for (const auto& c : {Case{&files, 7}, Case{&planes, 3}}) {
    reports.clear();
    EXPECT_THROWS_WITH(build(*c.host, recording(reports, c.answer)), std::runtime_error,
                       "Data set build stopped by the progress callback (answer " + std::to_string(c.answer) + ")");
    EXPECT_EQ(reports.size(), 1u);  // at once: no later report
  }
}

TEST_F(Dataset, AnUndecodableFileFailsTheBuildNamingIt) {
  write_image(file("good.png"), solid_image(2, 2, cv::Scalar(1, 2, 3)));
  write_file(dir() / "broken.jpg", "not an image");
  fs::create_directories(dir() / "folder.jpg");
  // Content that cannot be decoded and a missing file are named without a reason, while a path of
  // the wrong kind has its kind added.
  const std::pair<std::string, std::string> cases[] = {
      {file("broken.jpg"), ""},
      {file("folder.jpg"), ": it is a folder, not a regular file"},
      {file("missing.jpg"), ""},
  };
  for (const auto& [bad, reason] : cases) {
    SCOPED_TRACE(bad);
    Host host;
    // The readable file comes first, so the message has to name the second one, and one good image
    // does not save the build.
    host.paths = {file("good.png"), bad};
    host.record = VdDataStruct{};
    host.record.image_paths = &host.paths;
    EXPECT_THROWS_WITH(build(host), std::runtime_error, "Cannot read image file " + bad + reason);
  }
}

// Opening a FIFO for reading would wait for a writer: the build refuses it on the host's thread
// and on the decoding threads alike, and does not hang.
TEST_F(Dataset, AFifoAmongTheImageFilesFailsTheBuildNamingIt) {
  auto paths = write_files(8);
  const std::string fifo = file("img/odd.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Place 6 of 8 puts the FIFO among ordinary files, so some images can be decoded before or
  // alongside it.
  paths[6] = fifo;
  for (const char* workers : {"0", "3"}) {
    SCOPED_TRACE(std::string("Worker Count ") + workers);
    // "0" decodes on the calling thread and "3" on worker threads; the refusal must have the same
    // text both ways.
    params["Worker Count"] = workers;
    Host host;
    host.paths = paths;
    host.record = VdDataStruct{};
    host.record.image_paths = &host.paths;
    EXPECT_EQ(vandel::testing::refusal_within_a_second("a data set build over a FIFO", [&] { build(host); }),
              "Cannot read image file " + fifo + ": it is a FIFO, not a regular file");
  }
}

TEST_F(Dataset, SetsWithoutSamplesAreEmptyNotErrors) {
  // Nothing is attached at all. Status 1 marks a set without samples, yet its size is still known
  // and is 0, not an empty optional.
  VdDataStruct nothing;
  const DataAugDataset none(&nothing, params, rng, silent());
  EXPECT_EQ(none.status, 1);
  ASSERT_TRUE(none.size().has_value());
  EXPECT_EQ(none.size().value(), 0u);

  auto host = tabular_host();
  // The value pointer stays attached and points at real numbers; the row count alone makes the set
  // empty.
  host->record.rows = 0;
  const auto empty = build(*host);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.size().value(), 0u);
  EXPECT_TRUE(empty.aug_params.empty());
}

TEST_F(Dataset, AttachesOnlyNonEmptyLabelsAndColumnValues) {
  auto host = tabular_host();
  // The pointer is set but its vector is empty, and that counts as having no labels.
  host->labels.clear();
  host->record.labels = &host->labels;
  EXPECT_FALSE(build(*host).has_labels);

  Host planes;
  // With the tabular values gone the column values are still attached. They keep their flag but
  // have no columns to cover, hence the shape {1, 0}.
  planes.record.tabular = nullptr;
  planes.record.labels = nullptr;
  planes.record.row_values = nullptr;
  const auto set = build(planes);
  EXPECT_TRUE(set.has_column_values);
  EXPECT_EQ(set.column_values.sizes(), (std::vector<int64_t>{1, 0}));
}

TEST_F(Dataset, SurvivalLabelsAreCopiedOtherLabelsAreViews) {
  auto host = tabular_host();
  // Survival labels are pairs of event and value. (0, 3.5) and (1, 2.0) give the labels 3.5 and
  // 2.0 and the survival column 1 - event, so 1 and 0.
  host->labels = {0, 3.5f, 1, 2.0f};
  host->record.labels = &host->labels;
  // One label column, although the host passes two numbers per row: the event is split off into
  // its own tensor.
  host->record.label_columns = 1;
  params["Continuous Loss"] = "CoxPH";
  const auto survival = build(*host);
  EXPECT_TRUE(survival.has_survival);
  EXPECT_TRUE(torch::equal(survival.labels, floats({3.5f, 2.0f}).reshape({2, 1})));
  EXPECT_TRUE(torch::equal(survival.survival, floats({1, 0}).reshape({2, 1})));
  // Overwrites the host's numbers after the build. Splitting the pairs needed new memory, so
  // neither tensor may change.
  host->labels = {9, 9, 9, 9};
  EXPECT_TRUE(torch::equal(survival.labels, floats({3.5f, 2.0f}).reshape({2, 1})));
  EXPECT_TRUE(torch::equal(survival.survival, floats({1, 0}).reshape({2, 1})));

  params["Continuous Loss"] = "MSE";
  host->labels = {0, 1};
  const auto plain = build(*host);
  EXPECT_FALSE(plain.has_survival);
  // Without survival no copy is made: a later change by the host shows through the set's labels.
  host->labels[1] = 5;
  EXPECT_TRUE(torch::equal(plain.labels, floats({0, 5}).reshape({2, 1})));
}

TEST_F(Dataset, TargetsJoinTheirPiecesInOrder) {
  // Six tabular rows (values 10 r + column), two label columns, survival events, row values.
  struct Case {
    const char* what;
    bool labels, survival, row_values, index_target;
    size_t label_columns;
    at::Tensor expected;  // target of sample 5
  };
  // The order is labels or index, then the survival value, then the row value. An index alone
  // stays a 64-bit integer but turns into a float once joined with another piece. Zeros standing
  // in for missing labels keep the shape {1, columns} when alone and become flat when a row value
  // follows.
  const Case cases[] = {
      {"labels", true, false, false, false, 2, floats({50.5f, 51.5f})},
      {"labels and row value", true, false, true, false, 2, floats({50.5f, 51.5f, 0.5f})},
      {"survival", true, true, true, false, 1, floats({51.5f, 0.0f, 0.5f})},
      {"index instead of labels", true, false, false, true, 2, torch::tensor({int64_t{5}})},
      {"index and survival", true, true, false, true, 1, floats({5.0f, 0.0f})},
      {"no labels", false, false, false, false, 2, torch::zeros({1, 2})},
      {"no labels, no columns", false, false, false, false, 0, torch::zeros({1, 0})},
      {"no labels with row value", false, false, true, false, 2, floats({0, 0, 0.5f})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> tabular, labels, row_values(6, 0.5f);
    // For sample 5 the label numbers are 50.5 and 51.5. With survival the pair is (1, 51.5), which
    // leaves 51.5 as the label and 1 - 1 = 0 as the survival value.
    for (int r = 0; r < 6; ++r) {
      tabular.insert(tabular.end(), {10.0f * r, 10.0f * r + 1});
      if (c.survival)
        labels.insert(labels.end(), {1.0f, 10.0f * r + 1.5f});  // event 1: survival value 0
      else
        labels.insert(labels.end(), {10.0f * r + 0.5f, 10.0f * r + 1.5f});
    }
    VdDataStruct record;
    record.rows = 6;
    record.columns = 2;
    record.label_columns = c.label_columns;
    record.tabular = &tabular;
    if (c.labels) record.labels = &labels;
    if (c.row_values) record.row_values = &row_values;
    record.index_target = c.index_target;
    // Written in every round because the settings outlive it; otherwise a survival case would
    // still be in force for the next one.
    params["Continuous Loss"] = c.survival ? "CoxPH" : "MSE";
    DataAugDataset set(&record, params, rng, silent());
    // The last of the six rows is used, so a wrong row stride shows in the values.
    const auto example = set.get(5);
    EXPECT_TRUE(torch::equal(example.data, floats({50, 51})));  // the tabular row is the data
    EXPECT_EQ(example.target.scalar_type(), c.expected.scalar_type());
    EXPECT_EQ(example.target.sizes(), c.expected.sizes());
    EXPECT_TRUE(torch::equal(example.target, c.expected)) << example.target;
  }
}

TEST_F(Dataset, ImageExamplesCarryTheTabularRowInFrontOfTheTarget) {
  Host host;
  // Two rows of three columns now, so sample 1 owns 4, 5, 6. Its label 1 and row value 0.25 follow
  // in the target.
  host.tabular = {1, 2, 3, 4, 5, 6};
  host.record.columns = 3;
  host.column_values = {0, 0, 0};
  params["Image Size"] = "4";
  auto set = build(host);
  const auto example = set.get(1);
  EXPECT_EQ(example.data.sizes(), (std::vector<int64_t>{3, 4, 4}));
  EXPECT_TRUE(torch::equal(example.target, floats({4, 5, 6, 1, 0.25f})));

  // Without labels the zeros of the label columns take the labels' place.
  host.record.labels = nullptr;
  // The row value is dropped as well, so the one zero for the label column is all that follows the
  // tabular row.
  host.record.row_values = nullptr;
  auto unlabelled = build(host);
  EXPECT_TRUE(torch::equal(unlabelled.get(0).target, floats({1, 2, 3, 0})));
}

TEST_F(Dataset, ImageDataIsScaledAndNormalisedPerChannelInStoredOrder) {
  Host host;
  for (auto& image : host.planes) {
    image[2].assign(6, 255);  // becomes channel 0
    image[1].assign(6, 0);
    image[0].assign(6, 128);  // becomes channel 2
  }
  // Swaps width and height of the second image while its byte count stays 6. The planes are
  // uniform, so resizing to 5 x 5 cannot change a value.
  host.sizes[1] = {2, 3};
  params["Image Size"] = "5";
  auto set = build(host);
  // Expected from (byte / 255 - mean) / deviation with the ImageNet statistics.
  const double expected[3] = {2.2489082969, -2.0357142857, 0.4264923747};
  for (const size_t i : {0u, 1u}) {
    const auto data = set.get(i).data;
    ASSERT_EQ(data.scalar_type(), torch::kFloat);
    ASSERT_EQ(data.sizes(), (std::vector<int64_t>{3, 5, 5}));
    for (int c = 0; c < 3; ++c) {
      // Smallest and largest value are both held to the same number, which proves the whole
      // channel uniform.
      EXPECT_NEAR(data[c].min().item<double>(), expected[c], 1e-5);
      EXPECT_NEAR(data[c].max().item<double>(), expected[c], 1e-5);
    }
  }
  cv::Mat black = solid_image(7, 3, cv::Scalar(0, 0, 0));
  cv::RNG generator;
  // The side passed here, 2, decides the output size and not the "Image Size" of 5. The generator
  // is the caller's own, so this call takes no seed from the shared one.
  const auto x = set.aug_data(&black, 2, set.aug_params, generator);
  EXPECT_EQ(x.sizes(), (std::vector<int64_t>{3, 2, 2}));
  EXPECT_NEAR(x[0][0][0].item<double>(), -2.1179039301, 1e-5);
}

// Every byte value in every channel, against the libtorch chain of the same float steps: a
// rewritten conversion that rounds differently anywhere (a reciprocal multiply, a fused step)
// changes some value by an ulp and fails.
TEST_F(Dataset, EveryByteValueNormalisesBitForBitLikeTheTensorSteps) {
  Host host;
  host.planes.resize(1);
  // 16 x 16 is 256 pixels, one for each byte value, and it equals the "Image Size", so no
  // resampling mixes neighbours.
  host.sizes = {{16, 16}};
  host.record.rows = 1;
  host.record.tabular = nullptr;
  host.record.columns = 0;
  host.record.row_values = nullptr;
  host.record.column_values = nullptr;
  for (int p = 0; p < 3; ++p) {
    host.planes[0][p].resize(256);
    // The planes are shifted by 85 and 170, so a pixel has three different bytes and a mix-up of
    // channels cannot go unnoticed.
    for (int k = 0; k < 256; ++k) host.planes[0][p][k] = static_cast<unsigned char>((k + 85 * p) % 256);
  }
  params["Image Size"] = "16";
  auto set = build(host);
  const auto data = set.get(0).data;

  std::vector<at::Tensor> channels;
  // Collects the planes last to first, the order in which the set stores its channels.
  for (const int p : {2, 1, 0})
    channels.push_back(torch::tensor(std::vector<int64_t>(host.planes[0][p].begin(), host.planes[0][p].end())));
  auto expected = torch::stack(channels).reshape({3, 16, 16}).to(torch::kFloat).div_(255.0);
  // The constants are float literals widened to double, which keeps their float rounding. Writing
  // 0.485 instead of 0.485f would be another number and could change the last bit.
  const double mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
  for (int c = 0; c < 3; ++c) expected[c].sub_(mean[c]).div_(deviation[c]);
  ASSERT_EQ(data.sizes(), expected.sizes());
  // Exact equality is the point of the test, so no tolerance is given; the largest difference is
  // printed to show its size on failure.
  EXPECT_TRUE(torch::equal(data, expected)) << (data - expected).abs().max().item<float>();
}

TEST_F(Dataset, AugDataRefusesImagesThatAreNotThreeChannelBytes) {
  Host host;
  auto set = build(host);
  // Wrong channel counts and wrong depths are both covered: CV_32FC3 and CV_16UC3 have three
  // channels and are still refused.
  for (const int type : {CV_8UC1, CV_8UC4, CV_32FC3, CV_16UC3}) {
    cv::Mat image(4, 4, type, cv::Scalar::all(1));
    cv::RNG generator;
    EXPECT_THROW(set.aug_data(&image, 4, set.aug_params, generator), std::invalid_argument) << type;
  }
}

TEST_F(Dataset, ExamplesShareNoMemoryWithTheSetOrTheHost) {
  Host host;
  auto set = build(host);
  auto image_example = set.get(0);
  // Overwrites the example, then asks for the same index again. If its memory were the set's, the
  // second result would hold the zeros too.
  image_example.data.fill_(0);
  image_example.target.fill_(-1);
  EXPECT_FALSE(torch::equal(set.get(0).data, image_example.data));
  EXPECT_TRUE(torch::equal(set.get(0).target, floats({1, 2, 0, 0.5f})));

  auto tabular = tabular_host();
  tabular->record.labels = &tabular->labels;
  tabular->record.label_columns = 1;
  auto rows = build(*tabular);
  auto example = rows.get(1);
  // The host's arrays change after the example was made; the example must keep the values it was
  // made from.
  tabular->tabular[2] = 100;
  tabular->labels[1] = 100;
  EXPECT_TRUE(torch::equal(example.data, floats({3, 4})));
  EXPECT_TRUE(torch::equal(example.target, floats({1})));
  example.data.fill_(-5);
  // The other direction: filling the example must not write through the set's view into the host's
  // numbers.
  EXPECT_EQ(tabular->tabular[3], 4);
  // Later examples read the host's arrays as they are then.
  EXPECT_TRUE(torch::equal(rows.get(1).data, floats({100, 4})));
}

TEST_F(Dataset, CopiesShareStoredDataAndTheGenerator) {
  Host host;
  const auto set = build(host);
  const DataAugDataset copy = set;
  // Copying a set duplicates neither pixels nor tabular values, and all copies draw from one
  // generator. The host's vectors therefore have to outlive the copies too.
  EXPECT_EQ(copy.images[0].data, set.images[0].data);
  EXPECT_EQ(copy.tabular.data_ptr(), host.tabular.data());
  EXPECT_EQ(copy.rng, &rng);
}

TEST_F(Dataset, EachImageExampleTakesOneSeedFromTheSharedGenerator) {
  Host host;
  rng.reseed(11);
  auto set = build(host);
  // The twin has the same seed and is advanced by hand; equal states mean that the set drew
  // exactly as often, no more and no less.
  SharedRng twin;
  twin.reseed(11);
  set.get(0);
  twin.next_seed();
  EXPECT_EQ(rng.state(), twin.state());
  set.get(1);
  // Index 0 comes up for the second time and still costs a seed: examples are made anew and not
  // remembered.
  set.get(0);
  twin.next_seed();
  twin.next_seed();
  EXPECT_EQ(rng.state(), twin.state());

  // The set views the host's rows, so the host outlives it.
  const auto rows_host = tabular_host();
  auto rows = build(*rows_host);
  rows.get(0);
  EXPECT_EQ(rng.state(), twin.state());  // tabular examples draw nothing
}

TEST_F(Dataset, AugmentationSettingsComeFromTheParametersOnlyWhenAsked) {
  const char* keys[] = {"X Slide Sigma", "Y Slide Sigma",   "Aspect Sigma",   "Yaw Sigma",  "Pitch Sigma",
                        "Roll Sigma",    "Noise Max Sigma", "Blur Max Sigma", "HFlip Prob", "VFlip Prob"};
  for (const char* key : keys) params[key] = "3";
  // The two slides get values of their own because they alone are converted: 2.8 / 28 = 0.1 and
  // 5.6 / 28 = 0.2. The other eight settings pass unchanged.
  params["X Slide Sigma"] = "2.8";
  params["Y Slide Sigma"] = "5.6";
  Host host;
  auto off = build(host);
  ASSERT_EQ(off.aug_params.size(), 10u);
  // Without augmentation all ten keys are present and zero, although the parameters say 3.
  for (const char* key : keys) EXPECT_EQ(off.aug_params.at(key), 0.0) << key;

  host.record.augment = true;
  auto on = build(host);
  ASSERT_EQ(on.aug_params.size(), 10u);
  EXPECT_DOUBLE_EQ(on.aug_params.at("X Slide Sigma"), 0.1);  // pixels of a 28-pixel side
  EXPECT_DOUBLE_EQ(on.aug_params.at("Y Slide Sigma"), 0.2);
  for (size_t k = 2; k < 10; ++k) EXPECT_EQ(on.aug_params.at(keys[k]), 3.0) << keys[k];

  // Text that is not a number is refused when augmentation is on. With it off the setting is not
  // read, so the same text does no harm.
  params["Roll Sigma"] = "wide";
  EXPECT_THROW(build(host), std::invalid_argument);
  host.record.augment = false;
  EXPECT_NO_THROW(build(host));
}

TEST_F(Dataset, InputsAreTheHostsTabularValues) {
  auto host = tabular_host();
  auto set = build(*host);
  host->tabular[0] = 42;
  EXPECT_EQ(set.get_inputs()[0][0].item<float>(), 42.0f);
  // Attaching column values does not widen the inputs: they stay at two rows by two columns.
  host->record.column_values = &host->column_values;
  EXPECT_EQ(build(*host).get_inputs().sizes(), (std::vector<int64_t>{2, 2}));
}

TEST_F(Dataset, AnIndexBeyondTheSetIsRefused) {
  Host host;
  auto set = build(host);
  // Two samples, so 2 is the first index past the end. The sets with images and with rows alone
  // must both refuse.
  EXPECT_THROW(set.get(2), std::out_of_range);
  const auto rows_host = tabular_host();
  auto rows = build(*rows_host);
  EXPECT_THROW(rows.get(7), std::out_of_range);
}

// Texts: word-piece rows made with a vocabulary of "token id" lines.
class TextSet : public Dataset {
 protected:
  void SetUp() override {
    // These settings give the small vocabulary used below: the start token is 101, the end token
    // 102, and rows are 8 tokens long.
    params["Tokenizer Type"] = "WordPiece";
    params["Tokenizer Path"] = vocabulary("[CLS] 101\n[SEP] 102\nhello 7\nworld 8\n");
    params["Max Seq Length"] = "8";
  }
  std::string vocabulary(const std::string& lines, const std::string& name = "vocab.txt") {
    write_file(dir() / name, lines);
    return file(name);
  }
  // The set over `texts` alone, with what the word-piece tokenizer wrote to standard output.
  DataAugDataset build_texts(std::vector<std::string>& texts, VdProgressCallback progress = silent()) {
    // The record is local and gone when the set is returned. That works because it attaches
    // nothing but texts, whose token rows belong to the set.
    VdDataStruct record;
    record.texts = &texts;
    ::testing::internal::CaptureStdout();
    // The capture must be ended on both ways out. GoogleTest allows one capture of standard output
    // at a time, so a refused build that left it open would break the next one.
    try {
      DataAugDataset set(&record, params, rng, std::move(progress));
      console = ::testing::internal::GetCapturedStdout();
      return set;
    } catch (...) {
      console = ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  std::string console;
};

at::Tensor row_of(std::vector<int64_t> ids, std::vector<int64_t> mask) {
  // Stacking along dimension 1 gives one row per token: column 0 is the id, column 1 the mask.
  return torch::stack({torch::tensor(ids, torch::kLong), torch::tensor(mask, torch::kLong)}, 1);
}

TEST_F(TextSet, WordPieceRowsOfTheWorkedExample) {
  std::vector<std::string> texts = {"Hello World"};
  const auto set = build_texts(texts);
  EXPECT_TRUE(set.has_text);
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.size().value(), 1u);
  EXPECT_EQ(set.max_seq_length, 8);
  ASSERT_EQ(set.tokens.size(), 1u);
  const auto& row = set.tokens[0];
  EXPECT_EQ(row.scalar_type(), torch::kLong);
  // Two words and two special tokens make four ids; the other four places are filled with 0 in
  // both columns. The capitals of the text are lowered before the lookup.
  EXPECT_TRUE(torch::equal(row, row_of({101, 7, 8, 102, 0, 0, 0, 0}, {1, 1, 1, 1, 0, 0, 0, 0}))) << row;
  EXPECT_EQ(console, "[CLS] hello world [SEP] \n");
}

TEST_F(TextSet, OnlyTheExactFlagAddsSpecialTokens) {
  struct Case {
    const char* cls;
    std::vector<int64_t> ids;
  };
  // Anything but the exact text "true" leaves the special tokens out, "True" and "1" included. The
  // other tests do not set the key and still get them, so adding them is the default.
  for (const auto& c : {Case{"true", {101, 7, 8, 102, 0, 0, 0, 0}}, Case{"True", {7, 8, 0, 0, 0, 0, 0, 0}},
                        Case{"1", {7, 8, 0, 0, 0, 0, 0, 0}}, Case{"", {7, 8, 0, 0, 0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.cls);
    params["Tokenizer CLS"] = c.cls;
    std::vector<std::string> texts = {"hello WORLD"};
    const auto set = build_texts(texts);
    // Takes the id column alone; the masks are checked in other tests.
    const auto ids = set.tokens.at(0).select(1, 0);
    EXPECT_TRUE(torch::equal(ids, torch::tensor(c.ids, torch::kLong))) << ids;
  }
}

TEST_F(TextSet, EachTextGetsItsOwnMaskAndLongTextsKeepTheirFirstTokens) {
  params["Max Seq Length"] = "4";
  // "hello hello world" has five word-piece ids with the special tokens: the last, [SEP], is cut.
  std::vector<std::string> texts = {"world", "hello hello world", "hello world"};
  const auto set = build_texts(texts);
  ASSERT_EQ(set.tokens.size(), 3u);
  // One text that needs padding, one that is cut and one that fits exactly. The mask has as many
  // ones as that text has tokens, so "world" gets three and nothing carries over to the next text.
  EXPECT_TRUE(torch::equal(set.tokens[0], row_of({101, 8, 102, 0}, {1, 1, 1, 0})));
  EXPECT_TRUE(torch::equal(set.tokens[1], row_of({101, 7, 7, 8}, {1, 1, 1, 1})));
  EXPECT_TRUE(torch::equal(set.tokens[2], row_of({101, 7, 8, 102}, {1, 1, 1, 1})));
  EXPECT_EQ(set.tokens[1].sizes(), (std::vector<int64_t>{4, 2}));
}

TEST_F(TextSet, TheWordPieceTypeIsAnythingButExactlyHF) {
  // A JSON definition is never opened for these: the vocabulary is read.
  for (const char* type : {"hf", "Hf", "HF ", ""}) {
    SCOPED_TRACE(type);
    // The path still names the word list, which is not JSON, so a set that chose the other
    // tokenizer for one of these spellings could not build these rows.
    params["Tokenizer Type"] = type;
    std::vector<std::string> texts = {"hello"};
    EXPECT_TRUE(torch::equal(build_texts(texts).tokens.at(0).select(1, 0),
                             torch::tensor({101, 7, 102, 0, 0, 0, 0, 0}, torch::kLong)));
  }
}

TEST_F(TextSet, ReproducesTheRealUncasedVocabulary) {
  std::ifstream in(std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/bert-base-uncased-vocab.txt");
  ASSERT_TRUE(in) << "missing vocabulary fixture";
  std::string lines, token;
  // The fixture holds one token per line, while the reader wants "token id" lines; the id appended
  // is the line number, counted from 0.
  for (int id = 0; std::getline(in, token); ++id) lines += token + " " + std::to_string(id) + "\n";
  params["Tokenizer Path"] = vocabulary(lines, "bert-ids.txt");
  params["Max Seq Length"] = "16";
  std::vector<std::string> texts = {"The Quick brown FOX, jumps! unaffable"};
  const auto set = build_texts(texts);
  // Ids are the line numbers (from 0) of the pieces in the vocabulary file, looked up by hand:
  // [CLS] the quick brown fox , jumps ! una ##ffa ##ble [SEP].
  const std::vector<int64_t> ids = {101, 1996, 4248, 2829, 4419, 1010, 14523, 999, 14477, 20961, 3468, 102, 0, 0, 0, 0};
  std::vector<int64_t> mask(16, 0);
  // Twelve pieces in a row of sixteen: twelve ones, then four zeros for the padding.
  std::fill(mask.begin(), mask.begin() + 12, 1);
  EXPECT_TRUE(torch::equal(set.tokens.at(0), row_of(ids, mask))) << set.tokens.at(0);
}

TEST_F(TextSet, ReportsEveryTextAndStopsAtANonZeroAnswer) {
  std::vector<std::string> texts = {"hello", "world", "hello world"};
  Reports reports;
  EXPECT_EQ(build_texts(texts, recording(reports)).size().value(), 3u);
  // Unlike images, texts are reported one by one, counting from 1.
  EXPECT_EQ(reports, (Reports{{"1", "3"}, {"2", "3"}, {"3", "3"}}));

  // The row function returns the answer and keeps the rows made before it.
  reports.clear();
  auto set = build_texts(texts);
  // Replaces the callback of a finished set, so the row function can be stopped without going
  // through a build.
  set.callbacks[1] = recording(reports, 1);
  std::vector<at::Tensor> rows;
  // Called directly, the function returns the callback's answer; the build turns such an answer
  // into an exception.
  EXPECT_EQ(set.tokenize_text(texts, rows), 1);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(reports.size(), 1u);

  // Through the build the answer ends it at once, as for images.
  reports.clear();
  EXPECT_THROWS_WITH(build_texts(texts, recording(reports, 5)), std::runtime_error,
                     "Data set build stopped by the progress callback (answer 5)");
  EXPECT_EQ(reports, (Reports{{"1", "3"}}));
}

TEST_F(TextSet, AnEmptyTextListStillLoadsTheTokenizer) {
  std::vector<std::string> none;
  Reports reports;
  const auto set = build_texts(none, recording(reports));
  EXPECT_TRUE(set.has_text);
  // The set counts as a text set without samples: the flag is on while the status says that there
  // is nothing to serve.
  EXPECT_EQ(set.status, 1);  // no sample
  EXPECT_EQ(set.size().value(), 0u);
  EXPECT_TRUE(reports.empty());

  params["Tokenizer Path"] = file("absent.txt");
  // There is no text to tokenize, yet the missing vocabulary is still found, so a wrong path does
  // not stay hidden until texts arrive.
  EXPECT_THROW(build_texts(none), std::runtime_error);
}

TEST_F(TextSet, RefusesWhatGivesNoRows) {
  write_file(dir() / "empty.txt", "");
  // Tokens without ids are refused like an empty vocabulary: the file can be opened but gives no
  // entry.
  write_file(dir() / "one-per-line.txt", "[CLS]\n[SEP]\nhello\n");
  struct Case {
    const char* what;
    const char* key;
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"missing vocabulary", "Tokenizer Path", file("absent.txt"), "Could not load " + file("absent.txt")},
      {"empty vocabulary", "Tokenizer Path", file("empty.txt"), "Could not load " + file("empty.txt")},
      {"vocabulary without id lines", "Tokenizer Path", file("one-per-line.txt"),
       "Could not load " + file("one-per-line.txt")},
      {"a folder as vocabulary", "Tokenizer Path", dir().string(), "Could not load " + dir().string()},
      {"Max Seq Length 0", "Max Seq Length", "0", "Max Seq Length: 0 given, expected 1 or more"},
      {"Max Seq Length without a number", "Max Seq Length", "long",
       "Data parameter Max Seq Length: \"long\" is not a whole number (stoi)."},
  };
  std::vector<std::string> texts = {"hello"};
  // Built while the settings are still good. The loop then swaps this set's parameters, which
  // reaches the row function without a new build.
  auto sound = build_texts(texts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Saved and put back at the end of the round, so that one bad setting does not carry over into
    // the next case.
    const auto kept = params;
    params[c.key] = c.value;
    // The refusals differ in type, so the common base is expected, and just the start of the
    // message is compared.
    EXPECT_THROWS_WITH(build_texts(texts), std::exception, ::testing::StartsWith(c.message));
    // The row function refuses the same way when it is called on its own, and makes no row.
    sound.params = params;
    std::vector<at::Tensor> rows;
    EXPECT_THROWS_WITH(sound.tokenize_text(texts, rows), std::exception, ::testing::StartsWith(c.message));
    // A refusal must come before the first row is appended, so the caller's list is still empty.
    EXPECT_TRUE(rows.empty());
    params = kept;
  }
}

TEST_F(TextSet, TextExamplesAreTheirRowsWithTheTabularRowInFrontOfTheTarget) {
  std::vector<std::string> texts = {"hello", "world"};
  std::vector<float> tabular = {1, 2, 3, 4};
  std::vector<Label> labels = {0, 1};
  VdDataStruct record;
  record.texts = &texts;
  record.rows = 2;
  record.columns = 2;
  record.label_columns = 1;
  record.tabular = &tabular;
  record.labels = &labels;
  ::testing::internal::CaptureStdout();
  DataAugDataset set(&record, params, rng, silent());
  ::testing::internal::GetCapturedStdout();
  const auto example = set.get(1);
  EXPECT_TRUE(torch::equal(example.data, row_of({101, 8, 102, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0, 0})));
  // The tabular row 3, 4 of sample 1 comes first, then its label 1. The token ids are the data and
  // do not appear in the target.
  EXPECT_TRUE(torch::equal(example.target, floats({3, 4, 1})));
  example.data.fill_(-1);
  // Filling the example with -1 must leave the stored start token, 101, as it was.
  EXPECT_EQ(set.tokens[1][0][0].item<int64_t>(), 101);  // the example owns its memory

  // Without tabular values the labels alone are the target; with images the image is the data.
  record.tabular = nullptr;
  ::testing::internal::CaptureStdout();
  // The record still says two rows of two columns, but without the value pointer nothing is put in
  // front of the label.
  DataAugDataset plain(&record, params, rng, silent());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(torch::equal(plain.get(0).target, floats({0})));

  Host host;
  host.texts = texts;
  host.record.texts = &host.texts;
  params["Image Size"] = "4";
  ::testing::internal::CaptureStdout();
  auto both = build(host);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(both.has_images && both.has_text);
  // With both kinds attached the example holds the image; the text is tokenized and stored but
  // does not appear in it.
  const auto image_example = both.get(0);
  EXPECT_EQ(image_example.data.sizes(), (std::vector<int64_t>{3, 4, 4}));
  EXPECT_TRUE(torch::equal(image_example.target, floats({1, 2, 0, 0.5f})));
}

TEST_F(TextSet, ALongTokenTensorGivesAWindowThatNeverReachesItsLastRow) {
  std::vector<std::string> texts = {"hello"};
  auto set = build_texts(texts);
  // A stored tensor of max + 2 rows, row r holding r: windows start at rand() % 2, so at 0 or 1.
  set.tokens[0] = torch::arange(10, torch::kLong).unsqueeze(1).repeat({1, 2});
  std::set<int64_t> starts;
  // With two possible starts, 200 draws make it practically certain that both occur.
  for (int draw = 0; draw < 200; ++draw) {
    const auto data = set.get(0).data;
    ASSERT_EQ(data.sizes(), (std::vector<int64_t>{8, 2}));
    const int64_t start = data[0][0].item<int64_t>();
    // The ids must run on without a gap: start 1 gives 1 to 8, so row 9, the last, is left out.
    EXPECT_TRUE(torch::equal(data.select(1, 0), torch::arange(start, start + 8, torch::kLong)));
    starts.insert(start);
  }
  EXPECT_EQ(starts, (std::set<int64_t>{0, 1}));

  // A tensor of max rows is taken whole, without a draw.
  set.tokens[0] = torch::arange(8, torch::kLong).unsqueeze(1).repeat({1, 2});
  // Notes the first number after the seed, then seeds again. If get had drawn one, the next
  // std::rand would no longer return it.
  std::srand(77);
  const int first = std::rand();
  std::srand(77);
  EXPECT_TRUE(torch::equal(set.get(0).data, set.tokens[0]));
  EXPECT_EQ(std::rand(), first);
}

// Batches a batch at a time: row k of get_stacked is the example of the k-th index, bit for bit,
// made with the draws get() makes one index after another.
class StackedBatch : public TextSet {
 protected:
  // What a set of six samples is made of; each case attaches some of it.
  struct Kind {
    // The flags decide which pointers are set in the record; the vectors behind them are filled in
    // any case.
    const char* what;
    bool tabular, labels, survival, row_values, index_target, texts, images;
  };

  // Six samples: tabular row r holds 10 r + column, labels 10 r + 0.5 and 10 r + 1.5 (survival
  // labels: event r % 2, then 10 r + 1.5), row value r / 4, texts of one to three words, images of
  // 5 x 4 pixels.
  struct SixSamples {
    // The record points into the vectors of this same object, so it must stay where it is and
    // outlive the set built from it.
    explicit SixSamples(const Kind& kind) {
      for (int r = 0; r < 6; ++r) {
        tabular.insert(tabular.end(), {10.0f * r, 10.0f * r + 1, 10.0f * r + 2});
        // Two numbers per row in both layouts: an event and one label with survival, otherwise two
        // labels. The label column count below is 1 or 2 to match.
        labels.insert(labels.end(), {kind.survival ? static_cast<float>(r % 2) : 10.0f * r + 0.5f, 10.0f * r + 1.5f});
        row_values.push_back(0.25f * r);
        texts.push_back(std::vector<std::string>{"hello", "world", "hello world", "world hello world"}[r % 4]);
        planes.emplace_back();
        for (int p = 0; p < 3; ++p) {
          planes.back().emplace_back();
          // 20 bytes per plane for 5 x 4 pixels. The steps differ by sample, plane and pixel, and
          // values above 255 wrap around in the cast.
          for (int k = 0; k < 20; ++k)
            planes.back().back().push_back(static_cast<unsigned char>(37 * r + 11 * p + 9 * k));
        }
        sizes.push_back({5, 4});
      }
      record.rows = 6;
      record.label_columns = kind.survival ? 1 : 2;
      if (kind.tabular) {
        // The column count stays at its default when no tabular values are attached, so it does
        // not promise columns that are missing.
        record.columns = 3;
        record.tabular = &tabular;
        record.column_values = &column_values;
      }
      if (kind.labels) record.labels = &labels;
      if (kind.row_values) record.row_values = &row_values;
      if (kind.texts) record.texts = &texts;
      if (kind.images) {
        record.images = &planes;
        record.image_sizes = &sizes;
        record.augment = true;
      }
      record.index_target = kind.index_target;
    }
    std::vector<float> tabular, labels, row_values, column_values = {7, 8, 9};
    std::vector<std::string> texts;
    Planes planes;
    std::vector<std::vector<int>> sizes;
    VdDataStruct record;
  };

  void SetUp() override {
    // The base step has to run first: it writes the vocabulary and the text settings that the
    // cases with texts need.
    TextSet::SetUp();
    // Every augmentation step on, so that images differ by their draws.
    const std::pair<const char*, const char*> settings[] = {
        {"X Slide Sigma", "0.6"}, {"Y Slide Sigma", "0.6"}, {"Aspect Sigma", "0.1"},  {"Yaw Sigma", "10"},
        {"Pitch Sigma", "5"},     {"Roll Sigma", "5"},      {"Noise Max Sigma", "5"}, {"Blur Max Sigma", "1.5"},
        {"HFlip Prob", "0.5"},    {"VFlip Prob", "0.5"}};
    for (const auto& [key, value] : settings) params[key] = value;
    params["Image Size"] = "6";
  }

  DataAugDataset build_kind(SixSamples& samples, const Kind& kind) {
    // Must be set before the set is constructed, because the constructor decides by it whether the
    // labels are event pairs.
    params["Continuous Loss"] = kind.survival ? "CoxPH" : "MSE";
    ::testing::internal::CaptureStdout();
    DataAugDataset set(&samples.record, params, rng, silent());
    ::testing::internal::GetCapturedStdout();
    if (kind.texts) {
      // Two texts longer than "Max Seq Length" (8): their windows start at rand() % 3.
      set.tokens[1] = torch::arange(22, torch::kLong).reshape({11, 2});
      // The ids of this sample start at 100 and those of sample 1 at 0, so a window taken from the
      // wrong text is recognised.
      set.tokens[4] = torch::arange(100, 122, torch::kLong).reshape({11, 2});
    }
    return set;
  }

  // The draws of both paths start from the same generator states.
  void restart() {
    // Both sources are reset: image seeds come from the shared generator, text windows from
    // std::rand. Leaving one out would let the two paths start from different states.
    rng.reseed(21);
    std::srand(33);
  }

  static void expect_identical(const at::Tensor& made, const at::Tensor& expected) {
    // Type and shape are checked on their own, so a failure says which of them differs before the
    // values are looked at.
    EXPECT_EQ(made.scalar_type(), expected.scalar_type());
    EXPECT_EQ(made.sizes(), expected.sizes());
    EXPECT_TRUE(torch::equal(made, expected)) << made << "\nexpected\n" << expected;
  }
};

TEST_F(StackedBatch, EveryKindOfSetGivesTheExamplesOfItsIndexesInOrder) {
  const Kind kinds[] = {
      // what, tabular, labels, survival, row values, index target, texts, images
      {"tabular with labels", true, true, false, false, false, false, false},
      {"tabular with per-row and per-column values", true, true, false, true, false, false, false},
      {"survival labels and row values", true, true, true, true, false, false, false},
      {"index targets", true, true, false, false, true, false, false},
      {"index targets with survival", true, true, true, false, true, false, false},
      {"unlabelled", true, false, false, false, false, false, false},
      {"unlabelled with row values", true, false, false, true, false, false, false},
      {"token rows", false, true, false, false, false, true, false},
      {"text and tabular", true, true, false, true, false, true, false},
      {"images and tabular", true, true, false, true, false, false, true},
      {"unlabelled images", false, false, false, false, false, false, true},
      {"images, text and tabular", true, true, false, false, true, true, true},
  };
  // Out of order, with a repeat, and the whole set in its order.
  const std::vector<std::vector<size_t>> batches = {{4, 1, 5, 1, 0}, {0, 1, 2, 3, 4, 5}, {3}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // Made anew for each kind and declared before the set, so that it is destroyed after the set
    // that points into it.
    SixSamples samples(kind);
    auto set = build_kind(samples, kind);
    ASSERT_EQ(set.size().value(), 6u);
    for (const auto& indices : batches) {
      SCOPED_TRACE(::testing::PrintToString(indices));
      restart();
      // The batch is made first and the generator states after it are noted; then both generators
      // start over and the same indexes go through get one at a time. Results and end states must
      // agree, so neither path may draw more, less or in another order.
      const auto batch = set.get_stacked(indices);
      const auto seeds_taken = rng.state();
      // std::rand cannot show its state, so the next number stands in for it; the same call after
      // the single examples must return the same one.
      const int next_draw = std::rand();
      restart();
      std::vector<at::Tensor> data, targets;
      for (const size_t index : indices) {
        auto example = set.get(index);
        data.push_back(example.data);
        targets.push_back(example.target);
      }
      expect_identical(batch.data, torch::stack(data));
      expect_identical(batch.target, torch::stack(targets));
      EXPECT_EQ(rng.state(), seeds_taken);
      EXPECT_EQ(std::rand(), next_draw);
    }
  }
}

// The rows of the batch are those of the host's arrays, whatever the kind of data.
TEST_F(StackedBatch, TabularRowsAndTargetsAreTheHostsRows) {
  const Kind kind{"survival labels and row values", true, true, true, true, false, false, false};
  SixSamples samples(kind);
  auto set = build_kind(samples, kind);
  // Row 5 has event 1, so its target is 51.5, 0 and 5 / 4 = 1.25. Row 2 has event 0 and gives
  // 21.5, 1 and 0.5.
  const auto batch = set.get_stacked({5, 2});
  expect_identical(batch.data, torch::tensor({50.0f, 51.0f, 52.0f, 20.0f, 21.0f, 22.0f}).reshape({2, 3}));
  // Label, then 1 - event, then the row value.
  expect_identical(batch.target, torch::tensor({51.5f, 0.0f, 1.25f, 21.5f, 1.0f, 0.5f}).reshape({2, 3}));

  const Kind indexed{"index targets", true, false, false, false, true, false, false};
  SixSamples more(indexed);
  auto index_set = build_kind(more, indexed);
  // Indexes alone are kept as 64-bit integers, one column per batch, and follow the order asked
  // for and not the order of the set.
  expect_identical(index_set.get_stacked({5, 0, 3}).target,
                   torch::tensor({int64_t{5}, int64_t{0}, int64_t{3}}).reshape({3, 1}));

  const Kind unlabelled{"unlabelled", true, false, false, false, false, false, false};
  SixSamples plain(unlabelled);
  // A single unlabelled target has the shape {1, 2}, so stacking two of them gives {2, 1, 2} and
  // not a flat {2, 2}.
  expect_identical(build_kind(plain, unlabelled).get_stacked({1, 2}).target, torch::zeros({2, 1, 2}));
}

TEST_F(StackedBatch, BatchesShareNoMemoryWithTheSetOrTheHost) {
  const Kind kind{"text and tabular", true, true, false, true, true, true, false};
  SixSamples samples(kind);
  auto set = build_kind(samples, kind);
  // Copies of the host's numbers, taken before the batch is overwritten, to compare with
  // afterwards.
  const auto tabular = samples.tabular;
  const auto labels = samples.labels;
  auto batch = set.get_stacked({0, 1});
  batch.data.fill_(-1);
  batch.target.fill_(-1);
  EXPECT_EQ(samples.tabular, tabular);
  EXPECT_EQ(samples.labels, labels);
  // Sample 1 holds the counting tensor from build_kind, whose first id is 0; -1 here would mean
  // that the batch wrote into it.
  EXPECT_EQ(set.tokens[1][0][0].item<int64_t>(), 0);

  // The same check for a set whose data are the tabular rows themselves, the case in which a batch
  // could most easily be a view of the host's memory.
  const Kind rows{"tabular with labels", true, true, false, false, false, false, false};
  SixSamples more(rows);
  auto row_set = build_kind(more, rows);
  auto row_batch = row_set.get_stacked({2});
  row_batch.data.fill_(-1);
  row_batch.target.fill_(-1);
  // Row 2 starts at 2 x 3 = 6 in the tabular values and at 2 x 2 = 4 in the labels.
  EXPECT_EQ(more.tabular[6], 20.0f);
  EXPECT_EQ(more.labels[4], 20.5f);
}

TEST_F(StackedBatch, AnIndexBeyondTheSetIsRefusedBeforeAnyDraw) {
  const Kind kind{"images and tabular", true, true, false, false, false, false, true};
  SixSamples samples(kind);
  auto set = build_kind(samples, kind);
  rng.reseed(4);
  const auto before = rng.state();
  // Index 0 is valid and stands in front of the bad one. All indexes must be checked before the
  // first example is made, or a seed would already be gone.
  EXPECT_THROW(set.get_stacked({0, 6}), std::out_of_range);
  EXPECT_EQ(rng.state(), before);
}

// Augmented examples made by the loaders, built through the exported functions as a host does.
namespace loader {

using vandel::testing::HostSet;

// Every step of the augmentation on, with settings a training run would use (slides in pixels).
void augment(HostSet& set, const std::string& seed) {
  // A slide of 1.6 pixels is about 0.057 of the 28-pixel side by which the set divides it. All of
  // this must be in place before the build, which reads the settings.
  const std::pair<const char*, const char*> settings[] = {
      {"X Slide Sigma", "1.6"}, {"Y Slide Sigma", "1.6"}, {"Aspect Sigma", "0.1"},  {"Yaw Sigma", "10"},
      {"Pitch Sigma", "5"},     {"Roll Sigma", "5"},      {"Noise Max Sigma", "5"}, {"Blur Max Sigma", "1.5"},
      {"HFlip Prob", "0.5"},    {"VFlip Prob", "0.5"}};
  for (const auto& [key, value] : settings) set.set(key, value);
  set.set("Image Size", "32");
  set.set("Seed", seed);
  set.record.augment = true;
}

// The normalised range of a byte: (0 - mean) / deviation to (1 - mean) / deviation over the channels.
constexpr float kLowest = (0.0f - 0.485f) / 0.229f;
// The smallest mean, 0.406, gives the highest value, about 2.64; the other two channels reach
// about 2.25 and 2.43.
constexpr float kHighest = (1.0f - 0.406f) / 0.225f;

// Run under the sanitizers (and ThreadSanitizer, where it builds): four workers make augmented
// examples at once, drawing their seeds from the one shared generator.
TEST(AugmentedLoader, FourWorkersServeEveryExampleOncePerEpochForTwoEpochs) {
  constexpr size_t kCount = 48;
  auto set = vandel::testing::image_classes(kCount, 3, 40, 9);
  augment(*set, "5");
  // The target of an example becomes its index, which lets the test count who was served without
  // looking at the images.
  set->record.index_target = true;
  ASSERT_EQ(set->build(3, true, 5, 4), 0) << set->error();
  auto& data = *set->handle->object;
  for (int epoch = 0; epoch < 2; ++epoch) {
    std::vector<int64_t> seen;
    for (auto& batch : data.randomLoader()) {
      // The size is read from the batch because 48 is not a multiple of 5: nine full batches leave
      // 3 examples for the last.
      const int64_t n = batch.data.size(0);
      ASSERT_EQ(batch.data.sizes(), (std::vector<int64_t>{n, 3, 32, 32}));
      EXPECT_GE(batch.data.min().item<float>(), kLowest - 1e-5f);
      EXPECT_LE(batch.data.max().item<float>(), kHighest + 1e-5f);
      // Made contiguous so that the n indexes can be read through a plain pointer in the next
      // line.
      const auto indexes = batch.target.reshape({-1}).to(torch::kLong).contiguous();
      seen.insert(seen.end(), indexes.data_ptr<int64_t>(), indexes.data_ptr<int64_t>() + n);
    }
    // Sampling is random, so the indexes are sorted before they are compared with 0 to 47. A lost
    // or repeated example changes the sorted list.
    std::sort(seen.begin(), seen.end());
    std::vector<int64_t> every(kCount);
    std::iota(every.begin(), every.end(), 0);
    EXPECT_EQ(seen, every) << "epoch " << epoch;
  }
  // Whatever the order the workers took them in, each example took exactly one seed.
  SharedRng twin;
  twin.reseed(5);
  // Two epochs of 48 examples make 96 seeds. The end state depends on their number and not on
  // which worker took which.
  for (size_t k = 0; k < 2 * kCount; ++k) twin.next_seed();
  EXPECT_EQ(data.rng.state(), twin.state());
}

// One image repeated: batches can differ only by their augmentation, whatever order the sampler
// picks.
TEST(AugmentedLoader, WithoutWorkersTheSeedFixesTheAugmentedFirstBatch) {
  const auto first_batch = [](const std::string& seed) {
    auto set = vandel::testing::image_classes(12, 1, 40, 4);
    for (auto& image : set->images) image = set->images.front();
    augment(*set, seed);
    EXPECT_EQ(set->build(1, true, 6, 0), 0) << set->error();
    // The set and its loader end with this lambda, so the batch is cloned into memory of its own.
    return set->handle->object->randomLoader().begin()->data.clone();
  };
  // Each call builds a new set, so "17" twice shows that the seed alone decides and that nothing
  // is carried over from the run before.
  const auto one = first_batch("17"), again = first_batch("17"), other = first_batch("18");
  ASSERT_EQ(one.sizes(), (std::vector<int64_t>{6, 3, 32, 32}));
  EXPECT_TRUE(torch::equal(one, again));
  EXPECT_FALSE(torch::equal(one, other));
  // The six examples of a batch differ among themselves too: each draws its own seed.
  EXPECT_FALSE(torch::equal(one[0], one[1]));
}

}  // namespace loader

}  // namespace
