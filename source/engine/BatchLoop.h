#pragma once
// One pass over a data loader that may end early. A libtorch loader refuses a new pass while an
// earlier one is unfinished, so a pass stopped by the host or by a failure is run to its end
// (its batches dropped) before control returns: the next call on the same data set works.

#include <utility>

namespace vandel {

// Calls `step(batch)` for every batch while it returns true. The first batch that fails while
// the rest of a pass is dropped ends the pass: a loader may fail on every batch without ever
// reaching its end. A pass that failed raises its first failure; a stopped pass raises the
// failure that ended its dropping, if any.
template <typename Loader, typename Step>
void for_each_batch(Loader& loader, Step&& step) {
  auto it = loader.begin();
  const auto end = loader.end();
  const auto drop_rest = [&] {
    while (it != end) ++it;
  };
  try {
    for (; it != end; ++it)
      if (!step(*it)) break;
  } catch (...) {
    try {
      drop_rest();
    } catch (...) {
      // The failure that ended the pass is the one to report.
    }
    throw;
  }
  drop_rest();
}

}  // namespace vandel
