#pragma once
// The data-set object behind a data handle.

#include <opencv2/core.hpp>

#include <string>

#include "VdTypes.h"

class VdData {
 public:
  // All 23 data parameters with their defaults, error text "None".
  VdData();

  // Sets an existing parameter (keys are case-sensitive). Result 1 with the error text
  // "Data parameter <key> not found." when the key does not exist.
  int setParam(std::string key, std::string value);
  // `*out` = the value stored under exactly `key`; unchanged when there is none. Result 0.
  int getParam(std::string key, std::string* out) const;
  // A copy of the last error text; the object keeps it.
  std::string getException() const { return exception_text; }
  // Class and sample counts of a data set the host describes itself. Result 0.
  int setNum(size_t classes, size_t samples);

  size_t num_classes = 0;
  size_t num_samples = 0;
  // The generator the dataset's augmentation draws from. It outlives the dataset and the loaders
  // (members are destroyed in reverse order), which all refer to it.
  cv::RNG rng;
  // Kinds of input the last loader builds carried; a later build never clears a flag.
  bool has_images = false;
  bool has_text = false;
  bool has_tabular = false;
  bool has_column_values = false;
  bool has_row_values = false;
  std::string exception_text = "None";
  VdParamMap params;
};
