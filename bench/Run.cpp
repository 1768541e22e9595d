#include "Run.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "LogFormat.h"
#include "Vandel.h"

namespace korvet {

namespace {

// A failed engine call; what() is the text shown to the user.
class EngineCallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes of one 28 x 28 three-channel image: the per-row capacity of the image vector, which the
// engine takes but never reads or writes.
constexpr size_t kImageBytes = 28 * 28 * 3;
constexpr size_t kOutputsPerRow = 27;

const std::string& field(const std::vector<std::string>& fields, size_t index) {
  static const std::string missing;
  return index < fields.size() ? fields[index] : missing;
}

struct DataHandleDeleter {
  void operator()(VdDataHandle* handle) const { VdFreeDataHandle(handle); }
};
using DataHandle = std::unique_ptr<VdDataHandle, DataHandleDeleter>;

DataHandle new_data_handle() {
  VdDataHandle* handle = nullptr;
  if (VdGetDataHandle(&handle) != 0) throw EngineCallFailed("VdGetDataHandle failed: no data handle was created.");
  return DataHandle(handle);
}

// The trainer goes with the run, after the data handles: kept until the process ends, it would
// be memory that nothing can reach or free, and a host that runs the bench twice would keep two.
struct TrainerHandleDeleter {
  void operator()(VdTrainerHandle* handle) const { VdFreeTrainerHandle(handle); }
};
using TrainerHandle = std::unique_ptr<VdTrainerHandle, TrainerHandleDeleter>;

TrainerHandle new_trainer_handle() {
  VdTrainerHandle* handle = nullptr;
  if (VdGetTrainerHandle(&handle) != 0)
    throw EngineCallFailed("VdGetTrainerHandle failed: no trainer handle was created.");
  return TrainerHandle(handle);
}

// A log file that could not take a record ends the run first: the progress callbacks stopped the
// engine for it, and the call's own result would hide why.
void check_data_call(int result, const DataHandle& handle, const std::string& call) {
  check_log_file();
  if (result == 0) return;
  std::string text;
  VdDataGetException(handle.get(), &text);
  throw EngineCallFailed(call + " failed: " + text);
}

void check_trainer_call(int result, VdTrainerHandle* handle, const std::string& call) {
  check_log_file();
  if (result == 0) return;
  std::string text;
  VdTrainerGetException(handle, &text);
  throw EngineCallFailed(call + " failed: " + text);
}

// One data set of the run. The engine keeps views into the label list, so the samples must
// outlive the handle that is built over them.
struct DataSet {
  VdDataSamples samples;
  VdDataStruct record;
  DataHandle handle;
};

void load(DataSet& set, const std::string& folder, const char* role) {
  check_data_call(VdGetDataFromFiles(set.handle.get(), &folder, &set.samples), set.handle,
                  std::string("VdGetDataFromFiles on the ") + role + " folder \"" + folder + "\"");
}

// The test set's record names its rows too: the engine refuses a description whose labels and
// image paths do not come one per row, even where the targets are the sample indexes.
void describe(DataSet& set) {
  set.record.image_paths = &set.samples.first;
  set.record.rows = set.samples.second.size();
  set.record.label_columns = 1;
  set.record.labels = &set.samples.second;
  set.record.source_kind = "Path";
}

void build(DataSet& set, const char* role) {
  const int result = VdBuildLoader(set.handle.get(), &set.record, VdProgressCallback(on_call));
  std::cout << '\n' << std::flush;
  check_data_call(result, set.handle, std::string("VdBuildLoader on the ") + role + " set");
}

// The width of the embedding rows the final pass writes, as model assembly computed it.
size_t embedding_width(VdTrainerHandle* trainer) {
  const std::string key = "embed_size";
  std::string value;
  VdTrainerGetParam(trainer, &key, &value);
  size_t width = 0;
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
    try {
      width = std::stoul(value);
    } catch (const std::out_of_range&) {
      width = 0;
    }
  }
  if (width == 0)
    throw EngineCallFailed("VdTrainerGetParam gave the embedding width \"" + value +
                           "\" for embed_size, expected a positive whole number.");
  return width;
}

}  // namespace

std::string loading_line(const std::vector<std::string>& fields) {
  return "\rReading images: " + field(fields, 0) + "/" + field(fields, 1);
}

std::string training_line(const std::vector<std::string>& fields) {
  std::string line = "\r" + field(fields, 0) + " epoch " + field(fields, 1) + " batch " + field(fields, 2) + " " +
                     field(fields, 4) + "/" + field(fields, 5) + " " + field(fields, 6) + "%";
  if (field(fields, 0) != "Predict" && fields.size() > 8) line += " nll " + fields[7] + " acc " + fields[8];
  return line;
}

int on_call(std::vector<std::string> fields) {
  std::cout << loading_line(fields) << std::flush;
  return log_file_failed() ? 1 : 0;
}

int on_call_(std::vector<std::string> fields) {
  std::cout << training_line(fields) << std::flush;
  return log_file_failed() ? 1 : 0;
}

int run_bench(const VdOptions& options, std::ostream& err) {
  try {
    DataSet train{{}, {}, new_data_handle()};
    DataSet valid{{}, {}, new_data_handle()};
    DataSet test{{}, {}, new_data_handle()};

    load(train, options.train_dir, "training");
    load(valid, options.valid_dir, "validation");
    load(test, options.valid_dir, "test");

    describe(train);
    train.record.augment = true;
    train.record.shuffle = true;
    describe(valid);
    describe(test);
    test.record.index_target = true;

    build(train, "training");
    build(valid, "validation");
    build(test, "test");

    const TrainerHandle trainer_handle = new_trainer_handle();
    VdTrainerHandle* const trainer = trainer_handle.get();
    VdModelSummary summary;
    check_trainer_call(VdPrepareModel(trainer, train.handle.get(), &summary), trainer, "VdPrepareModel");

    // Sized from what the network writes per row, so that no folder of the user's can make the
    // final pass run out of room.
    const size_t rows = test.samples.first.size();
    // The final layer has one output per class folder, empty folders included, and labels are
    // folder positions: room for the highest label, and at least for 27 classes, so that empty
    // folders after the last label fit too.
    const auto& labels = train.samples.second;
    const size_t highest = labels.empty() ? 0 : static_cast<size_t>(*std::max_element(labels.begin(), labels.end()));
    const size_t classes = std::max(kOutputsPerRow, highest + 1);
    std::vector<long> targets(rows, 0);
    std::vector<float> embeddings(embedding_width(trainer) * rows, 0.0f);
    std::vector<unsigned char> images(kImageBytes * rows, 0);
    std::vector<float> outputs(classes * rows, 0.0f);
    check_trainer_call(VdTrain(trainer, train.handle.get(), valid.handle.get(), test.handle.get(), &targets,
                               &embeddings, &images, &outputs, VdProgressCallback(on_call_)),
                       trainer, "VdTrain");

    train.handle.reset();
    valid.handle.reset();
    test.handle.reset();
    return 0;
  } catch (const EngineCallFailed& failure) {
    err << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace korvet
