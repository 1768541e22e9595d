#pragma once
// The data-set object behind a data handle.

#include <torch/torch.h>

#include <memory>
#include <string>
#include <utility>

#include "VdTypes.h"
#include "data/DataAugDataset.h"
#include "data/SharedRng.h"

namespace vandel {
class RunningCall;
}

// What the loaders serve: each batch as one data and one target tensor, made by a copy of the set's
// dataset (DataAugDataset::get_stacked). A loader with worker threads copies it into each of them;
// there the tensor work of every batch runs on one intra-op thread, so that the workers do not each
// start a team of libtorch's default size beside the host's own. Without workers the batches are
// made on the thread that reads the loader, whose thread count is left as it is.
class VdBatchDataset : public torch::data::datasets::BatchDataset<VdBatchDataset, torch::data::Example<>> {
 public:
  VdBatchDataset(DataAugDataset dataset, bool on_worker_threads)
      : dataset_(std::move(dataset)), on_worker_threads_(on_worker_threads) {}

  torch::data::Example<> get_batch(c10::ArrayRef<size_t> indices) override;
  c10::optional<size_t> size() const override { return dataset_.size(); }

 private:
  DataAugDataset dataset_;
  bool on_worker_threads_;
};

template <typename Sampler>
using VdLoader = torch::data::StatelessDataLoader<VdBatchDataset, Sampler>;
using VdRandomLoader = VdLoader<torch::data::samplers::RandomSampler>;
using VdSequentialLoader = VdLoader<torch::data::samplers::SequentialSampler>;

// A loader over a copy of `dataset`, in the order of `sampler`.
template <typename Sampler>
std::unique_ptr<VdLoader<Sampler>> make_loader(const DataAugDataset& dataset, Sampler sampler,
                                               const torch::data::DataLoaderOptions& options) {
  return torch::data::make_data_loader(VdBatchDataset(dataset, options.workers() > 0), std::move(sampler), options);
}

class VdData {
 public:
  // All 23 data parameters with their defaults, error text "None".
  VdData();

  // Sets an existing parameter (keys are case-sensitive). Result 1 with the error text
  // "Data parameter <key> not found." when the key does not exist.
  int setParam(std::string key, std::string value);
  // `*out` = the value stored under exactly `key`; unchanged when there is none. Result 0.
  int getParam(std::string key, std::string* out) const;
  // A copy of the last error text; the object keeps it.
  std::string getException() const { return exception_text; }
  // Class and sample counts of a data set the host describes itself. Result 0.
  int setNum(size_t classes, size_t samples);

  // Lists the class-folder tree under `folder` into `*out` (paths and labels), keeping at most
  // "Max Samples" of them by a seeded random pick, and records the class count (every class
  // folder) and the sample count. A warning record names each class folder without a sample.
  // Result 1 with an error text when fewer than two classes have samples (`*out` unchanged) or a
  // parameter is refused. `out` is not null: the exported function refuses a null one.
  int getDataFromFiles(std::string folder, VdDataSamples* out);
  // Seeds the generators from "Seed", builds the dataset over `*data` and, unless the record asks
  // for the dataset only, the random-order (shuffle) or the sequential loader with the loader
  // options. Result 1 with an error text on any refusal or failure, including loader options out
  // of range (for a dataset-only build too), a set without samples when a loader is to be built
  // and a non-zero answer of `progress` while the dataset is built; these refusals keep the
  // dataset and loaders of earlier builds. `data` is not null: the exported function refuses a
  // null one.
  int buildLoader(VdDataStruct* data, VdProgressCallback progress);

  // Options of every loader made over this set: "Batch Size" (1 or more) and "Worker Count" (0 or
  // more); a count out of range is refused (std::invalid_argument) naming it and its value, since
  // libtorch would take it as a huge unsigned count or a batch of no samples.
  torch::data::DataLoaderOptions loaderOptions() const;

  // The built dataset and loaders for the operations that read them; a call before the build
  // that makes them throws std::logic_error, which the exported function turns into result 1.
  // Its text begins with `set`, which a call that reads several sets gives as the part the set
  // plays ("The validation set has no dataset yet: build its loader first").
  DataAugDataset& builtDataset(const char* set = "The data set");
  VdRandomLoader& randomLoader(const char* set = "The data set");
  VdSequentialLoader& sequentialLoader(const char* set = "The data set");

  size_t num_classes = 0;
  size_t num_samples = 0;
  // The generator the dataset's augmentation draws from. It outlives the dataset and the loaders
  // (members are destroyed in reverse order), which all refer to it.
  SharedRng rng;
  std::unique_ptr<DataAugDataset> dataset;
  std::unique_ptr<VdRandomLoader> random_loader;
  std::unique_ptr<VdSequentialLoader> sequential_loader;
  // Kinds of input the last loader builds carried; a later build never clears a flag.
  bool has_images = false;
  bool has_text = false;
  bool has_tabular = false;
  bool has_column_values = false;
  bool has_row_values = false;
  std::string exception_text = "None";
  VdParamMap params;
  // The exported call that holds the set while it runs, if any (vandel::RunningCall).
  const vandel::RunningCall* in_use_by = nullptr;
};
