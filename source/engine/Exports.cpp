// The exported functions: each forwards to one operation of the handle's object inside the guard.

#include "Vandel.h"

#include <torch/cuda.h>

#include "engine/Guard.h"
#include "engine/Handles.h"
#include "engine/UpdateOptions.h"

using vandel::guarded;
using vandel::object_of;
using vandel::required;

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

int VdFreeDataHandle(VdDataHandle* handle) {
  delete handle;
  return 0;
}

int VdFreeTrainerHandle(VdTrainerHandle* handle) {
  delete handle;
  return 0;
}

int VdDataGetException(VdDataHandle* handle, std::string* out) {
  return guarded(handle, [&](VdData& data) {
    required(out, "text to receive the error") = data.getException();
    return 0;
  });
}

int VdTrainerGetException(VdTrainerHandle* handle, std::string* out) {
  return guarded(handle, [&](VdTrainer& trainer) {
    required(out, "text to receive the error") = trainer.getException();
    return 0;
  });
}

int VdDataSetParam(VdDataHandle* handle, const std::string* key, const std::string* value) {
  return guarded(handle, [&](VdData& data) { return data.setParam(required(key, "key"), required(value, "value")); });
}

int VdTrainerSetParam(VdTrainerHandle* handle, const std::string* key, const std::string* value) {
  return guarded(handle,
                 [&](VdTrainer& trainer) { return trainer.setParam(required(key, "key"), required(value, "value")); });
}

int VdDataGetParam(VdDataHandle* handle, const std::string* key, std::string* out) {
  return guarded(handle, [&](VdData& data) {
    return data.getParam(required(key, "key"), &required(out, "text to receive the value"));
  });
}

int VdTrainerGetParam(VdTrainerHandle* handle, const std::string* key, std::string* out) {
  return guarded(handle, [&](VdTrainer& trainer) {
    return trainer.getParam(required(key, "key"), &required(out, "text to receive the value"));
  });
}

int VdDataSetNum(VdDataHandle* handle, size_t classes, size_t samples) {
  return guarded(handle, [&](VdData& data) { return data.setNum(classes, samples); });
}

int VdGetDataFromFiles(VdDataHandle* handle, const std::string* folder, VdDataSamples* samples) {
  return guarded(handle, [&](VdData& data) {
    return data.getDataFromFiles(required(folder, "folder"), &required(samples, "sample list to fill"));
  });
}

int VdBuildLoader(VdDataHandle* handle, VdDataStruct* data, VdProgressCallback progress) {
  return guarded(handle,
                 [&](VdData& object) { return object.buildLoader(&required(data, "data set description"), progress); });
}

int VdPrepareModel(VdTrainerHandle* trainer, VdDataHandle* data, VdModelSummary* rows) {
  return guarded(trainer, [&](VdTrainer& t) {
    return t.prepModel(&object_of(data, "data"), &required(rows, "model summary table"));
  });
}

int VdTrain(VdTrainerHandle* trainer, VdDataHandle* train, VdDataHandle* valid, VdDataHandle* test,
            std::vector<long>* targets, std::vector<float>* embeddings, std::vector<unsigned char>* unused,
            std::vector<float>* predictions, VdProgressCallback progress) {
  return guarded(trainer, [&](VdTrainer& t) {
    return t.train(&object_of(train, "training data"), valid ? &object_of(valid, "validation data") : nullptr,
                   &object_of(test, "test data"), targets, embeddings, unused, predictions, progress);
  });
}

int VdPredict(VdTrainerHandle* trainer, VdDataHandle* data, std::vector<float>* out, bool embed,
              VdProgressCallback progress) {
  return guarded(trainer, [&](VdTrainer& t) { return t.predict(&object_of(data, "data"), out, embed, progress); });
}

int VdPredict1(VdTrainerHandle* trainer, std::vector<float>* in, long n, std::vector<float>* out) {
  return guarded(trainer, [&](VdTrainer& t) { return t.predict1(in, n, out); });
}

int VdSaveModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix) {
  return guarded(
      trainer, [&](VdTrainer& t) { return t.saveModel(required(directory, "directory"), required(prefix, "prefix")); });
}

int VdLoadModel(VdTrainerHandle* trainer, const std::string* directory, const std::string* prefix) {
  return guarded(
      trainer, [&](VdTrainer& t) { return t.loadModel(required(directory, "directory"), required(prefix, "prefix")); });
}

}  // extern "C"
