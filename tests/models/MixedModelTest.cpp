/*
 * Checks MixedModelImpl, a linear mixed model fitted by REML, against a dense reference computed
 * in double precision. The model has a primal and a dual form, chosen from the number of training
 * rows, subjects and random columns and from the covariance name, and both must give the same
 * results. A fit runs initialize, batch_init and reml_loss, then forward for predictions;
 * reml_loss fills beta and effects, which average over calls until the next initialize. The
 * helpers build synthetic rows and solve the same model by plain matrix inversion, so the expected
 * values do not rest on the code under test.
 */
#include "models/MixedModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Expect.h"

namespace {

using vision::models::MixedModelImpl;
using vision::models::MixedModelOptions;
using Names = std::vector<std::string>;

// A train of 0 leaves no rows per subject and so gives the dual form. The tests use this to run
// one layout in either form.
std::shared_ptr<MixedModelImpl> mixed(int64_t input_size, int64_t fixed, int64_t subjects, int64_t train,
                                      bool norm_first = false, const std::string& activation = "None",
                                      const std::string& covariance = "DotProduct") {
  return std::make_shared<MixedModelImpl>(input_size, fixed, subjects, train, norm_first, activation, covariance,
                                          "cpu");
}

void set_s2g(MixedModelImpl& model, double value) {
  // s2g is a leaf that requires gradients, so it can be filled in place just while recording is
  // off. Filling keeps the same tensor, which an optimizer may already hold.
  torch::NoGradGuard no_grad;
  model.s2g.fill_(value);
}

TEST(MixedModel, FormSizesAndRegisteredNames) {
  struct Case {
    // The expected p is the fixed columns plus an intercept. q is the remaining inputs, plus one
    // intercept if there are subjects, and s is at least 1. With 5 inputs, 2 fixed and 10 subjects
    // this gives p = 3, q = 3 + 1 = 4 and s = 10.
    int64_t input_size, fixed, subjects, train;
    bool norm_first;
    std::string activation, covariance;
    bool primal;
    int64_t p, q, s;
    Names parameters;
    Names children;
  };
  // The primal form needs more rows per subject than random columns and the exact name
  // "DotProduct". The lowercase spelling therefore gets the dual form despite 10 rows per subject.
  // The primal cases also register neither zcenter and zscale nor an activation, even when those
  // were asked for.
  const Case cases[] = {
      // 4 random columns (3 covariates and the subject intercept) below 100 / 10 rows per subject.
      {5, 2, 10, 100, true, "ReLU", "DotProduct", true, 3, 4, 10, {"s2g"}, {}},
      // 100 / 30 = 3 rows per subject: not more than 4 columns.
      {5, 2, 30, 100, true, "ReLU", "DotProduct", false, 3, 4, 30, {"s2g", "zcenter", "zscale"}, {"ReLU"}},
      {5, 2, 10, 100, false, "PReLU", "Gaussian", false, 3, 4, 10, {"s2g", "PReLU.PReLU.0.weight"}, {"PReLU"}},
      {5, 2, 10, 100, false, "None", "dotproduct", false, 3, 4, 10, {"s2g"}, {}},
      // No subjects: no intercept column in Z, one block.
      {5, 2, 0, 100, false, "None", "DotProduct", true, 3, 3, 1, {"s2g"}, {}},
      // A random intercept per subject alone.
      {3, 3, 4, 100, false, "None", "DotProduct", true, 4, 1, 4, {"s2g"}, {}},
      {3, 0, 0, 100, false, "None", "DotProduct", true, 1, 3, 1, {"s2g"}, {}},
  };
  for (const auto& c : cases) {
    const auto model = mixed(c.input_size, c.fixed, c.subjects, c.train, c.norm_first, c.activation, c.covariance);
    SCOPED_TRACE(std::to_string(c.subjects) + " subjects, " + c.covariance + ", " + c.activation);
    EXPECT_EQ(model->error_text, "None");
    EXPECT_EQ(model->primal, c.primal);
    EXPECT_EQ(model->n_fixed, c.p);
    EXPECT_EQ(model->n_random, c.q);
    EXPECT_EQ(model->n_subjects, c.s);
    EXPECT_EQ(model->named_parameters().keys(), c.parameters);
    EXPECT_EQ(model->named_children().keys(), c.children);
    EXPECT_EQ(static_cast<bool>(model->activation_module), !c.children.empty());
  }
}

// The options' defaults are the trainer's: no fixed effects, no subjects, no training rows (so
// the row-space form, which standardises and activates), "ReLU", the dot product, the CPU.
TEST(MixedModel, OptionsDefaultToTheTrainersSettings) {
  const auto model = std::make_shared<MixedModelImpl>(MixedModelOptions(3));
  EXPECT_EQ(model->error_text, "None");
  EXPECT_EQ(model->input_size, 3);
  EXPECT_EQ(model->fixed_effects, 0);
  EXPECT_EQ(model->num_subjects, 0);
  EXPECT_EQ(model->num_train, 0);
  EXPECT_FALSE(model->primal);
  EXPECT_TRUE(model->norm_first);
  EXPECT_EQ(model->activation, "ReLU");
  EXPECT_EQ(model->covariance, "DotProduct");
  EXPECT_EQ(model->device, "cpu");
  EXPECT_EQ(model->named_parameters().keys(), (Names{"s2g", "zcenter", "zscale"}));
  EXPECT_EQ(model->named_children().keys(), Names{"ReLU"});
}

TEST(MixedModel, PositionalArgumentsBuildWhatTheirOptionsBuild) {
  struct Case {
    MixedModelOptions options;
    Names parameters;
  };
  // The first case has 100 / 10 = 10 rows per subject against 4 columns and so is primal: PReLU is
  // named but adds no parameter. The second leaves num_train at 0 and is dual, so the
  // standardisation and the PReLU weight appear as well.
  const Case cases[] = {
      {MixedModelOptions(5).fixed_effects(2).num_subjects(10).num_train(100).activation("PReLU"), {"s2g"}},
      {MixedModelOptions(5)
           .fixed_effects(1)
           .num_subjects(4)
           .norm_first(true)
           .activation("PReLU")
           .covariance("Gaussian")
           .device("cpu"),
       {"s2g", "zcenter", "zscale", "PReLU.PReLU.0.weight"}},
  };
  for (const auto& c : cases) {
    const auto& o = c.options;
    const auto expected = std::make_shared<MixedModelImpl>(o);
    const auto model =
        std::make_shared<MixedModelImpl>(o.input_size(), o.fixed_effects(), o.num_subjects(), o.num_train(),
                                         o.norm_first(), o.activation(), o.covariance(), o.device());
    SCOPED_TRACE(o.covariance());
    EXPECT_EQ(model->error_text, "None");
    EXPECT_EQ(model->input_size, o.input_size());
    EXPECT_EQ(model->fixed_effects, o.fixed_effects());
    EXPECT_EQ(model->num_subjects, o.num_subjects());
    EXPECT_EQ(model->num_train, o.num_train());
    EXPECT_EQ(model->covariance, o.covariance());
    EXPECT_EQ(model->primal, expected->primal);
    // These two are compared between the models and not with the options, so the check is that
    // both constructors settle on the same values.
    EXPECT_EQ(model->norm_first, expected->norm_first);
    EXPECT_EQ(model->activation, expected->activation);
    EXPECT_EQ(model->named_parameters().keys(), c.parameters);
    EXPECT_EQ(expected->named_parameters().keys(), c.parameters);
  }
}

TEST(MixedModel, RefusesModelsItCannotFit) {
  // A refused model is still constructed and reports through error_text, so callers have to read
  // it before fitting. With 3 fixed columns of 3 inputs a subject intercept would be the one
  // random column left, hence the refusal without subjects; 4 of 3 is refused even with them.
  struct Case {
    int64_t input_size, fixed, subjects;
    std::string activation;
    std::string error;
  };
  const Case cases[] = {
      {3, 3, 0, "None",
       "MixedModel needs at least one random-effect column, got Input Size 3 and Fixed Effects 3 "
       "without subjects"},
      {3, 4, 5, "None",
       "MixedModel needs at least one random-effect column, got Input Size 3 and Fixed Effects 4 "
       "with subjects"},
      {3, -1, 0, "None", "MixedModel Fixed Effects must be >= 0, got -1"},
      {3, 1, -2, "None", "MixedModel Num Subjects must be >= 0, got -2"},
      {3, 1, 0, "relu", "Unknown activation function relu"},
  };
  for (const auto& c : cases) {
    // Dual form (no training rows), where the activation is used.
    EXPECT_EQ(mixed(c.input_size, c.fixed, c.subjects, 0, false, c.activation)->error_text, c.error);
  }
  // The primal form uses no activation, so its name is not looked at.
  EXPECT_EQ(mixed(3, 1, 0, 100, false, "relu")->error_text, "None");
}

// ---------------------------------------------------------------------------------------------
// Dense reference in double precision, built from the textbook definitions and nothing of the
// model: V = I + s2g K over all n rows (K block-diagonal by subject: Z_a . Z_b / kernel_scale
// for the dot product, exp(-|Z_a - Z_b|^2 / kernel_scale) for the Gaussian kernel), the REML
// criterion log|V| + log|X^T V^-1 X| + (n - p) log(y^T P y) with
// P = V^-1 - V^-1 X (X^T V^-1 X)^-1 X^T V^-1, the GLS fixed effects, and for the dot product
// the random effects from Henderson's mixed-model equations with G = (s2g / kernel_scale) I.

struct Layout {
  // Columns 0 to fixed - 1 are fixed covariates and the rest up to input_size are random ones.
  // With subjects, one more column at index input_size holds the id.
  int64_t input_size;
  int64_t fixed;
  int64_t subjects;  // 0: none
};

// For the Gaussian kernel u stays undefined, since that reference yields fitted values without
// separate effects per column.
struct Reference {
  double reml = 0;
  at::Tensor beta;    // p x 1
  at::Tensor u;       // q x S, dot product only
  at::Tensor fitted;  // n x 1
};

// The intercept comes first, ahead of the covariates, and is the whole design when there are no
// fixed columns.
at::Tensor fixed_of(const at::Tensor& x, const Layout& l) {
  const auto ones = torch::ones({x.size(0), 1}, torch::kDouble);
  return l.fixed > 0 ? torch::cat({ones, x.slice(1, 0, l.fixed)}, 1) : ones;
}

// With subjects the first column is the intercept of the subject. If all inputs are fixed, this
// intercept is all that remains, which makes sense only for a layout with subjects.
at::Tensor random_of(const at::Tensor& x, const Layout& l) {
  const auto ones = torch::ones({x.size(0), 1}, torch::kDouble);
  if (l.fixed == l.input_size) return ones;
  const auto cols = x.slice(1, l.fixed, l.input_size);
  return l.subjects > 0 ? torch::cat({ones, cols}, 1) : cols;
}

// Inverts the full n x n matrix V, which is slow but leaves little room for error. The kernel is
// divided by S * q: for the layout 3, 2, 5 there are q = 2 random columns and S = 5 subjects, so
// the scale is 10.
Reference dense_reference(const at::Tensor& x, const at::Tensor& y, const Layout& l, bool gaussian, double s2g) {
  const auto X = fixed_of(x, l);
  const auto Z = random_of(x, l);
  const int64_t n = x.size(0), p = X.size(1), q = Z.size(1), S = std::max<int64_t>(l.subjects, 1);
  const double scale = static_cast<double>(S * q);
  auto K = gaussian ? torch::exp(-(Z.unsqueeze(1) - Z.unsqueeze(0)).pow(2).sum(2) / scale) : Z.mm(Z.t()) / scale;
  if (l.subjects > 0) {
    const auto id = x.select(1, l.input_size);
    // Rows of different subjects are independent, so their kernel entries are set to zero. This
    // gives the block-diagonal K whatever the order of the rows.
    K = K * (id.unsqueeze(1) == id.unsqueeze(0)).to(torch::kDouble);
  }
  const auto V = torch::eye(n, torch::kDouble) + s2g * K;
  const auto Vi = torch::inverse(V);
  const auto A = X.t().mm(Vi).mm(X);
  const auto Ai = torch::inverse(A);
  const auto P = Vi - Vi.mm(X).mm(Ai).mm(X.t()).mm(Vi);
  Reference r;
  r.reml = torch::logdet(V).item<double>() + torch::logdet(A).item<double>() +
           static_cast<double>(n - p) * std::log(y.t().mm(P).mm(y).item<double>());
  r.beta = Ai.mm(X.t()).mm(Vi).mm(y);
  if (gaussian) {
    // The random part is predicted through the kernel, as s2g K V^-1 times the residual of the
    // fixed part, because this kernel has no finite design to solve for.
    r.fitted = X.mm(r.beta) + s2g * K.mm(Vi).mm(y - X.mm(r.beta));
    return r;
  }
  // Henderson: [X'X X'W; W'X W'W + G^-1] [beta; u] = [X'y; W'y], W the n x (S q) design that
  // puts each row's Z in its subject's block of columns.
  auto W = torch::zeros({n, S * q}, torch::kDouble);
  // W[a] is a view, so copy_ writes into W itself. A row of subject 2 with q = 2 fills columns 4
  // and 5 and leaves the rest zero.
  for (int64_t a = 0; a < n; ++a) {
    const auto s = l.subjects > 0 ? static_cast<int64_t>(x[a][l.input_size].item<double>()) : 0;
    W[a].slice(0, s * q, s * q + q).copy_(Z[a]);
  }
  const auto C = torch::cat({X, W}, 1);
  auto lhs = C.t().mm(C);
  // Adds the inverse of G to the random block of the matrix, through a view. With a scale of 10
  // and s2g = 2.5 the diagonal grows by 4. The division needs s2g above zero.
  lhs.slice(0, p).slice(1, p) += torch::eye(S * q, torch::kDouble) * (scale / s2g);
  const auto solution = torch::linalg_solve(lhs, C.t().mm(y));
  // Two separate derivations must give the same fixed effects, so a mistake in the reference shows
  // up here before the model is judged by it.
  EXPECT_TRUE(torch::allclose(solution.slice(0, 0, p), r.beta, 1e-8, 1e-10)) << "GLS and Henderson disagree";
  // The solution lists q effects for one subject after another. Reshaping to S x q and transposing
  // yields one column per subject, the layout of the model's effects.
  r.u = solution.slice(0, p).reshape({S, q}).t();
  r.fitted = C.mm(solution);
  return r;
}

// n rows: fixed covariates, random covariates and ids 0, 1, 2, 4 of 5 subjects (3 absent), with
// a response of known fixed and subject effects plus noise.
struct Data {
  at::Tensor x;  // double
  at::Tensor y;  // double
};

Data make_data(const Layout& l, int64_t n, uint64_t seed) {
  // The local generator makes the data depend on the arguments alone, not on what else has drawn
  // random numbers.
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed);
  const int64_t columns = l.input_size + (l.subjects > 0 ? 1 : 0);
  auto x = at::randn({n, columns}, gen, torch::kDouble);
  at::Tensor effect = torch::zeros({n, 1}, torch::kDouble);
  if (l.subjects > 0) {
    const int64_t ids[] = {0, 1, 2, 4};
    // The ids are interleaved and not sorted: rows 0 to 5 get 0, 4, 2, 1, 0, 0. A model that took
    // the rows of a subject to be adjacent would fail. The assignment writes through the indexed
    // view over the random value first drawn there.
    for (int64_t a = 0; a < n; ++a) x[a][l.input_size] = static_cast<double>(ids[(a * 7 + a / 5) % 4]);
    const auto per_subject = at::randn({l.subjects, 1}, gen, torch::kDouble) * 1.5;
    effect = per_subject.index_select(0, x.select(1, l.input_size).to(torch::kLong));
  }
  const auto X = fixed_of(x, l);
  const auto beta = torch::arange(1, X.size(1) + 1, torch::kDouble).unsqueeze(1) * 0.7;
  const auto slope = random_of(x, l).sum(1, true) * 0.8;
  const auto y = X.mm(beta) + effect + slope * at::randn({n, 1}, gen, torch::kDouble) +
                 0.5 * at::randn({n, 1}, gen, torch::kDouble);
  return {x, y};
}

// Central difference of the reference criterion in s2g.
double reference_slope(const Data& d, const Layout& l, bool gaussian, double s2g) {
  // The step shrinks with s2g, so s2g - h stays positive, as the division by s2g in the reference
  // requires.
  const double h = 1e-5 * s2g;
  return (dense_reference(d.x, d.y, l, gaussian, s2g + h).reml - dense_reference(d.x, d.y, l, gaussian, s2g - h).reml) /
         (2 * h);
}

// The tolerance is relative to the largest expected entry but at least absolute: with a largest
// entry of 5, 2e-4 allows an error of 1e-3, and with entries below 1 it allows 2e-4. The shape
// check comes first because broadcasting could hide a mismatch.
void expect_close(const at::Tensor& got, const at::Tensor& expected, double tolerance, const std::string& what) {
  ASSERT_EQ(got.sizes(), expected.sizes()) << what;
  const double scale = std::max(1.0, expected.abs().max().item<double>());
  EXPECT_LT((got.to(torch::kDouble) - expected).abs().max().item<double>(), tolerance * scale) << what;
}

struct FormCase {
  std::string name;
  Layout layout;
  bool primal;
  std::string covariance;
};

// The name "Linear" stands for a covariance that is neither of the known two: it must run in the
// dual form and behave like the dot product.
const FormCase kForms[] = {
    {"primal, subjects", {3, 2, 5}, true, "DotProduct"},
    {"dual, subjects", {3, 2, 5}, false, "DotProduct"},
    {"primal, no subjects", {3, 1, 0}, true, "DotProduct"},
    {"dual, no subjects", {3, 1, 0}, false, "DotProduct"},
    {"primal, random intercept", {2, 2, 5}, true, "DotProduct"},
    {"dual, other name", {3, 2, 5}, false, "Linear"},
    {"dual Gaussian, subjects", {3, 2, 5}, false, "Gaussian"},
    {"dual Gaussian, no subjects", {3, 1, 0}, false, "Gaussian"},
};

// 24 rows over 5 subjects are more than 4 each, above the 1 or 2 random columns used here, so
// passing kRows as the training size selects the primal form. More columns or subjects could tip a
// case into the dual one.
constexpr int64_t kRows = 24;

TEST(MixedModelReml, EqualsTheDenseReferenceInEveryForm) {
  for (const auto& form : kForms) {
    const auto d = make_data(form.layout, kRows, 11);
    const bool gaussian = form.covariance == "Gaussian";
    for (const double s2g : {0.3, 2.5, 17.0}) {
      SCOPED_TRACE(form.name + ", s2g " + std::to_string(s2g));
      const auto& l = form.layout;
      // The data are double but the model gets single precision, hence tolerances near 2e-4
      // against a reference that is far more exact.
      auto model = mixed(l.input_size, l.fixed, l.subjects, form.primal ? kRows : 0, false, "None", form.covariance);
      ASSERT_EQ(model->primal, form.primal);
      set_s2g(*model, s2g);
      model->initialize();
      model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
      const auto loss = model->reml_loss();
      const auto ref = dense_reference(d.x, d.y, l, gaussian, s2g);

      ASSERT_EQ(loss.sizes(), (c10::IntArrayRef{1, 1}));
      EXPECT_NEAR(loss.item<double>(), ref.reml, 2e-4 * std::abs(ref.reml) + 1e-3);
      expect_close(model->beta, ref.beta, 2e-4, "fixed effects");
      const auto fitted = model->forward(d.x.to(torch::kFloat));
      // For the Gaussian kernel with subjects the loss, the fixed effects and the gradient are
      // compared, but not the fitted values.
      if (!(gaussian && l.subjects > 0)) expect_close(fitted, ref.fitted, 2e-4, "fitted values");
      if (!gaussian) {
        expect_close(model->effects, ref.u, 2e-4, "random effects");
        // Subject 3 has no rows, so nothing but the prior informs its effects, and their estimate
        // is exactly zero.
        if (l.subjects > 0) {
          EXPECT_EQ(model->effects.select(1, 3).abs().max().item<float>(), 0.0f) << "subject 3";
        }
      } else if (l.subjects == 0) {
        // Without a finite design the Gaussian form keeps one coefficient per training row instead
        // of one per random column.
        EXPECT_EQ(model->effects.sizes(), (c10::IntArrayRef{kRows, 1}));
      }

      loss.sum().backward();
      // The gradient from backward is held against a numerical slope of the reference, so an error
      // in the derivative shows even where the loss itself is right.
      const double slope = reference_slope(d, l, gaussian, s2g);
      EXPECT_NEAR(model->s2g.grad().item<double>(), slope, 2e-3 * std::abs(slope) + 2e-3);
    }
  }
}

TEST(MixedModelReml, PrimalAndDualAgreeOnTheSameData) {
  for (const Layout l : {Layout{3, 2, 5}, Layout{3, 1, 0}, Layout{2, 2, 5}}) {
    const auto d = make_data(l, kRows, 5);
    for (const double s2g : {0.05, 1.0, 40.0}) {
      SCOPED_TRACE(std::to_string(l.subjects) + " subjects, s2g " + std::to_string(s2g));
      // The layout and data are equal and just the training size differs, which puts the primal
      // model first and the dual one second. The asserts on primal below keep the comparison from
      // passing with two models of the same form.
      std::vector<std::shared_ptr<MixedModelImpl>> models{mixed(l.input_size, l.fixed, l.subjects, kRows),
                                                          mixed(l.input_size, l.fixed, l.subjects, 0)};
      std::vector<at::Tensor> losses, fitted;
      for (auto& model : models) {
        set_s2g(*model, s2g);
        model->initialize();
        model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
        losses.push_back(model->reml_loss().detach());
        fitted.push_back(model->forward(d.x.to(torch::kFloat)).detach());
      }
      ASSERT_TRUE(models[0]->primal);
      ASSERT_FALSE(models[1]->primal);
      EXPECT_NEAR(losses[0].item<double>(), losses[1].item<double>(), 1e-4 * std::abs(losses[1].item<double>()));
      expect_close(fitted[0], fitted[1].to(torch::kDouble), 1e-4, "fitted values");
      expect_close(models[0]->effects, models[1]->effects.to(torch::kDouble), 1e-4, "random effects");
    }
  }
}

TEST(MixedModelReml, EstimatesAverageOverCallsUntilInitialize) {
  const Layout l{3, 2, 5};
  const auto d = make_data(l, kRows, 3);
  auto model = mixed(l.input_size, l.fixed, l.subjects, kRows);
  model->initialize();
  model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
  set_s2g(*model, 0.5);
  // The returned loss is ignored here; the call is made for the estimates it adds at the current
  // s2g.
  model->reml_loss();
  set_s2g(*model, 8.0);
  model->reml_loss();
  const auto a = dense_reference(d.x, d.y, l, false, 0.5);
  const auto b = dense_reference(d.x, d.y, l, false, 8.0);
  expect_close(model->beta, (a.beta + b.beta) / 2, 2e-4, "mean fixed effects");
  expect_close(model->effects, (a.u + b.u) / 2, 2e-4, "mean random effects");
  // Both calls add their 24 rows to the count, giving 48 although the data were stored once.
  EXPECT_EQ(model->rows_seen, 2 * kRows);

  // initialize clears the estimates and the count but not the stored rows, so reml_loss can run
  // again without another batch_init. s2g also keeps its value of 8, hence the comparison with b
  // alone.
  model->initialize();
  EXPECT_EQ(model->rows_seen, 0);
  EXPECT_EQ(model->beta.abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(model->effects.sizes(), (c10::IntArrayRef{2, 5}));
  model->reml_loss();
  expect_close(model->beta, b.beta, 2e-4, "fixed effects after initialize");
}

// The standardisation and the activation shape the dual form's Z: the loss is the reference's
// on the prepared Z, whose parameters receive gradients.
TEST(MixedModel, ProjectionHoldsTheVarianceRatioAtOrAboveZero) {
  struct Case {
    double before, after;
  };
  for (const auto& c : {Case{-0.61, 0.0}, Case{-1e-7, 0.0}, Case{0.0, 0.0}, Case{0.3, 0.3}, Case{17.0, 17.0}}) {
    auto model = mixed(3, 2, 5, kRows);
    set_s2g(*model, c.before);
    // An unchanged address shows that the projection works in place. A replaced tensor would leave
    // the optimizer stepping one that the model no longer uses.
    const auto* storage = model->s2g.data_ptr<float>();
    model->project_variance();
    EXPECT_EQ(model->s2g.item<float>(), static_cast<float>(c.after)) << c.before;
    EXPECT_EQ(model->s2g.data_ptr<float>(), storage) << "the optimizer's tensor is kept";
    EXPECT_TRUE(model->s2g.requires_grad());
  }
}

// Rows without any subject effect, whose noise is moreover orthogonal to each block's random-effect
// design: the blocks vary less than noise alone would make them, and the REML criterion rises from
// s2g = 0 on (checked on the dense reference), so the bounded fit stops at 0.
Data no_effect_data(const Layout& l, int64_t n, uint64_t seed) {
  auto d = make_data(l, n, seed);
  // The noise comes from its own seed, so it is not a repeat of the numbers behind the covariates.
  auto gen = at::make_generator<at::CPUGeneratorImpl>(seed + 1);
  auto e = at::randn({n, 1}, gen, torch::kDouble);
  const auto Z = random_of(d.x, l);
  // Without subjects all rows form a single block. Otherwise the block is the rows carrying id s,
  // which is empty for the absent subject 3 and skipped below, as there is nothing to solve.
  const auto block_of = [&](int64_t s) {
    if (l.subjects == 0) return torch::arange(n);
    return torch::nonzero(d.x.select(1, l.input_size) == static_cast<double>(s)).flatten();
  };
  for (int64_t s = 0; s < std::max<int64_t>(l.subjects, 1); ++s) {
    const auto rows = block_of(s);
    if (rows.numel() == 0) continue;
    const auto zs = Z.index_select(0, rows);
    const auto es = e.index_select(0, rows);
    // Subtracts the least-squares fit of the noise on the block's own design, after which Z^T e is
    // zero within the block. This needs more rows than random columns in a block, or the fit would
    // absorb all the noise.
    e.index_copy_(0, rows, es - zs.mm(torch::linalg_solve(zs.t().mm(zs), zs.t().mm(es))));
  }
  const auto X = fixed_of(d.x, l);
  // Replaces the response from make_data, which contains subject effects, and keeps its covariates
  // and ids.
  d.y = X.mm(torch::arange(1, X.size(1) + 1, torch::kDouble).unsqueeze(1) * 0.7) + e;
  return d;
}

TEST(MixedModelReml, WithoutSubjectEffectsTheFitStopsAtZeroAndTheEffectsVanish) {
  for (const auto& form : kForms) {
    if (form.covariance != "DotProduct") continue;
    SCOPED_TRACE(form.name);
    const auto& l = form.layout;
    const auto d = no_effect_data(l, 40, 7);
    // Confirms the premise before fitting: the criterion already rises close to zero. The point
    // 1e-3 is used because the reference divides by s2g and cannot be evaluated at 0.
    ASSERT_GT(reference_slope(d, l, false, 1e-3), 0.0);

    auto model = mixed(l.input_size, l.fixed, l.subjects, form.primal ? 40 : 0);
    ASSERT_EQ(model->primal, form.primal);
    torch::optim::Adam optimizer(model->parameters(), torch::optim::AdamOptions(0.1));
    model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
    double lowest = 1;
    for (int step = 0; step < 100; ++step) {
      // The rows are stored once before the loop, while the estimates are cleared at each step so
      // that they do not average over changing values of s2g.
      model->initialize();
      const auto loss = model->reml_loss();
      optimizer.zero_grad();
      loss.sum().backward();
      optimizer.step();
      // The projection has to follow the step, since Adam can carry s2g below zero and the next
      // loss would then use a negative variance ratio. The lowest value is recorded after it, so
      // an exact 0 shows both that the bound was reached and that it held.
      model->project_variance();
      lowest = std::min(lowest, model->s2g.item<double>());
    }
    EXPECT_EQ(lowest, 0.0);
    EXPECT_EQ(model->s2g.item<float>(), 0.0f);
    // The last loss in the loop was computed before the final step, so the estimates are made
    // afresh at s2g = 0.
    model->initialize();
    model->reml_loss();
    EXPECT_EQ(model->effects.abs().max().item<float>(), 0.0f);
    const auto x = d.x.to(torch::kFloat);
    const auto fixed_part = fixed_of(d.x, l).to(torch::kFloat).mm(model->beta);
    // Exact equality is intended: with all effects zero the random part adds nothing, and the
    // prediction is the fixed part bit for bit.
    EXPECT_TRUE(torch::equal(model->forward(x), fixed_part));
  }
}

TEST(MixedModelReml, StandardisationAndActivationPrepareTheRandomInputs) {
  const Layout l{3, 1, 0};
  const auto d = make_data(l, kRows, 9);
  auto model = mixed(l.input_size, l.fixed, l.subjects, 0, true, "LeakyReLU");
  {
    torch::NoGradGuard no_grad;
    model->zcenter.copy_(torch::tensor({{0.2f, -0.4f}}));
    model->zscale.copy_(torch::tensor({{1.5f, 0.5f}}));
  }
  model->initialize();
  model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
  const auto loss = model->reml_loss();

  // The reference has no notion of standardisation, so the random columns 1 and 2 are prepared by
  // hand: subtract the centre, multiply by the scale, then shrink negatives tenfold. A 0 in column
  // 1 becomes (0 - 0.2) * 1.5 = -0.3 and then -0.03. The clone keeps d.x unchanged for forward,
  // which takes raw inputs and prepares them itself.
  auto prepared = d.x.clone();
  auto z = (prepared.slice(1, 1, 3) - torch::tensor({{0.2, -0.4}}, torch::kDouble)) *
           torch::tensor({{1.5, 0.5}}, torch::kDouble);
  prepared.slice(1, 1, 3).copy_(torch::where(z > 0, z, 0.1 * z));
  // s2g was not set in this test, so the reference uses the model's starting value of 1.
  const auto ref = dense_reference(prepared, d.y, l, false, 1.0);
  EXPECT_NEAR(loss.item<double>(), ref.reml, 2e-4 * std::abs(ref.reml));
  expect_close(model->forward(d.x.to(torch::kFloat)), ref.fitted, 2e-4, "fitted values");

  loss.sum().backward();
  ASSERT_TRUE(model->zcenter.grad().defined());
  EXPECT_GT(model->zcenter.grad().abs().sum().item<float>(), 0.0f);
  EXPECT_GT(model->zscale.grad().abs().sum().item<float>(), 0.0f);
}

// The activation works in place ("LeakyReLU"): neither the caller's inputs nor the stored design
// may change, and the model must not read host memory that is gone.
TEST(MixedModel, KeepsItsOwnCopiesAndLeavesTheInputsAlone) {
  const Layout l{3, 1, 0};
  const auto d = make_data(l, kRows, 4);
  const auto fx = d.x.to(torch::kFloat).contiguous();
  const auto fy = d.y.to(torch::kFloat).contiguous();
  std::vector<float> host_x(fx.data_ptr<float>(), fx.data_ptr<float>() + fx.numel());
  std::vector<float> host_y(fy.data_ptr<float>(), fy.data_ptr<float>() + fy.numel());
  const auto saved_x = host_x;
  // from_blob neither copies nor owns the memory, so x and y are windows onto the two host
  // vectors.
  const auto x = torch::from_blob(host_x.data(), {kRows, 3}, torch::kFloat);
  const auto y = torch::from_blob(host_y.data(), {kRows, 1}, torch::kFloat);

  auto model = mixed(l.input_size, l.fixed, l.subjects, 0, false, "LeakyReLU");
  model->initialize();
  model->batch_init(y, x);
  const auto first = model->reml_loss().item<float>();
  // If the activation changed the stored design, negative values would shrink again at each pass
  // and the final loss would differ from the first.
  for (int epoch = 0; epoch < 3; ++epoch) {
    model->initialize();
    model->reml_loss();
    model->forward(x);
  }
  EXPECT_EQ(host_x, saved_x);

  // Zeroing the vectors stands in for memory that has been reused, while reading it remains legal.
  // A model that kept the window instead of a copy would now see zeros.
  std::fill(host_x.begin(), host_x.end(), 0.0f);
  std::fill(host_y.begin(), host_y.end(), 0.0f);
  model->initialize();
  EXPECT_FLOAT_EQ(model->reml_loss().item<float>(), first);
}

TEST(MixedModel, RefusesSubjectIdsItHasNoColumnFor) {
  const Layout l{3, 2, 5};
  const auto d = make_data(l, kRows, 2);
  // With 5 subjects the valid ids are 0 to 4, so 5 is the first one too large. NaN is listed
  // because comparisons with it are false, which a plain range test can let through.
  for (const double bad : {-1.0, 1.5, 5.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    auto x = d.x.to(torch::kFloat);
    x[6][l.input_size] = bad;
    auto model = mixed(l.input_size, l.fixed, l.subjects, kRows);
    model->initialize();
    EXPECT_THROWS_WITH(model->batch_init(d.y.to(torch::kFloat), x), std::invalid_argument,
                       ::testing::AllOf(::testing::HasSubstr("subject ids must be whole numbers from 0 to 4"),
                                        ::testing::HasSubstr("in row 6")));
    EXPECT_THROW(model->reml_loss(), std::logic_error);  // nothing was stored
  }
}

TEST(MixedModel, RefusesShapesAndPredictionsWithoutEstimates) {
  const Layout l{3, 2, 5};
  const auto d = make_data(l, kRows, 2);
  auto model = mixed(l.input_size, l.fixed, l.subjects, kRows);
  model->initialize();
  // No loss has been computed yet, so there are no estimates to predict from.
  EXPECT_THROW(model->forward(d.x.to(torch::kFloat)), std::logic_error);
  // Three columns lack the subject id, two response columns are one too many, and a response
  // without its first row has 23 values for 24 rows.
  EXPECT_THROW(model->batch_init(d.y.to(torch::kFloat), d.x.slice(1, 0, 3).to(torch::kFloat)), std::invalid_argument);
  EXPECT_THROW(model->batch_init(torch::cat({d.y, d.y}, 1).to(torch::kFloat), d.x.to(torch::kFloat)),
               std::invalid_argument);
  EXPECT_THROW(model->batch_init(d.y.slice(0, 1).to(torch::kFloat), d.x.to(torch::kFloat)), std::invalid_argument);
}

// Ids of new rows: below 0 an unknown subject (fixed part alone), fractions truncated toward
// zero, an absent subject has a zero column, num_subjects and beyond refused.
TEST(MixedModelPrediction, SubjectIdsOfNewRows) {
  const Layout l{3, 2, 5};
  const auto d = make_data(l, kRows, 8);
  auto model = mixed(l.input_size, l.fixed, l.subjects, kRows);
  model->initialize();
  model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
  model->reml_loss();
  const auto ref = dense_reference(d.x, d.y, l, false, 1.0);

  // The row has fixed covariates 0.5 and -1, random covariate 2 and an id that is replaced in the
  // loop. Its random design is therefore 1 for the intercept and 2.
  const auto row = torch::tensor({{0.5, -1.0, 2.0, 0.0}}, torch::kDouble);
  const auto fixed_part = fixed_of(row, l).mm(ref.beta).item<double>();
  const auto z = random_of(row, l);
  struct Case {
    double id;
    int64_t subject;  // -1: none
  };
  // Ids of new rows are treated more loosely than those in training. -0.5 truncates to 0 and so
  // means subject 0, while -7.5 stays below zero and means an unknown subject. Id 3 is valid but
  // had no rows, so its random part is zero.
  for (const auto& c : {Case{-1, -1}, Case{-7.5, -1}, Case{2.9, 2}, Case{-0.5, 0}, Case{3, 3}, Case{4, 4}}) {
    SCOPED_TRACE(c.id);
    auto x = row.clone();
    x[0][l.input_size] = c.id;
    const double random_part = c.subject < 0 ? 0.0 : z.mm(ref.u.slice(1, c.subject, c.subject + 1)).item<double>();
    EXPECT_NEAR(model->forward(x.to(torch::kFloat)).item<double>(), fixed_part + random_part, 1e-3);
  }
  auto beyond = row.clone();
  beyond[0][l.input_size] = 5.0;
  EXPECT_THROW(model->forward(beyond.to(torch::kFloat)), std::invalid_argument);
}

// A Gaussian kernel without subjects predicts a new row against every training row; a copy of a
// training row gets its fitted value.
TEST(MixedModelPrediction, GaussianKernelPredictsAgainstTheTrainingRows) {
  const Layout l{3, 1, 0};
  const auto d = make_data(l, kRows, 6);
  auto model = mixed(l.input_size, l.fixed, l.subjects, 0, false, "None", "Gaussian");
  set_s2g(*model, 3.0);
  model->initialize();
  model->batch_init(d.y.to(torch::kFloat), d.x.to(torch::kFloat));
  model->reml_loss();
  const auto ref = dense_reference(d.x, d.y, l, true, 3.0);
  // The rows are out of order and fewer than the training rows, so the result must follow the rows
  // asked for and not the stored ones.
  const auto some = torch::tensor({7, 0, 19});
  expect_close(model->forward(d.x.index_select(0, some).to(torch::kFloat)), ref.fitted.index_select(0, some), 2e-4,
               "rows 7, 0, 19");
}

}  // namespace
