#include "engine/VdData.h"

#include "engine/Params.h"

VdData::VdData()
    : params{
          {"Max Samples", "0"},
          {"Data File Extension", "jpg"},
          {"Batch Size", "128"},
          {"Worker Count", "4"},
          {"Seed", "0"},
          {"Continuous Loss", "MSE"},
          {"Tokenizer Path", "D:/BERT/GPT2_tokenizer.json"},
          {"Tokenizer Type", "HF"},
          {"Tokenizer CLS", "true"},
          {"Tokenizer Append", ""},
          {"Tokenizer Mask", "false"},
          {"Max Seq Length", "512"},
          {"Image Size", "28"},
          {"X Slide Sigma", "0"},
          {"Y Slide Sigma", "0"},
          {"Aspect Sigma", "0"},
          {"Yaw Sigma", "0"},
          {"Pitch Sigma", "0"},
          {"Roll Sigma", "0"},
          {"Noise Max Sigma", "0"},
          {"Blur Max Sigma", "0"},
          {"HFlip Prob", "0"},
          {"VFlip Prob", "0"},
      } {}

int VdData::setParam(std::string key, std::string value) {
  if (vandel::assign_existing(params, key, std::move(value))) return 0;
  exception_text = "Data parameter " + key + " not found.";
  return 1;
}

int VdData::getParam(std::string key, std::string* out) const {
  const auto found = params.find(key);
  if (found != params.end()) *out = found->second;
  return 0;
}

int VdData::setNum(size_t classes, size_t samples) {
  num_classes = classes;
  num_samples = samples;
  return 0;
}
