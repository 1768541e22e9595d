#include "engine/BatchTracker.h"

#include <stdexcept>

namespace vandel {
namespace {

torch::Tensor batch_metric(const std::string& type, const torch::Tensor& output,
                           const torch::Tensor& target) {
  if (type == "Nominal") return (output.argmax(1) == target).sum();
  if (type == "Binary") return ((output >= 0) == (target >= 0.5)).sum();
  if (type == "Continuous") return torch::dot(output, target);
  throw std::invalid_argument("Unknown response type \"" + type +
                              "\"; expected Nominal, Binary or Continuous.");
}

}  // namespace

BatchTracker::BatchTracker(int epoch_, long total_, std::vector<std::string> response_types_,
                           std::vector<int> widths_, VdProgressCallback progress_,
                           std::string name_)
    : epoch(epoch_),
      total(total_),
      response_types(std::move(response_types_)),
      widths(std::move(widths_)),
      progress(std::move(progress_)),
      name(std::move(name_)),
      n_responses(static_cast<int>(response_types.size())),
      loss_sums(n_responses, 0.0f),
      metric_sums(n_responses, 0.0f) {
  if (widths.size() < response_types.size())
    throw std::invalid_argument("Expected a width for each of the " +
                                std::to_string(response_types.size()) + " responses, got " +
                                std::to_string(widths.size()) + ".");
}

int BatchTracker::callback(at::Tensor losses, at::Tensor output, at::Tensor target) {
  last_rows = output.size(0);
  batches += 1;
  rows += last_rows;

  const double percent = 100.0 * static_cast<float>(rows) / static_cast<float>(total);
  std::vector<std::string> message{name,
                                   std::to_string(epoch),
                                   std::to_string(batches),
                                   std::to_string(last_rows),
                                   std::to_string(rows),
                                   std::to_string(total),
                                   std::to_string(static_cast<float>(percent))};

  const auto cpu_losses = losses.detach().to(torch::kCPU, torch::kFloat);
  const auto cpu_output = output.detach();
  const auto cpu_target = target.detach();
  int64_t start = 0;
  for (int i = 0; i < n_responses; ++i) {
    const int64_t end = start + widths[i];
    loss_sums[i] += cpu_losses[i].item<float>();
    auto columns = cpu_output.slice(1, start, end);
    if (widths[i] == 1) columns = columns.squeeze(1);
    const auto metric = batch_metric(response_types[i], columns, cpu_target.select(1, i));
    metric_sums[i] += metric.item<float>();
    message.push_back(std::to_string(loss_sums[i] / static_cast<float>(batches)));
    message.push_back(std::to_string(metric_sums[i] / static_cast<float>(rows)));
    start = end;
  }
  return progress(message);
}

}  // namespace vandel
