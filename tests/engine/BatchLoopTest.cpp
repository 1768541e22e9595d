#include "engine/BatchLoop.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Deadline.h"
#include "Expect.h"

namespace vandel {
namespace {

using namespace std::chrono_literals;

// A loader with libtorch's iterator behaviour: the first batch is fetched by the first comparison
// with the end (again at the next comparison when that fetch failed), every increment fetches
// the next one, and each fetch, failed or not, uses up a batch. `good` batches load, then
// `failing` batches fail (-1: for ever, as every batch of a libtorch loader with batch size 0
// does), then the pass ends.
struct ScriptedLoader {
  int good = 0;
  int failing = 0;
  int fetches = 0;

  struct Sentinel {};
  class Iterator {
   public:
    explicit Iterator(ScriptedLoader& loader) : loader_(&loader) {}
    bool operator==(const Sentinel&) const {
      if (!started_) {
        fetch();
        started_ = true;
      }
      return !batch_;
    }
    bool operator!=(const Sentinel& end) const { return !(*this == end); }
    Iterator& operator++() {
      if (*this == Sentinel{}) throw std::logic_error("incremented past the end");
      fetch();
      return *this;
    }
    int& operator*() { return *batch_; }

   private:
    void fetch() const {
      const int index = next_++;
      ++loader_->fetches;
      if (index < loader_->good) {
        batch_ = index;
        return;
      }
      if (loader_->failing < 0 || index < loader_->good + loader_->failing)
        throw std::runtime_error("batch " + std::to_string(index) + " cannot be made");
      batch_.reset();
    }

    ScriptedLoader* loader_;
    mutable bool started_ = false;
    mutable int next_ = 0;
    mutable std::optional<int> batch_;
  };

  Iterator begin() { return Iterator(*this); }
  Sentinel end() const { return {}; }
};

TEST(ForEachBatch, EndsEveryPassAfterAStopOrAFailureWithoutRetryingForEver) {
  struct Case {
    const char* what;
    int good, failing;
    int stop_after, throw_at;  // batch whose step answers false / throws (-1: none)
    std::vector<int> stepped;
    std::string error;  // "" for a pass that returns normally
    int fetches;
  };
  const Case cases[] = {
      {"a whole pass", 4, 0, -1, -1, {0, 1, 2, 3}, "", 5},
      {"a stop drains the rest", 4, 0, 1, -1, {0, 1}, "", 5},
      {"a failing step drains the rest and is raised", 4, 0, -1, 1, {0, 1}, "step failed at 1", 5},
      {"a loader that fails every batch", 0, -1, -1, -1, {}, "batch 0 cannot be made", 2},
      {"a stop, then batches that fail for ever", 2, -1, 0, -1, {0}, "batch 2 cannot be made", 3},
      {"a failing step, then batches that fail for ever", 2, -1, -1, 0, {0}, "step failed at 0", 3},
      {"a failing batch mid-pass, then more", 2, 3, -1, -1, {0, 1}, "batch 2 cannot be made", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLoader loader{c.good, c.failing};
    std::vector<int> stepped;
    const auto pass = [&] {
      testing::within(60s, c.what, [&] {
        for_each_batch(loader, [&](int batch) {
          stepped.push_back(batch);
          if (batch == c.throw_at) throw std::runtime_error("step failed at " + std::to_string(batch));
          return batch != c.stop_after;
        });
      });
    };
    if (c.error.empty()) {
      EXPECT_NO_THROW(pass());
    } else {
      EXPECT_THROWS_WITH(pass(), std::exception, c.error);
    }
    EXPECT_EQ(stepped, c.stepped);
    EXPECT_EQ(loader.fetches, c.fetches);
  }
}

struct Numbers : torch::data::datasets::Dataset<Numbers> {
  torch::data::Example<> get(size_t index) override {
    return {torch::full({1}, static_cast<double>(index)), torch::zeros({1})};
  }
  c10::optional<size_t> size() const override { return 3; }
};

// libtorch's loader refuses a batch of no indexes on every fetch and never reaches its end.
TEST(ForEachBatch, ALibtorchLoaderWithBatchSizeZeroFailsInsteadOfSpinning) {
  auto loader = torch::data::make_data_loader(Numbers().map(torch::data::transforms::Stack<>()),
                                              torch::data::samplers::SequentialSampler(3),
                                              torch::data::DataLoaderOptions().batch_size(0).workers(0));
  int steps = 0;
  EXPECT_THROW(testing::within(60s, "a pass over a loader with batch size 0",
                               [&] { for_each_batch(*loader, [&](auto&) { return ++steps > 0; }); }),
               std::exception);
  EXPECT_EQ(steps, 0);
}

// Two rows whose target holds, as a layout says, tabular values 1 2 / 3 4, labels 7 / 8 and row
// weights 0.5 / 1.5.
struct SplitCase {
  const char* label;
  bool tabular;
  bool weighted;
};

TEST(BatchLayout, SplitTakesEachPieceFromItsColumns) {
  const auto tab = torch::tensor({{1.0f, 2.0f}, {3.0f, 4.0f}});
  const auto labels = torch::tensor({{7.0f}, {8.0f}});
  const auto weights = torch::tensor({0.5f, 1.5f});
  for (const auto& c : {SplitCase{"labels only", false, false}, SplitCase{"tabular", true, false},
                        SplitCase{"weighted", false, true}, SplitCase{"tabular and weighted", true, true}}) {
    std::vector<at::Tensor> columns;
    if (c.tabular) columns.push_back(tab);
    columns.push_back(labels);
    if (c.weighted) columns.push_back(weights.unsqueeze(1));
    const BatchLayout layout{c.tabular, c.weighted, false, 2};
    const auto parts = layout.split({torch::zeros({2, 3}), torch::cat(columns, 1)}, torch::kCPU);

    EXPECT_TRUE(torch::equal(parts.target, labels)) << c.label;
    ASSERT_EQ(parts.tab.defined(), c.tabular) << c.label;
    if (c.tabular) {
      EXPECT_TRUE(torch::equal(parts.tab, tab)) << c.label;
    }
    ASSERT_EQ(parts.weights.defined(), c.weighted) << c.label;
    if (c.weighted) {
      EXPECT_TRUE(torch::equal(parts.weights, weights)) << c.label;
    }
  }
}

// The network reads float inputs; token planes reach the text body as they are, ids and masks.
TEST(BatchLayout, SplitGivesFloatDataButLeavesTokenPlanes) {
  const auto target = torch::tensor({{7.0f}, {8.0f}});
  const auto values = torch::tensor({{0.25, -2.0}, {1.5, 3.0}}, torch::kDouble);
  const auto data = BatchLayout{false, false, false, 0}.split({values, target}, torch::kCPU).data;
  EXPECT_EQ(data.scalar_type(), torch::kFloat);
  EXPECT_TRUE(torch::equal(data, torch::tensor({{0.25f, -2.0f}, {1.5f, 3.0f}})));

  const auto tokens = torch::tensor({{{101, 1}, {7592, 1}, {0, 0}}, {{101, 1}, {2088, 1}, {102, 1}}}, torch::kLong);
  const auto planes = BatchLayout{false, false, true, 0}.split({tokens, target}, torch::kCPU).data;
  EXPECT_EQ(planes.scalar_type(), torch::kLong);
  EXPECT_TRUE(torch::equal(planes, tokens));
}

}  // namespace
}  // namespace vandel
