#pragma once
// A small data set as a host describes it, for the tests of the dataset and of the description
// checks.

#include <string>
#include <vector>

#include "VdTypes.h"

namespace vandel::testing {

using Planes = std::vector<std::vector<std::vector<unsigned char>>>;

// Host arrays of a small data set: two 3 x 2 images whose plane p holds 100 p + 10 row + column,
// two rows of two tabular values, one label column, per-row and per-column values.
struct DescribedHost {
  Planes planes;
  std::vector<std::vector<int>> sizes;
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  std::vector<float> tabular = {1, 2, 3, 4};
  std::vector<Label> labels = {0, 1};
  std::vector<float> row_values = {0.5f, 0.25f};
  std::vector<float> column_values = {7, 8};
  VdDataStruct record;

  DescribedHost() {
    for (int c = 0; c < 2; ++c) {
      planes.emplace_back();
      for (int p = 0; p < 3; ++p) {
        planes.back().emplace_back();
        for (int r = 0; r < 2; ++r)
          for (int col = 0; col < 3; ++col)
            planes.back().back().push_back(static_cast<unsigned char>(100 * p + 10 * r + col + c));
      }
      sizes.push_back({3, 2});
    }
    record.images = &planes;
    record.image_sizes = &sizes;
    record.rows = 2;
    record.columns = 2;
    record.label_columns = 1;
    record.tabular = &tabular;
    record.labels = &labels;
    record.row_values = &row_values;
    record.column_values = &column_values;
  }
  DescribedHost(const DescribedHost&) = delete;
  DescribedHost(DescribedHost&&) = delete;
};

}  // namespace vandel::testing
