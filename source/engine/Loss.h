#pragma once

#include <torch/torch.h>

#include <string>
#include <vector>

#include "engine/ModelKinds.h"

namespace vandel {

// One loss value per response of a multi-response network. The output holds the
// responses' columns side by side (response i owns widths[i] columns); the target
// holds one column per response in the same order, except that "CoxPH" reads the
// whole target (column 0 the time, column 1 the event).
//
// Loss names: "MSE", "L1", "SmoothL1", "Huber", "Poisson", "SM", "NLL", "BCE",
// "Quantile", "CoxPH". The module registers nothing, so it adds nothing to the
// optimizer or to a checkpoint. The quantile levels of "Quantile" come as numbers: the
// run reads them from their setting once, and refuses there what is not one.
class LossImpl : public torch::nn::Module {
 public:
  LossImpl(std::vector<std::string> loss_types, std::vector<int> widths, bool weighted, long long reduction, float beta,
           std::vector<float> quantiles, std::string device);
  ~LossImpl() override;

  // Returns a float vector of one loss per response on `device`; the elements carry
  // the gradient, so their sum can be back-propagated. `weights` (one per row) is
  // read only when the loss is weighted.
  torch::Tensor forward(torch::Tensor output, torch::Tensor target, torch::Tensor weights);

  std::vector<std::string> loss_types;
  std::vector<int> widths;
  bool weighted;
  long long reduction;
  float beta;
  std::vector<float> quantiles;
  std::string device;
  int64_t n_responses;

 private:
  torch::Device on_device;
  std::vector<LossType> kinds;  // one per name of loss_types
};
TORCH_MODULE(Loss);

}  // namespace vandel
