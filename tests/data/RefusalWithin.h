#pragma once
// Refusals of files that would hang a reading (a FIFO, a device), checked within a second.

#include <chrono>
#include <stdexcept>
#include <string>

#include "Deadline.h"

namespace vandel::testing {

// The text of the std::runtime_error that `call` throws, or "no refusal" when it returns. A call
// still running after a second ends the test program (see within).
template <typename Call>
std::string refusal_within_a_second(const char* what, Call call) {
  return within(std::chrono::seconds(1), what, [&]() -> std::string {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no refusal";
  });
}

}  // namespace vandel::testing
