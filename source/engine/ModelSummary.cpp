/*
 * Turns a module tree into table rows of indented name, parameter shapes and element count, for
 * libtorch modules in pdump and TorchScript modules in jdump. Both walks recurse and hand their
 * rows up to the caller; only the depth-0 call passes them to publish, so a walk has to start at 0
 * for the table and the running count to change. The final layer gets its row outside the walks,
 * and add_total_rows then puts the sums its caller passes in ahead of the rows already there.
 */
#include "engine/ModelSummary.h"

#include <iostream>

#include "VdHelpers.h"

namespace vandel {
namespace {

constexpr int kMaxDepth = 10;

// Keeps the part after the last "::" and drops a trailing "Impl", so "torch::nn::LinearImpl" reads
// "Linear". The length test of 5 keeps the comparison inside the string and leaves a class called
// just "Impl" with its name.
std::string short_module_name(const std::string& qualified) {
  auto last = split(qualified, "::").back();
  const std::string suffix = "Impl";
  if (last.size() >= 5 && last.compare(last.size() - suffix.size(), suffix.size(), suffix) == 0)
    last.resize(last.size() - suffix.size());
  return last;
}

std::map<std::string, std::string> make_row(const std::string& name, const std::string& sizes, int count) {
  return {{"name", name}, {"sizes", sizes}, {"parms", std::to_string(count)}};
}

// Depth-0 bookkeeping shared by both tree walks.
void publish(const VdModelSummary& rows, VdModelSummary* table, int* count) {
  for (const auto& row : rows) {
    table->push_back(row);
    std::cout << std::endl << row.at("name") << ' ' << row.at("sizes") << ' ' << row.at("parms");
    *count += std::stoi(row.at("parms"));
  }
  std::cout << '\n';
}

}  // namespace

// The count starts at 1 and is multiplied by each size: a 64 x 32 tensor gives "(64,32)" and 2048.
// A dimension of size 0 makes it 0.
DimText pdim(const at::Tensor& tensor) {
  DimText result{"(", 1};
  for (int64_t d = 0; d < tensor.dim(); ++d) {
    if (d > 0) result.text += ',';
    result.text += std::to_string(tensor.size(d));
    // 32-bit arithmetic as the table has always used; wraps instead of trapping.
    result.count = static_cast<int>(static_cast<uint32_t>(result.count) * static_cast<uint32_t>(tensor.size(d)));
  }
  result.text += ')';
  return result;
}

// A 64 x 32 weight with a bias of 64 gives "(64,32) (64) " and 2112; no tensors give empty text
// and 0.
DimText pvdim(const std::vector<at::Tensor>& tensors) {
  DimText result;
  for (const auto& tensor : tensors) {
    const auto one = pdim(tensor);
    result.text += one.text + ' ';
    result.count = static_cast<int>(static_cast<uint32_t>(result.count) + static_cast<uint32_t>(one.count));
  }
  return result;
}

VdModelSummary pdump(torch::nn::Module& module, int depth, VdModelSummary* table, int* count) {
  VdModelSummary rows;
  if (depth > kMaxDepth) return rows;
  // Own parameters only: the children add rows of their own, and recursing here would count their
  // elements again at every level above.
  const auto own = pvdim(module.parameters(/*recurse=*/false));
  rows.push_back(make_row(std::string(3 * depth, ' ') + short_module_name(module.name()), own.text, own.count));
  for (const auto& child : module.children()) {
    auto child_rows = pdump(*child, depth + 1, table, count);
    rows.insert(rows.end(), child_rows.begin(), child_rows.end());
  }
  // Deeper calls just return their rows. Publishing there as well would list and count a subtree
  // once per level.
  if (depth == 0) publish(rows, table, count);
  return rows;
}

VdModelSummary jdump(const torch::jit::Module& module, int depth, VdModelSummary* table, int* count) {
  VdModelSummary rows;
  if (depth > kMaxDepth) return rows;
  std::vector<at::Tensor> own_parameters;
  for (const auto& parameter : module.parameters(/*recurse=*/false)) own_parameters.push_back(parameter);
  const auto own = pvdim(own_parameters);
  const auto type_name = module.type()->name();
  // The last part of the dotted type name, so "__torch__.torch.nn.modules.linear.Linear" reads
  // "Linear".
  const auto last = split(type_name ? type_name->qualifiedName() : std::string(), ".").back();
  rows.push_back(make_row(std::string(3 * depth, ' ') + last, own.text, own.count));
  for (const auto& child : module.named_children()) {
    auto child_rows = jdump(child.value, depth + 1, table, count);
    rows.insert(rows.end(), child_rows.begin(), child_rows.end());
  }
  if (depth == 0) publish(rows, table, count);
  return rows;
}

void add_linear_row(torch::nn::Module& linear, VdModelSummary* table, int* count) {
  // Recurses, unlike the walks, because this single row stands for the whole layer.
  const auto dims = pvdim(linear.parameters(/*recurse=*/true));
  std::cout << "Linear " << dims.text << ' ' << dims.count << '\n';
  *count += dims.count;
  table->push_back(make_row("Linear", dims.text, dims.count));
}

void add_total_rows(const std::string& kind, int body_count, int tabular_count, VdModelSummary* table) {
  const int total = static_cast<int>(static_cast<uint32_t>(body_count) + static_cast<uint32_t>(tabular_count));
  std::cout << '\n'
            << kind << " Parameters: " << body_count << '\n'
            << "Tabular Model Parameters: " << tabular_count << '\n'
            << "Total Parameters: " << total << '\n'
            << '\n';
  // Each insertion at the front pushes the earlier ones down, so the rows go in backwards: Total
  // first, the body's row last.
  table->insert(table->begin(), make_row("Total", "", total));
  table->insert(table->begin(), make_row("Tabular Model", "", tabular_count));
  table->insert(table->begin(), make_row(kind, "", body_count));
}

}  // namespace vandel
