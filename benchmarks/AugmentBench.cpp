// Images per second of the random augmentation on ImageNet-sized and MNIST-sized images.
// Run by hand: build/bin/AugmentBench (items_per_second is images per second).

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "augment/ImageTransform.h"

namespace {

cv::Mat bench_image(int side) {
  cv::Mat image(side, side, CV_8UC3);
  cv::RNG(7).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Every step switched on with moderate settings, as a training run would use them.
AugParams full_settings() {
  return {{"X Slide Sigma", 0.05}, {"Y Slide Sigma", 0.05}, {"Aspect Sigma", 0.1},  {"Yaw Sigma", 10},
          {"Pitch Sigma", 5},      {"Roll Sigma", 5},       {"Noise Max Sigma", 5}, {"Blur Max Sigma", 1.5},
          {"HFlip Prob", 0.5},     {"VFlip Prob", 0.1}};
}

AugParams geometry_settings() {
  return {{"X Slide Sigma", 0.05}, {"Y Slide Sigma", 0.05}, {"Aspect Sigma", 0.1},
          {"Yaw Sigma", 10},       {"Pitch Sigma", 5},      {"Roll Sigma", 5}};
}

void run(benchmark::State& state, const AugParams& params) {
  const int side = static_cast<int>(state.range(0));
  const cv::Mat image = bench_image(side);
  cv::RNG rng(12345);
  for (auto _ : state) {
    cv::Mat result = ImageTransform(image, static_cast<unsigned long long>(side), params, true, rng);
    benchmark::DoNotOptimize(result.data);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ImageTransformAllSteps(benchmark::State& state) { run(state, full_settings()); }
void BM_ImageTransformGeometryOnly(benchmark::State& state) { run(state, geometry_settings()); }
void BM_ImageTransformSettingsOff(benchmark::State& state) { run(state, {}); }

}  // namespace

BENCHMARK(BM_ImageTransformAllSteps)->Arg(224)->Arg(28);
BENCHMARK(BM_ImageTransformGeometryOnly)->Arg(224)->Arg(28);
BENCHMARK(BM_ImageTransformSettingsOff)->Arg(224)->Arg(28);

BENCHMARK_MAIN();
