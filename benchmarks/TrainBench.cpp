// Training samples per second through VdTrain, next to a hand-written libtorch loop over the same
// network classes, data, optimizer (Adam, learning rate 0.001), loss (negative log-likelihood of
// the clipped log-softmax) and gradient-norm clipping (2-norm at most 1):
// - the default LeNet run on 28 x 28 images, batch 128;
// - an MLP ("Layer Sizes" 128 64 16) on 50 tabular columns, batch 256.
// The hand loop reads the same loader as the engine (HandLoop: the difference is the engine's own
// per-batch work) and, as a bound, batches stacked once beforehand (HandLoopTensors: the difference
// also holds the loader). Each VdTrain call runs two epochs and the final pass over 16 rows.
// Run by hand at each thread count to compare, with the allocator policy Korvet sets for itself:
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824
//   OMP_NUM_THREADS=1 build/bin/TrainBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// (one command line; the counter samples/s). The loader's worker threads run on one intra-op
// thread whatever the count.

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <memory>
#include <string>
#include <vector>

#include "Vandel.h"
#include "engine/Handles.h"
#include "models/LeNet.h"
#include "models/MLP.h"

namespace {

constexpr int kClasses = 10;
constexpr int kEpochs = 2;
constexpr size_t kTestRows = 16;

void set(VdDataHandle* handle, const std::string& key, const std::string& value) {
  VdDataSetParam(handle, &key, &value);
}
void set(VdTrainerHandle* handle, const std::string& key, const std::string& value) {
  VdTrainerSetParam(handle, &key, &value);
}

// Host arrays and the loader built over them; the arrays outlive the loader.
struct HostSet {
  HostSet(const HostSet&) = delete;
  HostSet& operator=(const HostSet&) = delete;
  // `rows` images of side x side, or rows of `columns` values when side is 0.
  HostSet(size_t rows, int side, size_t columns, int batch, bool shuffle) {
    torch::manual_seed(static_cast<uint64_t>(rows));
    for (size_t r = 0; r < rows; ++r) labels.push_back(static_cast<float>(r % kClasses));
    record.rows = rows;
    record.label_columns = 1;
    record.labels = &labels;
    record.shuffle = shuffle;
    if (side > 0) {
      const auto pixels = static_cast<size_t>(side) * static_cast<size_t>(side);
      for (size_t r = 0; r < rows; ++r) {
        const auto bytes = torch::randint(0, 256, {3, static_cast<int64_t>(pixels)}, torch::kUInt8);
        std::vector<std::vector<unsigned char>> image;
        for (int p = 0; p < 3; ++p)
          image.emplace_back(bytes[p].data_ptr<uint8_t>(), bytes[p].data_ptr<uint8_t>() + pixels);
        images.push_back(std::move(image));
        sizes.push_back({side, side});
      }
      record.images = &images;
      record.image_sizes = &sizes;
    } else {
      const auto values = torch::randn({static_cast<int64_t>(rows * columns)});
      tabular.assign(values.data_ptr<float>(), values.data_ptr<float>() + values.numel());
      record.columns = columns;
      record.tabular = &tabular;
    }
    VdGetDataHandle(&handle);
    set(handle, "Batch Size", std::to_string(batch));
    VdDataSetNum(handle, kClasses, rows);
    ok = VdBuildLoader(handle, &record, [](std::vector<std::string>) { return 0; }) == 0;
  }
  ~HostSet() { VdFreeDataHandle(handle); }
  VdData& data() { return *handle->object; }

  std::vector<std::vector<std::vector<unsigned char>>> images;
  std::vector<std::vector<int>> sizes;
  std::vector<float> tabular;
  std::vector<float> labels;
  VdDataStruct record;
  VdDataHandle* handle = nullptr;
  bool ok = false;
};

struct Case {
  size_t rows;
  int side;  // 0: tabular
  size_t columns;
  int batch;
};

const Case kLeNet{128 * 40, 28, 0, 128};
const Case kMLP{256 * 40, 0, 50, 256};

// The trainer's parameters for a case beyond the defaults.
void configure(VdTrainerHandle* trainer, const Case& c) {
  set(trainer, "Epochs", std::to_string(kEpochs));
  if (c.side == 0) {
    set(trainer, "Do Image Model", "false");
    set(trainer, "Input Size", std::to_string(c.columns));
    set(trainer, "Layer Sizes", "128 64 16");
  }
}

// The network the engine assembles for a case, built from the same classes.
struct HandNetwork {
  explicit HandNetwork(const Case& c) {
    if (c.side > 0) {
      body = torch::nn::AnyModule(std::make_shared<vision::models::LeNetImpl>(16, 5));
    } else {
      body = torch::nn::AnyModule(std::make_shared<vision::models::MLPImpl>(
          static_cast<long long>(c.columns), std::vector<std::string>{"128", "64"}, std::vector<std::string>{"0"},
          std::vector<std::string>{"0.0"}, "Batch", "ReLU", 16, false, true));
    }
    params = body.ptr()->parameters();
    for (const auto& p : head->parameters()) params.push_back(p);
    optimizer = std::make_unique<torch::optim::Adam>(params, torch::optim::AdamOptions(0.001));
    body.ptr()->train();
    head->train();
  }

  void step(const at::Tensor& data, const at::Tensor& target) {
    const auto output = head->forward(body.forward<at::Tensor>(data));
    const auto loss =
        torch::nll_loss(torch::clip(torch::log_softmax(output, 1), -8.0), target.select(1, 0).to(torch::kLong));
    optimizer->zero_grad();
    loss.backward();
    torch::nn::utils::clip_grad_norm_(params, 1.0, 2.0);
    optimizer->step();
  }

  torch::nn::AnyModule body;
  torch::nn::Linear head{16, kClasses};
  std::vector<at::Tensor> params;
  std::unique_ptr<torch::optim::Adam> optimizer;
};

void count_samples(benchmark::State& state, const Case& c) {
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(kEpochs * c.rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = static_cast<double>(torch::get_num_threads());
}

void Engine(benchmark::State& state, const Case& c) {
  HostSet train(c.rows, c.side, c.columns, c.batch, true);
  HostSet test(kTestRows, c.side, c.columns, c.batch, false);
  VdTrainerHandle* trainer = nullptr;
  VdGetTrainerHandle(&trainer);
  configure(trainer, c);
  VdModelSummary summary;
  if (!train.ok || !test.ok || VdPrepareModel(trainer, train.handle, &summary) != 0) {
    state.SkipWithError("data set or model preparation failed");
    VdFreeTrainerHandle(trainer);
    return;
  }
  std::vector<long> targets(kTestRows);
  std::vector<float> embeddings(kTestRows * 16), predictions(kTestRows * kClasses);
  std::vector<unsigned char> unused;
  for (auto _ : state) {
    if (VdTrain(trainer, train.handle, nullptr, test.handle, &targets, &embeddings, &unused, &predictions,
                [](std::vector<std::string>) { return 0; }) != 0)
      state.SkipWithError("training failed");
  }
  VdFreeTrainerHandle(trainer);
  count_samples(state, c);
}

void HandLoop(benchmark::State& state, const Case& c) {
  HostSet train(c.rows, c.side, c.columns, c.batch, true);
  if (!train.ok) {
    state.SkipWithError("data set preparation failed");
    return;
  }
  HandNetwork net(c);
  for (auto _ : state)
    for (int epoch = 0; epoch < kEpochs; ++epoch)
      for (auto& batch : train.data().randomLoader()) net.step(batch.data, batch.target);
  count_samples(state, c);
}

void HandLoopTensors(benchmark::State& state, const Case& c) {
  HostSet train(c.rows, c.side, c.columns, c.batch, true);
  if (!train.ok) {
    state.SkipWithError("data set preparation failed");
    return;
  }
  std::vector<std::pair<at::Tensor, at::Tensor>> batches;
  for (auto& batch : train.data().randomLoader()) batches.emplace_back(batch.data, batch.target);
  HandNetwork net(c);
  for (auto _ : state)
    for (int epoch = 0; epoch < kEpochs; ++epoch)
      for (const auto& [data, target] : batches) net.step(data, target);
  count_samples(state, c);
}

// The engine next to its hand loops, case by case, so that they see the same machine load.
int register_all() {
  for (const auto& [name, c] : {std::pair{"LeNet28_Batch128", &kLeNet}, std::pair{"MLP50_Batch256", &kMLP}}) {
    const Case* selected = c;
    const std::string suffix = std::string("/") + name;
    for (auto* bench : {
             benchmark::RegisterBenchmark(("Engine" + suffix).c_str(),
                                          [selected](benchmark::State& s) { Engine(s, *selected); }),
             benchmark::RegisterBenchmark(("HandLoop" + suffix).c_str(),
                                          [selected](benchmark::State& s) { HandLoop(s, *selected); }),
             benchmark::RegisterBenchmark(("HandLoopTensors" + suffix).c_str(),
                                          [selected](benchmark::State& s) { HandLoopTensors(s, *selected); }),
         })
      bench->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
