#include "data/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Deadline.h"
#include "Expect.h"

namespace {

using vandel::WorkerThreads;

TEST(WorkerThreads, EveryWorkRunsOnAThreadOfItsOwnAndIsJoinedBeforeJoinReturns) {
  const auto caller = std::this_thread::get_id();
  std::vector<int> done(5, 0);
  std::vector<std::thread::id> ran_on(5);
  {
    WorkerThreads threads;
    for (size_t w = 0; w < done.size(); ++w)
      ASSERT_TRUE(threads.start([&, w] {
        ran_on[w] = std::this_thread::get_id();
        done[w] += static_cast<int>(w) + 1;
      }));
    EXPECT_EQ(WorkerThreads::running(), 5u);
    threads.join();
    EXPECT_EQ(WorkerThreads::running(), 0u);
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4, 5}));
    for (const auto id : ran_on) EXPECT_NE(id, caller);
    threads.join();  // nothing left to join
  }
  EXPECT_EQ(WorkerThreads::running(), 0u);
}

// A failure inside a thread must not end the process: join raises the first one in the order the
// threads were started, once all of them are done.
TEST(WorkerThreads, JoinRaisesTheFailureOfTheFirstFailingThreadInStartOrder) {
  std::atomic<bool> slow_done{false};
  WorkerThreads threads;
  ASSERT_TRUE(threads.start([] {}));
  ASSERT_TRUE(threads.start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow_done = true;
    throw std::runtime_error("second");
  }));
  ASSERT_TRUE(threads.start([] { throw std::invalid_argument("third"); }));
  EXPECT_THROWS_WITH(threads.join(), std::runtime_error, "second");
  EXPECT_TRUE(slow_done);
  EXPECT_EQ(WorkerThreads::running(), 0u);
}

// The owner leaving early (a failure of its own, a stop) tells the threads to stop and joins them;
// a failure nobody asked for is dropped.
TEST(WorkerThreads, LeavingTellsTheThreadsToStopAndJoinsThem) {
  std::atomic<int> steps{0};
  vandel::testing::within(std::chrono::seconds(1), "leaving a scope with looping threads", [&] {
    WorkerThreads threads;
    for (int t = 0; t < 3; ++t)
      ASSERT_TRUE(threads.start([&] {
        while (!threads.stopping()) {
          ++steps;
          std::this_thread::yield();
        }
      }));
    ASSERT_TRUE(threads.start([] { throw std::runtime_error("never raised"); }));
    EXPECT_FALSE(threads.stopping());
    while (steps.load() < 3) std::this_thread::yield();
  });
  EXPECT_EQ(WorkerThreads::running(), 0u);
  const int after = steps.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(steps.load(), after);
}

}  // namespace
