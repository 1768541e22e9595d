#include "engine/VdData.h"

#include <omp.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "VdHelpers.h"
#include "common/Params.h"
#include "data/ClassFolder.h"
#include "engine/Guard.h"

namespace {

// A count parameter ("Worker Count", "Batch Size"): a number below `minimum` would reach the
// scan and libtorch as a huge unsigned count, so it is refused here.
size_t count_param(const VdParamMap& params, const std::string& key, int minimum) {
  const int value = vandel::param_int(vandel::data_params(params), key);
  if (value < minimum)
    throw std::invalid_argument(key + ": " + std::to_string(value) + " given, expected " + std::to_string(minimum) +
                                " or more");
  return static_cast<size_t>(value);
}

int seed_param(const VdParamMap& params) {
  const auto store = vandel::data_params(params);
  vandel::param_int(store, "Seed");  // refuses, naming the key, a text the seed helper cannot read
  return getSeed(vandel::param_text(store, "Seed"));
}

// libtorch's OpenMP backend sizes a parallel region by the calling thread's own OpenMP setting,
// which it sets to the process-wide count lazily, at the thread's first parallel call or count
// query. at::get_num_threads makes that happen first, so that the setting after it stays. It is
// this thread's alone: at::set_num_threads would change the count of the host's thread and of every
// thread started later.
void use_one_intra_op_thread() {
  thread_local bool done = false;
  if (done) return;
  at::get_num_threads();
  omp_set_num_threads(1);
  done = true;
}

template <typename Loader>
Loader& built(const std::unique_ptr<Loader>& loader, const char* refusal) {
  if (!loader) throw std::logic_error(refusal);
  return *loader;
}

}  // namespace

VdData::VdData()
    : params{
          {"Max Samples", "0"},
          {"Data File Extension", "jpg"},
          {"Batch Size", "128"},
          {"Worker Count", "4"},
          {"Seed", "0"},
          {"Continuous Loss", "MSE"},
          {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
          {"Tokenizer Type", "HF"},
          {"Tokenizer CLS", "true"},
          {"Tokenizer Append", ""},
          {"Tokenizer Mask", "false"},
          {"Max Seq Length", "512"},
          {"Image Size", "28"},
          {"X Slide Sigma", "0"},
          {"Y Slide Sigma", "0"},
          {"Aspect Sigma", "0"},
          {"Yaw Sigma", "0"},
          {"Pitch Sigma", "0"},
          {"Roll Sigma", "0"},
          {"Noise Max Sigma", "0"},
          {"Blur Max Sigma", "0"},
          {"HFlip Prob", "0"},
          {"VFlip Prob", "0"},
      } {}

int VdData::setParam(std::string key, std::string value) {
  if (vandel::assign_existing(params, key, std::move(value))) return 0;
  exception_text = "Data parameter " + key + " not found.";
  return 1;
}

int VdData::getParam(std::string key, std::string* out) const {
  const auto found = params.find(key);
  if (found != params.end()) *out = found->second;
  return 0;
}

int VdData::setNum(size_t classes, size_t samples) {
  num_classes = classes;
  num_samples = samples;
  return 0;
}

int VdData::getDataFromFiles(std::string folder, VdDataSamples* out) {
  return vandel::guarded(exception_text, [&] {
    auto& host_samples = *out;
    const std::string extension = vandel::param_text(vandel::data_params(params), "Data File Extension");
    const size_t workers = count_param(params, "Worker Count", 0);
    auto tree = scan_class_folder_tree(folder, extension, workers);
    VdDataSamples& samples = tree.samples;
    // Every class folder counts, with samples or without: labels keep the folder positions that
    // hosts map outputs by, and a training and a validation set of one tree agree on the classes.
    num_classes = tree.folders.size();
    num_samples = samples.first.size();
    const int most = vandel::param_int(vandel::data_params(params), "Max Samples");
    // Compared as unsigned numbers: a negative maximum never picks.
    if (most != 0 && static_cast<std::uint64_t>(samples.first.size()) >
                         static_cast<std::uint64_t>(static_cast<std::int64_t>(most))) {
      const auto seed = static_cast<unsigned>(seed_param(params));
      samples = random_pick(samples, static_cast<size_t>(most), seed);
      num_samples = samples.first.size();
    }
    std::cout << "Number of available classes: " << num_classes << std::endl;
    std::cout << "Number of available total samples: " << num_samples << std::endl;
    warn_classes_without_samples(tree.folders, samples.second);
    if (count_classes(samples.second) < 2) {
      exception_text = "Cannot train without at least 2 classes";
      return 1;
    }
    host_samples = std::move(samples);
    return 0;
  });
}

int VdData::buildLoader(VdDataStruct* data, VdProgressCallback progress) {
  return vandel::guarded(exception_text, [&] {
    auto& record = *data;
    // Refused before any work: a build that ends in a bad loader setting should not read every file
    // first. A dataset-only build is checked too, since prediction makes its loader from these.
    auto options = loaderOptions().drop_last(false);
    rng.reseed(static_cast<std::int64_t>(seed_param(params)));
    torch::manual_seed(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed_param(params))));

    DataAugDataset made(&record, params, rng, std::move(progress));
    const size_t size = made.size().value();
    if (size == 0 && !record.dataset_only)
      throw std::invalid_argument("Samples: 0 given, expected 1 or more for a loader to serve");
    params["dataset_size"] = std::to_string(size);
    dataset = std::make_unique<DataAugDataset>(std::move(made));

    const auto has_entries = [](const auto* values) { return values != nullptr && !values->empty(); };
    has_images = has_images || has_entries(record.images) || has_entries(record.image_paths);
    has_text = has_text || has_entries(record.texts);
    has_tabular = has_tabular || has_entries(record.tabular);
    has_column_values = has_column_values || has_entries(record.column_values);
    has_row_values = has_row_values || has_entries(record.row_values);
    if (record.dataset_only) return 0;

    at::init_num_threads();
    if (record.shuffle) {
      random_loader =
          make_loader(*dataset, torch::data::samplers::RandomSampler(size), options.enforce_ordering(false));
    } else {
      sequential_loader =
          make_loader(*dataset, torch::data::samplers::SequentialSampler(size), options.enforce_ordering(true));
    }
    return 0;
  });
}

torch::data::Example<> VdBatchDataset::get_batch(c10::ArrayRef<size_t> indices) {
  if (on_worker_threads_) use_one_intra_op_thread();
  return dataset_.get_stacked(indices);
}

torch::data::DataLoaderOptions VdData::loaderOptions() const {
  return torch::data::DataLoaderOptions()
      .batch_size(count_param(params, "Batch Size", 1))
      .workers(count_param(params, "Worker Count", 0));
}

DataAugDataset& VdData::builtDataset() {
  return built(dataset, "The data set has no dataset yet: build its loader first");
}

VdRandomLoader& VdData::randomLoader() {
  return built(random_loader, "The data set has no random-order loader: build it with the shuffle flag set");
}

VdSequentialLoader& VdData::sequentialLoader() {
  return built(sequential_loader, "The data set has no sequential loader: build it without the shuffle flag");
}
