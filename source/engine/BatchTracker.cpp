#include "engine/BatchTracker.h"

#include <cmath>
#include <stdexcept>

namespace vandel {
namespace {

torch::Tensor batch_metric(ResponseType type, const std::string& name, const torch::Tensor& output,
                           const torch::Tensor& target) {
  switch (type) {
    case ResponseType::Nominal:
      return (output.argmax(1) == target).sum();
    case ResponseType::Binary:
      return ((output >= 0) == (target >= 0.5)).sum();
    case ResponseType::Continuous:
      return torch::dot(output, target);
    case ResponseType::Unknown:
      break;
  }
  throw std::invalid_argument("Unknown response type \"" + name + "\"; expected Nominal, Binary or Continuous.");
}

// The Nominal metric of a CPU float batch counted in place: the rows whose largest output is the
// target class. The largest is chosen as torch's argmax chooses it (the first of equal values, a
// NaN above everything), and the class index is compared with the target as a float, as the
// tensor comparison promotes it. A reduction, a comparison and a sum per batch cost more than
// the loop. False, with nothing counted, for any other kind of batch.
bool count_nominal_hits(const torch::Tensor& output, const torch::Tensor& target, float* hits) {
  if (!output.device().is_cpu() || !target.device().is_cpu() || output.scalar_type() != torch::kFloat ||
      target.scalar_type() != torch::kFloat || output.dim() != 2 || target.dim() != 1 || output.size(1) < 1 ||
      target.size(0) != output.size(0))
    return false;
  const auto o = output.accessor<float, 2>();
  const auto t = target.accessor<float, 1>();
  int64_t right = 0;
  for (int64_t r = 0; r < o.size(0); ++r) {
    const auto row = o[r];
    int64_t best = 0;
    for (int64_t c = 1; c < row.size(0); ++c) {
      const float value = row[c], top = row[best];
      if (std::isnan(value) ? !std::isnan(top) : value > top) best = c;
    }
    right += static_cast<float>(best) == t[r];
  }
  *hits = static_cast<float>(right);
  return true;
}

}  // namespace

std::string six_decimals(float percent) { return std::to_string(percent); }

std::vector<std::string> progress_fields(const std::string& phase, int64_t epoch, int64_t batches, int64_t batch_rows,
                                         int64_t rows, int64_t total, std::string (*write_percent)(float)) {
  const double percent = 100.0 * static_cast<float>(rows) / static_cast<float>(total);
  return {phase,
          std::to_string(epoch),
          std::to_string(batches),
          std::to_string(batch_rows),
          std::to_string(rows),
          std::to_string(total),
          write_percent(static_cast<float>(percent))};
}

BatchTracker::BatchTracker(int epoch_, long total_, std::vector<std::string> response_types_, std::vector<int> widths_,
                           VdProgressCallback progress_, std::string name_)
    : epoch(epoch_),
      total(total_),
      response_types(std::move(response_types_)),
      kinds(response_types_of(response_types)),
      widths(std::move(widths_)),
      progress(std::move(progress_)),
      name(std::move(name_)),
      n_responses(static_cast<int>(response_types.size())),
      loss_sums(n_responses, 0.0f),
      metric_sums(n_responses, 0.0f) {
  if (widths.size() < response_types.size())
    throw std::invalid_argument("Expected a width for each of the " + std::to_string(response_types.size()) +
                                " responses, got " + std::to_string(widths.size()) + ".");
}

int BatchTracker::callback(at::Tensor losses, at::Tensor output, at::Tensor target, bool losses_count) {
  last_rows = output.size(0);
  batches += 1;
  if (losses_count) loss_batches += 1;
  rows += last_rows;

  auto message = progress_fields(name, epoch, batches, last_rows, rows, total);

  const auto cpu_losses = losses.detach().to(torch::kCPU, torch::kFloat).contiguous();
  const auto cpu_output = output.detach();
  const auto cpu_target = target.detach();
  int64_t start = 0;
  for (int i = 0; i < n_responses; ++i) {
    const int64_t end = start + widths[i];
    TORCH_CHECK_INDEX(i < cpu_losses.numel(), "Expected a loss for each of the ", n_responses, " responses, got ",
                      cpu_losses.numel(), ".");
    if (losses_count) loss_sums[i] += cpu_losses.data_ptr<float>()[i];
    auto columns = cpu_output.slice(1, start, end);
    if (widths[i] == 1) columns = columns.squeeze(1);
    const auto column_target = cpu_target.select(1, i);
    float hits = 0.0f;
    if (kinds[i] == ResponseType::Nominal && count_nominal_hits(columns, column_target, &hits))
      metric_sums[i] += hits;
    else
      metric_sums[i] += batch_metric(kinds[i], response_types[i], columns, column_target).item<float>();
    message.push_back(loss_batches == 0 ? "nan" : std::to_string(loss_sums[i] / static_cast<float>(loss_batches)));
    message.push_back(std::to_string(metric_sums[i] / static_cast<float>(rows)));
    start = end;
  }
  return progress(message);
}

}  // namespace vandel
