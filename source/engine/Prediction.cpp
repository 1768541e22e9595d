#include <cstring>
#include <iomanip>
#include <sstream>

#include "common/HostBuffers.h"
#include "common/Params.h"
#include "engine/BatchLoop.h"
#include "engine/BatchTracker.h"
#include "engine/Guard.h"
#include "engine/ModelKinds.h"
#include "engine/NetworkForward.h"
#include "engine/VdData.h"
#include "models/MixedModel.h"

namespace vandel {

std::string fl2char(float value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << value;
  return text.str();
}

namespace {

// A pooling head or a final layer alone has no input to work on: a body or a tabular model must
// be there.
void require_network(const VdTrainer& trainer) {
  using Kind = VdTrainer::PartKind;
  bool found = false;
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    found = found || part.kind == Kind::ImageBody || part.kind == Kind::ScriptBody || part.kind == Kind::TabularModel;
  });
  if (!found) throw std::runtime_error("Expected a prepared model; call VdPrepareModel first.");
}

// Copies all values of `values` into `out` from element `offset`, refusing a vector too short.
void write_rows(const at::Tensor& values, std::vector<float>& out, size_t offset) {
  if (values.scalar_type() != torch::kFloat)
    throw std::runtime_error("Expected a float network output, got " +
                             std::string(c10::toString(values.scalar_type())) + ".");
  const auto host = values.detach().to(torch::kCPU).contiguous();
  const auto n = static_cast<size_t>(host.numel());
  check_host_buffer("output vector", out.size(), offset + n);
  std::memcpy(out.data() + offset, host.data_ptr<float>(), sizeof(float) * n);
}

// A pass in sample order, whatever order the set's own loader was built in: row k of the output
// is sample k.
auto sample_order_loader(VdData& data) {
  const auto& dataset = data.builtDataset();
  return make_loader(dataset, torch::data::samplers::SequentialSampler(dataset.size().value()),
                     data.loaderOptions().enforce_ordering(true));
}

}  // namespace
}  // namespace vandel

int VdTrainer::predict(VdData* data, std::vector<float>* out, bool embed, VdProgressCallback callback) {
  using namespace vandel;
  return vandel::guarded(exception_text, [&] {
    callbacks[1] = callback;
    auto& set = *data;
    auto& output = required(out, "output vector");
    const int epochs = param_int(params, "Epochs");
    const auto settings = forward_settings(*this);
    require_network(*this);
    if (tabular_model_kind(tabular_model) == TabularModel::MixedModel) {
      // The mixed model predicts all rows of the set in one forward, in sample order; no messages.
      if (!mixed_model)
        throw std::runtime_error("Expected a prepared mixed model for Tabular Model 4; call VdPrepareModel first.");
      mixed_model->eval();
      torch::NoGradGuard no_grad;
      write_rows(mixed_model->forward(set.builtDataset().get_inputs().to(settings.device)), output, 0);
      return 0;
    }

    const auto layout = batch_layout(set);
    prepare_for_inference(*this, settings.device);
    torch::NoGradGuard no_grad;

    size_t rows = 0;
    int batches = 0;
    bool go_on = true;
    auto loader = sample_order_loader(set);
    for_each_batch(*loader, [&](auto& batch) {
      const BatchParts b = layout.split(batch, settings.device);
      const auto net = forward_network(*this, settings, b.data, b.tab, layout.text);
      const auto& result = embed ? net.embedding : net.output;
      if (result.dim() < 2)
        throw std::runtime_error("Expected a network output with rows and columns, got " +
                                 std::to_string(result.dim()) + " dimensions.");
      write_rows(result, output, rows * static_cast<size_t>(result.size(1)));
      rows += static_cast<size_t>(result.size(0));
      batches += 1;
      go_on = callbacks[1](progress_fields(embed ? "Embed" : "Predict", epochs, batches, result.size(0),
                                           static_cast<int64_t>(rows), static_cast<int64_t>(set.num_samples),
                                           fl2char)) == 0;
      return go_on;
    });
    if (!go_on) {
      exception_text = "User cancellation";
      return 1;
    }
    return 0;
  });
}

int VdTrainer::predict1(std::vector<float>* in, long n, std::vector<float>* out) {
  using namespace vandel;
  return vandel::guarded(exception_text, [&] {
    auto& input = required(in, "input vector");
    auto& output = required(out, "output vector");
    if (n < 1)
      throw std::invalid_argument("Expected a sample of at least one value, got n = " + std::to_string(n) + ".");
    check_host_buffer("input vector", input.size(), static_cast<size_t>(n));
    require_network(*this);
    const bool text = param_is(params, "Do Text Model", "true");
    const auto settings = forward_settings(*this);
    if (text && n % 2 != 0)
      throw std::invalid_argument(
          "Expected a text sample of token id and mask pairs (an even n), got n = " + std::to_string(n) + ".");

    prepare_for_inference(*this, settings.device);
    torch::NoGradGuard no_grad;
    auto sample = torch::from_blob(input.data(), {1, n}, torch::kFloat);
    // A text sample holds pairs of token id and mask.
    sample = text ? sample.reshape({1, n / 2, 2}) : sample.to(settings.device);
    const auto net = forward_network(*this, settings, sample, at::Tensor(), text);
    write_rows(net.output, output, 0);
    return 0;
  });
}
