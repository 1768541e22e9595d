#pragma once
// The model summary table: one row per module with its own parameter shapes and element
// count, printed to standard output as it is made. Counts are 32-bit, as the table's
// text form has always shown them.

#include <torch/script.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "VdTypes.h"

namespace vandel {

struct DimText {
  std::string text;
  int count = 0;
};

// "(d0,d1,...)" and the product of the sizes; a tensor without dimensions is "()" with 1.
DimText pdim(const at::Tensor& tensor);
// Each tensor's text followed by a blank; the counts added up.
DimText pvdim(const std::vector<at::Tensor>& tensors);

// Rows of the module tree, pre-order, depths 0 to 10. At depth 0 the rows are also appended
// to `table`, printed, and their counts added to `*count`.
VdModelSummary pdump(torch::nn::Module& module, int depth, VdModelSummary* table, int* count);
VdModelSummary jdump(const torch::jit::Module& module, int depth, VdModelSummary* table, int* count);

// The final layer's row "Linear", printed without a leading line break.
void add_linear_row(torch::nn::Module& linear, VdModelSummary* table, int* count);

// Prints the totals and puts the rows `kind`, "Tabular Model" and "Total" at the front.
void add_total_rows(const std::string& kind, int body_count, int tabular_count, VdModelSummary* table);

}  // namespace vandel
