// The exported functions: each forwards to one operation of the handle's object inside the guard,
// which holds the objects of the call and says what the call does with each (Access).

#include "Vandel.h"

#include <torch/cuda.h>

#include <stdexcept>

#include "engine/Guard.h"
#include "engine/Handles.h"
#include "engine/UpdateOptions.h"

using vandel::Access;
using vandel::guarded;
using vandel::required;
using vandel::RunningCall;

namespace {

template <typename Handle, typename Object>
int create(Handle** out) noexcept {
  if (out == nullptr) return 1;
  try {
    *out = new Handle{std::make_shared<Object>()};
    return 0;
  } catch (...) {
    return 1;
  }
}

// The host's callback. An empty one is refused, naming it, when the operation first reports
// (libtorch's std::function would say only "bad_function_call"); an operation that never reports,
// a build of tabular values say, takes it as before.
VdProgressCallback host_callback(VdProgressCallback progress) {
  if (progress) return progress;
  return [](std::vector<std::string>) -> int {
    throw std::invalid_argument("Expected a progress callback, got an empty one.");
  };
}

}  // namespace

extern "C" {

int VdUpdateOptions(VdOptions* options) {
  if (options == nullptr) return 1;
  try {
    vandel::update_options(*options, torch::cuda::is_available());
    return 0;
  } catch (...) {
    return 1;
  }
}

int VdGetDataHandle(VdDataHandle** handle) { return create<VdDataHandle, VdData>(handle); }

int VdGetTrainerHandle(VdTrainerHandle** handle) { return create<VdTrainerHandle, VdTrainer>(handle); }

// A call that holds the object (one running it from inside a callback) keeps it until it returns.
int VdFreeDataHandle(VdDataHandle* handle) {
  delete handle;
  return 0;
}

int VdFreeTrainerHandle(VdTrainerHandle* handle) {
  delete handle;
  return 0;
}

int VdDataGetException(VdDataHandle* handle, std::string* out) {
  return guarded("VdDataGetException", handle, Access::Read, [&](VdData& data, RunningCall&) {
    required(out, "text to receive the error") = data.getException();
    return 0;
  });
}

int VdTrainerGetException(VdTrainerHandle* handle, std::string* out) {
  return guarded("VdTrainerGetException", handle, Access::Read, [&](VdTrainer& trainer, RunningCall&) {
    required(out, "text to receive the error") = trainer.getException();
    return 0;
  });
}

int VdDataSetParam(VdDataHandle* handle, const std::string* key, const std::string* value) {
  return guarded("VdDataSetParam", handle, Access::Change, [&](VdData& data, RunningCall&) {
    return data.setParam(required(key, "key"), required(value, "value"));
  });
}

int VdTrainerSetParam(VdTrainerHandle* handle, const std::string* key, const std::string* value) {
  return guarded("VdTrainerSetParam", handle, Access::Change, [&](VdTrainer& trainer, RunningCall&) {
    return trainer.setParam(required(key, "key"), required(value, "value"));
  });
}

int VdDataGetParam(VdDataHandle* handle, const std::string* key, std::string* out) {
  return guarded("VdDataGetParam", handle, Access::Read, [&](VdData& data, RunningCall&) {
    return data.getParam(required(key, "key"), &required(out, "text to receive the value"));
  });
}

int VdTrainerGetParam(VdTrainerHandle* handle, const std::string* key, std::string* out) {
  return guarded("VdTrainerGetParam", handle, Access::Read, [&](VdTrainer& trainer, RunningCall&) {
    return trainer.getParam(required(key, "key"), &required(out, "text to receive the value"));
  });
}

int VdDataSetNum(VdDataHandle* handle, size_t classes, size_t samples) {
  return guarded("VdDataSetNum", handle, Access::Change,
                 [&](VdData& data, RunningCall&) { return data.setNum(classes, samples); });
}

int VdGetDataFromFiles(VdDataHandle* handle, const std::string* folder, VdDataSamples* samples) {
  return guarded("VdGetDataFromFiles", handle, Access::Change, [&](VdData& data, RunningCall&) {
    return data.getDataFromFiles(required(folder, "folder"), &required(samples, "sample list to fill"));
  });
}

int VdBuildLoader(VdDataHandle* handle, VdDataStruct* data, VdProgressCallback progress) {
  return guarded("VdBuildLoader", handle, Access::Change, [&](VdData& object, RunningCall&) {
    return object.buildLoader(&required(data, "data set description"), host_callback(progress));
  });
}

int VdPrepareModel(VdTrainerHandle* trainer, VdDataHandle* data, VdModelSummary* rows) {
  return guarded("VdPrepareModel", trainer, Access::Change, [&](VdTrainer& t, RunningCall& call) {
    return t.prepModel(&call.hold(data, Access::Read, "data"), &required(rows, "model summary table"));
  });
}

// Training iterates the loaders of all three sets.
int VdTrain(VdTrainerHandle* trainer, VdDataHandle* train, VdDataHandle* valid, VdDataHandle* test,
            std::vector<long>* targets, std::vector<float>* embeddings, std::vector<unsigned char>* unused,
            std::vector<float>* predictions, VdProgressCallback progress) {
  return guarded("VdTrain", trainer, Access::Change, [&](VdTrainer& t, RunningCall& call) {
    auto& train_set = call.hold(train, Access::Change, "training data");
    VdData* valid_set = valid ? &call.hold(valid, Access::Change, "validation data") : nullptr;
    auto& test_set = call.hold(test, Access::Change, "test data");
    return t.train(&train_set, valid_set, &test_set, targets, embeddings, unused, predictions, host_callback(progress));
  });
}

// Prediction makes a loader of its own over the set's dataset.
int VdPredict(VdTrainerHandle* trainer, VdDataHandle* data, std::vector<float>* out, bool embed,
              VdProgressCallback progress) {
  return guarded("VdPredict", trainer, Access::Change, [&](VdTrainer& t, RunningCall& call) {
    return t.predict(&call.hold(data, Access::Read, "data"), out, embed, host_callback(progress));
  });
}

// The network is switched to evaluation mode and moved to its device.
int VdPredict1(VdTrainerHandle* trainer, std::vector<float>* in, long n, std::vector<float>* out) {
  return guarded("VdPredict1", trainer, Access::Change,
                 [&](VdTrainer& t, RunningCall&) { return t.predict1(in, n, out); });
}

int VdSaveModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix) {
  return guarded("VdSaveModel", trainer, Access::Read, [&](VdTrainer& t, RunningCall&) {
    return t.saveModel(required(directory, "directory"), required(prefix, "prefix"));
  });
}

int VdLoadModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix) {
  return guarded("VdLoadModel", trainer, Access::Change, [&](VdTrainer& t, RunningCall&) {
    return t.loadModel(required(directory, "directory"), required(prefix, "prefix"));
  });
}

}  // extern "C"
