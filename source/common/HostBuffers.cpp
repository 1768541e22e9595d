/*
 * Compares array sizes and scans values, throwing std::invalid_argument under the caller's label
 * at the first mismatch; the size check has to pass before the finiteness scan, which indexes the
 * vector unchecked.
 */
#include "common/HostBuffers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vandel {

void check_host_buffer(const std::string& what, size_t given, size_t rows, size_t width) {
  const std::string shape = std::to_string(rows) + " x " + std::to_string(width);
  // Dividing the limit keeps this test from wrapping, whereas a wrapped product could come out
  // small and let a short array pass. The zero test guards the division.
  if (width != 0 && rows > std::numeric_limits<size_t>::max() / width)
    throw std::invalid_argument(what + ": " + shape + " entries do not fit in memory");
  const size_t needed = rows * width;
  if (given >= needed) return;
  std::string message = what + ": " + std::to_string(given) + " given, expected at least " + std::to_string(needed);
  if (rows != 1 && width != 1) message += " (" + shape + ")";
  throw std::invalid_argument(message);
}

void check_host_count(const std::string& what, size_t given, size_t expected) {
  if (given == expected) return;
  throw std::invalid_argument(what + ": " + std::to_string(given) + " given, expected " + std::to_string(expected));
}

// A value that is not a number, or an infinite one, would turn every output and loss it reaches
// into NaN while the call still reported success.
void check_finite_values(const std::string& what, const std::vector<float>& values, size_t rows, size_t width,
                         bool name_row, bool name_column) {
  for (size_t i = 0; i < rows * width; ++i) {
    const float value = values[i];
    if (std::isfinite(value)) continue;
    std::string where = name_row ? "row " + std::to_string(i / width) : "";
    // Entries are row-major: with width 4, entry 14 is row 3, column 2. A zero width never reaches
    // the division, since the loop then has no passes.
    if (name_column) where += (name_row ? ", column " : "column ") + std::to_string(i % width);
    const char* const shown = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    throw std::invalid_argument(what + ": " + where + " holds " + shown + ", expected a finite number");
  }
}

std::string shortest_text(float value) {
  char text[32];
  // to_chars writes no terminating null, so the string is built from the end pointer.
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  return std::string(text, end);
}

}  // namespace vandel
