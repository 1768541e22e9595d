#pragma once
// The bench run: loads the training and validation folders through the engine, trains the
// engine's default network and shows its progress on the console.

#include <iosfwd>
#include <string>
#include <vector>

#include "VdOptions.h"

namespace korvet {

// The console line of one loading message {images done, total}: "\rReading images: done/total".
std::string loading_line(const std::vector<std::string>& fields);

// The console line of one training message {phase, epoch, batch, rows of the batch, rows done,
// expected rows, percentage, mean loss, metric, ...}: "\r<phase> epoch <e> batch <b> <done>/<expected>
// <percentage>" and then "%" for "Predict", "% nll <loss> acc <metric>" for the other phases.
// A field the message lacks shows as nothing; the loss part needs both of its fields.
std::string training_line(const std::vector<std::string>& fields);

// The engine's progress callbacks: write the line above to standard output, flush it and
// answer 0, or 1 to stop the engine once the log file has failed (log_file_failed).
int on_call(std::vector<std::string> fields);
int on_call_(std::vector<std::string> fields);

// Runs the bench on the two folders of `options`: the validation folder is loaded twice, the
// second time as the test set of the final pass. The first failing engine call ends the run:
// its error text goes to `err` and the result is 1. The result is 0 only for a complete run.
// After every engine call, a log file that could not take a record ends the run before the
// call's result is judged: check_log_file's exception leaves the function.
int run_bench(const VdOptions& options, std::ostream& err);

}  // namespace korvet
