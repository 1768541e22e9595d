// Augmented examples per second through the data loader (in-memory 256 x 256 images, every
// augmentation step on, "Image Size" 224) for 1, 4 and 8 workers, next to a plain loop that runs
// the same transform and tensor conversion (DataAugDataset::aug_data on the loader's own stored
// images) on as many threads. The loader's cost over the plain loop is its scheduling, the
// per-example seeding, the batch stacking and the hand-over to the reading thread.
// Run by hand: build/bin/LoaderBench (the counter examples/s). The workers make their batches on one
// intra-op thread each whatever OMP_NUM_THREADS says.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <string>
#include <thread>
#include <vector>

#include "Vandel.h"
#include "engine/Handles.h"

namespace {

constexpr int kSide = 256;
constexpr int kTargetSide = 224;
constexpr size_t kImages = 1024;
// Small enough that every worker has several batches per epoch.
constexpr int kBatch = 32;

// Moderate settings of every step; the slides are in pixels of the target side (5 %).
const std::vector<std::pair<std::string, std::string>> kAugmentation = {
    {"X Slide Sigma", "11.2"}, {"Y Slide Sigma", "11.2"}, {"Aspect Sigma", "0.1"},  {"Yaw Sigma", "10"},
    {"Pitch Sigma", "5"},      {"Roll Sigma", "5"},       {"Noise Max Sigma", "5"}, {"Blur Max Sigma", "1.5"},
    {"HFlip Prob", "0.5"},     {"VFlip Prob", "0.1"}};

// Host arrays of the image set; they must outlive the loaders built over them.
struct HostImages {
  HostImages() {
    cv::RNG rng(7);
    const size_t pixels = static_cast<size_t>(kSide) * kSide;
    for (size_t i = 0; i < kImages; ++i) {
      std::vector<std::vector<unsigned char>> image(3, std::vector<unsigned char>(pixels));
      // Smooth content with some texture, so that blur and warp work on ordinary pixels.
      const int base = rng.uniform(40, 200);
      for (size_t p = 0; p < 3; ++p)
        for (size_t k = 0; k < pixels; ++k)
          image[p][k] = static_cast<unsigned char>(base + static_cast<int>((k % kSide + k / kSide + 30 * p) % 48) +
                                                   rng.uniform(0, 8));
      planes.push_back(std::move(image));
      sizes.push_back({kSide, kSide});
      labels.push_back(static_cast<float>(i % 10));
    }
    record.images = &planes;
    record.image_sizes = &sizes;
    record.rows = kImages;
    record.label_columns = 1;
    record.labels = &labels;
    record.augment = true;
    record.shuffle = true;
  }
  std::vector<std::vector<std::vector<unsigned char>>> planes;
  std::vector<std::vector<int>> sizes;
  std::vector<float> labels;
  VdDataStruct record;
};

HostImages& host() {
  static HostImages made;
  return made;
}

void set(VdDataHandle* handle, const std::string& key, const std::string& value) {
  VdDataSetParam(handle, &key, &value);
}

// A data handle with the loader built for `workers` worker threads.
struct BuiltLoader {
  explicit BuiltLoader(int workers) {
    VdGetDataHandle(&handle);
    set(handle, "Image Size", std::to_string(kTargetSide));
    set(handle, "Batch Size", std::to_string(kBatch));
    set(handle, "Worker Count", std::to_string(workers));
    set(handle, "Seed", "3");
    for (const auto& [key, value] : kAugmentation) set(handle, key, value);
    VdDataSetNum(handle, 10, kImages);
    ok = VdBuildLoader(handle, &host().record, [](std::vector<std::string>) { return 0; }) == 0;
  }
  ~BuiltLoader() { VdFreeDataHandle(handle); }
  VdData& data() { return *handle->object; }

  VdDataHandle* handle = nullptr;
  bool ok = false;
};

void count_examples(benchmark::State& state) {
  state.counters["examples/s"] =
      benchmark::Counter(static_cast<double>(kImages), benchmark::Counter::kIsIterationInvariantRate);
}

// One epoch per iteration.
void Loader(benchmark::State& state) {
  BuiltLoader built(static_cast<int>(state.range(0)));
  if (!built.ok) {
    state.SkipWithError("loader building failed");
    return;
  }
  auto& loader = built.data().randomLoader();
  for (auto _ : state) {
    int64_t rows = 0;
    for (auto& batch : loader) rows += batch.data.size(0);
    if (rows != static_cast<int64_t>(kImages)) state.SkipWithError("an epoch lost examples");
  }
  count_examples(state);
}

// The same examples on `threads` plain threads, each taking every threads-th image.
void PlainLoop(benchmark::State& state) {
  BuiltLoader built(0);
  if (!built.ok) {
    state.SkipWithError("data set building failed");
    return;
  }
  auto& dataset = built.data().builtDataset();
  const auto threads = static_cast<size_t>(state.range(0));
  uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (size_t i = t; i < kImages; i += threads) {
          cv::RNG rng(round * kImages + i + 1);
          auto x = dataset.aug_data(&dataset.images[i], kTargetSide, dataset.aug_params, rng);
          benchmark::DoNotOptimize(x.data_ptr());
        }
      });
    for (auto& thread : pool) thread.join();
    ++round;
  }
  count_examples(state);
}

// Each worker count next to its plain loop, so that both see the same machine load.
int register_pairs() {
  for (const int threads : {1, 4, 8}) {
    for (auto* bench : {benchmark::RegisterBenchmark("Loader", Loader)->ArgName("workers"),
                        benchmark::RegisterBenchmark("PlainLoop", PlainLoop)->ArgName("threads")})
      bench->Arg(threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
  }
  return 0;
}

[[maybe_unused]] const int registered = register_pairs();

}  // namespace

BENCHMARK_MAIN();
