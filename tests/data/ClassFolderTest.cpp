/*
 * Builds small folder trees and sample lists and checks how they become paths with labels. Scans
 * give each class folder a label by its place in byte order and must return the same samples in
 * the same order for any tested worker count. The later tests take such lists further: warnings
 * for classes without samples, a seeded subset, a count of distinct labels and a random split in
 * two. Paths and labels live in two parallel vectors, so the helpers join them into pairs before
 * comparing, which exposes a label that has slipped to another path.
 */
#include "data/ClassFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "LogCapture.h"
#include "TempDir.h"

namespace {

namespace fs = std::filesystem;
using vandel::testing::TempDirTest;
using vandel::testing::write_file;

using Sample = std::pair<std::string, Label>;

// Keeps the order of the samples, so comparing two results also compares their order; sorted_pairs
// is for the cases where the order is left open.
std::vector<Sample> as_pairs(const VdDataSamples& samples) {
  EXPECT_EQ(samples.first.size(), samples.second.size());
  std::vector<Sample> pairs;
  for (size_t i = 0; i < samples.first.size(); ++i) pairs.emplace_back(samples.first[i], samples.second[i]);
  return pairs;
}

std::vector<Sample> sorted_pairs(const VdDataSamples& samples) {
  auto pairs = as_pairs(samples);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Samples whose label is their position, so that a pick that splits a pair shows.
VdDataSamples numbered(size_t n) {
  // Sample 3 is {"s3", 3.0f}. The label can be rebuilt from the path and the reverse, which the
  // pick and split tests rely on.
  VdDataSamples samples;
  for (size_t i = 0; i < n; ++i) {
    samples.first.push_back("s" + std::to_string(i));
    samples.second.push_back(static_cast<Label>(i));
  }
  return samples;
}

class ClassFolderScan : public TempDirTest {
 protected:
  void touch(const std::string& relative) { write_file(dir() / relative, "x"); }
  std::string root() const { return dir().string(); }
};

TEST_F(ClassFolderScan, LabelsClassFoldersByByteOrderOfTheirPaths) {
  // Created out of order; byte order puts the digit one before the digit two, capitals before
  // lower case.
  for (const std::string folder : {"a", "B", "2", "10"}) touch(folder + "/" + folder + ".jpg");
  touch("loose.jpg");                                         // a file beside the class folders is no class
  fs::create_directory_symlink(dir() / "a", dir() / "link");  // nor is a link to a folder

  const auto samples = load_data_from_class_folder_tree(root(), "jpg", 1);
  const std::vector<Sample> expected = {{root() + "/10/10.jpg", 0.0f},
                                        {root() + "/2/2.jpg", 1.0f},
                                        {root() + "/B/B.jpg", 2.0f},
                                        {root() + "/a/a.jpg", 3.0f}};
  EXPECT_EQ(as_pairs(samples), expected);
}

TEST_F(ClassFolderScan, MatchesTheLastNameExtensionLowerCased) {
  struct Case {
    const char* name;
    bool matches;
  };
  // ".jpg" counts although std::filesystem::path::extension gives nothing for a name whose only
  // dot comes first, and "end.jpg." counts in spite of its last dot. "jpg" has no dot and does not
  // match.
  const Case cases[] = {
      {"plain.jpg", true},   {"upper.JPG", true}, {"two.tar.jpg", true}, {".jpg", true},
      {".hidden.jpg", true}, {"end.jpg.", true},  {"other.png", false},  {"jpg", false},
      {"plain.jpeg", false}, {"jpg.png", false},  {"a..", false},
  };
  for (const auto& c : cases) touch(std::string("c0/") + c.name);
  fs::create_directories(dir() / "c0" / "folder.jpg");  // no entry-type test inside a class folder

  // Files of one folder are compared as a set because their order is not checked here. A set hides
  // repeats, so the number of samples is compared as well.
  std::set<std::string> expected = {root() + "/c0/folder.jpg"};
  for (const auto& c : cases)
    if (c.matches) expected.insert(root() + "/c0/" + c.name);
  const auto samples = load_data_from_class_folder_tree(root(), "jpg", 0);
  EXPECT_EQ(std::set<std::string>(samples.first.begin(), samples.first.end()), expected);
  EXPECT_EQ(samples.first.size(), expected.size());

  // The wanted extension itself is compared as given: capitals match nothing.
  EXPECT_TRUE(load_data_from_class_folder_tree(root(), "JPG", 0).first.empty());
}

TEST_F(ClassFolderScan, SamplePathsKeepTheRootTextWithSlashes) {
  touch("a/x.jpg");
  // The root is not normalised: a trailing slash stays and another is added, which gives "//" in
  // the sample path.
  const auto doubled = load_data_from_class_folder_tree(root() + "/", "jpg", 1);
  ASSERT_EQ(doubled.first.size(), 1u);
  EXPECT_EQ(doubled.first[0], root() + "//a/x.jpg");

  // A root whose name holds a backslash is opened as given; the sample paths read it as a slash.
  const std::string odd = root() + "/r\\s";
  // The backslash is an ordinary character in this folder name. The class folder k is found below
  // it, but y.jpg exists only under r/s/k, so the sample shows that the path is changed to slashes
  // before the files of a class are listed.
  fs::create_directories(odd + "/k");
  touch("r/s/k/y.jpg");
  const auto slashed = load_data_from_class_folder_tree(odd, "jpg", 1);
  ASSERT_EQ(slashed.first.size(), 1u);
  EXPECT_EQ(slashed.first[0], root() + "/r/s/k/y.jpg");
}

TEST_F(ClassFolderScan, MissingFoldersGiveNoSamples) {
  EXPECT_TRUE(load_data_from_class_folder_tree(root() + "/absent", "jpg", 1).first.empty());
  EXPECT_TRUE(load_data_from_class_folder_tree(root() + "/absent", "jpg", 4).first.empty());
  touch("b/x.jpg");
  // This loader gives one label, 7, to the files of all its folders, and a missing folder does not
  // keep the later ones from being read.
  const auto samples = load_data_from_folder({root() + "/absent", root() + "/b"}, "jpg", 7.0f);
  EXPECT_EQ(as_pairs(samples), (std::vector<Sample>{{root() + "/b/x.jpg", 7.0f}}));
  // An empty tree under several workers: every worker has an empty range.
  fs::create_directories(dir() / "empty");
  EXPECT_TRUE(load_data_from_class_folder_tree(root() + "/empty", "jpg", 3).first.empty());
}

TEST_F(ClassFolderScan, ParallelScanEqualsTheSingleThreadedOne) {
  // Ten folders with different file counts: worker ranges of 3, 3, 2, 2 for four workers, empty
  // ranges for sixteen.
  for (int c = 0; c < 10; ++c)
    for (int f = 0; f <= c % 4; ++f) touch("k" + std::to_string(c) + "/f" + std::to_string(f) + ".jpg");
  const auto single = load_data_from_class_folder_tree(root(), "jpg", 1);
  ASSERT_EQ(single.first.size(), 23u);  // 1+2+3+4+1+2+3+4+1+2
  EXPECT_EQ(std::set<Label>(single.second.begin(), single.second.end()).size(), 10u);
  // Zero workers is accepted too, and sixteen is more than there are folders. The pairs are
  // compared unsorted: the parts of the workers must be joined in folder order.
  for (const size_t workers : {0u, 2u, 3u, 4u, 8u, 16u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(as_pairs(load_data_from_class_folder_tree(root(), "jpg", workers)), as_pairs(single));
  }
}

TEST_F(ClassFolderScan, ThreeFoldersOverEightWorkers) {
  for (const std::string c : {"x", "y", "z"}) touch(c + "/1.jpg");
  const auto samples = load_data_from_class_folder_tree(root(), "jpg", 8);
  EXPECT_EQ(
      as_pairs(samples),
      (std::vector<Sample>{{root() + "/x/1.jpg", 0.0f}, {root() + "/y/1.jpg", 1.0f}, {root() + "/z/1.jpg", 2.0f}}));
}

TEST_F(ClassFolderScan, WorkerTaskAppendsItsFoldersWithTheirLabels) {
  touch("p/1.jpg");
  touch("q/1.jpg");
  const std::vector<std::string> folders = {root() + "/p", root() + "/q"};
  VdDataSamples result = {{"kept"}, {9.0f}};
  // The third argument holds the positions to visit, in order: position 1 gives q with label 6,
  // then position 0 gives p with label 5. What the result held before stays in front.
  load_data_task(folders, {5.0f, 6.0f}, {1, 0}, result, "jpg", 0);
  EXPECT_EQ(as_pairs(result),
            (std::vector<Sample>{{"kept", 9.0f}, {root() + "/q/1.jpg", 6.0f}, {root() + "/p/1.jpg", 5.0f}}));
}

// A class folder without samples (an empty one, a hidden one such as .ipynb_checkpoints) is still
// a class: it keeps its place in the label order, and the scan names it with the others.
TEST_F(ClassFolderScan, EmptyClassFoldersKeepTheirLabels) {
  touch("A/1.jpg");
  touch("A/2.jpg");
  touch("C/1.jpg");
  touch("B/notes.txt");
  fs::create_directories(dir() / ".ipynb_checkpoints");
  for (const size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    // The dot sorts before capital letters, so the hidden folder takes label 0 and A, B and C take
    // 1, 2 and 3. B holds just a text file, yet C is still 3; skipping B would shift the labels
    // after it.
    const auto tree = scan_class_folder_tree(root(), "jpg", workers);
    EXPECT_EQ(tree.folders,
              (std::vector<std::string>{root() + "/.ipynb_checkpoints", root() + "/A", root() + "/B", root() + "/C"}));
    EXPECT_EQ(
        sorted_pairs(tree.samples),
        (std::vector<Sample>{{root() + "/A/1.jpg", 1.0f}, {root() + "/A/2.jpg", 1.0f}, {root() + "/C/1.jpg", 3.0f}}));
    // The plain loader must agree with the full scan in order as well, which is why this
    // comparison is not sorted.
    EXPECT_EQ(as_pairs(load_data_from_class_folder_tree(root(), "jpg", workers)), as_pairs(tree.samples));
  }
}

TEST(WarnClassesWithoutSamples, NamesEachClassFolderThatNoSampleIsFrom) {
  vandel::testing::LogCapture log;
  const std::vector<std::string> folders = {"r/a", "r/b", "r/c", "r/d"};
  // Labels are positions in the folder list: 0 and 2 occur, so 1 and 3 are named. Repeats and the
  // order of the labels make no difference.
  warn_classes_without_samples(folders, {2, 0, 2, 0});
  EXPECT_EQ(log.messages(vandel::log::Severity::warning),
            (std::vector<std::string>{"Class folder [r/b] (label 1) has no sample in the data set",
                                      "Class folder [r/d] (label 3) has no sample in the data set"}));
  vandel::testing::LogCapture none;
  warn_classes_without_samples(folders, {3, 1, 0, 2});
  EXPECT_TRUE(none.messages(vandel::log::Severity::warning).empty());
}

TEST(RandomPick, KeepsEverythingOrNothingAtTheBounds) {
  auto samples = numbered(6);
  EXPECT_TRUE(random_pick(samples, 0, 3).first.empty());
  // From the full size upwards the samples come back in their own order, without any shuffling; 60
  // out of 6 is not an error.
  EXPECT_EQ(as_pairs(random_pick(samples, 6, 3)), as_pairs(samples));
  EXPECT_EQ(as_pairs(random_pick(samples, 60, 3)), as_pairs(samples));
}

TEST(RandomPick, FollowsTheSeededFrontToBackWalk) {
  // Expected indexes from a separate model of the walk: minstd_rand (48271 mod 2^31 - 1) feeding
  // libstdc++'s uniform_int_distribution<long> (division by the scaling, with rejection).
  struct Case {
    size_t size, n;
    unsigned seed;
    std::vector<size_t> picked;
  };
  // First row, traced: the first draw from seed 42 is 2027382, which picks place 0 of six. The
  // next, 1226992407, falls in the third of five equal parts for places 1 to 5, so s3 is taken
  // from place 3 and s1 moves there. The third draw picks place 3 again, which now holds s1: 0, 3,
  // 1.
  const Case cases[] = {
      {6, 3, 42, {0, 3, 1}},
      {10, 4, 123456789, {0, 2, 7, 5}},
      {10, 9, 987654321, {4, 8, 2, 6, 7, 1, 9, 5, 0}},
      {10, 4, 1, {0, 1, 6, 9}},
      {10, 4, 0, {0, 1, 6, 9}},            // the engine's seeding turns 0 into 1
      {10, 4, 2147483647u, {0, 1, 6, 9}},  // and reduces modulo 2^31 - 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    auto samples = numbered(c.size);
    const auto picked = random_pick(samples, c.n, c.seed);
    std::vector<Sample> expected;
    for (const size_t k : c.picked) expected.emplace_back("s" + std::to_string(k), static_cast<Label>(k));
    EXPECT_EQ(as_pairs(picked), expected);
  }
}

TEST(RandomPick, SameSeedSameSubsetWithPairsTogetherAndNoDuplicates) {
  auto samples = numbered(200);
  const auto first = random_pick(samples, 50, 77);
  // The list is picked from again with the same seed, so the first pick must not have reordered
  // it; otherwise the second would start from another order.
  EXPECT_EQ(as_pairs(random_pick(samples, 50, 77)), as_pairs(first));
  EXPECT_NE(as_pairs(random_pick(samples, 50, 78)), as_pairs(first));
  ASSERT_EQ(first.first.size(), 50u);
  std::set<std::string> seen;
  for (size_t i = 0; i < first.first.size(); ++i) {
    // Rebuilds the path from the label; a pick that moved paths and labels separately would fail
    // here.
    EXPECT_EQ(first.first[i], "s" + std::to_string(static_cast<int>(first.second[i])));
    EXPECT_TRUE(seen.insert(first.first[i]).second) << first.first[i];
  }
}

TEST(CountClasses, CountsDistinctValues) {
  EXPECT_EQ(count_classes({0, 0, 1, 2, 2}), 3u);
  EXPECT_EQ(count_classes({}), 0u);
  // Values are compared as they stand, sign included: 1.5 and -1.5 are two classes.
  EXPECT_EQ(count_classes({1.5f, -1.5f, 1.5f}), 2u);
}

TEST(SplitData, RatioDecidesTheGroupAndKeepsExistingContentsInFront) {
  const auto samples = numbered(40);
  VdDataSamples first = {{"f"}, {-1.0f}}, second = {{"s"}, {-2.0f}};
  // The ratio is the share meant for the first group: 0.0 sends all forty to the second, behind
  // the one it already had, so 41.
  split_data(samples, 0.0, first, second);
  EXPECT_EQ(first.first.size(), 1u);
  ASSERT_EQ(second.first.size(), 41u);
  EXPECT_EQ(second.first.front(), "s");

  VdDataSamples all, none;
  split_data(samples, 1.0, all, none);
  EXPECT_EQ(sorted_pairs(all), sorted_pairs(samples));
  EXPECT_TRUE(none.first.empty());

  // Seeding std::rand fixes the split, so the two checks that neither group is empty do not hang
  // on chance.
  std::srand(5);
  VdDataSamples a, b;
  split_data(samples, 0.5, a, b);
  auto joined = as_pairs(a);
  const auto rest = as_pairs(b);
  joined.insert(joined.end(), rest.begin(), rest.end());
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, sorted_pairs(samples));  // every pair once, path and label together
  EXPECT_FALSE(a.first.empty());
  EXPECT_FALSE(b.first.empty());
}

TEST(SplitData, FewerLabelsThanPathsIsRefused) {
  // Two paths with one label. With ratio 1.0 both samples would go to the first group, so the
  // missing second label has to be reached.
  VdDataSamples samples = {{"a", "b"}, {0.0f}}, first, second;
  EXPECT_THROW(split_data(samples, 1.0, first, second), std::out_of_range);
}

}  // namespace
