#include "engine/InferencePass.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Expect.h"

namespace vandel {
namespace {

// A batch of two rows of three values reaches the host vector at the offset of its first row,
// whatever its device layout; the elements around it keep their values.
TEST(CopyToHost, WritesTheValuesInRowOrderFromTheOffset) {
  const auto rows = torch::tensor({{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}});
  for (const auto& [what, values] :
       {std::pair<const char*, at::Tensor>{"contiguous", rows}, {"transposed twice", rows.t().contiguous().t()}}) {
    SCOPED_TRACE(what);
    std::vector<float> out(9, -7.0f);
    copy_to_host(values, out, 2, "output vector");
    EXPECT_EQ(out, (std::vector<float>{-7.0f, -7.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, -7.0f}));
  }
}

TEST(CopyToHost, RefusesAnotherTypeAndAShortVectorWritingNothing) {
  struct Case {
    const char* what;
    at::Tensor values;
    size_t size, offset;
    std::string error;
  };
  const Case cases[] = {
      {"doubles", torch::ones({2, 3}, torch::kDouble), 6, 0, "Expected a float network output, got Double."},
      {"halves", torch::ones({2, 3}, torch::kHalf), 6, 0, "Expected a float network output, got Half."},
      {"one short", torch::ones({2, 3}), 5, 0, "prediction vector: 5 given, expected at least 6"},
      {"one short after the offset", torch::ones({2, 3}), 9, 4, "prediction vector: 9 given, expected at least 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out(c.size, -7.0f);
    EXPECT_THROWS_WITH(copy_to_host(c.values, out, c.offset, "prediction vector"), std::exception, c.error);
    EXPECT_EQ(out, std::vector<float>(c.size, -7.0f));
  }
}

// The first value that is not finite, in row order, is named by its row of the data set (the
// result's first row is `first_row`), its column within the row and what it holds; values at the
// ends of the float range are finite.
TEST(CheckFiniteResult, NamesTheFirstValueThatIsNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float largest = std::numeric_limits<float>::max();
  struct Case {
    const char* what;
    at::Tensor result;
    size_t first_row;
    std::string error;  // empty: accepted
  };
  const std::string expected = ", expected a finite number; ";
  const Case cases[] = {
      {"finite to the ends of the range", torch::tensor({{largest, -largest}, {1e-45f, 0.0f}}), 0, ""},
      {"nan in the first batch", torch::tensor({{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, nan}}), 0,
       "The network's prediction for row 1 holds nan in column 2" + expected + "nothing was written."},
      {"inf before a later nan", torch::tensor({{1.0f, 2.0f}, {nan, 3.0f}, {4.0f, inf}}).index({torch::tensor({2, 1})}),
       32,
       "The network's prediction for row 32 holds inf in column 1" + expected + "rows from 32 on were not written."},
      {"-inf", torch::tensor({{1.0f}, {2.0f}, {-inf}}), 16,
       "The network's prediction for row 18 holds -inf in column 0" + expected + "rows from 16 on were not written."},
      {"one value per row", torch::tensor({0.5f, nan}), 0,
       "The network's prediction for row 1 holds nan in column 0" + expected + "nothing was written."},
      // Rows of feature maps: the column counts within the row's values in row-major order.
      {"feature maps", torch::zeros({2, 2, 3}).index_put_({1, 1, 0}, inf), 8,
       "The network's prediction for row 9 holds inf in column 3" + expected + "rows from 8 on were not written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_finite_result(c.result, "prediction", c.first_row));
      continue;
    }
    EXPECT_THROWS_WITH(check_finite_result(c.result, "prediction", c.first_row), std::runtime_error, c.error);
  }
  EXPECT_THROWS_WITH(check_finite_result(torch::tensor({{nan}}), "embedding", 0), std::runtime_error,
                     "The network's embedding for row 0 holds nan in column 0" + expected + "nothing was written.");
}

}  // namespace
}  // namespace vandel
