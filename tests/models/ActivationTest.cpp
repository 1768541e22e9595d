/*
 * Checks the activation wrapper against a table that pairs a name with the module type it must
 * create and a formula written independently in double precision. Three of the tests walk that
 * table, so a new row is at once checked for structure, values and parameters. Names outside the
 * table are covered separately: "None", unknown names, names libtorch refuses for a submodule, and
 * the checked factory that throws. The last tests cover the two shape modules, mainly whether they
 * return their input's own memory or a copy.
 */
#include "models/Activation.h"

#include "Expect.h"
#include "ModuleTypes.h"
#include "models/ModelConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

namespace nn = torch::nn;
using vandel::testing::child_names;
using vandel::testing::child_types;
using vision::models::Activation;
using vision::models::Flatten;
using vision::models::Reshape;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// log1p keeps precision when exp(x) is small, as for the negative inputs that Mish and Softplus
// are tested with.
double softplus(double x) { return std::log1p(std::exp(x)); }

// One row of the table; `name` is both the constructor's argument and the expected name of the
// child, while `type` is what the module inside the sequential must report.
struct ActivationCase {
  const char* name;
  const char* type;
  // Takes and returns double, so the reference value carries less rounding than the float result
  // it is compared with.
  std::function<double(double)> formula;
};

// libtorch's defaults: CELU/ELU alpha 1, Hardshrink/Softshrink lambda 0.5, Hardtanh [-1, 1],
// PReLU slope 0.25, Softplus beta 1; the engine's LeakyReLU slope is 0.1.
const ActivationCase kActivations[] = {
    {"ReLU", "ReLU", [](double x) { return std::max(x, 0.0); }},
    {"CELU", "CELU", [](double x) { return std::max(x, 0.0) + std::min(0.0, std::exp(x) - 1); }},
    {"ELU", "ELU", [](double x) { return x > 0 ? x : std::exp(x) - 1; }},
    {"GELU", "GELU", [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
    {"Hardshrink", "Hardshrink", [](double x) { return std::abs(x) > 0.5 ? x : 0.0; }},
    {"Hardtanh", "Hardtanh", [](double x) { return std::clamp(x, -1.0, 1.0); }},
    {"LeakyReLU", "LeakyReLU", [](double x) { return x >= 0 ? x : 0.1 * x; }},
    {"LogSigmoid", "LogSigmoid", [](double x) { return std::log(sigmoid(x)); }},
    {"Mish", "Mish", [](double x) { return x * std::tanh(softplus(x)); }},
    {"PReLU", "PReLU", [](double x) { return x >= 0 ? x : 0.25 * x; }},
    {"ReLU6", "ReLU6", [](double x) { return std::clamp(x, 0.0, 6.0); }},
    // Evaluation mode: the fixed slope (1/8 + 1/3) / 2.
    {"RReLU", "RReLU", [](double x) { return x >= 0 ? x : x * (1.0 / 8 + 1.0 / 3) / 2; }},
    {"SELU", "SELU",
     [](double x) {
       const double alpha = 1.6732632423543772848170429916717;
       const double scale = 1.0507009873554804934193349852946;
       // The negative side levels off near -alpha * scale, about -1.758; at -3 it gives about
       // -1.671.
       return scale * (x > 0 ? x : alpha * (std::exp(x) - 1));
     }},
    {"Sigmoid", "Sigmoid", sigmoid},
    {"SiLU", "SiLU", [](double x) { return x * sigmoid(x); }},
    {"Softplus", "Softplus", softplus},
    {"Softshrink", "Softshrink", [](double x) { return x > 0.5 ? x - 0.5 : (x < -0.5 ? x + 0.5 : 0.0); }},
    {"Softsign", "Softsign", [](double x) { return x / (1 + std::abs(x)); }},
    {"Tanh", "Tanh", [](double x) { return std::tanh(x); }},
    {"Tanhshrink", "Tanhshrink", [](double x) { return x - std::tanh(x); }},
};

TEST(ActivationModule, EveryNameHoldsItsModuleUnderTheName) {
  for (const auto& c : kActivations) {
    Activation activation(c.name);
    EXPECT_EQ(activation->name, c.name);
    // "None" in error_text means no error, so it must be read as text and not tested for being
    // empty.
    EXPECT_EQ(activation->error_text, "None") << c.name;
    EXPECT_EQ(child_names(*activation), std::vector<std::string>{c.name});
    EXPECT_EQ(child_names(*activation->sequential), std::vector<std::string>{"0"}) << c.name;
    EXPECT_EQ(child_types(*activation->sequential), std::vector<std::string>{c.type});
  }
}

TEST(ActivationModule, ValuesFollowTheirFormulas) {
  // The inputs lie on both sides of the formulas' bends: -0.6, -0.4, 0.3 and 0.7 around the shrink
  // limit 0.5, 2 beyond Hardtanh's 1, and 7 beyond ReLU6's 6. Softshrink, for example, turns -0.6
  // into -0.1 and -0.4 into 0.
  const std::vector<float> inputs = {-3.0f, -1.0f, -0.6f, -0.4f, 0.0f, 0.3f, 0.7f, 2.0f, 7.0f};
  for (const auto& c : kActivations) {
    Activation activation(c.name);
    // In training mode RReLU draws its slope at random, and no fixed formula would match.
    activation->eval();
    const auto x = torch::tensor(inputs);
    // The clone keeps x intact when a module works in place, as LeakyReLU does.
    const auto y = activation(x.clone());
    ASSERT_EQ(y.sizes(), x.sizes()) << c.name;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_NEAR(y[i].item<float>(), c.formula(inputs[i]), 1e-5) << c.name << " at " << inputs[i];
    }
  }
}

TEST(ActivationModule, LeakyReluHasSlopeOneTenthAndWorksInPlace) {
  Activation activation("LeakyReLU");
  const auto& options = activation->sequential[0]->as<nn::LeakyReLU>()->options;
  EXPECT_DOUBLE_EQ(options.negative_slope(), 0.1);
  EXPECT_TRUE(options.inplace());
  auto x = torch::tensor({-2.0f, 3.0f});
  // The result is dropped on purpose: x itself must have changed, -2 to -0.2, while 3 stays.
  activation(x);
  EXPECT_TRUE(torch::allclose(x, torch::tensor({-0.2f, 3.0f})));
}

TEST(ActivationModule, PreluSlopeIsItsOnlyParameter) {
  Activation activation("PReLU");
  const auto params = activation->named_parameters();
  // The key joins the child's name, the index in the sequential and the parameter's name, so
  // renaming the child would change the key.
  ASSERT_EQ(params.keys(), std::vector<std::string>{"PReLU.0.weight"});
  EXPECT_EQ(params["PReLU.0.weight"].numel(), 1);
  for (const auto& c : kActivations) {
    if (std::string(c.name) != "PReLU") {
      EXPECT_EQ(Activation(c.name)->parameters().size(), 0u) << c.name;
    }
  }
}

TEST(ActivationModule, NoneHoldsNothingAndIsNoError) {
  Activation activation("None");
  EXPECT_EQ(activation->error_text, "None");
  EXPECT_EQ(child_names(*activation), std::vector<std::string>{"None"});
  EXPECT_EQ(activation->sequential->size(), 0u);
}

TEST(ActivationModule, UnknownNamesHoldNothingAndSayWhy) {
  // Matching is exact: case and a trailing blank count, and a name libtorch has a module for, such
  // as GLU, is still unknown here.
  for (const char* name : {"relu", "ReLU ", "GLU", "Swish", "tanh"}) {
    Activation activation(name);
    EXPECT_EQ(activation->error_text, std::string("Unknown activation function ") + name);
    EXPECT_EQ(child_names(*activation), std::vector<std::string>{name});
    EXPECT_EQ(activation->sequential->size(), 0u);
    // Construction succeeds with an unknown name; without a look at error_text, the mistake
    // surfaces at the first forward call.
    EXPECT_THROWS_WITH(activation(torch::ones({2})), c10::Error,
                       ::testing::HasSubstr("Cannot call forward() on an empty Sequential"))
        << name;
  }
}

TEST(ActivationModule, NamesThatCannotNameASubmoduleThrow) {
  // Here the constructor itself throws, so there is no object whose error_text could be read.
  EXPECT_THROWS_WITH(Activation activation(""), c10::Error, ::testing::HasSubstr("Submodule name must not be empty"));
  EXPECT_THROWS_WITH(Activation activation("Re.LU"), c10::Error,
                     ::testing::HasSubstr("Submodule name must not contain a dot (got 'Re.LU'"));
}

// Unlike the plain constructor, the checked function throws for an unknown name, yet still accepts
// "None" as an empty sequential.
TEST(CheckedActivation, RefusesUnknownNamesWithTheActivationsText) {
  EXPECT_EQ(child_types(*vision::models::checked_activation("Tanh")->sequential), std::vector<std::string>{"Tanh"});
  EXPECT_EQ(vision::models::checked_activation("None")->sequential->size(), 0u);
  EXPECT_THROWS_WITH(vision::models::checked_activation("Relu"), vision::models::OptionError,
                     "Unknown activation function Relu");
}

TEST(ShapeModules, FlattenKeepsTheBatchAsAView) {
  // Dimensions after the first are multiplied together, 3 * 4 * 5 = 60; a tensor with the batch
  // dimension alone gains a second one of size 1.
  const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> cases = {
      {{8, 512, 1, 1}, {8, 512}}, {{8, 3, 4, 5}, {8, 60}}, {{2, 7}, {2, 7}}, {{3}, {3, 1}}};
  Flatten flatten;
  for (const auto& [in, out] : cases) {
    const auto x = torch::randn(in);
    const auto y = flatten.forward(x);
    EXPECT_EQ(y.sizes().vec(), out);
    // The same data pointer shows that nothing was copied, so writing to the result also changes
    // the input.
    EXPECT_EQ(y.data_ptr(), x.data_ptr());
    EXPECT_TRUE(torch::equal(y.reshape(-1), x.reshape(-1)));
  }
  // The transposed tensor has sizes {4, 3, 2} and strides {1, 4, 12}. Merging the last two
  // dimensions without a copy would need a stride of 24 where there is 4, so the view is refused.
  EXPECT_THROW(flatten.forward(torch::randn({2, 3, 4}).transpose(0, 2)), c10::Error);
}

TEST(ShapeModules, ReshapeReturnsItsInputItself) {
  Reshape reshape;
  const auto x = torch::randn({2, 3, 4});
  // is_same asks for the identical tensor object, which is stricter than shared data or equal
  // values.
  EXPECT_TRUE(reshape.forward(x).is_same(x));
}

TEST(ShapeModules, HaveNoStateAndWorkInsideASequential) {
  nn::Sequential seq(Reshape{}, Flatten{});
  EXPECT_EQ(seq->parameters().size(), 0u);
  EXPECT_EQ(seq->buffers().size(), 0u);
  EXPECT_EQ(seq[0]->children().size(), 0u);
  EXPECT_EQ(seq[1]->children().size(), 0u);
  EXPECT_EQ(child_types(*seq), (std::vector<std::string>{"Reshape", "Flatten"}));
  // Reshape passes {4, 2, 3} on unchanged and Flatten makes it {4, 6}.
  EXPECT_EQ(seq->forward(torch::zeros({4, 2, 3})).sizes(), (std::vector<int64_t>{4, 6}));
}

}  // namespace
