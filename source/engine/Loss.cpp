#include "engine/Loss.h"

#include <stdexcept>

namespace vandel {
namespace {

namespace F = torch::nn::functional;

torch::Tensor nll(const torch::Tensor& window, const torch::Tensor& target_column,
                  int64_t classes, int64_t reduction, const std::string& device) {
  // A probability below e^-8 counts as e^-8: one confidently wrong row cannot blow
  // up the batch loss, and it passes no gradient.
  auto log_probs = torch::clip(torch::log_softmax(window, 1), -8.0);
  auto classes_of_rows = target_column.clone().to(torch::kLong);
  auto class_weights = torch::ones({classes}, torch::kFloat).to(torch::Device(device));
  return torch::nll_loss(log_probs, classes_of_rows, class_weights, reduction, -100);
}

torch::Tensor pinball(const torch::Tensor& o, const torch::Tensor& t,
                      const std::vector<std::string>& quantiles) {
  std::vector<torch::Tensor> columns;
  columns.reserve(quantiles.size());
  const auto e = t - o;
  for (const auto& text : quantiles) {
    const float q = std::stof(text);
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

LossImpl::LossImpl(std::vector<std::string> loss_types_, std::vector<int> widths_, bool weighted_,
                   long long reduction_, float beta_, std::vector<std::string> quantiles_,
                   std::string device_)
    : loss_types(std::move(loss_types_)),
      widths(std::move(widths_)),
      weighted(weighted_),
      reduction(reduction_),
      beta(beta_),
      quantiles(std::move(quantiles_)),
      device(std::move(device_)),
      n_responses(static_cast<int64_t>(loss_types.size())) {}

LossImpl::~LossImpl() = default;

torch::Tensor LossImpl::forward(torch::Tensor output, torch::Tensor target, torch::Tensor weights) {
  auto result = torch::zeros({n_responses}).to(torch::Device(device));
  if (n_responses == 0) return result;
  if (static_cast<int64_t>(widths.size()) < n_responses)
    throw std::invalid_argument("Expected a width for each of the " + std::to_string(n_responses) +
                                " responses, got " + std::to_string(widths.size()) + ".");

  int64_t start = 0;
  int64_t end = widths[0];
  for (int64_t i = 0; i < n_responses; ++i) {
    const auto& name = loss_types[i];
    auto window = output.slice(1, start, end);
    if (name != "NLL") window = window.squeeze();
    const auto t = name == "CoxPH" ? target : target.select(1, i);
    const auto o_flat = window.reshape(-1);
    const auto t_flat = t.reshape(-1);

    torch::Tensor l;
    if (name == "MSE") {
      l = torch::mse_loss(o_flat, t_flat, reduction);
    } else if (name == "L1") {
      l = torch::l1_loss(o_flat, t_flat, reduction);
    } else if (name == "SmoothL1") {
      l = torch::smooth_l1_loss(o_flat, t_flat, reduction, beta);
    } else if (name == "Huber") {
      l = torch::huber_loss(o_flat, t_flat, reduction, beta);
    } else if (name == "Poisson") {
      l = torch::poisson_nll_loss(o_flat, t_flat, /*log_input=*/false, /*full=*/false, 1e-6,
                                  reduction);
    } else if (name == "SM") {
      l = torch::soft_margin_loss(o_flat, t_flat, reduction);
    } else if (name == "NLL") {
      l = nll(window, t, widths[i], reduction, device);
    } else if (name == "BCE") {
      l = F::binary_cross_entropy_with_logits(
          o_flat, t_flat,
          F::BinaryCrossEntropyWithLogitsFuncOptions().reduction(
              weighted ? torch::nn::BCEWithLogitsLossOptions::reduction_t(torch::kNone)
                       : torch::nn::BCEWithLogitsLossOptions::reduction_t(torch::kMean)));
    } else if (name == "Quantile") {
      l = pinball(o_flat, t_flat, quantiles);
    } else if (name == "CoxPH") {
      l = cox_partial_likelihood(o_flat, t);
    } else {
      throw std::invalid_argument("Unknown loss \"" + name +
                                  "\"; expected one of MSE, L1, SmoothL1, Huber, Poisson, SM, "
                                  "NLL, BCE, Quantile, CoxPH.");
    }

    if (weighted) l = (l * weights.reshape(-1)).sum() / (weights.sum() + 1e-12);
    result.index_put_({i}, l.reshape({}));

    if (i + 1 < n_responses) {
      start = end;
      end += widths[i + 1];
    }
  }
  return result;
}

}  // namespace vandel
