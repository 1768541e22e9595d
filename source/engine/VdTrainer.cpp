#include "engine/VdTrainer.h"

#include <algorithm>
#include <cctype>

#include "engine/Params.h"

VdTrainer::VdTrainer()
    : params{
          {"Device", "auto"},
          {"Device String", "cpu"},
          {"Do Image Model", "true"},
          {"Do Text Model", "false"},
          {"Layer Sizes", "16"},
          {"Activation", "ReLU"},
          {"Dropout Probs", "0.0"},
          {"Norm", "Batch"},
          {"Norm First", "Batch"},
          {"Basis Function", "Gaussian"},
          {"Use Data As Knots", "0"},
          {"Covariance Structure", "DotProduct"},
          {"FM Layers", "0"},
          {"Num Linear", "1"},
          {"Kernel Sizes", "3"},
          {"Strides", "1"},
          {"Dilations", "1"},
          {"Pooling Layers", "Max"},
          {"Attn Heads", "1"},
          {"Pretrained Tabular", "None"},
          {"Response Type", "Nominal"},
          {"Response Size", "10"},
          {"Nominal Loss", "NLL"},
          {"Binary Loss", "BCE"},
          {"Continuous Loss", "MSE"},
          {"Margin", "1.0"},
          {"Quantiles", "0.9"},
          {"Triplet Loss Weight", "0.0"},
          {"Mixup Portion", "0.0"},
          {"L1 Penalty", "0.0"},
          {"Model Load Path", ""},
          {"Model Save Path", ""},
          {"Model Save Prefix", "model"},
          {"Pretrained Path", "D:/BERT/GPT2_body.pt"},
          // Read only when "Pretrained Tabular" is not "None".
          {"Pretrained Tabular Path", "D:/Tabular/tabular_body.pt"},
          {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
          {"Tokenizer Type", "HF"},
          {"Tokenizer CLS", "true"},
          {"Tokenizer Append", ""},
          {"Tokenizer Mask", "false"},
          {"Max Seq Length", "512"},
          {"Fixed Effects", "0"},
          {"Num Subjects", "0"},
          {"Num Train", "0"},
          {"Image Size", "28"},
          {"Input Size", "0"},
          {"Seed", "0"},
          {"Epochs", "3"},
          {"Frozen Epochs", "3"},
          {"Learning Rate", "0.001"},
          {"Weight Decay", "0.0"},
          {"Clipping", "-1.0"},
          {"Dampening", "-1.0"},
          {"Momentum", "-1.0"},
          {"Epsilon", "-1.0"},
          {"Beta0", "-1"},
          {"Beta1", "-1"},
          {"Nesterov", "false"},
          {"AMSGrad", "false"},
          {"Batch Size", "128"},
          {"Worker Count", "4"},
      } {}

int VdTrainer::setParam(std::string key, std::string value) {
  int* number = key == "Image Model"     ? &image_model
                : key == "Tabular Model" ? &tabular_model
                : key == "Optimizer"     ? &optimizer_id
                                         : nullptr;
  if (number == nullptr) {
    if (key == "Input Size" && params.count(key) != 0) host_input_size = value;
    if (vandel::assign_existing(params, key, std::move(value))) return 0;
    exception_text = "Trainer parameter " + key + " not found.";
    return 1;
  }
  try {
    const int n = std::stoi(value);
    *number = number == &image_model ? std::min(n, 4) : n;
    return 0;
  } catch (const std::exception& e) {
    exception_text = e.what();
    return 1;
  }
}

int VdTrainer::getParam(std::string key, std::string* out) const {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto found = params.find(key);
  if (found != params.end()) *out = found->second;
  return 0;
}
