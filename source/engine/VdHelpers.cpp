/*
 * Gathers stand-alone helpers for seeds, file reading, text splitting and console output. A seed
 * text of zero makes getSeed fall back on vdTickCount, and show_machine_memory formats its figures
 * through humanizeBytes. The other functions do not depend on each other.
 */
#include "VdHelpers.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "common/RegularFile.h"

int vdTickCount() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // Sixty ticks a second: 2500 ms give 150.
  const auto ticks = static_cast<std::int64_t>(static_cast<double>(ms) * 60.0 / 1000.0);
  // Wrap modulo 2^32 so the seed clock never overflows a signed int.
  return static_cast<int>(static_cast<std::uint32_t>(ticks));
}

int getSeed(const std::string& text) {
  // std::stoi throws on a text without a leading number or beyond int, and ignores what follows
  // the number: "12abc" gives 12.
  const int n = std::stoi(text);
  return n != 0 ? n : vdTickCount();
}

std::string LoadBytesFromFile(const std::string& path) {
  // A FIFO or a device named as a tokenizer definition would hang the build or never end.
  try {
    return vandel::read_regular_file(path);
  } catch (const vandel::FileRefusal&) {
    // Only a refusal is reworded, with the path; other exceptions pass through unchanged.
    throw std::runtime_error("Cannot open " + path);
  }
}

std::vector<std::string> split(std::string text, std::string delimiter) {
  // An empty delimiter is found at every position without moving pos, so the loop below would not
  // end.
  if (delimiter.empty()) return {std::move(text)};
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (size_t found; (found = text.find(delimiter, pos)) != std::string::npos; pos = found + delimiter.size()) {
    if (found > pos) tokens.push_back(text.substr(pos, found - pos));
  }
  // The rest is kept even when empty, unlike empty pieces before it: "a,,b," cut at "," gives "a",
  // "b" and "".
  tokens.push_back(text.substr(pos));
  return tokens;
}

std::vector<std::string> splits(const std::string& text, char separator) {
  std::vector<std::string> tokens;
  std::istringstream in(text);
  for (std::string token; std::getline(in, token, separator);) {
    // Empty pieces are dropped at the end too: "a,,b," gives "a" and "b".
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

template <typename T>
void printVector(std::vector<T>& values) {
  for (const auto& value : values) std::cout << value << ' ';
  std::cout << std::endl;
}
// The template body is visible in this source file only, so another element type needs its own
// instantiation here to link.
template void printVector<long long>(std::vector<long long>& values);

std::string humanizeBytes(unsigned long bytes) {
  // The value goes through single precision as the engine always printed it, so a count just
  // under a unit boundary prints as the boundary.
  const auto scaled = [bytes](double unit) { return static_cast<double>(static_cast<float>(bytes)) / unit; };
  if (bytes < 1024UL) return std::to_string(bytes) + "B";
  std::ostringstream out;
  out << std::fixed << std::setprecision(2);
  if (bytes < 1048576UL) {
    // 1536 bytes print as "1.50KiB".
    out << scaled(1024.0) << "KiB";
  } else if (bytes < 1073741824UL) {
    out << scaled(1048576.0) << "MiB";
  } else {
    out << scaled(1073741824.0) << "GiB";
  }
  return out.str();
}

void show_machine_memory() {
  const long page = sysconf(_SC_PAGESIZE);
  // The cast comes before the multiplication, so the byte count is computed as unsigned long.
  const unsigned long total = static_cast<unsigned long>(sysconf(_SC_PHYS_PAGES)) * page;
  const unsigned long available = static_cast<unsigned long>(sysconf(_SC_AVPHYS_PAGES)) * page;
  const float share = static_cast<float>(available) / static_cast<float>(total);
  std::cout << "Machine memory: free=" << humanizeBytes(available) << ", total=" << humanizeBytes(total) << std::fixed
            << std::setprecision(1) << " (avail=" << 100.0f * share << "%, used=" << (1.0f - share) * 100.0f << "%) "
            << std::endl;
}
