/*
 * Guards one OpenCV generator with a mutex held for the whole of each reseed, draw or state read.
 */
#include "data/SharedRng.h"

void SharedRng::reseed(std::int64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  rng_ = cv::RNG(static_cast<std::uint64_t>(seed));
}

std::uint64_t SharedRng::next_seed() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Separate statements fix the draw order: the first 32-bit value becomes the high half.
  const std::uint64_t high = rng_.next();
  return high << 32 | rng_.next();
}

std::uint64_t SharedRng::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rng_.state;
}
