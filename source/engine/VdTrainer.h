#pragma once
// The trainer object behind a trainer handle: one network under training.

#include <torch/script.h>
#include <torch/torch.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "VdTypes.h"

namespace vision::models {
class MixedModelImpl;
}
namespace vandel {
class RunningCall;
}
class VdData;

class VdTrainer {
 public:
  // All 61 trainer parameters with their defaults, error text "None", embedding width 16.
  VdTrainer();

  // "Image Model" (capped at 4; negative numbers pass), "Tabular Model" and "Optimizer" are kept
  // as numbers outside the store; a value without a leading number that fits an int gives result
  // 1 with the conversion failure's message and leaves the number unchanged. Any other key must
  // exist: otherwise result 1 with "Trainer parameter <key> not found.".
  int setParam(std::string key, std::string value);
  // Looks the key up in lower case: only computed keys such as "embed_size" are found; `*out`
  // stays unchanged otherwise. Result 0.
  int getParam(std::string key, std::string* out) const;
  std::string getException() const { return exception_text; }

  // Builds the network and the optimizer from the parameters (model assembly); rows go to the
  // host's table. Result 0, or 1 with the error text set and printed. Neither pointer is null:
  // the exported function refuses null ones.
  int prepModel(VdData* data, VdModelSummary* rows);

  // The training run: "Epochs" epochs over the training set's random-order loader, a validation
  // pass per epoch when `valid` has samples, then the final pass over `test`, which writes row r
  // of the test set at r x width of each host vector (checked against the vector's size first).
  // Result 0; 1 after a cancellation ("User cancellation") or a failure, with the error text set
  // (and printed after a failure). `train` and `test` are not null: the exported function refuses
  // null ones.
  int train(VdData* train, VdData* valid, VdData* test, std::vector<long>* targets_out,
            std::vector<float>* embeddings_out, std::vector<unsigned char>* unused, std::vector<float>* predictions_out,
            VdProgressCallback progress);

  // Outputs (or, with `embed`, the embeddings) of every sample of `data` in sample order: row k at
  // k x width of `*out`, which must hold every row. One "Predict" / "Embed" message per batch; a
  // non-zero answer stops with "User cancellation". Runs in evaluation mode without gradients.
  // `data` is not null: the exported function refuses a null one.
  int predict(VdData* data, std::vector<float>* out, bool embed, VdProgressCallback callback);
  // The output for one sample of `n` values (the first n of `*in`) from element 0 of `*out`.
  int predict1(std::vector<float>* in, long n, std::vector<float>* out);

  // Write or read the checkpoint file set "<directory>/<prefix>_optim.pt" and the files of the
  // parts the trainer holds. Result 0, or 1 with the error text set. A load first checks that
  // every file it needs exists, and refuses a stored tensor whose shape differs.
  int saveModel(std::string directory, std::string prefix);
  int loadModel(std::string directory, std::string prefix);

  bool cuda_available = false;
  int image_model = 0;    // 0 LeNet5, 1 CustomConv2d, 2 EfficientNetB0, 3 NFNet34, other: TorchScript body
  int tabular_model = 0;  // 0 MLP, 1 FTTransformer, 2 CustomConv1d, 3 RBM, 4 MixedModel, other: none
  int optimizer_id = 0;   // 0 Adam, 1 AdamW, 2 SGD, 3 SGD with adaptive gradient clipping
  std::string exception_text = "None";
  VdParamMap params;
  // "Input Size" as the host last set it; assembly adds the bodies' widths to the value in the
  // store, and every assembly starts again from this one.
  std::string host_input_size = "0";
  // "Response Type" and "Response Size" as the last model assembly read them (empty before the
  // first): the network's final layer was sized for those responses, and a run refuses others.
  VdParamMap assembled_responses;
  // Training and prediction keep the host's callback under key 1.
  std::unordered_map<unsigned, VdProgressCallback> callbacks;
  long long embed_size = 16;

  // Network parts, built by model assembly; empty or null until then. Members are destroyed in
  // reverse order, so the optimizer and the parameter list go before the modules they refer to.
  torch::nn::AnyModule image_net;
  torch::nn::AnyModule tabular_net;
  std::shared_ptr<torch::jit::Module> script_net;
  std::shared_ptr<torch::nn::Sequential> pool_head;
  std::shared_ptr<torch::nn::Linear> out_linear;
  std::shared_ptr<torch::optim::Optimizer> optimizer;
  std::shared_ptr<vision::models::MixedModelImpl> mixed_model;
  std::vector<at::Tensor> train_params;

  // The parts above, walked like libtorch walks a module's children: every rule that touches each
  // part (mode, device, checkpoint files, penalty) goes through the walk, so a new part is added
  // to the one list in VdTrainer.cpp.
  enum class PartKind { ImageBody, ScriptBody, PoolingHead, TabularModel, FinalLayer, MixedModel };
  struct NetworkPart {
    PartKind kind;
    const char* suffix;  // its checkpoint file after the prefix ("_inet.pt"); nullptr: kept in no file
    std::variant<torch::nn::Module*, torch::jit::Module*> module;
  };
  // Visits every present part once, in the order of the checkpoint file set. Assembly hands the
  // mixed model to the tabular model too: it is visited as the tabular model.
  void for_each_part(const std::function<void(const NetworkPart&)>& visit) const;
  // Drops every part, present or not.
  void drop_parts();

  // The exported call that holds the trainer while it runs, if any (vandel::RunningCall).
  const vandel::RunningCall* in_use_by = nullptr;
};
