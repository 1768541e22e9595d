#include <iomanip>
#include <optional>
#include <sstream>

#include "common/HostBuffers.h"
#include "common/Params.h"
#include "engine/Guard.h"
#include "engine/InferencePass.h"
#include "engine/ModelKinds.h"
#include "models/CustomConv.h"
#include "models/FTTransformer.h"
#include "models/MLP.h"
#include "models/RBM.h"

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

// The values of one sample that a network without a body hands its tabular model: that model's
// input width. The mixed model checks its rows itself and takes wider ones; any other network
// reads the sample through a body.
std::optional<int64_t> tabular_input_width(const VdTrainer& trainer) {
  if (!trainer.image_net.is_empty() || trainer.script_net || trainer.tabular_net.is_empty()) return std::nullopt;
  const auto* model = trainer.tabular_net.ptr().get();
  if (const auto* mlp = dynamic_cast<const vision::models::MLPImpl*>(model)) return mlp->n_in;
  if (const auto* conv = dynamic_cast<const vision::models::CustomConv1dImpl*>(model)) return conv->n_in;
  if (const auto* transformer = dynamic_cast<const vision::models::FTTransformerImpl*>(model))
    return transformer->in_features;
  if (const auto* rbm = dynamic_cast<const vision::models::RBMImpl*>(model)) return rbm->in_features;
  return std::nullopt;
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
    const int epochs = param_int(trainer_params(params), "Epochs");
    const auto settings = forward_settings(*this);
    require_network(*this);
    const bool mixed = tabular_model_kind(tabular_model) == TabularModel::MixedModel;

    // The mixed model has no final layer: its predictions are its embeddings too.
    const HostRows<float> rows{&output, "output vector"};
    const bool embeddings = embed && !mixed;
    const InferencePass pass{embed ? "Embed" : "Predict",
                             epochs,
                             fl2char,
                             settings,
                             batch_layout(set),
                             {},
                             embeddings ? rows : HostRows<float>{},
                             embeddings ? HostRows<float>{} : rows};
    check_host_rows(*this, pass, set);
    if (mixed) {
      // All rows of the set in one forward, in sample order; no messages.
      run_mixed_inference(*this, pass, set);
      return 0;
    }
    auto loader = sample_order_loader(set);
    if (!run_inference(*this, pass, set, *loader)) {
      exception_text = kUserCancellation;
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
    const bool text = param_is(trainer_params(params), "Do Text Model", "true");
    const auto settings = forward_settings(*this);
    if (text && n % 2 != 0)
      throw std::invalid_argument(
          "Expected a text sample of token id and mask pairs (an even n), got n = " + std::to_string(n) + ".");
    const auto width = tabular_input_width(*this);
    if (width && n != *width)
      throw std::invalid_argument("Expected a sample of " + std::to_string(*width) +
                                  " values (the tabular model's input width), got n = " + std::to_string(n) + ".");

    prepare_for_inference(*this, settings.device);
    torch::NoGradGuard no_grad;
    auto sample = torch::from_blob(input.data(), {1, n}, torch::kFloat);
    // A text sample holds pairs of token id and mask.
    sample = text ? sample.reshape({1, n / 2, 2}) : sample.to(settings.device);
    const auto net = forward_network(*this, settings, sample, at::Tensor(), text);
    copy_to_host(net.output, output, 0, "output vector");
    return 0;
  });
}
