#pragma once

#include <torch/torch.h>

#include <string>
#include <vector>

#include "VdTypes.h"
#include "engine/ModelKinds.h"

namespace vandel {

// std::to_string's text of a percentage: six decimals.
std::string six_decimals(float percent);

// The fields every progress message opens with, in order: phase, epoch, batches so far, rows of
// this batch, rows so far, expected rows and the percentage of them so far, this one written by
// `write_percent`.
std::vector<std::string> progress_fields(const std::string& phase, int64_t epoch, int64_t batches, int64_t batch_rows,
                                         int64_t rows, int64_t total,
                                         std::string (*write_percent)(float) = six_decimals);

// Running loss and metric of one pass ("Train" or "Valid") over a data set, reported
// to the host after every batch. Fields of a message: those of progress_fields, then per
// response the mean batch loss and the metric per row.
class BatchTracker {
 public:
  BatchTracker(int epoch, long total, std::vector<std::string> response_types, std::vector<int> widths,
               VdProgressCallback progress, std::string name);

  // Counts the batch, sends the message and returns the host's answer (0: go on).
  // `losses` holds one loss per response, `output` rows x (sum of widths), `target`
  // rows x one column per response. A batch whose losses do not count (its optimizer
  // step was skipped) adds its rows and metric but not its losses; the mean loss is
  // "nan" until a batch counts. An empty callback throws std::bad_function_call after
  // the sums are updated.
  int callback(at::Tensor losses, at::Tensor output, at::Tensor target, bool losses_count = true);

  int epoch;
  int64_t total;
  std::vector<std::string> response_types;
  std::vector<ResponseType> kinds;  // one per name of response_types
  std::vector<int> widths;
  VdProgressCallback progress;
  std::string name;
  int n_responses;
  std::vector<float> loss_sums;
  std::vector<float> metric_sums;
  int64_t batches = 0;
  int64_t loss_batches = 0;  // the batches whose losses count
  int64_t rows = 0;
  int64_t last_rows = 0;
};

}  // namespace vandel
