#pragma once
// Tools on sample lists (file paths with their labels, as VdGetDataFromFiles fills them) that the
// engine exports for hosts: a seeded random subset, a class counter and a random ratio split.

#include <cstddef>
#include <vector>

#include "VdExport.h"
#include "VdTypes.h"

// At most `n` samples, paths and labels kept together: all of them in their order when n is at
// least their number, else a seeded random subset in shuffled order. `samples` is only read.
VANDEL_API VdDataSamples random_pick(VdDataSamples& samples, size_t n, unsigned seed);

// The number of distinct label values.
VANDEL_API size_t count_classes(std::vector<float> labels);

// Appends each sample to `first` with probability `ratio` and to `second` otherwise, behind what
// they already hold, drawing from the process-wide rand() state (not meant for concurrent use).
// Throws std::out_of_range when there are fewer labels than paths.
VANDEL_API void split_data(VdDataSamples samples, double ratio, VdDataSamples& first, VdDataSamples& second);
