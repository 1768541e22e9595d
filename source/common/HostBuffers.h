#pragma once
// Checks of the arrays a host hands over, made before any view or read over them: a short array
// is refused with an error that names it, never read past.

#include <cstddef>
#include <string>

namespace vandel {

// Refuses `what` (an array of `given` entries) unless it holds at least `rows` × `width` entries.
// A product beyond size_t is refused too. Throws std::invalid_argument.
void check_host_buffer(const std::string& what, size_t given, size_t rows, size_t width = 1);

// Refuses `what` unless its count equals `expected` (two inputs describing the same samples).
// Throws std::invalid_argument.
void check_host_count(const std::string& what, size_t given, size_t expected);

}  // namespace vandel
