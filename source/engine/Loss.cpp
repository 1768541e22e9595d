#include "engine/Loss.h"

#include <stdexcept>

namespace vandel {
namespace {

namespace F = torch::nn::functional;

torch::Tensor nll(const torch::Tensor& window, const torch::Tensor& target_column, int64_t reduction) {
  // A probability below e^-8 counts as e^-8: one confidently wrong row cannot blow
  // up the batch loss, and it passes no gradient.
  auto log_probs = torch::clip(torch::log_softmax(window, 1), -8.0);
  // Every class weighs 1. libtorch's loss without class weights is that loss to the bit (each
  // row's term is multiplied by 1 and the mean divides by the rows counted), and its backward
  // pass gathers no weights.
  return torch::nll_loss(log_probs, target_column.to(torch::kLong), {}, reduction, -100);
}

torch::Tensor pinball(const torch::Tensor& o, const torch::Tensor& t, const std::vector<float>& quantiles) {
  std::vector<torch::Tensor> columns;
  columns.reserve(quantiles.size());
  const auto e = t - o;
  for (const float q : quantiles) {
    const float below = q - 1.0f;
    columns.push_back(torch::max(below * e, q * e));
  }
  return torch::stack(columns, 1).sum(1).mean();
}

torch::Tensor cox_partial_likelihood(const torch::Tensor& risk, const torch::Tensor& target) {
  const auto time = target.select(1, 0).reshape(-1);
  const auto event = target.select(1, 1).reshape(-1);
  const auto order = std::get<1>(torch::sort(time, 0, /*descending=*/true));
  const auto r = risk.index_select(0, order);
  const auto e = event.index_select(0, order);
  const auto events = e.sum();
  // Without an event the partial likelihood has no term: 0/0. Such a batch
  // carries no information, so its loss is 0 rather than NaN in every weight.
  if (events.item<double>() == 0.0) return (r * 0.0).sum();
  const auto m = r.max();
  const auto lse = torch::log(torch::cumsum(torch::exp(r - m), 0) + 1e-7) + m;
  return -((r - lse) * e).sum() / events;
}

}  // namespace

LossImpl::LossImpl(std::vector<std::string> loss_types_, std::vector<int> widths_, bool weighted_, long long reduction_,
                   float beta_, std::vector<float> quantiles_, std::string device_)
    : loss_types(std::move(loss_types_)),
      widths(std::move(widths_)),
      weighted(weighted_),
      reduction(reduction_),
      beta(beta_),
      quantiles(std::move(quantiles_)),
      device(std::move(device_)),
      n_responses(static_cast<int64_t>(loss_types.size())),
      on_device(torch::Device(device)) {
  // Read once: a training run asks for the loss every batch.
  for (const auto& name : loss_types) kinds.push_back(loss_type(name));
}

LossImpl::~LossImpl() = default;

torch::Tensor LossImpl::forward(torch::Tensor output, torch::Tensor target, torch::Tensor weights) {
  if (n_responses == 0) return torch::zeros({0}).to(on_device);
  if (static_cast<int64_t>(widths.size()) < n_responses)
    throw std::invalid_argument("Expected a width for each of the " + std::to_string(n_responses) + " responses, got " +
                                std::to_string(widths.size()) + ".");

  std::vector<torch::Tensor> values;
  values.reserve(static_cast<size_t>(n_responses));
  int64_t start = 0;
  int64_t end = widths[0];
  for (int64_t i = 0; i < n_responses; ++i) {
    const auto kind = kinds[static_cast<size_t>(i)];
    // A slice costs the backward pass a zero-filled copy of the whole output; a response that
    // owns every column reads the output itself.
    const bool whole = output.dim() > 1 && start == 0 && end >= output.size(1);
    auto window = whole ? output : output.slice(1, start, end);
    if (kind != LossType::NLL) window = window.squeeze();
    const auto t = kind == LossType::CoxPH ? target : target.select(1, i);
    // Views that need grad are not free: only the losses that read them get them.
    torch::Tensor o_flat, t_flat;
    if (kind != LossType::NLL) {
      o_flat = window.reshape(-1);
      t_flat = t.reshape(-1);
    }

    torch::Tensor l;
    switch (kind) {
      case LossType::MSE:
        l = torch::mse_loss(o_flat, t_flat, reduction);
        break;
      case LossType::L1:
        l = torch::l1_loss(o_flat, t_flat, reduction);
        break;
      case LossType::SmoothL1:
        l = torch::smooth_l1_loss(o_flat, t_flat, reduction, beta);
        break;
      case LossType::Huber:
        l = torch::huber_loss(o_flat, t_flat, reduction, beta);
        break;
      case LossType::Poisson:
        l = torch::poisson_nll_loss(o_flat, t_flat, /*log_input=*/false, /*full=*/false, 1e-6, reduction);
        break;
      case LossType::SM:
        l = torch::soft_margin_loss(o_flat, t_flat, reduction);
        break;
      case LossType::NLL:
        // Class weights would have refused a window of another width; without them the
        // refusal is made here.
        if (window.dim() == 2 && window.size(1) != widths[i])
          throw std::invalid_argument("Expected " + std::to_string(widths[i]) + " output columns for NLL response " +
                                      std::to_string(i) + ", got " + std::to_string(window.size(1)) + ".");
        l = nll(window, t, reduction);
        break;
      case LossType::BCE:
        l = F::binary_cross_entropy_with_logits(
            o_flat, t_flat,
            F::BinaryCrossEntropyWithLogitsFuncOptions().reduction(
                weighted ? torch::nn::BCEWithLogitsLossOptions::reduction_t(torch::kNone)
                         : torch::nn::BCEWithLogitsLossOptions::reduction_t(torch::kMean)));
        break;
      case LossType::Quantile:
        l = pinball(o_flat, t_flat, quantiles);
        break;
      case LossType::CoxPH:
        l = cox_partial_likelihood(o_flat, t);
        break;
      case LossType::Unknown:
        throw std::invalid_argument("Unknown loss \"" + loss_types[static_cast<size_t>(i)] +
                                    "\"; expected one of MSE, L1, SmoothL1, Huber, Poisson, SM, "
                                    "NLL, BCE, Quantile, CoxPH.");
    }

    if (weighted) l = (l * weights.reshape(-1)).sum() / (weights.sum() + 1e-12);
    values.push_back(l.dim() == 0 ? l : l.reshape({}));

    if (i + 1 < n_responses) {
      start = end;
      end += widths[i + 1];
    }
  }
  return (values.size() == 1 ? values.front().reshape({1}) : torch::stack(values)).to(torch::kFloat);
}

}  // namespace vandel
