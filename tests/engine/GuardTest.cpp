#include "engine/Guard.h"

#include <gtest/gtest.h>

#include <torch/torch.h>

#include <functional>
#include <memory>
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

// An object as the exported functions hold it: an error text and the mark of the call using it.
struct Thing {
  std::string exception_text = "None";
  const vandel::RunningCall* in_use_by = nullptr;
  int value = 0;
};

struct ThingHandle {
  static constexpr const char* kObjectName = "thing";
  std::shared_ptr<Thing> object = std::make_shared<Thing>();
};

int change(ThingHandle* handle, int value) {
  return vandel::guarded("Change", handle, vandel::Access::Change, [&](Thing& thing, vandel::RunningCall&) {
    thing.value = value;
    return 0;
  });
}

int read(ThingHandle* handle, int* value) {
  return vandel::guarded("Read", handle, vandel::Access::Read, [&](Thing& thing, vandel::RunningCall&) {
    *value = thing.value;
    return 0;
  });
}

// A call that runs `inside` while it holds the handle's object, as a callback runs inside the
// call that makes it.
int running(ThingHandle* handle, const std::function<void()>& inside) {
  return vandel::guarded("Running", handle, vandel::Access::Change, [&](Thing&, vandel::RunningCall&) {
    inside();
    return 0;
  });
}

int reading(ThingHandle* handle, const std::function<void()>& inside) {
  return vandel::guarded("Reading", handle, vandel::Access::Read, [&](Thing&, vandel::RunningCall&) {
    inside();
    return 0;
  });
}

// While a call holds an object, a call that would change it is refused naming both calls, with the
// object's error text; one that reads goes ahead; once the call returns, changes go ahead again,
// also after a call that failed.
TEST(Guard, AnObjectInUseRefusesChangesUntilTheCallReturns) {
  ThingHandle handle;
  int seen = -1;
  EXPECT_EQ(running(&handle,
                    [&] {
                      EXPECT_EQ(change(&handle, 5), 1);
                      EXPECT_EQ(handle.object->exception_text,
                                "Change refused: the thing is in use by Running; call it again after that returns.");
                      EXPECT_EQ(read(&handle, &seen), 0);
                      EXPECT_EQ(seen, 0);
                      // A reader that runs a callback of its own holds the object too, and gives it
                      // back to the outer call when it returns.
                      EXPECT_EQ(reading(&handle,
                                        [&] {
                                          EXPECT_EQ(change(&handle, 6), 1);
                                          EXPECT_EQ(handle.object->exception_text,
                                                    "Change refused: the thing is in use by Reading; call it "
                                                    "again after that returns.");
                                        }),
                                0);
                      EXPECT_EQ(change(&handle, 6), 1);
                      EXPECT_EQ(handle.object->exception_text,
                                "Change refused: the thing is in use by Running; call it again after that returns.");
                    }),
            0);
  EXPECT_EQ(handle.object->in_use_by, nullptr);
  EXPECT_EQ(change(&handle, 7), 0);
  EXPECT_EQ(handle.object->value, 7);

  EXPECT_EQ(vandel::guarded("Failing", &handle, vandel::Access::Change,
                            [](Thing&, vandel::RunningCall&) -> int { throw std::runtime_error("Disk full"); }),
            1);
  EXPECT_EQ(handle.object->exception_text, "Disk full");
  EXPECT_EQ(change(&handle, 8), 0);
}

// One call may hold an object twice (the same set as training and test set); another object is
// refused by the name of its argument.
TEST(Guard, ACallHoldsItsOwnObjectsAgainAndNamesTheArgumentRefused) {
  ThingHandle first, second;
  const auto twice = [&](ThingHandle* other) {
    return vandel::guarded("Twice", &first, vandel::Access::Change, [&](Thing&, vandel::RunningCall& call) {
      call.hold(other, vandel::Access::Change, "second thing");
      call.hold(other, vandel::Access::Change, "second thing");
      return 0;
    });
  };
  EXPECT_EQ(twice(&first), 0);
  EXPECT_EQ(twice(&second), 0);
  EXPECT_EQ(first.object->in_use_by, nullptr);
  EXPECT_EQ(second.object->in_use_by, nullptr);
  EXPECT_EQ(running(&second, [&] { EXPECT_EQ(twice(&second), 1); }), 0);
  EXPECT_EQ(first.object->exception_text,
            "Twice refused: the second thing is in use by Running; call it again after that returns.");
  EXPECT_EQ(twice(nullptr), 1);
  EXPECT_EQ(first.object->exception_text, "Expected a second thing handle, got a null one.");
}

// A handle freed while a call holds its object leaves the object to the call: it goes when the call
// returns, and the call still writes its error text into it.
TEST(Guard, AFreedHandleLeavesItsObjectToTheRunningCall) {
  auto* handle = new ThingHandle;
  std::weak_ptr<Thing> object = handle->object;
  int during = 0;
  const int result =
      vandel::guarded("Running", handle, vandel::Access::Change, [&](Thing& thing, vandel::RunningCall&) -> int {
        delete handle;
        during = object.expired() ? 0 : 1;
        thing.value = 3;
        throw std::runtime_error("after the free");
      });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(during, 1);
  EXPECT_TRUE(object.expired());
}

}  // namespace
