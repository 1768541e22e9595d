#pragma once
// The checks of a host's description of a data set (VdDataStruct), made before any of its arrays is
// viewed or read: the dataset reads the host's arrays by the counts the description gives, so a
// count that does not match its array would read past it, and one that cannot work would fail only
// once training reaches it.

#include <vector>

#include "VdTypes.h"

namespace vandel {

// An input of the description is given when its pointer is set; some count only with entries.
inline bool given(const void* pointer) { return pointer != nullptr; }
template <typename T>
bool given_nonempty(const std::vector<T>* values) {
  return values != nullptr && !values->empty();
}

// The labels carry a censoring flag in front of each row: "Continuous Loss" is exactly "CoxPH".
bool takes_survival_labels(const VdParamMap& params);

// Refuses (std::invalid_argument, naming the array or field, its value and what was expected):
// host arrays shorter than their counts say; image sizes or planes that are missing or not
// positive; counts of images, paths, texts and rows that differ; an "Image Size" below 1 for
// images and a "Max Seq Length" below 1 for texts; labels of no label column where the targets
// take them; tabular, label, per-row and per-column values that are not finite (the first one,
// by its row and column); survival labels whose censoring flag (the first value of a row) is
// neither 0 (event observed) nor 1 (censored).
void check_description(const VdDataStruct& data, const VdParamMap& params);

}  // namespace vandel
