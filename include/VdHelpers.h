#pragma once
// Small helpers that the engine's parts share; exported under their plain names so a host may call
// them too. None keeps state or takes a lock.

#include <string>
#include <vector>

#include "VdExport.h"

// Ticks of the monotonic clock, sixty per second since the clock's epoch. The count wraps around
// within the 32-bit range instead of overflowing (after about 414 days).
VANDEL_API int vdTickCount();

// The number at the start of `text` (base 10), or the tick count when that number is 0.
// Throws std::invalid_argument / std::out_of_range when `text` holds no number or one outside `int`.
VANDEL_API int getSeed(const std::string& text);

// The whole file, byte for byte. Throws std::runtime_error("Cannot open " + path) when the file
// cannot be opened or read whole, or when the path is a directory.
VANDEL_API std::string LoadBytesFromFile(const std::string& path);

// Tokens of `text` at `delimiter`: every non-empty piece before the last delimiter, then always the
// piece after it (possibly empty). An empty delimiter gives the whole text as one token.
VANDEL_API std::vector<std::string> split(std::string text, std::string delimiter);

// Tokens of `text` between `separator`s; empty pieces are dropped.
VANDEL_API std::vector<std::string> splits(const std::string& text, char separator);

// Writes each value and a blank to standard output, then a newline, and flushes.
template <typename T>
VANDEL_API void printVector(std::vector<T>& values);
extern template void printVector<long long>(std::vector<long long>& values);

// "0B", "<n>B" below 1 KiB, else two decimals and "KiB", "MiB" or "GiB".
VANDEL_API std::string humanizeBytes(unsigned long bytes);

// One line on standard output with the machine's available and total memory.
VANDEL_API void show_machine_memory();
