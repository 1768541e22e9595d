#include <charconv>
#include <cmath>
#include <functional>
#include <iostream>

#include "VdHelpers.h"
#include "VdLog.h"
#include "common/Params.h"
#include "engine/BatchLoop.h"
#include "engine/BatchTracker.h"
#include "engine/Guard.h"
#include "engine/InferencePass.h"
#include "engine/Loss.h"
#include "engine/Mixup.h"
#include "engine/ModelKinds.h"
#include "engine/NetworkForward.h"
#include "engine/Responses.h"
#include "engine/TripletLoss.h"
#include "engine/VdData.h"
#include "models/MixedModel.h"

namespace vandel {
namespace {

struct RunSettings {
  int epochs = 0;
  ForwardSettings forward;
  std::vector<std::string> response_types;
  std::vector<ResponseType> responses;  // one per name of response_types
  std::vector<int> widths;
  std::vector<std::string> loss_names;
  std::vector<std::string> quantiles;
  float margin = 1.0f;
  float mixup = 0.0f;
  float l1 = 0.0f;
  float triplet_weight = 0.0f;
  BatchLayout layout;  // taken from the training set for all passes of a run
};

RunSettings read_settings(const VdTrainer& trainer, VdData& train) {
  const auto params = trainer_params(trainer.params);
  RunSettings s;
  s.epochs = param_int(params, "Epochs");
  s.forward = forward_settings(trainer);

  s.layout = batch_layout(train);

  const auto responses = read_responses(trainer.params);
  s.response_types = responses.names;
  s.responses = responses.types;
  s.widths = responses.widths;
  for (const auto type : s.responses) {
    if (type == ResponseType::Continuous) s.loss_names.push_back(param_text(params, "Continuous Loss"));
    if (type == ResponseType::Nominal) s.loss_names.push_back(param_text(params, "Nominal Loss"));
    if (type == ResponseType::Binary) s.loss_names.push_back(param_text(params, "Binary Loss"));
  }
  const bool single_nll =
      s.responses == std::vector<ResponseType>{ResponseType::Nominal} && loss_type(s.loss_names[0]) == LossType::NLL;
  s.quantiles = splits(param_text(params, "Quantiles"), ' ');
  s.margin = param_float(params, "Margin");
  s.mixup = param_float(params, "Mixup Portion");
  s.l1 = param_float(params, "L1 Penalty");
  s.triplet_weight = single_nll ? param_float(params, "Triplet Loss Weight") : 0.0f;
  return s;
}

// A label as its value reads: 3, 1.5, -0.25, 2.0000002.
std::string shortest_text(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  return std::string(text, end);
}

// The labels of the responses whose loss takes classes, as that loss accepts them: a class index
// below the response's width for "NLL" (or its ignore index -100), a probability for "BCE", a
// sign for "SM". Any other would reach libtorch as an index out of range, or be truncated to a
// class in silence.
void check_class_labels(VdData& data, const std::string& set_name, const RunSettings& s) {
  const auto& set = data.builtDataset();
  if (!set.has_labels || set.index_target) return;
  for (size_t i = 0; i < s.loss_names.size() && i < set.label_columns; ++i) {
    const auto loss = loss_type(s.loss_names[i]);
    const int classes = s.widths[i];
    std::function<bool(float)> accepts;
    std::string expected;
    if (loss == LossType::NLL) {
      accepts = [classes](float v) { return v == -100.0f || (v >= 0 && v < classes && v == std::floor(v)); };
      expected = "a class index from 0 to " + std::to_string(classes - 1) + " (NLL over Response Size " +
                 std::to_string(classes) + ")";
    } else if (loss == LossType::BCE) {
      accepts = [](float v) { return v >= 0 && v <= 1; };
      expected = "a value from 0 to 1 (BCE)";
    } else if (loss == LossType::SM) {
      accepts = [](float v) { return v == -1.0f || v == 1.0f; };
      expected = "-1 or 1 (SM)";
    } else {
      continue;
    }
    const auto column = set.labels.select(1, static_cast<int64_t>(i)).contiguous();
    const float* values = column.data_ptr<float>();
    for (int64_t r = 0; r < column.numel(); ++r)
      if (!accepts(values[r]))
        throw std::invalid_argument(set_name + " labels: row " + std::to_string(r) + ", column " + std::to_string(i) +
                                    " holds " + shortest_text(values[r]) + ", expected " + expected);
  }
}

// The checks that would otherwise fail in the middle of the first batch, or train on nothing.
void check_ready(const VdTrainer& trainer, const RunSettings& s, VdData& train, VdData* valid) {
  const bool mixed = tabular_model_kind(trainer.tabular_model) == TabularModel::MixedModel;
  if (!trainer.optimizer)
    throw std::runtime_error("Expected a prepared model with an optimizer; call VdPrepareModel first.");
  if (s.epochs < 0) throw std::invalid_argument("Expected Epochs of 0 or more, got " + std::to_string(s.epochs) + ".");
  // Without epochs nothing is trained and no label reaches a loss: the final pass alone runs.
  if (s.epochs > 0) {
    if (train.builtDataset().size().value() == 0)
      throw std::invalid_argument("Training set: 0 samples given, expected 1 or more");
    check_class_labels(train, "Training set", s);
    // The mixed model evaluates a validation set whatever its sample count; the batch path only
    // one that has samples.
    if (valid && (mixed || valid->num_samples != 0)) check_class_labels(*valid, "Validation set", s);
  }
  if (mixed) {
    prepared_mixed_model(trainer);
    int64_t needed = 0;
    for (const int w : s.widths) needed += w;
    if (needed != 1)
      throw std::invalid_argument(
          "The mixed model predicts one value per row, but the responses (Response Size) need " +
          std::to_string(needed) + ".");
  }
  if (trainer.out_linear) {
    int64_t needed = 0;
    for (const int w : s.widths) needed += w;
    const int64_t given = (*trainer.out_linear)->options.out_features();
    if (needed != given)
      throw std::invalid_argument("The final layer has " + std::to_string(given) +
                                  " outputs, but the responses (Response Size) need " + std::to_string(needed) + ".");
  }
}

at::Tensor l1_norm_of_weights(VdTrainer& trainer) {
  at::Tensor total;
  auto add = [&](const std::string& name, const at::Tensor& value) {
    if (name.find("weight") == std::string::npos) return;
    const auto norm = value.abs().sum();
    total = total.defined() ? total + norm : norm;
  };
  trainer.for_each_part([&](const VdTrainer::NetworkPart& part) {
    if (const auto* script = std::get_if<torch::jit::Module*>(&part.module)) {
      for (const auto& p : (*script)->named_parameters(true)) add(p.name, p.value);
    } else {
      for (const auto& p : std::get<torch::nn::Module*>(part.module)->named_parameters(true)) add(p.key(), p.value());
    }
  });
  return total;
}

// Gradients set to none rather than zero (this libtorch's zero_grad only zeroes them), so that a
// parameter the batch does not reach gets no stale update.
void clear_gradients(torch::optim::Optimizer& optimizer) {
  for (auto& group : optimizer.param_groups())
    for (auto& parameter : group.params()) parameter.mutable_grad().reset();
}

// The labels of a data set on the mixed-model path, which fits whole sets at once.
at::Tensor labels_of(VdData& data, const char* what) {
  const auto& labels = data.builtDataset().labels;
  if (!labels.defined())
    throw std::invalid_argument(std::string("The mixed model needs the labels of the ") + what + ", got none.");
  return labels;
}

class TrainingRun {
 public:
  TrainingRun(VdTrainer& trainer, VdData& train, RunSettings settings)
      : trainer_(trainer),
        train_(train),
        s_(std::move(settings)),
        loss_(s_.loss_names, s_.widths, s_.layout.weighted, s_.layout.weighted ? 0 : 1, s_.margin, s_.quantiles,
              s_.forward.device.str()) {
    triplet_.margin = s_.margin;
    if (train.builtDataset().has_survival) event_column_ = static_cast<int64_t>(s_.response_types.size());
    triplet_.device = s_.forward.device.str();
  }

  // Returns false when the host cancelled.
  bool epoch(int64_t epoch, VdData* valid) {
    auto trackers = begin_epoch(epoch, valid);
    auto& train_tracker = trackers.first;
    bool go_on = true;
    int64_t batches = 0;
    steps_ = 0;
    for_each_batch(train_.randomLoader(), [&](auto& batch) {
      if (batch.data.size(0) == 1) return true;
      BatchParts b = s_.layout.split(batch, s_.forward.device);
      if (s_.mixup > 0) mixup(b.data, b.tab, b.target, b.weights, s_.responses, event_column_, s_.mixup);
      batches += 1;
      go_on = step(b, train_tracker) == 0;
      return go_on;
    });
    if (!go_on) return false;
    std::cout << std::endl;
    if (steps_ == 0) {
      const std::string why = batches == 0 ? "every batch of the training set had one row, and such batches are skipped"
                                           : "the loss or the gradient norm of every one of its " +
                                                 std::to_string(batches) + " batches was not finite";
      throw std::runtime_error(no_step_in(epoch) + why);
    }

    if (valid && valid->num_samples != 0) return validate(*valid, trackers.second);
    return true;
  }

  // One epoch of the mixed model: one optimizer step on its REML criterion over the whole
  // training set, then one report of the training set and of the validation set. Returns false
  // when the host cancelled, as on the batch path.
  bool mixed_epoch(int64_t epoch, VdData* valid) {
    auto [train_tracker, valid_tracker] = begin_epoch(epoch, valid);
    auto& model = prepared_mixed_model(trainer_);
    const auto& device = s_.forward.device;
    const auto y = labels_of(train_, "training set").to(device);
    const auto x = train_.builtDataset().get_inputs().to(device);
    at::Tensor y_valid, x_valid;
    if (valid) {
      y_valid = labels_of(*valid, "validation set").to(device);
      x_valid = valid->builtDataset().get_inputs().to(device);
    }
    model.initialize();
    if (epoch == 0) model.batch_init(y, x);
    model.train(true);
    if (!optimize(model.reml_loss()))
      throw std::runtime_error(no_step_in(epoch) + "the REML loss or its gradient norm was not finite");
    model.project_variance();
    model.eval();

    torch::NoGradGuard no_grad;
    const auto p = model.forward(x);
    if (train_tracker.callback(loss_->forward(p, y, at::Tensor()), p, y) != 0) return false;
    if (!valid) return true;
    const auto p_valid = model.forward(x_valid);
    return valid_tracker.callback(loss_->forward(p_valid, y_valid, at::Tensor()), p_valid, y_valid) == 0;
  }

 private:
  // The start of every epoch: the unfreezing check, training mode, and the epoch's "Train" and
  // "Valid" trackers.
  std::pair<BatchTracker, BatchTracker> begin_epoch(int64_t epoch, VdData* valid) {
    if (param_int(trainer_params(trainer_.params), "Frozen Epochs") == epoch) unfreeze();
    set_training_mode(trainer_, true);
    loss_->train();
    const auto progress = trainer_.callbacks[1];
    const int valid_total = valid ? static_cast<int>(valid->num_samples) : 0;
    return {BatchTracker(static_cast<int>(epoch),
                         static_cast<int>(static_cast<double>(train_.num_samples) * (1.0 + s_.mixup)),
                         s_.response_types, s_.widths, progress, "Train"),
            BatchTracker(static_cast<int>(epoch), valid_total, s_.response_types, s_.widths, progress, "Valid")};
  }

  // Returns whether the step was taken: one bad batch must not turn every weight into NaN.
  bool optimize(const at::Tensor& total) {
    clear_gradients(*trainer_.optimizer);
    total.backward();
    const double norm = torch::nn::utils::clip_grad_norm_(trainer_.train_params, 1.0, 2.0);
    if (!std::isfinite(total.item<double>()) || !std::isfinite(norm)) {
      VD_LOG_WARNING("Skipped the optimizer step of a batch whose loss or gradient norm is not finite");
      return false;
    }
    trainer_.optimizer->step();
    return true;
  }

  static std::string no_step_in(int64_t epoch) {
    return "No optimizer step could be taken in epoch " + std::to_string(epoch) + ": ";
  }

  void unfreeze() {
    for (auto& parameter : trainer_.train_params)
      if (at::isFloatingType(parameter.scalar_type()) || at::isComplexType(parameter.scalar_type()))
        parameter.requires_grad_(true);
    std::cout << "Parameters unfrozen" << std::endl;
  }

  int step(const BatchParts& b, BatchTracker& tracker) {
    const auto net = forward_network(trainer_, s_.forward, b.data, b.tab, s_.layout.text);
    at::Tensor triplet;
    if (s_.triplet_weight > 0) triplet = triplet_.compute_triplet_loss(net.embedding, b.target.select(1, 0));
    const auto losses = loss_->forward(net.output, b.target, b.weights);
    // One response's loss is the total as it stands: backward takes a one-element tensor, and
    // a sum would add a node to every backward pass.
    auto total = losses.numel() == 1 ? losses : losses.sum();
    if (s_.l1 != 0) {
      const auto norm = l1_norm_of_weights(trainer_);
      // Not in place: the total may be the loss vector that the tracker reports.
      if (norm.defined()) total = total + static_cast<double>(s_.l1) * norm;
    }
    if (s_.triplet_weight > 0) {
      const double w = s_.triplet_weight;
      total = w * triplet.sum() + (1.0 - w) * total;
    }

    const bool stepped = optimize(total);
    if (stepped) steps_ += 1;
    return tracker.callback(losses, net.output, b.target, stepped);
  }

  bool validate(VdData& valid, BatchTracker& tracker) {
    set_training_mode(trainer_, false);
    loss_->eval();
    torch::NoGradGuard no_grad;
    bool go_on = true;
    for_each_batch(valid.sequentialLoader(), [&](auto& batch) {
      const BatchParts b = s_.layout.split(batch, s_.forward.device);
      const auto net = forward_network(trainer_, s_.forward, b.data, b.tab, s_.layout.text);
      const auto losses = loss_->forward(net.output, b.target, b.weights);
      go_on = tracker.callback(losses, net.output, b.target) == 0;
      return go_on;
    });
    return go_on;
  }

  VdTrainer& trainer_;
  VdData& train_;
  RunSettings s_;
  Loss loss_;
  TripletLoss triplet_;
  int64_t event_column_ = -1;
  int64_t steps_ = 0;  // optimizer steps taken in this epoch
};

}  // namespace
}  // namespace vandel

int VdTrainer::train(VdData* train, VdData* valid, VdData* test, std::vector<long>* targets_out,
                     std::vector<float>* embeddings_out, std::vector<unsigned char>*,
                     std::vector<float>* predictions_out, VdProgressCallback progress) {
  using namespace vandel;
  return vandel::guarded(exception_text, vandel::Echo::Console, [&] {
    callbacks[1] = progress;
    auto& train_set = *train;
    auto& test_set = *test;
    const HostRows<long> targets{&required(targets_out, "target vector"), "target vector"};
    const HostRows<float> embeddings{&required(embeddings_out, "embedding vector"), "embedding vector"};
    const HostRows<float> predictions{&required(predictions_out, "prediction vector"), "prediction vector"};
    auto settings = read_settings(*this, train_set);
    // The final pass over the test set, read with the training set's layout.
    const InferencePass pass{"Predict",       settings.epochs, six_decimals, settings.forward,
                             settings.layout, targets,         embeddings,   predictions};
    check_ready(*this, settings, train_set, valid);
    // Before any epoch: a vector too short for the test set would otherwise be found only when
    // the training is done.
    check_host_rows(*this, pass, test_set);
    const int epochs = settings.epochs;
    const bool mixed = tabular_model_kind(tabular_model) == TabularModel::MixedModel;

    // A feature-weight layer takes its row from the first input it sees: give it the set's
    // per-column values before any batch. The mixed model has no such layer and nothing to
    // predict with before its first epoch.
    if (train_set.has_column_values && !tabular_net.is_empty() && !mixed) {
      tabular_net.ptr()->eval();
      tabular_net.forward<at::Tensor>(train_set.builtDataset().column_values.to(settings.forward.device));
    }

    TrainingRun run(*this, train_set, settings);
    for (int64_t epoch = 0; epoch < epochs; ++epoch)
      if (!(mixed ? run.mixed_epoch(epoch, valid) : run.epoch(epoch, valid))) {
        exception_text = kUserCancellation;
        return 1;
      }
    if (mixed) {
      run_mixed_inference(*this, pass, test_set);
      return 0;
    }
    if (!run_inference(*this, pass, test_set, test_set.sequentialLoader())) {
      exception_text = kUserCancellation;
      return 1;
    }
    return 0;
  });
}
