#include "data/SharedRng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

TEST(SharedRng, SeedsLikeOpenCv) {
  SharedRng rng;
  rng.reseed(0);
  EXPECT_EQ(rng.state(), 0xFFFFFFFFu);
  rng.reseed(-1);
  EXPECT_EQ(rng.state(), 0xFFFFFFFFFFFFFFFFu);  // widened with its sign
  rng.reseed(12345);
  EXPECT_EQ(rng.state(), 12345u);
}

TEST(SharedRng, SameSeedSameSeedSequence) {
  SharedRng a, b;
  a.reseed(7);
  b.reseed(7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.next_seed(), b.next_seed());
  b.reseed(8);
  EXPECT_NE(a.next_seed(), b.next_seed());
}

TEST(SharedRng, ConcurrentDrawsLoseNoStep) {
  // Unguarded, racing threads would repeat or skip steps of the generator; guarded, the draws of
  // all threads together are exactly the sequence one thread would take.
  constexpr int kThreads = 8, kDraws = 4000;
  SharedRng shared, twin;
  shared.reseed(99);
  twin.reseed(99);
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kDraws; ++i) drawn[t].push_back(shared.next_seed());
      });
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::uint64_t> all, expected;
  for (const auto& part : drawn) all.insert(all.end(), part.begin(), part.end());
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(twin.next_seed());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(shared.state(), twin.state());
}

}  // namespace
