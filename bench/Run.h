#pragma once
// The bench run: loads the training and validation folders through the engine, trains the
// engine's default network and shows its progress on the console.

#include <iosfwd>

#include "VdOptions.h"

namespace korvet {

// Runs the bench on the two folders of `options`. The first failing engine call ends the run:
// its error text goes to `err` and the result is 1. The result is 0 only for a complete run.
int run_bench(const VdOptions& options, std::ostream& err);

}  // namespace korvet
