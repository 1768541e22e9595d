/*
 * Extends a training batch with blended rows. It first draws pairs of row indices whose
 * non-continuous responses agree, along with a weight for each pair, then applies the same pairs
 * and weights to each tensor, so inputs, targets and row weights stay aligned. The original rows
 * keep their place at the front. When mixing does not apply, the tensors are left as they came.
 */
#include "engine/Mixup.h"

#include <random>

namespace vandel {
namespace {

float mixing_weight(std::minstd_rand& generator) {
  const auto v = static_cast<float>(generator());
  const float u = (v - 1.0f) * 0x1p-31f;
  return 0.25f + 0.5f * u;
}

}  // namespace

void mixup(at::Tensor& data, at::Tensor& tab, at::Tensor& target, at::Tensor& row_weights,
           const std::vector<ResponseType>& responses, int64_t event_column, float portion) {
  // Written as a negation so that a NaN portion also returns.
  if (!(portion > 0.0f)) return;
  // Token ids and masks cannot be blended.
  if (!at::isFloatingType(data.scalar_type())) return;
  const int64_t rows = data.size(0);
  // Rounds down: 10 rows at 0.25 give 2 mixed rows, 3 rows at 0.25 give none.
  const auto wanted = static_cast<int64_t>(static_cast<float>(rows) * portion);
  if (wanted <= 0 || rows == 0) return;

  std::vector<int64_t> compared;  // the columns of the responses that must agree
  for (size_t r = 0; r < responses.size(); ++r)
    if (responses[r] != ResponseType::Continuous) compared.push_back(static_cast<int64_t>(r));
  // A target narrower than its responses is the loss's to refuse, with its own text; the unchecked
  // reads below must not run past it first.
  const int64_t columns = target.dim() == 2 ? target.size(1) : 0;
  // `compared` is filled in ascending order, so testing its last entry covers the others.
  if (event_column >= columns || (!compared.empty() && compared.back() >= columns)) return;
  const auto labels = target.detach().to(torch::kCPU, torch::kDouble).contiguous();
  const auto y = labels.accessor<double, 2>();
  auto matches = [&](int64_t i, int64_t c) {
    // Equality is exact, and a NaN label matches nothing, not even its own row.
    for (const auto r : compared)
      if (!(y[i][r] == y[c][r])) return false;
    return true;
  };

  std::minstd_rand generator(1);
  std::uniform_int_distribution<int64_t> pick(0, rows - 1);
  std::vector<int64_t> first, second;
  std::vector<float> weights, complements;
  int64_t failures = 0;
  // The cap on failures ends the loop when rows find no partner; fewer than `wanted` pairs may
  // result.
  while (static_cast<int64_t>(first.size()) < wanted && failures < wanted) {
    const int64_t i = pick(generator);
    const int64_t j = pick(generator);
    // Starts at the drawn partner, or one row further, wrapping at the end, if the draw hit row i
    // itself.
    int64_t c = j != i ? j : (j + 1 == rows ? 0 : j + 1);
    bool found = false;
    // Walks once around the batch, row i included: with 4 rows, i = 1 and j = 3 it tries 3, 0, 1.
    // A row alone in its class therefore pairs with itself and is in effect repeated.
    for (int64_t tried = 0; tried < rows; ++tried) {
      if (matches(i, c)) {
        found = true;
        break;
      }
      c = c + 1 == rows ? 0 : c + 1;
    }
    if (!found) {
      ++failures;
      continue;
    }
    first.push_back(i);
    second.push_back(c);
    weights.push_back(mixing_weight(generator));
    complements.push_back(1.0f - weights.back());
  }
  if (first.empty()) return;

  const auto index_first = torch::tensor(first, torch::kLong);
  const auto index_second = torch::tensor(second, torch::kLong);
  const auto lambda = torch::tensor(weights, torch::kFloat).to(torch::kDouble);
  const auto complement = torch::tensor(complements, torch::kFloat).to(torch::kDouble);
  auto blend = [&](const at::Tensor& values) {
    const auto a = values.index_select(0, index_first.to(values.device()));
    const auto b = values.index_select(0, index_second.to(values.device()));
    // One weight per pair, shaped to broadcast over the remaining dimensions: [M, 1, 1, 1] for
    // image batches.
    std::vector<int64_t> shape(static_cast<size_t>(values.dim()), 1);
    shape[0] = -1;
    const auto l = lambda.to(values.device()).view(shape);
    const auto k = complement.to(values.device()).view(shape);
    return (a.to(torch::kDouble) * l + b.to(torch::kDouble) * k).to(values.scalar_type());
  };

  // Blends all target columns; the label columns are then overwritten in this new tensor, leaving
  // the batch's own target untouched.
  auto mixed_target = blend(target);
  // Class labels and the survival event are copied from the first row, never blended.
  const auto first_rows = target.index_select(0, index_first.to(target.device()));
  for (const auto r : compared) mixed_target.select(1, r).copy_(first_rows.select(1, r));
  if (event_column >= 0) mixed_target.select(1, event_column).copy_(first_rows.select(1, event_column));
  data = torch::cat({data, blend(data)});
  if (tab.defined()) tab = torch::cat({tab, blend(tab)});
  if (row_weights.defined()) row_weights = torch::cat({row_weights, blend(row_weights)});
  target = torch::cat({target, mixed_target});
}

}  // namespace vandel
