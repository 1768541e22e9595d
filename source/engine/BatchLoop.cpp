/*
 * Derives from a set's flags how its targets are joined, then cuts a batch's target by column into
 * views sharing one tensor's memory.
 */
#include "engine/BatchLoop.h"

namespace vandel {

BatchParts BatchLayout::split(const torch::data::Example<>& batch, const torch::Device& device) const {
  BatchParts parts;
  parts.target = batch.target.to(device);
  if (tabular) {
    parts.tab = parts.target.slice(1, 0, tabular_columns);
    parts.target = parts.target.slice(1, tabular_columns);
  }
  if (weighted) {
    // Measured after the tabular cut: 6 columns with 3 tabular leave 3, so `last` is 2 and 2
    // columns stay in the target.
    const int64_t last = parts.target.size(1) - 1;
    parts.weights = parts.target.select(1, last);
    parts.target = parts.target.slice(1, 0, last);
  }
  parts.data = text ? batch.data : batch.data.to(device, torch::kFloat);
  return parts;
}

BatchLayout batch_layout(VdData& set) {
  BatchLayout layout;
  // Without images or texts, the tabular row is itself the data, so the target has none to cut.
  layout.tabular = (set.has_images || set.has_text) && set.has_tabular;
  layout.weighted = set.has_row_values;
  layout.text = set.has_text;
  layout.tabular_columns = static_cast<int64_t>(set.builtDataset().columns);
  return layout;
}

}  // namespace vandel
