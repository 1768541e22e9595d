#pragma once
// The one pass that runs the assembled network over a data set for the host, without gradients
// and in evaluation mode: the final pass of a training run and prediction over a data set. Rows go
// into the host's vectors in the order the loader delivers them, row r at r x width, and a
// message follows every batch. The callers differ only in what they hand it: the loader, the
// batch layout, the vectors and the texts of the messages.

#include <torch/torch.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/BatchLoop.h"
#include "engine/BatchTracker.h"
#include "engine/NetworkForward.h"
#include "engine/VdData.h"
#include "engine/VdTrainer.h"

namespace vision::models {
class MixedModelImpl;
}

namespace vandel {

// A host vector of rows and the name a refusal gives it; a null vector is not written.
template <typename T>
struct HostRows {
  std::vector<T>* values = nullptr;
  const char* name = "";
};

struct InferencePass {
  std::string phase;   // "Predict" or "Embed": field 0 of every message
  int64_t epochs = 0;  // field 1 of every message
  std::string (*write_percent)(float) = six_decimals;
  ForwardSettings forward;
  BatchLayout layout;
  HostRows<long> targets;      // one value per row: the first target column as a whole number
  HostRows<float> embeddings;  // the inputs of the final layer
  HostRows<float> outputs;     // the final layer's results; the mixed model's predictions
};

// Refuses (std::invalid_argument), before any row is written, a vector of `pass` too short for
// every sample of `set`: one value per row for the targets, the final layer's inputs (embed_size)
// for the embeddings, its outputs for the outputs. A mixed-model trainer writes one value per row,
// to the outputs alone.
void check_host_rows(const VdTrainer& trainer, const InferencePass& pass, VdData& set);

// Runs every batch of `loader` (a loader over `set`, whose sample count is the messages' total)
// through the network and writes its rows; after each batch the host's callback under key 1
// hears {phase, epochs, batch, rows of the batch, rows so far, total, percentage}. Returns false
// when it answered non-zero: the rows of that batch are written, no further batch is read.
// Refuses, before any row of the batch is written, a result that is not rows of the expected
// width, or that holds a value that is not finite. Call check_host_rows first.
bool run_inference(VdTrainer& trainer, const InferencePass& pass, VdData& set, VdSequentialLoader& loader);

// The mixed model's predictions of every row of `set` in one forward, from element 0 of the
// pass's outputs (which it must have); no message, no loader. Refuses predictions that are not
// all finite, writing none. Call check_host_rows first.
void run_mixed_inference(VdTrainer& trainer, const InferencePass& pass, VdData& set);

// The mixed model of a trainer whose tabular model is the mixed model; refuses
// (std::runtime_error) a trainer whose assembly did not build it.
vision::models::MixedModelImpl& prepared_mixed_model(const VdTrainer& trainer);

// Refuses (std::runtime_error) a network result (rows of values, on any device) that holds a
// value that is not finite, naming `what` ("prediction", "embedding"), the first such row,
// counted from `first_row` (the row of the data set the result starts at), its column and the
// value. Called before any of the result is written: success never hands the host a value that
// is not a number.
void check_finite_result(const at::Tensor& result, const char* what, size_t first_row);

// Copies all values of `values` (single-precision floats, on any device) into `out` from element
// `offset`; refuses another type, and a vector too short, naming it as `name`.
void copy_to_host(const at::Tensor& values, std::vector<float>& out, size_t offset, const char* name);

}  // namespace vandel
