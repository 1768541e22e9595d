// One REML step of the mixed model (loss, estimates and the backward pass) on subjects of 20
// rows with a random intercept and slope, in the primal form (q x q systems, batched over the
// subjects) and the row-space form (one 20 x 20 system per subject), and the prediction of all
// rows. Run by hand: build/bin/MixedModelBench.

#include <benchmark/benchmark.h>

#include <torch/torch.h>

#include <memory>

#include "models/MixedModel.h"

namespace {

constexpr int64_t kRowsPerSubject = 20;

struct Fit {
  at::Tensor x;
  at::Tensor y;
  std::shared_ptr<vision::models::MixedModelImpl> model;
};

// Columns x1, x2 (fixed), w (random slope), subject id; rows cycle through the subjects.
Fit make_fit(int64_t subjects, bool primal) {
  torch::manual_seed(3);
  const int64_t n = subjects * kRowsPerSubject;
  Fit fit;
  fit.x = torch::randn({n, 4});
  fit.x.select(1, 3).copy_(torch::arange(n).remainder(subjects).to(torch::kFloat));
  fit.y = fit.x.slice(1, 0, 3).sum(1, true) + torch::randn({n, 1});
  fit.model = std::make_shared<vision::models::MixedModelImpl>(3, 2, subjects, primal ? n : 0, false, "None",
                                                               "DotProduct", "cpu");
  fit.model->initialize();
  fit.model->batch_init(fit.y, fit.x);
  return fit;
}

void BM_RemlStep(benchmark::State& state) {
  auto fit = make_fit(state.range(0), state.range(1) != 0);
  for (auto _ : state) {
    fit.model->initialize();
    fit.model->s2g.mutable_grad().reset();
    auto loss = fit.model->reml_loss();
    loss.sum().backward();
    benchmark::DoNotOptimize(loss.item<float>());
  }
  state.SetItemsProcessed(state.iterations() * fit.x.size(0));
}
BENCHMARK(BM_RemlStep)
    ->ArgNames({"subjects", "primal"})
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_Predict(benchmark::State& state) {
  auto fit = make_fit(state.range(0), true);
  fit.model->reml_loss();
  torch::NoGradGuard no_grad;
  for (auto _ : state) benchmark::DoNotOptimize(fit.model->forward(fit.x).sum().item<float>());
  state.SetItemsProcessed(state.iterations() * fit.x.size(0));
}
BENCHMARK(BM_Predict)->ArgNames({"subjects"})->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
