// How fast a data set of a few thousand JPEG files is built (class-folder scan, then every file
// decoded into the dataset and a loader made over it), for 1, 4 and 8 workers, next to a plain
// cv::imread loop over the same files on as many threads. Run by hand: build/bin/DataBuildBench.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Vandel.h"
#include "data/ClassFolder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kClasses = 10;
constexpr int kFilesPerClass = 300;
constexpr int kSide = 128;

// The tree is written once per run and removed at exit.
struct JpegTree {
  JpegTree() : root(fs::temp_directory_path() / ("vandel-data-build-bench-" + std::to_string(::getpid()))) {
    cv::RNG rng(7);
    for (int c = 0; c < kClasses; ++c) {
      const auto folder = root / ("class" + std::to_string(c));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerClass; ++i) {
        cv::Mat image(kSide, kSide, CV_8UC3);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        cv::imwrite((folder / (std::to_string(i) + ".jpg")).string(), image);
      }
    }
    paths = load_data_from_class_folder_tree(root.string(), "jpg", 1).first;
  }
  ~JpegTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  std::vector<std::string> paths;
};

const JpegTree& tree() {
  static const JpegTree made;
  return made;
}

void set(VdDataHandle* handle, const std::string& key, const std::string& value) {
  VdDataSetParam(handle, &key, &value);
}

void count_files(benchmark::State& state, size_t files) {
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

// Every file decoded into its own slot by `threads` threads that take the next file as they finish
// one.
void PlainImreadLoop(benchmark::State& state) {
  const auto& paths = tree().paths;
  const auto threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<cv::Mat> images(paths.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t i = next++; i < paths.size(); i = next++) images[i] = cv::imread(paths[i], cv::IMREAD_COLOR);
      });
    for (auto& thread : pool) thread.join();
    benchmark::DoNotOptimize(images.data());
  }
  count_files(state, paths.size());
}

void DataSetBuild(benchmark::State& state) {
  const std::string root = tree().root.string();
  const auto workers = std::to_string(state.range(0));
  size_t files = 0;
  for (auto _ : state) {
    VdDataHandle* handle = nullptr;
    VdGetDataHandle(&handle);
    set(handle, "Worker Count", workers);
    set(handle, "Seed", "1");
    VdDataSamples samples;
    if (VdGetDataFromFiles(handle, &root, &samples) != 0) state.SkipWithError("sample loading failed");
    VdDataStruct record;
    record.image_paths = &samples.first;
    record.labels = &samples.second;
    record.rows = samples.first.size();
    record.label_columns = 1;
    if (VdBuildLoader(handle, &record, [](std::vector<std::string>) { return 0; }) != 0)
      state.SkipWithError("loader building failed");
    files = samples.first.size();
    state.PauseTiming();
    VdFreeDataHandle(handle);
    state.ResumeTiming();
  }
  count_files(state, files);
}

// Each worker count next to its plain loop, so that both see the same machine load.
int register_pairs() {
  for (const int threads : {1, 4, 8}) {
    for (auto* bench : {benchmark::RegisterBenchmark("DataSetBuild", DataSetBuild)->ArgName("workers"),
                        benchmark::RegisterBenchmark("PlainImreadLoop", PlainImreadLoop)->ArgName("threads")})
      bench->Arg(threads)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return 0;
}

[[maybe_unused]] const int registered = register_pairs();

}  // namespace

BENCHMARK_MAIN();
