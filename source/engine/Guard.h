#pragma once
// The one guard every exported function and every operation of the data and trainer objects runs
// its work in: a failure becomes the object's error text and result 1, and nothing reaches the
// host as an exception.

#include <c10/util/Exception.h>

#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// What an exported call does with an object it is given: only read it, or change it (its
// parameters, counts, dataset, loaders or network; iterating a loader changes it too).
enum class Access { Read, Change };

// The objects one exported call works on, held for as long as the call runs. The host's callback
// runs inside the call and may call the engine again: each object is kept alive by the call's own
// share, so that a handle freed meanwhile leaves its object to the call until it returns; and each
// is marked as in use by the call, so that a call from inside the callback that would change it is
// refused instead of replacing or freeing what the running call reads. Reading is always allowed.
// Calls made from inside a callback end before the call that runs it goes on, so the marks of
// nested calls come and go in stack order.
class RunningCall {
 public:
  explicit RunningCall(const char* name) noexcept : name_(name) {}
  ~RunningCall() {
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) *held->mark = held->previous;
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

  // The object of a handle argument, held by this call; `what` names the argument ("training
  // data"). A null handle, or one without an object, is refused; with Access::Change so is an
  // object that another running call holds, naming both calls:
  //   VdTrain refused: the training data is in use by VdBuildLoader; call it again after that
  //   returns.
  template <typename Handle>
  auto& hold(Handle* handle, Access access, const char* what) {
    if (handle == nullptr || !handle->object)
      throw std::invalid_argument(std::string("Expected a ") + what + " handle, got a null one.");
    return hold(handle->object, access, what);
  }

  template <typename Object>
  Object& hold(const std::shared_ptr<Object>& object, Access access, const char* what) {
    const RunningCall* user = object->in_use_by;
    if (access == Access::Change && user != nullptr && user != this)
      throw std::logic_error(std::string(name_) + " refused: the " + what + " is in use by " + user->name_ +
                             "; call it again after that returns.");
    held_.push_back({object, &object->in_use_by, user});
    object->in_use_by = this;
    return *object;
  }

 private:
  struct Held {
    std::shared_ptr<const void> share;
    const RunningCall** mark;
    const RunningCall* previous;
  };
  const char* name_;  // the exported function, "VdTrain"
  std::vector<Held> held_;
};

// Runs the exported function `name` on the handle's object, which the call holds with `access`
// (RunningCall), as `operation(object, call)`; further handle arguments are held through `call`.
// Nothing escapes: a null handle or a handle without an object gives 1; a refusal or an exception
// becomes the object's error text and result 1.
template <typename Handle, typename Operation>
int guarded(const char* name, Handle* handle, Access access, Operation&& operation) noexcept {
  if (handle == nullptr || !handle->object) return 1;
  // The first object's own share outlives the call's, which may release other objects last.
  const auto object = handle->object;
  try {
    RunningCall call(name);
    return guarded(object->exception_text, [&] {
      return std::forward<Operation>(operation)(call.hold(object, access, Handle::kObjectName), call);
    });
  } catch (...) {
    object->exception_text = "Unknown failure";
  }
  return 1;
}

// The pointee of a host pointer argument; a null pointer is refused with an error naming it.
template <typename T>
T& required(T* pointer, const char* what) {
  if (pointer == nullptr) throw std::invalid_argument(std::string("Expected a ") + what + ", got a null pointer.");
  return *pointer;
}

}  // namespace vandel
