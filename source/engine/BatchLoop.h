#pragma once
// One pass over a data loader that may end early. A libtorch loader refuses a new pass while an
// earlier one is unfinished, so a pass stopped by the host or by a failure is run to its end
// (its batches dropped) before control returns: the next call on the same data set works.

#include <utility>

namespace vandel {

// Calls `step(batch)` for every batch while it returns true.
template <typename Loader, typename Step>
void for_each_batch(Loader& loader, Step&& step) {
  auto it = loader.begin();
  const auto end = loader.end();
  struct Drain {
    decltype(it)& current;
    const decltype(end)& last;
    ~Drain() {
      for (;;) {
        try {
          if (current == last) return;
          ++current;
        } catch (...) {
          // A batch that fails while it is dropped has nothing left to report.
        }
      }
    }
  } drain{it, end};
  for (; it != end; ++it)
    if (!step(*it)) {
      ++it;
      return;
    }
}

}  // namespace vandel
