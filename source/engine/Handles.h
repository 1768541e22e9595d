#pragma once
// The handle records the exported functions hand out: each holds shared ownership of one object.

#include <memory>

#include "engine/VdData.h"
#include "engine/VdTrainer.h"

struct VdDataHandle {
  static constexpr const char* kObjectName = "data set";  // as refusals name it
  std::shared_ptr<VdData> object;
};

struct VdTrainerHandle {
  static constexpr const char* kObjectName = "trainer";
  std::shared_ptr<VdTrainer> object;
};
