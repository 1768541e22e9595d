#include "engine/OptimizerKinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <climits>
#include <functional>
#include <sstream>

#include "Expect.h"
#include "optim/SGD_AGC.h"

namespace vandel {
namespace {

using ::testing::HasSubstr;

// The numbers as the trainer parameters document them: "Optimizer" 0 Adam, 1 AdamW, 2 SGD,
// 3 SGDAGC, any other none.
TEST(OptimizerKinds, EveryNumberSelectsItsDocumentedKind) {
  struct Case {
    int number;
    const char* name;  // nullptr: no kind
  };
  const Case cases[] = {{INT_MIN, nullptr}, {-1, nullptr}, {0, "Adam"},  {1, "AdamW"},
                        {2, "SGD"},         {3, "SGDAGC"}, {4, nullptr}, {INT_MAX, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const auto* kind = optimizer_kind(c.number);
    if (c.name == nullptr) {
      EXPECT_EQ(kind, nullptr);
      continue;
    }
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->number, c.number);
    EXPECT_STREQ(kind->name, c.name);
  }
  EXPECT_EQ(optimizer_kinds().size(), 4u);
}

at::Tensor zero_leaf(at::IntArrayRef sizes) { return torch::zeros(sizes).requires_grad_(true); }

// Every kind builds an optimizer over the tensors given with the learning rate given, which its
// own row claims and no other; its stateless copy is of the same kind over the same tensors.
TEST(OptimizerKinds, EachKindBuildsOneOnlyItsOwnRowClaims) {
  for (const auto& kind : optimizer_kinds()) {
    SCOPED_TRACE(kind.name);
    const auto p = zero_leaf({2, 3});
    const auto optimizer = kind.build({p}, 0.25, 0.0);
    EXPECT_EQ(kind_of(*optimizer), &kind);
    for (const auto& other : optimizer_kinds()) EXPECT_EQ(other.is_kind_of(*optimizer), &other == &kind) << other.name;
    EXPECT_EQ(optimizer->defaults().get_lr(), 0.25);
    p.mutable_grad() = torch::ones_like(p);
    optimizer->step();
    const auto copy = kind.stateless_copy(*optimizer);
    EXPECT_EQ(kind_of(*copy), &kind);
    EXPECT_TRUE(copy->state().empty());
    EXPECT_EQ(copy->defaults().get_lr(), 0.25);
    ASSERT_EQ(copy->param_groups().size(), 1u);
    ASSERT_EQ(copy->param_groups()[0].params().size(), 1u);
    EXPECT_TRUE(copy->param_groups()[0].params()[0].is_same(p));
  }
}

TEST(OptimizerKinds, AnOptimizerOfNoKindIsUnknown) {
  torch::optim::RMSprop rmsprop({zero_leaf({2})}, torch::optim::RMSpropOptions(0.1));
  torch::optim::LBFGS lbfgs({zero_leaf({2})}, torch::optim::LBFGSOptions(0.1));
  EXPECT_EQ(kind_of(rmsprop), nullptr);
  EXPECT_EQ(kind_of(lbfgs), nullptr);
}

// A kind with momentum switched on where it has one, and no clipping, so that one step with the
// gradient 0.5 leaves state known by hand.
std::shared_ptr<torch::optim::Optimizer> stepped(const OptimizerKind& kind, const at::Tensor& p) {
  auto optimizer = kind.build({p}, 0.1, 0.0);
  auto& options = optimizer->param_groups()[0].options();
  if (auto* sgd = dynamic_cast<torch::optim::SGDOptions*>(&options)) sgd->momentum(0.9);
  if (auto* agc = dynamic_cast<torch::optim::SGDAGCOptions*>(&options)) agc->momentum(0.9).clipping(1e10);
  p.mutable_grad() = torch::full_like(p, 0.5);
  optimizer->step();
  return optimizer;
}

// One step from nothing with the gradient g = 0.5: Adam and AdamW keep (1 - 0.9) g = 0.05 and
// (1 - 0.999) g² = 0.00025 (and no maximum without AMSGrad); SGD with momentum keeps g itself.
TEST(OptimizerKinds, StateTensorsAreEachKindsPerParameterState) {
  struct Case {
    int number;
    std::vector<double> values;  // NaN: an undefined tensor
  };
  const double none = std::nan("");
  for (const auto& c :
       {Case{0, {0.05, 0.00025, none}}, Case{1, {0.05, 0.00025, none}}, Case{2, {0.5}}, Case{3, {0.5}}}) {
    const auto& kind = *optimizer_kind(c.number);
    SCOPED_TRACE(kind.name);
    const auto p = zero_leaf({2, 3});
    const auto optimizer = stepped(kind, p);
    ASSERT_EQ(optimizer->state().size(), 1u);
    const auto tensors = kind.state_tensors(*optimizer->state().begin()->second);
    ASSERT_EQ(tensors.size(), c.values.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
      if (std::isnan(c.values[i])) {
        EXPECT_FALSE(tensors[i].defined()) << i;
        continue;
      }
      ASSERT_TRUE(tensors[i].defined()) << i;
      EXPECT_EQ(tensors[i].sizes(), p.sizes()) << i;
      EXPECT_TRUE(torch::allclose(tensors[i], torch::full({2, 3}, c.values[i]), 1e-6, 0)) << i << tensors[i];
    }
  }
}

std::string archive_of(const std::function<void(torch::serialize::OutputArchive&)>& write) {
  torch::serialize::OutputArchive archive;
  write(archive);
  std::ostringstream bytes;
  archive.save_to(bytes);
  return bytes.str();
}

// The state `writer` (a kind's number, or -1 for an empty archive) leaves over a tensor of
// `sizes`, as its checkpoint file holds it.
std::string saved_state(int writer, at::IntArrayRef sizes) {
  if (writer < 0) return archive_of([](torch::serialize::OutputArchive&) {});
  const auto optimizer = stepped(*optimizer_kind(writer), zero_leaf(sizes));
  return archive_of([&](torch::serialize::OutputArchive& archive) { optimizer->save(archive); });
}

// Adam, AdamW and SGD cannot tell another layout from theirs: their readers fail, and the failure
// says what the file lacks. SGD with adaptive clipping tells its own layout: from any other it
// goes on with fresh momentum and a note, and its refusal of its own layout reaches the caller as
// it words it.
TEST(OptimizerKinds, ReadStateTakesTheOwnLayoutAndSaysWhatElseItFinds) {
  struct Case {
    const char* what;
    int reader;
    int writer;
    std::vector<int64_t> written_sizes;
    const char* note;   // nullptr: none
    const char* error;  // nullptr: none
  };
  const Case cases[] = {
      {"Adam from Adam", 0, 0, {2, 3}, nullptr, nullptr},
      {"AdamW from AdamW", 1, 1, {2, 3}, nullptr, nullptr},
      {"SGD from SGD", 2, 2, {2, 3}, nullptr, nullptr},
      {"SGDAGC from SGDAGC", 3, 3, {2, 3}, nullptr, nullptr},
      {"Adam from an empty archive",
       0,
       -1,
       {2, 3},
       nullptr,
       "it holds no Adam state (another kind of optimizer wrote it, or it is damaged)"},
      {"AdamW from SGD",
       1,
       2,
       {2, 3},
       nullptr,
       "it holds no AdamW state (another kind of optimizer wrote it, or it is damaged)"},
      {"SGD from Adam",
       2,
       0,
       {2, 3},
       nullptr,
       "it holds no SGD state (another kind of optimizer wrote it, or it is damaged)"},
      {"SGDAGC from an empty archive",
       3,
       -1,
       {2, 3},
       "holds no momentum of SGD with adaptive clipping (an empty archive or another optimizer's state); training "
       "goes on with fresh state",
       nullptr},
      {"SGDAGC from Adam",
       3,
       0,
       {2, 3},
       "holds no momentum of SGD with adaptive clipping (an empty archive or another optimizer's state); training "
       "goes on with fresh state",
       nullptr},
      {"SGDAGC from SGDAGC of another shape",
       3,
       3,
       {3},
       nullptr,
       "Expected a momentum buffer of shape [2, 3] for parameter 0 of group 0, got [3]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = saved_state(c.writer, c.written_sizes);
    torch::serialize::InputArchive archive;
    archive.load_from(bytes.data(), bytes.size());
    const auto& kind = *optimizer_kind(c.reader);
    const auto reader = kind.build({zero_leaf({2, 3})}, 0.1, 0.0);
    if (c.error != nullptr) {
      EXPECT_THROWS_WITH(kind.read_state(*reader, archive), std::exception, HasSubstr(c.error));
      continue;
    }
    const auto note = kind.read_state(*reader, archive);
    EXPECT_EQ(note.value_or("none"), c.note ? c.note : "none");
    // Its own state comes back; from another layout there is none.
    EXPECT_EQ(reader->state().size(), c.reader == c.writer ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vandel
