#pragma once
// The handle records, the one guard every exported function runs its work in, and the one way an
// operation of the data or trainer object turns a failure into its error text and result 1.

#include <exception>
#include <iostream>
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

// Whether a failure's text also goes to the console: assembly and training, whose progress the
// host watches there, print it.
enum class Echo { Quiet, Console };

// Runs `body`, which returns the operation's result; a std::exception becomes `error` (printed
// on a line of its own with Echo::Console) and result 1.
template <typename Body>
int guarded(std::string& error, Echo echo, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    error = e.what();
    if (echo == Echo::Console) std::cout << error << std::endl;
    return 1;
  }
}

template <typename Body>
int guarded(std::string& error, Body&& body) {
  return guarded(error, Echo::Quiet, std::forward<Body>(body));
}

// Runs `operation` on the handle's object. Nothing escapes: a null handle or a handle without an
// object gives 1; an exception becomes the object's error text and result 1.
template <typename Handle, typename Operation>
int guarded(Handle* handle, Operation&& operation) noexcept {
  if (handle == nullptr || !handle->object) return 1;
  auto& object = *handle->object;
  try {
    return guarded(object.exception_text, [&] { return std::forward<Operation>(operation)(object); });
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
