#include "common/HostBuffers.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "Expect.h"

namespace {

using vandel::check_host_buffer;
using vandel::check_host_count;

TEST(HostBuffers, RefusesArraysShorterThanTheirShape) {
  struct Case {
    size_t given, rows, width;
    const char* refusal;  // nullptr: accepted
  };
  const size_t huge = std::numeric_limits<size_t>::max();
  const Case cases[] = {
      {6, 2, 3, nullptr},
      {7, 2, 3, nullptr},  // longer arrays are read only as far as their shape says
      {5, 2, 3, "Tabular values: 5 given, expected at least 6 (2 x 3)"},
      {0, 0, 3, nullptr},
      {0, 4, 0, nullptr},
      {1, 2, 1, "Tabular values: 1 given, expected at least 2"},
      {2, 1, 3, "Tabular values: 2 given, expected at least 3"},
      {huge, huge / 2, 3, "Tabular values: 9223372036854775807 x 3 entries do not fit in memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.given << " for " << c.rows << " x " << c.width);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(check_host_buffer("Tabular values", c.given, c.rows, c.width));
      continue;
    }
    EXPECT_THROWS_WITH(check_host_buffer("Tabular values", c.given, c.rows, c.width), std::invalid_argument, c.refusal);
  }
}

TEST(HostBuffers, CountsOfTheSameSamplesMustBeEqual) {
  EXPECT_NO_THROW(check_host_count("Images", 4, 4));
  for (const size_t given : {3u, 5u}) {
    EXPECT_THROWS_WITH(check_host_count("Images", given, 4), std::invalid_argument,
                       "Images: " + std::to_string(given) + " given, expected 4");
  }
}

// The first value that is not finite is named by the places asked for, its row and its column
// counted in rows of `width`; the largest floats and the smallest are finite.
TEST(HostBuffers, RefusesTheFirstValueThatIsNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    std::vector<float> values;
    size_t rows, width;
    bool name_row, name_column;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {{largest, -largest, 1e-45f, 0.0f}, 2, 2, true, true, nullptr},
      {{1, 2, 3, 4, nan, inf}, 2, 3, true, true, "Values: row 1, column 1 holds nan, expected a finite number"},
      {{1, 2, 3, -inf}, 1, 4, false, true, "Values: column 3 holds -inf, expected a finite number"},
      {{1, inf, nan}, 3, 1, true, false, "Values: row 1 holds inf, expected a finite number"},
      // Only rows x width values are read: the one beyond them is not the caller's.
      {{1, 2, nan}, 1, 2, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.width);
    const auto check = [&] {
      vandel::check_finite_values("Values", c.values, c.rows, c.width, c.name_row, c.name_column);
    };
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(check());
      continue;
    }
    EXPECT_THROWS_WITH(check(), std::invalid_argument, c.refusal);
  }
}

}  // namespace
