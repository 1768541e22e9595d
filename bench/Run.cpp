#include "Run.h"

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "Vandel.h"

namespace korvet {

namespace {

// A failed engine call; what() is the text shown to the user.
class EngineCallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DataHandleDeleter {
  void operator()(VdDataHandle* handle) const { VdFreeDataHandle(handle); }
};
using DataHandle = std::unique_ptr<VdDataHandle, DataHandleDeleter>;

DataHandle new_data_handle() {
  VdDataHandle* handle = nullptr;
  if (VdGetDataHandle(&handle) != 0) throw EngineCallFailed("VdGetDataHandle failed: no data handle was created.");
  return DataHandle(handle);
}

}  // namespace

int run_bench(const VdOptions& options, std::ostream& err) {
  try {
    const DataHandle train = new_data_handle();
    const DataHandle valid = new_data_handle();
    const DataHandle test = new_data_handle();
    // Loading the folders, building the loaders, assembling the model and training need engine
    // exports (VdGetDataFromFiles, VdBuildLoader, VdPrepareModel, VdTrain) that this engine
    // does not have yet; the run must not pretend to have trained.
    throw EngineCallFailed("training is not available in this build: the engine has no VdGetDataFromFiles, "
                           "VdBuildLoader, VdPrepareModel or VdTrain yet.");
  } catch (const EngineCallFailed& failure) {
    err << failure.what() << std::endl;
    return 1;
  }
}

}  // namespace korvet
