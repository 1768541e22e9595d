#pragma once
// The one guard every exported function and every operation of the data and trainer objects runs
// its work in: a failure becomes the object's error text and result 1, and nothing reaches the
// host as an exception.

#include <c10/util/Exception.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vandel {

// Whether a failure's text also goes to the console: assembly and training, whose progress the
// host watches there, print it.
enum class Echo { Quiet, Console };

// The text a host is shown for a failure: libtorch's message without the C++ stack that its
// errors carry (frames a host cannot act on), any other exception's what().
inline std::string failure_text(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const c10::Error*>(&failure)) return error->what_without_backtrace();
  return failure.what();
}

// Runs `body`, which returns the operation's result; a std::exception becomes `error` (printed
// on a line of its own with Echo::Console) and result 1.
template <typename Body>
int guarded(std::string& error, Echo echo, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    error = failure_text(e);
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
