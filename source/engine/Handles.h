#pragma once
// The handle records the exported functions hand out: each holds shared ownership of one object.

#include <memory>

#include "engine/VdData.h"
#include "engine/VdTrainer.h"

struct VdDataHandle {
  std::shared_ptr<VdData> object;
};

struct VdTrainerHandle {
  std::shared_ptr<VdTrainer> object;
};
