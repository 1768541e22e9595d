#pragma once

#include <torch/torch.h>

#include <string>
#include <vector>

namespace vandel {

// The response and loss names of a run's parameters, read once into these rather than compared
// as text on every batch. A name not listed reads as Unknown; it is refused, naming it, where a
// batch first needs it: a response type by the batch metric, a loss by the batch loss.
enum class ResponseType { Nominal, Binary, Continuous, Unknown };
enum class LossType { MSE, L1, SmoothL1, Huber, Poisson, SM, NLL, BCE, Quantile, CoxPH, Unknown };

ResponseType response_type(const std::string& name);
std::vector<ResponseType> response_types_of(const std::vector<std::string>& names);
LossType loss_type(const std::string& name);

// One loss value per response of a multi-response network. The output holds the
// responses' columns side by side (response i owns widths[i] columns); the target
// holds one column per response in the same order, except that "CoxPH" reads the
// whole target (column 0 the time, column 1 the event).
//
// Loss names: "MSE", "L1", "SmoothL1", "Huber", "Poisson", "SM", "NLL", "BCE",
// "Quantile", "CoxPH". The module registers nothing, so it adds nothing to the
// optimizer or to a checkpoint.
class LossImpl : public torch::nn::Module {
 public:
  LossImpl(std::vector<std::string> loss_types, std::vector<int> widths, bool weighted, long long reduction, float beta,
           std::vector<std::string> quantiles, std::string device);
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
  std::vector<std::string> quantiles;
  std::string device;
  int64_t n_responses;

 private:
  torch::Device on_device;
  std::vector<LossType> kinds;               // one per name of loss_types
  std::vector<torch::Tensor> class_weights;  // all ones for an "NLL" response, else undefined
};
TORCH_MODULE(Loss);

}  // namespace vandel
