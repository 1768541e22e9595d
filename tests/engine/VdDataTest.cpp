// Sample loading and loader building, driven through the exported functions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "Deadline.h"
#include "ImageTree.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "Vandel.h"
#include "engine/Guard.h"
#include "engine/Handles.h"
#include "engine/VdData.h"

namespace {

namespace fs = std::filesystem;
using vandel::testing::ImageClass;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;
using vandel::testing::write_image_tree;

// Answers 0 to every report, which lets a build run to its end. The tests of stopping pass a
// callback of their own with another answer.
VdProgressCallback silent() {
  return [](std::vector<std::string>) { return 0; };
}

// Gives each test its own handle and its own temporary directory, so parameters, flags and loaders
// set by one test don't reach the next. The helpers go through the exported functions, and only
// data() looks behind them.
class DataHandle : public TempDirTest {
 protected:
  // The member initializer of handle has run by now, so the call overwrites a null pointer. EXPECT
  // is used because the fatal ASSERT macros contain a return and don't work in a constructor.
  DataHandle() { EXPECT_EQ(VdGetDataHandle(&handle), 0); }
  ~DataHandle() override { VdFreeDataHandle(handle); }

  // Gives direct access to the object behind the handle, for state that the tests compare without
  // an exported getter, such as num_classes, rng and the loader pointers.
  VdData& data() { return *handle->object; }
  // A failed ASSERT leaves only this helper and marks the test as failed; the calling test itself
  // goes on with its next line.
  void set(const std::string& key, const std::string& value) { ASSERT_EQ(VdDataSetParam(handle, &key, &value), 0); }
  // The result code is dropped, so a failed read shows up through the text that the caller
  // compares.
  std::string param(const std::string& key) {
    std::string value;
    VdDataGetParam(handle, &key, &value);
    return value;
  }
  // Reads the error text kept on the handle. Tests call it after a result of 1, and also stream it
  // into assertions that expect 0, so that an unexpected refusal prints its reason.
  std::string error() {
    std::string text;
    VdDataGetException(handle, &text);
    return text;
  }
  int load(const std::string& folder, VdDataSamples* samples) { return VdGetDataFromFiles(handle, &folder, samples); }
  // The record holds pointers to the caller's vectors, so those must live at least as long as this
  // call.
  int build(VdDataStruct& record, VdProgressCallback progress = silent()) {
    return VdBuildLoader(handle, &record, std::move(progress));
  }
  // Ten images in three classes (4, 3, 3).
  std::string tree() {
    write_image_tree(dir() / "tree", {{"a", 4}, {"b", 3}, {"c", 3}});
    return (dir() / "tree").string();
  }

  VdDataHandle* handle = nullptr;
};

// Samples as (path, label) pairs.
std::vector<std::pair<std::string, Label>> pairs(const VdDataSamples& samples) {
  std::vector<std::pair<std::string, Label>> out;
  // The label is read with at(), so a label list shorter than the path list throws instead of
  // being read past its end.
  for (size_t i = 0; i < samples.first.size(); ++i) out.emplace_back(samples.first[i], samples.second.at(i));
  return out;
}

// The sample indexes of one pass over a loader, batch by batch: the last target column of sets
// built with index targets.
template <typename Loader>
std::vector<int64_t> indexes_of_one_epoch(Loader& loader) {
  std::vector<int64_t> seen;
  for (auto& batch : loader) {
    // select gives a view whose elements lie one whole target row apart, and to() hands back that
    // same view when the target is long already. The pointer walk below needs the values side by
    // side, which contiguous() ensures: in a batch of 3 x 4 targets the column would otherwise
    // have stride 4.
    const auto column = batch.target.select(1, -1).to(torch::kLong).contiguous();
    seen.insert(seen.end(), column.template data_ptr<int64_t>(), column.template data_ptr<int64_t>() + column.numel());
  }
  return seen;
}

TEST_F(DataHandle, LoadsTheTreeAndCountsItsClasses) {
  const auto root = tree();
  // The list starts with one foreign entry, so a load that appended would end with 11 samples
  // instead of 10.
  VdDataSamples samples = {{"old"}, {5.0f}};
  testing::internal::CaptureStdout();
  ASSERT_EQ(load(root, &samples), 0) << error();
  const auto printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "Number of available classes: 3\nNumber of available total samples: 10\n");
  EXPECT_EQ(data().num_classes, 3u);
  EXPECT_EQ(data().num_samples, 10u);
  ASSERT_EQ(samples.first.size(), 10u);  // the host's earlier contents are replaced
  // A multiset compares how often each label occurs whatever the order: 4, 3 and 3 images give
  // four 0s, three 1s and three 2s.
  EXPECT_EQ(std::multiset<Label>(samples.second.begin(), samples.second.end()),
            (std::multiset<Label>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
  for (size_t i = 0; i < 10; ++i) {
    // Labels follow the folder names in sorted order, so label 2 maps back to 'c'. Calling rfind
    // with position 0 tests for a prefix: it gives 0 only if the path starts with the folder of
    // its label.
    const std::string folder = std::string(1, static_cast<char>('a' + static_cast<int>(samples.second[i])));
    EXPECT_EQ(samples.first[i].rfind(root + "/" + folder + "/", 0), 0u) << samples.first[i];
  }

  // The pairs are compared in order, so the listing must not depend on how many threads scan the
  // folders. Hosts and later builds rely on positions in this list.
  for (const char* workers : {"0", "1", "2", "8"}) {
    set("Worker Count", workers);
    VdDataSamples again;
    ASSERT_EQ(load(root, &again), 0);
    EXPECT_EQ(pairs(again), pairs(samples)) << workers;
  }
}

TEST_F(DataHandle, MaxSamplesKeepsASeededPick) {
  const auto root = tree();
  VdDataSamples all;
  ASSERT_EQ(load(root, &all), 0);
  set("Seed", "31");
  // The field picked tells whether the limit really cuts the list. A limit of 0, a negative one
  // and one equal to the ten samples present all keep the whole list.
  struct Case {
    const char* most;
    size_t kept;
    bool picked;
  };
  for (const auto& c : {Case{"0", 10, false}, Case{"10", 10, false}, Case{"-4", 10, false}, Case{"5", 5, true}}) {
    SCOPED_TRACE(c.most);
    set("Max Samples", c.most);
    // Two loads on one handle with the same seed must agree, so a load can't carry on from the
    // random state that the load before it left behind.
    VdDataSamples first, second;
    ASSERT_EQ(load(root, &first), 0) << error();
    ASSERT_EQ(load(root, &second), 0);
    ASSERT_EQ(first.first.size(), c.kept);
    EXPECT_EQ(pairs(first), pairs(second));
    EXPECT_EQ(data().num_samples, c.kept);
    // num_classes counts class folders, with or without samples in the pick, as
    // ClassFoldersWithoutSamplesKeepTheirPlaceAndAreNamed shows. The two numbers agree here
    // because the pick made with this seed reaches all three classes; another seed or limit could
    // break the equality without any error in the load.
    EXPECT_EQ(data().num_classes, std::set<Label>(first.second.begin(), first.second.end()).size());
    // Without a pick the list must equal the full one in order too, not just in content.
    if (!c.picked) {
      EXPECT_EQ(pairs(first), pairs(all));
      continue;
    }
    const auto full = pairs(all);
    // The pool holds path and label together, so a pick that shuffled the paths apart from their
    // labels would fail.
    const std::set<std::pair<std::string, Label>> pool(full.begin(), full.end());
    for (const auto& sample : pairs(first)) EXPECT_TRUE(pool.count(sample)) << sample.first;
    // Five different paths in a list of five mean that no sample was drawn twice.
    EXPECT_EQ(std::set<std::string>(first.first.begin(), first.first.end()).size(), 5u);
  }
}

TEST_F(DataHandle, FewerThanTwoClassesLeaveTheHostsListAlone) {
  write_image_tree(dir() / "one", {{"only", 3}});
  // A root that doesn't exist is treated like one without class folders: it counts 0 classes and
  // ends with the same error as the root with a single class.
  const std::vector<std::string> roots = {(dir() / "one").string(), (dir() / "absent").string()};
  const std::vector<size_t> classes = {1, 0};
  for (size_t r = 0; r < roots.size(); ++r) {
    VdDataSamples samples = {{"kept"}, {1.0f}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(roots[r], &samples), 1);
    const auto printed = testing::internal::GetCapturedStdout();
    // The class count is printed before the load is refused. Only the start of the output is
    // compared, so whatever follows the first line is left open.
    EXPECT_EQ(printed.rfind("Number of available classes: " + std::to_string(classes[r]) + "\n", 0), 0u) << printed;
    EXPECT_EQ(error(), "Cannot train without at least 2 classes");
    // The caller's list still has its one entry, so the load must not touch it until the class
    // check has passed.
    EXPECT_EQ(pairs(samples), (std::vector<std::pair<std::string, Label>>{{"kept", 1.0f}}));
  }
}

// Every class folder is a class, so that labels keep the folder positions that hosts map outputs
// by, and a training and a validation set of one tree count the same classes. Each class folder
// that gives no sample is named in a warning; fewer than two classes with samples still cannot
// train.
TEST_F(DataHandle, ClassFoldersWithoutSamplesKeepTheirPlaceAndAreNamed) {
  // Each case builds a tree and lists the labels that must come out. In the first one, b is empty
  // but keeps label 1, so the images of c get 2 and not 1. In the second, the hidden folder sorts
  // before a and takes label 0, which moves a and b to 1 and 2.
  struct Case {
    const char* what;
    std::vector<ImageClass> tree;
    const char* most;  // "Max Samples"
    int result;
    std::multiset<Label> labels;
    std::vector<std::pair<std::string, int>> empty;  // class folders named in warnings, with their labels
  };
  // With seed 1, a pick of 4 from 10 samples keeps the samples at 0, 1, 6 and 9 (the walk of
  // RandomPick.FollowsTheSeededFrontToBackWalk): the two of a and two of c, none of b.
  const Case cases[] = {
      {"an empty folder between two", {{"a", 2}, {"b", 0}, {"c", 3}}, "0", 0, {0, 0, 2, 2, 2}, {{"b", 1}}},
      {"an empty hidden folder",
       {{".ipynb_checkpoints", 0}, {"a", 2}, {"b", 2}},
       "0",
       0,
       {1, 1, 2, 2},
       {{".ipynb_checkpoints", 0}}},
      {"a pick that misses a class", {{"a", 2}, {"b", 4}, {"c", 4}}, "4", 0, {0, 0, 2, 2}, {{"b", 1}}},
      {"one class with samples", {{"a", 3}, {"b", 0}}, "0", 1, {}, {{"b", 1}}},
  };
  set("Seed", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case text doubles as the folder name, which keeps the trees of the cases apart inside
    // one temporary directory.
    const auto root = dir() / c.what;
    write_image_tree(root, c.tree);
    set("Max Samples", c.most);
    // A new capture in each round, so that the warnings compared below belong to this case.
    vandel::testing::LogCapture log;
    VdDataSamples samples = {{"kept"}, {7.0f}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(load(root.string(), &samples), c.result);
    const auto printed = testing::internal::GetCapturedStdout();
    // The count is that of the folders, even for the case that ends with result 1: there it is 2,
    // although only one class has samples.
    EXPECT_EQ(data().num_classes, c.tree.size());
    EXPECT_EQ(printed.rfind("Number of available classes: " + std::to_string(c.tree.size()) + "\n", 0), 0u) << printed;
    std::vector<std::string> named;
    for (const auto& [folder, label] : c.empty)
      named.push_back("Class folder [" + (root / folder).string() + "] (label " + std::to_string(label) +
                      ") has no sample in the data set");
    // The whole list is compared, so a warning too many, or one about a folder that does have
    // samples, fails as well as a missing one.
    EXPECT_EQ(log.messages(vandel::log::Severity::warning), named);
    if (c.result == 1) {
      EXPECT_EQ(error(), "Cannot train without at least 2 classes");
      EXPECT_EQ(pairs(samples), (std::vector<std::pair<std::string, Label>>{{"kept", 7.0f}}));
      continue;
    }
    EXPECT_EQ(std::multiset<Label>(samples.second.begin(), samples.second.end()), c.labels);
  }
}

// The scan lists a FIFO named like an image as a sample, as it lists any file of the extension;
// the build refuses it by name on the host's thread and on decoding threads alike, instead of
// waiting in its open for a writer that never comes.
TEST_F(DataHandle, AFifoInAClassFolderIsRefusedByTheBuildForEveryWorkerCount) {
  const auto root = tree();
  const std::string fifo = (dir() / "tree" / "b" / "odd.jpg").string();
  // Opening a FIFO for reading blocks until some process opens it for writing, and no one does so
  // here. The name ends like the ten real images, so the scan has no reason to skip it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char* workers : {"0", "3"}) {
    SCOPED_TRACE(std::string("Worker Count ") + workers);
    set("Worker Count", workers);
    // The load and the build run under a limit of one second, which turns a blocked open into a
    // failure with a name. The samples and the record live inside the lambda, as nothing after it
    // needs them.
    const int result = vandel::testing::within(std::chrono::seconds(1), "a build over a FIFO", [&] {
      VdDataSamples samples;
      EXPECT_EQ(load(root, &samples), 0) << error();
      // Proves that the FIFO got into the list, without which the refusal below would not be
      // tested at all.
      EXPECT_EQ(std::count(samples.first.begin(), samples.first.end(), fifo), 1);
      VdDataStruct record;
      record.image_paths = &samples.first;
      record.labels = &samples.second;
      record.rows = samples.first.size();
      record.label_columns = 1;
      return build(record);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(error(), "Cannot read image file " + fifo + ": it is a FIFO, not a regular file");
    // The samples ahead of the FIFO can be read, yet no dataset made of them is stored.
    EXPECT_FALSE(data().dataset);
  }
}

TEST_F(DataHandle, SampleLoadingRefusesBadParametersAndArguments) {
  const auto root = tree();
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // Each round first puts both parameters back to good values and then sets its bad one, so the
  // error can't come from the round before.
  for (const auto& c :
       {Case{"Worker Count", "-1", "Worker Count: -1 given, expected 0 or more"},
        Case{"Worker Count", "many", "Data parameter Worker Count: \"many\" is not a whole number (stoi)."},
        Case{"Max Samples", "some", "Data parameter Max Samples: \"some\" is not a whole number (stoi)."}}) {
    SCOPED_TRACE(c.value);
    set("Worker Count", "4");
    set("Max Samples", "0");
    set(c.key, c.value);
    VdDataSamples samples = {{"kept"}, {1.0f}};
    EXPECT_EQ(load(root, &samples), 1);
    EXPECT_EQ(error(), c.error);
    // Parameters are refused before the caller's list is changed.
    EXPECT_EQ(samples.first, std::vector<std::string>{"kept"});
  }
  set("Worker Count", "4");
  set("Max Samples", "2");
  set("Seed", "soon");
  // Max Samples is now 2 of ten images, so the load has to make a random pick, and that needs the
  // seed.
  VdDataSamples samples;
  EXPECT_EQ(load(root, &samples), 1);
  EXPECT_EQ(error(), "Data parameter Seed: \"soon\" is not a whole number (stoi).");
  set("Seed", "99999999999");
  // The value is a whole number but lies above 2147483647, the largest 32-bit int, so the message
  // speaks of the range and not of the format.
  EXPECT_EQ(load(root, &samples), 1);
  EXPECT_EQ(error(), "Data parameter Seed: \"99999999999\" is out of range for an int (stoi).");

  EXPECT_EQ(load(root, nullptr), 1);
  EXPECT_EQ(error(), "Expected a sample list to fill, got a null pointer.");
  EXPECT_EQ(VdGetDataFromFiles(handle, nullptr, &samples), 1);
  // Without a handle there is no place to keep an error text, so only the result can be checked.
  EXPECT_EQ(VdGetDataFromFiles(nullptr, &root, &samples), 1);
}

// A ten-image data set with three tabular columns and one label column per image.
struct ImageRecord {
  std::vector<std::string> paths;
  std::vector<float> tabular;
  std::vector<Label> labels;
  VdDataStruct record;

  // Row i holds i, i + 0.25 and i + 0.5 with label i % 3, so row 4 is 4, 4.25, 4.5 with label 1.
  // These values are exact in a float and can be compared for equality. The labels have nothing to
  // do with the folders of the images.
  explicit ImageRecord(const std::vector<std::string>& files) : paths(files) {
    for (size_t i = 0; i < paths.size(); ++i) {
      tabular.insert(tabular.end(), {float(i), float(i) + 0.25f, float(i) + 0.5f});
      labels.push_back(static_cast<Label>(i % 3));
    }
    // The record points at the members of this very object. A copy of it would still point into
    // the original, so tests keep the object in place; changes to the vectors show through the
    // record, but rows has to be changed by hand.
    record.image_paths = &paths;
    record.rows = paths.size();
    record.columns = 3;
    record.label_columns = 1;
    record.tabular = &tabular;
    record.labels = &labels;
  }
};

class Loader : public DataHandle {
 protected:
  // The base class is complete at this point, so dir() and handle can be used. The returned paths
  // go straight into an ImageRecord, without a load through the handle.
  Loader() { files = write_image_tree(dir() / "tree", {{"a", 4}, {"b", 3}, {"c", 3}}, {11, 9, "png", 1}); }
  std::vector<std::string> files;
};

TEST_F(Loader, SequentialBatchesHaveTheShapesOfTheSet) {
  set("Image Size", "8");
  set("Batch Size", "4");
  set("Worker Count", "0");
  // Ten samples in batches of four give 4, 4 and 2.
  ImageRecord host(files);
  ASSERT_EQ(build(host.record), 0) << error();
  EXPECT_EQ(param("dataset_size"), "10");
  std::vector<int64_t> rows;
  // Counts rows across batches, which checks that the second batch goes on with row 4. It is a
  // float because it is also the expected first tabular value.
  float row = 0;
  for (auto& batch : data().sequentialLoader()) {
    const int64_t n = batch.data.size(0);
    rows.push_back(n);
    EXPECT_EQ(batch.data.sizes(), (std::vector<int64_t>{n, 3, 8, 8}));
    // Fatal, since the loop below indexes the rows and would throw on a target of another shape.
    // The four columns are three tabular values and one label.
    ASSERT_EQ(batch.target.sizes(), (std::vector<int64_t>{n, 4}));
    for (int64_t r = 0; r < n; ++r, ++row) {
      // The tabular values in front, then the label.
      EXPECT_TRUE(torch::equal(batch.target[r], torch::tensor({row, row + 0.25f, row + 0.5f,
                                                               static_cast<float>(static_cast<int>(row) % 3)})));
    }
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{4, 4, 2}));  // the shorter last batch is kept
}

TEST_F(Loader, TabularBatchesCarryTheRowsAsData) {
  set("Batch Size", "3");
  set("Worker Count", "0");
  // Eight values in rows of two: the first batch of three rows must hold 0 to 5, and its targets
  // are the first three labels.
  std::vector<float> tabular = {0, 1, 2, 3, 4, 5, 6, 7}, labels = {1, 0, 1, 0};
  VdDataStruct record;
  record.rows = 4;
  record.columns = 2;
  record.label_columns = 1;
  record.tabular = &tabular;
  record.labels = &labels;
  ASSERT_EQ(build(record), 0) << error();
  // Only the first batch is taken. Without images the tabular values become the data of the batch,
  // and the target keeps the label column alone.
  auto batch = data().sequentialLoader().begin();
  EXPECT_TRUE(torch::equal(batch->data, torch::tensor({0.f, 1.f, 2.f, 3.f, 4.f, 5.f}).reshape({3, 2})));
  EXPECT_TRUE(torch::equal(batch->target, torch::tensor({1.f, 0.f, 1.f}).reshape({3, 1})));
}

TEST_F(Loader, AFixedSeedWithoutWorkersRepeatsOrderBatchesAndDraws) {
  set("Seed", "17");
  set("Worker Count", "0");
  set("Batch Size", "3");
  // What two builds with equal settings must share: the order of a pass, the pixels of the first
  // batch and the state of the random generator once that batch is made. The state also catches a
  // difference in the number of draws that the values might hide.
  struct Build {
    std::vector<int64_t> order;
    at::Tensor first_data;
    std::uint64_t state_after_first_batch;
  };
  const auto run = [&](VdDataHandle* target) {
    ImageRecord host(files);
    host.record.index_target = true;
    host.record.shuffle = true;
    EXPECT_EQ(VdBuildLoader(target, &host.record, silent()), 0);
    auto& object = *target->object;
    Build result;
    // Takes the first batch of one pass and leaves the rest unread.
    auto batch = object.randomLoader().begin();
    // The clone owns its memory, so the tensor can be compared after the batch, the loader and
    // even the handle are gone.
    result.first_data = batch->data.clone();
    result.state_after_first_batch = object.rng.state();
    // Starts a new pass while the first one is unfinished. A libtorch loader refuses this as long
    // as jobs are in flight on its workers; with a worker count of 0 there are none. The recorded
    // order is therefore that of the later pass, not the one that first_data came from.
    result.order = indexes_of_one_epoch(object.randomLoader());
    return result;
  };
  VdDataHandle* other = nullptr;
  ASSERT_EQ(VdGetDataHandle(&other), 0);
  // Copies the settings to the second handle so that both builds start alike. dataset_size is left
  // out because a build writes it as a result.
  for (const auto& [key, value] : data().params) {
    if (key == "dataset_size") continue;
    ASSERT_EQ(VdDataSetParam(other, &key, &value), 0);
  }
  // The two runs happen one after the other, each on its own handle, so equal results can't come
  // from shared state in one object.
  const auto one = run(handle), two = run(other);
  VdFreeDataHandle(other);
  EXPECT_EQ(one.order, two.order);
  EXPECT_TRUE(torch::equal(one.first_data, two.first_data));
  EXPECT_EQ(one.state_after_first_batch, two.state_after_first_batch);
  // Sorting a copy shows that the order is a permutation: all ten indexes, each one once.
  std::vector<int64_t> sorted = one.order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_NE(one.order, sorted);  // the first of 10! orders is the identity only by accident
}

TEST_F(Loader, WorkerThreadsServeEverySampleOncePerEpoch) {
  set("Worker Count", "3");
  set("Batch Size", "2");
  set("Seed", "5");
  ImageRecord host(files);
  host.record.index_target = true;
  host.record.shuffle = true;
  ASSERT_EQ(build(host.record), 0) << error();
  // Several passes over one loader check that each pass starts over with the full set, with no
  // sample lost or served twice between them.
  for (int epoch = 0; epoch < 3; ++epoch) {
    auto seen = indexes_of_one_epoch(data().randomLoader());
    // The order is random here, so only the content of the pass is compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "epoch " << epoch;
  }
  host.record.shuffle = false;
  ASSERT_EQ(build(host.record), 0) << error();
  // Not sorted first: the sequential loader must hand out its batches in sample order, although
  // three threads make them and may finish in another order.
  EXPECT_EQ(indexes_of_one_epoch(data().sequentialLoader()), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(Loader, TheClockSeedsBuildsThatAskForSeedZero) {
  set("Seed", "0");
  ImageRecord host(files);
  // The generator is seeded by the build itself, so no loader is needed to see its state.
  host.record.dataset_only = true;
  ASSERT_EQ(build(host.record), 0);
  const auto first = data().rng.state();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // a few ticks of the clock
  ASSERT_EQ(build(host.record), 0);
  EXPECT_NE(data().rng.state(), first);
  set("Seed", "123");
  ASSERT_EQ(build(host.record), 0);
  // With a seed other than 0 the state equals the seed, which also shows that building the dataset
  // alone has drawn nothing from the generator.
  EXPECT_EQ(data().rng.state(), 123u);
}

TEST_F(Loader, FlagsFollowTheRecordAndAreNeverCleared) {
  ImageRecord paths_only(files);
  // A null pointer means that the record has no such values, even though the column counts of the
  // record still say 3 and 1.
  paths_only.record.tabular = nullptr;
  paths_only.record.labels = nullptr;
  paths_only.record.dataset_only = true;
  ASSERT_EQ(build(paths_only.record), 0) << error();
  EXPECT_TRUE(data().has_images);
  EXPECT_FALSE(data().has_tabular || data().has_text || data().has_column_values || data().has_row_values);

  VdDataHandle* other = nullptr;
  ASSERT_EQ(VdGetDataHandle(&other), 0);
  std::vector<float> tabular = {1, 2}, column_values = {3, 4}, row_values = {5};
  VdDataStruct rows;
  rows.rows = 1;
  rows.columns = 2;
  rows.tabular = &tabular;
  rows.column_values = &column_values;
  rows.row_values = &row_values;
  rows.dataset_only = true;
  ASSERT_EQ(VdBuildLoader(other, &rows, silent()), 0);
  const auto& flags = *other->object;
  EXPECT_TRUE(flags.has_tabular && flags.has_column_values && flags.has_row_values);
  EXPECT_FALSE(flags.has_images || flags.has_text);
  VdFreeDataHandle(other);

  // Builds the tabular record on the handle that has already served images, which is the case
  // where a flag could get lost.
  ASSERT_EQ(build(rows), 0);
  EXPECT_TRUE(data().has_images);  // kept from the earlier build
  EXPECT_TRUE(data().has_tabular);

  // In-memory planes count as images too.
  std::vector<std::vector<std::vector<unsigned char>>> planes = {{{1}, {2}, {3}}};
  // One entry per image: a single image of 1 x 1 pixel, whose three planes hold one value each.
  std::vector<std::vector<int>> sizes = {{1, 1}};
  VdDataStruct memory;
  memory.images = &planes;
  memory.image_sizes = &sizes;
  memory.dataset_only = true;
  ASSERT_EQ(VdGetDataHandle(&other), 0);
  ASSERT_EQ(VdBuildLoader(other, &memory, silent()), 0);
  EXPECT_TRUE(other->object->has_images);
  VdFreeDataHandle(other);
}

TEST_F(Loader, DatasetOnlyBuildsNoLoaderAndLoadersReplaceTheirOwnKind) {
  ImageRecord host(files);
  host.record.dataset_only = true;
  set("Batch Size", "0");  // checked for the dataset alone too: prediction makes its loader from it
  EXPECT_EQ(build(host.record), 1);
  EXPECT_EQ(error(), "Batch Size: 0 given, expected 1 or more");
  // The refusal comes before anything is stored, so the handle is still without a dataset.
  EXPECT_FALSE(data().dataset);
  set("Batch Size", "4");
  ASSERT_EQ(build(host.record), 0) << error();
  EXPECT_EQ(param("dataset_size"), "10");
  ASSERT_TRUE(data().dataset);
  EXPECT_EQ(data().dataset->size().value(), 10u);
  EXPECT_FALSE(data().random_loader || data().sequential_loader);

  set("Batch Size", "4");
  host.record.dataset_only = false;
  host.record.shuffle = true;
  ASSERT_EQ(build(host.record), 0) << error();
  // After the second build the new pointer is only checked for not being null. Its address would
  // prove nothing, since the allocator may place the new loader where the old one was.
  const auto* first_random = data().random_loader.get();
  ASSERT_NE(first_random, nullptr);
  ASSERT_EQ(build(host.record), 0);
  EXPECT_NE(data().random_loader.get(), nullptr);
  EXPECT_FALSE(data().sequential_loader);
  host.record.shuffle = false;
  ASSERT_EQ(build(host.record), 0);
  // Building the sequential loader leaves the random one in place, so a handle can hold both at
  // the same time.
  EXPECT_TRUE(data().random_loader && data().sequential_loader);
}

TEST_F(Loader, RefusalsGiveResultOneWithTheirText) {
  // The name says png but the content is no image, so the file is found and then fails to decode.
  write_file(dir() / "bad.png", "noise");
  const std::string bad = file("bad.png");
  const std::string no_id = file("no-id-vocab.txt");
  write_file(no_id, "hello 7\nworld x\n");
  // A BPE model that knows no token and has no unknown token would make every text padding.
  const std::string encodes_nothing = file("encodes-nothing.json");
  write_file(encodes_nothing, R"({"model": {"type": "BPE", "vocab": {}, "merges": [], "unk_token": null}})");
  using Params = VdParamMap;
  // change gets the parameters and a valid record and spoils one thing in them; error is the full
  // text that the build must leave. Only the last case brings its own progress callback.
  struct Case {
    const char* what;
    std::function<void(Params&, ImageRecord&)> change;
    std::string error;
    VdProgressCallback progress = silent();
  };
  const std::vector<Case> cases = {
      {"negative worker count", [](Params& p, ImageRecord&) { p["Worker Count"] = "-2"; },
       "Worker Count: -2 given, expected 0 or more"},
      {"batch size 0", [](Params& p, ImageRecord&) { p["Batch Size"] = "0"; },
       "Batch Size: 0 given, expected 1 or more"},
      {"batch size without a number", [](Params& p, ImageRecord&) { p["Batch Size"] = "big"; },
       "Data parameter Batch Size: \"big\" is not a whole number (stoi)."},
      {"batch size 0 for the dataset alone",
       [](Params& p, ImageRecord& r) {
         // No loader is made in this case, yet the parameter is still checked.
         p["Batch Size"] = "0";
         r.record.dataset_only = true;
       },
       "Batch Size: 0 given, expected 1 or more"},
      {"a negative worker count for the dataset alone",
       [](Params& p, ImageRecord& r) {
         p["Worker Count"] = "-1";
         r.record.dataset_only = true;
       },
       "Worker Count: -1 given, expected 0 or more"},
      {"no samples",
       [](Params&, ImageRecord& r) {
         // All three vectors and the row count go to zero together. With rows left at 10, the
         // record would contradict itself and a different check could answer.
         r.paths.clear();
         r.tabular.clear();
         r.labels.clear();
         r.record.rows = 0;
       },
       "Samples: 0 given, expected 1 or more for a loader to serve"},
      {"seed without a number", [](Params& p, ImageRecord&) { p["Seed"] = "x"; },
       "Data parameter Seed: \"x\" is not a whole number (stoi)."},
      {"seed out of range", [](Params& p, ImageRecord&) { p["Seed"] = "99999999999"; },
       "Data parameter Seed: \"99999999999\" is out of range for an int (stoi)."},
      {"image size without a number", [](Params& p, ImageRecord&) { p["Image Size"] = "big"; },
       "Data parameter Image Size: \"big\" is not a whole number (stoi)."},
      {"short tabular values", [](Params&, ImageRecord& r) { r.tabular.resize(29); },
       "Tabular values: 29 given, expected at least 30 (10 x 3)"},
      {"a label that is not a number",
       [](Params&, ImageRecord& r) { r.labels[7] = std::numeric_limits<float>::quiet_NaN(); },
       "Labels: row 7, column 0 holds nan, expected a finite number"},
      {"more rows than image paths", [](Params&, ImageRecord& r) { r.paths.pop_back(); },
       "Image paths (one per row): 9 given, expected 10"},
      {"labels of no column", [](Params&, ImageRecord& r) { r.record.label_columns = 0; },
       "label_columns: 0 given, expected 1 or more for the 10 labels given"},
      {"texts with a vocabulary that cannot be loaded",
       [missing = file("missing-vocab.txt")](Params& p, ImageRecord& r) {
         // The image paths serve as texts too, which gives one string per row without another
         // vector. The build ends at the tokenizer, so what they say doesn't matter.
         r.record.texts = &r.paths;
         p["Tokenizer Type"] = "WordPiece";
         p["Tokenizer Path"] = missing;
       },
       "Could not load " + file("missing-vocab.txt")},
      {"texts with a vocabulary line without an id",
       [no_id](Params& p, ImageRecord& r) {
         r.record.texts = &r.paths;
         p["Tokenizer Type"] = "WordPiece";
         p["Tokenizer Path"] = no_id;
       },
       "Could not load " + no_id + ": line 2 holds no id after its token; expected a whole number"},
      {"texts with a tokenizer definition that can encode no text",
       [encodes_nothing](Params& p, ImageRecord& r) {
         r.record.texts = &r.paths;
         p["Tokenizer Type"] = "HF";
         p["Tokenizer Path"] = encodes_nothing;
       },
       "Cannot make a tokenizer from " + encodes_nothing +
           ": the model's vocabulary is empty and no token is added, so no text can be encoded; expected at least "
           "one token"},
      {"texts with Max Seq Length 0",
       [](Params& p, ImageRecord& r) {
         r.record.texts = &r.paths;
         p["Max Seq Length"] = "0";
       },
       "Max Seq Length: 0 given, expected 1 or more"},
      {"an undecodable file", [bad](Params&, ImageRecord& r) { r.paths[4] = bad; }, "Cannot read image file " + bad},
      {"a stop answer",
       [](Params&, ImageRecord& r) {
         // The path is copied first because assign must not be given a reference to an element of
         // the vector it is about to overwrite.
         const std::string first = r.paths[0];
         // The callback is asked only after a thousand samples, so ten images would never reach
         // it. One file repeated 1000 times is enough, with 1000 x 3 tabular values and 1000
         // labels to match.
         r.paths.assign(1000, first);
         r.record.rows = 1000;
         r.tabular.resize(3000);
         r.labels.resize(1000);
       },
       "Data set build stopped by the progress callback (answer 2)", [](std::vector<std::string>) { return 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the parameters of a new object, so that a case doesn't inherit the bad values of the
    // one before it. The record is made anew for the same reason.
    data().params = VdData().params;
    ImageRecord host(files);
    c.change(data().params, host);
    EXPECT_EQ(build(host.record, c.progress), 1);
    EXPECT_EQ(error(), c.error);
    // No build in this test succeeds, so the pointer must stay null through all the cases.
    EXPECT_FALSE(data().dataset) << "a refused build stores no dataset";
  }
  EXPECT_EQ(VdBuildLoader(handle, nullptr, silent()), 1);
  EXPECT_EQ(error(), "Expected a data set description, got a null pointer.");
  VdDataStruct record;
  EXPECT_EQ(VdBuildLoader(nullptr, &record, silent()), 1);
}

// A refused build leaves the set as the last good build made it; a set without samples is still
// a dataset, which needs no loader.
TEST_F(Loader, ARefusedBuildKeepsTheEarlierDatasetAndLoader) {
  set("Batch Size", "4");
  ImageRecord host(files);
  host.record.index_target = true;
  ASSERT_EQ(build(host.record), 0) << error();
  // Remembered so that the test can tell the stored dataset from an equal one built again. The
  // object must stay alive for this comparison to mean something, which is just what the test
  // claims.
  const auto* dataset = data().dataset.get();
  ImageRecord empty(files);
  empty.paths.clear();
  empty.tabular.clear();
  empty.labels.clear();
  empty.record.rows = 0;
  // The first refusal is about the samples, the one below about a parameter. Neither may replace
  // the dataset, its recorded size or the loader.
  EXPECT_EQ(build(empty.record), 1);
  EXPECT_EQ(error(), "Samples: 0 given, expected 1 or more for a loader to serve");
  set("Batch Size", "0");
  EXPECT_EQ(build(host.record), 1);
  EXPECT_EQ(data().dataset.get(), dataset);
  EXPECT_EQ(param("dataset_size"), "10");
  // A full pass shows that the old loader still works, beyond the pointer being unchanged.
  EXPECT_EQ(indexes_of_one_epoch(data().sequentialLoader()), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  set("Batch Size", "4");
  empty.record.dataset_only = true;
  // The same empty record that was refused above is accepted once no loader is asked for.
  ASSERT_EQ(build(empty.record), 0) << error();
  EXPECT_EQ(data().dataset->size().value(), 0u);
}

// Rows of `columns` values 10 r + c (r the row, c the column), one label column holding r.
struct TabularRecord {
  std::vector<float> tabular;
  std::vector<Label> labels;
  VdDataStruct record;

  // With two columns, row 3 holds 30 and 31 and label 3, so a value tells its own row and column.
  // As in ImageRecord, the record points at this object's members, so the object must not be
  // copied.
  TabularRecord(size_t rows, size_t columns) {
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < columns; ++c) tabular.push_back(10.0f * r + c);
      labels.push_back(static_cast<Label>(r));
    }
    record.rows = rows;
    record.columns = columns;
    record.label_columns = 1;
    record.tabular = &tabular;
    record.labels = &labels;
  }
};

TEST_F(DataHandle, TabularLoadersServeEveryRowOncePerEpochWithItsOwnValues) {
  set("Batch Size", "3");
  set("Seed", "8");
  TabularRecord host(10, 2);
  // The target now carries the index of the sample as a long integer, which lets the test find out
  // which row each line of a shuffled batch claims to be.
  host.record.index_target = true;
  for (const char* workers : {"0", "3"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    set("Worker Count", workers);
    host.record.shuffle = true;
    ASSERT_EQ(build(host.record), 0) << error();
    for (int epoch = 0; epoch < 2; ++epoch) {
      std::vector<int64_t> seen;
      for (auto& batch : data().randomLoader()) {
        ASSERT_EQ(batch.target.scalar_type(), torch::kLong);
        for (int64_t k = 0; k < batch.data.size(0); ++k) {
          const int64_t index = batch.target[k][0].item<int64_t>();
          // The index leads to the values expected: index 7 must come with 70 and 71. Data and
          // targets that were shuffled apart would fail here even if every index appeared once.
          EXPECT_TRUE(torch::equal(batch.data[k], torch::tensor({10.0f * index, 10.0f * index + 1})));
          seen.push_back(index);
        }
      }
      EXPECT_NE(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // shuffled
      // The check above needs the order as served, so sorting has to come after it.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "epoch " << epoch;
    }
    host.record.shuffle = false;
    ASSERT_EQ(build(host.record), 0) << error();
    EXPECT_EQ(indexes_of_one_epoch(data().sequentialLoader()), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
}

// A loader worker stands in a plain thread here: the batches it makes leave it on one intra-op
// thread, while the host's thread and threads started later keep the process-wide count.
TEST_F(DataHandle, BatchesMadeOnWorkerThreadsUseOneIntraOpThreadThere) {
  TabularRecord host(4, 2);
  host.record.dataset_only = true;
  ASSERT_EQ(build(host.record), 0) << error();
  const int host_threads = at::get_num_threads();
  // Starts a thread that does nothing but report its own count, which is what any later thread
  // would begin with. The join makes the count safe to read.
  const auto threads_of_a_new_thread = [] {
    int count = 0;
    std::thread([&] { count = at::get_num_threads(); }).join();
    return count;
  };
  // Measured before any batch is made, so that the same question at the end can show a change to
  // the process-wide setting.
  const int process_wide = threads_of_a_new_thread();

  // The second argument says whether batches are made on worker threads; with true, get_batch
  // lowers the thread count of the thread that calls it.
  VdBatchDataset on_workers(data().builtDataset(), true);
  int after_batch = 0, after_parallel_work = 0;
  at::Tensor made;
  std::thread worker([&] {
    // Rows 3 and 0, in the order asked for, give 30, 31, 0, 1.
    made = on_workers.get_batch({3, 0}).data;
    after_batch = at::get_num_threads();
    // An operation large enough to be split among threads leaves the count as it is.
    made = made + torch::ones({65536, 2}).sum(0);
    after_parallel_work = at::get_num_threads();
  });
  // After the join, the values written by the worker can be read here without a lock.
  worker.join();
  EXPECT_EQ(after_batch, 1);
  EXPECT_EQ(after_parallel_work, 1);
  // The sum over 65536 rows of ones is 65536 in each column, so the large operation adds this to
  // every value. The totals stay far below 2^24 and are exact in a float.
  EXPECT_TRUE(torch::equal(made, torch::tensor({30.0f, 31.0f, 0.0f, 1.0f}).reshape({2, 2}) + 65536));
  EXPECT_EQ(at::get_num_threads(), host_threads);
  EXPECT_EQ(threads_of_a_new_thread(), process_wide);

  // Without workers the host's thread makes the batches and keeps its count.
  VdBatchDataset on_host(data().builtDataset(), false);
  on_host.get_batch({1, 2});
  EXPECT_EQ(at::get_num_threads(), host_threads);
}

// Linux lists one directory per thread of the process under this path, so counting the entries
// counts the threads, whoever started them.
size_t threads_of_this_process() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Each batch is a copy large enough for libtorch to split among threads: a worker with the
// process-wide count would start a team of its own for it.
TEST_F(DataHandle, LoaderWorkersStartNoThreadsWhileTheyServe) {
  set("Worker Count", "2");
  set("Batch Size", "1024");
  // 4096 rows in batches of 1024 give four batches per pass, each of 1024 x 64 = 65536 values.
  TabularRecord host(4096, 64);
  host.record.shuffle = true;
  ASSERT_EQ(build(host.record), 0) << error();
  const int host_threads = at::get_num_threads();
  // Counted after the build, so the threads that the build itself leaves running are part of the
  // number. Only those that serving the batches adds would show in the comparison at the end.
  const size_t threads = threads_of_this_process();
  for (int epoch = 0; epoch < 2; ++epoch) {
    int64_t rows = 0;
    for (auto& batch : data().randomLoader()) rows += batch.data.size(0);
    EXPECT_EQ(rows, 4096);
  }
  EXPECT_EQ(threads_of_this_process(), threads);
  EXPECT_EQ(at::get_num_threads(), host_threads);
}

TEST_F(DataHandle, ReadingWhatWasNeverBuiltGivesResultOne) {
  struct Case {
    const char* what;
    std::function<void(VdData&)> read;
    const char* error;
  };
  const Case cases[] = {
      {"dataset", [](VdData& d) { d.builtDataset(); }, "The data set has no dataset yet: build its loader first"},
      {"random-order loader", [](VdData& d) { d.randomLoader(); },
       "The data set has no random-order loader: build it with the shuffle flag set"},
      {"sequential loader", [](VdData& d) { d.sequentialLoader(); },
       "The data set has no sequential loader: build it without the shuffle flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The getters are C++ members that exported functions call inside guarded. Going through it
    // here shows that asking for a missing part ends as result 1 with a text on the handle, and
    // not as an exception that reaches the host.
    EXPECT_EQ(vandel::guarded(handle,
                              [&](VdData& d) {
                                c.read(d);
                                return 0;
                              }),
              1);
    EXPECT_EQ(error(), c.error);
  }
  // A dataset-only build still has no loader to iterate.
  std::vector<float> tabular = {1, 2};
  VdDataStruct record;
  record.rows = 1;
  record.columns = 2;
  record.tabular = &tabular;
  record.dataset_only = true;
  ASSERT_EQ(build(record), 0);
  // The dataset can be read now, on the same handle that gave an error for it above, while the
  // sequential loader is still refused.
  EXPECT_EQ(vandel::guarded(handle,
                            [](VdData& d) {
                              d.builtDataset();
                              return 0;
                            }),
            0);
  EXPECT_EQ(vandel::guarded(handle,
                            [](VdData& d) {
                              d.sequentialLoader();
                              return 0;
                            }),
            1);
}

using Reports = std::vector<std::vector<std::string>>;

// A tree of 2700 lossless images in three classes, listed once and built with one worker count
// after another: the build decodes on that many threads and must not show it.
class ParallelBuild : public DataHandle {
 protected:
  // Lists the tree once, and all builds of a test share that list. The extension is set because
  // the files are png, while the tests that leave the parameter alone work with jpg files. The
  // record points at the member samples, which therefore must not be loaded again between builds.
  ParallelBuild() {
    root = (dir() / "tree").string();
    write_image_tree(root, {{"a", 1100}, {"b", 900}, {"c", 700}}, {5, 4, "png", 3});
    set("Data File Extension", "png");
    EXPECT_EQ(load(root, &samples), 0) << error();
    record.image_paths = &samples.first;
    record.labels = &samples.second;
    record.rows = samples.first.size();
    record.label_columns = 1;
    record.dataset_only = true;
  }

  // Builds with `workers`; the progress callback records what it hears and answers `answer` to
  // its report number `stop_at` (counted from 1), 0 to the others. `on_host` tells whether every
  // report came on the thread that asked for the build.
  int build_with(const std::string& workers, Reports& reports, bool& on_host, size_t stop_at = SIZE_MAX,
                 int answer = 0) {
    set("Worker Count", workers);
    const auto host = std::this_thread::get_id();
    on_host = true;
    // reports and on_host are captured by reference and belong to the caller, which waits for the
    // build to return. The message is stored before it is counted, so the first report is number
    // 1, and with stop_at at SIZE_MAX no report matches.
    return build(record, [&, host, stop_at, answer](std::vector<std::string> message) {
      reports.push_back(message);
      on_host = on_host && std::this_thread::get_id() == host;
      return reports.size() == stop_at ? answer : 0;
    });
  }

  std::string root;
  VdDataSamples samples;
  VdDataStruct record;
};

TEST_F(ParallelBuild, EveryWorkerCountStoresTheSameImagesInTheSampleOrderAndReportsAlike) {
  ASSERT_EQ(samples.first.size(), 2700u);
  // The images as the image library decodes each file on its own.
  std::vector<cv::Mat> decoded;
  // Decoded one by one on this thread, as a reference that does not depend on the build.
  for (const auto& path : samples.first) decoded.push_back(cv::imread(path, cv::IMREAD_COLOR));
  const auto host_labels = torch::tensor(samples.second, torch::kFloat).reshape({2700, 1});
  for (const char* workers : {"0", "1", "4", "8"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    Reports reports;
    bool on_host = false;
    ASSERT_EQ(build_with(workers, reports, on_host), 0) << error();
    // Reports come at every full thousand, so 2700 samples give two, and there is none at the end.
    EXPECT_EQ(reports, (Reports{{"1000", "2700"}, {"2000", "2700"}}));
    EXPECT_TRUE(on_host);
    const auto& set = data().builtDataset();
    ASSERT_EQ(set.images.size(), 2700u);
    size_t differing = 0;
    // Sizes are compared first because cv::norm requires equal ones. Counting the differences
    // gives one failure per worker count instead of up to 2700.
    for (size_t i = 0; i < 2700; ++i)
      if (set.images[i].size() != decoded[i].size() || cv::norm(set.images[i], decoded[i], cv::NORM_INF) != 0)
        ++differing;
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(torch::equal(set.labels, host_labels));
  }
}

struct StopCase {
  std::string what;
  size_t stop_at;  // report answered with 4 (SIZE_MAX: none)
  size_t reports;  // heard before the build ends
  bool stopped;    // the stop, else the first broken file (sample 1500), ends the build
};

// Samples 1500 and 2400 are broken: what ends the build is what comes first in the sample order,
// however far the decoding threads have gone.
TEST_F(ParallelBuild, AStopOrTheFirstBrokenFileInTheSampleOrderEndsTheBuildForEveryWorkerCount) {
  // Index 1500 lies between the reports at 1000 and 2000, and 2400 after both. Threads may come
  // upon 2400 first, but the error must still name 1500.
  for (const size_t broken : {1500, 2400}) write_file(samples.first[broken], "not an image");
  // In the second case the stop waits for report 2, at 2000, which is not reached because sample
  // 1500 ends the build first. In the first case report 1, at 1000, is answered with the stop
  // before sample 1500 has its turn.
  const StopCase cases[] = {
      {"a stop before the broken files", 1, 1, true},
      {"the broken files before a stop", 2, 1, false},
      {"the broken files without a stop", SIZE_MAX, 1, false},
  };
  for (const StopCase& c : cases) {
    for (const char* workers : {"1", "4", "8"}) {
      SCOPED_TRACE(c.what + ", workers " + workers);
      Reports reports;
      bool on_host = false;
      EXPECT_EQ(build_with(workers, reports, on_host, c.stop_at, 4), 1);
      EXPECT_EQ(error(), c.stopped ? "Data set build stopped by the progress callback (answer 4)"
                                   : "Cannot read image file " + samples.first[1500]);
      // Builds a list of c.reports equal entries. This fits because no case gets beyond the report
      // at 1000.
      EXPECT_EQ(reports, Reports(c.reports, {"1000", "2700"}));
      EXPECT_TRUE(on_host);
    }
  }
  // A stop part-way through a set without broken files still stops it, at the report it answers.
  for (const size_t broken : {1500, 2400}) cv::imwrite(samples.first[broken], cv::Mat::zeros(4, 5, CV_8UC3));
  for (const char* workers : {"1", "4", "8"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    Reports reports;
    bool on_host = false;
    EXPECT_EQ(build_with(workers, reports, on_host, 2, 4), 1);
    EXPECT_EQ(error(), "Data set build stopped by the progress callback (answer 4)");
    // The report that is answered with the stop is the last one heard, and the 700 samples after
    // it bring no further call.
    EXPECT_EQ(reports, (Reports{{"1000", "2700"}, {"2000", "2700"}}));
    EXPECT_TRUE(on_host);
  }
}

}  // namespace
