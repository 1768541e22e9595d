/*
 * Checks how MLPImpl turns MLPOptions into a stack of layers, and how the XWeight,
 * FactorizationMachine and FMLinear modules compute. Sizes, layer types and dropouts arrive as
 * text tokens that the constructor reads layer by layer, so a refused value leaves the layers
 * built so far and a message in error_text, while a token without a number throws. The helpers
 * vary a default of 10 columns and read the resulting types and widths back. XWeight takes its
 * state from its first input, so the checkpoint tests depend on the order of priming, saving and
 * loading.
 */
#include "models/MLP.h"

#include "ModuleTypes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace nn = torch::nn;
using vandel::testing::child_names;
using vandel::testing::child_types;
using vandel::testing::same_state;
using vision::models::MLPImpl;
using vision::models::MLPOptions;
using Shape = std::vector<int64_t>;
using Tokens = std::vector<std::string>;
using Types = std::vector<std::string>;

// The trainer's defaults over 10 columns, changed field by field in the cases below.
template <typename F>
MLPOptions with(F change) {
  MLPOptions o(10);
  change(o);
  return o;
}

MLPOptions defaults() { return MLPOptions(10); }

std::shared_ptr<MLPImpl> mlp(const MLPOptions& o) { return std::make_shared<MLPImpl>(o); }

// (inputs, outputs) of each Linear or FMLinear, in order.
std::vector<std::pair<int64_t, int64_t>> layer_widths(const nn::Sequential& seq) {
  // Children of other types, such as activations and norms, are skipped, so the result has one
  // pair for each weighted layer. Adjacent pairs should chain: the outputs of one are the inputs
  // of the next.
  std::vector<std::pair<int64_t, int64_t>> widths;
  for (const auto& child : seq->children()) {
    if (auto linear = std::dynamic_pointer_cast<nn::LinearImpl>(child)) {
      widths.emplace_back(linear->options.in_features(), linear->options.out_features());
    } else if (auto fm = std::dynamic_pointer_cast<FMLinearImpl>(child)) {
      widths.emplace_back(fm->n_in, fm->n_out);
    }
  }
  return widths;
}

TEST(MLP, DefaultsBuildNormLinearActivationNorm) {
  auto model = mlp(defaults());
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(model->num_layers, 1);
  // The stack is the member layers but is registered as "MLP", and that registered name begins the
  // parameter and buffer keys and thus the keys in a checkpoint.
  EXPECT_EQ(child_names(*model), Types{"MLP"});
  EXPECT_EQ(child_types(*model->layers), (Types{"BatchNorm1d", "Linear", "Activation", "BatchNorm1d"}));
  const auto& input_norm = model->layers[0]->as<nn::BatchNorm1d>()->options;
  EXPECT_EQ(input_norm.num_features(), 10);
  // Without affine parameters the input norm has running statistics alone, so MLP.0 appears among
  // the buffers below but not among the parameters.
  EXPECT_FALSE(input_norm.affine());
  EXPECT_TRUE(input_norm.track_running_stats());
  EXPECT_TRUE(model->layers[3]->as<nn::BatchNorm1d>()->options.affine());
  EXPECT_EQ(model->named_parameters().keys(), (Types{"MLP.1.weight", "MLP.1.bias", "MLP.3.weight", "MLP.3.bias"}));
  EXPECT_EQ(model->named_buffers().keys(),
            (Types{"MLP.0.running_mean", "MLP.0.running_var", "MLP.0.num_batches_tracked", "MLP.3.running_mean",
                   "MLP.3.running_var", "MLP.3.num_batches_tracked"}));
  EXPECT_EQ(model->forward(torch::randn({4, 10})).sizes().vec(), (Shape{4, 16}));
}

TEST(MLP, StructureFollowsTheOptions) {
  struct Case {
    const char* label;
    MLPOptions options;
    Types types;
    std::vector<std::pair<int64_t, int64_t>> widths;
  };
  const Case cases[] = {
      {"fraction and integer sizes",
       with([](MLPOptions& o) {
         // "0.5" is a fraction of the 10 inputs and gives 5 units, "4" is taken as a count, and
         // n_out adds the closing layer: 10 to 5, 5 to 4, 4 to 2.
         o.layer_sizes({"0.5", "4"});
         o.n_out(2);
         o.bn_input(false);
       }),
       {"Linear", "Activation", "BatchNorm1d", "Linear", "Activation", "BatchNorm1d", "Linear", "Activation",
        "BatchNorm1d"},
       {{10, 5}, {5, 4}, {4, 2}}},
      {"every layer a factorization machine",
       with([](MLPOptions& o) {
         // One size makes two layers, since the output layer counts too. The single "1" serves
         // both.
         o.layer_sizes({"8"});
         o.fm_layers({"1"});
         o.bn_input(false);
       }),
       {"FMLinear", "Activation", "BatchNorm1d", "FMLinear", "Activation", "BatchNorm1d"},
       {{10, 8}, {8, 16}}},
      {"layer types repeat their last token",
       with([](MLPOptions& o) {
         // Three layers meet two tokens: the first is linear, the second a factorization machine,
         // and the third reuses the "1".
         o.layer_sizes({"8", "6"});
         o.fm_layers({"0", "1"});
         o.bn_input(false);
         o.norm("None");
       }),
       {"Linear", "Activation", "FMLinear", "Activation", "FMLinear", "Activation"},
       {{10, 8}, {8, 6}, {6, 16}}},
      {"empty layer types and a token that is not exactly 1",
       with([](MLPOptions& o) {
         o.layer_sizes({"8"});
         o.fm_layers({});
         o.bn_input(false);
         o.norm("None");
       }),
       {"Linear", "Activation", "Linear", "Activation"},
       {{10, 8}, {8, 16}}},
      {"fm token 01",
       with([](MLPOptions& o) {
         // The token is compared as text, so "01" gives a plain Linear although its number is 1.
         // With no layer sizes the output layer stands alone.
         o.fm_layers({"01"});
         o.bn_input(false);
         o.norm("None");
       }),
       {"Linear", "Activation"},
       {{10, 16}}},
      {"no activation",
       with([](MLPOptions& o) {
         // A dropout of "0" adds no Dropout module, and without an activation the norm follows the
         // Linear directly.
         o.layer_sizes({"8", "4"});
         o.activation("None");
         o.dropouts({"0"});
         o.bn_input(false);
       }),
       {"Linear", "BatchNorm1d", "Linear", "BatchNorm1d", "Linear", "BatchNorm1d"},
       {{10, 8}, {8, 4}, {4, 16}}},
      {"feature weights, dropout, group norm",
       with([](MLPOptions& o) {
         // The positions matter: the feature weights come before the input norm, and the dropout
         // sits between the activation and the layer's own norm.
         o.x_weight(true);
         o.dropouts({"0.2"});
         o.norm("Group");
       }),
       {"XWeight", "BatchNorm1d", "Linear", "Activation", "Dropout", "GroupNorm"},
       {{10, 16}}},
      {"instance norm, empty dropout list",
       with([](MLPOptions& o) {
         o.dropouts({});
         o.norm("Instance");
         o.bn_input(false);
       }),
       {"Linear", "Activation", "InstanceNorm1d"},
       {{10, 16}}},
      {"fractions and an output count below one",
       with([](MLPOptions& o) {
         // 0.05 of 10 inputs is 0.5 units, which is raised to 1, as are the second fraction and
         // the output count of 0. No layer ends up with a width of zero.
         o.layer_sizes({"0.05", "0.01"});
         o.n_out(0);
         o.bn_input(false);
         o.norm("None");
       }),
       {"Linear", "Activation", "Linear", "Activation", "Linear", "Activation"},
       {{10, 1}, {1, 1}, {1, 1}}},
  };
  for (const auto& c : cases) {
    auto model = mlp(c.options);
    EXPECT_EQ(model->error_text, "None") << c.label;
    EXPECT_EQ(child_types(*model->layers), c.types) << c.label;
    EXPECT_EQ(layer_widths(model->layers), c.widths) << c.label;
  }
}

TEST(MLP, ActivationParametersAreNamedByPositionAndName) {
  // The feature weights take position 0, the input norm 1 and the Linear 2, so the activation is
  // child 3. Its parameter key then adds the activation's name and the index inside it, giving
  // MLP.3.PReLU.0.weight. Changing a position or a name changes the keys of saved models.
  auto model = mlp(with([](MLPOptions& o) {
    o.activation("PReLU");
    o.x_weight(true);
  }));
  const auto params = model->named_parameters();
  EXPECT_EQ(params.keys(), (Types{"MLP.2.weight", "MLP.2.bias", "MLP.3.PReLU.0.weight", "MLP.4.weight", "MLP.4.bias"}));
  EXPECT_EQ(model->named_buffers().keys()[0], "MLP.0.weight");
}

TEST(MLP, RefusedDropoutStopsConstructionAfterTheLayersBuilt) {
  auto model = mlp(with([](MLPOptions& o) {
    o.layer_sizes({"8"});
    o.dropouts({"0.1", "1.5"});
    o.bn_input(false);
  }));
  // The second layer reads "1.5" after its Linear and Activation are in place, so these two remain
  // while its Dropout and norm are missing. The message is left in error_text and nothing is
  // thrown.
  EXPECT_EQ(model->error_text, "MLP dropout probabilities must be >= 0.0 and < 1.0");
  EXPECT_EQ(child_names(*model), Types{"MLP"});
  EXPECT_EQ(child_types(*model->layers),
            (Types{"Linear", "Activation", "Dropout", "BatchNorm1d", "Linear", "Activation"}));
  // The token is read in single precision and then widened. Comparing with the double 0.1 would
  // fail, as 0.1f differs from it by about 1.5e-9.
  EXPECT_DOUBLE_EQ(model->layers[2]->as<nn::Dropout>()->options.p(), 0.1f);
}

// A size that gives no layer is refused at the layer that reads it, naming the token.
TEST(MLP, SizesOfNoUnitsStopConstructionAtTheirLayer) {
  struct Case {
    Tokens sizes;
    const char* token;
    Types built;
  };
  // "-5" is met at the first layer, so just the input norm stands. In the other two cases a whole
  // first layer comes before the refused token.
  const Case cases[] = {
      {{"-5"}, "-5", {"BatchNorm1d"}},
      {{"8", "0"}, "0", {"BatchNorm1d", "Linear", "Activation", "BatchNorm1d"}},
      {{"0.5", "-0.25"}, "-0.25", {"BatchNorm1d", "Linear", "Activation", "BatchNorm1d"}},
  };
  for (const auto& c : cases) {
    auto model = mlp(with([&](MLPOptions& o) { o.layer_sizes(c.sizes); }));
    EXPECT_EQ(model->error_text,
              std::string("MLP Layer Sizes must be integers >= 1 or fractions above 0, got ") + c.token);
    EXPECT_EQ(child_names(*model), Types{"MLP"});
    EXPECT_EQ(child_types(*model->layers), c.built) << c.token;
  }
}

TEST(MLP, UnknownActivationIsRefusedAtConstruction) {
  // Names must match exactly: "relu" fails by its case and "ReLU " by its trailing space. The
  // activation is looked up after the first Linear is added, which is why that layer remains.
  for (const char* name : {"relu", "GLU", "ReLU "}) {
    auto model = mlp(with([&](MLPOptions& o) {
      o.layer_sizes({"8"});
      o.activation(name);
    }));
    EXPECT_EQ(model->error_text, std::string("Unknown activation function ") + name);
    EXPECT_EQ(child_names(*model), Types{"MLP"});
    EXPECT_EQ(child_types(*model->layers), (Types{"BatchNorm1d", "Linear"})) << name;
  }
}

TEST(MLP, ActivationNamesThatCannotNameASubmoduleThrow) {
  // The activation's name becomes the name of a submodule, and libtorch refuses to register one
  // that is empty or contains a dot. These cases therefore throw instead of filling error_text.
  EXPECT_THROW(mlp(with([](MLPOptions& o) { o.activation(""); })), c10::Error);
  EXPECT_THROW(mlp(with([](MLPOptions& o) { o.activation("Re.LU"); })), c10::Error);
}

TEST(MLP, TokensWithoutANumberThrow) {
  EXPECT_THROW(mlp(with([](MLPOptions& o) { o.layer_sizes({"half"}); })), std::invalid_argument);
  EXPECT_THROW(mlp(with([](MLPOptions& o) { o.dropouts({"p"}); })), std::invalid_argument);
  // The digits parse, but 99999999999 exceeds a 32-bit integer, whose largest value is 2147483647.
  // That gives another exception type than text without a number.
  EXPECT_THROW(mlp(with([](MLPOptions& o) { o.layer_sizes({"8", "99999999999"}); })), std::out_of_range);
}

TEST(MLP, ForwardShapes) {
  const MLPOptions cases[] = {
      defaults(),
      with([](MLPOptions& o) {
        // The shape check sees the ends of the stack alone, so "2." merely has to be accepted as a
        // size.
        o.n_in(3);
        o.layer_sizes({"2.", "5"});
        o.n_out(1);
      }),
      with([](MLPOptions& o) {
        o.layer_sizes({"6"});
        o.fm_layers({"1"});
        o.activation("Mish");
      }),
      with([](MLPOptions& o) {
        o.layer_sizes({"6", "4"});
        o.norm("Group");
        o.n_out(2);
      }),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mlp(c)->forward(torch::randn({5, c.n_in()})).sizes().vec(), (Shape{5, c.n_out()}));
  }
}

TEST(MLP, PositionalArgumentsBuildWhatTheirOptionsBuild) {
  const auto options = MLPOptions(6)
                           .layer_sizes({"0.5", "4"})
                           .fm_layers({"0", "1"})
                           .dropouts({"0.1"})
                           .norm("Instance")
                           .activation("PReLU")
                           .n_out(2)
                           .x_weight(true)
                           .bn_input(false);
  torch::manual_seed(4);
  const auto expected = mlp(options);
  // Reseeding makes both constructors draw the same initial weights. Without it same_state would
  // compare two different random starts, and it also fails if the two build their layers in
  // another order.
  torch::manual_seed(4);
  const auto model = std::make_shared<MLPImpl>(6, Tokens{"0.5", "4"}, Tokens{"0", "1"}, Tokens{"0.1"}, "Instance",
                                               "PReLU", 2, true, false);
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(model->n_in, 6);
  EXPECT_EQ(model->layer_sizes, options.layer_sizes());
  EXPECT_EQ(model->fm_layers, options.fm_layers());
  EXPECT_EQ(model->dropouts, options.dropouts());
  EXPECT_EQ(model->norm, "Instance");
  EXPECT_EQ(model->activation, "PReLU");
  EXPECT_EQ(model->n_out, 2);
  EXPECT_TRUE(model->x_weight);
  EXPECT_FALSE(model->bn_input);
  EXPECT_EQ(child_types(*model->layers), child_types(*expected->layers));
  EXPECT_TRUE(same_state(*model, *expected));
}

TEST(XWeight, FirstInputBecomesTheRowThatScalesLaterInputs) {
  // The weight starts empty because the number of columns is unknown until the first input. That
  // input is returned as it came, while later ones are multiplied column by column: the row 4, 5
  // becomes 4 * 2 = 8 and 5 * 3 = 15.
  XWeight layer;
  EXPECT_EQ(layer->weight.numel(), 0);
  auto row = torch::tensor({{2.0f, 3.0f}});
  EXPECT_TRUE(torch::equal(layer(row), torch::tensor({{2.0f, 3.0f}})));
  row.fill_(100.0f);  // the layer keeps a copy
  EXPECT_TRUE(
      torch::equal(layer(torch::tensor({{1.0f, 1.0f}, {4.0f, 5.0f}})), torch::tensor({{2.0f, 3.0f}, {8.0f, 15.0f}})));
  EXPECT_TRUE(torch::equal(layer->weight, torch::tensor({{2.0f, 3.0f}})));
}

TEST(XWeight, RowIsTheBufferNamedWeightAndMovesWithTheModule) {
  XWeight layer;
  layer(torch::tensor({{1.0f, -1.0f, 0.5f}}));
  ASSERT_EQ(layer->named_buffers().keys(), Types{"weight"});
  EXPECT_TRUE(torch::equal(layer->named_buffers()["weight"], torch::tensor({{1.0f, -1.0f, 0.5f}})));
  // Being a buffer, the row is out of an optimizer's reach, yet it is saved with the module and
  // converted by to().
  EXPECT_TRUE(layer->parameters().empty());
  layer->to(torch::kDouble);
  EXPECT_EQ(layer->weight.scalar_type(), torch::kDouble);
}

TEST(FactorizationMachine, MatchesThePairwiseSum) {
  FactorizationMachine small(2, 1);
  {
    // The factors are a leaf that requires gradients, and libtorch forbids changing such a tensor
    // in place while recording.
    torch::NoGradGuard no_grad;
    small->w.copy_(torch::tensor({{1.0f}, {2.0f}}));
  }
  // x w = [3, 8]: 0.5 * (11^2 - (9 + 64)) = 24 = 3 * 8
  EXPECT_NEAR(small(torch::tensor({{3.0f, 4.0f}})).item<float>(), 24.0f, 1e-5f);

  torch::manual_seed(11);
  FactorizationMachine fm(5, 3);
  const auto x = torch::randn({4, 5});
  const auto y = fm(x);
  ASSERT_EQ(y.sizes().vec(), (Shape{4, 3}));
  const auto xa = x.accessor<float, 2>();
  const auto wa = fm->w.accessor<float, 2>();
  // The reference visits pairs with i2 > i, so a pair counts once and needs no halving. The module
  // gets the same sum from half the difference between the squared sum and the sum of squares.
  // Factors within 0.05 of zero keep the values small enough for an absolute tolerance of 1e-6.
  for (int64_t b = 0; b < 4; ++b) {
    for (int64_t j = 0; j < 3; ++j) {
      double pairs = 0;
      for (int64_t i = 0; i < 5; ++i) {
        for (int64_t i2 = i + 1; i2 < 5; ++i2) {
          pairs += double(xa[b][i]) * wa[i][j] * xa[b][i2] * wa[i2][j];
        }
      }
      EXPECT_NEAR(y[b][j].item<float>(), pairs, 1e-6) << b << "," << j;
    }
  }
}

TEST(FactorizationMachine, FactorsStartSmallAndTrainable) {
  torch::manual_seed(5);
  FactorizationMachine fm(40, 30);
  ASSERT_EQ(fm->named_parameters().keys(), Types{"w"});
  EXPECT_EQ(fm->w.sizes().vec(), (Shape{40, 30}));
  EXPECT_TRUE(fm->w.requires_grad());
  EXPECT_GE(fm->w.min().item<float>(), -0.05f);
  EXPECT_LT(fm->w.max().item<float>(), 0.05f);
  // Uniform on [-0.05, 0.05): 1200 draws spread over most of the range.
  EXPECT_LT(fm->w.min().item<float>(), -0.04f);
  // An outer tenth of the range stays empty over 1200 draws with a chance of 0.9^1200, about
  // 1e-55.
  EXPECT_GT(fm->w.max().item<float>(), 0.04f);
}

TEST(FMLinear, LinearPlusFactorizationMachine) {
  torch::manual_seed(2);
  FMLinear layer(4, 2);
  EXPECT_EQ(child_names(*layer), (Types{"lin", "fm"}));
  EXPECT_EQ(layer->named_parameters().keys(), (Types{"lin.weight", "lin.bias", "fm.w"}));
  const auto x = torch::randn({3, 4});
  // Broadcasting gives 3 rows x 4 inputs x 2 outputs. Summing over dimension 1 then runs over the
  // inputs and leaves one pairwise term per row and output.
  const auto t = x.unsqueeze(2) * layer->fm->w.unsqueeze(0);
  const auto pairs = 0.5 * (t.sum(1).pow(2) - t.pow(2).sum(1));
  const auto expected = x.matmul(layer->lin->weight.t()) + layer->lin->bias + pairs;
  EXPECT_TRUE(torch::allclose(layer(x), expected, 1e-5, 1e-6));
}

class MLPCheckpoint : public vandel::testing::TempDirTest {};

TEST_F(MLPCheckpoint, FeatureWeightRowSurvivesSaveAndLoad) {
  const auto options = with([](MLPOptions& o) {
    o.n_in(4);
    o.layer_sizes({"6"});
    o.fm_layers({"0", "1"});
    o.x_weight(true);
  });
  torch::manual_seed(21);
  auto trained = mlp(options);
  const auto row = torch::tensor({{0.5f, 2.0f, -1.0f, 3.0f}});
  // Batch norm refuses a batch of one row in training mode, so the priming row goes through in
  // evaluation mode. This also leaves the running statistics untouched.
  trained->eval();
  trained->forward(row);  // primes the feature weights
  trained->train();
  torch::optim::SGD sgd(trained->parameters(), 0.1);
  // The steps move both the parameters and the running statistics away from their initial values,
  // so a load that missed either would show in the outputs.
  for (int step = 0; step < 3; ++step) {
    sgd.zero_grad();
    trained->forward(torch::randn({8, 4})).pow(2).mean().backward();
    sgd.step();
  }
  trained->eval();
  const auto path = file("tabular.pt");
  torch::save(trained, path);

  // Another seed gives the new model different starting weights, so equal outputs below can come
  // from the loaded state alone. Its feature weights are still empty when load fills them.
  torch::manual_seed(99);
  auto reloaded = mlp(options);
  torch::load(reloaded, path);
  reloaded->eval();
  EXPECT_TRUE(torch::equal(reloaded->named_buffers()["MLP.0.weight"], row));

  const auto batch = torch::randn({5, 4});
  EXPECT_TRUE(torch::equal(reloaded->forward(batch), trained->forward(batch)));
  // The first batch after the reload is scaled like any other, not taken as the row.
  EXPECT_TRUE(torch::equal(reloaded->named_buffers()["MLP.0.weight"], row));
  const auto next = torch::randn({2, 4});
  EXPECT_TRUE(torch::equal(reloaded->forward(next), trained->forward(next)));
}

TEST_F(MLPCheckpoint, LoadReplacesARowPrimedBeforehand) {
  const auto options = with([](MLPOptions& o) {
    o.n_in(3);
    o.x_weight(true);
    o.bn_input(false);
  });
  auto saved = mlp(options);
  saved->eval();
  saved->forward(torch::tensor({{1.0f, 2.0f, 3.0f}}));
  const auto path = file("primed.pt");
  torch::save(saved, path);

  auto other = mlp(options);
  other->eval();
  // This row of nines is in place before the load, which must replace it instead of keeping the
  // first row seen.
  other->forward(torch::tensor({{9.0f, 9.0f, 9.0f}}));
  torch::load(other, path);
  EXPECT_TRUE(torch::equal(other->named_buffers()["MLP.0.weight"], torch::tensor({{1.0f, 2.0f, 3.0f}})));
}

}  // namespace
