#pragma once
// The small trainer the checkpoint fuzz target loads files into, and the seeds' maker saves: a
// tabular MLP ("Do Image Model" "false", "Input Size" 3, "Layer Sizes" "4", two classes) with
// Adam after one epoch over 16 rows, so that its set holds every kind of record a tabular set
// has: the tabular model, the final layer and Adam's moments. Driven through the exported
// functions, as a host drives it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Vandel.h"

namespace vandel::fuzz {

// The files of the set, in the order of a seed's first byte.
inline const char* const kSuffixes[] = {"_tnet.pt", "_optim.pt", "_linp.pt"};

class CheckpointSet {
 public:
  CheckpointSet() {
    for (int r = 0; r < kRows; ++r) {
      const float x = static_cast<float>(r) / kRows;
      tabular_.insert(tabular_.end(), {x, 1.0f - x, 0.5f * x});
      labels_.push_back(static_cast<float>(r % 2));
    }
    // The rows twice: in random order to train on, in their order to predict.
    for (const bool shuffle : {true, false}) {
      auto& record = shuffle ? train_record_ : record_;
      auto& data = shuffle ? train_data_ : data_;
      record.rows = kRows;
      record.columns = 3;
      record.label_columns = 1;
      record.tabular = &tabular_;
      record.labels = &labels_;
      record.shuffle = shuffle;
      VdGetDataHandle(&data);
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"Batch Size", "8"}, {"Seed", "1"}})
        VdDataSetParam(data, &key, &value);
      VdDataSetNum(data, 2, kRows);
      if (VdBuildLoader(data, &record, [](std::vector<std::string>) { return 0; }) != 0) {
        std::string text;
        VdDataGetException(data, &text);
        fail(text);
      }
    }
    VdGetTrainerHandle(&trainer_);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"Do Image Model", "false"},
                                     {"Input Size", "3"},
                                     {"Layer Sizes", "4"},
                                     {"Response Size", "2"},
                                     {"Epochs", "1"}})
      VdTrainerSetParam(trainer_, &key, &value);
    VdModelSummary rows;
    if (VdPrepareModel(trainer_, data_, &rows) != 0) fail(error());
    std::vector<long> targets(kRows);
    std::vector<float> embeddings(kRows * 4), predictions(kRows * 2);
    std::vector<unsigned char> unused;
    if (VdTrain(trainer_, train_data_, nullptr, data_, &targets, &embeddings, &unused, &predictions,
                [](std::vector<std::string>) { return 0; }) != 0)
      fail(error());
  }
  ~CheckpointSet() {
    VdFreeTrainerHandle(trainer_);
    VdFreeDataHandle(data_);
    VdFreeDataHandle(train_data_);
  }
  CheckpointSet(const CheckpointSet&) = delete;
  CheckpointSet& operator=(const CheckpointSet&) = delete;

  int save(std::string folder, std::string prefix) { return VdSaveModel(trainer_, &folder, &prefix); }
  int load(std::string folder, std::string prefix) { return VdLoadModel(trainer_, &folder, &prefix); }

  std::string error() const {
    std::string text;
    VdTrainerGetException(trainer_, &text);
    return text;
  }

  // The outputs of every row; result 1 when the prediction fails.
  int predict(std::vector<float>& outputs) {
    outputs.assign(kRows * 2, 0.0f);
    return VdPredict(trainer_, data_, &outputs, false, [](std::vector<std::string>) { return 0; });
  }

 private:
  [[noreturn]] static void fail(const std::string& text) {
    std::fprintf(stderr, "the fuzz trainer cannot be made: %s\n", text.c_str());
    std::abort();
  }

  static constexpr int kRows = 16;
  std::vector<float> tabular_, labels_;
  VdDataStruct record_{}, train_record_{};
  VdDataHandle* data_ = nullptr;
  VdDataHandle* train_data_ = nullptr;
  VdTrainerHandle* trainer_ = nullptr;
};

}  // namespace vandel::fuzz
