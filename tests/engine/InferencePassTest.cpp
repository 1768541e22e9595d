#include "engine/InferencePass.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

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

}  // namespace
}  // namespace vandel
