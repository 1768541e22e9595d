#include "engine/BatchTracker.h"

#include <cmath>
#include <optional>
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

// A CPU float matrix read in place, whatever its strides (a target whose tabular columns were
// split off is a view with rows longer than its own columns).
struct FloatMatrix {
  const float* data;
  int64_t rows, row_stride, column_stride, columns;
  float at(int64_t r, int64_t c) const { return data[r * row_stride + c * column_stride]; }
};

std::optional<FloatMatrix> float_matrix(const torch::Tensor& t) {
  if (!t.device().is_cpu() || t.scalar_type() != torch::kFloat || t.dim() != 2) return std::nullopt;
  return FloatMatrix{t.data_ptr<float>(), t.size(0), t.stride(0), t.stride(1), t.size(1)};
}

// The Nominal and Binary metrics of a CPU float batch counted in place, as the tensor expressions
// of batch_metric count them: for Nominal the rows whose largest output column (the first of equal
// values, a NaN above everything, as argmax chooses) is the target class, the index compared with
// the target as a float; for Binary, of width 1, the rows where output >= 0 agrees with target >=
// 0.5. Every tensor operation of those expressions allocates; the tracker runs once per batch.
// False, with nothing counted, for any other batch, which the tensor expressions take (and refuse
// where they refuse it).
bool count_hits(ResponseType type, const FloatMatrix& output, int64_t start, int64_t width, const FloatMatrix& target,
                int64_t column, float* hits) {
  const bool nominal = type == ResponseType::Nominal && width >= 2;
  const bool binary = type == ResponseType::Binary && width == 1;
  if ((!nominal && !binary) || start + width > output.columns || column >= target.columns || target.rows != output.rows)
    return false;
  int64_t right = 0;
  for (int64_t r = 0; r < output.rows; ++r) {
    const float t = target.at(r, column);
    const float* row = output.data + r * output.row_stride + start * output.column_stride;
    if (binary) {
      right += (row[0] >= 0) == (t >= 0.5f);
      continue;
    }
    int64_t best = 0;
    float top = row[0];
    // Nothing passes a NaN: the first one is the largest.
    for (int64_t c = 1; c < width && !std::isnan(top); ++c) {
      const float value = row[c * output.column_stride];
      if (value > top || std::isnan(value)) {
        best = c;
        top = value;
      }
    }
    right += static_cast<float>(best) == t;
  }
  *hits = static_cast<float>(right);
  return true;
}

// The losses as CPU floats in a row; the usual CPU float vector is read as it is.
torch::Tensor host_floats(const torch::Tensor& values) {
  if (values.device().is_cpu() && values.scalar_type() == torch::kFloat && values.is_contiguous()) return values;
  return values.detach().to(torch::kCPU, torch::kFloat).contiguous();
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

  const auto loss_values = host_floats(losses);
  const auto output_matrix = float_matrix(output);
  const auto target_matrix = float_matrix(target);
  int64_t start = 0;
  for (int i = 0; i < n_responses; ++i) {
    const int64_t end = start + widths[i];
    TORCH_CHECK_INDEX(i < loss_values.numel(), "Expected a loss for each of the ", n_responses, " responses, got ",
                      loss_values.numel(), ".");
    if (losses_count) loss_sums[i] += loss_values.data_ptr<float>()[i];
    float hits = 0.0f;
    if (output_matrix && target_matrix &&
        count_hits(kinds[i], *output_matrix, start, widths[i], *target_matrix, i, &hits)) {
      metric_sums[i] += hits;
    } else {
      auto columns = output.detach().slice(1, start, end);
      if (widths[i] == 1) columns = columns.squeeze(1);
      metric_sums[i] += batch_metric(kinds[i], response_types[i], columns, target.detach().select(1, i)).item<float>();
    }
    message.push_back(loss_batches == 0 ? "nan" : std::to_string(loss_sums[i] / static_cast<float>(loss_batches)));
    message.push_back(std::to_string(metric_sums[i] / static_cast<float>(rows)));
    start = end;
  }
  return progress(std::move(message));
}

}  // namespace vandel
