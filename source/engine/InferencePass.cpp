/*
 * Runs a trainer's network over a data set and copies the results into flat host vectors. The
 * caller first sizes the vectors with check_host_rows, then takes one of two paths: run_inference
 * goes batch by batch and reports to the host's callback, run_mixed_inference makes a single
 * forward over the whole set. On both paths results are tested before they are copied, and a
 * refusal is an exception. In the batch path a running row count ties together the write offsets,
 * the row numbers in refusals and the progress messages.
 */
#include "engine/InferencePass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/HostBuffers.h"
#include "engine/ModelKinds.h"
#include "models/MixedModel.h"

namespace vandel {
namespace {

// The values per row of the final layer's results; without one the embedding is the result.
int64_t output_width(const VdTrainer& trainer) {
  // The fallback matches the embedding's width, so both vectors then need the same size.
  return trainer.out_linear ? (*trainer.out_linear)->options.out_features() : trainer.embed_size;
}

bool mixed(const VdTrainer& trainer) { return tabular_model_kind(trainer.tabular_model) == TabularModel::MixedModel; }

// A result that is not rows of `width` values (an unflattened body output, one without rows)
// would land at offsets that belong to other rows.
void check_rows(const at::Tensor& result, int64_t width, const char* what) {
  // With width 10, a batch of sizes [32, 10] passes, while [32, 10, 1, 1] is refused although it
  // holds as many values.
  if (result.dim() == 2 && result.size(1) == width) return;
  throw std::runtime_error(std::string("Expected the network's ") + what + " as rows of " + std::to_string(width) +
                           " values, got a batch of sizes " + c10::str(result.sizes()) + ".");
}

// One value per row: with several target columns, the first response's.
void write_targets(const at::Tensor& target, const HostRows<long>& out, size_t offset) {
  // Brings the target to two dimensions: [B] becomes [B, 1] and [B, 2, 2] becomes [B, 4], so
  // column 0 exists to select.
  const auto columns = target.dim() > 1 ? target.flatten(1) : target.unsqueeze(1);
  // The conversion to whole numbers drops a fraction: 2.7 is written as 2.
  const auto values =
      (columns.size(1) > 1 ? columns.select(1, 0) : columns.reshape(-1)).to(torch::kCPU, torch::kLong).contiguous();
  const auto n = static_cast<size_t>(values.numel());
  check_host_buffer(out.name, out.values->size(), offset + n);
  // Copies element by element rather than as raw bytes, because long is narrower than 64 bits on
  // some platforms.
  std::copy_n(values.data_ptr<int64_t>(), n, out.values->begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

// `offset` counts elements, not rows, and the shape is not looked at, so a caller has to check the
// width beforehand.
void copy_to_host(const at::Tensor& values, std::vector<float>& out, size_t offset, const char* name) {
  if (values.scalar_type() != torch::kFloat)
    throw std::runtime_error("Expected a float network output, got " +
                             std::string(c10::toString(values.scalar_type())) + ".");
  // The raw copy below reads one gapless row-major block, which a transposed or sliced tensor does
  // not offer until it is made contiguous.
  const auto host = values.detach().to(torch::kCPU).contiguous();
  const auto n = static_cast<size_t>(host.numel());
  check_host_buffer(name, out.size(), offset + n);
  std::memcpy(out.data() + offset, host.data_ptr<float>(), sizeof(float) * n);
}

void check_finite_result(const at::Tensor& result, const char* what, size_t first_row) {
  // The usual case ends here with one boolean read back from the device. An empty result passes
  // too, so the reshape below never has to infer a size from zero elements.
  if (torch::isfinite(result).all().item<bool>()) return;
  const auto values = result.detach().reshape({result.dim() == 0 ? 1 : result.size(0), -1}).to(torch::kCPU);
  // The position in the flattened values gives both row and column: with width 3 and first_row 64,
  // index 7 is row 64 + 2 = 66, column 1.
  const auto index = torch::logical_not(torch::isfinite(values)).reshape(-1).nonzero()[0][0].item<int64_t>();
  const auto width = values.size(1);
  const double value = values.reshape(-1)[index].item<double>();
  // NaN is tested first, since it fails every comparison and would otherwise be shown as "-inf".
  const char* const shown = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  const size_t row = first_row + static_cast<size_t>(index / width);
  throw std::runtime_error(std::string("The network's ") + what + " for row " + std::to_string(row) + " holds " +
                           shown + " in column " + std::to_string(index % width) + ", expected a finite number; " +
                           (first_row == 0 ? std::string("nothing was written.")
                                           : "rows from " + std::to_string(first_row) + " on were not written."));
}

void check_host_rows(const VdTrainer& trainer, const InferencePass& pass, VdData& set) {
  const size_t rows = set.builtDataset().size().value();
  const auto check = [rows](const auto& out, int64_t width) {
    if (out.values) check_host_buffer(out.name, out.values->size(), rows, static_cast<size_t>(width));
  };
  // For the mixed model the target and embedding vectors are neither checked here nor written
  // later.
  if (mixed(trainer)) {
    check(pass.outputs, 1);
    return;
  }
  check(pass.targets, 1);
  check(pass.embeddings, trainer.embed_size);
  check(pass.outputs, output_width(trainer));
}

bool run_inference(VdTrainer& trainer, const InferencePass& pass, VdData& set, VdSequentialLoader& loader) {
  const int64_t embedding_width = trainer.embed_size;
  const int64_t result_width = output_width(trainer);
  const auto total = static_cast<int64_t>(set.num_samples);
  prepare_for_inference(trainer, pass.forward.device);
  torch::NoGradGuard no_grad;

  size_t rows = 0;
  int64_t batches = 0;
  bool go_on = true;
  for_each_batch(loader, [&](auto& batch) {
    const BatchParts b = pass.layout.split(batch, pass.forward.device);
    const auto net = forward_network(trainer, pass.forward, b.data, b.tab, pass.layout.text);
    // The shape and finiteness tests for both results come before the first write, so a refused
    // batch leaves no targets behind without their predictions. A result nobody asked for is not
    // tested.
    if (pass.embeddings.values) check_rows(net.embedding, embedding_width, "embedding");
    if (pass.outputs.values) check_rows(net.output, result_width, "output");
    if (pass.embeddings.values) check_finite_result(net.embedding, "embedding", rows);
    if (pass.outputs.values) check_finite_result(net.output, "prediction", rows);

    if (pass.targets.values) write_targets(b.target, pass.targets, rows);
    // `rows` still counts only the earlier batches here: after one batch of 32 rows with width 10,
    // the next starts at element 320.
    if (pass.embeddings.values)
      copy_to_host(net.embedding, *pass.embeddings.values, rows * static_cast<size_t>(embedding_width),
                   pass.embeddings.name);
    if (pass.outputs.values)
      copy_to_host(net.output, *pass.outputs.values, rows * static_cast<size_t>(result_width), pass.outputs.name);
    const int64_t batch_rows = net.output.size(0);
    // Advanced only after the three writes, which share the old value as their start.
    rows += static_cast<size_t>(batch_rows);
    batches += 1;

    go_on = trainer.callbacks[1](progress_fields(pass.phase, pass.epochs, batches, batch_rows,
                                                 static_cast<int64_t>(rows), total, pass.write_percent)) == 0;
    return go_on;
  });
  // Still true when the loader delivered no batch at all.
  return go_on;
}

void run_mixed_inference(VdTrainer& trainer, const InferencePass& pass, VdData& set) {
  // Fetched first, so a trainer without the model is refused before anything else is prepared.
  auto& model = prepared_mixed_model(trainer);
  prepare_for_inference(trainer, pass.forward.device);
  torch::NoGradGuard no_grad;
  model.eval();
  // The whole input goes to the device at once, so memory use grows with the row count of the set.
  const auto predictions = model.forward(set.builtDataset().get_inputs().to(pass.forward.device));
  check_finite_result(predictions, "prediction", 0);
  copy_to_host(predictions, *pass.outputs.values, 0, pass.outputs.name);
}

// The reference is borrowed: the trainer keeps ownership, and it holds only while the trainer
// keeps this model. It is mutable even though the trainer is const.
vision::models::MixedModelImpl& prepared_mixed_model(const VdTrainer& trainer) {
  if (!trainer.mixed_model)
    throw std::runtime_error("Expected a prepared mixed model for Tabular Model 4; call VdPrepareModel first.");
  return *trainer.mixed_model;
}

}  // namespace vandel
