/*
 * Checks how the Response Type and Response Size texts become a response list. The comma splitter
 * is tested alone first, then through read_responses, which pairs types and sizes by position. The
 * last test fixes the exception type and the wording for sizes that cannot be used.
 */
#include "engine/Responses.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Expect.h"

namespace vandel {
namespace {

// The comma rule of the response lists keeps every field, empty ones included.
TEST(Responses, CommaFieldsKeepEmptyFields) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"Nominal", {"Nominal"}},
      {"Nominal,Binary", {"Nominal", "Binary"}},
      {"Nominal,", {"Nominal", ""}},
      {",3", {"", "3"}},
      {"", {""}},
      {",,", {"", "", ""}},
  };
  // The text is streamed into the failure because EXPECT_EQ lets the loop go on, so several cases
  // may fail in one run.
  for (const auto& c : cases) EXPECT_EQ(comma_fields(c.text), c.fields) << c.text;
}

TEST(Responses, EachTypeTakesItsSizeFieldAndTheWidthsAddUpToTheOutputs) {
  struct Case {
    std::string types, sizes;
    std::vector<ResponseType> kinds;
    std::vector<int> widths;
    // The sum of the widths of the types alone: sizes "1,1,7" for two types give 1 + 1 = 2,
    // without the 7.
    int64_t outputs;
  };
  const Case cases[] = {
      {"Nominal", "10", {ResponseType::Nominal}, {10}, 10},
      {"Nominal,Continuous", "3,1", {ResponseType::Nominal, ResponseType::Continuous}, {3, 1}, 4},
      // Fields beyond the types are not read; a type word of none of the kinds keeps its width.
      {"Continuous,Continuous", "1,1,7", {ResponseType::Continuous, ResponseType::Continuous}, {1, 1}, 2},
      {"Nominal,Other", "3,1", {ResponseType::Nominal, ResponseType::Unknown}, {3, 1}, 4},
      {"Nominal,", "2,5", {ResponseType::Nominal, ResponseType::Unknown}, {2, 5}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types + " / " + c.sizes);
    const auto responses = read_responses({{"Response Type", c.types}, {"Response Size", c.sizes}});
    // The names stay the words as split, so "Other" can still be read here although its kind is
    // Unknown.
    EXPECT_EQ(responses.names, comma_fields(c.types));
    EXPECT_EQ(responses.types, c.kinds);
    EXPECT_EQ(responses.widths, c.widths);
    EXPECT_EQ(responses.outputs(), c.outputs);
  }
}

TEST(Responses, RefusesMissingSizesAndWidthsOfNoColumns) {
  const auto read = [](const std::string& types, const std::string& sizes) {
    return read_responses({{"Response Type", types}, {"Response Size", sizes}});
  };
  EXPECT_THROWS_WITH(read("Nominal,Continuous", "3"), std::invalid_argument,
                     "Expected a Response Size for each of the 2 response types, got 1.");
  EXPECT_THROWS_WITH(read("Nominal", "0"), std::invalid_argument,
                     "Expected a Response Size of whole numbers of 1 or more separated by commas, got 0.");
  // The message quotes the whole setting, not just the field at fault, here the second.
  EXPECT_THROWS_WITH(read("Nominal,Binary", "2,-1"), std::invalid_argument,
                     "Expected a Response Size of whole numbers of 1 or more separated by commas, got 2,-1.");
  // A field without a number is named by its position.
  EXPECT_THROWS_WITH(read("Nominal", "ten"), std::invalid_argument,
                     "Trainer parameter Response Size, field 1: \"ten\" is not a whole number (stoi).");
  // The trailing commas give two types and two sizes, so the count matches and the empty second
  // size is what fails; positions count from 1.
  EXPECT_THROWS_WITH(read("Nominal,", "3,"), std::invalid_argument,
                     "Trainer parameter Response Size, field 2: \"\" is not a whole number (stoi).");
}

}  // namespace
}  // namespace vandel
