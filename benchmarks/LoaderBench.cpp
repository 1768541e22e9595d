// Augmented examples per second through the data loader (in-memory 256 x 256 images, every
// augmentation step on, "Image Size" 224) for 1, 4 and 8 workers, next to a plain loop that runs
// the same transform and tensor conversion (DataAugDataset::aug_data on the loader's own stored
// images) on as many threads, and next to the OpenCV floor of the same augmentation on as many
// threads: the same draws, but the crop, the turn and the final resize folded into one perspective
// warp straight to the target side, then OpenCV's own noise, blur and flip calls and a
// multiply-add normalisation into a float tensor. The loader's cost over the plain loop is its
// scheduling, the per-example seeding, the batch stacking and the hand-over to the reading thread;
// the plain loop's cost over the floor is the transform's own.
// Run by hand: build/bin/LoaderBench (the counter examples/s). The workers make their batches on one
// intra-op thread each whatever OMP_NUM_THREADS says.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Vandel.h"
#include "augment/ImageTransform.h"
#include "augment/PerspectiveRotation.h"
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

// `make(image, seed)` for every stored image on state.range(0) plain threads, each taking every
// threads-th image, with the same seed for an image in every benchmark that runs this loop.
template <typename Make>
void on_plain_threads(benchmark::State& state, Make make) {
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
          auto x = make(dataset, i, round * kImages + i + 1);
          benchmark::DoNotOptimize(x.data_ptr());
        }
      });
    for (auto& thread : pool) thread.join();
    ++round;
  }
  count_examples(state);
}

// The same examples through the data set's own transform and tensor conversion.
void PlainLoop(benchmark::State& state) {
  on_plain_threads(state, [](DataAugDataset& dataset, size_t i, uint64_t seed) {
    cv::RNG rng(seed);
    return dataset.aug_data(&dataset.images[i], kTargetSide, dataset.aug_params, rng);
  });
}

// The homography that takes a source pixel to its place in the turned plane of `context` (a region
// of the source), as the transform builds it: the region centred on the origin, turned, pushed Z
// along the viewing axis and projected with focal length Z.
cv::Matx33d turned_plane(const cv::Rect& context, float yaw, float pitch, float roll) {
  constexpr double kZ = 1000;
  cv::Mat pose;
  composeExternalMatrix(yaw, pitch, roll, 0, 0, static_cast<float>(kZ), pose);
  const cv::Matx34d external = pose;
  const cv::Matx33d camera(kZ, 0, 0, 0, kZ, 0, 0, 0, 1);
  const double half_w = context.width * 0.5, half_h = context.height * 0.5;
  const cv::Matx<double, 4, 3> lift(1, 0, -half_w - context.x, 0, 1, -half_h - context.y, 0, 0, 0, 0, 0, 1);
  return camera * external * lift;
}

// One example of the floor: the transform's draws in its order, one warp to the target side.
torch::Tensor floor_example(const cv::Mat& image, const AugParams& settings, cv::RNG& rng) {
  constexpr int s = kTargetSide;
  const cv::Rect square(image.cols / 2 - s / 2, image.rows / 2 - s / 2, s, s);
  const cv::Rect crop =
      util::TruncateRect(RandomDeformRect(square, settings.at("X Slide Sigma"), settings.at("Y Slide Sigma"),
                                          settings.at("Aspect Sigma"), rng),
                         image.size());
  const auto angle = [&rng](double sigma, double bound) {
    return static_cast<float>(std::clamp(rng.gaussian(sigma), -bound, bound));
  };
  const float yaw = angle(settings.at("Yaw Sigma"), 1e30);
  const float pitch = angle(settings.at("Pitch Sigma"), 89);
  const float roll = angle(settings.at("Roll Sigma"), 89);

  // Source pixel -> turned context -> its crop-sized centre -> the square of the target side.
  const cv::Rect context = util::TruncateRectKeepCenter(ExpandRectForRotate(crop), image.size());
  const cv::Matx33d turn = turned_plane(context, yaw, pitch, roll);
  cv::Rect_<double> box;
  CircumTransImgRect(context.size(), cv::Mat(turned_plane(cv::Rect(cv::Point(), context.size()), yaw, pitch, roll)),
                     box);
  const cv::Size turned(static_cast<int>(std::nearbyint(box.width)), static_cast<int>(std::nearbyint(box.height)));
  const cv::Rect centre = util::TruncateRectKeepCenter(
      cv::Rect((turned.width - crop.width) / 2, (turned.height - crop.height) / 2, crop.width, crop.height), turned);
  const double sx = static_cast<double>(s) / centre.width, sy = static_cast<double>(s) / centre.height;
  const cv::Matx33d shift(1, 0, -box.x - centre.x, 0, 1, -box.y - centre.y, 0, 0, 1);
  const cv::Matx33d resize(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1);
  cv::Mat out;
  cv::warpPerspective(image, out, cv::Mat(resize * shift * turn), cv::Size(s, s), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));

  if (const double most = settings.at("Noise Max Sigma"); most > 0) {
    cv::Mat noise(out.size(), CV_32FC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(most * static_cast<double>(rng)));
    cv::add(out, noise, out, cv::noArray(), CV_8U);
  }
  if (const double most = settings.at("Blur Max Sigma"); most > 0) {
    const double sigma = most * static_cast<double>(rng);
    const int side = 2 * (static_cast<int>(2.5 * sigma + 0.5) / 2) + 1;
    if (side >= 3) cv::GaussianBlur(out, out, cv::Size(side, side), sigma);
  }
  if (const double p = settings.at("HFlip Prob"); p > 0 && p > static_cast<double>(rng)) cv::flip(out, out, 1);
  if (const double p = settings.at("VFlip Prob"); p > 0 && p > static_cast<double>(rng)) cv::flip(out, out, 0);

  constexpr float kMean[3] = {0.485f, 0.456f, 0.406f}, kDeviation[3] = {0.229f, 0.224f, 0.225f};
  auto x = torch::empty({3, s, s}, torch::kFloat);
  float* const planes = x.data_ptr<float>();
  for (int c = 0; c < 3; ++c) {
    const float scale = 1.0f / (255.0f * kDeviation[c]), offset = -kMean[c] / kDeviation[c];
    float* const plane = planes + c * s * s;
    for (int r = 0; r < s; ++r) {
      const uchar* pixel = out.ptr<uchar>(r) + c;
      for (int k = 0; k < s; ++k) plane[r * s + k] = pixel[3 * k] * scale + offset;
    }
  }
  return x;
}

// The floor of the same examples, with the plain loop's seeds.
void WarpFloor(benchmark::State& state) {
  on_plain_threads(state, [](DataAugDataset& dataset, size_t i, uint64_t seed) {
    cv::RNG rng(seed);
    return floor_example(dataset.images[i], dataset.aug_params, rng);
  });
}

// Each worker count next to its plain loop and its floor, so that all three see the same machine
// load.
int register_pairs() {
  for (const int threads : {1, 4, 8}) {
    for (auto* bench : {benchmark::RegisterBenchmark("Loader", Loader)->ArgName("workers"),
                        benchmark::RegisterBenchmark("PlainLoop", PlainLoop)->ArgName("threads"),
                        benchmark::RegisterBenchmark("WarpFloor", WarpFloor)->ArgName("threads")})
      bench->Arg(threads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
  }
  return 0;
}

[[maybe_unused]] const int registered = register_pairs();

}  // namespace

BENCHMARK_MAIN();
