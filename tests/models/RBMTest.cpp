/*
 * Checks the RBM model and its parts: the basis functions, the RBI layer with fixed knots, the RBF
 * layer with learned centres, and the stack the model builds from its options. Cases start from
 * `with` or `defaults`, build a model through `rbm`, and read its structure back as child types,
 * registered names and widths. Numeric tests compare layer outputs with distances summed by hand.
 * Random draws are seeded where two models must start from equal weights, and the last test lists
 * the options that raise.
 */
#include "models/RBM.h"

#include "Expect.h"
#include "ModuleTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "models/ModelConfig.h"

namespace {

namespace nn = torch::nn;
using vandel::testing::child_names;
using vandel::testing::child_types;
using vandel::testing::same_state;
using vision::models::OptionError;
using vision::models::RBMImpl;
using vision::models::RBMOptions;
using Shape = std::vector<int64_t>;
using Tokens = std::vector<std::string>;
using Names = std::vector<std::string>;
using Widths = std::vector<std::pair<int64_t, int64_t>>;

// The trainer's defaults over 10 columns, without the input norm, changed per case.
template <typename F>
RBMOptions with(F change) {
  // The norm is switched off here so that element 0 of the stack is the radial layer; cases that
  // need the norm turn it on themselves and find that layer at index 1.
  auto o = RBMOptions(10).norm_first(false);
  change(o);
  return o;
}

RBMOptions defaults() {
  return with([](RBMOptions&) {});
}

std::shared_ptr<RBMImpl> rbm(const RBMOptions& o) { return std::make_shared<RBMImpl>(o); }

// (inputs, outputs) of each width-changing element: RBI (columns, knots), RBF and Linear.
Widths element_widths(const nn::Sequential& seq) {
  // Children that match none of the casts, such as the input norm, add no entry, so the list can
  // be shorter than the list of child types.
  Widths widths;
  for (const auto& child : seq->children()) {
    if (auto rbi = std::dynamic_pointer_cast<RBIImpl>(child)) {
      widths.emplace_back(rbi->in_features, rbi->num_centers);
    } else if (auto rbf = std::dynamic_pointer_cast<RBFImpl>(child)) {
      widths.emplace_back(rbf->in_features, rbf->out_features);
    } else if (auto linear = std::dynamic_pointer_cast<nn::LinearImpl>(child)) {
      widths.emplace_back(linear->options.in_features(), linear->options.out_features());
    }
  }
  return widths;
}

// Here r is the distance after scaling. The comparisons are exact and case-sensitive, and a name
// that matches none of them falls through to r itself.
double closed_form(const std::string& name, double r) {
  const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0);
  if (name == "Gaussian") return std::exp(-r * r);
  if (name == "Quadratic") return r * r;
  if (name == "InverseQuadradic") return 1.0 / (1.0 + r * r);
  if (name == "MultiQuadric") return std::sqrt(1.0 + r * r);
  if (name == "InverseMultiQuadric") return 1.0 / std::sqrt(1.0 + r * r);
  // Adding 1 inside the logarithm keeps the value finite at r = 0, where the product is 0.
  if (name == "Spline") return r * r * std::log(r + 1.0);
  if (name == "Poisson1") return (r - 1.0) * std::exp(-r);
  if (name == "Poisson2") return (r - 2.0) / 2.0 * r * std::exp(-r);
  if (name == "Matern32") return (1.0 + s3 * r) * std::exp(-s3 * r);
  if (name == "Matern52") return (1.0 + s5 * r + 5.0 / 3.0 * r * r) * std::exp(-s5 * r);
  return r;  // "Linear", and every name outside the table
}

TEST(BasisFunction, EachFunctionMatchesItsClosedForm) {
  const std::vector<double> radii{0.0, 0.25, 1.0, 1.7, 4.0};
  auto r = torch::tensor(std::vector<float>(radii.begin(), radii.end()));
  // The names at the end of the list check the fallback: "gaussian" and "InverseQuadratic" match
  // no table entry and must act like "Linear".
  for (const std::string name :
       {"Gaussian", "Linear", "Quadratic", "InverseQuadradic", "MultiQuadric", "InverseMultiQuadric", "Spline",
        "Poisson1", "Poisson2", "Matern32", "Matern52", "gaussian", "InverseQuadratic", ""}) {
    BasisFunction basis(name);
    // A copy goes in, so a basis that worked in place could not change the radii used for the next
    // name.
    const auto values = basis(r.clone());
    ASSERT_EQ(values.sizes(), r.sizes()) << name;
    for (size_t i = 0; i < radii.size(); ++i) {
      // The radius is rounded to float first because the basis sees float input. 1.7 has no exact
      // float value, and the double would add an error that is not the function's own.
      const double expected = closed_form(name, static_cast<float>(radii[i]));
      // The tolerance is absolute near zero and grows with the value: Quadratic at r = 4 gives 16,
      // so the bound is 2e-6 * 17 = 3.4e-5.
      EXPECT_NEAR(values[static_cast<int64_t>(i)].item<float>(), expected, 2e-6 * (1.0 + std::abs(expected)))
          << name << " at r = " << radii[i];
    }
  }
}

TEST(BasisFunction, KnownValues) {
  struct Case {
    const char* name;
    float r;
    double value;
  };
  // At r = 0 the exponentials are 1, so Poisson1 gives (0 - 1) * 1 = -1 and Poisson2 gives 0
  // through its factor r. The last case is the fallback, which returns 2 for r = 2.
  for (const auto& c :
       {Case{"Gaussian", 0, 1}, Case{"Linear", 0, 0}, Case{"InverseQuadradic", 0, 1}, Case{"MultiQuadric", 0, 1},
        Case{"Spline", 0, 0}, Case{"Poisson1", 0, -1}, Case{"Poisson2", 0, 0}, Case{"Matern32", 0, 1},
        Case{"Matern52", 0, 1}, Case{"InverseQuadradic", 1, 0.5}, Case{"MultiQuadric", 1, std::sqrt(2.0)},
        Case{"Poisson1", 1, 0}, Case{"Gaussian", 2, std::exp(-4.0)}, Case{"gaussian", 2, 2}}) {
    BasisFunction basis(c.name);
    EXPECT_NEAR(basis(torch::tensor({c.r})).item<float>(), c.value, 1e-6) << c.name << " at " << c.r;
  }
  // Element-wise over any shape.
  BasisFunction gaussian("Gaussian");
  EXPECT_EQ(gaussian(torch::zeros({2, 3, 4})).sizes().vec(), (Shape{2, 3, 4}));
}

TEST(RBM, StructureFollowsTheLayoutAndTheSizeTokens) {
  struct Case {
    const char* label;
    RBMOptions options;
    Names types;
    Widths widths;
  };
  // Seven rows of ten columns: the row count becomes the output width of the RBI layer, and the
  // column count has to equal the model's inputs.
  const auto seven_knots = torch::randn({7, 10});
  const Case cases[] = {
      {"learned centres, no size tokens", defaults(), {"RBF", "Linear"}, {{10, 16}, {16, 16}}},
      {"learned centres with the input norm",
       with([](RBMOptions& o) { o.norm_first(true); }),
       {"BatchNorm1d", "RBF", "Linear"},
       {{10, 16}, {16, 16}}},
      {"fixed centres, no size tokens",
       with([&](RBMOptions& o) {
         o.centers(seven_knots);
         o.use_centers(true);
       }),
       {"RBI", "Linear"},
       {{10, 7}, {7, 16}}},
      {"fractions of the width entering each layer",
       with([](RBMOptions& o) {
         // A fraction is taken of the width entering the layer and truncated: 10 * 0.5 = 5, then 5
         // * 0.5 = 2.5 gives 2. The closing layer goes to the default 16 outputs.
         o.layer_sizes({"0.5", "0.5"});
       }),
       {"RBF", "Linear", "RBF", "Linear", "RBF", "Linear"},
       {{10, 5}, {5, 5}, {5, 2}, {2, 2}, {2, 16}, {16, 16}}},
      {"fractions and an output count below one",
       with([](RBMOptions& o) {
         // 10 * 0.05 = 0.5 would truncate to 0, so the width is raised to 1. The output count of 0
         // is raised in the same way.
         o.layer_sizes({"0.05", "0.01"});
         o.out_features(0);
       }),
       {"RBF", "Linear", "RBF", "Linear", "RBF", "Linear"},
       {{10, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"fixed centres, norm and size tokens",
       with([&](RBMOptions& o) {
         o.centers(seven_knots);
         o.use_centers(true);
         o.norm_first(true);
         // With fixed knots the fraction applies to the knot count, not to the columns: 7 * 0.5 =
         // 3.5 gives 3. Only the first layer is radial; the later ones are plain Linear layers.
         o.layer_sizes({"0.5", "3"});
         o.out_features(2);
       }),
       {"BatchNorm1d", "RBI", "Linear", "Linear", "Linear"},
       {{10, 7}, {7, 3}, {3, 3}, {3, 2}}},
      {"knots passed but not used",
       with([&](RBMOptions& o) { o.centers(seven_knots); }),
       {"RBF", "Linear"},
       {{10, 16}, {16, 16}}},
  };
  for (const auto& c : cases) {
    auto model = rbm(c.options);
    EXPECT_EQ(model->error_text, "None") << c.label;
    // One layer per size token plus the closing layer that leads to the outputs.
    EXPECT_EQ(model->num_layers, static_cast<int32_t>(c.options.layer_sizes().size() + 1)) << c.label;
    EXPECT_EQ(child_names(*model), Names{"RBM"}) << c.label;
    EXPECT_EQ(child_types(*model->seq), c.types) << c.label;
    EXPECT_EQ(element_widths(model->seq), c.widths) << c.label;
    // The models are still in training mode, where a batch norm needs more than one row, hence a
    // batch of five.
    EXPECT_EQ(model->forward(torch::randn({5, 10})).sizes().vec(),
              (Shape{5, std::max<int64_t>(c.options.out_features(), 1)}))
        << c.label;
  }
}

TEST(RBM, RegisteredNamesAndShapes) {
  auto learned = rbm(with([](RBMOptions& o) {
    o.in_features(4);
    o.layer_sizes({"3"});
    o.out_features(2);
    o.norm_first(true);
  }));
  const auto params = learned->named_parameters();
  // The numbers are positions in the sequence. The norm holds position 0 but has no affine
  // parameters, so the first trained tensors carry index 1. Changing the order of the elements
  // would change these names.
  EXPECT_EQ(params.keys(), (Names{"RBM.1.centers", "RBM.1.sigmas", "RBM.2.weight", "RBM.2.bias", "RBM.3.centers",
                                  "RBM.3.sigmas", "RBM.4.weight", "RBM.4.bias"}));
  // Centres are stored as (outputs, inputs), one row per centre, with one scale per centre.
  EXPECT_EQ(params["RBM.1.centers"].sizes().vec(), (Shape{3, 4}));
  EXPECT_EQ(params["RBM.1.sigmas"].sizes().vec(), (Shape{3}));
  EXPECT_TRUE(torch::equal(params["RBM.1.sigmas"], torch::ones({3})));
  EXPECT_EQ(params["RBM.3.centers"].sizes().vec(), (Shape{2, 3}));
  EXPECT_EQ(params["RBM.4.weight"].sizes().vec(), (Shape{2, 2}));
  EXPECT_EQ(learned->named_buffers().keys(),
            (Names{"RBM.0.running_mean", "RBM.0.running_var", "RBM.0.num_batches_tracked"}));
  EXPECT_FALSE(learned->seq[0]->as<nn::BatchNorm1d>()->options.affine());

  // The knots are neither trained nor saved: only the one shared scale is.
  auto fixed = rbm(with([](RBMOptions& o) {
    o.in_features(4);
    o.centers(torch::randn({6, 4}));
    o.use_centers(true);
    o.out_features(3);
  }));
  // Without the norm the RBI layer sits at position 0. Its scale has a single element however many
  // knots there are.
  EXPECT_EQ(fixed->named_parameters().keys(), (Names{"RBM.0.sigmas", "RBM.1.weight", "RBM.1.bias"}));
  EXPECT_EQ(fixed->named_parameters()["RBM.0.sigmas"].sizes().vec(), Shape{1});
  EXPECT_TRUE(fixed->named_buffers().is_empty());
}

TEST(RBM, DistancesSumOverColumnsForKnotsAndAverageForLearnedCentres) {
  const auto x = torch::tensor({{2.0f, 0.0f, 0.0f, 0.0f}});
  // The squared differences sum to 4. The RBI layer takes sqrt(4) = 2, while the RBF layer below
  // divides by the 4 columns first and gets sqrt(4 / 4) = 1.
  RBI knots(torch::zeros({1, 4}), "Linear");
  EXPECT_FLOAT_EQ(knots(x).item<float>(), 2.0f);
  RBF learned(4, 1, "Linear");
  {
    // Writing in place to a leaf that requires gradients raises in libtorch unless gradient
    // recording is off.
    torch::NoGradGuard no_grad;
    learned->centers.zero_();
  }
  EXPECT_FLOAT_EQ(learned(x).item<float>(), 1.0f);

  // Several rows, centres and scales against distances summed by hand.
  torch::manual_seed(2);
  const auto rows = torch::randn({3, 5});
  const auto centres = torch::randn({4, 5});
  const auto scales = torch::tensor({0.5f, 1.0f, 2.0f, 3.0f});
  RBI fixed(centres.clone(), "Gaussian");
  RBF unit(5, 4, "Gaussian");
  {
    torch::NoGradGuard no_grad;
    fixed->sigmas.fill_(0.7f);
    unit->centers.copy_(centres);
    unit->sigmas.copy_(scales);
  }
  const auto a = fixed(rows), b = unit(rows);
  ASSERT_EQ(a.sizes().vec(), (Shape{3, 4}));
  ASSERT_EQ(b.sizes().vec(), (Shape{3, 4}));
  for (int64_t i = 0; i < 3; ++i) {
    for (int64_t k = 0; k < 4; ++k) {
      double sum = 0;
      for (int64_t j = 0; j < 5; ++j) sum += std::pow(rows[i][j].item<double>() - centres[k][j].item<double>(), 2);
      // The scale multiplies the distance: one shared 0.7 for the knots, and scale k for learned
      // centre k. Only the learned layer divides the sum by the 5 columns.
      const double r_fixed = 0.7 * std::sqrt(sum), r_unit = scales[k].item<double>() * std::sqrt(sum / 5);
      EXPECT_NEAR(a[i][k].item<float>(), std::exp(-r_fixed * r_fixed), 1e-5) << i << "," << k;
      EXPECT_NEAR(b[i][k].item<float>(), std::exp(-r_unit * r_unit), 1e-5) << i << "," << k;
    }
  }
}

TEST(RBM, KnotsAreStandardisedByTheirOwnColumnsWithTheInputNorm) {
  torch::manual_seed(4);
  // Columns of very different spread, one of them nearly constant.
  auto knots = torch::randn({8, 3}) * torch::tensor({{1.0f, 20.0f, 0.001f}}) + torch::tensor({{5.0f, -3.0f, 1.0f}});
  // Kept aside because `knots` itself is overwritten further down.
  const auto passed = knots.clone();
  auto model = rbm(with([&](RBMOptions& o) {
    o.in_features(3);
    o.centers(knots);
    o.use_centers(true);
    o.norm_first(true);
  }));
  // Element 0 is the input norm, so the RBI layer is at index 1. The handle refers to the layer's
  // own tensor, so a later change there would show in `inside`.
  const auto inside = model->seq[1]->as<RBIImpl>()->centers;
  for (int64_t j = 0; j < 3; ++j) {
    const auto column = passed.select(1, j).to(torch::kDouble);
    // The variance divides by the row count, not by one less, and double precision keeps the mean
    // of the nearly constant column accurate.
    const double v = (column - column.mean()).pow(2).mean().item<double>();
    const auto standardised = inside.select(1, j).to(torch::kDouble);
    EXPECT_NEAR(standardised.mean().item<double>(), 0.0, 1e-4) << j;
    // Adding 1e-5 under the root leaves a variance of v / (v + 1e-5), not 1. For the narrow column
    // v is near 1e-6, which gives about 0.09; for the wide one the ratio is almost 1.
    EXPECT_NEAR((standardised - standardised.mean()).pow(2).mean().item<double>(), v / (v + 1e-5), 1e-4) << j;
  }
  // The model's own member holds the knots as passed; only the layer's copy is standardised.
  EXPECT_TRUE(torch::equal(model->centers, passed));

  // The model keeps copies: the caller's array may change or go away.
  knots.fill_(100.0f);
  EXPECT_TRUE(torch::equal(model->centers, passed));
  // With 8 rows a standardised value cannot exceed sqrt(7), about 2.6, so a bound of 10 is ample
  // and still shows that the 100s did not get in.
  EXPECT_LT(inside.abs().max().item<float>(), 10.0f);

  // Without the input norm the layer measures from the knots as passed.
  auto raw = rbm(with([&](RBMOptions& o) {
    o.in_features(3);
    o.centers(passed);
    o.use_centers(true);
  }));
  EXPECT_TRUE(torch::equal(raw->seq[0]->as<RBIImpl>()->centers, passed));
}

TEST(RBM, PositionalArgumentsBuildWhatTheirOptionsBuild) {
  const auto knots = torch::randn({6, 4});
  const auto options = RBMOptions(4)
                           .centers(knots)
                           .use_centers(true)
                           .basis("Matern32")
                           .layer_sizes({"0.5", "3"})
                           .out_features(2)
                           .norm_first(true)
                           .device("cpu");
  // Seeding right before both constructions makes the random initial weights equal, which the
  // comparison of states relies on.
  torch::manual_seed(9);
  const auto expected = rbm(options);
  torch::manual_seed(9);
  const auto model = std::make_shared<RBMImpl>(4, knots, true, "Matern32", Tokens{"0.5", "3"}, 2, true, "cpu");
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(model->in_features, 4);
  EXPECT_TRUE(torch::equal(model->centers, knots));
  EXPECT_TRUE(model->use_centers);
  EXPECT_EQ(model->basis, "Matern32");
  EXPECT_EQ(model->layer_sizes, options.layer_sizes());
  EXPECT_EQ(model->out_features, 2);
  EXPECT_TRUE(model->norm_first);
  EXPECT_EQ(model->device, "cpu");
  EXPECT_EQ(child_types(*model->seq), child_types(*expected->seq));
  // The 6 knots fix the first width, 6 * 0.5 = 3 follows, then the token 3 and the 2 outputs.
  EXPECT_EQ(element_widths(model->seq), (Widths{{4, 6}, {6, 3}, {3, 3}, {3, 2}}));
  EXPECT_TRUE(same_state(*model, *expected));
  const auto x = torch::randn({3, 4});
  // In evaluation the input norms use their running statistics, just shown to be equal, and do not
  // update them.
  model->eval();
  expected->eval();
  EXPECT_TRUE(torch::equal(model->forward(x), expected->forward(x)));
}

TEST(RBM, RefusalsRaise) {
  EXPECT_THROW(rbm(with([](RBMOptions& o) { o.layer_sizes({"many"}); })), std::invalid_argument);
  // The bad token comes second, after a valid "4", so the check has to cover later tokens too. The
  // message repeats the token as written: "0.0", not 0.
  for (const char* token : {"0", "-5", "0.0"}) {
    EXPECT_THROWS_WITH(rbm(with([&](RBMOptions& o) {
                         o.layer_sizes({"4", token});
                       })),
                       OptionError,
                       std::string("RBM Layer Sizes must be integers >= 1 or fractions above 0, got ") + token);
  }
  EXPECT_THROW(rbm(with([](RBMOptions& o) { o.use_centers(true); })), std::invalid_argument);
  // Nine columns against ten inputs: the knots must have one column per input feature.
  EXPECT_THROW(rbm(with([](RBMOptions& o) {
                 o.use_centers(true);
                 o.centers(torch::randn({5, 9}));
               })),
               std::invalid_argument);
  // The knots are valid here, so the device string is the only thing left to refuse.
  EXPECT_THROW(rbm(with([](RBMOptions& o) {
                 o.use_centers(true);
                 o.centers(torch::randn({5, 10}));
                 o.device("gpu:x");
               })),
               c10::Error);
  EXPECT_THROW(rbm(with([](RBMOptions& o) {
                 o.use_centers(true);
                 o.norm_first(true);
                 o.centers(torch::randn({1, 10}));  // no column statistics from one row
               })),
               c10::Error);
}

}  // namespace
