#pragma once
// Runs a call that a fault could make endless on a thread of its own, so that a regression fails
// the test instead of hanging the suite.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace vandel::testing {

// The result of `call()`, which must finish within `limit`. A call still running then can be
// neither stopped nor left to use the test's objects once they are gone: the failure is written
// to standard error and the process ends with status 1.
template <typename Call>
auto within(std::chrono::seconds limit, const char* what, Call&& call) {
  using Result = decltype(call());
  std::packaged_task<Result()> task(std::forward<Call>(call));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not finish within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  return result.get();
}

}  // namespace vandel::testing
