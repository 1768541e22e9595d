#include "models/MixedModel.h"

#include <sstream>
#include <stdexcept>

#include "models/ModelConfig.h"

namespace vision::models {
namespace {

std::string number_text(double value) {
  std::ostringstream text;
  // Stream formatting drops trailing zeros, so an id reads as 3 in the message, where
  // std::to_string would give 3.000000.
  text << value;
  return text.str();
}

// Squared Euclidean distances between the rows of a (m x q) and b (n x q), m x n.
at::Tensor squared_distances(const at::Tensor& a, const at::Tensor& b) {
  // Broadcasting builds an m x n x q tensor before the sum, so memory grows with all three sizes.
  return (a.unsqueeze(1) - b.unsqueeze(0)).pow(2).sum(2);
}

// Refuses the data at the first row marked in `bad`, naming its subject id.
void refuse_ids(const at::Tensor& bad, const at::Tensor& ids, const std::string& expected) {
  if (!bad.any().item<bool>()) return;
  // nonzero lists positions in ascending order, so the first entry is the earliest offending row.
  const auto row = bad.nonzero()[0][0].item<int64_t>();
  throw std::invalid_argument("MixedModel subject ids must be " + expected + ", got " +
                              number_text(ids[row].item<double>()) + " in row " + std::to_string(row));
}

}  // namespace

// Running sums over the subjects. V has one diagonal block per subject, so the quadratic forms and
// the log determinant of the whole are the sums of those of the blocks.
struct MixedModelImpl::Accumulators {
  at::Tensor A;  // X^T V^-1 X
  at::Tensor b;  // X^T V^-1 y
  at::Tensor c;  // y^T V^-1 y
  at::Tensor L;  // log |V|
};

MixedModelOptions::MixedModelOptions(int64_t input_size) : input_size_(input_size) {}

MixedModelImpl::MixedModelImpl(const MixedModelOptions& options)
    : input_size(options.input_size()),
      fixed_effects(options.fixed_effects()),
      num_subjects(options.num_subjects()),
      num_train(options.num_train()),
      device(options.device()),
      covariance(options.covariance()) {
  s2g = register_parameter("s2g", torch::ones({1}));
  has_subjects = num_subjects != 0 ? 1 : 0;
  // Data without subjects count as one group, which keeps the divisions by n_subjects defined.
  n_subjects = num_subjects != 0 ? num_subjects : 1;
  // The extra column is the intercept that fixed_design puts first.
  n_fixed = fixed_effects + 1;
  // With subjects, the random part gains an intercept column. Input Size 5 with 2 fixed effects
  // gives 4 random columns with subjects and 3 without.
  n_random = input_size + has_subjects - fixed_effects;
  try {
    if (fixed_effects < 0)
      throw OptionError("MixedModel Fixed Effects must be >= 0, got " + std::to_string(fixed_effects));
    if (num_subjects < 0)
      throw OptionError("MixedModel Num Subjects must be >= 0, got " + std::to_string(num_subjects));
    if (n_random < 1) {
      throw OptionError("MixedModel needs at least one random-effect column, got Input Size " +
                        std::to_string(input_size) + " and Fixed Effects " + std::to_string(fixed_effects) +
                        (has_subjects != 0 ? " with subjects" : " without subjects"));
    }
    // The q x q systems of the primal form only pay off while a subject has more rows than
    // random-effect columns; the kernels other than the dot product exist only in row space.
    primal = covariance == "DotProduct" && n_random < num_train / n_subjects;
    // The primal form works from products of the raw design cached once in batch_init, so a
    // learned shift, scale or activation could not take effect there; these two options are read
    // for the row-space form alone.
    if (!primal) {
      norm_first = options.norm_first();
      activation = options.activation();
    }
    if (norm_first) {
      zcenter = register_parameter("zcenter", torch::zeros({1, n_random}));
      zscale = register_parameter("zscale", torch::ones({1, n_random}));
    }
    if (activation != "None") {
      activation_module = register_module(activation, checked_activation(activation));
      activation_module->to(torch::Device(device));
    }
  } catch (const OptionError& e) {
    // Construction still returns normally, with the steps after the refused option skipped.
    error_text = e.what();
  }
}

MixedModelImpl::MixedModelImpl(long long input_size_, long long fixed_effects_, long long num_subjects_,
                               long long num_train_, bool norm_first_, std::string activation_, std::string covariance_,
                               std::string device_)
    : MixedModelImpl(MixedModelOptions(input_size_)
                         .fixed_effects(fixed_effects_)
                         .num_subjects(num_subjects_)
                         .num_train(num_train_)
                         .norm_first(norm_first_)
                         .activation(std::move(activation_))
                         .covariance(std::move(covariance_))
                         .device(std::move(device_))) {}

torch::TensorOptions MixedModelImpl::options() const {
  return torch::TensorOptions().dtype(torch::kFloat).device(torch::Device(device));
}

at::Tensor MixedModelImpl::fixed_design(const at::Tensor& x) const {
  const auto ones = torch::ones({x.size(0), 1}, options());
  // The ones come first, so row 0 of beta is the intercept and row j belongs to input column j -
  // 1.
  return fixed_effects > 0 ? torch::cat({ones, x.narrow(1, 0, fixed_effects)}, 1) : ones;
}

at::Tensor MixedModelImpl::random_design(const at::Tensor& x) const {
  // With every input column used as a fixed effect, the random part is an intercept alone. The
  // constructor lets this case through only with subjects, where n_random is then 1.
  if (fixed_effects == input_size) return torch::ones({x.size(0), 1}, options());
  const auto columns = x.narrow(1, fixed_effects, input_size - fixed_effects);
  if (has_subjects != 0) return torch::cat({torch::ones({x.size(0), 1}, options()), columns}, 1);
  // A copy: the model outlives the host arrays its inputs may view.
  return columns.clone();
}

// Training and prediction both pass their designs through here, so new rows get the same shift,
// scale and activation as the stored ones.
at::Tensor MixedModelImpl::prepared(const at::Tensor& design) {
  auto zp = design;
  if (norm_first) {
    const auto rows = design.size(0);
    zp = (zp - zcenter.repeat({rows, 1})) * zscale.repeat({rows, 1});
  }
  // The table's LeakyReLU works in place: it gets a tensor of its own, never the stored design.
  if (activation_module) zp = activation_module->forward(zp.clone());
  return zp;
}

at::Tensor MixedModelImpl::block_rows(int64_t i) const {
  // The indices select matching rows from the fixed design, the responses and the random design,
  // which keeps the three aligned within a block.
  return torch::nonzero(ids.flatten() == subject_ids[i]).flatten();
}

// The variance per random column: the dot-product kernel is Z Z^T / kernel_scale, so s2g times the
// kernel equals this ratio times Z Z^T.
at::Tensor MixedModelImpl::column_ratio() const { return s2g / static_cast<double>(kernel_scale); }

void MixedModelImpl::initialize() {
  beta = torch::zeros({n_fixed, 1}, options());
  effects = torch::zeros({n_random, n_subjects}, options());
  // Also the marker for an untrained model: forward refuses to predict while it is 0.
  rows_seen = 0;
}

void MixedModelImpl::batch_init(at::Tensor y, at::Tensor x) {
  const int64_t columns = input_size + has_subjects;
  if (x.dim() != 2 || x.size(1) < columns) {
    throw std::invalid_argument("MixedModel expected input rows of " + std::to_string(columns) +
                                " columns, got shape " + c10::str(x.sizes()));
  }
  if (y.dim() != 2 || y.size(1) != 1 || y.size(0) != x.size(0)) {
    throw std::invalid_argument("MixedModel expected one response column for each of the " + std::to_string(x.size(0)) +
                                " input rows, got shape " + c10::str(y.sizes()));
  }
  if (has_subjects != 0) {
    const auto id = x.select(1, input_size).to(torch::kCPU, torch::kDouble);
    // The ids later serve as column numbers of effects, so fractions, negatives and values from
    // num_subjects upwards are refused before any training state changes.
    refuse_ids(~torch::isfinite(id) | (id != id.trunc()) | (id < 0) | (id >= static_cast<double>(num_subjects)), id,
               "whole numbers from 0 to " + std::to_string(num_subjects - 1) + " (below Num Subjects)");
  }

  const int64_t n = x.size(0);
  n_rows = n;
  x_fixed = fixed_design(x);
  // The copy is forced even if type and device already match, so later writes to the caller's y do
  // not reach the training data.
  responses = y.to(options(), /*non_blocking=*/false, /*copy=*/true);
  // Design and response sit side by side, n x (p + 1), so that one linear solve serves both.
  xy = torch::cat({x_fixed, responses}, 1);
  z = random_design(x);
  if (primal) {
    // The identity has the size of the system to be solved: random columns here, rows below. In
    // row space with subjects the size differs per subject, so dual_terms makes it there.
    identity = torch::eye(n_random, options());
  } else if (has_subjects == 0) {
    identity = torch::eye(n, options());
  }
  kernel_scale = n_subjects * n_random;

  // The blocks are appended to, so without clearing, a second call would mix in the previous data.
  ztz_blocks.clear();
  ztxy_blocks.clear();
  xyxy_blocks.clear();
  if (has_subjects != 0) {
    ids = x.select(1, input_size).unsqueeze(1).clone();
    // Holds just the ids that occur, in ascending order: rows with ids 2, 0, 2 give 0, 2. Position
    // i here is the block number used throughout, not the id itself.
    subject_ids = std::get<0>(torch::sort(std::get<0>(at::_unique(ids.flatten(), /*sorted=*/true))));
  } else {
    // A single placeholder makes the loop in dual_terms run once, over all rows.
    subject_ids = torch::zeros({1}, options());
  }
  if (!primal) return;

  const auto append = [&](const at::Tensor& zs, const at::Tensor& xys) {
    const auto zst = zs.t();
    ztz_blocks.push_back(zst.mm(zs));
    // The columns are Z^T X, Z^T y and the identity, p + 1 + q wide. Solving against the identity
    // part yields the inverse along with the other solutions.
    ztxy_blocks.push_back(torch::cat({zst.mm(xys), identity}, 1));
    xyxy_blocks.push_back(xys.t().mm(xys));
  };
  if (has_subjects == 0) {
    append(z, xy);
    return;
  }
  for (int64_t i = 0; i < subject_ids.size(0); ++i) {
    const auto rows = block_rows(i);
    append(z.index_select(0, rows), xy.index_select(0, rows));
  }
  // The products are sized by columns, not rows, so subjects with different row counts still stack
  // into one batch.
  ztz_stack = torch::stack(ztz_blocks);
  ztxy_stack = torch::stack(ztxy_blocks);
  xyxy_stack = torch::stack(xyxy_blocks);
  identity_stack = identity.unsqueeze(0).repeat({subject_ids.size(0), 1, 1});
  // Converted last because index_copy in reml_loss needs integer column numbers.
  subject_ids = subject_ids.to(torch::kLong).contiguous();
}

// Adds the contributions of all subjects to acc in one batched solve and leaves in minv the
// inverse of I + r Z^T Z per subject, which reml_loss reuses for the random effects.
void MixedModelImpl::primal_terms(Accumulators& acc, at::Tensor& minv) {
  const int64_t p = n_fixed;
  const bool stacked = has_subjects != 0;
  const auto ztz = stacked ? ztz_stack : ztz_blocks.at(0).unsqueeze(0);
  const auto ztxy = stacked ? ztxy_stack : ztxy_blocks.at(0).unsqueeze(0);
  const auto xyxy = stacked ? xyxy_stack : xyxy_blocks.at(0).unsqueeze(0);
  const auto eye = stacked ? identity_stack : identity.unsqueeze(0);

  const auto ratio = column_ratio();
  const auto m = ratio * ztz + eye;
  const auto w = at::linalg_solve(m, ztxy);
  minv = w.narrow(2, p + 1, n_random);
  // Woodbury: XY^T (I + r Z Z^T)^-1 XY = XY^T XY - r XY^T Z (I + r Z^T Z)^-1 Z^T XY, and by the
  // determinant lemma |I + r Z Z^T| = |I + r Z^T Z|, so this equals the row-space form exactly.
  const auto cross = ztxy.narrow(2, 0, p + 1).transpose(1, 2).matmul(w.narrow(2, 0, p + 1));
  // Summed over subjects, g is the (p + 1) x (p + 1) matrix XY^T V^-1 XY. Its top left p x p part
  // is A, the last column above the corner is b and the corner is c.
  const auto g = (xyxy - ratio * cross).sum(0);
  acc.A = acc.A + g.narrow(0, 0, p).narrow(1, 0, p);
  acc.b = acc.b + g.narrow(0, 0, p).narrow(1, p, 1);
  acc.c = acc.c + g.narrow(0, p, 1).narrow(1, p, 1);
  acc.L = acc.L + torch::logdet(m).sum();
}

// Works through one block at a time and appends V^-1 X, V^-1 y and the prepared design in the
// order of subject_ids; reml_loss relies on that order to place the effects.
void MixedModelImpl::dual_terms(Accumulators& acc, std::vector<at::Tensor>& vx, std::vector<at::Tensor>& vy,
                                std::vector<at::Tensor>& zs) {
  const int64_t p = n_fixed;
  // Computed anew on each call, since the shift and scale are parameters that change during
  // training.
  const auto zp = prepared(z);
  const bool gaussian = covariance == "Gaussian";
  for (int64_t i = 0; i < subject_ids.size(0); ++i) {
    at::Tensor xs = x_fixed;
    at::Tensor ys = responses;
    at::Tensor xys = xy;
    at::Tensor zb = zp;
    if (has_subjects != 0) {
      const auto rows = block_rows(i);
      xs = x_fixed.index_select(0, rows);
      ys = responses.index_select(0, rows);
      xys = xy.index_select(0, rows);
      zb = zp.index_select(0, rows);
      // Blocks differ in row count, so the identity is replaced for each subject.
      identity = torch::eye(rows.size(0), options());
    }
    const auto scale = static_cast<double>(kernel_scale);
    // The Gaussian kernel is 1 for equal rows and falls with distance: a squared distance of 4 at
    // scale 4 gives exp(-1), about 0.37.
    kernel = gaussian ? torch::exp(-squared_distances(zb, zb) / scale) : zb.mm(zb.t()) / scale;
    const auto v = s2g * kernel + identity;
    const auto w = at::linalg_solve(v, xys);
    const auto vxs = w.narrow(1, 0, p);
    const auto vys = w.narrow(1, p, 1);
    acc.A = acc.A + xs.t().mm(vxs);
    acc.b = acc.b + xs.t().mm(vys);
    acc.c = acc.c + ys.t().mm(vys);
    acc.L = acc.L + torch::logdet(v);
    vx.push_back(vxs);
    vy.push_back(vys);
    zs.push_back(zb);
  }
}

// Computes the generalized least squares estimate for the current s2g, folds it and the random
// effects into the running estimates, and returns the loss. Every call therefore changes the state
// that forward predicts with.
at::Tensor MixedModelImpl::reml_loss() {
  if (!xy.defined()) throw std::logic_error("MixedModel reml_loss needs the training data of batch_init first");
  if (!beta.defined()) throw std::logic_error("MixedModel reml_loss needs initialize first");
  const int64_t p = n_fixed;
  const int64_t n = n_rows;
  Accumulators acc{torch::zeros({p, p}, options()), torch::zeros({p, 1}, options()), torch::zeros({1, 1}, options()),
                   torch::zeros({1}, options())};
  at::Tensor minv;
  std::vector<at::Tensor> vx, vy, zs;
  if (primal) {
    primal_terms(acc, minv);
  } else {
    dual_terms(acc, vx, vy, zs);
  }

  const auto beta_hat = at::linalg_solve(acc.A, acc.b);
  const auto weight = static_cast<double>(n);
  const auto earlier = static_cast<double>(rows_seen);
  rows_seen += n;
  // A mean over calls weighted by rows. With 100 rows per call, the second call gives (100 * beta
  // + 100 * beta_hat) / 200, the plain average of both estimates.
  beta = (beta * earlier + weight * beta_hat) / static_cast<double>(rows_seen);
  const auto loss =
      acc.L + static_cast<double>(n - p) * torch::log(acc.c - acc.b.t().mm(beta_hat)) + torch::logdet(acc.A);

  // Random effects, the best linear unbiased predictor r Z^T V^-1 (y - X beta) with r = s2g /
  // kernel_scale, one column per subject id.
  const auto ratio = column_ratio();
  at::Tensor u;
  if (primal) {
    const auto stacked = has_subjects != 0 ? ztxy_stack : ztxy_blocks.at(0).unsqueeze(0);
    // This is Z^T (y - X beta) from the cached products. Multiplying by minv gives Z^T V^-1 (y - X
    // beta), because (I + r Z^T Z)^-1 Z^T = Z^T (I + r Z Z^T)^-1.
    const auto residual = stacked.narrow(2, p, 1) - stacked.narrow(2, 0, p).matmul(beta_hat);
    const auto blocks = (ratio * minv.matmul(residual)).squeeze(2).t();
    // Blocks are written to the columns named by their ids, and a subject without training rows
    // keeps a column of zeros.
    u = has_subjects != 0 ? torch::zeros({n_random, n_subjects}, options()).index_copy(1, subject_ids, blocks) : blocks;
  } else if (has_subjects != 0) {
    std::vector<at::Tensor> columns;
    for (size_t i = 0; i < zs.size(); ++i) columns.push_back(ratio * zs[i].t().mm(vy[i] - vx[i].mm(beta_hat)));
    u = torch::zeros({n_random, n_subjects}, options())
            .index_copy(1, subject_ids.to(torch::kLong), torch::cat(columns, 1));
  } else {
    const auto alpha = vy.at(0) - vx.at(0).mm(beta_hat);
    // A Gaussian kernel has no finite set of column effects, so the weights per training row are
    // kept instead; forward multiplies them by the kernel between new and stored rows.
    u = covariance == "Gaussian" ? alpha : ratio * zs.at(0).t().mm(alpha);
  }
  if (covariance == "Gaussian") {
    // Replaced rather than averaged: without subjects these weights have one row per training row,
    // which does not match the n_random rows that initialize sets up.
    effects = u;
  } else {
    effects = (effects * earlier + weight * u) / static_cast<double>(rows_seen);
  }
  return loss;
}

// A gradient step can take s2g below zero, where V may stop being positive definite and its log
// determinant be undefined. At 0, V is the identity and the fit is ordinary least squares.
void MixedModelImpl::project_variance() {
  torch::NoGradGuard no_grad;
  // In place: the optimizer holds this very tensor.
  s2g.clamp_min_(0);
}

at::Tensor MixedModelImpl::forward(at::Tensor x) {
  if (rows_seen == 0 || !beta.defined() || !effects.defined()) {
    throw std::logic_error("MixedModel has no estimates to predict with: train it for at least one epoch first");
  }
  const int64_t columns = input_size + has_subjects;
  if (x.dim() != 2 || x.size(1) < columns) {
    throw std::invalid_argument("MixedModel expected input rows of " + std::to_string(columns) +
                                " columns, got shape " + c10::str(x.sizes()));
  }
  auto out = fixed_design(x).mm(beta);
  const auto zn = prepared(random_design(x));
  if (has_subjects != 0) {
    // Looser than batch_init: fractions are cut off, so 2.7 means subject 2, and negative ids
    // pass.
    const auto id = x.select(1, input_size).to(torch::kFloat).trunc();
    const auto host = id.to(torch::kCPU);
    refuse_ids(~torch::isfinite(host) | (host >= static_cast<double>(n_subjects)), host,
               "finite and below Num Subjects (" + std::to_string(n_subjects) + ")");
    // A negative id is a subject the model has not seen: the fixed part alone.
    const auto known = (id >= 0).to(torch::kFloat).unsqueeze(1);
    // Negative ids are raised to 0 only to give index_select a valid column; the factor known then
    // cancels what was read.
    const auto per_row = effects.t().index_select(0, id.clamp_min(0).to(torch::kLong));
    // Multiplies each row by the effects of its own subject and sums, a dot product per row.
    return out + (zn * per_row).sum(1, /*keepdim=*/true) * known;
  }
  if (covariance == "Gaussian") {
    // Prediction needs the training design from batch_init, prepared with the current parameters:
    // the result has one row per new row and one column per training row, matching effects.
    const auto kn = torch::exp(-squared_distances(zn, prepared(z)) / static_cast<double>(kernel_scale));
    return out + s2g * kn.mm(effects);
  }
  return out + zn.mm(effects);
}

}  // namespace vision::models
