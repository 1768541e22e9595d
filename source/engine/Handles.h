#pragma once
// The handle records and the one guard every exported function runs its work in.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/VdData.h"
#include "engine/VdTrainer.h"

struct VdDataHandle {
  std::shared_ptr<VdData> object;
};

struct VdTrainerHandle {
  std::shared_ptr<VdTrainer> object;
};

namespace vandel {

// Runs `operation` on the handle's object. Nothing escapes: a null handle or a handle without an
// object gives 1; an exception becomes the object's error text and result 1.
template <typename Handle, typename Operation>
int guarded(Handle* handle, Operation&& operation) noexcept {
  if (handle == nullptr || !handle->object) return 1;
  auto& object = *handle->object;
  try {
    return std::forward<Operation>(operation)(object);
  } catch (const std::exception& e) {
    object.exception_text = e.what();
  } catch (...) {
    object.exception_text = "Unknown failure";
  }
  return 1;
}

// The pointee of a host pointer argument; a null pointer is refused with an error naming it.
template <typename T>
T& required(T* pointer, const char* what) {
  if (pointer == nullptr) throw std::invalid_argument(std::string("Expected a ") + what + ", got a null pointer.");
  return *pointer;
}

// The object behind a second handle argument (the first one goes through `guarded`).
template <typename Handle>
auto& object_of(Handle* handle, const char* what) {
  if (handle == nullptr || !handle->object)
    throw std::invalid_argument(std::string("Expected a ") + what + " handle, got a null one.");
  return *handle->object;
}

}  // namespace vandel
