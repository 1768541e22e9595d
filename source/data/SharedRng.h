#pragma once
// The one generator behind a data object's augmentation.
//
// Loader worker threads make examples at the same time, so no example draws from this generator
// directly: each takes one seed from it under the lock and augments with a generator of its own.
// With no workers the seeds are taken in example order, so a fixed "Seed" repeats every draw.

#include <opencv2/core.hpp>

#include <cstdint>
#include <mutex>

class SharedRng {
 public:
  // The state of cv::RNG(seed): a seed of 0 becomes 0xFFFFFFFF, as in OpenCV.
  void reseed(std::int64_t seed);
  // A seed for one example's own generator; two steps of the shared generator.
  std::uint64_t next_seed();
  std::uint64_t state() const;

 private:
  mutable std::mutex mutex_;
  cv::RNG rng_;
};
