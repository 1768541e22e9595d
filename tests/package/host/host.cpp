// Drives the installed engine as a host does and exits 0 only when every answer is the expected one:
// parameters and error texts, the sample-list tools, one function of the extension library, a
// small tabular classification trained from the host's own arrays, twice with the same seeds, and
// a class-folder image tree (written under the folder given as the one argument) trained with a
// "Nominal" and with a "Binary" response.
//
// Usage: host <folder>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "Vandel.h"
#include "VdSampleLists.h"
#include "augment/ImageTransform.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (ok) return;
  std::cerr << "wrong: " << what << "\n";
  ++failures;
}

void parameters_and_errors() {
  VdDataHandle* data = nullptr;
  check(VdGetDataHandle(&data) == 0 && data != nullptr, "VdGetDataHandle gives a handle");

  const std::string key = "Batch Size";
  const std::string value = "7";
  std::string read;
  check(VdDataSetParam(data, &key, &value) == 0, "VdDataSetParam sets \"Batch Size\"");
  check(VdDataGetParam(data, &key, &read) == 0 && read == "7", "VdDataGetParam reads back 7");

  const std::string missing = "No Such Key";
  std::string error;
  check(VdDataSetParam(data, &missing, &value) == 1, "VdDataSetParam refuses an unknown key");
  check(VdDataGetException(data, &error) == 0 && error == "Data parameter No Such Key not found.",
        "VdDataGetException names the unknown key");
  check(VdFreeDataHandle(data) == 0, "VdFreeDataHandle");
}

void sample_lists() {
  VdDataSamples samples{{"a/1.jpg", "b/2.jpg", "b/3.jpg"}, {0, 1, 1}};
  VdDataSamples first;
  VdDataSamples second;
  split_data(samples, 1.0, first, second);
  check(first.first.size() == 3 && first.second.size() == 3 && second.first.empty(),
        "split_data with ratio 1 puts every sample first");
  check(count_classes(samples.second) == 2, "count_classes counts two labels");
}

// libvandel1's augmentation without any setting only resizes: a flat colour stays that colour.
void extension_library() {
  const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(10, 100, 200));
  cv::RNG rng(1);
  const cv::Mat out = ImageTransform(image, 8, AugParams(), true, rng);
  check(out.rows == 8 && out.cols == 8 && out.type() == CV_8UC3, "ImageTransform resizes to 8 x 8");
  check(cv::norm(out, cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 100, 200)), cv::NORM_INF) == 0,
        "ImageTransform keeps the flat colour");
}

void set(VdDataHandle* data, const std::string& key, const std::string& value) {
  check(VdDataSetParam(data, &key, &value) == 0, "a data parameter is set");
}

void set(VdTrainerHandle* trainer, const std::string& key, const std::string& value) {
  check(VdTrainerSetParam(trainer, &key, &value) == 0, "a trainer parameter is set");
}

// Two classes of points in the plane, split by the line x0 + x1 = 0, which a linear layer learns.
// Returns the test set's predictions.
std::vector<float> tabular_classification() {
  const size_t rows = 200;
  const size_t columns = 2;
  std::vector<float> values(rows * columns);
  std::vector<float> labels(rows);
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (size_t r = 0; r < rows; ++r) {
    values[r * columns] = uniform(generator);
    values[r * columns + 1] = uniform(generator);
    labels[r] = values[r * columns] + values[r * columns + 1] > 0 ? 1.0f : 0.0f;
  }

  // The arrays are viewed, not copied: they outlive both handles.
  VdDataStruct train_record;
  train_record.rows = rows;
  train_record.columns = columns;
  train_record.label_columns = 1;
  train_record.tabular = &values;
  train_record.labels = &labels;
  train_record.shuffle = true;
  VdDataStruct test_record = train_record;
  test_record.shuffle = false;

  const VdProgressCallback quiet = [](std::vector<std::string>) { return 0; };
  VdDataHandle* train = nullptr;
  VdDataHandle* test = nullptr;
  VdGetDataHandle(&train);
  VdGetDataHandle(&test);
  for (VdDataHandle* data : {train, test}) {
    set(data, "Seed", "1");
    set(data, "Batch Size", "20");
    set(data, "Worker Count", "0");
    VdDataSetNum(data, 2, rows);
  }
  check(VdBuildLoader(train, &train_record, quiet) == 0, "VdBuildLoader builds the training set");
  check(VdBuildLoader(test, &test_record, quiet) == 0, "VdBuildLoader builds the test set");

  VdTrainerHandle* trainer = nullptr;
  VdGetTrainerHandle(&trainer);
  const std::string missing = "No Such Key";
  check(VdTrainerSetParam(trainer, &missing, &missing) == 1, "VdTrainerSetParam refuses an unknown key");
  set(trainer, "Do Image Model", "false");
  set(trainer, "Input Size", std::to_string(columns));
  set(trainer, "Response Size", "2");
  set(trainer, "Epochs", "10");
  set(trainer, "Learning Rate", "0.01");
  VdModelSummary summary;
  check(VdPrepareModel(trainer, train, &summary) == 0, "VdPrepareModel assembles an MLP");

  const std::string embed_key = "embed_size";
  std::string embed_text;
  VdTrainerGetParam(trainer, &embed_key, &embed_text);
  check(embed_text == "16", "embed_size is the last of the Layer Sizes");
  const size_t embed_size = embed_text.empty() ? 0 : std::stoul(embed_text);

  std::vector<long> targets(rows);
  std::vector<float> embeddings(rows * embed_size);
  std::vector<float> predictions(rows * 2);
  const int trained = VdTrain(trainer, train, nullptr, test, &targets, &embeddings, nullptr, &predictions, quiet);
  std::string error;
  VdTrainerGetException(trainer, &error);
  check(trained == 0, error.c_str());
  // The earlier refusal of a key was overwritten by the MLP's own check of its settings.
  check(error == "None", "VdPrepareModel leaves the MLP's \"None\" as the error text");

  size_t right = 0;
  bool targets_are_labels = true;
  for (size_t r = 0; r < rows; ++r) {
    const long predicted = predictions[r * 2 + 1] > predictions[r * 2] ? 1 : 0;
    right += predicted == static_cast<long>(labels[r]) ? 1 : 0;
    targets_are_labels = targets_are_labels && targets[r] == static_cast<long>(labels[r]);
  }
  check(targets_are_labels, "the targets are the test set's labels in row order");
  check(right >= rows * 9 / 10, "the trained network classifies at least 90 % of the rows");

  VdFreeTrainerHandle(trainer);
  VdFreeDataHandle(test);
  VdFreeDataHandle(train);
  return predictions;
}

// Two class folders, "dark" and "light", of `per_class` 28 x 28 images each (PPM files), a grey
// level with noise that tells them apart.
void write_class_folders(const std::filesystem::path& root, int per_class) {
  std::mt19937 generator(3);
  std::uniform_int_distribution<int> noise(-30, 30);
  const std::vector<std::pair<std::string, int>> classes{{"dark", 60}, {"light", 190}};
  for (const auto& [name, level] : classes) {
    std::filesystem::create_directories(root / name);
    for (int i = 0; i < per_class; ++i) {
      std::ofstream file(root / name / (std::to_string(i) + ".ppm"), std::ios::binary);
      file << "P6\n28 28\n255\n";
      for (int k = 0; k < 28 * 28 * 3; ++k) file.put(static_cast<char>(std::clamp(level + noise(generator), 0, 255)));
    }
  }
}

// A host of a class-folder tree, with the tree as its training and its test set. A "Nominal"
// response has one output per class folder; a "Binary" one has one output, so its data sets count
// one class. The outputs are the network's raw ones: a class is the largest output (a logit of 0
// or more for "Binary"), and the softmax (sigmoid) of the outputs gives probabilities.
void class_folder_classification(const std::string& folder, const std::string& response_type) {
  const bool binary = response_type == "Binary";
  const int outputs = binary ? 1 : 2;
  const VdProgressCallback quiet = [](std::vector<std::string>) { return 0; };
  VdDataHandle* train = nullptr;
  VdDataHandle* test = nullptr;
  VdGetDataHandle(&train);
  VdGetDataHandle(&test);
  // The record views the samples' paths and labels: they outlive both handles.
  VdDataSamples train_samples;
  VdDataSamples test_samples;
  for (VdDataHandle* data : {train, test}) {
    set(data, "Seed", "1");
    set(data, "Batch Size", "16");
    set(data, "Worker Count", "0");
    set(data, "Data File Extension", "ppm");
    VdDataSamples& samples = data == train ? train_samples : test_samples;
    check(VdGetDataFromFiles(data, &folder, &samples) == 0, "VdGetDataFromFiles lists the class folders");
    if (binary) VdDataSetNum(data, 1, samples.first.size());  // a "Binary" response counts as one class

    VdDataStruct record;
    record.image_paths = &samples.first;
    record.labels = &samples.second;  // the class folder's position in name order
    record.rows = samples.first.size();
    record.label_columns = 1;
    record.shuffle = data == train;  // the test set is read in sample order
    check(VdBuildLoader(data, &record, quiet) == 0, "VdBuildLoader builds a set of image files");
  }
  const std::vector<float> labels = test_samples.second;
  const size_t rows = labels.size();
  check(rows == 48 && std::count(labels.begin(), labels.end(), 1.0f) == 24,
        "the samples are the two folders' files, labelled 0 and 1");

  VdTrainerHandle* trainer = nullptr;
  VdGetTrainerHandle(&trainer);
  const std::string missing = "No Such Key";
  check(VdTrainerSetParam(trainer, &missing, &missing) == 1, "VdTrainerSetParam refuses an unknown key");
  set(trainer, "Response Type", response_type);
  set(trainer, "Response Size", std::to_string(outputs));
  set(trainer, "Epochs", "4");
  set(trainer, "Learning Rate", "0.01");
  VdModelSummary summary;
  check(VdPrepareModel(trainer, train, &summary) == 0, "VdPrepareModel assembles LeNet5");
  // LeNet5 has no settings of its own to check, and the final layer follows it directly: the
  // earlier error text stays.
  std::string error;
  VdTrainerGetException(trainer, &error);
  check(error == "Trainer parameter No Such Key not found.", "VdPrepareModel of LeNet5 leaves the error text");

  std::vector<long> targets(rows);
  std::vector<float> embeddings(rows * 16);
  std::vector<float> predictions(rows * outputs);
  const int trained = VdTrain(trainer, train, nullptr, test, &targets, &embeddings, nullptr, &predictions, quiet);
  VdTrainerGetException(trainer, &error);
  check(trained == 0, error.c_str());

  size_t right = 0;
  bool probabilities = true;  // whether every row could be read as probabilities
  for (size_t r = 0; r < rows; ++r) {
    const float* row = predictions.data() + r * outputs;
    const long predicted = binary ? (row[0] >= 0 ? 1 : 0) : (row[1] > row[0] ? 1 : 0);
    right += predicted == static_cast<long>(labels[r]) ? 1 : 0;
    const bool in_unit = std::all_of(row, row + outputs, [](float p) { return p >= 0 && p <= 1; });
    const bool sums_to_one = binary || std::abs(row[0] + row[1] - 1.0f) < 1e-3f;
    probabilities = probabilities && in_unit && sums_to_one;
  }
  check(right >= rows * 9 / 10, "the network trained on the class folders sorts at least 90 % of the images");
  check(!probabilities, "the predictions are the network's raw outputs, not probabilities");

  VdFreeTrainerHandle(trainer);
  VdFreeDataHandle(test);
  VdFreeDataHandle(train);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: host <folder>\n";
    return 2;
  }
  parameters_and_errors();
  sample_lists();
  extension_library();
  // Every handle has a non-zero "Seed" and the batches are made on the host's thread: a second run
  // draws the same starting weights, orders and updates.
  check(tabular_classification() == tabular_classification(), "a seeded run repeats exactly");
  const std::filesystem::path images = std::filesystem::path(argv[1]) / "images";
  write_class_folders(images, 24);
  class_folder_classification(images.string(), "Nominal");
  class_folder_classification(images.string(), "Binary");
  if (failures == 0) std::cout << "host: every answer right\n";
  return failures == 0 ? 0 : 1;
}
