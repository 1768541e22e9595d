/*
 * Checks tokenizers made from JSON definition files, both directly through open_json_tokenizer and
 * through a DataAugDataset built over a list of texts. The fixture's build sets the tokenizer
 * parameters and returns the data set, whose tokens hold one tensor of ids and mask for each text.
 * Tests set the row length and other parameters before build, since the data set is made from them
 * there. Expected rows come from row_of; altered definitions are written to the temporary folder
 * first.
 */
#include "data/JsonTokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Expect.h"
#include "TempDir.h"
#include "VdHelpers.h"
#include "data/DataAugDataset.h"
#include "engine/VdData.h"

namespace {

using vandel::testing::TempDirTest;
using vandel::testing::write_file;

// Each test gets its own fixture object, so changes to params last for the rest of one test and do
// not reach the next.
class JsonTokenizer : public TempDirTest {
 protected:
  // A data set over `texts` made with the JSON tokenizer of `definition`.
  DataAugDataset build(std::vector<std::string>& texts, const std::string& definition) {
    // The record holds a pointer to the caller's texts, which is why build takes an lvalue: the
    // vector has to outlive the call.
    VdDataStruct record;
    record.texts = &texts;
    params["Tokenizer Type"] = "HF";
    params["Tokenizer Path"] = definition;
    return DataAugDataset(&record, params, rng, [](std::vector<std::string>) { return 0; });
  }
  VdParamMap params = VdData().params;
  SharedRng rng;
};

// Stacking along dimension 1 gives a row for each token, with the id in column 0 and the mask in
// column 1. Ids {31373, 0} with mask {1, 0} become [[31373, 1], [0, 0]].
at::Tensor row_of(std::vector<int64_t> ids, std::vector<int64_t> mask) {
  return torch::stack({torch::tensor(ids, torch::kLong), torch::tensor(mask, torch::kLong)}, 1);
}

std::string definition(const std::string& name) { return std::string(VANDEL_FIXTURES_DIR) + "/tokenizers/" + name; }

// Expected ids are entries of the definitions' own vocabularies, looked up by hand: GPT-2 "Hello"
// 15496, "Ġworld" 995, "hello" 31373, "!" 0, "Ġagain" 757; BERT "hello" 7592, "world" 2088.
TEST_F(JsonTokenizer, EncodesWithTheDefinitionsVocabulary) {
  const auto gpt2 = vandel::open_json_tokenizer(definition("gpt2-tokenizer.json"));
  // The ids stop at the two tokens; the 8 brings no padding here.
  EXPECT_EQ(gpt2("Hello world", 8).ids, (std::vector<int>{15496, 995}));
  const auto bert = vandel::open_json_tokenizer(definition("bert-base-uncased-tokenizer.json"));
  EXPECT_EQ(bert("Hello World", 8).ids, (std::vector<int>{7592, 2088}));  // no [CLS] or [SEP]
}

// The third text with "!" appended has four tokens, and the cut to 3 drops the "!". In the second
// the "!" still fits, followed by one padding entry.
TEST_F(JsonTokenizer, RowsCarryTheAppendedTextAreCutAndPadded) {
  params["Max Seq Length"] = "3";
  params["Tokenizer Append"] = "!";
  params["Tokenizer CLS"] = "true";  // not read for JSON definitions
  std::vector<std::string> texts = {"Hello world", "hello", "Hello world again"};
  const auto set = build(texts, definition("gpt2-tokenizer.json"));
  ASSERT_EQ(set.tokens.size(), 3u);
  // "!" has the id 0, like the padding: only the mask tells them apart.
  EXPECT_TRUE(torch::equal(set.tokens[0], row_of({15496, 995, 0}, {1, 1, 1}))) << set.tokens[0];
  EXPECT_TRUE(torch::equal(set.tokens[1], row_of({31373, 0, 0}, {1, 1, 0}))) << set.tokens[1];  // not lower-cased
  EXPECT_TRUE(torch::equal(set.tokens[2], row_of({15496, 995, 757}, {1, 1, 1}))) << set.tokens[2];
}

// The GPT-2 definition with its "padding" section set to `padding`, written to `path`.
std::string gpt2_with_padding(const std::string& path, const char* padding) {
  // The rest of the definition stays as it is, so only the padding can change the result.
  auto gpt2 = nlohmann::json::parse(LoadBytesFromFile(definition("gpt2-tokenizer.json")));
  gpt2["padding"] = nlohmann::json::parse(padding);
  write_file(path, gpt2.dump());
  return path;
}

// GPT-2 pads with "<|endoftext|>" 50256; "Hello" is 15496, "Ġworld" 995. The padding the
// definition adds is no token of the text, and none is made past the row.
TEST_F(JsonTokenizer, ThePaddingOfTheDefinitionIsMaskedAndCutToTheRow) {
  // The row is filled in two steps: the definition pads first, then zeros fill what is left. With
  // Fixed 4 on the left, two tokens get two 50256 in front, and a length of 6 adds two zeros
  // behind. A multiple of 3 takes two tokens to three, and a length of 4 adds one zero. The
  // enormous Fixed values could not be held in memory if the padding were made in full.
  const struct {
    const char* padding;
    const char* max;
    std::string text;
    std::vector<int64_t> ids, mask;
  } cases[] = {
      {R"({"strategy": {"Fixed": 8}, "direction": "Right", "pad_id": 50256, "pad_token": "<|endoftext|>"})",
       "6",
       "Hello",
       {15496, 50256, 50256, 50256, 50256, 50256},
       {1, 0, 0, 0, 0, 0}},
      {R"({"strategy": {"Fixed": 4}, "direction": "Left", "pad_id": 50256})",
       "6",
       "Hello world",
       {50256, 50256, 15496, 995, 0, 0},
       {0, 0, 1, 1, 0, 0}},
      {R"({"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": 3, "pad_id": 50256})",
       "4",
       "Hello world",
       {15496, 995, 50256, 0},
       {1, 1, 0, 0}},
      {R"({"strategy": {"Fixed": 1000000000}, "direction": "Right", "pad_id": 50256})",
       "6",
       "Hello",
       {15496, 50256, 50256, 50256, 50256, 50256},
       {1, 0, 0, 0, 0, 0}},
      // The first entries the definition gives are all padding: the text lies past the row.
      {R"({"strategy": {"Fixed": 1000000000000000000}, "direction": "Left", "pad_id": 50256})",
       "4",
       "Hello",
       {50256, 50256, 50256, 50256},
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.padding) + " max " + c.max);
    params["Max Seq Length"] = c.max;
    std::vector<std::string> texts = {c.text};
    const auto set = build(texts, gpt2_with_padding(file("padded.json"), c.padding));
    ASSERT_EQ(set.tokens.size(), 1u);
    EXPECT_TRUE(torch::equal(set.tokens[0], row_of(c.ids, c.mask))) << set.tokens[0];
  }
}

// The depth in the message counts objects and arrays alike: 50000 sequences give two levels each,
// the innermost object one and the definition itself one, 100002 together.
TEST_F(JsonTokenizer, ADefinitionNestedTooDeeplyFailsTheBuildNamingTheFileAndTheDepth) {
  std::string text = LoadBytesFromFile(definition("gpt2-tokenizer.json"));
  std::string sequences;
  for (int level = 0; level < 50000; ++level) sequences += R"({"type":"Sequence","normalizers":[)";
  sequences += R"({"type":"Lowercase"})";
  for (int level = 0; level < 50000; ++level) sequences += "]}";
  const std::string null_normalizer = R"("normalizer":null)";
  // Relies on the fixture holding this text without a blank after the colon. If it were not found,
  // replace would throw std::out_of_range.
  text.replace(text.find(null_normalizer), null_normalizer.size(), R"("normalizer":)" + sequences);
  const auto path = file("nested.json");
  write_file(path, text);
  std::vector<std::string> texts = {"hello"};
  EXPECT_THROWS_WITH(
      build(texts, path), std::runtime_error,
      "Cannot make a tokenizer from " + path + ": the definition is nested 100002 levels deep; expected at most 64");
}

// Each file is refused by open_json_tokenizer and by the data set build with the same start of
// message. Only the start is compared, because the reason that follows for the broken file is not
// spelled out here.
TEST_F(JsonTokenizer, ADefinitionThatCannotBeUsedFailsNamingTheFileAndTheReason) {
  write_file(dir() / "not-json.json", "{ this is not json");
  const auto missing = file("missing.json");
  const auto broken = file("not-json.json");
  struct Case {
    std::string path;
    std::string message_start;
  };
  for (const auto& c : {Case{missing, "Cannot open " + missing}, Case{dir().string(), "Cannot open " + dir().string()},
                        Case{broken, "Cannot make a tokenizer from " + broken + ": "}}) {
    SCOPED_TRACE(c.path);
    EXPECT_THROWS_WITH(vandel::open_json_tokenizer(c.path), std::runtime_error, ::testing::StartsWith(c.message_start));
    std::vector<std::string> texts = {"hello"};
    EXPECT_THROWS_WITH(build(texts, c.path), std::runtime_error, ::testing::StartsWith(c.message_start));
  }
}

}  // namespace
