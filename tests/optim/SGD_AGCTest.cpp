/*
 * Checks an SGD optimizer with per-unit gradient clipping against hand-computed numbers, a
 * plain-loop reference, and libtorch's own SGD. Tests that tabulate their inputs run one loop over
 * a table of cases, with SCOPED_TRACE naming the case that fails. Parameters are built as fresh
 * leaf tensors, given a gradient by hand or through a small network's backward pass, then stepped,
 * and their values, gradients and momentum state are compared. The checkpoint tests push optimizer
 * state through in-memory archives or a stored file and check what a load restores, keeps, drops
 * or refuses. Runs that draw random data seed the global generator before the comparison they
 * make.
 */
#include "optim/SGD_AGC.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Expect.h"

namespace {

using torch::optim::SGDAGC;
using torch::optim::SGDAGCOptions;
using torch::optim::unitwise_norm;

// The clone gives the optimizer its own storage to update, so the tensor passed in, often an entry
// of a case table, still holds the starting values when results are compared.
at::Tensor leaf(const at::Tensor& values) { return values.clone().requires_grad_(true); }

at::Tensor leaf_with_grad(const at::Tensor& values, const at::Tensor& grad) {
  auto p = leaf(values);
  // The gradient is cloned because clipping writes into it in place.
  // RandomParametersOfOneGroupMatchTheFormula reads the original gradient again after the step and
  // would otherwise compare clipped values with themselves.
  p.mutable_grad() = grad.clone();
  return p;
}

// The product of the shape must equal the number of values, or reshape throws. Values fill the
// shape row by row: {3, 0, 4, 1} as {2, 2} has the rows (3, 0) and (4, 1).
at::Tensor doubles(std::vector<double> values, std::vector<int64_t> shape) {
  return torch::tensor(values, torch::kDouble).reshape(shape);
}

// Large enough that no unit is ever clipped, small enough that no ratio overflows.
constexpr double kNoClipping = 1e10;

// A c10::Error's what() is its whole message, then a line naming where it was raised: the
// message must end where that line starts.
::testing::Matcher<std::string> raised_with(const std::string& message, const std::string& from = "") {
  // The line break belongs to the prefix so that a longer message cannot match: an expected
  // "Invalid learning rate: -1" rejects "Invalid learning rate: -1.5". With an empty "from", any
  // raising function is accepted.
  return ::testing::StartsWith(message + "\nException raised from " + from);
}

// ---------------------------------------------------------------------------------------------
// Options

TEST(SGDAGCOptions, DefaultsAndEquality) {
  const SGDAGCOptions o(0.25);
  EXPECT_EQ(o.lr(), 0.25);
  EXPECT_EQ(o.momentum(), 0.0);
  EXPECT_EQ(o.dampening(), 0.0);
  EXPECT_EQ(o.weight_decay(), 0.0);
  EXPECT_FALSE(o.nesterov());
  EXPECT_EQ(o.clipping(), 0.1);
  EXPECT_EQ(o.eps(), 1e-5);

  // Each entry differs from the 0.25 options in at most one field, so a wrong result points at the
  // comparison of that field.
  struct Case {
    const char* what;
    SGDAGCOptions other;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"same", SGDAGCOptions(0.25), true},
      {"clipping is not compared", SGDAGCOptions(0.25).clipping(0.5), true},
      {"eps is not compared", SGDAGCOptions(0.25).eps(1.0), true},
      {"lr", SGDAGCOptions(0.5), false},
      {"momentum", SGDAGCOptions(0.25).momentum(0.9), false},
      {"dampening", SGDAGCOptions(0.25).dampening(0.1), false},
      {"weight_decay", SGDAGCOptions(0.25).weight_decay(0.01), false},
      {"nesterov", SGDAGCOptions(0.25).nesterov(true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared in both directions, since an operator that looks at a field on one side only could
    // pass one way and fail the other.
    EXPECT_EQ(o == c.other, c.equal);
    EXPECT_EQ(c.other == o, c.equal);
  }
  // NaN is unequal to itself, so options holding one must not equal even the same object. This
  // rules out an identity shortcut in the comparison.
  const SGDAGCOptions not_a_number(nan);
  EXPECT_FALSE(not_a_number == not_a_number);
}

TEST(SGDAGCOptions, LearningRateThroughTheBaseInterface) {
  SGDAGCOptions options(0.25);
  // Learning rate schedulers in libtorch reach the rate through this base class, so a write
  // through the reference has to land in the same field that lr() reads.
  torch::optim::OptimizerOptions& base = options;
  EXPECT_DOUBLE_EQ(base.get_lr(), 0.25);
  base.set_lr(0.125);
  EXPECT_DOUBLE_EQ(options.lr(), 0.125);
}

TEST(SGDAGCOptions, SerializeRoundTripsFiveFieldsAndKeepsClippingAndEps) {
  const auto saved =
      SGDAGCOptions(0.3).momentum(0.9).dampening(0.1).weight_decay(0.01).nesterov(true).clipping(0.2).eps(1e-3);
  torch::serialize::OutputArchive out;
  saved.serialize(out);
  std::stringstream bytes;
  out.save_to(bytes);

  torch::serialize::InputArchive in;
  in.load_from(bytes);
  // The exact key set is pinned: clipping and eps are absent from it although both were set on the
  // saved options. Sorting removes any dependence on the order in which the archive lists its
  // keys.
  auto keys = in.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"dampening", "lr", "momentum", "nesterov", "weight_decay"}));

  // The receiving options differ from the saved ones in all seven fields, so each check below can
  // tell a value that was read from one that was left alone. Clipping stays 0.7 rather than
  // becoming 0.2, for example.
  auto loaded = SGDAGCOptions(1.0).clipping(0.7).eps(1e-2);
  loaded.serialize(in);
  EXPECT_EQ(loaded.lr(), 0.3);
  EXPECT_EQ(loaded.momentum(), 0.9);
  EXPECT_EQ(loaded.dampening(), 0.1);
  EXPECT_EQ(loaded.weight_decay(), 0.01);
  EXPECT_TRUE(loaded.nesterov());
  EXPECT_EQ(loaded.clipping(), 0.7);
  EXPECT_EQ(loaded.eps(), 1e-2);
}

// The archive holds the first two keys only. Reading stops with an exception at the next one and
// does not roll back, so a caller that catches the error is left with partly overwritten options.
TEST(SGDAGCOptions, ReadingAnArchiveWithoutAKeyFailsAfterTheKeysBeforeIt) {
  torch::serialize::OutputArchive out;
  out.write("lr", c10::IValue(0.75));
  out.write("momentum", c10::IValue(0.5));
  std::stringstream bytes;
  out.save_to(bytes);
  torch::serialize::InputArchive in;
  in.load_from(bytes);

  SGDAGCOptions options(1.0);
  EXPECT_THROW(options.serialize(in), c10::Error);
  // Both were assigned before the throw: lr went from 1.0 to 0.75 and momentum from its default 0
  // to 0.5.
  EXPECT_EQ(options.lr(), 0.75);
  EXPECT_EQ(options.momentum(), 0.5);
}

// ---------------------------------------------------------------------------------------------
// Constructors

TEST(SGDAGCConstructor, ChecksTheDefaultsInOrderInBothForms) {
  // NaN gets its own cases because a test such as lr < 0 is false for it and would let it through;
  // the check has to be written so that NaN fails it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    SGDAGCOptions options;
    const char* message;  // nullptr: built
  };
  const std::vector<Case> cases = {
      {"negative lr", SGDAGCOptions(-1), "Invalid learning rate: -1"},
      {"NaN lr", SGDAGCOptions(nan), "Invalid learning rate: nan"},
      {"lr is checked first", SGDAGCOptions(-2).momentum(-1).weight_decay(-1), "Invalid learning rate: -2"},
      {"negative momentum", SGDAGCOptions(0.1).momentum(-0.5), "Invalid momentum value: -0.5"},
      {"NaN momentum", SGDAGCOptions(0.1).momentum(nan), "Invalid momentum value: nan"},
      {"momentum before weight decay", SGDAGCOptions(0.1).momentum(-1).weight_decay(-1), "Invalid momentum value: -1"},
      {"negative weight decay", SGDAGCOptions(0.1).weight_decay(-0.01), "Invalid weight_decay value: -0.01"},
      {"nesterov without momentum", SGDAGCOptions(0.1).nesterov(true),
       "Nesterov momentum requires a momentum and zero dampening"},
      {"nesterov with dampening", SGDAGCOptions(0.1).nesterov(true).momentum(0.9).dampening(0.1),
       "Nesterov momentum requires a momentum and zero dampening"},
      {"clipping and eps are not checked", SGDAGCOptions(0.1).clipping(-1).eps(-1), nullptr},
      {"valid nesterov", SGDAGCOptions(0.1).nesterov(true).momentum(0.9), nullptr},
      {"zero lr", SGDAGCOptions(0), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = leaf(torch::ones({2}));
    // The constructions are wrapped in callables so that they run inside the assertion macros,
    // where an exception can be caught. They capture p and c by reference and so must not outlive
    // this iteration.
    const std::pair<const char*, std::function<void()>> builds[] = {
        {"from parameters", [&] { SGDAGC optimizer(std::vector<at::Tensor>{p}, c.options); }},
        {"from groups", [&] {
           SGDAGC optimizer(std::vector<torch::optim::OptimizerParamGroup>{torch::optim::OptimizerParamGroup({p})},
                            c.options);
         }}};
    for (const auto& form : builds) {
      SCOPED_TRACE(form.first);
      if (c.message == nullptr) {
        EXPECT_NO_THROW(form.second());
        continue;
      }
      // Beyond the message, the error must come from the constructor itself, in its header, and
      // not from something the constructor calls.
      EXPECT_THROWS_WITH(form.second(), c10::Error,
                         ::testing::AllOf(raised_with(c.message, "SGDAGC at "), ::testing::HasSubstr("SGD_AGC.h")));
    }
  }
}

TEST(SGDAGCConstructor, EachParameterEntersOnceInItsGroup) {
  const auto a = leaf(torch::zeros({2}));
  const auto b = leaf(torch::zeros({3}));
  const auto c = leaf(torch::zeros({1}));

  SGDAGC single(std::vector<at::Tensor>{a, b, c}, SGDAGCOptions(0.1).momentum(0.5));
  ASSERT_EQ(single.param_groups().size(), 1u);
  const auto& params = single.param_groups()[0].params();
  ASSERT_EQ(params.size(), 3u);
  // Identity, not equality, is checked: the optimizer must hold the caller's own tensors, since
  // updates to copies would not reach the model.
  EXPECT_TRUE(params[0].is_same(a));
  EXPECT_TRUE(params[1].is_same(b));
  EXPECT_TRUE(params[2].is_same(c));
  EXPECT_TRUE(static_cast<const SGDAGCOptions&>(single.param_groups()[0].options()) ==
              SGDAGCOptions(0.1).momentum(0.5));

  std::vector<torch::optim::OptimizerParamGroup> groups;
  // The first group carries no options and is expected to take the defaults passed to the
  // constructor; the second brings its own and keeps them. Hence the rates 0.1 and 0.5 below.
  groups.emplace_back(std::vector<at::Tensor>{a});
  groups.emplace_back(std::vector<at::Tensor>{b, c}, std::make_unique<SGDAGCOptions>(SGDAGCOptions(0.5)));
  SGDAGC grouped(groups, SGDAGCOptions(0.1));
  ASSERT_EQ(grouped.param_groups().size(), 2u);
  EXPECT_EQ(grouped.param_groups()[0].params().size() + grouped.param_groups()[1].params().size(), 3u);
  EXPECT_EQ(static_cast<const SGDAGCOptions&>(grouped.param_groups()[0].options()).lr(), 0.1);
  EXPECT_EQ(static_cast<const SGDAGCOptions&>(grouped.param_groups()[1].options()).lr(), 0.5);

  // One step moves each parameter by lr * grad exactly once.
  a.mutable_grad() = torch::ones({2});
  b.mutable_grad() = torch::ones({3});
  c.mutable_grad() = torch::ones({1});
  // A parameter entered twice would end at -0.5 instead of -0.25. The parameters are zero, so
  // their limit rests on eps: 1e10 * 1e-5 = 1e5, far above the largest gradient norm here,
  // sqrt(3). The rate 0.25 is exact in binary, which lets the checks use exact equality.
  SGDAGC stepper(std::vector<at::Tensor>{a, b, c}, SGDAGCOptions(0.25).clipping(kNoClipping));
  stepper.step();
  EXPECT_TRUE(torch::equal(a, torch::full({2}, -0.25)));
  EXPECT_TRUE(torch::equal(b, torch::full({3}, -0.25)));
  EXPECT_TRUE(torch::equal(c, torch::full({1}, -0.25)));
}

// ---------------------------------------------------------------------------------------------
// unitwise_norm and clipping

TEST(SGDAGCClipping, UnitwiseNormPerOutputChannelPerColumnOrWholeVector) {
  struct Case {
    const char* what;
    at::Tensor x;
    std::vector<int64_t> shape;
    std::vector<double> values;
  };
  // In the 4-D case of ones, each output channel holds 3 * 2 * 2 = 12 elements, hence sqrt(12). In
  // the "columns, not rows" case the columns are (3, 4) and (0, 1), giving 5 and 1; row norms
  // would be 3 and sqrt(17).
  const std::vector<Case> cases = {
      {"4-D ones: one norm per output channel",
       torch::ones({2, 3, 2, 2}),
       {2, 1, 1, 1},
       {std::sqrt(12.0), std::sqrt(12.0)}},
      {"2-D ones: one norm per column", torch::ones({3, 4}), {1, 4}, std::vector<double>(4, std::sqrt(3.0))},
      {"2-D columns, not rows", doubles({3, 0, 4, 1}, {2, 2}), {1, 2}, {5, 1}},
      {"1-D: the whole vector", doubles({3, 4}, {2}), {}, {5}},
      {"4-D channels", doubles({3, 4, 0, 1}, {2, 2, 1, 1}), {2, 1, 1, 1}, {5, 1}},
      {"3-D reduces dimension 0 only", torch::ones({2, 3, 4}), {1, 3, 4}, std::vector<double>(12, std::sqrt(2.0))},
      {"5-D reduces dimension 0 only", torch::ones({3, 1, 1, 1, 2}), {1, 1, 1, 1, 2}, {std::sqrt(3.0), std::sqrt(3.0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto norm = unitwise_norm(c.x);
    // Reduced dimensions stay as size 1, which lets the norm broadcast against the tensor it came
    // from. The 1-D case yields a zero-dimensional scalar, written here as an empty shape.
    EXPECT_EQ(norm.sizes(), c.shape);
    const auto flat = norm.to(torch::kDouble).flatten();
    // Fatal on purpose: with a different element count the loop below would index past the end.
    ASSERT_EQ(flat.numel(), static_cast<int64_t>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_NEAR(flat[i].item<double>(), c.values[i], 1e-6);
    }
  }
}

// Each unit's gradient g is limited to norm clipping * max(|p_unit|, eps); with lr 1 and no
// momentum the parameter then moves by exactly the clipped gradient. Numbers by hand, chosen
// binary-exact so that "not greater than the limit" is tested at equality.
TEST(SGDAGCClipping, ClipsEachUnitToItsLimit) {
  struct Case {
    const char* what;
    at::Tensor p, g;
    double clipping;
    at::Tensor expected;  // the clipped gradient
  };
  // In the first case |p| is 5, so the limit is 0.125 * 5 = 0.625; |g| is 10, and scaling by
  // 0.0625 turns (6, 8) into (0.375, 0.5). The zero-gradient case guards the division by the
  // gradient norm, which must not turn zeros into NaN.
  const std::vector<Case> cases = {
      {"1-D over the limit: norm 10 to 5 * 0.125", doubles({3, 4}, {2}), doubles({6, 8}, {2}), 0.125,
       doubles({0.375, 0.5}, {2})},
      {"1-D exactly at the limit is kept", doubles({3, 4}, {2}), doubles({0.375, 0.5}, {2}), 0.125,
       doubles({0.375, 0.5}, {2})},
      {"1-D zero parameter: limit eps * clipping", doubles({0, 0}, {2}), doubles({3, 4}, {2}), 0.125,
       doubles({3 * 1.25e-6 / 5, 4 * 1.25e-6 / 5}, {2})},
      {"1-D zero gradient stays zero", doubles({3, 4}, {2}), doubles({0, 0}, {2}), 0.125, doubles({0, 0}, {2})},
      // Column norms of p: 5, 2, 1 (limits 0.625, 0.25, 0.125); of g: 10, 0.1, 0.5.
      {"2-D per column", doubles({3, 0, 1, 4, 2, 0}, {2, 3}), doubles({6, 0.1, 0, 8, 0, 0.5}, {2, 3}), 0.125,
       doubles({0.375, 0.1, 0, 0.5, 0, 0.125}, {2, 3})},
      // Channel norms of p: 5, 0 (eps), 2; of g: 0.625 (at the limit), 5, 1.
      {"4-D per output channel", doubles({3, 4, 0, 0, 0, 2}, {3, 1, 1, 2}),
       doubles({0.375, 0.5, 3, 4, 0, 1}, {3, 1, 1, 2}), 0.125,
       doubles({0.375, 0.5, 3 * 1.25e-6 / 5, 4 * 1.25e-6 / 5, 0, 0.25}, {3, 1, 1, 2})},
      {"linear weight of ones, default clipping", torch::ones({1, 4}), torch::ones({1, 4}), 0.1,
       torch::full({1, 4}, 0.1)},
      {"small gradient of a linear weight is kept", torch::ones({1, 4}), torch::full({1, 4}, 0.05), 0.1,
       torch::full({1, 4}, 0.05)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = leaf_with_grad(c.p, c.g);
    // This is a second handle to the same gradient tensor, so it shows afterwards whether the step
    // kept that tensor or put another in its place.
    const auto grad_before = p.grad();
    SGDAGC optimizer(std::vector<at::Tensor>{p}, SGDAGCOptions(1.0).clipping(c.clipping));
    optimizer.step();
    EXPECT_TRUE(p.grad().is_same(grad_before)) << "the gradient was replaced, not clipped in place";
    // eps is applied as a single-precision tensor, hence no tighter bound for the double cases.
    const double tol = c.p.scalar_type() == torch::kDouble ? 1e-12 : 1e-7;
    EXPECT_TRUE(torch::allclose(p.grad(), c.expected, 0, tol)) << p.grad();
    EXPECT_TRUE(torch::allclose(p.detach(), c.p - c.expected, 0, tol)) << p;
  }
}

// The clipped gradient of a unit u: g_u * min(1, clipping * max(|p_u|, eps) / |g_u|), written
// with plain loops over the elements.
std::vector<double> reference_clip(const at::Tensor& p, const at::Tensor& g, double clipping, double eps) {
  // The loops index raw memory in row-major order, which holds only for contiguous tensors. The
  // two converted tensors must stay alive as long as the pointers taken from them.
  const auto pc = p.to(torch::kDouble).contiguous();
  const auto gc = g.to(torch::kDouble).contiguous();
  const auto* pv = pc.data_ptr<double>();
  const auto* gv = gc.data_ptr<double>();
  const int64_t n = p.numel();
  // Maps a flat element index to the number of its unit. The fallback treats the whole tensor as
  // one unit, which matches the 1-D case but not the 3-D and 5-D shapes that unitwise_norm reduces
  // over dimension 0, so those must not be passed here.
  std::function<int64_t(int64_t)> unit;
  int64_t units = 1;
  if (p.dim() == 4) {
    units = p.size(0);
    // A channel is a contiguous run of n / units elements. For shape {3, 1, 1, 2} that is 2, so
    // elements 2 and 3 belong to channel 1.
    unit = [n, units](int64_t i) { return i / (n / units); };
  } else if (p.dim() == 2) {
    units = p.size(1);
    // In row-major order the column is the remainder by the column count: in a {2, 3} tensor
    // element 4 is in column 1.
    unit = [units](int64_t i) { return i % units; };
  } else {
    unit = [](int64_t) { return int64_t{0}; };
  }
  // The squares of a whole unit have to be summed before any element can be scaled, hence two
  // passes over the data.
  std::vector<double> p2(units, 0.0), g2(units, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    p2[unit(i)] += pv[i] * pv[i];
    g2[unit(i)] += gv[i] * gv[i];
  }
  std::vector<double> out(n);
  for (int64_t i = 0; i < n; ++i) {
    const double limit = clipping * std::max(std::sqrt(p2[unit(i)]), eps);
    const double norm = std::sqrt(g2[unit(i)]);
    // A unit exactly at its limit is kept. A zero gradient also takes the second branch, so the
    // division by its norm is not reached.
    out[i] = norm > limit ? gv[i] * limit / norm : gv[i];
  }
  return out;
}

TEST(SGDAGCClipping, RandomParametersOfOneGroupMatchTheFormula) {
  // Must come before the table, whose entries draw from the global generator.
  torch::manual_seed(21);
  // Gradient scales from 1e-3 to 10 per unit, so that some units are clipped and others kept.
  struct Case {
    const char* what;
    at::Tensor values, grad;
    bool some_kept, some_clipped;
  };
  // logspace(-3, 1, 3) gives the factors 0.001, 0.1 and 10. Reshaped to {1, 3} they scale whole
  // columns, and reshaped to {4, 1, 1, 1} they scale whole output channels, so the scale is
  // constant within a unit.
  const std::vector<Case> cases = {
      {"1-D, small gradient", torch::randn({7}), torch::randn({7}) * 1e-3, true, false},
      {"1-D, large gradient", torch::randn({7}), torch::randn({7}) * 10, false, true},
      {"2-D", torch::randn({5, 3}), torch::randn({5, 3}) * torch::logspace(-3, 1, 3).reshape({1, 3}), true, true},
      {"4-D", torch::randn({4, 2, 3, 3}), torch::randn({4, 2, 3, 3}) * torch::logspace(-3, 1, 4).reshape({4, 1, 1, 1}),
       true, true},
  };
  const double clipping = 0.05;
  // All four parameters share one optimizer and one group, so a norm or limit carried over from
  // one parameter to the next would show up as a mismatch.
  std::vector<at::Tensor> params;
  for (const auto& c : cases) {
    params.push_back(leaf_with_grad(c.values, c.grad));
  }
  SGDAGC optimizer(params, SGDAGCOptions(0.0).clipping(clipping));
  optimizer.step();
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.what);
    // The table still holds the unclipped gradient because leaf_with_grad copied it. The eps
    // passed here has to equal the default in SGDAGCOptions, which the optimizer above uses.
    const auto expected = reference_clip(c.values, c.grad, clipping, 1e-5);
    const auto clipped = params[k].grad().flatten();
    const auto original = c.grad.flatten();
    int kept = 0;
    for (int64_t i = 0; i < clipped.numel(); ++i) {
      EXPECT_NEAR(clipped[i].item<double>(), expected[i], 1e-6 * std::abs(expected[i]) + 1e-9) << "element " << i;
      // Counts elements left bit for bit as they were. The two checks after the loop use the count
      // to make sure the random data really reached the branches the case promises; otherwise
      // agreement with the formula would prove little.
      kept += clipped[i].item<float>() == original[i].item<float>();
    }
    EXPECT_EQ(kept > 0, c.some_kept);
    EXPECT_EQ(kept < clipped.numel(), c.some_clipped);
    EXPECT_TRUE(torch::equal(params[k].detach(), c.values)) << "lr 0 must leave the parameter";
  }
}

TEST(SGDAGCClipping, ParametersWithoutGradientAreSkipped) {
  auto used = leaf_with_grad(doubles({3, 4}, {2}), doubles({6, 8}, {2}));
  auto unused = leaf(doubles({1, 2}, {2}));
  // The parameter without a gradient comes first, so an implementation that stopped there instead
  // of moving on would leave the other one unstepped. Weight decay and momentum are switched on
  // because either could touch a parameter without a gradient: decay would move it, and momentum
  // would add a second state entry.
  SGDAGC optimizer(std::vector<at::Tensor>{unused, used},
                   SGDAGCOptions(1.0).clipping(0.125).momentum(0.9).weight_decay(0.1));
  optimizer.step();
  EXPECT_FALSE(unused.grad().defined());
  EXPECT_TRUE(torch::equal(unused.detach(), doubles({1, 2}, {2})));
  EXPECT_EQ(optimizer.state().size(), 1u);
  // Weight decay comes after clipping: d = [0.375, 0.5] + 0.1 * [3, 4].
  EXPECT_TRUE(torch::allclose(used.detach(), doubles({3 - 0.675, 4 - 0.9}, {2})));
}

// ---------------------------------------------------------------------------------------------
// Update rule

TEST(SGDAGCStep, MomentumNesterovAndWeightDecayByHand) {
  // p = [1, -2], gradients [1, 2] then [3, -1], lr 0.5, no clipping.
  struct Case {
    const char* what;
    SGDAGCOptions options;
    std::vector<double> after_first, after_second, buffer;  // an empty buffer: no momentum state
  };
  const auto base = SGDAGCOptions(0.5).clipping(kNoClipping);
  // In the plain case the first step gives 1 - 0.5 * 1 = 0.5 and the second 0.5 - 0.5 * 3 = -1.
  // The dampening case has the same first step because the buffer starts as the undampened g1; its
  // second step gives 0.5 - 0.5 * 2.4 = -0.7.
  const std::vector<Case> cases = {
      {"plain", base, {0.5, -3}, {-1, -2.5}, {}},
      // buffer: g1, then 0.9 * g1 + 0.5 * g2 = [2.4, 1.3]
      {"momentum 0.9, dampening 0.5",
       SGDAGCOptions(base).momentum(0.9).dampening(0.5),
       {0.5, -3},
       {-0.7, -3.65},
       {2.4, 1.3}},
      // d = g + 0.9 * buffer: [1.9, 3.8], then buffer [3.9, 0.8] and d = [6.51, -0.28]
      {"nesterov 0.9", SGDAGCOptions(base).momentum(0.9).nesterov(true), {0.05, -3.9}, {-3.205, -3.76}, {3.9, 0.8}},
      // d = g + 0.1 * p: [1.1, 1.8], then [3.045, -1.29]
      {"weight decay 0.1", SGDAGCOptions(base).weight_decay(0.1), {0.45, -2.9}, {-1.0725, -2.255}, {}},
      // the decayed gradient enters the buffer: [1.1, 1.8], then 0.9 * that + [3.045, -1.29]
      {"weight decay 0.1 with momentum 0.9",
       SGDAGCOptions(base).weight_decay(0.1).momentum(0.9),
       {0.45, -2.9},
       {-1.5675, -3.065},
       {4.035, 0.33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = leaf(doubles({1, -2}, {2}));
    SGDAGC optimizer(std::vector<at::Tensor>{p}, c.options);
    p.mutable_grad() = doubles({1, 2}, {2});
    optimizer.step();
    EXPECT_TRUE(torch::allclose(p.detach(), doubles(c.after_first, {2}), 0, 1e-12)) << p;
    // A new tensor replaces the old gradient, so nothing accumulates from the first step.
    p.mutable_grad() = doubles({3, -1}, {2});
    optimizer.step();
    EXPECT_TRUE(torch::allclose(p.detach(), doubles(c.after_second, {2}), 0, 1e-12)) << p;
    if (c.buffer.empty()) {
      // Without momentum there is nothing to remember between steps, and no state entry may be
      // created.
      EXPECT_TRUE(optimizer.state().empty());
    } else {
      ASSERT_EQ(optimizer.state().size(), 1u);
      // State is keyed by the address of the tensor's implementation, printed as a string. The key
      // therefore holds for this very tensor in this process, not for a copy of it.
      const auto key = c10::guts::to_string(p.unsafeGetTensorImpl());
      const auto& state = static_cast<const torch::optim::SGDParamState&>(*optimizer.state().at(key));
      EXPECT_TRUE(torch::allclose(state.momentum_buffer(), doubles(c.buffer, {2}), 0, 1e-12))
          << state.momentum_buffer();
    }
  }
}

TEST(SGDAGCStep, ClosureRunsWithGradientsAndItsLossIsReturned) {
  auto p = leaf(doubles({2}, {1}));
  SGDAGC optimizer(std::vector<at::Tensor>{p}, SGDAGCOptions(0.1).clipping(kNoClipping));
  // With neither a closure nor a gradient the step returns an undefined tensor and must leave p at
  // 2, which the loss of 4 checked below depends on.
  EXPECT_FALSE(optimizer.step().defined());
  // The backward call inside works only if step runs the closure with gradient recording on. The
  // loss is taken before the update: at p = 2 it is 4 with gradient 4, and p then moves to 1.6.
  const auto loss = optimizer.step([&] {
    optimizer.zero_grad();
    auto l = (p * p).sum();
    l.backward();
    return l;
  });
  EXPECT_DOUBLE_EQ(loss.item<double>(), 4.0);
  EXPECT_NEAR(p.item<double>(), 2.0 - 0.1 * 4.0, 1e-12);
  // Recording must be on again once step returns, or later forward passes would build no graph.
  EXPECT_TRUE(torch::GradMode::is_enabled());
}

// The 3 x 3 convolution turns a 4 x 4 input into 2 channels of 2 x 2, the 8 inputs of the linear
// layer. Its four parameters are 4-D, 1-D, 2-D and 1-D, so a step passes through each way of
// forming units that training uses here. Weights, input and target are drawn on construction, so
// seed the generator first for a repeatable run.
struct TinyNet {
  torch::nn::Sequential net{torch::nn::Conv2d(torch::nn::Conv2dOptions(1, 2, 3)), torch::nn::Flatten(),
                            torch::nn::Linear(8, 3)};
  at::Tensor x = torch::randn({4, 1, 4, 4});
  at::Tensor target = torch::randn({4, 3});

  at::Tensor loss() { return torch::mse_loss(net->forward(x), target); }
};

// With a threshold no gradient reaches, the optimizer is libtorch's SGD.
TEST(SGDAGCStep, WithoutClippingTakesTheStepsOfLibtorchSGD) {
  struct Case {
    double momentum, dampening;
    bool nesterov;
    double weight_decay;
  };
  const std::vector<Case> cases = {{0, 0, false, 0},    {0.9, 0, false, 0}, {0.9, 0.5, false, 0},
                                   {0.9, 0, true, 0},   {0, 0, false, 0.1}, {0.5, 0.25, false, 0.01},
                                   {0.8, 0, true, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE("momentum " + std::to_string(c.momentum) + " dampening " + std::to_string(c.dampening) + " nesterov " +
                 std::to_string(c.nesterov) + " weight decay " + std::to_string(c.weight_decay));
    torch::manual_seed(4);
    TinyNet ours;
    TinyNet theirs;
    // clone makes a deep copy with its own parameters but returns the base module type, hence the
    // cast. Input and target can be shared, as training only reads them.
    theirs.net = std::dynamic_pointer_cast<torch::nn::SequentialImpl>(ours.net->clone());
    theirs.x = ours.x;
    theirs.target = ours.target;

    SGDAGC agc(ours.net->parameters(), SGDAGCOptions(0.1)
                                           .momentum(c.momentum)
                                           .dampening(c.dampening)
                                           .nesterov(c.nesterov)
                                           .weight_decay(c.weight_decay)
                                           .clipping(kNoClipping));
    torch::optim::SGD sgd(theirs.net->parameters(), torch::optim::SGDOptions(0.1)
                                                        .momentum(c.momentum)
                                                        .dampening(c.dampening)
                                                        .nesterov(c.nesterov)
                                                        .weight_decay(c.weight_decay));
    // Several steps are needed because the first one merely fills the momentum buffer; dampening
    // and the old buffer come into play from the second on. Each network computes gradients from
    // its own weights, so a small deviation would carry forward.
    for (int step = 0; step < 4; ++step) {
      agc.zero_grad();
      ours.loss().backward();
      agc.step();
      sgd.zero_grad();
      theirs.loss().backward();
      sgd.step();
    }
    const auto a = ours.net->parameters();
    const auto b = theirs.net->parameters();
    for (size_t i = 0; i < a.size(); ++i) {
      // Equality is exact, so the update has to perform the same floating-point operations as SGD,
      // not just an equivalent formula.
      EXPECT_TRUE(torch::equal(a[i], b[i])) << "parameter " << i;
    }
    EXPECT_EQ(agc.state().size(), c.momentum != 0 ? a.size() : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Checkpoints

std::string save_optimizer(const SGDAGC& optimizer) {
  std::ostringstream bytes;
  torch::save(optimizer, bytes);
  return bytes.str();
}

// Loads into an existing optimizer, which supplies the parameters that the saved state is attached
// to. Exceptions pass through to the caller, and the tests of refused checkpoints rely on that.
void load_optimizer(SGDAGC& optimizer, const std::string& saved) {
  std::istringstream bytes(saved);
  torch::load(optimizer, bytes);
}

// The optimizer holds the tensors of model.net, so the network must be in place before the
// optimizer is built; replacing it later would leave the optimizer training the old one. The
// pointer is null until the test sets it, and steps must not be called before that.
struct TrainingRun {
  TinyNet model;
  std::unique_ptr<SGDAGC> optimizer;

  void steps(int count) {
    for (int i = 0; i < count; ++i) {
      optimizer->zero_grad();
      model.loss().backward();
      optimizer->step();
    }
  }
};

// Copies a run's model and data into a fresh run whose optimizer has never stepped.
TrainingRun fresh_copy(const TrainingRun& from, const SGDAGCOptions& options) {
  TrainingRun to;
  // The network is replaced before the optimizer is built from its parameters. Returning the run
  // by value is fine, because moving the module handle leaves the tensors, and with them the state
  // keys, unchanged.
  to.model.net = std::dynamic_pointer_cast<torch::nn::SequentialImpl>(from.model.net->clone());
  to.model.x = from.model.x;
  to.model.target = from.model.target;
  to.optimizer = std::make_unique<SGDAGC>(to.model.net->parameters(), options);
  return to;
}

TEST(SGDAGCCheckpoint, ResumedRunContinuesExactlyLikeTheUninterruptedOne) {
  const std::vector<SGDAGCOptions> settings = {
      SGDAGCOptions(0.05).momentum(0.9).dampening(0.1).weight_decay(0.01),
      SGDAGCOptions(0.05).momentum(0.8).nesterov(true).clipping(0.02),
  };
  for (const auto& options : settings) {
    SCOPED_TRACE("momentum " + std::to_string(options.momentum()));
    torch::manual_seed(8);
    TrainingRun uninterrupted;
    uninterrupted.optimizer = std::make_unique<SGDAGC>(uninterrupted.model.net->parameters(), options);
    uninterrupted.steps(3);
    const auto checkpoint = save_optimizer(*uninterrupted.optimizer);
    // Both copies have to be taken before the original trains on, since they clone its current
    // weights. Only one of them loads the checkpoint; the other shows what happens when the
    // momentum is lost.
    TrainingRun resumed = fresh_copy(uninterrupted, options);
    TrainingRun restarted = fresh_copy(uninterrupted, options);
    load_optimizer(*resumed.optimizer, checkpoint);
    EXPECT_EQ(resumed.optimizer->state().size(), uninterrupted.optimizer->state().size());

    uninterrupted.steps(2);
    resumed.steps(2);
    restarted.steps(2);
    const auto a = uninterrupted.model.net->parameters();
    const auto b = resumed.model.net->parameters();
    const auto c = restarted.model.net->parameters();
    bool restart_differs = false;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_TRUE(torch::equal(a[i], b[i])) << "parameter " << i;
      restart_differs = restart_differs || !torch::equal(a[i], c[i]);
    }
    // Without the buffers the continuation would differ: the check above can fail.
    EXPECT_TRUE(restart_differs);
  }
}

// Like libtorch's SGD, a load restores state and leaves the options as the optimizer holds them:
// a run resumed with another learning rate trains at that rate.
TEST(SGDAGCCheckpoint, LoadRestoresTheBuffersAndKeepsTheLiveOptions) {
  torch::manual_seed(9);
  TrainingRun trained;
  trained.optimizer = std::make_unique<SGDAGC>(
      trained.model.net->parameters(),
      SGDAGCOptions(0.05).momentum(0.9).dampening(0.1).weight_decay(0.01).clipping(0.2).eps(1e-4));
  trained.steps(2);
  // These options differ from the trained ones in every field except nesterov, so a load that
  // overwrote them would be noticed.
  const auto built_with = SGDAGCOptions(1.0).momentum(0.5).clipping(0.3).eps(1e-3);
  TrainingRun fresh = fresh_copy(trained, built_with);
  load_optimizer(*fresh.optimizer, save_optimizer(*trained.optimizer));

  const auto& group = static_cast<const SGDAGCOptions&>(fresh.optimizer->param_groups()[0].options());
  EXPECT_TRUE(group == built_with);
  // Checked separately because the equality operator ignores clipping and eps.
  EXPECT_EQ(group.clipping(), 0.3);
  EXPECT_EQ(group.eps(), 1e-3);
  EXPECT_TRUE(static_cast<const SGDAGCOptions&>(fresh.optimizer->defaults()) == built_with);

  // The buffers now belong to the fresh parameters, position by position.
  const auto old_params = trained.model.net->parameters();
  const auto new_params = fresh.model.net->parameters();
  for (size_t i = 0; i < old_params.size(); ++i) {
    // The trained run has not stepped since it was saved, so its live buffers still equal the
    // saved ones. The two maps have different keys, as the networks own different tensors; at()
    // throws if a parameter has no entry.
    const auto& saved = static_cast<const torch::optim::SGDParamState&>(
        *trained.optimizer->state().at(c10::guts::to_string(old_params[i].unsafeGetTensorImpl())));
    const auto& loaded = static_cast<const torch::optim::SGDParamState&>(
        *fresh.optimizer->state().at(c10::guts::to_string(new_params[i].unsafeGetTensorImpl())));
    EXPECT_TRUE(torch::equal(saved.momentum_buffer(), loaded.momentum_buffer())) << "parameter " << i;
  }
}

// The momentum buffers of every parameter, in parameter order; undefined where there is none.
std::vector<at::Tensor> momentum_of(const SGDAGC& optimizer) {
  std::vector<at::Tensor> buffers;
  for (const auto& p : optimizer.param_groups().at(0).params()) {
    const auto found = optimizer.state().find(c10::guts::to_string(p.unsafeGetTensorImpl()));
    buffers.push_back(found == optimizer.state().end()
                          ? at::Tensor()
                          : static_cast<const torch::optim::SGDParamState&>(*found->second).momentum_buffer());
  }
  return buffers;
}

// A file written by the engine before loads were staged: SGDAGCOptions(0.1).momentum(0.9) over a
// 2 x 3 and a 3-element tensor, one step with the gradient 0.05 (k + 1) - 0.001 e at element e of
// tensor k and no clipping, so each buffer holds that gradient.
TEST(SGDAGCCheckpoint, RestoresTheMomentumOfAnEarlierFileBitForBit) {
  std::vector<at::Tensor> params{leaf(torch::zeros({2, 3})), leaf(torch::zeros({3}))};
  // Rate and momentum differ from those stated for the file, so the last check can tell whether
  // the load replaced the live options.
  SGDAGC optimizer(params, SGDAGCOptions(0.5).momentum(0.8));
  torch::load(optimizer, std::string(VANDEL_FIXTURES_DIR) + "/checkpoints/sgdagc_momentum_optim.pt");
  const auto buffers = momentum_of(optimizer);
  for (int64_t k = 0; k < 2; ++k) {
    const auto n = params[k].numel();
    // Tensor 0 expects 0.05, 0.049, 0.048 and so on, tensor 1 expects 0.1, 0.099, 0.098. The
    // values are computed in double and rounded to float once at the end, since extra rounding on
    // the way could break the bit-for-bit comparison.
    const auto expected =
        (torch::arange(n, torch::kDouble) * -0.001 + 0.05 * (k + 1)).reshape(params[k].sizes()).to(torch::kFloat);
    ASSERT_TRUE(buffers[k].defined()) << k;
    EXPECT_TRUE(torch::equal(buffers[k], expected)) << buffers[k];
  }
  EXPECT_TRUE(static_cast<const SGDAGCOptions&>(optimizer.param_groups()[0].options()) ==
              SGDAGCOptions(0.5).momentum(0.8));
}

// Nothing of an empty archive or of another optimizer's state fits: the optimizer goes on with
// fresh momentum and the options it was built with.
TEST(SGDAGCCheckpoint, AnEmptyOrAnotherOptimizersArchiveGivesFreshMomentum) {
  torch::manual_seed(11);
  TinyNet other;
  torch::optim::Adam adam(other.net->parameters(), torch::optim::AdamOptions(0.01));
  torch::optim::AdamW adamw(other.net->parameters(), torch::optim::AdamWOptions(0.01));
  // One step gives both optimizers real per-parameter state, so their archives hold entries that a
  // load could mistake for momentum.
  for (auto* optimizer : std::initializer_list<torch::optim::Optimizer*>{&adam, &adamw}) {
    optimizer->zero_grad();
    other.loss().backward();
    optimizer->step();
  }
  auto bytes_of = [](const auto& write) {
    torch::serialize::OutputArchive archive;
    write(archive);
    std::ostringstream bytes;
    archive.save_to(bytes);
    return bytes.str();
  };
  struct Case {
    const char* what;
    std::string archive;
  };
  const std::vector<Case> cases = {
      {"an empty archive", bytes_of([](torch::serialize::OutputArchive&) {})},
      {"Adam", bytes_of([&](torch::serialize::OutputArchive& a) { adam.save(a); })},
      {"AdamW", bytes_of([&](torch::serialize::OutputArchive& a) { adamw.save(a); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrainingRun run;
    const auto options = SGDAGCOptions(0.05).momentum(0.9).nesterov(true).clipping(0.02).eps(1e-4);
    run.optimizer = std::make_unique<SGDAGC>(run.model.net->parameters(), options);
    // A step first creates momentum that the load has to drop. Without it, the empty state after
    // loading would prove nothing, which is why the assertion below is fatal.
    run.steps(1);
    ASSERT_FALSE(run.optimizer->state().empty());
    load_optimizer(*run.optimizer, c.archive);
    EXPECT_TRUE(run.optimizer->state().empty());
    const auto& group = static_cast<const SGDAGCOptions&>(run.optimizer->param_groups()[0].options());
    EXPECT_TRUE(group == options);
    EXPECT_EQ(group.clipping(), 0.02);
    EXPECT_EQ(group.eps(), 1e-4);
    // The optimizer must still be usable after such a load: the next step creates a new buffer for
    // each parameter.
    run.steps(1);
    EXPECT_EQ(run.optimizer->state().size(), run.model.net->parameters().size());
  }
}

TEST(SGDAGCCheckpoint, RefusesACheckpointOfADifferentLayout) {
  torch::manual_seed(10);
  TrainingRun trained;
  trained.optimizer = std::make_unique<SGDAGC>(trained.model.net->parameters(), SGDAGCOptions(0.1).momentum(0.9));
  trained.steps(1);
  const auto checkpoint = save_optimizer(*trained.optimizer);

  auto params = trained.model.net->parameters();
  struct Case {
    const char* what;
    std::vector<torch::optim::OptimizerParamGroup> groups;
    const char* message;
  };
  // The network has four parameters in one group. The first case offers three in one group, the
  // second keeps all four but splits them two and two, so the number of groups has to be compared
  // as well as the sizes.
  std::vector<Case> cases;
  cases.push_back({"one parameter less",
                   {torch::optim::OptimizerParamGroup(std::vector<at::Tensor>(params.begin(), params.end() - 1))},
                   "loaded state dict contains a parameter group that has a different size than the optimizer's "
                   "parameter group"});
  cases.push_back({"two groups",
                   {torch::optim::OptimizerParamGroup(std::vector<at::Tensor>(params.begin(), params.begin() + 2)),
                    torch::optim::OptimizerParamGroup(std::vector<at::Tensor>(params.begin() + 2, params.end()))},
                   "loaded state dict has a different number of parameter groups"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SGDAGC other(c.groups, SGDAGCOptions(0.1).momentum(0.9));
    EXPECT_THROWS_WITH(load_optimizer(other, checkpoint), c10::Error, raised_with(c.message));
  }
}

// A set of the same count whose buffers have other shapes would only fail at the next step, in
// the middle of an update: it is refused while the optimizer is still as it was.
TEST(SGDAGCCheckpoint, RefusesMomentumOfAnotherShapeBeforeChangingAnything) {
  torch::manual_seed(12);
  TrainingRun trained;
  trained.optimizer = std::make_unique<SGDAGC>(trained.model.net->parameters(), SGDAGCOptions(0.1).momentum(0.9));
  trained.steps(1);
  const auto checkpoint = save_optimizer(*trained.optimizer);

  // The same four tensors, the last two with other shapes.
  auto params = trained.model.net->parameters();
  // The first two shapes match the checkpoint, and the mismatch starts at parameter 2, where {3,
  // 4} meets the saved {3, 8}. A load that applied buffers as it went would already have replaced
  // the first two before failing.
  std::vector<at::Tensor> other{leaf(torch::zeros_like(params[0])), leaf(torch::zeros_like(params[1])),
                                leaf(torch::zeros({3, 4})), leaf(torch::zeros({4}))};
  const auto options = SGDAGCOptions(0.25).momentum(0.5).clipping(kNoClipping);
  SGDAGC optimizer(other, options);
  for (auto& p : other) p.mutable_grad() = torch::ones_like(p);
  // With clipping out of reach, the first step sets each buffer to its gradient, so the optimizer
  // holds buffers of ones that are easy to tell from the checkpoint's.
  optimizer.step();
  const auto before = momentum_of(optimizer);
  EXPECT_THROWS_WITH(load_optimizer(optimizer, checkpoint), c10::Error,
                     raised_with("Expected a momentum buffer of shape [3, 4] for parameter 2 of group 0, got [3, 8]."));
  const auto after = momentum_of(optimizer);
  for (size_t i = 0; i < before.size(); ++i) {
    // Both checks are needed: identity shows that no buffer was swapped for another, but "before"
    // shares storage with the optimizer, so only the comparison with ones would reveal values
    // overwritten in place.
    EXPECT_TRUE(after[i].is_same(before[i])) << i;
    EXPECT_TRUE(torch::equal(after[i], torch::ones_like(other[i]))) << i;
  }
  EXPECT_TRUE(static_cast<const SGDAGCOptions&>(optimizer.param_groups()[0].options()) == options);
}

}  // namespace
