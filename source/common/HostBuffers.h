#pragma once
// Checks of the arrays a host hands over, made before any view or read over them: a short array
// is refused with an error that names it, never read past.

#include <cstddef>
#include <string>
#include <vector>

namespace vandel {

// Refuses `what` (an array of `given` entries) unless it holds at least `rows` × `width` entries.
// A product beyond size_t is refused too. Throws std::invalid_argument.
void check_host_buffer(const std::string& what, size_t given, size_t rows, size_t width = 1);

// Refuses `what` unless its count equals `expected` (two inputs describing the same samples).
// Throws std::invalid_argument.
void check_host_count(const std::string& what, size_t given, size_t expected);

// Refuses the first of the rows × width values of `values` (row-major; the caller has checked
// that they are there) that is not a finite number, naming `what`, its place (its row, its
// column, or both, as `name_row` and `name_column` ask) and the value: "Tabular values: row 3,
// column 2 holds nan, expected a finite number". Throws std::invalid_argument.
void check_finite_values(const std::string& what, const std::vector<float>& values, size_t rows, size_t width,
                         bool name_row, bool name_column);

// A host value as a refusal shows it: the shortest text that reads back as the same float (3, 1.5,
// -0.25, 2.0000002), so that a value just off the one expected does not print as that one.
std::string shortest_text(float value);

}  // namespace vandel
