// EfficientNet-B0 at 224 x 224: images per second for an evaluation forward pass and for a
// training step (forward, cross-entropy, backward, SGD update), next to the same layers built
// from plain libtorch modules (built-in convolution padding, no wrappers), which shows what the
// statically padded convolutions and the network's own bookkeeping cost. Each runs in the
// contiguous memory format and in channels-last (channels_last:1), the engine's layout for this
// body: 4-D parameters and the images converted once, before the timing.
// Run by hand: OMP_NUM_THREADS=4 build/bin/EfficientNetBench --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <memory>
#include <vector>

#include "models/EfficientNetB0.h"

namespace {

constexpr int64_t kSide = 224;
constexpr int64_t kClasses = 16;

// The B0 block of this system, computed with libtorch's own padding (k / 2 on every side gives
// the same numbers as the static padding at every B0 size).
struct PlainBlockImpl : torch::nn::Module {
  PlainBlockImpl(int64_t in, int64_t out, int64_t expand, int64_t kernel, int64_t stride)
      : skip(stride == 1 && in == out) {
    using torch::nn::Conv2dOptions;
    const int64_t e = in * expand;
    const int64_t q = std::max<int64_t>(1, in / 4);
    auto bn = [](int64_t c) {
      return torch::nn::BatchNorm2d(torch::nn::BatchNorm2dOptions(c).eps(1e-3).momentum(0.01));
    };
    if (expand != 1) {
      expand_conv = register_module("expand", torch::nn::Conv2d(Conv2dOptions(in, e, 1).bias(false)));
      bn0 = register_module("bn0", bn(e));
    }
    depthwise = register_module(
        "dw", torch::nn::Conv2d(Conv2dOptions(e, e, kernel).stride(stride).padding(kernel / 2).groups(e).bias(false)));
    reduce = register_module("reduce", torch::nn::Conv2d(Conv2dOptions(e, q, 1)));
    restore = register_module("restore", torch::nn::Conv2d(Conv2dOptions(q, e, 1)));
    project = register_module("project", torch::nn::Conv2d(Conv2dOptions(e, out, 1).bias(false)));
    bn2 = register_module("bn2", bn(out));
  }

  at::Tensor forward(at::Tensor x) {
    auto y = x;
    if (expand_conv) y = torch::silu(bn0(expand_conv(y)));
    y = restore(reduce(torch::silu(depthwise(y))));
    y = bn2(project(y));
    return skip ? y + x : y;
  }

  bool skip;
  torch::nn::Conv2d expand_conv{nullptr}, depthwise{nullptr}, reduce{nullptr}, restore{nullptr}, project{nullptr};
  torch::nn::BatchNorm2d bn0{nullptr}, bn2{nullptr};
};
TORCH_MODULE(PlainBlock);

struct PlainB0Impl : torch::nn::Module {
  PlainB0Impl() {
    using torch::nn::Conv2dOptions;
    stem = register_module("stem", torch::nn::Conv2d(Conv2dOptions(3, 32, 3).stride(2).padding(1).bias(false)));
    // expand, repeats, in, out, kernel, stride
    const int64_t rows[7][6] = {{1, 1, 32, 16, 3, 1},  {6, 2, 16, 24, 3, 2},  {6, 2, 24, 40, 5, 2},
                                {6, 3, 40, 80, 3, 2},  {6, 3, 80, 112, 5, 1}, {6, 4, 112, 192, 5, 2},
                                {6, 1, 192, 320, 3, 1}};
    for (const auto& r : rows) {
      for (int64_t j = 0; j < r[1]; ++j) {
        blocks->push_back(PlainBlock(j == 0 ? r[2] : r[3], r[3], r[0], r[4], j == 0 ? r[5] : 1));
      }
    }
    register_module("blocks", blocks);
    head = register_module("head", torch::nn::Conv2d(Conv2dOptions(320, 1280, 1).bias(false)));
    bn1 = register_module("bn1", torch::nn::BatchNorm2d(torch::nn::BatchNorm2dOptions(1280).eps(1e-3).momentum(0.99)));
    dropout = register_module("dropout", torch::nn::Dropout(0.2));
    fc = register_module("fc", torch::nn::Linear(torch::nn::LinearOptions(1280, kClasses).bias(false)));
  }

  at::Tensor forward(at::Tensor x) {
    x = torch::silu(stem(x));
    x = blocks->forward(x);
    x = torch::silu(bn1(head(x)));
    x = torch::adaptive_avg_pool2d(x, {1, 1}).flatten(1);
    return fc(dropout(x));
  }

  torch::nn::Conv2d stem{nullptr}, head{nullptr};
  torch::nn::Sequential blocks;
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Linear fc{nullptr};
};
TORCH_MODULE(PlainB0);

// Images of the benchmark's batch size; with channels_last set, the model's 4-D parameters and
// the images are converted to channels-last as the engine converts its body and batches.
at::Tensor prepare(benchmark::State& state, torch::nn::Module& model) {
  const int64_t batch = state.range(0);
  torch::manual_seed(1);
  auto images = torch::randn({batch, 3, kSide, kSide});
  if (state.range(1) == 0) return images;
  torch::NoGradGuard no_grad;
  for (auto& parameter : model.parameters())
    if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(torch::MemoryFormat::ChannelsLast));
  return images.contiguous(torch::MemoryFormat::ChannelsLast);
}

template <class Model>
void run_forward(benchmark::State& state, Model& model) {
  const int64_t batch = state.range(0);
  const auto images = prepare(state, model);
  model.eval();
  torch::NoGradGuard no_grad;
  model.forward(images);  // first-call allocations and kernel selection stay out of the timing
  for (auto _ : state) benchmark::DoNotOptimize(model.forward(images));
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["per_image"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Model>
void run_train_step(benchmark::State& state, Model& model) {
  const int64_t batch = state.range(0);
  const auto images = prepare(state, model);
  const auto labels = torch::randint(kClasses, {batch}, torch::kLong);
  model.train();
  torch::optim::SGD optimizer(model.parameters(), torch::optim::SGDOptions(0.01).momentum(0.9));
  const auto step = [&] {
    optimizer.zero_grad();
    auto loss = torch::nn::functional::cross_entropy(model.forward(images), labels);
    loss.backward();
    optimizer.step();
  };
  step();  // first-call allocations and kernel selection stay out of the timing
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["per_image"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_B0Forward(benchmark::State& state) {
  vision::models::EfficientNetB0 model(kClasses);
  run_forward(state, model);
}

void BM_B0TrainStep(benchmark::State& state) {
  vision::models::EfficientNetB0 model(kClasses);
  run_train_step(state, model);
}

void BM_PlainB0Forward(benchmark::State& state) {
  PlainB0 model;
  run_forward(state, *model);
}

void BM_PlainB0TrainStep(benchmark::State& state) {
  PlainB0 model;
  run_train_step(state, *model);
}

}  // namespace

void batches_and_layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"batch", "channels_last"})->ArgsProduct({{8, 16}, {0, 1}});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_B0Forward)->Apply(batches_and_layouts);
BENCHMARK(BM_PlainB0Forward)->Apply(batches_and_layouts);
BENCHMARK(BM_B0TrainStep)->Apply(batches_and_layouts);
BENCHMARK(BM_PlainB0TrainStep)->Apply(batches_and_layouts);

BENCHMARK_MAIN();
