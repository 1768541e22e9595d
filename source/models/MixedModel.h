#pragma once
// The linear mixed model: fixed effects (an intercept and the leading input columns) plus random
// effects on the further columns, per subject or as one kernel over all rows, fitted on the whole
// training set by restricted maximum likelihood.
//
// Input rows: columns 0 .. F-1 fixed-effect covariates, F .. I-1 random-effect covariates, then,
// only with subjects, the subject id (a whole number stored as a float). Responses: n x 1.
//
// The random-effect covariance of a block (one subject's rows, or all rows without subjects) is
// s2g * K with K = Zs Zs^T / kernel_scale for the dot product, or the Gaussian kernel of the rows
// with bandwidth kernel_scale; the residual variance is profiled out. Only s2g (and the optional
// standardisation zcenter / zscale and the activation's own parameters) are trained; the fixed
// and random effects are closed-form results of every reml_loss().
//
// The primal form works with q x q systems per block and is taken for the dot product when there
// are fewer random-effect columns than training rows per subject; it gives the same loss,
// estimates and predictions as the row-space (dual) form.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/Activation.h"

namespace vision::models {

// Options for MixedModelImpl; the defaults are the trainer's ("Input Size" aside).
//
// Example:
//   auto mixed = std::make_shared<MixedModelImpl>(MixedModelOptions(3).fixed_effects(2).num_subjects(5));
struct MixedModelOptions {
  /* implicit */ MixedModelOptions(int64_t input_size);

  // The fixed and random columns of an input row (the subject id after them is not counted); no
  // meaningful default.
  TORCH_ARG(int64_t, input_size);
  // How many of the columns, from the first, are fixed-effect covariates.
  TORCH_ARG(int64_t, fixed_effects) = 0;
  // Subjects whose ids the rows carry after the columns; 0: no subjects, one kernel over all rows.
  TORCH_ARG(int64_t, num_subjects) = 0;
  // Rows of the training data; with the dot product and enough rows per subject the loss works
  // with q x q systems.
  TORCH_ARG(int64_t, num_train) = 0;
  // The random-effect inputs are standardised by the trained zcenter and zscale ("Norm First"
  // "Batch"); the q x q form ignores it.
  TORCH_ARG(bool, norm_first) = true;
  // An Activation name applied to the random-effect inputs; "None" for none; the q x q form
  // ignores it.
  TORCH_ARG(std::string, activation) = "ReLU";
  // "DotProduct", "Gaussian", or any other name for the dot product in row space.
  TORCH_ARG(std::string, covariance) = "DotProduct";
  // Device of every tensor the model makes.
  TORCH_ARG(std::string, device) = "cpu";
};

class MixedModelImpl : public torch::nn::Module {
 public:
  // Check error_text after construction: anything but "None" names the refused option (no
  // random-effect column, a negative count, an unknown activation of the dual form).
  explicit MixedModelImpl(const MixedModelOptions& options);
  MixedModelImpl(long long input_size, long long fixed_effects, long long num_subjects, long long num_train,
                 bool norm_first, std::string activation, std::string covariance, std::string device);
  ~MixedModelImpl() override = default;

  // Resets the estimates; called at the start of every epoch.
  void initialize();

  // Stores copies of the training data: `y` n x 1 responses, `x` n input rows on the model's device.
  // Refuses (std::invalid_argument) other shapes and, with subjects, ids that are not whole numbers
  // from 0 to num_subjects - 1; nothing is stored then.
  void batch_init(at::Tensor y, at::Tensor x);

  // The REML criterion log|V| + log|X^T V^-1 X| + (n - p) log(y^T P y) of the stored data, {1, 1},
  // differentiable in the trained parameters; also sets `beta` and `effects` (running averages
  // over the calls since initialize()).
  at::Tensor reml_loss();

  // Holds s2g at or above 0, where a variance ratio belongs; call it after every optimizer step.
  // A step can carry s2g below 0 when the data show less subject variation than the noise alone
  // would give; the bounded REML fit then stops at 0, where the random effects vanish.
  void project_variance();

  // m x 1 predictions of m input rows: X beta plus each row's random part. A subject id below 0
  // (an unknown subject) gets no random part; fractions are truncated toward zero; an id of
  // num_subjects or more is refused, as is a call before any reml_loss().
  at::Tensor forward(at::Tensor x);

  int64_t input_size;
  int64_t fixed_effects;
  int64_t num_subjects;
  int64_t num_train;
  bool norm_first = false;
  std::string activation = "None";
  std::string device;
  std::string error_text = "None";
  int64_t n_rows = 0;
  int64_t n_fixed = 0;
  int64_t n_random = 0;
  int64_t kernel_scale = 0;
  int64_t rows_seen = 0;
  int64_t has_subjects = 0;
  int64_t n_subjects = 1;
  bool primal = true;
  std::string covariance;
  at::Tensor s2g;
  at::Tensor zcenter;
  at::Tensor zscale;
  Activation activation_module{nullptr};
  at::Tensor x_fixed;
  at::Tensor responses;
  at::Tensor xy;
  at::Tensor ids;
  at::Tensor z;
  at::Tensor kernel;
  at::Tensor identity;
  at::Tensor beta;
  at::Tensor effects;
  at::Tensor subject_ids;
  std::vector<at::Tensor> ztz_blocks;
  std::vector<at::Tensor> ztxy_blocks;
  std::vector<at::Tensor> xyxy_blocks;
  at::Tensor ztz_stack;
  at::Tensor ztxy_stack;
  at::Tensor xyxy_stack;
  at::Tensor identity_stack;

 private:
  torch::TensorOptions options() const;
  // [ones, fixed-effect columns] and the random-effect design of input rows, both copies.
  at::Tensor fixed_design(const at::Tensor& x) const;
  at::Tensor random_design(const at::Tensor& x) const;
  // The random-effect inputs as the model sees them: standardised, then through the activation.
  at::Tensor prepared(const at::Tensor& design);
  // Rows of block i (ascending) of the stored training data.
  at::Tensor block_rows(int64_t i) const;
  // Terms of one loss evaluation: A = X^T V^-1 X, b = X^T V^-1 y, c = y^T V^-1 y, L = log|V|.
  struct Accumulators;
  void primal_terms(Accumulators& acc, at::Tensor& minv);
  void dual_terms(Accumulators& acc, std::vector<at::Tensor>& vx, std::vector<at::Tensor>& vy,
                  std::vector<at::Tensor>& zs);
  // s2g over kernel_scale: the random-effect variance ratio of one column of Z.
  at::Tensor column_ratio() const;
};

}  // namespace vision::models
