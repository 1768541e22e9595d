// Training steps per second of the NFNet networks, with SGD with adaptive gradient clipping and,
// for comparison, libtorch's SGD, so that the cost of the clipping is visible. The ChannelsLast
// steps run NFNet34 as the engine does: 4-D parameters and images in channels-last memory format.
// Run by hand: build/bin/NFNetTrainStepBench (OMP_NUM_THREADS sets libtorch's thread count).

#include "nn/models/NFNet.h"
#include "optim/SGD_AGC.h"

#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include <memory>

namespace {

enum class Optimizer { SGDAGC, SGD };

std::unique_ptr<torch::optim::Optimizer> make_optimizer(Optimizer kind, const std::vector<at::Tensor>& params) {
  if (kind == Optimizer::SGDAGC) {
    return std::make_unique<torch::optim::SGDAGC>(params, torch::optim::SGDAGCOptions(0.01).momentum(0.9));
  }
  return std::make_unique<torch::optim::SGD>(params, torch::optim::SGDOptions(0.01).momentum(0.9));
}

enum class Layout { Contiguous, ChannelsLast };

// One full step: forward, cross-entropy, backward and the optimizer's update.
template <typename Net>
void train_step(benchmark::State& state, Optimizer kind, int64_t batch, int64_t side,
                Layout layout = Layout::Contiguous) {
  torch::manual_seed(0);
  Net net(10);
  auto x = torch::randn({batch, 3, side, side});
  if (layout == Layout::ChannelsLast) {
    torch::NoGradGuard no_grad;
    for (auto& parameter : net.parameters())
      if (parameter.dim() == 4) parameter.set_data(parameter.contiguous(torch::MemoryFormat::ChannelsLast));
    x = x.contiguous(torch::MemoryFormat::ChannelsLast);
  }
  auto optimizer = make_optimizer(kind, net.parameters());
  const auto target = torch::randint(0, 10, {batch}, torch::kLong);
  for (auto _ : state) {
    optimizer->zero_grad();
    auto loss = torch::nn::functional::cross_entropy(net.forward(x), target);
    loss.backward();
    optimizer->step();
    benchmark::DoNotOptimize(loss.template item<float>());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["threads"] = static_cast<double>(torch::get_num_threads());
}

// Only the optimizer's update over gradients computed once, to isolate the clipping pass.
void update_only(benchmark::State& state, Optimizer kind) {
  torch::manual_seed(0);
  vision::models::NFNet34Impl net(10);
  auto optimizer = make_optimizer(kind, net.parameters());
  torch::nn::functional::cross_entropy(net.forward(torch::randn({2, 3, 64, 64})), torch::tensor({1L, 2L})).backward();
  for (auto _ : state) {
    optimizer->step();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NFNet18_SGDAGC_Batch4_64px(benchmark::State& state) {
  train_step<vision::models::NFNet18Impl>(state, Optimizer::SGDAGC, 4, 64);
}
void BM_NFNet34_SGDAGC_Batch16_224px(benchmark::State& state) {
  train_step<vision::models::NFNet34Impl>(state, Optimizer::SGDAGC, 16, 224);
}
void BM_NFNet34_SGD_Batch16_224px(benchmark::State& state) {
  train_step<vision::models::NFNet34Impl>(state, Optimizer::SGD, 16, 224);
}
void BM_NFNet34_SGDAGC_Batch16_224px_ChannelsLast(benchmark::State& state) {
  train_step<vision::models::NFNet34Impl>(state, Optimizer::SGDAGC, 16, 224, Layout::ChannelsLast);
}
void BM_NFNet34_SGD_Batch16_224px_ChannelsLast(benchmark::State& state) {
  train_step<vision::models::NFNet34Impl>(state, Optimizer::SGD, 16, 224, Layout::ChannelsLast);
}
void BM_NFNet34_UpdateOnly_SGDAGC(benchmark::State& state) { update_only(state, Optimizer::SGDAGC); }
void BM_NFNet34_UpdateOnly_SGD(benchmark::State& state) { update_only(state, Optimizer::SGD); }

BENCHMARK(BM_NFNet18_SGDAGC_Batch4_64px)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_NFNet34_SGDAGC_Batch16_224px)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NFNet34_SGD_Batch16_224px)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NFNet34_SGDAGC_Batch16_224px_ChannelsLast)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NFNet34_SGD_Batch16_224px_ChannelsLast)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NFNet34_UpdateOnly_SGDAGC)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NFNet34_UpdateOnly_SGD)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
