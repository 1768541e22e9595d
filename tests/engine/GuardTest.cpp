#include "engine/Guard.h"

#include <gtest/gtest.h>

#include <torch/torch.h>

#include <stdexcept>
#include <string>

#include "HostData.h"

namespace {

// One failure rule for every member: the result of the work, or 1 with the exception's text as
// the error text; assembly and training also print that text on a line of its own.
TEST(Guard, FailureBecomesTheErrorTextAndResultOne) {
  struct Case {
    const char* what;
    vandel::Echo echo;
    bool fails;
    int result;
    std::string error;
    std::string printed;
  };
  const Case cases[] = {
      {"quiet success", vandel::Echo::Quiet, false, 0, "None", ""},
      {"printed success", vandel::Echo::Console, false, 0, "None", ""},
      {"quiet failure", vandel::Echo::Quiet, true, 1, "Disk full", ""},
      {"printed failure", vandel::Echo::Console, true, 1, "Disk full", "Disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = "None";
    vandel::testing::begin_console_capture();
    const int result = vandel::guarded(error, c.echo, [&] {
      if (c.fails) throw std::runtime_error("Disk full");
      return 0;
    });
    EXPECT_EQ(vandel::testing::end_console_capture(), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(error, c.error);
  }
  // A work's own result other than 0 passes unchanged (a cancellation's 1, say), and the quiet
  // form is the default.
  std::string error = "None";
  EXPECT_EQ(vandel::guarded(error, [] { return 7; }), 7);
  EXPECT_EQ(vandel::guarded(error, []() -> int { throw std::out_of_range("Parameter Seed not found."); }), 1);
  EXPECT_EQ(error, "Parameter Seed not found.");
}

// libtorch's errors carry the C++ stack of where they were raised; the host is given the message
// alone, whichever libtorch call failed.
TEST(Guard, LibtorchFailuresReachTheHostWithoutTheirStack) {
  std::string error = "None";
  const int result = vandel::guarded(error, [] {
    torch::ones({2, 3}).matmul(torch::ones({2, 3}));
    return 0;
  });
  EXPECT_EQ(result, 1);
  EXPECT_NE(error.find("cannot be multiplied (2x3 and 2x3)"), std::string::npos) << error;
  EXPECT_EQ(error.find("frame #"), std::string::npos) << error;
  EXPECT_EQ(error.find("Exception raised from"), std::string::npos) << error;
}

}  // namespace
