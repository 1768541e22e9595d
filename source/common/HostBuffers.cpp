#include "common/HostBuffers.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace vandel {

void check_host_buffer(const std::string& what, size_t given, size_t rows, size_t width) {
  const std::string shape = std::to_string(rows) + " x " + std::to_string(width);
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

std::string shortest_text(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
  return std::string(text, end);
}

}  // namespace vandel
